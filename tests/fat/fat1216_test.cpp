// FAT12 and FAT16 (fixed root region, 12- and 16-bit FAT entries) through the
// FAT entry tree, the rule for folders deleted with their cluster's high word
// kept, and the names a recovery writes.
#include <gtest/gtest.h>

#include <set>

#include "common/fixtures.h"
#include "common/scan_helpers.h"
#include "fat/fat_test_util.h"
#include "platform/drive_table.h"

namespace tavrin::test {
namespace {

VolumeHandle OpenImage(const std::string& path) {
  int err = 0;
  auto src = FdByteSource::Open(path, &err);
  EXPECT_TRUE(src) << path << ": errno " << err;
  return src;
}

Json Manifest(const std::string& name) {
  return LoadJsonFile(std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/fat/" + name + ".manifest.json");
}

// The written form of a tree path: each component as WrittenName writes it.
std::string WrittenPath(const CFolderEntry& root, const std::string& shown, CFileEntry& file) {
  std::string out;
  std::function<bool(const CFolderEntry&, std::string)> find = [&](const CFolderEntry& folder, std::string prefix) {
    for (CFileEntry* f : folder.m_files)
      if (f == &file) {
        out = prefix + f->WrittenName();
        return true;
      }
    for (CFolderEntry* sub : folder.m_subfolders)
      if (sub->m_hasDeletedContent && find(*sub, prefix + sub->WrittenName() + "/")) return true;
    return false;
  };
  find(root, "");
  (void)shown;
  return out;
}

// Every file below folder by the path the tree shows (folders by GetName).
void ShownPaths(const CFolderEntry& folder, const std::string& prefix, std::map<std::string, CFileEntry*>* out) {
  for (CFileEntry* f : folder.m_files) (*out)[prefix + f->GetName()] = f;
  for (CFolderEntry* sub : folder.m_subfolders)
    if (sub->m_hasDeletedContent) ShownPaths(*sub, prefix + sub->GetName() + "/", out);
}

class FatSmallImage : public ScanStateTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(FatSmallImage, FindsTheManifestsDeletedFilesByteExact) {
  const std::string name = GetParam();
  Json man = Manifest(name);
  CFAT32VolumeAccess* access = Use(OpenImage(Fixture("fat/" + name + ".img")));
  EXPECT_EQ(int(access->Type()), man["filesystem"].str == "FAT12" ? 12 : 16);
  EXPECT_TRUE(access->HasFixedRoot());
  EXPECT_EQ(access->GetRootCluster(), 0u);
  EXPECT_EQ(access->GetClusterSize(), man["cluster_size"].U64());

  CRootFolder* root = LoadRoot();
  std::map<std::string, CFileEntry*> found;
  ShownPaths(*root, "", &found);
  std::set<std::string> expected, got;
  const std::string out = TempDir("fat1216-" + name);
  int n = 0;
  for (const Json& file : man["deleted_files"].arr) {
    const std::string shown = file["shown_path"].str;
    expected.insert(shown);
    SCOPED_TRACE(shown);
    ASSERT_EQ(found.count(shown), 1u) << "not found";
    CFileEntry& entry = *found[shown];
    EXPECT_EQ(entry.FileSize(), file["size"].U64());
    EXPECT_EQ(entry.m_inDeletedFolder, file["in_deleted_dir"].b ? 1 : 0);
    EXPECT_EQ(WrittenPath(*root, shown, entry), file["written_path"].str);

    const std::string target = out + "/" + std::to_string(n++);
    WriteReport r = WriteFileTo(entry, target);
    EXPECT_EQ(r.status, WriteReport::kOk) << WriteStatusText(r.status);
    EXPECT_EQ(Sha256File(target), file["sha256"].str);

    // The same bytes through the read-back primitive, in one read.
    FileData* data = &entry;
    uint64_t size = 0;
    ASSERT_EQ(data->Prepare(&size), FileData::Open::kOk);
    std::vector<uint8_t> buf(size);
    ASSERT_EQ(data->Read(0, buf.data(), buf.size()), buf.size());
    EXPECT_EQ(Sha256(buf.data(), buf.size()), file["sha256"].str);
  }
  for (auto& [path, f] : found) got.insert(path);
  EXPECT_EQ(got, expected) << "live files listed, or deleted ones missing";
}

INSTANTIATE_TEST_SUITE_P(Images, FatSmallImage, ::testing::Values("fat12", "fat16-tree"), [](const auto& info) {
  std::string s = info.param;
  for (char& c : s)
    if (c == '-') c = '_';
  return s;
});

// The whole scan (dispatch by file-system name, then the signature scan of
// free clusters) lists them in the result tree.
TEST_P(FatSmallImage, WholeScanListsThemInTheTree) {
  const std::string name = GetParam();
  Json man = Manifest(name);
  ScanImage(Fixture("fat/" + name + ".img"), 'F', kModeDeleted);
  EXPECT_TRUE(LastScan().m_error.empty()) << LastScan().m_error;
  EXPECT_EQ(DriveFileSystem('F'), man["filesystem"].str);
  ResultTree tree;
  tree.Build(LastScan());
  auto listed = ListTree(tree);
  for (const Json& file : man["deleted_files"].arr)
    EXPECT_EQ(listed.count("删除的文件/" + file["shown_path"].str), 1u) << file["shown_path"].str;
  for (const Json& live : man["live_files"].arr)
    for (auto& [path, e] : listed) EXPECT_EQ(path.find(live["path"].str), std::string::npos) << path;
  Drives().Clear();
  ResetLastScan();
}

// ---------------------------------------------------------------- reference image

// A window of another source, for a volume inside a partition.
class SliceSource : public ByteSource {
 public:
  SliceSource(VolumeHandle base, uint64_t offset) : m_base(std::move(base)), m_offset(offset) {}
  int64_t ReadAt(uint64_t off, void* buf, size_t len) override {
    if (off >= Size()) return 0;
    return m_base->ReadAt(m_offset + off, buf, std::min<uint64_t>(len, Size() - off));
  }
  uint64_t Size() const override { return m_base->Size() - m_offset; }
  uint32_t SectorSize() const override { return 512; }
  std::string Describe() const override { return "<slice>"; }

 private:
  VolumeHandle m_base;
  uint64_t m_offset;
};

class FatReference : public ScanStateTest {};

TEST_F(FatReference, Fat16InAPartitionTypedFat32) {
  VolumeHandle disk = OpenImage(RefImage("nps-2010-emails/nps-2010-emails.raw.gz"));
  CFAT32VolumeAccess* access = Use(std::make_shared<SliceSource>(disk, 512));
  EXPECT_EQ(access->Type(), FatType::kFat16);
  EXPECT_EQ(access->GetClusterSize(), 1024u);
  auto found = FilesByPath(*LoadRoot());
  // The one deleted file: .Trashes/._501, 4096 bytes of AppleDouble, whose
  // first cluster starts at byte 66560 of the disk.
  ASSERT_EQ(found.size(), 1u);
  const auto& [path, entry] = *found.begin();
  EXPECT_EQ(path, ".Trashes/._501");
  EXPECT_EQ(entry->FileSize(), 4096u);
  EXPECT_EQ(access->ClusterToSector(entry->GetFirstCluster()) + access->ReservedSectors() + 1, 66560u / 512);
  std::string target = TempDir("nps") + "/501";
  ASSERT_EQ(WriteFileTo(*entry, target).status, WriteReport::kOk);
  auto bytes = ReadFileBytes(target);
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(bytes[1], 0x05);
  EXPECT_EQ(bytes[2], 0x16);
  EXPECT_EQ(bytes[3], 0x07);
}

// ---------------------------------------------------------------- Linux-deleted folders

class DeletedFolderClusters : public ScanStateTest {};

// A volume with more than 65536 clusters, a deleted folder far out whose
// entry (and its file's) kept the high word, as Linux drivers and mtools do.
TEST_F(DeletedFolderClusters, FullClusterNumberIsTriedAndHighWordsInsideAreKept) {
  MemFat fat(70000);
  const uint32_t dir = 0x10005, file = 0x10006;
  std::vector<uint8_t> body(700, 0x5A);
  std::memcpy(fat.Cluster(file), body.data(), body.size());
  fat.Put(2, 0, MakeEntry("VOLUME", 0x08, 0, 0));
  fat.Put(2, 1, Deleted(MakeEntry("LINUXDIR", 0x10, dir, 0)));
  fat.PutDots(dir, 0);
  fat.Put(dir, 2, Deleted(MakeEntry("DATA    BIN", 0x20, file, 700)));
  Use(fat.Source());
  auto found = FilesByPath(*LoadRoot());
  ASSERT_EQ(found.size(), 1u);
  CFileEntry& f = *found.begin()->second;
  EXPECT_EQ(found.begin()->first, "#INUXDIR/#ATA.BIN");
  EXPECT_EQ(f.GetFirstCluster(), file);
  EXPECT_TRUE(Fat().IsLostCluster(dir));
  std::string target = TempDir("linuxdir") + "/data";
  ASSERT_EQ(WriteFileTo(f, target).status, WriteReport::kOk);
  EXPECT_EQ(ReadFileBytes(target), body);
}

TEST_F(DeletedFolderClusters, LowWordIsTriedWhenTheFullNumberFails) {
  MemFat fat(70000);
  // The entry's high word is stale: the folder lives at the low word.
  fat.Put(2, 0, MakeEntry("VOLUME", 0x08, 0, 0));
  fat.Put(2, 1, Deleted(MakeEntry("STALEDIR", 0x10, 0x20000 | 7, 0)));
  fat.PutDots(7, 0);
  fat.Put(7, 2, Deleted(MakeEntry("A       TXT", 0x20, 8, 100)));
  Use(fat.Source());
  CRootFolder* root = LoadRoot();
  ASSERT_EQ(root->m_subfolders.size(), 1u);
  EXPECT_EQ(root->m_subfolders[0]->GetFirstCluster(), 7u);
  EXPECT_EQ(FilesByPath(*root).count("#TALEDIR/#.TXT"), 1u);
}

TEST_F(DeletedFolderClusters, NeitherNumberHoldingTheFolderDropsIt) {
  MemFat fat(70000);
  // Windows cleared the high word: the low word names a cluster that holds
  // no folder, so the folder is not rebuilt (its "." test fails there).
  fat.Put(2, 0, MakeEntry("VOLUME", 0x08, 0, 0));
  fat.Put(2, 1, Deleted(MakeEntry("WINDIR", 0x10, 0x0005, 0)));
  fat.PutDots(0x10005, 0);
  fat.Put(0x10005, 2, Deleted(MakeEntry("B       TXT", 0x20, 0x10006, 100)));
  Use(fat.Source());
  EXPECT_TRUE(FilesByPath(*LoadRoot()).empty());
}

// ---------------------------------------------------------------- written names

TEST(WrittenName, TrailingSpacesAndDotsAreDropped) {
  const std::pair<const char*, const char*> cases[] = {
      {"WINDOWS .   ", "WINDOWS"},   {"#BC     .TXT", "#BC     .TXT"}, {"README  .TXT", "README  .TXT"},
      {"name. . ", "name"},          {"...", "_"},                     {"   ", "_"},
      {"Report 2023.docx", "Report 2023.docx"},
  };
  for (auto [shown, written] : cases) EXPECT_EQ(WrittenNameOf(shown), written) << shown;
  CEntry e(MakeEntry("NAME.", 0x10, 5, 0), {}, 0);
  EXPECT_EQ(e.GetName(), "NAME.");
  EXPECT_EQ(e.WrittenName(), "NAME");
}

}  // namespace
}  // namespace tavrin::test
