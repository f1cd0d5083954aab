// MFT records: the input stands as records 16.. of a small valid volume, so
// record 16 goes through the fixups, every attribute class, the attribute
// list (which may name records 17..19), the queries and the data read.
#include <cstring>

#include "fuzz_common.h"
#include "ntfs/attribute.h"
#include "ntfs/file_name.h"
#include "ntfs/lznt1.h"
#include "ntfs/ntfs_file_data.h"
#include "ntfs/ntfs_volume.h"

namespace {
#include "ntfs_base.inc"

constexpr size_t kMft = 16384, kRecord = 1024, kFirstInput = 16, kInputRecords = 4;
}  // namespace

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto source = [] {
    std::vector<uint8_t> image(kMft + 24 * kRecord, 0);
    std::memcpy(image.data(), kBootSector, sizeof kBootSector);
    std::memcpy(image.data() + kMft, kMftRecord0, sizeof kMftRecord0);
    std::memcpy(image.data() + kMft + 3 * kRecord, kVolumeRecord, sizeof kVolumeRecord);
    return std::make_shared<MemoryByteSource>(std::move(image));
  }();
  static CNTFSVolume volume(source);
  if (!volume.m_isNtfs || !volume.m_mftData) __builtin_trap();  // the base image is broken

  uint8_t* records = source->Bytes().data() + kMft + kFirstInput * kRecord;
  size_t n = std::min(size, kInputRecords * kRecord);
  std::memset(records, 0, kInputRecords * kRecord);
  std::memcpy(records, data, n);
  volume.m_mftWindowLength = 0;  // the records changed: no cached copy

  // The input as one compression unit's stored clusters.
  {
    static std::vector<uint8_t> unit(65536);
    Lznt1Decompress(ByteSpan(data, size), unit.data(), unit.size());
  }

  for (bool bypass : {false, true}) {
    CFileRecord rec(&volume);
    rec.m_attrMask = 0xFFFFFFFF;
    rec.m_bypassWindow = bypass;
    if (!rec.ReadRecord(kFirstInput)) return 0;
    (void)rec.Flags();
    (void)rec.BaseRecord();
    (void)rec.SequenceNumber();
    rec.ParseAttributes();
    std::string name;
    rec.GetFileName(&name);
    (void)rec.GetFileSize();
    (void)rec.GetParentRef();
    (void)rec.GetFileTime();
    for (int i = 0; i < CFileRecord::kAttrListCount; ++i) {
      for (CAttrBase* a : rec.ListAt(i)) {
        uint64_t alloc = 0;
        uint64_t dataSize = a->GetDataSize(&alloc);
        (void)a->HasValidRuns();
        uint8_t buf[4096];
        uint32_t got = 0;
        a->ReadAttrData(dataSize > 100 ? dataSize - 100 : 0, buf, sizeof buf, &got);
        if (a->Type() == 0x90) {
          auto* root = static_cast<CAttr_IndexRoot*>(a);
          for (CIndexEntry* e : *root) {
            (void)e->Name();
            (void)e->Reference();
          }
        }
      }
    }
    if (CAttrBase* d = rec.FindDataAttribute()) {
      std::vector<uint8_t> chunk(65536);
      uint64_t total = std::min<uint64_t>(d->GetDataSize(), 4 * 65536);
      for (uint64_t off = 0; off < total; off += chunk.size()) {
        uint32_t got = 0;
        if (!d->ReadAttrData(off, chunk.data(), static_cast<uint32_t>(chunk.size()), &got)) break;
      }
    }
  }
  // The read-back as the write-out does it: record 16 as a deleted file with
  // its current sequence number, read in odd pieces.
  {
    NtfsFileData file(&volume, kFirstInput, static_cast<uint16_t>(records[0x10] | (records[0x11] << 8)));
    uint64_t fileSize = 0;
    if (file.Prepare(&fileSize) == FileData::Open::kOk) {
      static std::vector<uint8_t> buf(70000);
      uint64_t total = std::min<uint64_t>(fileSize, 4 * buf.size());
      for (uint64_t off = 0; off < total; off += buf.size())
        if (file.Read(off, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), total - off))) == 0) break;
    }
  }
  return 0;
}
