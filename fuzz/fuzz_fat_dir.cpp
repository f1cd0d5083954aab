// FAT directory data: the input is a cluster number (4 bytes) and up to eight
// clusters of directory data, placed at clusters 2.. of a small FAT32 volume
// whose FAT marks them free. Runs the deleted-entry tests, the directory
// cluster test, a lost folder over the data and the root loaded from it.
#include <cstring>

#include "fat/fat_entries.h"
#include "fat/fat_scan.h"
#include "fat/fat32_volume_access.h"
#include "fuzz_common.h"
#include "platform/bytes.h"

using namespace tavrin;

namespace {

constexpr uint32_t kSector = 512, kReserved = 4, kClusters = 64, kInputClusters = 8;

std::shared_ptr<MemoryByteSource> MakeVolume() {
  std::vector<uint8_t> b((kReserved + 2 + kClusters) * kSector, 0);
  b[0] = 0xEB;
  b[11] = kSector & 0xFF;
  b[12] = kSector >> 8;
  b[13] = 1;  // sectors per cluster
  b[14] = kReserved;
  b[16] = 1;  // one FAT of one sector
  b[36] = 1;
  b[44] = 2;  // root cluster
  b[510] = 0x55;
  b[511] = 0xAA;
  uint8_t* fat = b.data() + kReserved * kSector;
  auto put = [&](uint32_t c, uint32_t v) { std::memcpy(fat + 4 * c, &v, 4); };
  put(0, 0x0FFFFFF8);
  put(1, 0x0FFFFFFF);
  put(2, 0x0FFFFFFF);
  return std::make_shared<MemoryByteSource>(std::move(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 + 32) return 0;
  static auto source = MakeVolume();
  static auto access = std::make_shared<CFAT32VolumeAccess>(source);
  const uint64_t dataStart = (kReserved + 1) * kSector;
  uint8_t* clusters = source->Bytes().data() + dataStart;
  std::memset(clusters, 0, kInputClusters * kSector);
  size_t n = std::min<size_t>(size - 4, kInputClusters * kSector);
  std::memcpy(clusters, data + 4, n);
  uint64_t cluster = Le32Or(ByteSpan(data, 4), 0) % (kClusters + 8);

  ScanContext scan('G', kModeDeleted);
  auto fat = std::make_shared<FatScan>(access.get());
  for (size_t i = 0; i + 32 <= n; i += 32) {
    const uint8_t* e = clusters + i;
    (void)IsValidDeletedEntry(e, access.get());
    (void)IsPlausibleEntry(e);
    (void)IsDotOrLabelEntry(e);
  }
  std::vector<uint8_t> one(clusters, clusters + kSector);
  (void)fat->ClaimUnit(one.data(), kSector, cluster);
  // The same data as a folder's whole directory, checked as a deleted one.
  CFolderEntry scratch;
  scratch.m_scan = fat.get();
  scratch.AddEntries(clusters, n / 32, 0, (data[0] & 1) != 0);
  fat->LoadRoot();
  fat->Emit(scan.Results());
  scan.Results().Keep(fat);
  fuzz::BuildTree(scan);
  return 0;
}
