// Hostile and damaged NTFS volumes (patched private copies of the fixtures):
// geometry that claims more than the device holds, attribute lists that
// would flood memory, images cut short. Each must end quickly with bounded
// memory and say what was wrong. Also the read-back rules of the NTFS file
// data: compression units, the initialized size, reused records, encryption.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "app/scan_context.h"
#include "common/scan_helpers.h"
#include "common/fixtures.h"
#include "common/scan_helpers.h"
#include "core/write_out.h"
#include "ntfs/harvest.h"
#include "ntfs/layout.h"
#include "ntfs/lznt1.h"
#include "ntfs/ntfs_file_data.h"
#include "ntfs/ntfs_test_util.h"

namespace fs = std::filesystem;

namespace tavrin {
namespace {

using test::Json;
using namespace ntfstest;

// The volume the last scan read, reached through one of its files.
CNTFSVolume* ScannedVolume() {
  for (const FoundFile& f : test::LastScan().Files())
    if (auto* d = dynamic_cast<const NtfsFileData*>(f.data.get())) return d->Volume();
  return nullptr;
}

// What the last scan says was wrong, one problem a line.
std::string ScanProblems() {
  std::string out;
  const ScanResults& r = test::LastScan().Results();
  for (const ScanProblem& p : r.Problems()) out += p.where + ": " + p.what + "\n";
  for (const std::string& line : r.ProblemSummary()) out += line + "\n";
  return out;
}

bool Listed(const std::string& name) {
  for (const FoundFile& f : test::LastScan().Files())
    if (f.name == name && f.kind == FileKind::kNtfs) return true;
  return false;
}

// ---- geometry claiming more than the device holds ----

struct GeometryCase {
  const char* name;
  uint64_t totalSectors;
  uint64_t bitmapBytes;  // 0: the bitmap's sizes stay as they are
};

class HostileGeometry : public ::testing::TestWithParam<GeometryCase> {};

// A universal scan walks every cluster the boot sector claims and loads a
// bitmap of the size record 6 claims: both must stay within the device.
TEST_P(HostileGeometry, UniversalScanStaysWithinTheDevice) {
  const GeometryCase& c = GetParam();
  std::string copy = test::FixtureCopy("ntfs/ntfs-basic.img", std::string("geom-") + c.name + ".img");
  const uint64_t deviceBytes = fs::file_size(copy);
  test::PatchFile(copy, 0x28, U64Bytes(c.totalSectors));
  if (c.bitmapBytes) {
    uint64_t rec = RecordOffset(copy, 6);
    uint32_t data = FindAttr(test::ReadFileBytes(copy), rec, 0x80);
    for (uint32_t field : {0x28u, 0x30u, 0x38u}) test::PatchFile(copy, rec + data + field, U64Bytes(c.bitmapBytes));
  }
  test::ScanImage(copy, 'D', kModeUniversal);
  EXPECT_EQ(test::LastScan().m_error, "");
  EXPECT_TRUE(Listed("a.bin"));
  CNTFSVolume* vol = ScannedVolume();
  ASSERT_NE(vol, nullptr);
  EXPECT_LE(vol->m_totalSectors * vol->m_sectorSize, deviceBytes);
  EXPECT_NE(ScanProblems().find("claims"), std::string::npos) << ScanProblems();
  auto bitmap = LoadClusterBitmap(vol);
  ASSERT_TRUE(bitmap.has_value());
  EXPECT_LE(bitmap->size(), deviceBytes / vol->m_clusterSize / 8 + 1);
}

INSTANTIATE_TEST_SUITE_P(Claims, HostileGeometry,
                         ::testing::Values(GeometryCase{"sectors_2e40", uint64_t(1) << 40, 0},
                                           GeometryCase{"sectors_2e64", ~uint64_t(0), 0},
                                           GeometryCase{"sectors_2e40_bitmap_12GiB", uint64_t(1) << 40, 3ull << 32},
                                           GeometryCase{"sectors_2e63_bitmap_2e60", uint64_t(1) << 63, 1ull << 60}),
                         [](const auto& info) { return std::string(info.param.name); });

// An image cut short: the volume is refused with its reason, or read as far
// as it goes with the damage named. Never silence. (The MFT of this image
// lies at 16-140 KiB.)
TEST(NtfsDamage, ImageCutShortIsNamed) {
  struct Cut {
    uint64_t size;
    const char* error;    // the volume is refused with this, or
    const char* problem;  // it is read and the scan names this
  };
  for (const Cut& c : {Cut{16u << 10, "beyond the end", nullptr}, Cut{32u << 10, nullptr, "only 32 can be"},
                       Cut{96u << 10, nullptr, "16 MFT records unreadable"},
                       Cut{1u << 20, nullptr, "claims 81919 sectors but the device holds 2048"},
                       Cut{30u << 20, nullptr, "cut short"}}) {
    SCOPED_TRACE(c.size);
    std::string copy = test::FixtureCopy("ntfs/ntfs-basic.img", "cut-" + std::to_string(c.size) + ".img");
    fs::resize_file(copy, c.size);
    test::ScanImage(copy, 'D', kModeUniversal);  // ends, whatever it finds
    if (c.error) {
      // The engine's own reason; the scan thread decides how it reaches the user.
      int err = 0;
      CNTFSVolume vol(FdByteSource::Open(copy, &err));
      EXPECT_EQ(vol.m_isNtfs, 0);
      EXPECT_NE(vol.m_error.find(c.error), std::string::npos) << vol.m_error;
      // The scan says so among its problems, and ran the signature scan.
      EXPECT_NE(ScanProblems().find(c.error), std::string::npos) << ScanProblems();
      continue;
    }
    std::string problems = ScanProblems();
    EXPECT_NE(problems.find(c.problem), std::string::npos) << problems;
  }
}

// A damaged record is named with its number, what is wrong and where it
// lies, counted apart from unreadable ones; its file is not listed, and the
// rest of the volume is read as before.
TEST(NtfsDamage, DamagedRecordIsNamedWithItsPlace) {
  struct Damage {
    const char* name;
    uint32_t at;          // offset in the record
    const char* bytes;    // written there
    const char* problem;  // "MFT record N: " + this
  };
  const Json m = BasicManifest();
  const uint64_t num = RecordOf(m, "Docs/download.pdf");
  for (const Damage& d : {Damage{"torn", 510, "\x12\x34", "torn record (fixup mismatch)"},
                          Damage{"baad", 0, "BAAD", "marked bad by a disk check"},
                          Damage{"usa", 4, "\xFE\x03", "torn record (update sequence outside the record)"},
                          Damage{"garbage", 0, "XYZW", "not a record (no FILE signature)"}}) {
    SCOPED_TRACE(d.name);
    std::string copy = test::FixtureCopy("ntfs/ntfs-basic.img", std::string("damaged-") + d.name + ".img");
    const uint64_t rec = RecordOffset(copy, num);
    test::PatchFile(copy, rec + d.at, std::vector<uint8_t>(d.bytes, d.bytes + std::strlen(d.bytes)));
    test::ScanImage(copy, 'D', kModeDeleted);
    const ScanResults& r = test::LastScan().Results();
    ASSERT_EQ(r.Problems().size(), 1u) << ScanProblems();
    const ScanProblem& p = r.Problems()[0];
    EXPECT_EQ(p.status, ScanProblem::kCorrupt);
    EXPECT_EQ(p.where, "MFT record " + std::to_string(num));
    EXPECT_EQ(p.what, d.problem);
    EXPECT_EQ(p.position, rec);
    EXPECT_EQ(r.ProblemSummary(), std::vector<std::string>{"1 MFT record damaged"});
    EXPECT_FALSE(Listed("download.pdf"));
    EXPECT_TRUE(Listed("d1.txt"));
  }
}

// ---- attribute lists ----

struct ListCase {
  const char* name;
  bool distinctRecords;  // every entry names another record, or all the same one
};

class AttributeListFlood : public ::testing::TestWithParam<ListCase> {};

// A deleted file's $DATA turned into a 64 MiB non-resident attribute list of
// 26-byte entries (four runs over the same 16 MiB of clusters). The list is
// read only as far as NTFS lists go, and each named record once.
TEST_P(AttributeListFlood, ExpansionIsCapped) {
  const ListCase& c = GetParam();
  Json m = BasicManifest();
  std::string copy = test::FixtureCopy("ntfs/ntfs-basic.img", std::string("attrlist-") + c.name + ".img");
  const uint64_t num = RecordOf(m, "Media/large-video.bin");
  const uint64_t rec = RecordOffset(copy, num);
  auto b = test::ReadFileBytes(copy);
  const uint32_t data = FindAttr(b, rec, 0x80);
  const uint32_t runs = Le16At(b, rec + data + 0x20);
  // The first run's cluster: the list's bytes are written there.
  const uint64_t lcn = FirstRun(b, rec, data).second;
  ASSERT_LT(lcn, 1u << 23);  // a 3-byte signed offset below
  std::vector<uint8_t> entries(16u << 20);
  for (size_t i = 0; i + 26 <= entries.size(); i += 26) {
    uint32_t target = c.distinctRecords ? 200 + static_cast<uint32_t>(i / 26) % 9000 : 104;
    uint8_t* e = entries.data() + i;
    e[0] = 0x80;   // type $DATA
    e[4] = 26;     // entry length
    e[0x10] = static_cast<uint8_t>(target);
    e[0x11] = static_cast<uint8_t>(target >> 8);
  }
  test::PatchFile(copy, lcn * 4096, entries);
  // Attribute type, sizes of 64 MiB, and runs: 4096 clusters at lcn, then
  // three more over the same clusters (offset 0).
  test::PatchFile(copy, rec + data, {0x20});
  for (uint32_t field : {0x28u, 0x30u, 0x38u}) test::PatchFile(copy, rec + data + field, U64Bytes(64u << 20));
  test::PatchFile(copy, rec + data + 0x18, U64Bytes(4 * 4096 - 1));  // last VCN
  std::vector<uint8_t> runList{0x32, 0x00, 0x10, static_cast<uint8_t>(lcn), static_cast<uint8_t>(lcn >> 8),
                               static_cast<uint8_t>(lcn >> 16), 0x12, 0x00, 0x10, 0x00, 0x12, 0x00, 0x10, 0x00,
                               0x12, 0x00, 0x10, 0x00, 0x00};
  uint32_t attrLen = Le16At(b, rec + data + 4);
  ASSERT_LE(runs + runList.size(), 0x60u);
  ASSERT_GE(Le32At(b, rec + data + attrLen), 0xFFFFFFFFu) << "$DATA is not the last attribute";
  ASSERT_LT(data + 0x60 + 8, 510u) << "the patch would cross a protected word";
  test::PatchFile(copy, rec + data + 4, {0x60, 0, 0, 0});
  test::PatchFile(copy, rec + data + runs, runList);
  test::PatchFile(copy, rec + data + 0x60, {0xFF, 0xFF, 0xFF, 0xFF});

  int err = 0;
  CNTFSVolume vol(FdByteSource::Open(copy, &err));
  ASSERT_TRUE(vol.m_isNtfs);
  CFileRecord r(&vol);
  ASSERT_TRUE(r.ReadRecord(num));
  r.m_attrMask = 0x87;
  r.ParseAttributes();
  auto* list = dynamic_cast<CAttr_AttrList<CAttrNonResident>*>(r.Attrs(ntfs::kTypeAttrList).First());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetDataSize(), 64u << 20);
  EXPECT_EQ(list->m_recordsRead, c.distinctRecords ? 4096u : 1u);
  EXPECT_EQ(list->m_extensionRecords.Count(), 0) << "records of other files were taken";

