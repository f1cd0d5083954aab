// The exFAT deleted-file walk: the directory tree from the root, every entry
// set whose in-use bits are cleared (a deleted file or folder), and everything
// inside deleted folders. The result is a plain structure; read a file's bytes
// back with ExfatFileData.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "exfat/exfat_volume.h"

namespace tavrin {

// A timestamp as the file entry stores it: local date and time with 2-second
// steps, a 10 ms increment, and the UTC offset (bit 7: valid; bits 0-6: signed
// quarter hours).
struct ExfatTime {
  uint32_t stamp = 0;
  uint8_t tenMs = 0;
  uint8_t utcOffset = 0;
  bool IsSet() const { return stamp != 0; }
  // The stored local time as a FILETIME (100 ns since 1601), with the 10 ms
  // increment; 0 when the fields are no date.
  uint64_t LocalFiletime() const;
  // Minutes east of UTC, when the offset is recorded.
  bool UtcOffsetMinutes(int* minutes) const;
};

struct ExfatFolder {
  std::string name;    // UTF-8
  int64_t parent = -1;  // index into folders; -1: the root
  bool deleted = false;  // the folder or one above it was deleted
  uint32_t firstCluster = 0;
  uint64_t size = 0;
  bool noFatChain = false;
};

struct ExfatFile {
  enum class Read : uint8_t {
    kNoFatChain,  // stored in one run (NoFatChain): read back whole
    kFatChain,    // used the FAT; its chain still adds up and is followed
    kContiguous,  // used the FAT, chain gone: read as the run from the first cluster
  };
  std::string name;     // UTF-8, from the name entries (up to 255 units)
  int64_t folder = -1;  // index into folders; -1: the root
  bool deleted = true;  // the set's own in-use bit is cleared
  bool inDeletedFolder = false;
  uint16_t attributes = 0;
  uint64_t size = 0;       // DataLength
  uint64_t validSize = 0;  // ValidDataLength: bytes past it read as zeros
  uint32_t firstCluster = 0;
  bool noFatChain = false;
  Read read = Read::kContiguous;
  // The first cluster is allocated again in the bitmap: the bytes there now
  // belong to something else.
  bool firstClusterInUse = false;
  ExfatTime created, modified, accessed;
};

struct ExfatScanResult {
  std::vector<ExfatFolder> folders;  // only folders that lead to something found
  std::vector<ExfatFile> files;
  uint64_t badChecksumSets = 0;  // sets passed over: checksum fails even with in-use bits set
  // Directory clusters that could not be read (their entries are not found),
  // at most kMaxUnreadableKept of them; unreadableDirClusters counts all.
  static constexpr size_t kMaxUnreadableKept = 10000;
  std::vector<uint32_t> unreadableDirClusters;
  uint64_t unreadableDirClusterCount = 0;
  uint64_t deletedFolders = 0;   // deleted folders whose cluster held entry sets
  bool usedBackupBoot = false;
  bool stopped = false;
};

struct ExfatScanOptions {
  const std::atomic<bool>* stop = nullptr;  // checked between directories
  std::function<void(uint64_t done)> progress;  // directories read so far
};

ExfatScanResult ScanExfat(ExfatVolume& volume, const ExfatScanOptions& options = {});

// For each of clusters (any order) held by a live file or folder, its path
// as the volume names it ("\\Docs\\new.pdf"; the root folder is "\\"): the
// live folders are read again, only when something is asked, until every
// cluster is named. Clusters no live entry holds are left out.
std::map<uint32_t, std::string> ExfatLiveOwners(ExfatVolume& volume, std::vector<uint32_t> clusters);

// The entry-set checksum over count entries, as it was when the set was
// written: with the in-use bit (0x80) of every entry's type set.
uint16_t ExfatSetChecksum(const uint8_t* entries, uint32_t count);

}  // namespace tavrin
