// The failing test disk (tests/faultdisk, FUSE) under the command line: the
// copy to an image with its map, GNU ddrescue reading that map and the other
// way round, and a universal recovery of a disk with bad ranges. Skipped,
// with the reason, where FUSE cannot be used.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "common/fixtures.h"
#include "platform/rescue_map.h"

namespace tavrin {
namespace {

constexpr uint64_t kSs = 512;

// Returns the command's exit status, or -1 when it did not exit normally (for example, killed by a
// signal), so a check against 0 or 1 counts a signal as failure.
int Shell(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// One running fault_disk: the image served as <dir>/mnt/disk.
class FaultDisk {
 public:
  // Acts only when a child was started and not already reaped. It unmounts first, then stops the
  // child and waits for it so no stale mount or zombie remains.
  ~FaultDisk() {
    if (m_pid <= 0) return;
    Shell("fusermount3 -u '" + m_mnt + "' 2>/dev/null");
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
  }
  // Empty when it serves; the reason otherwise.
  std::string Start(const std::string& dir, const std::string& image, const std::string& table) {
    // The checks go from cheapest to dearest: an empty program path means the build has no FUSE
    // disk, then /dev/fuse must open, and only then is a child forked.
    const std::string program = TAVRIN_FAULT_DISK_PATH;
    if (program.empty()) return "built without libfuse3";
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) return "/dev/fuse cannot be opened here";
    ::close(fuse);
    m_mnt = dir + "/mnt";
    ::mkdir(m_mnt.c_str(), 0755);
    const std::string tablePath = dir + "/faults.txt";
    std::ofstream(tablePath) << table;
    // The image's size is taken now so the wait below can tell when the served disk is ready.
    struct stat img {};
    ::stat(image.c_str(), &img);
    // The child runs fault_disk in the foreground ("-f"), so m_pid is the serving process itself
    // and the destructor's SIGTERM reaches it. Its stdout and stderr go to the log named in the
    // failure reason.
    m_pid = ::fork();
    if (m_pid == 0) {
      const int log = ::open((dir + "/fault_disk.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::execl(program.c_str(), program.c_str(), image.c_str(), tablePath.c_str(), m_mnt.c_str(), "-f", nullptr);
      // Reached only if execl fails. _exit leaves without running the parent's copied atexit
      // handlers or stream flushes.
      _exit(127);
    }
    // Polls up to 100 times, 50 ms apart (about 5 s). The disk counts as served once <mnt>/disk
    // exists with the image's exact size.
    for (int i = 0; i < 100; ++i) {
      struct stat st {};
      if (::stat(Disk().c_str(), &st) == 0 && st.st_size == img.st_size) return "";
      // WNOHANG reaps a child that has already ended. m_pid is then cleared so the destructor
      // neither unmounts nor waits on it.
      if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        m_pid = 0;
        return "the FUSE mount failed (see " + dir + "/fault_disk.log)";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The child may still be running here; the destructor unmounts and stops it.
    return "the FUSE disk did not appear";
  }
  std::string Disk() const { return m_mnt + "/disk"; }

 private:
  pid_t m_pid = 0;
  std::string m_mnt;
};

// A macro rather than a function because GTEST_SKIP returns only from the enclosing test body.
// do/while(0) makes it one statement.
#define START_OR_SKIP(disk, dir, image, table)                        \
  do {                                                                \
    const std::string why_ = (disk).Start(dir, image, table);         \
    if (!why_.empty()) GTEST_SKIP() << "no failing test disk: " << why_; \
  } while (0)

// A patterned image of `sectors` sectors.
void MakeImage(const std::string& path, uint64_t sectors) {
  // Byte i holds i*13 + i/512. Since 512*13 is a multiple of 256, offset j of sector s is (j*13 +
  // s) mod 256: each sector is its neighbour shifted by one, so a sector copied to the wrong place
  // shows.
  std::vector<uint8_t> bytes(sectors * kSs);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13 + i / kSs);
  test::WriteFileBytes(path, bytes);
}

// Requires the map to exist and to have no byte left as '?', '/' or '*' (untried, unscraped,
// untrimmed in the ddrescue map format). It returns the blocks marked '-', the bad ones.
std::vector<RescueMap::Block> BadBlocks(const std::string& mapPath, uint64_t size) {
  RescueMap map;
  bool exists = false;
  std::string error;
  EXPECT_TRUE(LoadRescueMap(mapPath, size, &map, &exists, &error)) << error;
  EXPECT_TRUE(exists);
  EXPECT_EQ(map.BytesWith('?') + map.BytesWith('/') + map.BytesWith('*'), 0u);
  return map.WithStatus('-');
}

// The table's "bad" lines as (first sector, count). 16383 is the last sector of the 16384-sector
// image, so the end of the disk is tested too.
const std::vector<std::pair<uint64_t, uint64_t>> kBad = {{9, 1}, {2048, 64}, {5000, 17}, {12000, 3}, {16383, 1}};
// The slow and flaky ranges are not in kBad: the copy must still read them whole, so Expected
// keeps their bytes.
const char* kTable =
    "bad 9 1\nbad 2048 64\nbad 5000 17\nbad 12000 3\nbad 16383 1\n"
    "slow 300 4 20\nflaky 7000 2 1\n";

// The disk's bytes with the bad sectors zeroed.
std::vector<uint8_t> Expected(const std::string& image) {
  std::vector<uint8_t> want = test::ReadFileBytes(image);
  // The copy holds zeros where a sector could not be read. For example, {2048, 64} zeroes bytes
  // 1048576 up to 1081344.
  for (auto [first, count] : kBad) std::fill_n(want.begin() + first * kSs, count * kSs, 0);
  return want;
}

// The map must hold exactly the table's ranges, in order and none merged. For example, {5000, 17}
// must appear as pos 2560000, size 8704.
void ExpectBadBlocksAreTheTable(const std::vector<RescueMap::Block>& bad) {
  ASSERT_EQ(bad.size(), kBad.size());
  for (size_t i = 0; i < bad.size(); ++i) {
    EXPECT_EQ(bad[i].pos, kBad[i].first * kSs);
    EXPECT_EQ(bad[i].size, kBad[i].second * kSs);
  }
}

TEST(FaultDisk, ImageCopiesEveryReadableSectorAndItsMapIsTheTable) {
  const std::string dir = test::TempDir("faultdisk-image");
  const std::string image = dir + "/clean.img";
  // 16384 sectors of 512 bytes.
  MakeImage(image, 16384);  // 8 MiB
  FaultDisk disk;
  START_OR_SKIP(disk, dir, image, kTable);
  const std::string copy = dir + "/copy.img";
  const std::string cli = TAVRIN_CLI_PATH;
  ASSERT_EQ(Shell(cli + " image --to '" + copy + "' '" + disk.Disk() + "' 2>" + dir + "/image.err"), 0);
  EXPECT_EQ(test::ReadFileBytes(copy), Expected(image));
  ExpectBadBlocksAreTheTable(BadBlocks(copy + ".map", 16384 * kSs));
  // Run again: nothing left to copy, same result.
  ASSERT_EQ(Shell(cli + " image --to '" + copy + "' '" + disk.Disk() + "' 2>>" + dir + "/image.err"), 0);
  EXPECT_EQ(test::ReadFileBytes(copy), Expected(image));
  // A target on the source itself is refused; the source is untouched.
  EXPECT_EQ(Shell(cli + " image --to '" + image + "' '" + image + "' 2>/dev/null"), 1);
  // A map from GNU ddrescue is read, and ours is read by it.
  if (Shell("command -v ddrescue >/dev/null") != 0) return;
  // -n skips ddrescue's scraping phase, so its map still holds unfinished areas. Our copy below
  // must take that map up and finish it.
  const std::string other = dir + "/ddrescue.img";
  ASSERT_EQ(Shell("ddrescue -q -n '" + disk.Disk() + "' '" + other + "' '" + other + ".map' 2>/dev/null"), 0);
  ASSERT_EQ(Shell(cli + " image --to '" + other + "' '" + disk.Disk() + "' 2>>" + dir + "/image.err"), 0);
  EXPECT_EQ(test::ReadFileBytes(other), Expected(image));
  ExpectBadBlocksAreTheTable(BadBlocks(other + ".map", 16384 * kSs));
  // Now ddrescue reads our map and must leave the bad ranges exactly as the table says.
  ASSERT_EQ(Shell("ddrescue -q '" + disk.Disk() + "' '" + copy + "' '" + copy + ".map' 2>/dev/null"), 0);
  ExpectBadBlocksAreTheTable(BadBlocks(copy + ".map", 16384 * kSs));
}

TEST(FaultDisk, StoppedCopyGoesOnFromItsMap) {
  const std::string dir = test::TempDir("faultdisk-resume");
  const std::string image = dir + "/clean.img";
  MakeImage(image, 16384);
  FaultDisk disk;
  // Slow enough everywhere that the stop comes part-way.
  START_OR_SKIP(disk, dir, image, std::string(kTable) + "slow 0 16384 10\n");
  const std::string copy = dir + "/copy.img";
  // Appended stderr keeps both runs' messages in one file.
  const std::string cmd = std::string(TAVRIN_CLI_PATH) + " image --to '" + copy + "' '" + disk.Disk() + "' 2>>" +
                          dir + "/image.err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), nullptr);
    _exit(127);
  }
  // With every sector slow, 150 ms is meant to fall part-way through the copy.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // 130 is 128 + SIGINT, the stopped exit. The map must then show bytes still to do; otherwise the
  // copy finished first and must have exited 0.
  if (WEXITSTATUS(status) == 130) {
    RescueMap map;
    bool exists = false;
    std::string error;
    ASSERT_TRUE(LoadRescueMap(copy + ".map", 16384 * kSs, &map, &exists, &error)) << error;
    EXPECT_GT(map.BytesWith('?') + map.BytesWith('/'), 0u) << "the stop came after the end";
  } else {
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  // The second run resumes from the map and must end with the same image and map as an
  // uninterrupted copy.
  ASSERT_EQ(Shell(cmd), 0);
  EXPECT_EQ(test::ReadFileBytes(copy), Expected(image));
  ExpectBadBlocksAreTheTable(BadBlocks(copy + ".map", 16384 * kSs));
}

// A stop while one large file is written ends the run within a moment, not
// once the file is whole: the file keeps what was written, its row says
// "partial" with the bytes written, and the report and the disk agree.
TEST(FaultDisk, AStopInTheMiddleOfALargeFileEndsItThere) {
  if (::geteuid() != 0 || Shell("command -v mkntfs >/dev/null && command -v ntfs-3g >/dev/null") != 0)
    GTEST_SKIP() << "needs root, mkntfs and ntfs-3g";
  const std::string dir = test::TempDir("faultdisk-stop-in-file");
  const std::string image = dir + "/vol.img", mnt = dir + "/vol";
  ::mkdir(mnt.c_str(), 0755);
  // 48 MiB, half the 96 MiB volume.
  constexpr uint64_t kBig = 48ull << 20;
  // The file is written, the volume remounted, then the file deleted, so its bytes stay on disk as
  // a deleted file's data.
  ASSERT_EQ(Shell("truncate -s 96M '" + image + "' && mkntfs -F -Q -q '" + image + "' >/dev/null 2>&1 && ntfs-3g '" +
                  image + "' '" + mnt + "' && yes tavrin-big-file | head -c " + std::to_string(kBig) + " > '" + mnt +
                  "/big.bin' && umount '" + mnt + "' && ntfs-3g '" + image + "' '" + mnt + "' && rm '" + mnt +
                  "/big.bin' && umount '" + mnt + "'"),
            0);
  // Every read of the file's bytes is slow: written whole it takes seconds.
  const std::vector<uint8_t> bytes = test::ReadFileBytes(image);
  const std::string mark = "tavrin-big-file\ntavrin-big-file\n";
  const auto at = std::search(bytes.begin(), bytes.end(), mark.begin(), mark.end());
  ASSERT_NE(at, bytes.end());
  // The first sector holding the repeated text, taken as the start of the file's data.
  const uint64_t first = static_cast<uint64_t>(at - bytes.begin()) / kSs;
  FaultDisk disk;
  // Only the file's sectors, 98304 of them, are slow, at 40 each.
  START_OR_SKIP(disk, dir, image, "slow " + std::to_string(first) + " " + std::to_string(kBig / kSs) + " 40\n");

  const std::string target = dir + "/out", folder = target + "/N盘恢复的文件";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The JSON result on stdout is kept in a file for parsing after the stop.
    const int out = ::open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::execl(TAVRIN_CLI_PATH, TAVRIN_CLI_PATH, "recover", "--letter", "N", "--json", "--to", target.c_str(),
            disk.Disk().c_str(), nullptr);
    _exit(127);
  }
  // Stopped once the large file has its first bytes.
  struct stat st {};
  // Waits up to 6000 × 10 ms (60 s) for the recovered big.bin to have its first bytes.
  for (int i = 0; i < 6000 && !(::stat((folder + "/删除的文件/big.bin").c_str(), &st) == 0 && st.st_size > 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  const std::vector<uint8_t> outBytes = test::ReadFileBytes(dir + "/stdout");
  test::Json out = test::ParseJson(std::string(outBytes.begin(), outBytes.end()));
  ASSERT_TRUE(out.Has("files"));
  EXPECT_FALSE(out["complete"].b);
  // The report's path comes from the stdout JSON; both must say the run is incomplete.
  test::Json report = test::LoadJsonFile(out["report"]["json"].str);
  EXPECT_FALSE(report["complete"].b);
  bool seen = false;
  for (const test::Json& f : report["files"].arr) {
    if (f["path"].str.find("/big.bin") == std::string::npos) continue;
    seen = true;
    EXPECT_EQ(f["status"].str, "partial");
    EXPECT_EQ(f["expected"].num, static_cast<double>(kBig));
    EXPECT_LT(f["size"].num, static_cast<double>(kBig)) << "written whole before the stop was seen";
    ASSERT_EQ(::stat(f["path"].str.c_str(), &st), 0);
    // The report's size and hash must match what is actually on disk.
    EXPECT_EQ(static_cast<double>(st.st_size), f["size"].num);
    EXPECT_EQ(test::Sha256File(f["path"].str), f["sha256"].str);
    EXPECT_NE(f["why"].str.find("stopped"), std::string::npos) << f["why"].str;
  }
  EXPECT_TRUE(seen) << "no row for the file being written";
}

}  // namespace
}  // namespace tavrin
