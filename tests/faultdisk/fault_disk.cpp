// A failing disk for tests: serves an image file as the file "disk" of a FUSE
// mount, with sectors that fail (EIO), sectors that are slow and sectors that
// fail only sometimes, as a table says. Reads go straight to the handler
// (direct I/O), so each read of the program under test meets the faults.
//
//   fault_disk IMAGE TABLE MOUNTPOINT [-f] [-s] [-o opt,...]
//
// TABLE: one entry per line, numbers in 512-byte sectors, '#' starts a comment:
//   bad FIRST COUNT          every read touching these fails with EIO
//   slow FIRST COUNT MS      a read touching these takes MS milliseconds longer
//   flaky FIRST COUNT N      the first N reads touching each sector fail
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kSector = 512;

struct Entry {
  enum Kind { kBad, kSlow, kFlaky } kind;
  uint64_t first, count, param;
};

struct Disk {
  int fd = -1;
  uint64_t size = 0;
  std::vector<Entry> entries;
  std::mutex mutex;
  std::map<uint64_t, uint64_t> flakyReads;  // sector -> failed reads so far
};

Disk g_disk;

bool LoadTable(const char* path, std::vector<Entry>* out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string kind;
    Entry e{};
    if (!(words >> kind)) continue;
    if (!(words >> e.first >> e.count)) return false;
    if (kind == "bad") {
      e.kind = Entry::kBad;
    } else if (kind == "slow" || kind == "flaky") {
      e.kind = kind == "slow" ? Entry::kSlow : Entry::kFlaky;
      if (!(words >> e.param)) return false;
    } else {
      return false;
    }
    out->push_back(e);
  }
  return true;
}

int DiskGetattr(const char* path, struct stat* st, struct fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 2;
    return 0;
  }
  if (std::strcmp(path, "/disk") != 0) return -ENOENT;
  st->st_mode = S_IFREG | 0444;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(g_disk.size);
  return 0;
}

int DiskReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
                enum fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "disk", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int DiskOpen(const char* path, struct fuse_file_info* fi) {
  if (std::strcmp(path, "/disk") != 0) return -ENOENT;
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  fi->direct_io = 1;
  return 0;
}

int DiskRead(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info*) {
  const uint64_t off = static_cast<uint64_t>(offset);
  if (off >= g_disk.size) return 0;
  size = static_cast<size_t>(std::min<uint64_t>(size, g_disk.size - off));
  if (size == 0) return 0;
  const uint64_t first = off / kSector, last = (off + size - 1) / kSector;
  uint64_t delayMs = 0;
  bool fail = false;
  for (const Entry& e : g_disk.entries) {
    const uint64_t lo = std::max(first, e.first), hi = std::min(last, e.first + e.count - 1);
    if (e.count == 0 || lo > hi) continue;
    switch (e.kind) {
      case Entry::kBad: fail = true; break;
      case Entry::kSlow: delayMs = std::max(delayMs, e.param); break;
      case Entry::kFlaky: {
        std::lock_guard<std::mutex> lock(g_disk.mutex);
        for (uint64_t s = lo; s <= hi; ++s) {
          uint64_t& n = g_disk.flakyReads[s];
          if (n < e.param) {
            ++n;
            fail = true;
          }
        }
        break;
      }
    }
  }
  if (delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  if (fail) return -EIO;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(g_disk.fd, buf + done, size - done, static_cast<off_t>(off + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(done);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s IMAGE TABLE MOUNTPOINT [fuse options]\n", argv[0]);
    return 2;
  }
  g_disk.fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (g_disk.fd < 0 || ::fstat(g_disk.fd, &st) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  g_disk.size = static_cast<uint64_t>(st.st_size);
  if (!LoadTable(argv[2], &g_disk.entries)) {
    std::fprintf(stderr, "%s: not a fault table\n", argv[2]);
    return 1;
  }
  static fuse_operations ops{};
  ops.getattr = DiskGetattr;
  ops.readdir = DiskReaddir;
  ops.open = DiskOpen;
  ops.read = DiskRead;
  std::vector<char*> args{argv[0], argv[3]};
  for (int i = 4; i < argc; ++i) args.push_back(argv[i]);
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
