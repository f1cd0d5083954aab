/*
 * Decides whether writing to a proposed recovery target could touch a scan source. Seeds come from
 * AddSource* and from the process-wide registry of open sources: image inodes, and block devices
 * by number. Close expands the seeds into m_devs by walking sysfs block devices in two directions,
 * each walk repeated until no device joins. Downward it follows what the sources are built on.
 * Upward it follows partitions, holders, loop devices and FUSE mounts. RefuseDevice reruns Close
 * for any device not yet found harmless, and RefuseFile runs it only when it has not run since the
 * last seed.
 */
#include "platform/target_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace tavrin {

namespace {

// The identity of an open source as fstat gives it: the inode pair for a file, and rdev for a
// block device.
struct OpenSource {
  dev_t dev;
  ino_t ino;
  mode_t mode;
  dev_t rdev;
};

std::mutex g_openMutex;
std::vector<OpenSource> g_open;

// Returns a copy, so callers iterate without holding g_openMutex; Close calls this with m_mutex
// already held.
std::vector<OpenSource> OpenSources() {
  std::lock_guard<std::mutex> lock(g_openMutex);
  return g_open;
}

// Formats a device number as major:minor, e.g. 8:1, the form that sysfs and mountinfo use.
std::string DevText(dev_t d) { return std::to_string(major(d)) + ":" + std::to_string(minor(d)); }

std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Parses text like "8:1" into makedev(8, 1); returns false unless both numbers are present, and
// then leaves *out untouched.
bool ParseDev(const std::string& s, dev_t* out) {
  unsigned maj = 0, min = 0;
  if (std::sscanf(s.c_str(), "%u:%u", &maj, &min) != 2) return false;
  *out = makedev(maj, min);
  return true;
}

// One block device of /sys/class/block.
struct BlockDev {
  std::string name;
  dev_t dev = 0;
  dev_t disk = 0;  // the whole disk it belongs to (itself for a disk)
  bool isLoop = false;
  // holders are the devices built on this one; slaves are the devices this one is built on.
  std::vector<dev_t> holders, slaves;
};

// The first pass indexes every entry's device number by name, so the second pass can turn sysfs
// names (the disk's folder, holders, slaves) into numbers. Entries whose dev file does not parse
// are dropped, and unknown names are ignored.
std::vector<BlockDev> ListBlockDevices() {
  std::vector<BlockDev> out;
  std::map<std::string, dev_t> byName;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/sys/class/block", ec)) {
    BlockDev b;
    b.name = e.path().filename().string();
    if (!ParseDev(ReadLine(e.path().string() + "/dev"), &b.dev)) continue;
    byName[b.name] = b.dev;
    out.push_back(std::move(b));
  }
  for (BlockDev& b : out) {
    std::string base = "/sys/class/block/" + b.name;
    b.disk = b.dev;
    std::error_code e2;
    // A partition's canonical sysfs path lies inside its disk's folder, e.g. .../sda/sda1, so the
    // parent's name finds the disk; if that lookup fails, the device stays its own disk.
    if (fs::exists(base + "/partition", e2)) {
      fs::path canon = fs::canonical(base, e2);
      if (!e2) {
        auto it = byName.find(canon.parent_path().filename().string());
        if (it != byName.end()) b.disk = it->second;
      }
    }
    b.isLoop = fs::exists(base + "/loop/backing_file", e2);
    // rel[1], the character after the leading slash, tells the two folders apart: 'h' for
    // /holders, 's' for /slaves.
    for (const char* rel : {"/holders", "/slaves"}) {
      for (const auto& h : fs::directory_iterator(base + rel, e2)) {
        auto it = byName.find(h.path().filename().string());
        if (it != byName.end()) (rel[1] == 'h' ? b.holders : b.slaves).push_back(it->second);
      }
    }
  }
  return out;
}

