// The drive table: what stands for drive letters here. Block devices found
// under /sys/class/block and image files named by the user each get a letter,
// and every engine opens its volume by that letter.
//
// Letter order (fixed): block devices sorted by kernel name (disks before
// their partitions, sda before sdb, nvme0n1 before nvme0n1p1) take C, D, E...;
// image files follow in the order they were added. An image file that holds a
// partition table is a drive of its own (the whole disk) followed by one
// drive per partition, in the table's order, then one per volume the search
// found that the table does not list (in disk order). Optical, floppy, RAM and
// zram devices are left out, as are devices of size 0. Letters run from C to Z;
// partitions past Z are drives without a letter (letter 0), reached by their
// number, which take a letter when chosen.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/byte_source.h"
#include "platform/image_source.h"
#include "platform/partitions.h"

namespace tavrin {

struct DriveInfo {
  char letter = 0;
  std::string path;        // /dev/sda1 or the image file
  std::string fsName;      // "NTFS", "FAT32", "FAT16", "exFAT", ... or empty
  std::string label;       // volume label when the probe gives one
  uint64_t size = 0;       // bytes; 0 when it could not be read
  bool removable = false;
  bool isImage = false;
  dev_t device = 0;        // st_rdev of a block device, 0 for an image
  VolumeHandle override;   // tests: a source used in place of opening path

  // Everything needed to open the drive's bytes (OpenDriveSource).
  ContainerKind container = ContainerKind::kRaw;  // how the image file is read
  int partition = 0;       // number in the image's partition table; 0: the whole image or device
  uint64_t offset = 0;     // partition: start in the image's media, bytes
  uint64_t length = 0;     // partition: bytes it holds (cut at the media's end)
  std::string partitionTable;  // whole image: "dos", "gpt", ... when it holds a partition table
  std::vector<PartitionEntry> partitions;  // whole image: its partitions, then the volumes found
  bool found = false;      // partition: found by the volume search, not in the table
  bool searched = false;   // whole image or device: the volume search ran
  std::string warning;     // said when the drive is opened (volume larger than its partition, ...)
  VolumeHandle media;      // an opened container, shared by the image and its partitions
};

class DriveTable {
 public:
  // Adds the block devices of this machine (idempotent).
  void AddBlockDevices();
  // Adds an image file or a block device path with its partitions and the
  // volumes the search finds; returns its letter, 0 when the table is full.
  // A wanted letter replaces any drive that had it.
  char Add(const std::string& path, char wanted = 0);
  // How Add searches for volumes: every sector (deep) or only the usual
  // partition starts; stop (may be null) ends a search early.
  void SetSearch(bool deep, const std::atomic<bool>* stop = nullptr,
                 std::function<void(uint64_t, uint64_t)> progress = nullptr) {
    m_deepSearch = deep;
    m_searchStop = stop;
    m_searchProgress = std::move(progress);
  }
  bool DeepSearch() const { return m_deepSearch; }
  // The drive of a partition gets a letter to be scanned under: wanted when
  // given (replacing any drive that had it), else a free one, else the
  // letter of its whole disk. Returns it, 0 when there is no such partition.
  char GiveLetter(const std::string& path, int partition, char wanted = 0);
  // Gives the drive with letter `from` the letter `to`, replacing any drive
  // that had it; returns `to`, or 0 when there is no drive `from`.
  char Reletter(char from, char to);
  // Tests: a drive served from any byte source.
  char AddSource(VolumeHandle source, const std::string& fsName, char wanted = 0);
  const DriveInfo* Find(char letter) const;
  // Reads of the drive go to source from now on (a device opened for us by
  // the system's disk service). False when there is no such drive.
  bool SetSource(char letter, VolumeHandle source);
  // The whole image or device (partition 0), or one partition of an image.
  const DriveInfo* FindPath(const std::string& path, int partition = 0) const;
  const std::vector<DriveInfo>& All() const { return m_drives; }
  void Clear() { m_drives.clear(); }

 private:
  char NextFreeLetter() const;
  void Put(DriveInfo info);
  // Reads the partition table of media and searches it for volumes: fills
  // d's table, name and partitions.
  void ReadTableAndSearch(DriveInfo& d, const VolumeHandle& media);
  // Reletter of one drive named by path and number (from may be 0).
  char Reletter(char from, char to, const std::string& path, int partition);
  std::vector<DriveInfo> m_drives;
  bool m_deepSearch = false;
  const std::atomic<bool>* m_searchStop = nullptr;
  std::function<void(uint64_t, uint64_t)> m_searchProgress;
};

DriveTable& Drives();

// Opens a drive's bytes read-only: the file or device, the media of an E01,
// qcow2, VHD/VHDX or VMDK container, and for a partition a window that ends
// where the partition ends. On failure returns null and writes a message a
// user understands (missing, permission denied, damaged container, ...).
VolumeHandle OpenDriveSource(const DriveInfo& drive, std::string* error);

// OpenDriveSource of the drive with the given letter.
VolumeHandle OpenDrive(char letter, std::string* error);

// File-system name by probing the device or image (libblkid), mapped to the
// names the engines compare: "NTFS", "FAT32", "FAT16", "FAT12", "exFAT", or
// the probe's own name in upper case; two signatures give both names joined by
// "+". Empty when nothing is recognised.
std::string ProbeFileSystem(const std::string& path, std::string* label = nullptr);

// What the udev database (/run/udev/data/b<major>:<minor>, readable by every
// user) records of a block device: the file system udev's own probe found.
struct UdevRecord {
  std::string fsType, fsVersion, label;
};
UdevRecord ParseUdevRecord(const std::string& text);
// The file-system name and label of a device the user may not read, from
// its udev record; empty when udev has none.
std::string UdevFileSystem(dev_t device, std::string* label, const std::string& udevData = "/run/udev/data");

// The file-system name of a drive as the dispatch sees it.
std::string DriveFileSystem(char letter);

}  // namespace tavrin
