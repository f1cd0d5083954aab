// The report a recovery leaves beside the files: every file a row, whatever
// became of it, its digest the digest of the file on disk, an earlier report
// left alone (a new one takes a numbered name), and nothing planted at the
// report's names followed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "app/recovery.h"
#include "app/recovery_report.h"
#include "app/scan_context.h"
#include "common/fixtures.h"
#include "common/scan_helpers.h"
#include "platform/sha256.h"

namespace fs = std::filesystem;

namespace tavrin {
namespace {

using test::Json;

const std::string kBom = "\xEF\xBB\xBF";
const std::string kCsv = "恢复报告.csv";
const std::string kJson = "恢复报告.json";

std::string ReadText(const std::string& path) {
  std::vector<uint8_t> b = test::ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

// RFC 4180 records; false when a line ends without CR or a quote is left open.
bool ParseCsv(const std::string& text, std::vector<std::vector<std::string>>* rows) {
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c != '"') field += c;
      else if (i + 1 < text.size() && text[i + 1] == '"') field += text[++i];
      else quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      row.push_back(std::move(field));
      field.clear();
      rows->push_back(std::move(row));
      row.clear();
      ++i;
    } else if (c == '\n' || c == '\r') {
      return false;
    } else {
      field += c;
    }
  }
  return !quoted && row.empty() && field.empty();
}

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_image = test::Fixture("ntfs/ntfs-basic.img");
    test::ScanImage(m_image, 'R', kModeDeleted);
    m_tree.Build(test::LastScan());
    m_tree.SetItemCheck(m_tree.Root(), true);
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    m_dir = test::TempDir("report-" + name);
    m_folder = RecoveryFolder(m_dir, 'R');
  }
  void TearDown() override { test::ResetLastScan(); }

  RecoverySummary Recover() {
    RecoveryWalk walk(m_tree, m_folder);
    walk.m_keepAll = false;
    walk.m_source = {m_image, 3};
    return walk.Run();
  }

  std::string m_image, m_dir, m_folder;
  ResultTree m_tree;
};

TEST_F(ReportTest, ListsEveryFileAsWritten) {
  // States set by hand in turn, a name that needs CSV quoting, and a folder
  // refused (a link planted at its name) so that some files are not created.
  const FileState cycle[] = {FileState::kIntact, FileState::kPartlyOverwritten, FileState::kOverwritten,
                             FileState::kUnknown};
  size_t n = 0;
  for (FoundFile& f : m_tree.Files()) f.state = cycle[n++ % 4];
  std::multiset<std::pair<std::string, std::string>> expectedStates;
  m_tree.ForEachFile([&](TreeItem* item, size_t i) {
    FoundFile& f = m_tree.Files()[i];
    if (i == 0) f.name = "a, \"quoted\"\r\nname.txt";
    expectedStates.emplace(ResultTree::PathOf(item) + "/" + f.name, FileStateName(f.state));
  });
  const std::string outside = m_dir + "/outside";
  fs::create_directories(outside);
  fs::create_directories(m_folder + "/删除的文件");
  fs::create_directory_symlink(outside, m_folder + "/删除的文件/Docs");

  RecoverySummary sum = Recover();
  ASSERT_GT(sum.failed, 0u);
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(sum.reportCsv, m_folder + "/" + kCsv);
  EXPECT_EQ(sum.reportJson, m_folder + "/" + kJson);
  EXPECT_EQ(sum.reportError, "");

  const std::string text = ReadText(sum.reportCsv);
  ASSERT_EQ(text.compare(0, kBom.size(), kBom), 0);
  std::vector<std::vector<std::string>> rows;
  ASSERT_TRUE(ParseCsv(text.substr(kBom.size()), &rows)) << text;
  ASSERT_GE(rows.size(), 2u);
  ASSERT_EQ(rows[0].size(), 4u);
  EXPECT_EQ(rows[0][0], "reportTime");
  EXPECT_EQ(rows[0][1].size(), 25u);  // 2024-01-01T10:00:00+08:00
  EXPECT_EQ(rows[0][2], "reportWritten");
  EXPECT_EQ(rows[0][3], "whole");
  const std::vector<std::string> header{"treePath", "path", "size", "expected", "state", "status",
                                        "sha256", "source", "partition", "modified", "why",
                                        "overwrittenBy", "sameAs", "unread", "folder", "name",
                                        "writtenName", "newFolders"};
  ASSERT_EQ(rows[1], header);
  std::multiset<std::pair<std::string, std::string>> states;
  std::map<std::string, uint64_t> okStates;
  size_t notCreated = 0;
  for (size_t r = 2; r < rows.size(); ++r) {
    const auto& row = rows[r];
    ASSERT_EQ(row.size(), header.size()) << r;
    SCOPED_TRACE(row[0]);
    states.emplace(row[0], row[4]);
    EXPECT_EQ(row[7], m_image);
    EXPECT_EQ(row[8], "3");
    if (row[5] == "ok") {
      ++okStates[row[4]];
      EXPECT_EQ(row[6], test::Sha256File(row[1]));
      EXPECT_EQ(row[2], std::to_string(fs::file_size(row[1])));
      EXPECT_EQ(row[2], row[3]);
      EXPECT_EQ(row[9].size(), 19u);
    } else {
      EXPECT_EQ(row[5], "not created");
      EXPECT_NE(row[0].find("/Docs/"), std::string::npos);
      EXPECT_EQ(row[6], "");
      EXPECT_NE(row[10], "");
      ++notCreated;
    }
  }
  EXPECT_EQ(states, expectedStates);
  EXPECT_EQ(notCreated, sum.failed);
  for (FileState s : cycle) EXPECT_EQ(okStates[FileStateName(s)], sum.WrittenIn(s)) << FileStateName(s);

  Json doc = test::LoadJsonFile(sum.reportJson);
  EXPECT_EQ(doc["source"].str, m_image);
  EXPECT_EQ(doc["partition"].num, 3);
  EXPECT_EQ(doc["reportTime"].str, rows[0][1]);
  EXPECT_EQ(doc["reportWritten"].str, "whole");
  ASSERT_EQ(doc["files"].arr.size(), rows.size() - 2);
  for (size_t i = 0; i < doc["files"].arr.size(); ++i) {
    const Json& f = doc["files"][i];
    EXPECT_EQ(f["treePath"].str, rows[i + 2][0]);
    EXPECT_EQ(f["state"].str, rows[i + 2][4]);
    EXPECT_EQ(f["sha256"].type == Json::kNull ? "" : f["sha256"].str, rows[i + 2][6]);
  }
  EXPECT_EQ(doc["written"].U64(), sum.written);
  for (FileState s : cycle) EXPECT_EQ(doc["states"][FileStateName(s)].U64(), sum.WrittenIn(s));
  EXPECT_TRUE(doc["complete"].b);
}

