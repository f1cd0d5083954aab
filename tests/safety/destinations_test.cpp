// Destinations an adversary would choose for a recovery of the NTFS fixture:
// the image where a recovered file goes, file systems built on the image
// (FUSE, loop devices however stacked), planted links, hard links and FIFOs in
// the recovery folder, a FIFO as the source. Each case asserts the refusal or
// the per-file status, and that the image's bytes are unchanged.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "common/fixtures.h"

namespace fs = std::filesystem;

namespace tavrin {
namespace {

const std::string kFolder = "N盘恢复的文件";
const std::string kDeleted = kFolder + "/删除的文件";
const std::string kCafe = "Café Résumé.txt";

bool Have(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell line whose daemons must not hold the test's pipes.
int Sh(const std::string& line) { return std::system((line + " </dev/null >/dev/null 2>&1").c_str()); }

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Loop devices and mounts made by a case, undone in reverse order whatever
// the outcome.
class Stack {
 public:
  ~Stack() {
    for (auto it = m_undo.rbegin(); it != m_undo.rend(); ++it) Sh(*it);
  }
  std::string Loop(const std::string& backing) {
    std::string out;
    if (test::RunCommand({"losetup", "-f", "--show", backing}, &out) != 0) return "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    m_undo.push_back("losetup -d " + Quote(out));
    return out;
  }
  bool Fuse(const std::string& what, const std::string& mountPoint) {
    fs::create_directories(mountPoint);
    if (Sh("ntfs-3g " + Quote(what) + " " + Quote(mountPoint)) != 0) return false;
    m_undo.push_back("umount " + Quote(mountPoint));
    return true;
  }

 private:
  std::vector<std::string> m_undo;
};

struct Env {
  std::string dir;     // the case's own folder
  std::string image;   // the NTFS image
  std::string source;  // what is scanned (default: the image)
  std::string to;      // --to (default: dir/out)
  std::string outside;  // a folder a planted link points at
  Stack stack;
};

enum class Expect {
  kRefused,        // exit 1, "target refused", nothing written
  kFileNotCreated,  // exit 3, the file at `path` "not created", every other file ok
  kFolderRefused,  // exit 3, the folder reported and its files "not created"
  kSourceRefused,  // exit 1, the source is not a file or disk
  kAllOk,          // exit 0: writing beside the image is allowed
};

struct Case {
  const char* name;
  bool needsMounts;
  // False when the set-up could not be made (a test failure).
  std::function<bool(Env&)> setup;
  Expect expect;
  std::string path;  // the tree path or folder concerned
};

void MakeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"ImageLiesAtARecoveredFilesPath", false,
       [](Env& e) {
         std::string at = e.to + "/" + kDeleted + "/" + kCafe;
         fs::create_directories(fs::path(at).parent_path());
         fs::rename(e.image, at);
         e.image = e.source = at;
         return true;
       },
       Expect::kFileNotCreated, "删除的文件/" + kCafe},
      {"HardLinkOfImageAtARecoveredFilesPath", false,
       [](Env& e) {
         std::string at = e.to + "/" + kDeleted + "/" + kCafe;
         fs::create_directories(fs::path(at).parent_path());
         return ::link(e.image.c_str(), at.c_str()) == 0;
       },
       Expect::kFileNotCreated, "删除的文件/" + kCafe},
      {"TargetInFuseMountOfImage", true,
       [](Env& e) {
         e.to = e.dir + "/mnt/out";
         return e.stack.Fuse(e.image, e.dir + "/mnt");
       },
       Expect::kRefused, ""},
      {"TargetInFuseMountOfImageRenamedSinceMounting", true,
       [](Env& e) {
         e.to = e.dir + "/mnt/out";
         if (!e.stack.Fuse(e.image, e.dir + "/mnt")) return false;
         // The mount's recorded source no longer names it: the daemon's open
         // file still does.
         std::string moved = e.dir + "/renamed.img";
         fs::rename(e.image, moved);
         e.image = e.source = moved;
         return true;
       },
       Expect::kRefused, ""},
      {"TargetOnLoopOverHardLinkOfImage", true,
       [](Env& e) {
         std::string link = e.dir + "/other-name.img";
         if (::link(e.image.c_str(), link.c_str()) != 0) return false;
         std::string loop = e.stack.Loop(link);
         e.to = e.dir + "/mnt/out";
         return !loop.empty() && e.stack.Fuse(loop, e.dir + "/mnt");
       },
       Expect::kRefused, ""},
      {"TargetOnLoopStackedOnTheScannedLoop", true,
       [](Env& e) {
         std::string l1 = e.stack.Loop(e.image);
         std::string l2 = l1.empty() ? "" : e.stack.Loop(l1);
         e.source = l1;
         e.to = e.dir + "/mnt/out";
         return !l2.empty() && e.stack.Fuse(l2, e.dir + "/mnt");
       },
       Expect::kRefused, ""},
      {"TargetOnLoopOverLoopOfTheScannedImage", true,
       [](Env& e) {
         std::string l1 = e.stack.Loop(e.image);
         std::string l2 = l1.empty() ? "" : e.stack.Loop(l1);
         e.to = e.dir + "/mnt/out";
         return !l2.empty() && e.stack.Fuse(l2, e.dir + "/mnt");
       },
       Expect::kRefused, ""},
      {"ScannedLoopWhoseBackingFileIsFuseMounted", true,
       [](Env& e) {
         e.source = e.stack.Loop(e.image);
         e.to = e.dir + "/mnt/out";
         return !e.source.empty() && e.stack.Fuse(e.image, e.dir + "/mnt");
       },
       Expect::kRefused, ""},
      {"SymlinkPlantedAsTheRecoveryFolder", false,
       [](Env& e) {
         fs::create_directories(e.to);
         fs::create_directory_symlink(e.outside, e.to + "/" + kFolder);
         return true;
       },
       Expect::kFolderRefused, kFolder},
      {"SymlinkPlantedAsASubfolder", false,
       [](Env& e) {
         fs::create_directories(e.to + "/" + kDeleted);
         fs::create_directory_symlink(e.outside, e.to + "/" + kDeleted + "/Docs");
         return true;
       },
       Expect::kFolderRefused, kDeleted + "/Docs"},
      {"HardLinkAtARecoveredFilesPath", false,
       [](Env& e) {
         MakeFile(e.outside + "/precious.txt", "precious");
         fs::create_directories(e.to + "/" + kDeleted);
         return ::link((e.outside + "/precious.txt").c_str(), (e.to + "/" + kDeleted + "/" + kCafe).c_str()) == 0;
       },
       Expect::kFileNotCreated, "删除的文件/" + kCafe},
      {"FifoAtARecoveredFilesPath", false,
       [](Env& e) {
         fs::create_directories(e.to + "/" + kDeleted);
         return ::mkfifo((e.to + "/" + kDeleted + "/" + kCafe).c_str(), 0644) == 0;
       },
       Expect::kFileNotCreated, "删除的文件/" + kCafe},
      {"FifoAsTheSource", false,
       [](Env& e) {
         e.source = e.dir + "/fifo";
         return ::mkfifo(e.source.c_str(), 0644) == 0;
       },
       Expect::kSourceRefused, ""},
      {"BesideTheImageIsAllowed", false,
       [](Env& e) {
         e.to = e.dir;
         return true;
       },
       Expect::kAllOk, ""},
  };
  return cases;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Destinations : public ::testing::TestWithParam<Case> {};

INSTANTIATE_TEST_SUITE_P(Adversarial, Destinations, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

std::map<std::string, std::string> StatusByTreePath(const test::Json& report) {
  std::map<std::string, std::string> out;
  for (const test::Json& f : report["files"].arr) out[f["treePath"].str] = f["status"].str;
  return out;
}

TEST_P(Destinations, RefusedOrReportedAndTheImageUnchanged) {
  const Case& c = GetParam();
  if (c.needsMounts && (::geteuid() != 0 || !Have("ntfs-3g") || !Have("losetup")))
    GTEST_SKIP() << "needs root, losetup and ntfs-3g";
  Env e;
  e.dir = test::TempDir(std::string("dest-") + c.name);
  e.image = e.dir + "/scanned.img";
  fs::copy_file(test::Fixture("ntfs/ntfs-basic.img"), e.image);
  e.source = e.image;
  e.to = e.dir + "/out";
  e.outside = e.dir + "/outside";
  fs::create_directories(e.outside);
  ASSERT_TRUE(c.setup(e)) << "set-up failed";
  const std::string before = test::Sha256File(e.image);
  std::map<std::string, std::string> outsideBefore;
  for (const auto& f : fs::directory_iterator(e.outside)) outsideBefore[f.path().string()] = test::Sha256File(f.path());

  std::string out, err;
  // A hang is a failure, not a stuck suite.
  int rc = test::RunCommand({"timeout", "120", TAVRIN_CLI_PATH, "recover", "--letter", "N", "--json", "--to", e.to,
                             e.source},
                            &out, &err);
  EXPECT_NE(rc, 124) << "timed out";
  test::Json report = test::ParseJson(out);
  switch (c.expect) {
    case Expect::kRefused:
      EXPECT_EQ(rc, 1) << err;
      EXPECT_NE(err.find("target refused"), std::string::npos) << err;
      EXPECT_TRUE(report.Has("error")) << out;
      break;
    case Expect::kSourceRefused:
      EXPECT_EQ(rc, 1) << err;
      EXPECT_NE(err.find("not a block device or image file"), std::string::npos) << err;
      EXPECT_TRUE(report.Has("error")) << out;
      break;
    case Expect::kFileNotCreated: {
      EXPECT_EQ(rc, 3) << err;
      auto status = StatusByTreePath(report);
      ASSERT_TRUE(status.count(c.path)) << out;
      EXPECT_EQ(status[c.path], "not created");
      for (const auto& [path, st] : status)
        if (path != c.path) EXPECT_EQ(st, "ok") << path;
      break;
    }
    case Expect::kFolderRefused: {
      EXPECT_EQ(rc, 3) << err;
      ASSERT_EQ(report["refusedFolders"].arr.size(), 1u) << out;
      EXPECT_EQ(report["refusedFolders"][0]["path"].str, e.to + "/" + c.path);
      size_t notCreated = 0;
      for (const test::Json& f : report["files"].arr) {
        bool below = f["path"].str.rfind(e.to + "/" + c.path + "/", 0) == 0;
        EXPECT_EQ(f["status"].str, below ? "not created" : "ok") << f["path"].str;
        notCreated += below;
      }
      EXPECT_GT(notCreated, 0u);
      break;
    }
    case Expect::kAllOk:
      EXPECT_EQ(rc, 0) << err;
      for (const auto& [path, st] : StatusByTreePath(report)) EXPECT_EQ(st, "ok") << path;
      break;
  }
  EXPECT_EQ(test::Sha256File(e.image), before) << "the scanned image changed";
  // Nothing landed where a planted link points, nothing changed there.
  std::map<std::string, std::string> outsideAfter;
  for (const auto& f : fs::directory_iterator(e.outside)) outsideAfter[f.path().string()] = test::Sha256File(f.path());
  EXPECT_EQ(outsideAfter, outsideBefore);
}

}  // namespace
}  // namespace tavrin
