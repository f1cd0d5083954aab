// Faults the fuzz targets found, kept as tests over patched fixture records.
#include <gtest/gtest.h>

#include <cstring>

#include "ntfs/layout.h"
#include "ntfs/ntfs_volume.h"
#include "platform/bytes.h"
#include "reliability_helpers.h"

namespace tavrin {
namespace {

constexpr uint64_t kMft = 16384, kRecordSize = 1024;  // ntfs-c512

// Offsets of the attributes of one record as stored (the fixups leave the
// headers alone: they sit well before each 512-byte block's last two bytes).
std::vector<uint32_t> AttributeOffsets(const uint8_t* rec) {
  std::vector<uint32_t> out;
  uint32_t off = rec[0x14] | (rec[0x15] << 8);
  while (off + 8 < kRecordSize) {
    uint32_t type, len;
    std::memcpy(&type, rec + off, 4);
    std::memcpy(&len, rec + off + 4, 4);
    if (type == 0xFFFFFFFF || len < 16) break;
    out.push_back(off);
    off += len;
  }
  return out;
}

// An attribute whose type is not a multiple of 0x10 (here 0x31) lands in the
// same list as $FILE_NAME; the name query read it as one, past the end of a
// smaller object.
TEST(FuzzRegression, AttributeTypeOffTheGridIsPassedOver) {
  std::vector<uint8_t> image = test::ReadFileBytes(test::Fixture("ntfs/ntfs-c512.img"));
  uint8_t* rec = image.data() + kMft + 67 * kRecordSize;  // tiny.txt
  int patched = 0;
  for (uint32_t off : AttributeOffsets(rec)) {
    if (rec[off] == 0x30) {
      rec[off] = 0x31;
      ++patched;
    }
  }
  ASSERT_GT(patched, 0);
  CNTFSVolume volume(std::make_shared<MemoryByteSource>(image));
  ASSERT_TRUE(volume.m_isNtfs) << volume.m_error;
  CFileRecord record(&volume);
  record.m_attrMask = 0xFFFFFFFF;
  ASSERT_TRUE(record.ReadRecord(67));
  EXPECT_TRUE(record.ParseAttributes());
  EXPECT_EQ(record.Attrs(ntfs::kTypeFileName).First(), nullptr);
  std::string name = "x";
  EXPECT_EQ(record.GetFileName(&name), 0);
  EXPECT_EQ(name, "");
  EXPECT_EQ(record.GetFileSize(), 0u);
  EXPECT_NE(record.FindDataAttribute(), nullptr);  // the rest of the record still counts

  // The whole scan over it: the file has no name left, so it is not listed;
  // every other deleted file still is.
  test::ScanSource(std::make_shared<MemoryByteSource>(image), "NTFS", 'N', kModeDeleted);
  size_t listed = 0;
  for (const FoundFile& f : test::LastScan().Files()) {
    EXPECT_NE(test::NtfsRecordOf(f), 67u);
    ++listed;
  }
  EXPECT_GT(listed, 3u);
  test::ResetLastScan();
}

// A damaged $MFT data size (here 2^50 bytes) made the harvest walk a billion
// records that are not there: the count is bounded by the runs and the device.
TEST(FuzzRegression, HugeMftSizeIsBoundedByWhatTheVolumeHolds) {
  std::vector<uint8_t> image = test::ReadFileBytes(test::Fixture("ntfs/ntfs-c512.img"));
  uint8_t* rec = image.data() + kMft;
  bool patched = false;
  for (uint32_t off : AttributeOffsets(rec)) {
    if (rec[off] != 0x80 || rec[off + 8] == 0 || rec[off + 9] != 0) continue;
    ASSERT_LT(off + 0x38, 510u);  // clear of the fixup bytes
    uint64_t huge = uint64_t(1) << 50;
    std::memcpy(rec + off + 0x28, &huge, 8);  // allocated
    std::memcpy(rec + off + 0x30, &huge, 8);  // data
    patched = true;
  }
  ASSERT_TRUE(patched);
  CNTFSVolume volume(std::make_shared<MemoryByteSource>(image));
  ASSERT_TRUE(volume.m_isNtfs) << volume.m_error;
  EXPECT_LE(volume.RecordCount(), image.size() / kRecordSize);
  EXPECT_GT(volume.RecordCount(), 80u);  // the records really there still count

  test::ScanSource(std::make_shared<MemoryByteSource>(image), "NTFS", 'N', kModeDeleted);
  auto exact = test::ExactDigests(
      test::LoadJsonFile(std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/ntfs/ntfs-c512.manifest.json"));
  test::Recovered r = test::RecoverEverything("regression-huge-mft", 'N');
  for (const auto& [digest, path] : exact) EXPECT_EQ(r.okByDigest.count(digest), 1u) << path;
  test::ResetLastScan();
}

}  // namespace
}  // namespace tavrin
