// What a recovery must never write to, decided by identity rather than by
// path: a scanned image is its inode (whatever its name or hard link), a
// scanned device is its device number, and both reach further through what
// is built on them — the other partitions of the same disk, loop devices
// backed by them (however stacked), device-mapper holders, and FUSE file
// systems whose daemon reads them. Writing beside an image on the file system
// that holds it stays allowed: that cannot harm the image.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tavrin {

// Every open scan source registers its identity for as long as it is open;
// every guard refuses those even when nobody told it about them.
void RegisterOpenSource(const struct stat& st);
void UnregisterOpenSource(const struct stat& st);

class TargetGuard {
 public:
  TargetGuard() = default;
  TargetGuard(const TargetGuard& o);
  TargetGuard& operator=(const TargetGuard& o);

  // Seeds: a source path (image file or block device). Every source open in
  // this process is a seed as well, without being named. False with *why when
  // the path cannot be looked at.
  bool AddSourcePath(const std::string& path, std::string* why);
  void AddSourceStat(const struct stat& st);

  // A folder (or file) on the file system of device `dev` would land on a
  // source. Re-examines the machine for a device not seen before, so a mount
  // made after the guard was built is still caught.
  bool RefuseDevice(dev_t dev, std::string* why) const;
  // A target file, from fstat: not a regular file, a source itself, more
  // than one name, or on a refused device.
  bool RefuseFile(const struct stat& st, std::string* why) const;
  // A folder path that exists or will be made: its nearest existing folder.
  bool RefuseFolderPath(const std::string& path, std::string* why) const;

 private:
  struct Ident {
    dev_t dev;
    ino_t ino;
    bool operator<(const Ident& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
  };
  // Fills m_devs from the seeds: partitions, holders, loops, FUSE daemons,
  // until nothing more joins. Called with m_mutex held.
  void Close() const;
  bool ForbiddenStat(const struct stat& st) const;
  bool AddBlock(dev_t rdev, const std::string& why) const;

  std::set<Ident> m_inodes;                    // image files
  std::set<dev_t> m_blockSeeds;                // scanned block devices
  mutable std::set<Ident> m_allInodes;         // seeds and loop backing files below them
  mutable std::map<dev_t, std::string> m_devs;  // refused devices, with the reason
  mutable std::set<dev_t> m_safe;              // devices found harmless
  mutable bool m_closed = false;
  mutable std::mutex m_mutex;
};

}  // namespace tavrin
