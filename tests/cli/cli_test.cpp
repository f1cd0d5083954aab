// tavrin-cli as a script sees it: JSON documents, exit codes, clear errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/fixtures.h"

namespace fs = std::filesystem;

namespace tavrin {
namespace {

using test::Json;

int Cli(const std::vector<std::string>& args, std::string* out, std::string* err = nullptr) {
  std::vector<std::string> argv{TAVRIN_CLI_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::RunCommand(argv, out, err);
}

Json Manifest(const std::string& name) {
  return test::LoadJsonFile(std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/ntfs/" + name + ".manifest.json");
}

TEST(Cli, ScanJsonListsDeletedFilesWithTreePaths) {
  std::string img = test::Fixture("ntfs/ntfs-basic.img");
  std::string out, err;
  ASSERT_EQ(Cli({"scan", "--json", "--letter", "d", img}, &out, &err), 0) << err;
  Json doc = test::ParseJson(out);
  EXPECT_EQ(doc["drive"].str, "D");
  EXPECT_EQ(doc["filesystem"].str, "NTFS");
  EXPECT_EQ(doc["resultKind"].num, 0);
  std::map<std::string, const Json*> byPath;
  for (const Json& f : doc["files"].arr) byPath[f["path"].str] = &f;
  Json manifest = Manifest("ntfs-basic");
  for (const Json& f : manifest["deleted_files"].arr) {
    if (f["expect"].str != "exact") continue;
    auto it = byPath.find("删除的文件/" + f["path"].str);
    ASSERT_NE(it, byPath.end()) << f["path"].str;
    const Json& j = *it->second;
    EXPECT_EQ(j["size"].U64(), f["size"].U64());
    EXPECT_EQ(j["kind"].str, "ntfs");
    ASSERT_EQ(j["modified"].type, Json::kString);
    EXPECT_EQ(j["modified"].str.size(), 19u);  // YYYY-MM-DDTHH:MM:SS
    EXPECT_EQ(j["modified"].str[10], 'T');
  }
}

TEST(Cli, RecoverJsonReportsEveryFileWithItsDigest) {
  std::string img = test::Fixture("ntfs/ntfs-c512.img");
  std::string dir = test::TempDir("cli-recover");
  std::string out, err;
  ASSERT_EQ(Cli({"recover", "--json", "--letter", "E", "--to", dir, img}, &out, &err), 0) << err;
  Json doc = test::ParseJson(out);
  EXPECT_EQ(doc["recoveryFolder"].str, dir + "/E盘恢复的文件");
  std::map<std::string, std::string> digest;
  for (const Json& f : doc["files"].arr) {
    EXPECT_EQ(f["status"].str, "ok") << f["path"].str;
    EXPECT_EQ(f["sha256"].str, test::Sha256File(f["path"].str));
    digest[f["treePath"].str] = f["sha256"].str;
  }
  Json manifest = Manifest("ntfs-c512");
  for (const Json& f : manifest["deleted_files"].arr)
    if (f["expect"].str == "exact") EXPECT_EQ(digest["删除的文件/" + f["path"].str], f["sha256"].str) << f["path"].str;
}

TEST(Cli, RecoverMatchPicksNamesLikeTheFindCommand) {
  std::string img = test::Fixture("ntfs/ntfs-basic.img");
  std::string dir = test::TempDir("cli-match");
  std::string out, err;
  ASSERT_EQ(Cli({"recover", "--json", "--letter", "D", "--match", "TXT", "--to", dir, img}, &out, &err), 0) << err;
  Json doc = test::ParseJson(out);
  ASSERT_FALSE(doc["files"].arr.empty());
  for (const Json& f : doc["files"].arr) {
    std::string lower = f["name"].str;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(lower.find("txt"), std::string::npos) << f["name"].str;
  }
}

TEST(Cli, ErrorsAreClearAndNonZero) {
  std::string out, err;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string text;
  };
  std::string tiny = test::TempDir("cli-errors") + "/tiny.img";
  test::WriteFileBytes(tiny, std::vector<uint8_t>(100, 0));
  std::string notDir = test::TempDir("cli-errors2") + "/file";
  test::WriteFileBytes(notDir, {1});
  std::string img = test::Fixture("ntfs/ntfs-c512.img");
  std::vector<Case> cases{
      {{"scan", "/nonexistent/disk.img"}, 1, "No such file"},
      {{"scan", "/tmp"}, 1, "not a block device or image file"},
      {{"scan", tiny}, 1, "too small"},
      {{"recover", "--to", notDir + "/sub", img}, 1, "cannot create the target folder"},
      {{"recover", img}, 2, "--to"},
      {{"scan", "--mode", "fast", img}, 2, "unknown mode"},
      {{"frobnicate"}, 2, "Usage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    EXPECT_EQ(Cli(c.args, &out, &err), c.code);
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
  }
}

TEST(Cli, DrivesJsonParses) {
  std::string out;
  ASSERT_EQ(Cli({"drives", "--json"}, &out), 0);
  Json doc = test::ParseJson(out);
  EXPECT_EQ(doc.type, Json::kArray);
}

TEST(Cli, ReadOnlyImageIsEnoughAndStaysUnchanged) {
  std::string copy = test::FixtureCopy("ntfs/ntfs-4k.img", "readonly.img");
  fs::permissions(copy, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  std::string before = test::Sha256File(copy);
  std::string dir = test::TempDir("cli-ro");
  std::string out, err;
  for (const char* mode : {"deleted", "universal"}) {
    EXPECT_EQ(Cli({"scan", "--mode", mode, copy}, &out, &err), 0) << err;
    EXPECT_EQ(Cli({"recover", "--mode", mode, "--to", dir, copy}, &out, &err), 0) << err;
  }
  EXPECT_EQ(test::Sha256File(copy), before);
}

}  // namespace
}  // namespace tavrin
