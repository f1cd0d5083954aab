/*
 * Opens an exFAT volume and serves cluster-level reads for the scan and for file read-back. The
 * constructor checks the main boot region and falls back to the backup region at each possible
 * sector size. It then loads the whole FAT into memory and reads the root directory for the
 * allocation bitmap and label. This order is needed because LoadRootMetadata follows the root's
 * chain through m_fat. Chain, ReadContiguous and ReadClusters turn cluster numbers into heap byte
 * offsets. CExfatVolumeAccess exposes the same geometry as sectors.
 */
#include "exfat/exfat_volume.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "platform/bytes.h"
#include "platform/diag.h"
#include "platform/partitions_search.h"
#include "platform/text.h"

namespace tavrin {

using namespace exfat;

namespace {

// The root directory holds only the bitmap, up-case and label entries besides
// the tree's first level; a root larger than this is damage.
constexpr uint64_t kMaxRootBytes = 64ull << 20;

// Every refusal becomes a VolumeOpenError prefixed with the source's description.
[[noreturn]] void Refuse(const ByteSource& volume, const std::string& why) {
  throw VolumeOpenError{volume.Describe() + ": not a usable exFAT volume: " + why};
}

}  // namespace

ExfatVolume::ExfatVolume(VolumeHandle volume) : m_volume(std::move(volume)) {
  if (!m_volume) throw VolumeOpenError{"Error Creating accessing the volume"};
  std::string why;
  uint8_t first[512];
  if (!m_volume->ReadExact(0, first, sizeof first)) Refuse(*m_volume, "the boot sector cannot be read");
  const uint8_t shift = first[kSectorShiftOff];
  // Shifts 9 to 12 give 512- to 4096-byte sectors. A shift outside that range goes straight to the
  // backup search without reading the main region, and the reason becomes "bad sector size".
  bool ok = shift >= 9 && shift <= 12 && TryBootRegion(0, 1u << shift, &why);
  if (!ok) {
    // The main region is damaged: the backup region, 12 sectors in, for each
    // sector size it may have been written with.
    std::string mainWhy = why.empty() ? "bad sector size" : why;
    // Each shift puts the backup at a different byte offset. A region found at the wrong offset
    // fails the sector-size check in TryBootRegion.
    for (uint32_t s = 9; s <= 12 && !ok; ++s) {
      ok = TryBootRegion(uint64_t(kBackupRegionSector) << s, 1u << s, &why);
      if (ok) m_bootAt = uint64_t(kBackupRegionSector) << s;
    }
    if (!ok) Refuse(*m_volume, mainWhy);
    m_usedBackupBoot = true;
    m_bootDamage = mainWhy;
    Diag("exFAT: main boot region unusable (%s), backup region used\n", mainWhy.c_str());
  }
  LoadFat();
  LoadRootMetadata();
}

bool ExfatVolume::TryBootRegion(uint64_t regionStart, uint32_t sectorSize, std::string* why) {
  std::vector<uint8_t> region(uint64_t(sectorSize) * 12);
  if (!m_volume->ReadExact(regionStart, region.data(), region.size())) {
    *why = "the boot region cannot be read";
    return false;
  }
  ByteSpan b(region.data(), region.size());
  if (!BytesEqual(b, kFsNameOff, "EXFAT   ", 8)) {
    *why = "no exFAT signature";
    return false;
  }
  // Bytes 11 to 63 hold the FAT boot parameter fields, which exFAT requires to be zero.
  for (uint32_t i = 11; i < 64; ++i)
    if (region[i] != 0) {
      *why = "the FAT12/16/32 fields are not zero";
      return false;
    }
  if (region[510] != 0x55 || region[511] != 0xAA) {
    *why = "no boot signature";
    return false;
  }
  if ((1u << region[kSectorShiftOff]) != sectorSize) {
    *why = "sector size differs";
    return false;
  }
  // The 12th sector must repeat the computed checksum in every 4-byte slot; with 512-byte sectors,
  // all 128 values must match.
  const uint32_t sum = ExfatBootChecksum(region.data(), sectorSize);
  const uint8_t* sumSector = region.data() + uint64_t(sectorSize) * 11;
  for (uint32_t i = 0; i + 4 <= sectorSize; i += 4)
    if (Le32Or(ByteSpan(sumSector, sectorSize), i) != sum) {
      *why = "boot checksum mismatch";
      return false;
    }
  const uint8_t clusterShift = region[kClusterShiftOff];
  const uint8_t fats = region[kFatCountOff];
  // A sector shift plus cluster shift above 25 means clusters over 32 MiB; with 512-byte sectors,
  // the cluster shift may be at most 16.
  if (region[kSectorShiftOff] + clusterShift > 25 || (fats != 1 && fats != 2)) {
    *why = "bad cluster size or FAT count";
    return false;
  }
  const uint64_t ss = sectorSize;
  const uint64_t fatOffset = Le32Or(b, kFatOffsetOff) * ss;
  const uint64_t fatLength = Le32Or(b, kFatLengthOff) * ss;
  const uint64_t heapOffset = Le32Or(b, kHeapOffsetOff) * ss;
  const uint64_t declaredCount = Le32Or(b, kClusterCountOff);
  const uint64_t clusterSize = ss << clusterShift;
  const uint64_t size = m_volume->Size();
  // The FAT must start at least 24 sectors in, past both boot regions. The heap must start after
  // the FAT ends and inside the device.
  if (fatOffset < 24 * ss || fatLength == 0 || heapOffset < fatOffset + fatLength || heapOffset >= size) {
    *why = "the FAT or the cluster heap lies outside the volume";
    return false;
  }
  // Only the clusters that really lie on the device count.
  const uint64_t count = std::min(declaredCount, (size - heapOffset) / clusterSize);
  const uint32_t root = Le32Or(b, kRootClusterOff);
  // Cluster numbers start at 2, so root-2 is the root's heap index; a count of 1000 allows roots 2
  // to 1001.
  if (count == 0 || root < 2 || root - 2 >= count) {
    *why = "no cluster heap, or the root is not in it";
    return false;
  }
  m_sectorSize = sectorSize;
  m_clusterSize = static_cast<uint32_t>(clusterSize);
  m_fatOffset = fatOffset;  // both regions count offsets from the volume's start
  m_fatLength = fatLength;
  m_heapOffset = heapOffset;
  m_clusterCount = count;
  m_rootCluster = root;
  m_serial = Le32Or(b, kSerialOff);
  return true;
}

void ExfatVolume::LoadFat() {
  // The FAT is indexed by cluster number, so entries 0 and 1 come before the heap's clusters.
  // Entries the read does not reach stay kEndOfChain.
  const uint64_t entries = m_clusterCount + 2;
  m_fat.assign(entries, kEndOfChain);
  const uint64_t size = m_volume->Size();
  uint64_t bytes = std::min(entries * 4, m_fatLength);
  if (m_fatOffset >= size) Refuse(*m_volume, "the FAT lies past the end");
  bytes = std::min(bytes, (size - m_fatOffset) / 4 * 4);
  std::vector<uint8_t> raw(bytes);
  if (!m_volume->ReadExact(m_fatOffset, raw.data(), raw.size())) Refuse(*m_volume, "the FAT cannot be read");
  for (uint64_t c = 0; c < bytes / 4; ++c) m_fat[c] = Le32Or(ByteSpan(raw), c * 4);
}

void ExfatVolume::LoadRootMetadata() {
  const uint64_t maxClusters = std::max<uint64_t>(1, kMaxRootBytes / m_clusterSize);
  // The root is followed by its chain only. An unreadable part reads as zeros, and the first zero
  // type byte ends the entry loop.
  std::vector<uint32_t> root = Chain(m_rootCluster, maxClusters);
  std::vector<uint8_t> data(root.size() * uint64_t(m_clusterSize));
  if (!ReadClusters(root, data.size(), data.data())) Diag("exFAT: the root directory is not wholly readable\n");
  uint32_t bitmapCluster = 0;
  uint64_t bitmapLength = 0;
  for (uint64_t off = 0; off + 32 <= data.size(); off += 32) {
    const uint8_t* e = data.data() + off;
    if (e[0] == 0x00) break;
    ByteSpan s(e, 32);
    // The first bitmap (flag bit 0 clear) describes the first FAT, the one
    // in use on a volume with one FAT.
    if (e[0] == 0x81 && (e[1] & 1) == 0 && bitmapCluster == 0) {
      bitmapCluster = Le32Or(s, 20);
      bitmapLength = Le64Or(s, 24);
    } else if (e[0] == 0x83 && m_label.empty()) {
      const uint8_t n = std::min<uint8_t>(e[1], 15);  // 11 by the format; some writers use all 15 units
      m_label = Utf16LeToUtf8(ByteSpan(e + 2, n * 2u), true);
    }
  }
  // The bitmap has one bit per cluster: 1000 clusters need 125 bytes, and a shorter bitmap entry
  // is not used.
  const uint64_t need = (m_clusterCount + 7) / 8;
  if (!IsValidCluster(bitmapCluster) || bitmapLength < need) {
    Diag("exFAT: no usable allocation bitmap: every cluster counts as used\n");
    return;
  }
  const uint64_t clusters = (need + m_clusterSize - 1) / m_clusterSize;
  std::vector<uint32_t> chain = Chain(bitmapCluster, clusters);
  // A broken chain: the bitmap is written in one piece by every formatter.
  if (chain.size() < clusters) {
    chain.clear();
    for (uint64_t k = 0; k < clusters && IsValidCluster(bitmapCluster + k); ++k)
      chain.push_back(static_cast<uint32_t>(bitmapCluster + k));
  }
  std::vector<uint8_t> bitmap(chain.size() * uint64_t(m_clusterSize));
  if (chain.size() < clusters || !ReadClusters(chain, bitmap.size(), bitmap.data())) {
    Diag("exFAT: the allocation bitmap cannot be read: every cluster counts as used\n");
    return;
  }
  // Bytes past the last cluster's bit are dropped, so m_bitmap covers exactly the heap.
  bitmap.resize(need);
  m_bitmap = std::move(bitmap);
}

bool ExfatVolume::IsClusterUsed(uint64_t c) const {
  // With no bitmap, or a cluster outside the heap, the answer is "used", so callers treat such
  // clusters as taken.
  if (!IsValidCluster(c) || m_bitmap.empty()) return true;
  // Bits count from cluster 2, lowest bit first: cluster 13 is index 11, which is bit 3 of byte 1.
  const uint64_t i = c - 2;
  return (m_bitmap[i / 8] >> (i % 8)) & 1;
}

int64_t ExfatVolume::ReadContiguous(uint64_t first, uint64_t offset, uint8_t* buffer, uint64_t len) {
  if (!IsValidCluster(first)) return 0;
  // A contiguous read may run from first to the heap's last cluster: with 100 clusters, first 98
  // leaves 4 clusters of room.
  const uint64_t runBytes = (m_clusterCount - (first - 2)) * m_clusterSize;
  if (offset >= runBytes) return 0;
  const uint64_t n = std::min(len, runBytes - offset);
  return m_volume->ReadAt(m_heapOffset + (first - 2) * uint64_t(m_clusterSize) + offset, buffer, n);
}

std::vector<uint32_t> ExfatVolume::Chain(uint32_t first, uint64_t maxClusters) const {
  std::vector<uint32_t> out;
  maxClusters = std::min(maxClusters, m_clusterCount);
  uint64_t c = first;
  // A chain never visits a cluster twice; the count bound ends loops too,
  // the set only makes a loop end early.
  std::unordered_set<uint32_t> seen;
  while (IsValidCluster(c) && out.size() < maxClusters && seen.insert(static_cast<uint32_t>(c)).second) {
    out.push_back(static_cast<uint32_t>(c));
    c = m_fat[c];
  }
  return out;
}

bool ExfatVolume::ReadClusters(const std::vector<uint32_t>& clusters, uint64_t len, uint8_t* buffer,
                               std::vector<size_t>* unreadable) {
  bool ok = true;
  uint64_t done = 0;
  size_t i = 0;
  while (done < len && i < clusters.size()) {
    // Adjacent clusters in one read.
    size_t j = i + 1;
    while (j < clusters.size() && clusters[j] == clusters[j - 1] + 1) ++j;
    const uint64_t want = std::min<uint64_t>(len - done, (j - i) * uint64_t(m_clusterSize));
    const int64_t got = ReadContiguous(clusters[i], 0, buffer + done, want);
    if (got < 0 || static_cast<uint64_t>(got) < want) {
      // The missing bytes are zeroed. unreadable receives indices into clusters, not cluster
      // numbers: if a 4-cluster group at index 10 returns 1.5 clusters, indices 11 to 13 are
      // listed.
      const uint64_t have = got > 0 ? static_cast<uint64_t>(got) : 0;
      std::memset(buffer + done + have, 0, want - have);
      ok = false;
      // Every cluster of the group from the first byte missing.
      if (unreadable)
        for (size_t k = i + static_cast<size_t>(have / m_clusterSize); k < j; ++k) unreadable->push_back(k);
    }
    // done advances by want even on failure, so later groups still land at their own positions in
    // the buffer.
    done += want;
    i = j;
  }
  // When the clusters run out before len, the rest is zeroed and the read counts as failed.
  if (done < len) {
    std::memset(buffer + done, 0, len - done);
    ok = false;
  }
  return ok;
}

CExfatVolumeAccess::CExfatVolumeAccess(std::shared_ptr<ExfatVolume> volume) : m_volume(std::move(volume)) {}

uint64_t CExfatVolumeAccess::ClusterToSector(uint64_t c) {
  // UINT64_MAX marks a cluster outside the heap.
  if (!m_volume->IsValidCluster(c)) return UINT64_MAX;
  // Example: a heap at 1 MiB with 4 KiB clusters and 512-byte sectors puts cluster 3 at byte
  // 1052672, which is sector 2056.
  return (m_volume->HeapOffset() + (c - 2) * uint64_t(m_volume->ClusterSize())) / m_volume->SectorSize();
}

bool CExfatVolumeAccess::ReadSectors(uint64_t first, uint64_t last, uint8_t* buffer) {
  if (last < first) return false;
  const uint64_t count = last - first + 1;
  // This guard keeps count times the sector size from overflowing the byte length.
  if (count > UINT64_MAX / m_volume->SectorSize()) return false;
  return ReadAtSector(m_volume->Source(), first, m_volume->SectorSize(), buffer, count * m_volume->SectorSize());
}

bool CExfatVolumeAccess::ReadClusters(uint64_t first, uint64_t last, uint8_t* buffer) {
  // Both ends must lie in the heap; the span between them is read as one contiguous byte range
  // from the first cluster's sector.
  if (last < first || !m_volume->IsValidCluster(first) || !m_volume->IsValidCluster(last)) return false;
  return ReadAtSector(m_volume->Source(), ClusterToSector(first), m_volume->SectorSize(), buffer,
                      (last - first + 1) * uint64_t(m_volume->ClusterSize()));
}

}  // namespace tavrin
