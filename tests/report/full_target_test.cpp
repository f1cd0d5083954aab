// A target that fills up during the recovery: the report keeps the rows of
// what was written (each flushed with its file), says "target failed" for the
// rest, and its first line says whether it was written whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/fixtures.h"

namespace fs = std::filesystem;

namespace tavrin {
namespace {

std::string ReadText(const std::string& path) {
  std::vector<uint8_t> b = test::ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

struct Tmpfs {
  std::string point;
  explicit Tmpfs(const std::string& at, const std::string& size) : point(at) {
    fs::create_directories(at);
    if (std::system(("mount -t tmpfs -o size=" + size + " tmpfs '" + at + "'").c_str()) != 0) point.clear();
  }
  ~Tmpfs() {
    if (!point.empty()) std::system(("umount '" + point + "'").c_str());
  }
};

TEST(FullTarget, TheReportKeepsTheRowsOfWhatWasWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const std::string image = test::Fixture("ntfs/ntfs-basic.img");  // 22 MB of deleted files
  struct Case {
    const char* name;
    uint64_t leaveFree;  // bytes left free before the recovery starts
    bool whole;          // the report can still be written whole
  };
  for (const Case& c : {Case{"room for the report", 3 << 20, true}, Case{"almost no room at all", 12 << 10, false}}) {
    SCOPED_TRACE(c.name);
    const std::string dir = test::TempDir(std::string("full-target-") + (c.whole ? "room" : "none"));
    Tmpfs small(dir + "/t", "4m");
    ASSERT_FALSE(small.point.empty());
    {
      // Fill the target to leave only leaveFree bytes.
      const uint64_t fill = (4u << 20) - c.leaveFree;
      std::ofstream(dir + "/t/filler", std::ios::binary) << std::string(fill, 'f');
    }
    std::string out, err;
    int rc = test::RunCommand({TAVRIN_CLI_PATH, "recover", "--letter", "N", "--json", "--to", dir + "/t", image}, &out,
                              &err);
    EXPECT_EQ(rc, 3) << err;
    test::Json doc = test::ParseJson(out);
    ASSERT_TRUE(doc.Has("files")) << out;
    const std::string folder = dir + "/t/N盘恢复的文件";
    const std::string csv = ReadText(folder + "/恢复报告.csv");
    const std::string firstLine = csv.substr(0, csv.find("\r\n"));
    EXPECT_NE(firstLine.find(c.whole ? ",reportWritten,whole" : ",reportWritten,short"), std::string::npos)
        << firstLine;
    const std::string json = ReadText(folder + "/恢复报告.json");
    EXPECT_EQ(json.rfind(c.whole ? "{\"reportWritten\": \"whole\"" : "{\"reportWritten\": \"short\"", 0), 0u)
        << json.substr(0, 80);
    size_t ok = 0, failed = 0;
    for (const test::Json& f : doc["files"].arr) {
      if (f["status"].str == "ok") {
        ++ok;
        EXPECT_EQ(test::Sha256File(f["path"].str), f["sha256"].str);
      } else {
        ++failed;
      }
    }
    EXPECT_GT(failed, 0u);
    if (c.whole) {
      EXPECT_GT(ok, 0u);
      EXPECT_EQ(doc["report"]["error"].type, test::Json::kNull) << out;
      test::Json report = test::LoadJsonFile(folder + "/恢复报告.json");
      ASSERT_EQ(report["files"].arr.size(), doc["files"].arr.size());
      for (size_t i = 0; i < report["files"].arr.size(); ++i) {
        EXPECT_EQ(report["files"][i]["status"].str, doc["files"][i]["status"].str);
        EXPECT_EQ(report["files"][i]["sha256"].str, doc["files"][i]["sha256"].str);
      }
    } else {
      EXPECT_NE(doc["report"]["error"].type, test::Json::kNull) << out;
      // Every file written whole has its row.
      for (const test::Json& f : doc["files"].arr)
        if (f["status"].str == "ok") EXPECT_NE(csv.find(f["sha256"].str), std::string::npos) << f["path"].str;
    }
  }
}

}  // namespace
}  // namespace tavrin
