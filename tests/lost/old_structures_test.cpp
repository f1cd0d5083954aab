// Files of an earlier file system found in free space: volumes formatted over
// by the real tools (tests/fixtures/formatted), checked against the manifest
// of what the old volume held; hostile old records; a bare MFT copy.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "app/result_tree.h"
#include "app/scan_context.h"
#include "common/fixtures.h"
#include "common/scan_helpers.h"
#include "lost/old_ntfs.h"
#include "lost/old_structures.h"
#include "ntfs/ntfs_volume.h"
#include "platform/byte_source.h"

namespace tavrin {
namespace {

using namespace test;

// The bytes a found file gives, or "" when it cannot be written whole.
std::string HashOf(const FoundFile& f, const std::string& dir, int n) {
  const std::string out = dir + "/f" + std::to_string(n);
  WriteReport r = WriteFileTo(*f.data, out);
  if (!r.ok()) return "";
  return Sha256File(out);
}

struct Formatted {
  const char* image;
  const char* fs;     // the file system now
  bool oldPaths;      // the old top folders' names come back (NTFS records)
  size_t minExact;    // files of the manifest that must come back byte-exact
};

class FormattedVolume : public ::testing::TestWithParam<Formatted> {};

TEST_P(FormattedVolume, OldFilesComeBackByteExactWithTheirNames) {
  const Formatted& p = GetParam();
  const std::string image = Fixture(std::string("formatted/") + p.image + ".img");
  const std::string before = Sha256File(image);
  const Json manifest = LoadJsonFile(std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/formatted/" + p.image +
                                     ".manifest.json");
  ScanContext& scan = ScanImage(image, 'Q', kModeUniversal);
  ASSERT_TRUE(scan.m_error.empty()) << scan.m_error;
  EXPECT_EQ(scan.m_fileSystem, p.fs);
  ResultTree tree;
  tree.Build(scan);
  // Every old file under the found files, by name and by tree path.
  std::multimap<std::string, size_t> byName;
  std::map<std::string, size_t> byPath;
  tree.ForEachFile([&](TreeItem* item, size_t i) {
    const std::string path = ResultTree::PathOf(item) + "/" + scan.Files()[i].name;
    if (path.rfind(std::string(kFoundFilesText) + "/", 0) != 0) return;
    byName.emplace(scan.Files()[i].name, i);
    byPath[path.substr(std::strlen(kFoundFilesText) + 1)] = i;
  });
  const std::string dir = TempDir(std::string("formatted-") + p.image);
  size_t exact = 0, atPath = 0, named = 0, n = 0;
  for (const Json& want : manifest["files"].arr) {
    const std::string path = want["path"].str.substr(1);
    const std::string name = path.substr(path.rfind('/') + 1);
    auto [lo, hi] = byName.equal_range(name);
    if (lo != hi) ++named;
    bool found = false;
    for (auto it = lo; it != hi && !found; ++it) found = HashOf(scan.Files()[it->second], dir, ++n) == want["sha256"].str;
    exact += found;
    if (byPath.count(path) && HashOf(scan.Files()[byPath[path]], dir, ++n) == want["sha256"].str) ++atPath;
    if (want["contiguous"].b && p.minExact == manifest["files"].arr.size()) {
      EXPECT_TRUE(found) << path;
    }
  }
  EXPECT_GE(exact, p.minExact);
  EXPECT_GE(named, p.minExact);
  if (p.oldPaths) {
    EXPECT_EQ(atPath, manifest["files"].arr.size());
  }
  // Old files lie in free space: nothing of them is in use now.
  for (auto& [name, i] : byName) EXPECT_EQ(scan.Files()[i].state, FileState::kIntact) << name;
  ResetLastScan();
  EXPECT_EQ(Sha256File(image), before) << "the scanned image changed";
}

INSTANTIATE_TEST_SUITE_P(Images, FormattedVolume,
                         ::testing::Values(Formatted{"ntfs-quick", "NTFS", true, 13},
                                           Formatted{"ntfs-quick-1k", "NTFS", true, 13},
                                           Formatted{"ntfs-to-exfat", "exFAT", true, 13},
                                           Formatted{"fat32-quick", "FAT32", false, 61},
                                           Formatted{"fat32-to-exfat", "exFAT", false, 62},
                                           Formatted{"exfat-quick", "exFAT", false, 11},
                                           Formatted{"exfat-to-fat", "FAT12", false, 11}),
                         [](const auto& info) { return ParamName(info.param.image); });

TEST(UnknownVolume, RecordsOfAnNtfsVolumeWhoseBootSectorAndMftCannotBeUsedAreFound) {
  // No engine reads the volume (its boot sector is zeroed, and record 0 of
  // both the MFT and its mirror is spoilt, so the backup boot sector leads
  // nowhere): the signature scan's claims find its MFT records, and the
  // backup boot sector in the last sector gives the cluster size their runs
  // count in.
  const std::string image = FixtureCopy("ntfs/ntfs-basic.img", "zeroed-boot.img");
  const std::vector<uint8_t> bytes = ReadFileBytes(image);
  ASSERT_GE(bytes.size(), 1024u);
  const uint8_t* backup = bytes.data() + bytes.size() - 512;
  auto le = [](const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
  };
  const uint64_t cluster = le(backup + 0x0B, 2) * backup[0x0D];
  for (uint64_t at : {le(backup + 0x30, 8) * cluster, le(backup + 0x38, 8) * cluster}) {
    ASSERT_LT(at + 4, bytes.size());
    ASSERT_EQ(std::string(bytes.begin() + at, bytes.begin() + at + 4), "FILE");
    PatchFile(image, at, {'X', 'X', 'X', 'X'});
  }
  PatchFile(image, 0, std::vector<uint8_t>(512, 0));
  const Json manifest = LoadJsonFile(std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/ntfs/ntfs-basic.manifest.json");
  ScanContext& scan = ScanImage(image, 'Q', kModeUniversal);
  EXPECT_TRUE(scan.m_engineName.empty());
  ResultTree tree;
  tree.Build(scan);
  std::map<std::string, size_t> byPath;
  tree.ForEachFile([&](TreeItem* item, size_t i) { byPath[ResultTree::PathOf(item) + "/" + scan.Files()[i].name] = i; });
  const std::string dir = TempDir("zeroed-boot");
  int n = 0;
  for (const Json& f : manifest["live_files"].arr) {
    auto it = byPath.find(std::string(kFoundFilesText) + "/" + f["path"].str);
    ASSERT_NE(it, byPath.end()) << f["path"].str;
    EXPECT_EQ(HashOf(scan.Files()[it->second], dir, ++n), f["sha256"].str) << f["path"].str;
  }
  ResetLastScan();
}

TEST(FreshlyFormatted, DeletedModeSaysUniversalRecoveryFindsTheOldFiles) {
  ScanContext& fresh = ScanImage(Fixture("formatted/ntfs-quick.img"), 'Q', kModeDeleted);
  EXPECT_TRUE(fresh.Files().empty());
  EXPECT_TRUE(fresh.m_looksFormatted);
  EXPECT_FALSE(fresh.Results().m_signatureScanRan);  // told without the signature scan
  EXPECT_FALSE(ScanImage(Fixture("ntfs/ntfs-basic.img"), 'Q', kModeDeleted).m_looksFormatted);
  std::string out, err;
  EXPECT_EQ(RunCommand({TAVRIN_CLI_PATH, "scan", Fixture("formatted/ntfs-quick.img")}, &out, &err), 0);
  EXPECT_NE(err.find("looks freshly formatted"), std::string::npos) << err;
  ResetLastScan();
}

// ---- hostile old records

// A real old record of the fixture (the first one past the system files),
// raw as on disk, update sequence in place.
std::vector<uint8_t> TemplateRecord(uint64_t* position) {
  const std::vector<uint8_t> img = ReadFileBytes(Fixture("formatted/ntfs-quick.img"));
  for (size_t at = 0; at + 1024 <= img.size(); at += 512) {
    if (std::memcmp(&img[at], "FILE", 4) != 0) continue;
    std::vector<uint8_t> rec(img.begin() + at, img.begin() + at + 1024);
    uint32_t number;
    std::memcpy(&number, &rec[0x2C], 4);
    if (number >= 64 && (rec[0x16] & 1)) {
      *position = at;
      return rec;
    }
  }
  return {};
}

// Offset of the $FILE_NAME value in a raw record.
size_t FileNameValue(const std::vector<uint8_t>& rec) {
  size_t off = rec[0x14] | rec[0x15] << 8;
  while (off + 0x18 < rec.size()) {
    uint32_t type, len;
    std::memcpy(&type, &rec[off], 4);
    std::memcpy(&len, &rec[off + 4], 4);
    if (type == 0x30) return off + (rec[off + 0x14] | rec[off + 0x15] << 8);
    if (type == 0xFFFFFFFF || len < 0x18) break;
    off += len;
  }
  return 0;
}

// rec with another record number, parent and directory flag.
std::vector<uint8_t> Variant(std::vector<uint8_t> rec, uint32_t number, uint64_t parent, bool dir) {
  std::memcpy(&rec[0x2C], &number, 4);
  const size_t fn = FileNameValue(rec);
  std::memcpy(&rec[fn], &parent, 6);
  rec[0x16] = dir ? 3 : 1;
  return rec;
}

TEST(OldNtfsRecords, RecordsThatFailTheirChecksAreNotUsed) {
  uint64_t pos = 0;
  const std::vector<uint8_t> good = TemplateRecord(&pos);
  ASSERT_FALSE(good.empty());
  ASSERT_NE(FileNameValue(good), 0u);
  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
  } cases[] = {
      {"torn: a sector's last bytes differ from the update sequence", 510, 0xEE},
      {"signature", 0, 'X'},
      {"declared size not a record size", 0x1D, 0x05},
      {"update sequence count", 0x06, 9},
      {"first attribute past the record", 0x15, 0x04},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    bad[c.offset] = c.value;
    OldNtfsRecords records;
    EXPECT_FALSE(records.Add(bad, pos)) << c.what;
    EXPECT_TRUE(records.Records().empty()) << c.what;
  }
  OldNtfsRecords records;
  EXPECT_TRUE(records.Add(good, pos));
  EXPECT_EQ(records.Records().size(), 1u);
}

// Old files whose name and last data extent stand in extension records
// named by an attribute list: joined from the extension records found, so
// the one still whole comes back byte-exact at its path; the one whose
// extension records were emptied is named by its record and never whole.
TEST(OldNtfsRecords, AttributeListsAreFollowedToTheExtensionRecordsFound) {
  const std::string image = Fixture("formatted/ntfs-attrlist.img");
  const Json manifest =
      LoadJsonFile(std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/formatted/ntfs-attrlist.manifest.json");
  ScanContext& scan = ScanImage(image, 'Q', kModeUniversal);
  ASSERT_TRUE(scan.m_error.empty()) << scan.m_error;
  ResultTree tree;
  tree.Build(scan);
  std::map<std::string, size_t> byPath;
  tree.ForEachFile([&](TreeItem* item, size_t i) {
    byPath[ResultTree::PathOf(item) + "/" + scan.Files()[i].name] = i;
  });
  const std::string dir = TempDir("attrlist");
  const std::string found = std::string(kFoundFilesText);
  int n = 0;
  for (const Json& want : manifest["files"].arr) {
    SCOPED_TRACE(want["path"].str);
    if (want["whole"].b) {
      auto it = byPath.find(found + want["path"].str);
      ASSERT_NE(it, byPath.end());
      const FoundFile& f = scan.Files()[it->second];
      EXPECT_EQ(f.size, want["size"].U64());
      EXPECT_EQ(f.state, FileState::kIntact);
      EXPECT_EQ(HashOf(f, dir, ++n), want["sha256"].str);
      continue;
    }
    // Listed by its base record, its size known, its last piece missing.
    bool listed = false;
    for (const auto& [path, i] : byPath) {
      const FoundFile& f = scan.Files()[i];
      if (path.rfind(found + "/record", 0) != 0 || f.size != want["size"].U64()) continue;
      listed = true;
      EXPECT_EQ(f.state, FileState::kUnknown);
      const std::string out = dir + "/gone";
      const WriteReport r = WriteFileTo(*f.data, out);
      EXPECT_EQ(r.status, WriteReport::kPartial);
      EXPECT_LT(r.written, want["size"].U64());
    }
    EXPECT_TRUE(listed);
  }
  ResetLastScan();
}

// The kept file's extension records (488: its name, 497: its last piece)
// made to name themselves or each other as their base: neither joins the
// file nor is read for it, and the file, its last piece missing, is never
// whole. The scan ends.
TEST(OldNtfsRecords, ExtensionRecordsNamingThemselvesOrEachOtherAreNotFollowed) {
  constexpr uint64_t kRecord488 = 516096, kRecord497 = 525312, kBaseRef = 0x20;
  auto ref = [](uint64_t record) {
    std::vector<uint8_t> v(8);
    for (int i = 0; i < 8; ++i) v[i] = static_cast<uint8_t>(((uint64_t(1) << 48) | record) >> (8 * i));
    return v;
  };
  const struct {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> patches;  // record place, base it names
  } cases[] = {{"497 names itself", {{kRecord497, 497}}}, {"497 and 488 name each other", {{kRecord497, 488}, {kRecord488, 497}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = FixtureCopy("formatted/ntfs-attrlist.img", "attrlist-hostile.img");
    const std::vector<uint8_t> bytes = ReadFileBytes(image);
    ASSERT_EQ(std::memcmp(&bytes[kRecord497], "FILE", 4), 0);
    for (const auto& [place, base] : c.patches) PatchFile(image, place + kBaseRef, ref(base));
    ScanContext& scan = ScanImage(image, 'Q', kModeUniversal);
    ASSERT_TRUE(scan.m_error.empty()) << scan.m_error;
    bool seen = false;
    for (const FoundFile& f : scan.Files()) {
      if (f.size != 4915100) continue;
      seen = true;
      EXPECT_EQ(f.state, FileState::kUnknown) << f.name;
      const WriteReport r = WriteFileTo(*f.data, TempDir("attrlist-hostile") + "/f");
      EXPECT_EQ(r.status, WriteReport::kPartial) << f.name;
    }
    EXPECT_TRUE(seen);
    ResetLastScan();
  }
}

TEST(OldNtfsRecords, LoopsDuplicatesAndRunsPastTheVolumeStayBounded) {
  uint64_t pos = 0;
  const std::vector<uint8_t> file = TemplateRecord(&pos);
  ASSERT_FALSE(file.empty());
  OldNtfsRecords records;
  // Folders 100 -> 101 -> 100 (a loop), 102 its own parent, and a file in
  // each; the same file record met twice; a file whose parent is nowhere.
  ASSERT_TRUE(records.Add(Variant(file, 100, 101, true), 0));
  ASSERT_TRUE(records.Add(Variant(file, 101, 100, true), 1024));
  ASSERT_TRUE(records.Add(Variant(file, 102, 102, true), 2048));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(records.Add(Variant(file, 200, 100, false), 4096 + 1024 * i));
  ASSERT_TRUE(records.Add(Variant(file, 201, 102, false), 8192));
  ASSERT_TRUE(records.Add(Variant(file, 202, 999999, false), 9216));
  ScanResults results;
  OldNtfsListing how;
  auto source = std::make_shared<MemoryByteSource>(std::vector<uint8_t>(64 << 10));
  how.geometry = MakeOldNtfsGeometry(source, 4096, 1024);
  // The template's runs lie far past this 64 KiB "volume".
  const auto state = [&](const OldNtfsRecord& r, const std::vector<OldNtfsRun>& runs) {
    for (uint32_t i = 0; i < r.runCount; ++i)
      if ((runs[r.firstRun + i].lcn + runs[r.firstRun + i].count) * 4096 > source->Size()) return FileState::kUnknown;
    return FileState::kIntact;
  };
  how.state = state;
  EXPECT_EQ(ListOldNtfsFiles(records, how, results), 3u);  // the duplicate once
  EXPECT_EQ(results.Folders().size(), 4u);                // 100, 101, 102 and a placeholder
  // Data runs past the volume: nothing is read from beyond it.
  for (const FoundFile& f : results.Files()) {
    uint64_t size = 0;
    if (f.data->Prepare(&size) == FileData::Open::kOk && size) {
      std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(size, 1 << 20)));
      EXPECT_LT(f.data->Read(0, buf.data(), buf.size()), buf.size());
    }
    f.data->Finish();
  }
  ScanContext scan('Q', kModeUniversal);
  scan.Results().Folders() = results.Folders();
  ResultTree tree;
  tree.Build(scan);  // ends, with the loop shown under the found files
}

// ---- hostile old FAT folders

// A FAT directory entry: 8.3 name, attributes, first cluster, size, dated
// 2020-01-01.
void PutEntry(std::vector<uint8_t>& v, size_t at, const char* name11, uint8_t attr, uint32_t cluster, uint32_t size) {
  std::memcpy(&v[at], name11, 11);
  v[at + 11] = attr;
  const uint16_t date = (40 << 9) | (1 << 5) | 1;
  for (size_t f : {16, 18, 24}) v[at + f] = date & 0xFF, v[at + f + 1] = date >> 8;
  v[at + 20] = (cluster >> 16) & 0xFF, v[at + 21] = cluster >> 24;
  v[at + 26] = cluster & 0xFF, v[at + 27] = (cluster >> 8) & 0xFF;
  for (int i = 0; i < 4; ++i) v[at + 28 + i] = (size >> (8 * i)) & 0xFF;
}

// A folder's first cluster (512 bytes) at cluster * 512: ".", "..", one file.
void PutFolder(std::vector<uint8_t>& v, uint32_t cluster, uint32_t parent, const char* file, uint32_t first,
               uint32_t size) {
  const size_t at = size_t(cluster) * 512;
  PutEntry(v, at, ".          ", 0x10, cluster, 0);
  PutEntry(v, at + 32, "..         ", 0x10, parent, 0);
  PutEntry(v, at + 64, file, 0x20, first, size);
}

TEST(OldFatFolders, ParentLoopsDuplicatesAndDataPastTheVolumeStayBounded) {
  // Folders at clusters 10 and 11 each name the other as parent; the same
  // folder cluster is offered twice; one file's data lies far past the
  // 64 KiB volume.
  std::vector<uint8_t> v(64 << 10);
  PutFolder(v, 10, 11, "LOOPA   TXT", 30, 100);
  PutFolder(v, 11, 10, "LOOPB   TXT", 100000, 4096);
  PutFolder(v, 12, 0, "TOP     TXT", 31, 10);
  auto source = std::make_shared<MemoryByteSource>(v);
  ScanContext scan('Q', kModeUniversal);
  {
    OldStructureSearch search(source, true);
    for (int pass = 0; pass < 2; ++pass)
      for (uint64_t at = 0; at < v.size(); at += 512) search.ClaimUnit(&v[at], 512, at);
    CRawVolumeAccess access(source);
    EXPECT_EQ(search.ListFiles(scan.Results(), &access), 3u);
  }
  std::map<std::string, const FoundFile*> byName;
  for (const FoundFile& f : scan.Files()) byName[f.name] = &f;
  ASSERT_EQ(byName.size(), 3u);
  EXPECT_EQ(byName["LOOPA.TXT"]->firstByte, 30u * 512);
  EXPECT_EQ(byName["LOOPB.TXT"]->firstByte, kNoOffset);  // past the volume: nothing read from beyond it
  EXPECT_EQ(byName["LOOPB.TXT"]->state, FileState::kUnknown);
  ResultTree tree;
  tree.Build(scan);  // ends: the loop is cut under the found files
  size_t listed = 0;
  tree.ForEachFile([&](TreeItem* item, size_t) {
    ++listed;
    EXPECT_EQ(ResultTree::PathOf(item).rfind(kFoundFilesText, 0), 0u);
  });
  EXPECT_EQ(listed, 3u);
}

TEST(OldFatFolders, MovedFoldersArePlacedByDotDotAndNamedByLiveEntries) {
  // Folder 21 was moved from folder 10 to the root: its ".." names the root,
  // 10 keeps a deleted entry for it. Folder 22 (its parent is gone) is
  // named by a deleted entry in 10, met first, and a live one in 20.
  std::vector<uint8_t> v(64 << 10);
  PutFolder(v, 10, 0, "C       TXT", 42, 10);
  PutEntry(v, 10 * 512 + 96, "\xE5MOVED     ", 0x10, 21, 0);
  PutEntry(v, 10 * 512 + 128, "\xE5OLD       ", 0x10, 22, 0);
  PutFolder(v, 20, 0, "A       TXT", 40, 10);
  PutEntry(v, 20 * 512 + 96, "NEW        ", 0x10, 22, 0);
  PutFolder(v, 21, 0, "B       TXT", 41, 10);
  PutFolder(v, 22, 23, "D       TXT", 43, 10);
  auto source = std::make_shared<MemoryByteSource>(v);
  ScanContext scan('Q', kModeUniversal);
  {
    OldStructureSearch search(source, true);
    for (uint64_t at = 0; at < v.size(); at += 512) search.ClaimUnit(&v[at], 512, at);
    CRawVolumeAccess access(source);
    EXPECT_EQ(search.ListFiles(scan.Results(), &access), 4u);
  }
  ResultTree tree;
  tree.Build(scan);
  std::map<std::string, std::string> folderOf;
  tree.ForEachFile([&](TreeItem* item, size_t i) { folderOf[scan.Files()[i].name] = ResultTree::PathOf(item); });
  EXPECT_EQ(folderOf["B.TXT"], std::string(kFoundFilesText) + "/#MOVED");
  EXPECT_EQ(folderOf["D.TXT"], folderOf["A.TXT"] + "/NEW");
}

TEST(OldFatFolders, OneFolderAloneGivesNoGeometryAndNothingIsGuessed) {
  std::vector<uint8_t> v(64 << 10);
  PutFolder(v, 10, 0, "ALONE   TXT", 30, 100);
  auto source = std::make_shared<MemoryByteSource>(v);
  OldStructureSearch search(source, true);
  for (uint64_t at = 0; at < v.size(); at += 4096) search.ClaimUnit(&v[at], 4096, at);
  ScanResults results;
  CRawVolumeAccess access(source);
  EXPECT_EQ(search.ListFiles(results, &access), 0u);
}

// ---- a bare MFT copy

TEST(BareMft, DeletedFilesListedWithPathsAndSizesDataNotReadable) {
  // An MFT exported from the NTFS fixture: its records, raw, one after another.
  const std::string image = Fixture("ntfs/ntfs-basic.img");
  const Json manifest = LoadJsonFile(std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/ntfs/ntfs-basic.manifest.json");
  std::vector<uint8_t> mft;
  {
    int error = 0;
    CNTFSVolume volume(FdByteSource::Open(image, &error));
    ASSERT_TRUE(volume.m_isNtfs);
    std::vector<uint8_t> rec(volume.m_fileRecordSize);
    for (uint64_t i = 0; i < volume.RecordCount(); ++i) {
      ASSERT_TRUE(volume.ReadRecordDirect(i, rec.data()));
      mft.insert(mft.end(), rec.begin(), rec.end());
    }
  }
  const std::string exported = TempDir("bare-mft") + "/$MFT";
  WriteFileBytes(exported, mft);
  std::string out, err;
  ASSERT_EQ(RunCommand({TAVRIN_CLI_PATH, "scan", "--json", exported}, &out, &err), 0) << err;
  EXPECT_EQ(err.find("only the signature scan"), std::string::npos) << err;
  const Json listed = ParseJson(out);
  std::map<std::string, uint64_t> sizes;
  for (const Json& f : listed["files"].arr) sizes[f["path"].str] = f["size"].U64();
  EXPECT_FALSE(listed["complete"].b);  // the data is not here
  EXPECT_EQ(listed["filesystem"].str, "MFT");
  ASSERT_EQ(RunCommand({TAVRIN_CLI_PATH, "drives", "--json", exported}, &out, &err), 0) << err;
  EXPECT_NE(out.find("\"filesystem\": \"MFT\""), std::string::npos) << out;
  size_t checked = 0;
  for (const Json& f : manifest["deleted_files"].arr) {
    const std::string path = f["path"].str;
    if (path.rfind("Lost/", 0) == 0 || path.rfind("Reused/", 0) == 0 || f["expect"].str != "exact") continue;
    ++checked;
    auto it = sizes.find(std::string(kDeletedFilesText) + "/" + path);
    ASSERT_NE(it, sizes.end()) << path;
    EXPECT_EQ(it->second, f["size"].U64()) << path;
  }
  EXPECT_GT(checked, 5u);
  // Clusters are on a volume that is not here: not readable; never "ok".
  ScanContext& scan = ScanImage(exported, 'M', kModeDeleted);
  size_t unreadable = 0;
  for (const FoundFile& f : scan.Files()) {
    EXPECT_EQ(f.state, FileState::kUnknown);
    uint64_t size = 0;
    if (f.size > 4096 && f.data->Prepare(&size) == FileData::Open::kUnreadable) ++unreadable;
    f.data->Finish();
  }
  EXPECT_GT(unreadable, 0u);
  ResetLastScan();
}

TEST(BareMft, SingleReferenceRecordIsRecognised) {
  std::string out, err;
  EXPECT_EQ(RunCommand({TAVRIN_CLI_PATH, "scan", "--json", RefImage("mft-crate/entry_single_file")}, &out, &err), 0);
  EXPECT_EQ(err.find("only the signature scan"), std::string::npos) << err;
}

}  // namespace
}  // namespace tavrin