// A real scan of deleted files whose clusters a later file took: the report
// gives each its state and the file that took them, and names the deleted
// file a carved one is.
TEST(ReportStates, StatesOverwriterAndSameAsOfARealScan) {
  const std::string image = test::Fixture("ntfs/ntfs-reuse.img");
  test::ScanImage(image, 'U', kModeUniversal);
  ResultTree tree;
  tree.Build(test::LastScan());
  tree.SetItemCheck(tree.Root(), true);
  const std::string folder = RecoveryFolder(test::TempDir("report-reuse"), 'U');
  RecoveryWalk walk(tree, folder);
  RecoverySummary sum = walk.Run();
  Json doc = test::LoadJsonFile(sum.reportJson);
  std::map<std::string, const Json*> rows;
  for (const Json& f : doc["files"].arr) rows[f["treePath"].str] = &f;
  Json man = test::LoadJsonFile(std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/ntfs/ntfs-reuse.manifest.json");
  for (const Json& f : man["deleted_files"].arr) {
    SCOPED_TRACE(f["path"].str);
    const auto it = rows.find("删除的文件/" + f["path"].str);
    ASSERT_NE(it, rows.end());
    const Json& row = *it->second;
    EXPECT_EQ(row["state"].str, f.Has("state") ? f["state"].str : "intact");
    EXPECT_EQ(row["overwrittenBy"].type == Json::kNull ? "" : row["overwrittenBy"].str,
              f.Has("overwritten_by") ? f["overwritten_by"].str : "");
    if (row["state"].str == "intact") {
      EXPECT_EQ(row["sha256"].str, f["sha256"].str);
    }
  }
  size_t twins = 0;
  for (const Json& f : doc["files"].arr)
    if (f["sameAs"].type != Json::kNull) {
      ++twins;
      EXPECT_EQ(f["sameAs"].str, "删除的文件/del/photo.jpg");
      EXPECT_EQ(f["treePath"].str.rfind("按类型分类的文件/", 0), 0u);
    }
  EXPECT_EQ(twins, 1u);
  test::ResetLastScan();
}

// A report already in the folder, an earlier run's or one being written,
// is never moved or touched: the new run takes the next free number and
// names it.
TEST_F(ReportTest, ASecondRunTakesTheNextFreeNameAndLeavesTheFirstAlone) {
  RecoverySummary first = Recover();
  ASSERT_EQ(first.reportCsv, m_folder + "/" + kCsv);
  const std::string csv1 = test::Sha256File(first.reportCsv), json1 = test::Sha256File(first.reportJson);
  // Only the JSON name of number 1 is taken: both files of a run share a number.
  test::WriteFileBytes(m_folder + "/恢复报告 (1).json", {'x'});
  RecoverySummary second = Recover();
  EXPECT_EQ(second.reportCsv, m_folder + "/恢复报告 (2).csv");
  EXPECT_EQ(second.reportJson, m_folder + "/恢复报告 (2).json");
  EXPECT_FALSE(fs::exists(m_folder + "/恢复报告 (1).csv"));
  EXPECT_EQ(test::Sha256File(first.reportCsv), csv1);
  EXPECT_EQ(test::Sha256File(first.reportJson), json1);
  Json doc = test::LoadJsonFile(second.reportJson);
  EXPECT_EQ(doc["files"].arr.size(), second.written + second.failed + second.damaged);
  EXPECT_EQ(doc["written"].U64(), first.written);
}

TEST_F(ReportTest, LinksPlantedAtTheReportNamesAreNotFollowed) {
  const std::string outside = m_dir + "/outside";
  fs::create_directories(outside);
  test::WriteFileBytes(outside + "/kept.csv", {'k', 'e', 'e', 'p'});
  fs::create_directories(m_folder);
  fs::create_symlink(outside + "/kept.csv", m_folder + "/" + kCsv);
  fs::create_symlink(outside + "/made.json", m_folder + "/" + kJson);  // dangling

  RecoverySummary sum = Recover();
  EXPECT_EQ(ReadText(outside + "/kept.csv"), "keep");
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside + "/made.json")));
  for (const std::string& name : {kCsv, kJson}) {
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(m_folder + "/" + name))) << name;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(m_folder + "/恢复报告 (1)" + fs::path(name).extension().string())));
  }
  EXPECT_EQ(sum.reportCsv, m_folder + "/恢复报告 (1).csv");
  EXPECT_EQ(ReadText(sum.reportCsv).compare(0, kBom.size(), kBom), 0);
  EXPECT_EQ(test::LoadJsonFile(sum.reportJson)["files"].arr.size(), sum.written + sum.failed + sum.damaged);
}

