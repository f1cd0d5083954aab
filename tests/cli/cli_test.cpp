// tavrin-cli as a script sees it: JSON documents, exit codes, clear errors.
#include <gtest/gtest.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <set>

#include "common/fixtures.h"

namespace fs = std::filesystem;

namespace tavrin {
namespace {

using test::Json;

// Runs the built CLI with its program path as argv[0] and the given arguments after it, returning
// the exit code; stdout goes to out and, when given, stderr to err.
int Cli(const std::vector<std::string>& args, std::string* out, std::string* err = nullptr) {
  std::vector<std::string> argv{TAVRIN_CLI_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::RunCommand(argv, out, err);
}

// Reads the expectations for an NTFS fixture from the source tree's
// tests/fixtures/ntfs/<name>.manifest.json, so the test needs no working directory.
Json Manifest(const std::string& name) {
  return test::LoadJsonFile(std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/ntfs/" + name + ".manifest.json");
}

// The drive letter goes in lowercase and must come back uppercase; only manifest entries marked
// "exact" are checked, each looked up under the fixed folder prefix the scan gives deleted files.
TEST(Cli, ScanJsonListsDeletedFilesWithTreePaths) {
  std::string img = test::Fixture("ntfs/ntfs-basic.img");
  std::string out, err;
  ASSERT_EQ(Cli({"scan", "--json", "--letter", "d", img}, &out, &err), 0) << err;
  Json doc = test::ParseJson(out);
  EXPECT_EQ(doc["drive"].str, "D");
  EXPECT_EQ(doc["filesystem"].str, "NTFS");
  EXPECT_EQ(doc["resultKind"].num, 0);
  std::map<std::string, const Json*> byPath;
  // Keys files by tree path; a duplicate path keeps the later entry, and the pointers stay valid
  // only while doc lives.
  for (const Json& f : doc["files"].arr) byPath[f["path"].str] = &f;
  Json manifest = Manifest("ntfs-basic");
  for (const Json& f : manifest["deleted_files"].arr) {
    if (f["expect"].str != "exact") continue;
    auto it = byPath.find("删除的文件/" + f["path"].str);
    ASSERT_NE(it, byPath.end()) << f["path"].str;
    const Json& j = *it->second;
    EXPECT_EQ(j["size"].U64(), f["size"].U64());
    EXPECT_EQ(j["kind"].str, "ntfs");
    // Checked as a string first so that a null time fails here rather than indexing an empty
    // string below.
    ASSERT_EQ(j["modified"].type, Json::kString);
    EXPECT_EQ(j["modified"].str.size(), 19u);  // YYYY-MM-DDTHH:MM:SS
    EXPECT_EQ(j["modified"].str[10], 'T');
  }
}

// Each written file's reported digest is checked against a fresh hash of the bytes on disk, then
// against the manifest through its tree path.
TEST(Cli, RecoverJsonReportsEveryFileWithItsDigest) {
  std::string img = test::Fixture("ntfs/ntfs-c512.img");
  std::string dir = test::TempDir("cli-recover");
  std::string out, err;
  ASSERT_EQ(Cli({"recover", "--json", "--letter", "E", "--to", dir, img}, &out, &err), 0) << err;
  Json doc = test::ParseJson(out);
  // The recovery folder is a subfolder of --to named from the drive letter, here E.
  EXPECT_EQ(doc["recoveryFolder"].str, dir + "/E盘恢复的文件");
  std::map<std::string, std::string> digest;
  for (const Json& f : doc["files"].arr) {
    EXPECT_EQ(f["status"].str, "ok") << f["path"].str;
    EXPECT_EQ(f["sha256"].str, test::Sha256File(f["path"].str));
    digest[f["treePath"].str] = f["sha256"].str;
  }
  Json manifest = Manifest("ntfs-c512");
  // operator[] gives an empty digest for a tree path that was never written, so a missing file
  // shows up as a mismatch rather than a crash.
  for (const Json& f : manifest["deleted_files"].arr)
    if (f["expect"].str == "exact") EXPECT_EQ(digest["删除的文件/" + f["path"].str], f["sha256"].str) << f["path"].str;
}

TEST(Cli, RecoverMatchPicksNamesLikeTheFindCommand) {
  std::string img = test::Fixture("ntfs/ntfs-basic.img");
  std::string dir = test::TempDir("cli-match");
  std::string out, err;
  // The pattern is given in uppercase, so --match has to compare without regard to case.
  ASSERT_EQ(Cli({"recover", "--json", "--letter", "D", "--match", "TXT", "--to", dir, img}, &out, &err), 0) << err;
  Json doc = test::ParseJson(out);
  ASSERT_FALSE(doc["files"].arr.empty());
  for (const Json& f : doc["files"].arr) {
    std::string lower = f["name"].str;
    // The cast to unsigned char keeps bytes of multi-byte UTF-8 names out of the negative range,
    // where tolower is undefined.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(lower.find("txt"), std::string::npos) << f["name"].str;
  }
}

// Exit code 1 marks an input or output that cannot be used, 2 marks a bad command line; each case
// also needs a phrase in stderr.
TEST(Cli, ErrorsAreClearAndNonZero) {
  std::string out, err;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string text;
  };
  // A 100-byte image of zeros is too short to hold a filesystem, giving the "too small" case.
  std::string tiny = test::TempDir("cli-errors") + "/tiny.img";
  test::WriteFileBytes(tiny, std::vector<uint8_t>(100, 0));
  // notDir is a regular file, so notDir + "/sub" cannot be created as a folder.
  std::string notDir = test::TempDir("cli-errors2") + "/file";
  test::WriteFileBytes(notDir, {1});
  std::string img = test::Fixture("ntfs/ntfs-c512.img");
  // The "Intact" case expects 2 even with a valid --to, so state names are matched case by case,
  // and a bad state is rejected before any folder is made.
  std::vector<Case> cases{
      {{"scan", "/nonexistent/disk.img"}, 1, "No such file"},
      {{"scan", "/tmp"}, 1, "not a block device or image file"},
      {{"scan", tiny}, 1, "too small"},
      {{"recover", "--to", notDir + "/sub", img}, 1, "cannot create the target folder"},
      {{"recover", img}, 2, "--to"},
      {{"scan", "--mode", "fast", img}, 2, "unknown mode"},
      {{"scan", "--state", "damaged", img}, 2, "unknown state 'damaged'"},
      {{"recover", "--state", "Intact", "--to", notDir + "2", img}, 2, "unknown state"},
      {{"frobnicate"}, 2, "Usage"},
  };
  for (const Case& c : cases) {
    // Labels a failure with the command and its last argument, for example "scan /tmp".
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    EXPECT_EQ(Cli(c.args, &out, &err), c.code);
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
  }
}

// What the scan could not read reaches the user: a packed image is named as
// such with the command that unpacks it, and a torn MFT record by its number,
// in the default listing and under --verbose alike.
TEST(Cli, DamageAndPackedImagesAreNamed) {
  std::string out, err;
  const std::string packed = std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/ntfs/ntfs-basic.img.gz";
  // A gzip image still exits 0; the warning names the format and the exact unpack command with the
  // path as given.
  EXPECT_EQ(Cli({"scan", packed}, &out, &err), 0) << err;
  EXPECT_NE(err.find("gzip-compressed"), std::string::npos) << err;
  EXPECT_NE(err.find("gunzip -k " + packed), std::string::npos) << err;

  // Patches go to a private copy, so the shared fixture stays intact for other tests.
  const std::string torn = test::FixtureCopy("ntfs/ntfs-basic.img", "cli-torn.img");
  // The last two bytes of the first sector of every record from 20 on: the
  // fixup check fails for each of them.
  std::vector<uint8_t> image = test::ReadFileBytes(torn);
  const uint64_t mft = 4 * 4096;  // record 0 of this fixture: cluster 4 of 4 KiB
  // Confirms the offset lands on a record signature before any byte is changed.
  ASSERT_EQ(std::memcmp(image.data() + mft, "FILE", 4), 0);
  // Records 20 to 23, 1024 bytes each; for record 21 the patch lands at 16384 + 21504 + 510 =
  // 38398, the last two bytes of its first 512-byte sector.
  for (uint64_t r = 20; r < 24; ++r) test::PatchFile(torn, mft + r * 1024 + 510, {0xAB, 0xCD});
  for (bool verbose : {false, true}) {
    std::vector<std::string> args{"scan", torn};
    // --verbose goes before the image path, giving "scan --verbose <image>".
    if (verbose) args.insert(args.begin() + 1, "--verbose");
    EXPECT_EQ(Cli(args, &out, &err), 0) << err;
    EXPECT_NE(err.find("MFT record 21: torn record (fixup mismatch)"), std::string::npos) << err;
    EXPECT_NE(err.find("4 MFT records damaged"), std::string::npos) << err;
  }
}

// Byte 0 is a place like any other: a problem there gives position 0, and
// only a problem with no one place gives null.
TEST(Cli, AProblemAtByteZeroHasPositionZero) {
  const std::string copy = test::FixtureCopy("ntfs/ntfs-basic.img", "cli-bad-first-sector.img");
  const uint64_t size = fs::file_size(copy);
  // The copy's map: the first sector was never read from the failing disk.
  std::ofstream(copy + ".map") << "0x0 + 1\n0x0 0x200 -\n0x200 0x" << std::hex << size - 0x200 << " +\n";
  const std::string dir = test::TempDir("cli-problem-at-zero");
  std::string out, err;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"scan", "--json", copy}, {"recover", "--json", "--to", dir, copy}}) {
    SCOPED_TRACE(args[0]);
    // The exit code is ignored: only the problems list in the JSON is checked.
    Cli(args, &out, &err);
    const Json doc = test::ParseJson(out);
    bool atZero = false;
    for (const Json& p : doc["problems"].arr) {
      if (p["where"].str != "sector range 0") continue;
      atZero = true;
      // The type check comes first because a null position would also compare as 0.
      EXPECT_EQ(p["position"].type, Json::kNumber) << out;
      EXPECT_EQ(p["position"].num, 0) << out;
    }
    EXPECT_TRUE(atZero) << out;
  }
  // A map that cannot be read names no place.
  std::ofstream(copy + ".map") << "not a map\n";
  Cli({"scan", "--json", copy}, &out, &err);
  bool named = false;
  const Json mapDoc = test::ParseJson(out);
  for (const Json& p : mapDoc["problems"].arr)
    if (p["where"].str == "map file") {
      named = true;
      EXPECT_EQ(p["position"].type, Json::kNull) << out;
    }
  EXPECT_TRUE(named) << out;
}

