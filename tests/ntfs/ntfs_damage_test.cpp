// Damaged and crafted NTFS volumes (patched copies of a good image), and the
// read-back rules: a reused record hands over nothing, names from the volume
// never leave the recovery folder, two files of one name both survive.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/recovery.h"
#include "app/result_tree.h"
#include "app/scan_context.h"
#include "common/fixtures.h"
#include "common/scan_helpers.h"
#include "ntfs/attribute.h"
#include "ntfs/ntfs_volume.h"
#include "platform/byte_source.h"
#include "ntfs/ntfs_test_util.h"

namespace fs = std::filesystem;

namespace tavrin {
namespace {

using test::Json;
using namespace ntfstest;

// Scans an image as drive D and recovers everything it lists into a fresh
// folder; returns the recovery folder.
std::string ScanAndRecoverAll(const std::string& img, const std::string& outName, RecoverySummary* sum = nullptr) {
  // Every item in the result tree is checked before the walk, so all that the scan listed is
  // written out, damaged or not.
  test::ScanImage(img, 'D', kModeDeleted);
  ResultTree tree;
  tree.Build(test::LastScan());
  tree.SetItemCheck(tree.Root(), true);
  std::string folder = RecoveryFolder(test::TempDir(outName), 'D');
  RecoverySummary s = RecoveryWalk(tree, folder).Run();
  // The summary is moved out only when the caller asked for it; otherwise it is dropped.
  if (sum) *sum = std::move(s);
  return folder;
}

// Scans a patched copy; nothing may crash or hang.
void ScanCopy(const std::string& copy) { ScanAndRecoverAll(copy, "damage-out"); }

// `offset` is from the image's first byte, in the primary boot sector; `errorPart` only has to
// appear somewhere inside the volume's error text.
struct BootPatch {
  const char* name;
  uint64_t offset;
  std::vector<uint8_t> bytes;
  const char* errorPart;
};

class BadBootSector : public ::testing::TestWithParam<BootPatch> {};

TEST_P(BadBootSector, IsRefusedClearly) {
  const BootPatch& p = GetParam();
  std::string copy = test::FixtureCopy("ntfs/ntfs-basic.img", std::string("boot-") + p.name + ".img");
  test::PatchFile(copy, p.offset, p.bytes);
  // The backup boot sector (the volume's last sector) would serve otherwise.
  test::PatchFile(copy, fs::file_size(copy) - 512, std::vector<uint8_t>(512, 0));
  int err = 0;
  // The volume is first opened directly, so the refusal message can be checked, and then the same
  // copy goes through a full scan.
  CNTFSVolume vol(FdByteSource::Open(copy, &err));
  EXPECT_EQ(vol.m_isNtfs, 0);
  EXPECT_NE(vol.m_error.find(p.errorPart), std::string::npos) << vol.m_error;
  ScanCopy(copy);
  // The scan must not claim NTFS. Either it finds nothing, or it falls back to the non-NTFS result
  // kind.
  EXPECT_NE(test::LastScan().m_resultKind, kResultNtfs);
  EXPECT_TRUE(test::LastScan().Files().empty() || test::LastScan().m_resultKind == kResultOther);
}

INSTANTIATE_TEST_SUITE_P(Patches, BadBootSector,
                         ::testing::Values(BootPatch{"sector_size_0", 0x0B, {0, 0}, "bytes per sector"},
                                           BootPatch{"sector_size_odd", 0x0B, {0x01, 0x03}, "bytes per sector"},
                                           BootPatch{"spc_0", 0x0D, {0}, "sectors per cluster"},
                                           BootPatch{"record_size_1_byte", 0x40, {0x00}, "file record"},
                                           BootPatch{"mft_beyond_end", 0x30, {0, 0, 0, 0, 0, 0, 0, 0x10}, "MFT"},
                                           BootPatch{"oem_id", 0x03, {'N', 'T', 'F', 'S', 'X', ' ', ' ', ' '},
                                                     "not an NTFS"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NtfsDamage, MftWithoutDataAttributeIsReadFromTheMirrorOrReported) {
  std::string copy = test::FixtureCopy("ntfs/ntfs-basic.img", "no-mft-data.img");
  auto bytes = test::ReadFileBytes(copy);
  // Cluster size is the 16-bit little-endian bytes per sector at 0x0B times the sectors per
  // cluster at 0x0D. For example, 512 × 8 gives 4096.
  const uint64_t cs = uint64_t(bytes[0x0B] | (bytes[0x0C] << 8)) * bytes[0x0D];
  uint64_t mirrorCluster = 0;
  // Builds the little-endian 64-bit value at 0x38 from its top byte down; multiplied by `cs`
  // below, it gives the mirror's byte offset.
  for (int i = 7; i >= 0; --i) mirrorCluster = (mirrorCluster << 8) | bytes[0x38 + i];
  // Turn every $DATA (0x80) type code of record 0 into an unknown type.
  auto dropData = [&](uint64_t rec0) {
    // Attributes are walked from the first-attribute offset at 0x14, each step advancing by the
    // 32-bit length stored at +4. The walk stays inside the first 1024 bytes and needs 8 bytes for
    // the type and length.
    uint32_t off = bytes[rec0 + 0x14] | (bytes[rec0 + 0x15] << 8);
    while (off + 8 < 1024) {
      uint32_t type = bytes[rec0 + off] | (bytes[rec0 + off + 1] << 8) | (bytes[rec0 + off + 2] << 16) |
                      (uint32_t(bytes[rec0 + off + 3]) << 24);
      uint32_t len = bytes[rec0 + off + 4] | (bytes[rec0 + off + 5] << 8);
      // The 0xFFFFFFFF end marker, or a zero length, stops the walk; a zero length would otherwise
      // never advance `off`.
      if (type == 0xFFFFFFFF || len == 0) break;
      // Only the low byte of the type is overwritten, so the code reads 0xF0 and the attribute's
      // length and contents stay intact.
      if (type == 0x80) test::PatchFile(copy, rec0 + off, {0xF0});
      off += len;
    }
  };
  // First only the main record 0 loses its data attribute, so the scan must get the record from
  // the mirror.
  dropData(RecordOffset(copy, 0));
  test::ScanImage(copy, 'D', kModeDeleted);
  EXPECT_EQ(test::LastScan().m_error, "");
  EXPECT_EQ(test::LastScan().m_resultKind, kResultNtfs);  // $MFTMirr's copy of record 0 serves
  EXPECT_FALSE(test::LastScan().Files().empty());
  // Once the mirror's copy is spoiled as well, the MFT cannot be located. The scan then falls back
  // to a signature search and must say why.
  dropData(mirrorCluster * cs);
  test::ScanImage(copy, 'D', kModeDeleted);
  EXPECT_EQ(test::LastScan().m_error, "");  // searched by signatures, not refused
  EXPECT_EQ(test::LastScan().m_resultKind, kResultOther);
  bool said = false;
  for (const ScanProblem& p : test::LastScan().Results().Problems())
    said |= p.what.find("no data attribute") != std::string::npos;
  EXPECT_TRUE(said);
}

TEST(NtfsDamage, TruncatedVolumeStillScans) {
  std::string copy = test::FixtureCopy("ntfs/ntfs-basic.img", "truncated.img");
  // Cutting the file also drops its last sector, where the backup boot sector lies, so the primary
  // one must serve.
  fs::resize_file(copy, fs::file_size(copy) * 3 / 4);
  ScanCopy(copy);  // records or data past the end are passed over or reported
  EXPECT_EQ(test::LastScan().m_error, "");
  EXPECT_EQ(test::LastScan().m_resultKind, kResultNtfs);
  EXPECT_FALSE(test::LastScan().Files().empty());
  // What lay past the end is said, so the result does not pass for complete.
  EXPECT_GT(test::LastScan().Results().ProblemCount(), 0u);
}

// `offset` 0xFFFF means the first attribute itself; 0x10000 and above count from the first
// attribute, so 0x10004 patches first + 4, its length field.
struct RecordPatch {
  const char* name;
  uint32_t offset;  // within the record
  std::vector<uint8_t> bytes;
};

class BadRecord : public ::testing::TestWithParam<RecordPatch> {};

// A damaged record of one deleted file is passed over or reported; the other
// deleted files are still found.
TEST_P(BadRecord, OtherFilesStillFound) {
  const RecordPatch& p = GetParam();
  Json m = BasicManifest();
  std::string copy = test::FixtureCopy("ntfs/ntfs-basic.img", std::string("rec-") + p.name + ".img");
  uint64_t rec = RecordOffset(copy, RecordOf(m, "Media/large-video.bin"));
  auto bytes = test::ReadFileBytes(copy);
  // The record's first-attribute offset, at 0x14 of its header, little-endian.
  uint32_t first = bytes[rec + 0x14] | (bytes[rec + 0x15] << 8);
  uint32_t at = p.offset == 0xFFFF ? first : p.offset;
  if (p.offset >= 0x10000) at = first + (p.offset - 0x10000);
  test::PatchFile(copy, rec + at, p.bytes);
  RecoverySummary sum;
  ScanAndRecoverAll(copy, "bad-record", &sum);
  std::set<std::string> written;
  // Only files whose write report is ok count, so a damaged or refused write of the two checked
  // files fails the test.
  for (const auto& rf : sum.files)
    if (rf.report.ok()) written.insert(rf.treePath);
  EXPECT_EQ(written.count("删除的文件/Docs/Reports/draft.txt"), 1u);
  EXPECT_EQ(written.count("删除的文件/Old/Sub/Deeper/c.dat"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Patches, BadRecord,
    ::testing::Values(RecordPatch{"first_attr_length_0", 0x10004, {0, 0, 0, 0}},
                      RecordPatch{"first_attr_length_huge", 0x10004, {0xFF, 0xFF, 0xFF, 0x7F}},
                      RecordPatch{"first_attr_offset_outside", 0x14, {0xF0, 0xFF}},
                      RecordPatch{"usa_offset_outside", 0x04, {0xFF, 0x0F}},
                      RecordPatch{"signature_bad", 0x00, {'B', 'A', 'A', 'D'}},
                      RecordPatch{"value_offset_outside", 0x10014, {0xF0, 0x7F}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NtfsDamage, OverflowingRunListIsReportedNotWritten) {
  Json m = BasicManifest();
  std::string copy = test::FixtureCopy("ntfs/ntfs-basic.img", "runs-overflow.img");
  uint64_t rec = RecordOffset(copy, RecordOf(m, "Media/large-video.bin"));
  auto bytes = test::ReadFileBytes(copy);
  // FindAttr gives the $DATA attribute's offset within the record; the run list offset is the
  // 16-bit field at +0x20 of that attribute.
  uint32_t data = FindAttr(bytes, rec, 0x80);
  uint32_t runs = bytes[rec + data + 0x20] | (bytes[rec + data + 0x21] << 8);
  // A run at a cluster number near 2^63: the byte offset would overflow.
  test::PatchFile(copy, rec + data + runs, {0x81, 0x10, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00});
  RecoverySummary sum;
  ScanAndRecoverAll(copy, "runs-overflow", &sum);
  bool seen = false;
  for (const auto& rf : sum.files)
    if (rf.name == "large-video.bin") {
      seen = true;
      // The file must still be listed but must not be written as a good file.
      EXPECT_FALSE(rf.report.ok());
    }
  // Without this, a file that vanished from the listing would make the check above pass with no
  // files tested.
  EXPECT_TRUE(seen);
}

// Scan, then change the record on the volume as a later file system write
// would, then read it back.
TEST(NtfsReadBack, ReusedRecordHandsOverNothing) {
  Json m = BasicManifest();
  struct Change {
    const char* name;
    uint32_t offset;
    std::vector<uint8_t> bytes;
  };
  // Two ways a later write reuses a record: the in-use flags at 0x16 set, or the sequence number
  // at 0x10 changed.
  for (const Change& c : {Change{"in_use", 0x16, {0x01, 0x00}}, Change{"sequence", 0x10, {0x77, 0x77}}}) {
    SCOPED_TRACE(c.name);
    std::string copy = test::FixtureCopy("ntfs/ntfs-basic.img", std::string("reuse-") + c.name + ".img");
    uint64_t num = RecordOf(m, "Old/a.bin");
    uint64_t rec = RecordOffset(copy, num);
    test::ScanImage(copy, 'D', kModeDeleted);
    const FoundFile* f = test::FindNtfsRecord(num);
    ASSERT_NE(f, nullptr);
    FileData& file = *f->data;
    // The preview taken before the patch proves the file was readable, so the later refusals come
    // from the change alone.
    Preview before = ReadPreview(file);
    ASSERT_TRUE(before.ok);
    EXPECT_EQ(before.bytes.size(), 50000u);
    // The patch comes after the scan, so the FileData kept from the scan must read the record
    // again when it writes.
    test::PatchFile(copy, rec + c.offset, c.bytes);
    std::string out = test::TempDir("reuse") + "/a.bin";
    fs::remove(out);
    // A reused record yields the kReused status and leaves no file behind, not even an empty one.
    EXPECT_EQ(test::WriteFileTo(file, out).status, WriteReport::kReused);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(ReadPreview(file).ok);
  }
}

TEST(NtfsReadBack, PreviewCapsAtTenMiBAndWriteIsWhole) {
  Json m = BasicManifest();
  test::ScanImage(test::Fixture("ntfs/ntfs-basic.img"), 'D', kModeDeleted);
  uint64_t num = RecordOf(m, "Media/large-video.bin");
  const FoundFile* f = test::FindNtfsRecord(num);
  ASSERT_NE(f, nullptr);
  FileData& file = *f->data;
  Preview preview = ReadPreview(file);
  ASSERT_TRUE(preview.ok);
  const uint8_t* data = preview.bytes.data();
  const uint64_t size = preview.bytes.size();
  // 10485760 is 10 × 1024 × 1024 bytes, less than the file's full 17826569.
  EXPECT_EQ(size, 10485760u);
  std::string out = test::TempDir("large") + "/large.bin";
  WriteReport r = test::WriteFileTo(file, out);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.written, 17826569u);
  auto whole = test::ReadFileBytes(out);
  // The preview must be the write's first 10 MiB byte for byte, so only that prefix of the written
  // file is hashed.
  EXPECT_EQ(test::Sha256(data, size), test::Sha256(whole.data(), size));
}

// Patches the name of a deleted file's $FILE_NAME in the raw image. The new
// name is no longer than the old one and must not straddle a protected block
// end (offsets 510 and 1022).
void RenameOnDisk(const std::string& img, uint64_t rec, const std::u16string& name) {
  auto b = test::ReadFileBytes(img);
  uint32_t fn = FindAttr(b, rec, 0x30);
  // The name value starts at the attribute offset plus the 16-bit value offset at +0x14. Inside
  // it, the length in characters is at 0x40 and the UTF-16LE name at 0x42.
  uint32_t value = fn + (b[rec + fn + 0x14] | (b[rec + fn + 0x15] << 8));
  // The new name may not be longer than the old one, so it fits in the old name's bytes and the
  // attribute's length stays right.
  ASSERT_LE(name.size(), b[rec + value + 0x40]);
  std::vector<uint8_t> patch{static_cast<uint8_t>(name.size())};
  test::PatchFile(img, rec + value + 0x40, patch);
  std::vector<uint8_t> units;
  // Each UTF-16 unit is written low byte first.
  for (char16_t c : name) {
    units.push_back(static_cast<uint8_t>(c & 0xFF));
    units.push_back(static_cast<uint8_t>(c >> 8));
  }
  uint32_t start = value + 0x42, end = start + static_cast<uint32_t>(units.size());
  ASSERT_FALSE(start <= 510 && end > 510) << "name crosses a protected word";
  ASSERT_FALSE(start <= 1022 && end > 1022) << "name crosses a protected word";
  test::PatchFile(img, rec + start, units);
}

TEST(NtfsRecovery, CraftedNamesStayInsideTheRecoveryFolder) {
  Json m = BasicManifest();
  std::string copy = test::FixtureCopy("ntfs/ntfs-basic.img", "crafted-names.img");
  RenameOnDisk(copy, RecordOffset(copy, RecordOf(m, "photo 😀 party.bin")), u"../../../evil");
  RenameOnDisk(copy, RecordOffset(copy, RecordOf(m, "Old/a.bin")), u"..");
  RecoverySummary sum;
  std::string folder = ScanAndRecoverAll(copy, "crafted", &sum);
  // The folder's parent is where recovery may write; the loop at the end checks it holds nothing
  // but the recovery folder.
  std::string out = fs::path(folder).parent_path();
  for (const auto& rf : sum.files) {
    // weakly_canonical resolves ".." even in paths that do not exist. The trailing "/" in the
    // prefix keeps a sibling folder whose name merely begins with the folder's name from passing.
    std::string canon = fs::weakly_canonical(rf.path).string();
    EXPECT_EQ(canon.rfind(fs::weakly_canonical(folder).string() + "/", 0), 0u) << rf.path;
  }
  // Each "/" of the crafted name became "_", and a bare ".." became "_..", so both files land
  // inside the deleted-files folder.
  EXPECT_TRUE(fs::exists(folder + "/删除的文件/.._.._.._evil"));
  EXPECT_TRUE(fs::exists(folder + "/删除的文件/Old/_.."));
  // Nothing appeared outside.
  for (const auto& e : fs::directory_iterator(out)) EXPECT_EQ(e.path().filename().string(), "D盘恢复的文件");
}

TEST(NtfsRecovery, SameNameInOneFolderKeepsBoth) {
  Json m = BasicManifest();
  std::string copy = test::FixtureCopy("ntfs/ntfs-basic.img", "same-name.img");
  // Renaming the empty file to c.dat puts two files named c.dat in one folder; the second is
  // written with " (2)" before the extension.
  RenameOnDisk(copy, RecordOffset(copy, RecordOf(m, "Old/Sub/Deeper/empty.dat")), u"c.dat");
  std::string folder = ScanAndRecoverAll(copy, "same-name");
  std::string dir = folder + "/删除的文件/Old/Sub/Deeper/";
  ASSERT_TRUE(fs::exists(dir + "c.dat"));
  ASSERT_TRUE(fs::exists(dir + "c (2).dat"));
  std::set<uintmax_t> sizes{fs::file_size(dir + "c.dat"), fs::file_size(dir + "c (2).dat")};
  // The sizes are compared as a set, so the test holds whichever of the two files gets the plain
  // name.
  EXPECT_EQ(sizes, (std::set<uintmax_t>{0, 70001}));
}

}  // namespace
}  // namespace tavrin
