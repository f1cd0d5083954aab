// Containers that fail a read under a deleted file: an E01 made with
// ewfacquire from a small volume with one chunk spoilt (its checksum fails
// only when it is read), a qcow2 cut short. A deleted-file scan reads no file
// data of its own; it must still not list such a file intact, and must name
// the bad area among its problems; the recovery must not call it ok nor
// count it intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "common/fixtures.h"

namespace fs = std::filesystem;

namespace tavrin {
namespace {

using test::Json;

bool HaveEwfacquire() { return std::system("command -v ewfacquire >/dev/null 2>&1") == 0; }

struct Spoilt {
  std::string e01;   // the image with one chunk spoilt
  std::string name;  // the deleted file whose bytes lie in that chunk
};

// Recovers the raw volume to learn a deleted file's bytes, makes an
// uncompressed E01 of the volume (its chunks hold the bytes as they are) and
// flips one byte of the file where its bytes occur once in the E01.
Spoilt MakeSpoilt(const std::string& fixture, const std::string& dir) {
  Spoilt s;
  const std::string raw = test::Fixture(fixture);
  std::string out, err;
  // Exit 3 too: a fixture may hold files that are not whole; they are passed over.
  const int rc = test::RunCommand({TAVRIN_CLI_PATH, "recover", "--json", "--to", dir + "/raw", raw}, &out, &err);
  if (rc != 0 && rc != 3) {
    ADD_FAILURE() << "recovery of the raw volume: " << err;
    return s;
  }
  const std::string target = dir + "/volume";
  if (std::system(("ewfacquire -u -q -c none -b 16 -C case -D disk -e tavrin -E 1 -N none -m fixed -M physical -t '" +
                   target + "' '" + raw + "' </dev/null >/dev/null 2>&1")
                      .c_str()) != 0) {
    ADD_FAILURE() << "ewfacquire failed";
    return s;
  }
  s.e01 = target + ".E01";
  std::vector<uint8_t> image = test::ReadFileBytes(s.e01);
  // The largest file first: its middle chunk (8 KiB) holds nothing else.
  const Json recovered = test::ParseJson(out);
  std::vector<const Json*> files;
  for (const Json& f : recovered["files"].arr) files.push_back(&f);
  std::stable_sort(files.begin(), files.end(), [](const Json* a, const Json* b) { return (*a)["size"].num > (*b)["size"].num; });
  for (const Json* file : files) {
    const Json& f = *file;
    if (f["status"].str != "ok" || f["state"].str != "intact" || f["size"].U64() < 4096) continue;
    const std::vector<uint8_t> bytes = test::ReadFileBytes(f["path"].str);
    const auto mid = bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2);
    const auto at = std::search(image.begin(), image.end(), mid, mid + 64);
    if (at == image.end() || std::search(at + 1, image.end(), mid, mid + 64) != image.end()) continue;
    const uint64_t pos = static_cast<uint64_t>(at - image.begin()) + 32;
    test::PatchFile(s.e01, pos, {static_cast<uint8_t>(image[pos] ^ 0xFF)});
    s.name = f["name"].str;
    return s;
  }
  ADD_FAILURE() << "no deleted file of " << fixture << " lies once in the E01";
  return s;
}

const Json* FileNamed(const Json& doc, const std::string& name) {
  for (const Json& f : doc["files"].arr)
    if (f["name"].str == name) return &f;
  return nullptr;
}

bool NamesAReadError(const Json& doc) {
  for (const Json& p : doc["problems"].arr)
    if (p["status"].str == "read error" && p["position"].type == Json::kNumber) return true;
  return false;
}

TEST(ContainerReadErrors, AFileOverAnE01ChunkWhoseChecksumFailsIsNeitherListedIntactNorRecoveredOk) {
  if (!HaveEwfacquire()) GTEST_SKIP() << "needs ewfacquire";
  for (const char* fixture : {"ntfs/ntfs-basic.img", "fat/fat32-c512.img", "exfat/exfat-tree.img"}) {
    SCOPED_TRACE(fixture);
    const std::string dir = test::TempDir(std::string("e01-bad-chunk-") + fs::path(fixture).stem().string());
    const Spoilt s = MakeSpoilt(fixture, dir);
    if (s.name.empty()) continue;

    std::string out, err;
    int rc = test::RunCommand({TAVRIN_CLI_PATH, "scan", "--json", s.e01}, &out, &err);
    EXPECT_EQ(rc, 0) << err;
    const Json scan = test::ParseJson(out);
    const Json* listed = FileNamed(scan, s.name);
    ASSERT_NE(listed, nullptr) << out;
    EXPECT_EQ((*listed)["state"].str, "damaged") << s.name;
    EXPECT_FALSE(scan["complete"].b);
    EXPECT_TRUE(NamesAReadError(scan)) << "the spoilt chunk is not among the scan's problems";

    rc = test::RunCommand({TAVRIN_CLI_PATH, "recover", "--json", "--to", dir + "/out", s.e01}, &out, &err);
    EXPECT_EQ(rc, 3) << err;
    const Json rec = test::ParseJson(out);
    const Json* row = FileNamed(rec, s.name);
    ASSERT_NE(row, nullptr) << out;
    // Written with the chunk as zeros, or not made when nothing of it reads.
    EXPECT_TRUE((*row)["status"].str == "damaged" || (*row)["status"].str == "unreadable") << (*row)["status"].str;
    EXPECT_NE((*row)["state"].str, "intact");
    // The summary's counts by state do not call the file intact.
    uint64_t intact = 0;
    for (const Json& f : rec["files"].arr)
      intact += f["state"].str == "intact" && (f["status"].str == "ok" || f["status"].str == "damaged");
    EXPECT_EQ(rec["states"]["intact"].U64(), intact) << out;
    EXPECT_FALSE(rec["complete"].b);
    EXPECT_TRUE(NamesAReadError(rec));
  }
}

// The qcow2 fixture cut short: the clusters of the NTFS partition's later
// files lie past the new end, and the library fails their reads.
TEST(ContainerReadErrors, FilesOfAQcow2CutShortAreNotListedIntact) {
  const std::string image = test::FixtureCopy("disk/gpt-disk.qcow2", "cut-short.qcow2");
  fs::resize_file(image, 450000);
  std::string out, err;
  ASSERT_EQ(test::RunCommand({TAVRIN_CLI_PATH, "scan", "--partition", "1", "--json", image}, &out, &err), 0) << err;
  const Json scan = test::ParseJson(out);
  EXPECT_FALSE(scan["complete"].b);
  EXPECT_TRUE(NamesAReadError(scan));
  const std::string dir = test::TempDir("qcow2-cut-short");
  test::RunCommand({TAVRIN_CLI_PATH, "recover", "--partition", "1", "--json", "--to", dir, image}, &out, &err);
  const Json rec = test::ParseJson(out);
  size_t notWhole = 0;
  for (const Json& row : rec["files"].arr) {
    if (row["status"].str == "ok") continue;
    ++notWhole;
    const Json* listed = FileNamed(scan, row["name"].str);
    ASSERT_NE(listed, nullptr) << row["name"].str;
    EXPECT_EQ((*listed)["state"].str, "damaged") << row["name"].str;
  }
  EXPECT_GT(notWhole, 0u) << "the cut reached no file: " << out;
}

}  // namespace
}  // namespace tavrin
