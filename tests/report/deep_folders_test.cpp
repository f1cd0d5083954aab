// A deep folder chain: the reports and listings grow with the number of
// files, not with depth x files. A row whose paths would be long names its
// folder by id, each folder is named once (id, parent, name), and every row
// can be placed again from those.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "common/fixtures.h"

namespace fs = std::filesystem;

namespace tavrin {
namespace {

constexpr int kDepth = 200;
// Each folder's name is 60 bytes: the deepest file lies 12 KB down.
std::string FolderName(int i) {
  std::string n = "folder-" + std::to_string(1000 + i) + "-";
  return n + std::string(60 - n.size(), 'x');
}

int Sh(const std::string& line) {
  return std::system(("bash -c '" + line + "' </dev/null >/dev/null 2>&1").c_str());
}

// An NTFS volume with a chain of kDepth folders, each holding a deleted f.txt.
bool MakeVolume(const std::string& dir, std::string* image) {
  *image = dir + "/deep.img";
  const std::string mnt = dir + "/mnt";
  fs::create_directories(mnt);
  std::string make = "set -e; cd \"" + mnt + "\"";
  std::string remove = make;
  for (int i = 0; i < kDepth; ++i) {
    make += "; mkdir " + FolderName(i) + "; cd " + FolderName(i) + "; echo file " + std::to_string(i) + " > f.txt";
    remove += "; cd " + FolderName(i) + "; rm f.txt";
  }
  if (Sh("truncate -s 64M \"" + *image + "\" && mkntfs -F -Q -q \"" + *image + "\"") != 0) return false;
  for (const std::string& step : {make, remove}) {
    if (Sh("ntfs-3g \"" + *image + "\" \"" + mnt + "\"") != 0) return false;
    const bool ok = Sh(step) == 0;
    if (Sh("umount \"" + mnt + "\"") != 0 || !ok) return false;
  }
  return true;
}

std::string Text(const std::string& path) {
  std::vector<uint8_t> b = test::ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

// The folders named in rows, by id: (parent, name, written name).
struct Folders {
  std::map<uint64_t, test::Json> byId;
  void Take(const test::Json& row) {
    for (const test::Json& f : row["newFolders"].arr) {
      const uint64_t id = static_cast<uint64_t>(f["id"].num);
      EXPECT_FALSE(byId.count(id)) << "folder " << id << " named twice";
      // A folder is named after its parent.
      const uint64_t parent = static_cast<uint64_t>(f["parent"].num);
      EXPECT_TRUE(parent == 0 || byId.count(parent)) << "folder " << id << " before its parent";
      byId[id] = f;
    }
  }
  std::string Path(uint64_t id, const char* field) const {
    std::string path;
    while (id) {
      const test::Json& f = byId.at(id);
      path = f[field].str + (path.empty() ? "" : "/" + path);
      id = static_cast<uint64_t>(f["parent"].num);
    }
    return path;
  }
};

TEST(DeepFolders, ReportsAndListingsGrowWithTheFilesNotWithTheirDepth) {
  if (::geteuid() != 0 || std::system("command -v mkntfs >/dev/null && command -v ntfs-3g >/dev/null") != 0)
    GTEST_SKIP() << "needs root, mkntfs and ntfs-3g";
  const std::string dir = test::TempDir("deep-folders");
  std::string image;
  ASSERT_TRUE(MakeVolume(dir, &image));
  // Old paths were repeated in every row: the rows of the deepest files
  // held 12 KB each per path. Now a row costs the same at any depth.
  constexpr size_t kPerRow = 4096;

  std::string out, err;
  ASSERT_EQ(test::RunCommand({TAVRIN_CLI_PATH, "scan", "--letter", "N", "--json", image}, &out, &err), 0) << err;
  test::Json listing = test::ParseJson(out);
  ASSERT_GE(listing["files"].arr.size(), static_cast<size_t>(kDepth)) << out.substr(0, 2000);
  EXPECT_LT(out.size() / listing["files"].arr.size(), kPerRow);
  Folders listed;
  size_t deep = 0;
  for (const test::Json& f : listing["files"].arr) {
    listed.Take(f);
    const std::string path = listed.Path(static_cast<uint64_t>(f["folder"].num), "name") + "/" + f["name"].str;
    if (f["path"].type == test::Json::kNull)
      ++deep;
    else
      EXPECT_EQ(f["path"].str, path);
  }
  EXPECT_GT(deep, 0u) << "no row was too deep for its path";

  const std::string target = dir + "/out";
  ASSERT_EQ(test::RunCommand({TAVRIN_CLI_PATH, "recover", "--letter", "N", "--json", "--to", target, image}, &out, &err),
            0)
      << err;
  test::Json recovered = test::ParseJson(out);
  const size_t rows = recovered["files"].arr.size();
  ASSERT_GE(rows, static_cast<size_t>(kDepth));
  EXPECT_LT(out.size() / rows, kPerRow);
  const std::string folder = recovered["recoveryFolder"].str;
  const std::string csvPath = recovered["report"]["csv"].str, jsonPath = recovered["report"]["json"].str;
  EXPECT_LT(fs::file_size(csvPath) / rows, kPerRow);
  EXPECT_LT(fs::file_size(jsonPath) / rows, kPerRow);

  // Every row of the report is placed again from its folder and name: the
  // file lies there with the bytes the row names.
  test::Json report = test::LoadJsonFile(jsonPath);
  ASSERT_EQ(report["files"].arr.size(), rows);
  Folders written;
  size_t found = 0;
  for (const test::Json& f : report["files"].arr) {
    written.Take(f);
    const uint64_t id = static_cast<uint64_t>(f["folder"].num);
    const std::string treePath = written.Path(id, "name") + "/" + f["name"].str;
    const std::string rel = written.Path(id, "writtenName") + "/" + f["writtenName"].str;
    if (f["treePath"].type != test::Json::kNull) {
      EXPECT_EQ(f["treePath"].str, treePath);
      EXPECT_EQ(f["path"].str, folder + "/" + rel);
    }
    EXPECT_EQ(f["status"].str, "ok") << treePath;
    // Entered by relative steps: the whole path is longer than a path may be.
    std::string digest, ignored;
    std::string steps = "cd \"" + folder + "\"";
    std::string rest = written.Path(id, "writtenName");
    for (size_t at = 0; at < rest.size();) {
      size_t slash = rest.find('/', at);
      if (slash == std::string::npos) slash = rest.size();
      steps += " && cd \"" + rest.substr(at, slash - at) + "\"";
      at = slash + 1;
    }
    test::RunCommand({"bash", "-c", steps + " && sha256sum \"" + f["writtenName"].str + "\""}, &digest, &ignored);
    if (digest.substr(0, 64) == f["sha256"].str) ++found;
  }
  EXPECT_EQ(found, rows) << "a row does not lead to its file";

  const std::string csv = Text(csvPath);
  EXPECT_NE(csv.find(",folder,name,writtenName,newFolders\r\n"), std::string::npos);
}

}  // namespace
}  // namespace tavrin