// What a loop device reads: the backing file's identity, from the driver
// itself (the sysfs name may be stale), else from its recorded path.
bool LoopBacking(const BlockDev& b, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  // O_NOFOLLOW refuses a symlinked node. The fstat check then requires the opened node to be the
  // block device with this entry's number before the ioctl answer is trusted.
  int fd = ::open(("/dev/" + b.name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    struct stat self {};
    loop_info64 info {};
    bool ok = ::fstat(fd, &self) == 0 && S_ISBLK(self.st_mode) && self.st_rdev == b.dev &&
              ::ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
    ::close(fd);
    if (ok) {
      st->st_dev = static_cast<dev_t>(info.lo_device);
      st->st_ino = static_cast<ino_t>(info.lo_inode);
      st->st_rdev = static_cast<dev_t>(info.lo_rdevice);
      // A nonzero lo_rdevice means the loop reads a block device, so the result is shaped like a
      // stat of that node; otherwise it is shaped like a regular file's.
      st->st_mode = info.lo_rdevice ? S_IFBLK : S_IFREG;
      return true;
    }
  }
  // Used when the node cannot be opened or checked: stat the path that sysfs recorded, and give
  // false when it is empty or cannot be stat'd.
  std::string path = ReadLine("/sys/class/block/" + b.name + "/loop/backing_file");
  return !path.empty() && ::stat(path.c_str(), st) == 0;
}

// mountinfo escapes blanks and backslashes as octal.
std::string Unescape(const std::string& s) {
  // For example, "\040" becomes a space; a backslash without three octal digits after it is copied
  // as it is.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      if (std::sscanf(s.substr(i + 1, 3).c_str(), "%3o", &v) == 1) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

struct FuseMount {
  dev_t dev = 0;
  std::string mountPoint, source;
};

// Every mount's device by its id, and the FUSE mounts.
std::vector<FuseMount> ListMounts(std::map<std::string, dev_t>* devById) {
  // devById maps mountinfo's mount id, as text, to the mount's device; descriptors' mnt_id values
  // are looked up in it later.
  std::vector<FuseMount> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mountpoint options [optional...] - fstype source superopts
    std::istringstream ls(line);
    std::string id, parent, devs, root, point, field;
    ls >> id >> parent >> devs >> root >> point;
    // Skips the optional fields, whose count varies, up to the "-" that precedes the file system
    // type.
    while (ls >> field && field != "-") {
    }
    std::string type, source;
    ls >> type >> source;
    dev_t dev = 0;
    if (ParseDev(devs, &dev)) (*devById)[id] = dev;
    if (type != "fuse" && type != "fuseblk" && type.rfind("fuse.", 0) != 0) continue;
    FuseMount m;
    if (!ParseDev(devs, &m.dev)) continue;
    m.mountPoint = Unescape(point);
    m.source = Unescape(source);
    out.push_back(std::move(m));
  }
  return out;
}

// Processes holding /dev/fuse open: the daemons behind FUSE mounts.
// Where a descriptor points, read without asking its file system (a hung
// FUSE daemon must not hang the check): the link text, and the mount and
// inode from fdinfo.
std::string FdLink(const std::string& fdPath) {
  // readlink does not terminate its text, so the returned length bounds the string; an error gives
  // "".
  char buf[4096];
  ssize_t n = ::readlink(fdPath.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Lists each numeric /proc entry once if any of its descriptors links to /dev/fuse; processes
// whose fd folder cannot be opened are skipped.
std::vector<std::string> FuseDaemonPids() {
  std::vector<std::string> pids;
  DIR* proc = ::opendir("/proc");
  if (!proc) return pids;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (!fds) continue;
    bool daemon = false;
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      if (FdLink(fdDir + "/" + f->d_name) == "/dev/fuse") {
        daemon = true;
        break;
      }
    }
    ::closedir(fds);
    if (daemon) pids.push_back(e->d_name);
  }
  ::closedir(proc);
  return pids;
}

// The daemon's command-line arguments as absolute paths (relative ones
// against its working folder).
std::vector<std::string> DaemonArgs(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::error_code ec;
  fs::path cwd = fs::read_symlink("/proc/" + pid + "/cwd", ec);
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    std::string arg = all.substr(start, end - start);
    start = end + 1;
    // Empty arguments and options are skipped; an option's value still passes through and is only
    // compared against mount points.
    if (arg.empty() || arg[0] == '-') continue;
    fs::path p = arg[0] == '/' ? fs::path(arg) : cwd / arg;
    // Lexical only: resolving would ask the file systems, the FUSE one too.
    out.push_back(p.lexically_normal().string());
  }
  return out;
}

}  // namespace

