// The one-file save and the writer itself: a target that is the scanned
// image under any name, the scanned device node or any device is refused; a
// file beside the image is not; each writer's digest is of its own bytes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/recovery.h"
#include "common/fixtures.h"
#include "platform/byte_source.h"
#include "platform/output_file.h"

namespace fs = std::filesystem;

namespace tavrin {
namespace {

DriveInfo ImageDrive(const std::string& path) {
  DriveInfo d;
  d.letter = 'N';
  d.path = path;
  d.isImage = true;
  return d;
}

struct SaveCase {
  const char* name;
  std::function<std::string(const std::string& dir, const std::string& image)> target;
  bool refused;
};

TEST(SaveTarget, TheImageUnderAnyNameAndAnyDeviceAreRefused) {
  std::string dir = test::TempDir("save-target");
  std::string image = dir + "/scanned.img";
  fs::copy_file(test::Fixture("ntfs/ntfs-basic.img"), image);
  const std::string before = test::Sha256File(image);
  const std::vector<SaveCase> cases = {
      {"the image itself", [](const std::string&, const std::string& img) { return img; }, true},
      {"a symlink to it",
       [](const std::string& d, const std::string& img) {
         fs::create_symlink(img, d + "/link.img");
         return d + "/link.img";
       },
       true},
      {"a hard link to it",
       [](const std::string& d, const std::string& img) {
         fs::create_hard_link(img, d + "/hard.img");
         return d + "/hard.img";
       },
       true},
      {"a character device", [](const std::string&, const std::string&) { return std::string("/dev/null"); }, true},
      {"a new file beside it", [](const std::string& d, const std::string&) { return d + "/new.txt"; }, false},
  };
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = c.target(dir, image);
    std::string why;
    EXPECT_EQ(TargetOnScannedDrive(ImageDrive(image), target, &why), c.refused) << why;
    if (c.refused) {
      EXPECT_FALSE(why.empty());
    }
  }
  EXPECT_EQ(test::Sha256File(image), before);
}

TEST(SaveTarget, TheScannedDeviceNodeAndItsFileSystemsAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a loop device";
  std::string dir = test::TempDir("save-device");
  std::string image = dir + "/scanned.img";
  fs::copy_file(test::Fixture("ntfs/ntfs-basic.img"), image);
  std::string loop;
  ASSERT_EQ(test::RunCommand({"losetup", "-f", "--show", image}, &loop), 0);
  while (!loop.empty() && loop.back() == '\n') loop.pop_back();
  struct Detach {
    std::string dev;
    ~Detach() {
      std::string ignored;
      test::RunCommand({"losetup", "-d", dev}, &ignored);
    }
  } detach{loop};
  struct stat st {};
  ASSERT_EQ(::stat(loop.c_str(), &st), 0);
  DriveInfo drive;
  drive.letter = 'N';
  drive.path = loop;
  drive.device = st.st_rdev;
  std::string why;
  EXPECT_TRUE(TargetOnScannedDrive(drive, loop, &why));
  // Scanning the loop device, the image it reads is the source too.
  EXPECT_TRUE(TargetOnScannedDrive(drive, image, &why)) << "the loop's backing file";
  EXPECT_FALSE(TargetOnScannedDrive(drive, dir + "/beside.txt", &why)) << why;
}

// The writer refuses the image whatever name it is reached by, while the
// image is open as a source, and never truncates it.
TEST(Writer, RefusesAnOpenSourceUnderAnyNameBeforeTruncating) {
  std::string dir = test::TempDir("writer-source");
  std::string image = dir + "/scanned.img";
  fs::copy_file(test::Fixture("ntfs/ntfs-basic.img"), image);
  fs::create_hard_link(image, dir + "/hard.img");
  const std::string before = test::Sha256File(image);
  int err = 0;
  auto src = FdByteSource::Open(image, &err);
  ASSERT_TRUE(src) << err;
  for (const std::string& name : {image, dir + "/hard.img"}) {
    OutputFile out;
    EXPECT_FALSE(out.Create(name)) << name;
    EXPECT_FALSE(out.Write("x", 1));
  }
  EXPECT_EQ(test::Sha256File(image), before);
  fs::remove(dir + "/hard.img");
  // With one name left, still the source.
  OutputFile out;
  EXPECT_FALSE(out.Create(image));
  EXPECT_EQ(test::Sha256File(image), before);
}

TEST(Writer, AFifoOrDeviceAtTheNameNeverBlocksAndIsNotWritten) {
  std::string dir = test::TempDir("writer-fifo");
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0644), 0);
  // A reader on the FIFO, so an open for writing would succeed.
  int reader = ::open((dir + "/fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  OutputFile out;
  EXPECT_FALSE(out.Create(dir + "/fifo"));
  char b;
  EXPECT_LE(::read(reader, &b, 1), 0);
  ::close(reader);
  int dirfd = ::open("/dev", O_RDONLY | O_DIRECTORY);
  EXPECT_FALSE(out.CreateAt(dirfd, "null", nullptr));
  ::close(dirfd);
}

// Two writers of one name at once: each digest is of that writer's bytes,
// not of whatever the file holds after both; small writes and large ones
// (hashed beside the write) in turn.
TEST(Writer, EachWriterReportsTheDigestOfItsOwnBytes) {
  std::string dir = test::TempDir("writer-digest");
  std::string path = dir + "/same.bin";
  std::vector<uint8_t> a(1 << 20), b(3 << 19);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 31 + i / 4099);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 17 + i / 70001);
  std::string da, db;
  auto write = [&](const std::vector<uint8_t>& bytes, std::string* digest) {
    OutputFile out;
    ASSERT_TRUE(out.Create(path));
    const size_t sizes[] = {4096, 1 << 18, 100, 70000};
    for (size_t at = 0, k = 0; at < bytes.size(); ++k) {
      const size_t n = std::min(sizes[k % 4], bytes.size() - at);
      ASSERT_TRUE(out.Write(bytes.data() + at, n));
      at += n;
    }
    ASSERT_TRUE(out.Close());
    *digest = out.Sha256Hex();
  };
  std::thread ta(write, std::cref(a), &da), tb(write, std::cref(b), &db);
  ta.join();
  tb.join();
  EXPECT_EQ(da, test::Sha256(a.data(), a.size()));
  EXPECT_EQ(db, test::Sha256(b.data(), b.size()));
}


