// Kept scans as tavrin-cli's users see them: --save and --from list the same,
// recover --from writes the same files and report rows as a recovery from
// the volume, an unusable scan file ends with exit 1, and a scan killed with
// SIGKILL resumes to the listing of an uninterrupted one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "common/fixtures.h"

extern char** environ;

namespace fs = std::filesystem;

namespace tavrin {
namespace {

using test::Json;

// Prepends TAVRIN_CLI_PATH so callers pass only the subcommand and its flags; the return value is
// the program's exit code, which every test asserts on, and err may be left null when the caller
// does not need standard error.
int Cli(const std::vector<std::string>& args, std::string* out, std::string* err = nullptr) {
  std::vector<std::string> argv{TAVRIN_CLI_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::RunCommand(argv, out, err);
}

// tree path → size, state, kind (and digest and status for a recovery).
std::multimap<std::string, std::string> Rows(const Json& doc) {
  // A multimap keeps two rows with the same tree path instead of letting one overwrite the other,
  // and its ordering by path makes the comparison independent of the order of the JSON files
  // array.
  std::multimap<std::string, std::string> rows;
  for (const Json& f : doc["files"].arr) {
    // Falls back to "path" when a row carries no "treePath".
    const std::string path = f.Has("treePath") ? f["treePath"].str : f["path"].str;
    // A row of size 512 with a kind and no digest becomes "512 <state> <kind>"; a recovery row
    // also appends "<sha256> <status>", so listing rows and recovery rows only ever compare equal
    // to their own kind.
    std::string row = std::to_string(f["size"].U64()) + " " + f["state"].str;
    if (f.Has("kind")) row += " " + f["kind"].str;
    if (f.Has("sha256")) row += " " + f["sha256"].str + " " + f["status"].str;
    rows.emplace(path, row);
  }
  return rows;
}

// Three ways to the same result are checked against each other: scanning with --save, listing with
// --from, and recovering from the kept file rather than from the image.
TEST(ScanFileCli, SavedScanListsAndRecoversTheSameAsTheVolume) {
  const std::string image = test::Fixture("fat/fat32-basic.img");
  const std::string dir = test::TempDir("scanfile-cli");
  const std::string file = dir + "/fat.tavrin-scan";
  std::string scanned, listed, err;
  ASSERT_EQ(Cli({"scan", "--mode", "universal", "--json", "--save", file, image}, &scanned, &err), 0) << err;
  ASSERT_EQ(Cli({"scan", "--from", file, "--json"}, &listed, &err), 0) << err;
  // Compares the raw standard output, so any field, value or ordering difference between the live
  // scan and the listing from the file fails.
  EXPECT_EQ(listed, scanned);

  std::string fromVolume, fromFile;
  // The two recoveries write to separate folders so neither run's files or report can be mistaken
  // for the other's.
  ASSERT_EQ(Cli({"recover", "--mode", "universal", "--json", "--to", dir + "/volume", image}, &fromVolume, &err), 0)
      << err;
  ASSERT_EQ(Cli({"recover", "--from", file, "--json", "--to", dir + "/kept"}, &fromFile, &err), 0) << err;
  const Json a = test::ParseJson(fromVolume), b = test::ParseJson(fromFile);
  // Without this, two empty file lists would make the row comparison below pass vacuously.
  EXPECT_FALSE(a["files"].arr.empty());
  EXPECT_EQ(Rows(b), Rows(a));
  EXPECT_EQ(b["drive"].str, a["drive"].str);
  EXPECT_EQ(b["written"].U64(), a["written"].U64());
  EXPECT_EQ(b["complete"].b, a["complete"].b);

  // --match and --letter as with a scan.
  std::string one;
  // A lowercase letter is passed on purpose: the expectations below want "Q" both in the JSON and
  // in the output folder's name.
  ASSERT_EQ(Cli({"recover", "--from", file, "--json", "--letter", "q", "--match", "meeting", "--to", dir + "/one"}, &one,
                &err),
            0)
      << err;
  const Json c = test::ParseJson(one);
  EXPECT_EQ(c["drive"].str, "Q");
  EXPECT_FALSE(c["files"].arr.empty());
  // --match must narrow the set, so the result is fewer rows than the full recovery but still at
  // least one.
  EXPECT_LT(c["files"].arr.size(), a["files"].arr.size());
  EXPECT_TRUE(fs::is_directory(dir + "/one/Q盘恢复的文件"));
}

TEST(ScanFileCli, UnusableScanFilesEndWithExitOneAndAReason) {
  const std::string dir = test::TempDir("scanfile-cli-bad");
  const std::string image = test::Fixture("fat/fat12.img");
  std::string out, err;
  // A disk image given to --from is rejected by its content, and the reason comes back in the JSON
  // error field.
  EXPECT_EQ(Cli({"scan", "--from", image, "--json"}, &out, &err), 1);
  EXPECT_NE(test::ParseJson(out)["error"].str.find("not a scan file"), std::string::npos) << out;
  // Without --json the reason for a missing file is looked for on standard error.
  EXPECT_EQ(Cli({"recover", "--from", dir + "/none.tavrin-scan", "--to", dir + "/out"}, &out, &err), 1);
  EXPECT_NE(err.find("No such file"), std::string::npos) << err;
  // Asking to both read and save a scan file in one run ends with exit 2, not the 1 that an
  // unusable scan file gives.
  EXPECT_EQ(Cli({"scan", "--from", dir + "/a", "--save", dir + "/b", image}, &out, &err), 2);
  // The scan file never lands on the scanned image.
  const std::string copy = test::FixtureCopy("fat/fat12.img", "scanfile-cli-target.img");
  const std::string before = test::Sha256File(copy);
  // The scanned image is also named as the save target; the unchanged digest checked next shows
  // that no byte reached it.
  EXPECT_EQ(Cli({"scan", "--save", copy, copy}, &out, &err), 1);
  EXPECT_NE(err.find("refused"), std::string::npos) << err;
  EXPECT_EQ(test::Sha256File(copy), before);
}

// Starts tavrin-cli, kills it with SIGKILL after `after`; true when it was
// still running then.
bool KillAfter(const std::vector<std::string>& args, std::chrono::milliseconds after) {
  std::vector<std::string> all{TAVRIN_CLI_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // a.data() yields a writable char* into `all`, which lives until the function returns, so the
  // pointers stay valid through posix_spawn.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both output streams of the child go to /dev/null, so a killed run leaves nothing in the test's
  // own output.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn returns an error number rather than setting errno; on failure no child exists, so
  // the function returns false without waiting.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  std::this_thread::sleep_for(after);
  // kill also succeeds on a child that has already exited but is not yet reaped, so this alone
  // does not prove the scan was still running.
  const bool running = ::kill(pid, SIGKILL) == 0;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // WIFSIGNALED separates a run ended by the SIGKILL from one that finished on its own before the
  // kill arrived.
  return running && WIFSIGNALED(status);
}

TEST(ScanFileCli, ScanKilledWithSigkillResumesToTheUninterruptedListing) {
  const std::string image = test::Fixture("fat/fat32-basic.img");
  const std::string dir = test::TempDir("scanfile-cli-kill");
  std::string whole, err;
  // The uninterrupted scan, run without --save, gives the rows every resumed scan must match.
  ASSERT_EQ(Cli({"scan", "--mode", "universal", "--json", image}, &whole, &err), 0) << err;
  const auto expected = Rows(test::ParseJson(whole));
  int killed = 0;
  // Rising delays so at least one kill is likely to land mid-scan on either a fast or a slow
  // machine; delays that miss are skipped rather than failed.
  for (int ms : {30, 150, 400, 900}) {
    const std::string file = dir + "/k" + std::to_string(ms) + ".tavrin-scan";
    if (!KillAfter({"scan", "--mode", "universal", "--save", file, image}, std::chrono::milliseconds(ms))) continue;
    if (!fs::exists(file)) continue;  // killed before the scan began
    ++killed;
    std::string resumed;
    // --resume continues the partial file and prints the listing, which must equal the
    // uninterrupted scan whatever point the kill hit.
    ASSERT_EQ(Cli({"scan", "--resume", file, "--json"}, &resumed, &err), 0) << ms << ": " << err;
    EXPECT_EQ(Rows(test::ParseJson(resumed)), expected) << "killed after " << ms << " ms";
    // Kept whole now.
    std::string listed;
    ASSERT_EQ(Cli({"scan", "--from", file, "--json"}, &listed, &err), 0) << err;
    // Listing the same file again shows that the resume also rewrote it as complete.
    EXPECT_TRUE(test::ParseJson(listed)["complete"].b);
  }
  // Guards against every delay being skipped, which would let the test pass without testing
  // anything.
  EXPECT_GT(killed, 0) << "every scan ended before it could be killed";
}

}  // namespace
}  // namespace tavrin