// Each call adds an entry, so a source registered twice stays refused until it has been
// unregistered twice.
void RegisterOpenSource(const struct stat& st) {
  std::lock_guard<std::mutex> lock(g_openMutex);
  g_open.push_back({st.st_dev, st.st_ino, st.st_mode, st.st_rdev});
}

// Matches on device and inode only, and removes the first match; an unknown identity is ignored.
void UnregisterOpenSource(const struct stat& st) {
  std::lock_guard<std::mutex> lock(g_openMutex);
  for (auto it = g_open.begin(); it != g_open.end(); ++it) {
    if (it->dev == st.st_dev && it->ino == st.st_ino) {
      g_open.erase(it);
      return;
    }
  }
}

TargetGuard::TargetGuard(const TargetGuard& o) { *this = o; }

TargetGuard& TargetGuard::operator=(const TargetGuard& o) {
  // On self-assignment, scoped_lock would lock the same mutex twice.
  if (this == &o) return *this;
  std::scoped_lock lock(m_mutex, o.m_mutex);
  m_inodes = o.m_inodes;
  m_blockSeeds = o.m_blockSeeds;
  m_allInodes = o.m_allInodes;
  m_devs = o.m_devs;
  m_safe = o.m_safe;
  m_closed = o.m_closed;
  return *this;
}

bool TargetGuard::AddSourcePath(const std::string& path, std::string* why) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (why) *why = path + ": " + std::strerror(errno);
    return false;
  }
  AddSourceStat(st);
  return true;
}

// A block device seeds by the device it names (st_rdev); anything else seeds by its inode.
void TargetGuard::AddSourceStat(const struct stat& st) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (S_ISBLK(st.st_mode))
    m_blockSeeds.insert(st.st_rdev);
  else
    m_inodes.insert({st.st_dev, st.st_ino});
  // The cached verdicts depend on the seeds, so they are dropped and the next query runs Close
  // again.
  m_safe.clear();
  m_devs.clear();
  m_closed = false;
}

// Forbidden: a block node of a refused device, a source or loop-backing inode, or anything on a
// file system whose device is refused.
bool TargetGuard::ForbiddenStat(const struct stat& st) const {
  if (S_ISBLK(st.st_mode) && m_devs.count(st.st_rdev)) return true;
  if (m_allInodes.count({st.st_dev, st.st_ino})) return true;
  return m_devs.count(st.st_dev) != 0;
}

// Returns true only when rdev is new, which is what ends the fixed-point loops; the first reason
// recorded for a device is kept.
bool TargetGuard::AddBlock(dev_t rdev, const std::string& why) const {
  return m_devs.emplace(rdev, why).second;
}