// A file handed to the writing thread: what reached it is told afterwards, as
// the walk reports it. A whole file ending in a hole has its size, its time
// and its digest; on a target that fills up, the first refused write is
// named, the bytes before it counted, no digest given, and the caller's next
// write fails so it stops reading the file.
TEST(Writer, ALaterWriteTellsWhatReachedTheFile) {
  const std::string dir = test::TempDir("writer-later");
  std::vector<uint8_t> bytes(3 << 20);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 29 + i / 8191);
  const struct timespec when {1262304000, 500};  // 2010-01-01, kept to the nanosecond
  struct Folder {
    int fd;
    ~Folder() { ::close(fd); }
  };
  {
    Folder folder{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    OutputFile out;
    out.WriteLater();
    ASSERT_TRUE(out.CreateAt(folder.fd, "whole.bin", nullptr));
    out.KeepModified(when);
    // Read into the ring's room and handed over in two pieces, and bytes
    // from elsewhere, in turn.
    for (size_t at = 0, k = 0; at < bytes.size(); ++k) {
      size_t n = std::min<size_t>(700000, bytes.size() - at);
      if (k % 2 == 0) {
        uint8_t* room = out.ReadRoom(n);
        ASSERT_TRUE(room);
        n = std::min(n, out.ReadRoomSize());
        std::memcpy(room, bytes.data() + at, n);
        ASSERT_TRUE(out.Write(room, n / 2));
        ASSERT_TRUE(out.Write(room + n / 2, n - n / 2));
      } else {
        ASSERT_TRUE(out.Write(bytes.data() + at, n));
      }
      at += n;
    }
    ASSERT_TRUE(out.Skip(5000));
    ASSERT_TRUE(out.Close());
    ASSERT_TRUE(out.Later());
    const LaterWrite::Outcome o = out.Later()->Wait();
    std::vector<uint8_t> want = bytes;
    want.resize(bytes.size() + 5000, 0);
    EXPECT_EQ(o.error, 0);
    EXPECT_EQ(o.written, want.size());
    EXPECT_EQ(o.sha256, test::Sha256(want.data(), want.size()));
    EXPECT_EQ(test::ReadFileBytes(dir + "/whole.bin"), want);
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/whole.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, when.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, when.tv_nsec);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const std::string small = dir + "/small";
  fs::create_directories(small);
  ASSERT_EQ(std::system(("mount -t tmpfs -o size=1m tmpfs '" + small + "'").c_str()), 0);
  {
    Folder folder{::open(small.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    OutputFile out;
    out.WriteLater();
    ASSERT_TRUE(out.CreateAt(folder.fd, "full.bin", nullptr));
    bool refused = false;
    for (int round = 0; round < 400 && !refused; ++round) {
      refused = !out.Write(bytes.data(), 64 << 10);
      if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(round > 40 ? 5 : 0));
    }
    EXPECT_TRUE(refused) << "the caller never heard of the full target";
    EXPECT_EQ(out.Error(), ENOSPC);
    out.Close();
    const LaterWrite::Outcome o = out.Later()->Wait();
    EXPECT_EQ(o.error, ENOSPC);
    EXPECT_TRUE(o.sha256.empty());
    EXPECT_EQ(o.written, fs::file_size(small + "/full.bin"));
    EXPECT_LE(o.written, 1u << 20);
  }
  std::system(("umount '" + small + "'").c_str());
}

}  // namespace
}  // namespace tavrin
