// A deleted sparse file comes back sparse: its holes are skipped on the
// target, not written as zeros, so a 1 GiB file with a few bytes of data fits
// a target of a few MiB. A file whose stored bytes cannot fit the target is
// refused before a byte is written, with the reason.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/fixtures.h"

namespace fs = std::filesystem;

namespace tavrin {
namespace {

bool Have(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}
// A group, so that a pipe inside still feeds the next command.
int Sh(const std::string& line) { return std::system(("{ " + line + "; } </dev/null >/dev/null 2>&1").c_str()); }

constexpr uint64_t kSparseSize = 1ull << 30;
constexpr uint64_t kDataAt = 300ull << 20;

// An NTFS volume (made here: the holes are what ntfs-3g makes of a file
// extended by truncate) with two deleted files: sparse.bin, 1 GiB with
// "HEAD" at 300 MiB and "TAIL" at its end, and dense.bin, 8 MiB of bytes.
bool MakeVolume(const std::string& dir, std::string* image) {
  *image = dir + "/vol.img";
  const std::string mnt = dir + "/mnt";
  fs::create_directories(mnt);
  if (Sh("truncate -s 32M '" + *image + "' && mkntfs -F -Q -q '" + *image + "'") != 0) return false;
  if (Sh("ntfs-3g '" + *image + "' '" + mnt + "'") != 0) return false;
  const std::string sparse = mnt + "/sparse.bin";
  bool ok = Sh("truncate -s " + std::to_string(kSparseSize) + " '" + sparse + "'") == 0;
  ok = ok && Sh("printf HEAD | dd of='" + sparse + "' bs=1 seek=" + std::to_string(kDataAt) + " conv=notrunc") == 0;
  ok = ok && Sh("printf TAIL | dd of='" + sparse + "' bs=1 seek=" + std::to_string(kSparseSize - 4) + " conv=notrunc") == 0;
  ok = ok && Sh("yes tavrin | head -c 8M > '" + mnt + "/dense.bin'") == 0;
  // Deleted in a later mount, as a user would: a file removed in the mount
  // that wrote it may lose its size first.
  ok = Sh("umount '" + mnt + "'") == 0 && ok;
  if (!ok || Sh("ntfs-3g '" + *image + "' '" + mnt + "'") != 0) return false;
  ok = Sh("rm '" + sparse + "' '" + mnt + "/dense.bin'") == 0;
  return Sh("umount '" + mnt + "'") == 0 && ok;
}

TEST(SparseOutput, HolesAreSkippedAndAFileThatCannotFitIsRefusedFirst) {
  if (::geteuid() != 0 || !Have("mkntfs") || !Have("ntfs-3g")) GTEST_SKIP() << "needs root, mkntfs and ntfs-3g";
  const std::string dir = test::TempDir("sparse-output");
  std::string image;
  ASSERT_TRUE(MakeVolume(dir, &image));
  const std::string target = dir + "/t";
  fs::create_directories(target);
  ASSERT_EQ(Sh("mount -t tmpfs -o size=6m tmpfs '" + target + "'"), 0);
  struct Unmount {
    std::string point;
    ~Unmount() { Sh("umount '" + point + "'"); }
  } unmount{target};
  std::string out, err;
  int rc = test::RunCommand({TAVRIN_CLI_PATH, "recover", "--letter", "S", "--json", "--to", target, image}, &out, &err);
  test::Json doc = test::ParseJson(out);
  std::map<std::string, test::Json> byName;
  for (const test::Json& f : doc["files"].arr) byName[f["name"].str] = f;
  ASSERT_TRUE(byName.count("sparse.bin") && byName.count("dense.bin")) << out;

  const test::Json& sparse = byName["sparse.bin"];
  EXPECT_EQ(sparse["status"].str, "ok") << out;
  const std::string path = sparse["path"].str;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kSparseSize);
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 1u << 20) << "the holes were written";
  std::ifstream in(path, std::ios::binary);
  char head[4] = {}, tail[4] = {}, zero[4] = {1, 1, 1, 1};
  in.seekg(static_cast<std::streamoff>(kDataAt));
  in.read(head, 4);
  in.seekg(static_cast<std::streamoff>(kSparseSize - 4));
  in.read(tail, 4);
  in.seekg(1 << 20);
  in.read(zero, 4);
  EXPECT_EQ(std::string(head, 4), "HEAD");
  EXPECT_EQ(std::string(tail, 4), "TAIL");
  EXPECT_EQ(std::string(zero, 4), std::string(4, '\0'));
  EXPECT_EQ(sparse["sha256"].str, test::Sha256File(path));

  const test::Json& dense = byName["dense.bin"];
  EXPECT_EQ(dense["status"].str, "target failed") << out;
  EXPECT_EQ(dense["size"].U64(), 0u);
  EXPECT_EQ(rc, 3) << err;
  test::Json report = test::LoadJsonFile(doc["report"]["json"].str);
  bool named = false;
  for (const test::Json& f : report["files"].arr)
    if (f["path"].str.find("dense.bin") != std::string::npos)
      named = f["why"].str.find("free") != std::string::npos;
  EXPECT_TRUE(named) << "the refusal gives no reason";
}

}  // namespace
}  // namespace tavrin