// Rebuilds from scratch each time: m_devs and m_allInodes come from the seeds plus the sources
// registered at this moment.
void TargetGuard::Close() const {
  m_closed = true;
  m_devs.clear();
  m_allInodes = m_inodes;
  std::set<dev_t> seeds = m_blockSeeds;
  for (const OpenSource& s : OpenSources()) {
    if (S_ISBLK(s.mode))
      seeds.insert(s.rdev);
    else
      m_allInodes.insert({s.dev, s.ino});
  }
  const std::vector<BlockDev> blocks = ListBlockDevices();
  for (dev_t s : seeds) AddBlock(s, "it is the scanned device " + DevText(s));

  // Down from the sources: a scanned loop device reads its backing file (or
  // device), and that is the source as much as the loop is.
  for (bool grew = true; grew;) {
    grew = false;
    for (const BlockDev& b : blocks) {
      // Only refused devices pass refusal down to their slaves and backing store. The loop repeats
      // because a new device may itself be a loop or be built on others.
      if (!m_devs.count(b.dev)) continue;
      for (dev_t s : b.slaves) grew |= AddBlock(s, "the scanned device " + DevText(b.dev) + " is built on it");
      struct stat back {};
      if (b.isLoop && LoopBacking(b, &back)) {
        if (S_ISBLK(back.st_mode))
          grew |= AddBlock(back.st_rdev, "the scanned loop device " + b.name + " reads it");
        else
          grew |= m_allInodes.insert({back.st_dev, back.st_ino}).second;
      }
    }
  }

  std::map<std::string, dev_t> mountDev;
  std::vector<FuseMount> fuse = ListMounts(&mountDev);
  std::vector<std::string> daemons;
  // /proc is scanned for daemons only when there is a FUSE mount that could be tainted.
  if (!fuse.empty()) daemons = FuseDaemonPids();

  // Up: whatever is built on a source is refused, until nothing more joins.
  for (bool grew = true; grew;) {
    // Example: seeding sda refuses sda1 as on the same disk, then a holder of sda1, then a loop
    // whose backing file lies on that holder's file system. Each join sets grew for another round.
    grew = false;
    for (const BlockDev& b : blocks) {
      // Every partition of a refused disk, and the disk of a refused partition.
      if (m_devs.count(b.disk) && !m_devs.count(b.dev))
        grew |= AddBlock(b.dev, "it is on the same disk as the scanned drive");
      if (m_devs.count(b.dev) && !m_devs.count(b.disk))
        grew |= AddBlock(b.disk, "it holds the scanned drive");
      if (m_devs.count(b.dev))
        for (dev_t h : b.holders) grew |= AddBlock(h, "it is built on the scanned drive");
      struct stat back {};
      if (b.isLoop && !m_devs.count(b.dev) && LoopBacking(b, &back) && ForbiddenStat(back))
        grew |= AddBlock(b.dev, "the loop device " + b.name + " reads the scanned drive");
    }
    bool taintedUnplaced = false;
    std::set<std::string> taintedPoints;
    // The daemons are listed once, but their descriptors are re-read each round, since
    // ForbiddenStat widens as devices join.
    for (const std::string& pid : daemons) {
      bool tainted = false;
      std::string fdDir = "/proc/" + pid + "/fd";
      DIR* fds = ::opendir(fdDir.c_str());
      if (!fds) continue;
      while (dirent* f = ::readdir(fds)) {
        if (f->d_name[0] == '.') continue;
        std::string link = FdLink(fdDir + "/" + f->d_name);
        struct stat st {};
        // A device node lives in devtmpfs: safe to look at for its number.
        if (link.rfind("/dev/", 0) == 0 && ::stat(link.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && ForbiddenStat(st)) {
          tainted = true;
          break;
        }
        // Other descriptors are placed through fdinfo's mount id and inode number, without stat,
        // so a hung FUSE file system is never asked.
        std::ifstream info("/proc/" + pid + "/fdinfo/" + f->d_name);
        std::string key, value, mnt, ino;
        while (info >> key >> value) {
          if (key == "mnt_id:") mnt = value;
          if (key == "ino:") ino = value;
        }
        auto m = mountDev.find(mnt);
        if (m == mountDev.end() || ino.empty()) continue;
        std::memset(&st, 0, sizeof st);
        st.st_dev = m->second;
        st.st_ino = static_cast<ino_t>(std::strtoull(ino.c_str(), nullptr, 10));
        // Marked regular so that ForbiddenStat checks it only by inode and file-system device,
        // never as a block node.
        st.st_mode = S_IFREG;
        if (ForbiddenStat(st)) {
          tainted = true;
          break;
        }
        // Some file systems (btrfs subvolumes, overlay) give files another
        // device number than their mount's: off FUSE, the file is asked.
        bool onFuse = false;
        // The descriptor is stat'd through its /proc link only when the mount's device is not a
        // FUSE mount's.
        for (const FuseMount& fm : fuse) onFuse |= fm.dev == m->second;
        if (!onFuse && ::stat((fdDir + "/" + f->d_name).c_str(), &st) == 0 && ForbiddenStat(st)) {
          tainted = true;
          break;
        }
      }
      ::closedir(fds);
      if (!tainted) continue;
      // Which mount the daemon serves: the mount point among its arguments.
      // When none is, every FUSE mount is suspect.
      bool placed = false;
      // The arguments are lexically normalized, so the mount points are normalized the same way
      // before comparing; one daemon may match several points.
      for (const std::string& arg : DaemonArgs(pid)) {
        for (const FuseMount& m : fuse) {
          if (fs::path(m.mountPoint).lexically_normal().string() == arg) {
            taintedPoints.insert(m.mountPoint);
            placed = true;
          }
        }
      }
      // A tainted daemon whose mount cannot be placed taints every FUSE mount in this round.
      if (!placed) taintedUnplaced = true;
    }
    for (const FuseMount& m : fuse) {
      if (m_devs.count(m.dev)) continue;
      struct stat st {};
      // An absolute source path that exists, such as a fuseblk device node, is stat'd and checked
      // like any other target.
      bool sourceBad = !m.source.empty() && m.source[0] == '/' && ::stat(m.source.c_str(), &st) == 0 && ForbiddenStat(st);
      if (sourceBad || taintedUnplaced || taintedPoints.count(m.mountPoint))
        grew |= AddBlock(m.dev, "the FUSE file system at " + m.mountPoint + " reads the scanned drive");
    }
  }
}

// m_safe remembers devices found harmless so that repeated queries for them skip the rescan. Any
// other device reruns Close, so a mount made since the last query is seen.
bool TargetGuard::RefuseDevice(dev_t dev, std::string* why) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_safe.count(dev)) return false;
  Close();
  auto it = m_devs.find(dev);
  if (it == m_devs.end()) {
    m_safe.insert(dev);
    return false;
  }
  if (why) *why = it->second;
  return true;
}