  test::ScanImage(copy, 'D', kModeDeleted);
  EXPECT_TRUE(Listed("a.bin"));
  EXPECT_TRUE(Listed("c.dat"));
}

INSTANTIATE_TEST_SUITE_P(Entries, AttributeListFlood,
                         ::testing::Values(ListCase{"distinct_records", true}, ListCase{"one_record", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the file data ----

// Reads a whole file through its FileData in pieces of the given size.
std::vector<uint8_t> ReadAll(FileData& d, size_t piece, FileData::Open* open = nullptr) {
  uint64_t size = 0;
  FileData::Open o = d.Prepare(&size);
  if (open) *open = o;
  std::vector<uint8_t> out;
  if (o != FileData::Open::kOk) return out;
  out.resize(size);
  for (uint64_t at = 0; at < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(piece, size - at));
    size_t got = d.Read(at, out.data() + at, n);
    EXPECT_EQ(got, n) << "at " << at;
    if (got != n) break;
    at += n;
  }
  return out;
}

const FoundFile* FoundByRecord(uint64_t record) {
  return test::FindNtfsRecord(record);
}

// Compressed units, stored units, sparse units and a short last unit, read
// in pieces that straddle unit boundaries (65536 bytes each).
TEST(NtfsFileData, CompressedFilesReadByteExact) {
  Json m = Manifest("ntfs-compressed");
  test::ScanImage(test::Fixture("ntfs/ntfs-compressed.img"), 'D', kModeDeleted);
  CNTFSVolume* vol = ScannedVolume();
  ASSERT_NE(vol, nullptr);
  for (const Json& e : m["deleted_files"].arr) {
    SCOPED_TRACE(e["path"].str);
    const FoundFile* f = FoundByRecord(e["record"].U64());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->size, e["size"].U64());
    for (size_t piece : {size_t(1) << 20, size_t(40000), size_t(4095)}) {
      NtfsFileData d(vol, test::NtfsRecordOf(*f), dynamic_cast<NtfsFileData&>(*f->data).Sequence());
      auto bytes = ReadAll(d, piece);
      EXPECT_EQ(test::Sha256(bytes.data(), bytes.size()), e["sha256"].str) << piece;
    }
  }
}

TEST(NtfsFileData, ReusedRecordHandsOverNothing) {
  Json m = BasicManifest();
  const uint64_t num = RecordOf(m, "Old/a.bin");
  struct Change {
    const char* name;
    uint32_t offset;
    std::vector<uint8_t> bytes;
    FileData::Open expect;
  };
  for (const Change& c : {Change{"in_use", 0x16, {0x01, 0x00}, FileData::Open::kReused},
                          Change{"sequence", 0x10, {0x77, 0x77}, FileData::Open::kReused},
                          Change{"signature", 0x00, {'B', 'A', 'A', 'D'}, FileData::Open::kUnreadable}}) {
    SCOPED_TRACE(c.name);
    std::string copy = test::FixtureCopy("ntfs/ntfs-basic.img", std::string("fd-reuse-") + c.name + ".img");
    uint64_t rec = RecordOffset(copy, num);
    test::ScanImage(copy, 'D', kModeDeleted);
    const FoundFile* f = FoundByRecord(num);
    ASSERT_NE(f, nullptr);
    NtfsFileData d(ScannedVolume(), test::NtfsRecordOf(*f), f->data ? dynamic_cast<NtfsFileData&>(*f->data).Sequence() : 0);
    uint64_t size = 0;
    ASSERT_EQ(d.Prepare(&size), FileData::Open::kOk);
    EXPECT_EQ(size, 50000u);
    test::PatchFile(copy, rec + c.offset, c.bytes);
    EXPECT_EQ(d.Prepare(&size), c.expect);
    uint8_t buf[16];
    EXPECT_EQ(d.Read(0, buf, sizeof buf), 0u);
  }
}

// Bytes past the initialized size (valid data length) read as zeros, as
// NTFS reads them, in the write-out as in the file data.
TEST(NtfsFileData, PastInitializedSizeReadsZeros) {
  Json m = BasicManifest();
  std::string copy = test::FixtureCopy("ntfs/ntfs-basic.img", "init-size.img");
  const uint64_t num = RecordOf(m, "Old/Sub/Deeper/c.dat");  // 70001 bytes
  test::ScanImage(copy, 'D', kModeDeleted);
  const FoundFile* f = FoundByRecord(num);
  ASSERT_NE(f, nullptr);
  NtfsFileData d(ScannedVolume(), test::NtfsRecordOf(*f), f->data ? dynamic_cast<NtfsFileData&>(*f->data).Sequence() : 0);
  auto before = ReadAll(d, 65536);
  ASSERT_EQ(before.size(), 70001u);

  uint64_t rec = RecordOffset(copy, num);
  uint32_t data = FindAttr(test::ReadFileBytes(copy), rec, 0x80);
  const uint64_t init = 10001;  // not on a cluster or sector boundary
  test::PatchFile(copy, rec + data + 0x38, U64Bytes(init));
  auto after = ReadAll(d, 65536);
  ASSERT_EQ(after.size(), 70001u);
  std::vector<uint8_t> expect(before.begin(), before.begin() + init);
  expect.resize(70001, 0);
  EXPECT_TRUE(after == expect);
  // The old write-out path reads the same bytes.
  std::string out = test::TempDir("init-size") + "/c.dat";
  EXPECT_TRUE(test::WriteFileTo(*f->data, out).ok());
  EXPECT_EQ(test::Sha256File(out), test::Sha256(expect.data(), expect.size()));
}

// A read that meets the end of an image cut short returns the count of bytes
// before it, to the cluster.
TEST(NtfsFileData, ReadStopsAtTheFirstUnreadableCluster) {
  Json m = BasicManifest();
  std::string copy = test::FixtureCopy("ntfs/ntfs-basic.img", "cut-in-file.img");
  const uint64_t num = RecordOf(m, "Media/large-video.bin");
  test::ScanImage(copy, 'D', kModeDeleted);
  const FoundFile* f = FoundByRecord(num);
  ASSERT_NE(f, nullptr);
  // The file's first run, from its record.
  uint64_t rec = RecordOffset(copy, num);
  auto b = test::ReadFileBytes(copy);
  uint32_t data = FindAttr(b, rec, 0x80);
  const auto [firstRun, lcn] = FirstRun(b, rec, data);
  ASSERT_GT(firstRun, 10u);
  fs::resize_file(copy, (lcn + 7) * 4096 + 100);  // 7 clusters and a bit are left
  NtfsFileData d(ScannedVolume(), test::NtfsRecordOf(*f), f->data ? dynamic_cast<NtfsFileData&>(*f->data).Sequence() : 0);
  uint64_t size = 0;
  ASSERT_EQ(d.Prepare(&size), FileData::Open::kOk);
  std::vector<uint8_t> buf(1 << 20);
  EXPECT_EQ(d.Read(0, buf.data(), buf.size()), 7u * 4096);
  EXPECT_EQ(d.Read(3 * 4096 + 5, buf.data(), buf.size()), 4u * 4096 - 5);
  EXPECT_EQ(d.Read(8 * 4096, buf.data(), 10), 0u);
}

// An encrypted deleted file is not listed (its bytes cannot be read back) but
// counted, so the user hears of it.
TEST(NtfsScan, EncryptedFilesAreCountedNotListed) {
  Json m = BasicManifest();
  std::string copy = test::FixtureCopy("ntfs/ntfs-basic.img", "encrypted.img");
  for (const char* path : {"Old/a.bin", "Docs/Reports/draft.txt"}) {
    uint64_t rec = RecordOffset(copy, RecordOf(m, path));
    auto b = test::ReadFileBytes(copy);
    uint32_t si = FindAttr(b, rec, 0x10);
    uint32_t value = si + Le16At(b, rec + si + 0x14);
    test::PatchFile(copy, rec + value + 0x20, {0x20, 0x40, 0, 0});  // archive | encrypted
  }
  test::ScanImage(copy, 'D', kModeDeleted);
  EXPECT_FALSE(Listed("a.bin"));
  EXPECT_FALSE(Listed("draft.txt"));
  EXPECT_TRUE(Listed("c.dat"));
  EXPECT_EQ(test::LastScan().Results().m_encryptedFiles, 2u);
  // The compressed file of the same image is listed and read back.
  EXPECT_TRUE(Listed("log.txt"));
}

// ---- LZNT1 on malformed input ----

TEST(Lznt1, MalformedChunksFailWithoutReadingOutside) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    bool ok;
    std::vector<uint8_t> head;  // expected first output bytes
  };
  const std::vector<Case> cases = {
      // A stored chunk of 3 bytes, then the end marker; the rest is zeros.
      {"stored", {0x02, 0x30, 'a', 'b', 'c', 0x00, 0x00}, true, {'a', 'b', 'c', 0}},
      // "ab" then a reference 2 back, length 3: "ababa".
      {"overlapping_reference", {0x04, 0xB0, 0x04, 'a', 'b', 0x00, 0x10}, true, {'a', 'b', 'a', 'b', 'a', 0}},
      {"reference_before_start", {0x02, 0xB0, 0x01, 0x00, 0x10}, false, {0}},
      {"reference_past_start", {0x03, 0xB0, 0x02, 'a', 0x00, 0x20}, false, {'a', 0}},
      {"chunk_cut_off", {0xFF, 0xBF, 0x00, 'a'}, false, {0}},
      {"token_cut_off", {0x02, 0xB0, 0x02, 'a', 0x00}, false, {'a', 0}},
      {"empty", {}, true, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out(8192, 0xEE);
    EXPECT_EQ(Lznt1Decompress(ByteSpan(c.in.data(), c.in.size()), out.data(), out.size()), c.ok);
    EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), out.begin()));
    EXPECT_EQ(std::count(out.begin() + static_cast<long>(c.head.size()), out.end(), 0xEE), 0) << "bytes left unset";
  }
}

}  // namespace
}  // namespace tavrin
