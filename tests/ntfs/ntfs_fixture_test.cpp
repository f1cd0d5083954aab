// Whole scans and recoveries of NTFS images made by mkntfs and ntfs-3g,
// checked against the manifest of what was deleted.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/recovery.h"
#include "app/result_tree.h"
#include "app/scan_context.h"
#include "common/fixtures.h"
#include "common/scan_helpers.h"

namespace fs = std::filesystem;

namespace tavrin {
namespace {

using test::Json;

std::string Base(const std::string& p) {
  auto s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

class NtfsImage : public ::testing::TestWithParam<const char*> {};

TEST_P(NtfsImage, ListsAndRecoversWhatWasDeleted) {
  const std::string name = GetParam();
  Json m = test::LoadJsonFile(std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/ntfs/" + name + ".manifest.json");
  std::string img = test::Fixture("ntfs/" + name + ".img");
  std::string before = test::Sha256File(img);

  test::ScanImage(img, 'D', kModeDeleted);
  ASSERT_EQ(test::LastScan().m_error, "");
  EXPECT_EQ(test::LastScan().m_resultKind, kResultNtfs);
  ResultTree tree;
  tree.Build(test::LastScan());
  auto found = test::ListTree(tree);

  std::multimap<std::string, std::string> byName;  // file name -> tree path
  for (const auto& [path, e] : found) byName.emplace(Base(path), path);

  for (const Json& f : m["deleted_files"].arr) {
    const std::string& path = f["path"].str;
    const std::string& expect = f["expect"].str;
    SCOPED_TRACE(path);
    if (expect == "unlisted") {
      EXPECT_EQ(byName.count(Base(path)), 0u);
    } else if (expect == "orphan") {
      auto range = byName.equal_range(Base(path));
      bool underFound = false;
      for (auto it = range.first; it != range.second; ++it)
        underFound |= it->second.rfind("找到的文件/dir", 0) == 0;
      EXPECT_TRUE(underFound);
    } else {
      auto it = found.find("删除的文件/" + path);
      ASSERT_NE(it, found.end());
      EXPECT_EQ(it->second.size, f["size"].U64());
    }
  }
  for (const Json& f : m["live_files"].arr) EXPECT_EQ(found.count("删除的文件/" + f["path"].str), 0u) << f["path"].str;

  // Each deleted file's state against the cluster bitmap, as the fixture
  // script worked it out; where nothing was written after the deletions,
  // every file is intact.
  for (const Json& f : m["deleted_files"].arr) {
    SCOPED_TRACE(f["path"].str);
    const FoundFile* file = test::FindNtfsRecord(f["record"].U64());
    if (!file) continue;  // unlisted
    EXPECT_STREQ(FileStateName(file->state), f.Has("state") ? f["state"].str.c_str() : "intact");
    EXPECT_EQ(file->overwrittenBy, f.Has("overwritten_by") ? f["overwritten_by"].str : "");
  }

  // Recover everything and compare the bytes.
  tree.SetItemCheck(tree.Root(), true);
  std::string out = test::TempDir("ntfs-" + name);
  std::string folder = RecoveryFolder(out, 'D');
  RecoveryWalk walk(tree, folder);
  RecoverySummary sum = walk.Run();
  std::map<std::string, const RecoveredFile*> byTree;
  for (const auto& rf : sum.files) byTree[rf.treePath] = &rf;
  for (const Json& f : m["deleted_files"].arr) {
    const std::string& expect = f["expect"].str;
    SCOPED_TRACE(f["path"].str);
    if (expect == "exact") {
      auto it = byTree.find("删除的文件/" + f["path"].str);
      ASSERT_NE(it, byTree.end());
      EXPECT_EQ(it->second->report.status, WriteReport::kOk);
      EXPECT_EQ(test::Sha256File(it->second->path), f["sha256"].str);
    } else if (expect == "orphan") {
      bool match = false;
      for (const auto& rf : sum.files)
        if (rf.name == Base(f["path"].str) && test::Sha256File(rf.path) == f["sha256"].str) match = true;
      EXPECT_TRUE(match);
    }
  }
  // A deleted file's named streams are listed beside it as "name:stream"
  // and recovered as files of that name, byte for byte.
  for (const Json& f : m["deleted_streams"].arr) {
    SCOPED_TRACE(f["path"].str);
    auto listed = found.find("删除的文件/" + f["path"].str);
    ASSERT_NE(listed, found.end());
    EXPECT_EQ(listed->second.size, f["size"].U64());
    auto it = byTree.find("删除的文件/" + f["path"].str);
    ASSERT_NE(it, byTree.end());
    EXPECT_EQ(it->second->report.status, WriteReport::kOk);
    EXPECT_EQ(it->second->name, Base(f["path"].str));
    EXPECT_EQ(test::Sha256File(it->second->path), f["sha256"].str);
  }
  // Every file lands inside the recovery folder.
  for (const auto& rf : sum.files) EXPECT_EQ(rf.path.rfind(folder + "/", 0), 0u) << rf.path;
  EXPECT_EQ(test::Sha256File(img), before) << "the scanned image changed";
}

INSTANTIATE_TEST_SUITE_P(Images, NtfsImage, ::testing::Values("ntfs-basic", "ntfs-c512", "ntfs-4k", "ntfs-bigmft", "ntfs-compressed",
                                                            "ntfs-reuse"),
                         [](const auto& info) { return test::ParamName(info.param); });

TEST(NtfsScan, ReportsProgressAndEndsOk) {
  test::RecordingReporter r;
  test::ScanImage(test::Fixture("ntfs/ntfs-bigmft.img"), 'E', kModeDeleted, &r);
  EXPECT_EQ(r.endOk, 1);
  ASSERT_EQ(r.ranges.size(), 1u);
  EXPECT_GT(r.ranges[0].second, 16384u);  // the MFT outgrows one 16 MiB window
  EXPECT_LE(r.percents.size(), 1000u);
  EXPECT_EQ(r.percents.back(), "100.0%");
}

TEST(NtfsScan, StopKeepsAConsistentTree) {
  class StopAtHalf : public test::RecordingReporter {
   public:
    void SetProgressPos(uint64_t p) override {
      if (p > 9000) m_stop = 1;
    }
  } r;
  test::ScanImage(test::Fixture("ntfs/ntfs-bigmft.img"), 'E', kModeDeleted, &r);
  EXPECT_EQ(r.endOk, 0);
  size_t files = test::LastScan().Files().size();
  EXPECT_GT(files, 0u);
  EXPECT_LT(files, 443u);
  // Every listed file's folder chain is present: the tree lists them all.
  ResultTree tree;
  tree.Build(test::LastScan());
  EXPECT_EQ(test::ListTree(tree).size(), files);
}

TEST(NtfsScan, CarvedFileAtADeletedFilesFirstClusterNamesIt) {
  // Universal recovery keeps both; the carved picture says which deleted
  // file it is.
  test::ScanImage(test::Fixture("ntfs/ntfs-reuse.img"), 'E', kModeUniversal);
  const auto& files = test::LastScan().Files();
  size_t linked = 0;
  for (const FoundFile& f : files) {
    if (f.kind != FileKind::kCarved) {
      EXPECT_EQ(f.sameAs, kNoFile);
      continue;
    }
    EXPECT_EQ(f.state, FileState::kIntact) << f.name;
    if (f.sameAs == kNoFile) continue;
    ++linked;
    ASSERT_LT(f.sameAs, files.size());
    EXPECT_EQ(files[f.sameAs].name, "photo.jpg");
    EXPECT_EQ(files[f.sameAs].firstByte, f.firstByte);
  }
  EXPECT_EQ(linked, 1u);
}

}  // namespace
}  // namespace tavrin