// Each file's state is one of the four names, and --state keeps exactly the
// files of the states named, for the listing and for the recovery.
TEST(Cli, StateFilterKeepsOnlyTheStatesNamed) {
  const std::string img = test::Fixture("carve/carve-ntfs.img");
  const std::set<std::string> names{"intact", "partly overwritten", "overwritten", "unknown"};
  std::string out, err;
  // The unfiltered listing is the reference: every file's state must be one of the four names, and
  // there must be more than four files for the filters to mean anything.
  ASSERT_EQ(Cli({"scan", "--json", "--mode", "universal", img}, &out, &err), 0) << err;
  std::map<std::string, std::string> stateOf;  // tree path → state
  const Json all = test::ParseJson(out);
  for (const Json& f : all["files"].arr) {
    EXPECT_EQ(names.count(f["state"].str), 1u) << f["path"].str << ": " << f["state"].str;
    stateOf[f["path"].str] = f["state"].str;
  }
  ASSERT_GT(stateOf.size(), 4u);
  struct Case {
    std::vector<std::string> states;  // as given to --state
    std::set<std::string> kept;       // the state names they stand for
  };
  const std::vector<Case> cases{
      {{"intact"}, {"intact"}},
      {{"partly"}, {"partly overwritten"}},
      {{"partly overwritten", "overwritten"}, {"partly overwritten", "overwritten"}},
      {{"unknown", "intact"}, {"unknown", "intact"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.states.front());
    std::vector<std::string> args{"scan", "--json", "--mode", "universal"};
    // Repeated --state flags add up, so the files kept are the union of the states named.
    for (const std::string& s : c.states) args.insert(args.end(), {"--state", s});
    args.push_back(img);
    ASSERT_EQ(Cli(args, &out, &err), 0) << err;
    std::set<std::string> listed, expected;
    const Json doc = test::ParseJson(out);
    for (const Json& f : doc["files"].arr) listed.insert(f["path"].str);
    // Expected paths come from the reference listing, so a filter that drops a match or lets in
    // another state both fail.
    for (const auto& [path, state] : stateOf)
      if (c.kept.count(state)) expected.insert(path);
    EXPECT_EQ(listed, expected);
  }

  // The recovery, with --match as well; its summary counts the states.
  const std::string dir = test::TempDir("cli-state");
  // --match is given as ".JPG" while the expected count below looks for lowercase ".jpg", so this
  // also checks case-insensitive matching.
  ASSERT_EQ(Cli({"recover", "--json", "--mode", "universal", "--state", "intact", "--match", ".JPG", "--to", dir, img},
                &out, &err),
            0)
      << err;
  Json doc = test::ParseJson(out);
  size_t expected = 0;
  for (const auto& [path, state] : stateOf)
    expected += state == "intact" && path.size() > 4 && path.substr(path.size() - 4) == ".jpg";
  ASSERT_GT(expected, 0u);
  EXPECT_EQ(doc["files"].arr.size(), expected);
  for (const Json& f : doc["files"].arr) {
    EXPECT_EQ(f["state"].str, "intact") << f["treePath"].str;
    EXPECT_EQ(stateOf[f["treePath"].str], "intact") << f["treePath"].str;
  }
  // The per-state count, the written count and both report files must agree with the files listed.
  EXPECT_EQ(doc["states"]["intact"].U64(), expected);
  EXPECT_EQ(doc["written"].U64(), expected);
  EXPECT_TRUE(fs::is_regular_file(doc["report"]["csv"].str));
  EXPECT_TRUE(fs::is_regular_file(doc["report"]["json"].str));
}

// The text summary ends with the states of what was written, and the report
// names the image and the partition chosen.
TEST(Cli, RecoverTextCountsStatesAndReportNamesThePartition) {
  const std::string img = test::Fixture("disk/gpt-disk.img");
  const std::string dir = test::TempDir("cli-state-text");
  std::string out, err;
  ASSERT_EQ(Cli({"recover", "--partition", "2", "--letter", "P", "--to", dir, img}, &out, &err), 0) << err;
  // The report JSON sits inside the recovery folder named from letter P.
  Json report = test::LoadJsonFile(dir + "/P盘恢复的文件/恢复报告.json");
  const size_t n = report["files"].arr.size();
  ASSERT_GT(n, 0u);
  // The report names the image by its absolute, normalized path, not as it was typed.
  EXPECT_EQ(report["source"].str, fs::absolute(img).lexically_normal().string());
  EXPECT_EQ(report["partition"].num, 2);
  std::map<std::string, size_t> states;
  for (const Json& f : report["files"].arr) ++states[f["state"].str];
  // For 10 files with 7 intact, 2 partly overwritten, 1 overwritten and none unknown: "10 files
  // written: 7 intact, 3 partly or wholly overwritten".
  std::string line = std::to_string(n) + " files written: " + std::to_string(states["intact"]) + " intact, " +
                     std::to_string(states["partly overwritten"] + states["overwritten"]) +
                     " partly or wholly overwritten";
  if (states["unknown"]) line += ", " + std::to_string(states["unknown"]) + " of unknown state";
  // The size check keeps substr in range; the summary must be the last line of stdout, ending in a
  // newline.
  ASSERT_GE(out.size(), line.size() + 1);
  EXPECT_EQ(out.substr(out.size() - line.size() - 1), line + "\n") << out;
}

TEST(Cli, DrivesJsonParses) {
  std::string out;
  // The list of drives depends on the host, so only its shape is checked: a JSON array, which may
  // be empty.
  ASSERT_EQ(Cli({"drives", "--json"}, &out), 0);
  Json doc = test::ParseJson(out);
  EXPECT_EQ(doc.type, Json::kArray);
}

TEST(Cli, ReadOnlyImageIsEnoughAndStaysUnchanged) {
  std::string copy = test::FixtureCopy("ntfs/ntfs-4k.img", "readonly.img");
  // Clearing every write bit makes any attempt to open the image for writing fail.
  fs::permissions(copy, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  std::string before = test::Sha256File(copy);
  std::string dir = test::TempDir("cli-ro");
  std::string out, err;
  // Both modes are run in both commands, and recover writes into the same --to folder twice.
  for (const char* mode : {"deleted", "universal"}) {
    EXPECT_EQ(Cli({"scan", "--mode", mode, copy}, &out, &err), 0) << err;
    EXPECT_EQ(Cli({"recover", "--mode", mode, "--to", dir, copy}, &out, &err), 0) << err;
  }
  EXPECT_EQ(test::Sha256File(copy), before);
}

}  // namespace
}  // namespace tavrin