// What scan --json says of a file: its state, and the live file and the
// deleted file it is tied to when those are known.
TEST(Listing, JsonNamesStateOverwriterAndSameAs) {
  test::ScanImage(test::Fixture("carve/carve-ntfs.img"), 'S', kModeUniversal);
  ResultTree tree;
  tree.Build(test::LastScan());
  auto& files = tree.Files();
  size_t carved = kNoFile, deleted = kNoFile;
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].kind == FileKind::kCarved && carved == kNoFile) carved = i;
    if (files[i].kind == FileKind::kNtfs && deleted == kNoFile) deleted = i;
  }
  ASSERT_NE(carved, kNoFile);
  ASSERT_NE(deleted, kNoFile);
  // One link set by hand, whatever the scan itself linked.
  for (FoundFile& f : files) f.sameAs = kNoFile;
  files[carved].sameAs = deleted;
  files[deleted].state = FileState::kPartlyOverwritten;
  files[deleted].overwrittenBy = "\\Docs\\new \"one\".pdf";
  std::map<size_t, std::string> paths;
  tree.ForEachFile([&](TreeItem* item, size_t i) { paths[i] = ResultTree::PathOf(item) + "/" + files[i].name; });
  const std::map<size_t, std::string> sameAs = SameAsPaths(tree);
  ASSERT_EQ(sameAs.size(), 1u);
  EXPECT_EQ(sameAs.at(deleted), paths[deleted]);

  Json c = test::ParseJson(ListedFileJson(files[carved], paths[carved], sameAs.at(deleted)));
  EXPECT_EQ(c["path"].str, paths[carved]);
  EXPECT_EQ(c["state"].str, "intact");
  EXPECT_EQ(c["sameAs"].str, paths[deleted]);
  EXPECT_FALSE(c.Has("overwrittenBy"));
  Json d = test::ParseJson(ListedFileJson(files[deleted], paths[deleted], ""));
  EXPECT_EQ(d["state"].str, "partly overwritten");
  EXPECT_EQ(d["overwrittenBy"].str, files[deleted].overwrittenBy);
  EXPECT_FALSE(d.Has("sameAs"));
  test::ResetLastScan();
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// The digests the report gives, against the standard's test vectors, fed in
// pieces that split blocks at every kind of place.
TEST(ReportDigest, Sha256OfKnownVectorsWhateverThePieces) {
  struct Case {
    std::string data;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{1000}, c.data.size() + 1}) {
      Sha256 h;
      for (size_t at = 0; at < c.data.size(); at += piece)
        h.Update(c.data.data() + at, std::min(piece, c.data.size() - at));
      EXPECT_EQ(h.HexDigest(), c.digest) << c.data.size() << " bytes in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace tavrin