bool TargetGuard::RefuseFile(const struct stat& st, std::string* why) const {
  // Devices, and anything else that is not a regular file, are refused before any lookup.
  if (!S_ISREG(st.st_mode)) {
    if (why) *why = S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) ? "it is a device" : "it is not a regular file";
    return true;
  }
  {
    // This scope releases m_mutex before RefuseDevice, which takes it again; std::mutex is not
    // recursive.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_closed) Close();
    bool source = m_inodes.count({st.st_dev, st.st_ino}) || m_allInodes.count({st.st_dev, st.st_ino});
    // The registry is read directly too, because a source opened after the last Close is not yet
    // in m_allInodes.
    for (const OpenSource& s : OpenSources()) source |= s.dev == st.st_dev && s.ino == st.st_ino;
    if (source) {
      if (why) *why = "it is the scanned image";
      return true;
    }
  }
  if (st.st_nlink != 1) {
    if (why) *why = "it has other names (hard links)";
    return true;
  }
  return RefuseDevice(st.st_dev, why);
}

bool TargetGuard::RefuseFolderPath(const std::string& path, std::string* why) const {
  std::error_code ec;
  // The path is made absolute against the working folder. The walk climbs to the first existing
  // ancestor or the root, e.g. /mnt/out/a/b checks /mnt/out when only that exists.
  fs::path p = fs::absolute(path, ec);
  while (!p.empty() && !fs::exists(p, ec) && p != p.root_path()) p = p.parent_path();
  struct stat st {};
  // When even that folder cannot be stat'd, the path is not refused.
  if (::stat(p.c_str(), &st) != 0) return false;
  return RefuseDevice(st.st_dev, why);
}

}  // namespace tavrin
