// The neutral view of what a scan found, the same for every file system and
// for carved files: folders under typed keys, and files that name their folder
// and carry the object that reads their bytes back. The result tree, the
// recovery walk, the results window, find and the command line all work on
// this view and nothing else.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <string>

#include "core/file_data.h"

namespace tavrin {

// A folder's key: which numbering it comes from, and its number there. Keys of
// different engines never collide (an MFT record number and a carved format
// id are told apart by their space).
struct FolderKey {
  enum Space : uint8_t {
    kCategory = 0,    // the tree's fixed items: deleted files, found files, by type
    kNtfsRecord = 1,  // an NTFS folder by its MFT record number
    kFatFolder = 2,   // a FAT or exFAT folder by its engine's running number
    kFormat = 3,      // a by-type folder of carved files, by format id
    kOldFolder = 4,   // a folder of an earlier file system met in free space
                      // (old NTFS record number, or an old exFAT folder)
  };
  uint8_t space = kCategory;
  uint64_t id = 0;

  static constexpr FolderKey Deleted() { return {kCategory, 0}; }
  static constexpr FolderKey Found() { return {kCategory, 1}; }
  static constexpr FolderKey ByType() { return {kCategory, 2}; }
  bool IsCategory() const { return space == kCategory; }
  auto operator<=>(const FolderKey&) const = default;
};

struct FolderKeyHash {
  size_t operator()(const FolderKey& k) const noexcept { return std::hash<uint64_t>()(k.id * 4 + k.space); }
};

struct FolderInfo {
  FolderKey parent;
  std::string name;  // UTF-8, as read from the volume (or made up for a lost folder)
  bool deleted = false;
  std::string writtenName;  // the name to make on disk when it differs from name
};

enum class FileKind : uint8_t { kNtfs, kFat, kExfat, kCarved };

// "ntfs", "fat32", "exfat", "carved": the names scripts see.
const char* FileKindName(FileKind kind);

// What the volume's own allocation said of a file's clusters at scan time.
enum class FileState : uint8_t {
  kUnknown = 0,            // nothing tells (the allocation map cannot be read)
  kIntact = 1,             // every cluster the file names is free
  kPartlyOverwritten = 2,  // some are in use now
  kOverwritten = 3,        // all are in use
};

// "intact", "partly overwritten", "overwritten", "unknown": the names scripts
// and reports see.
const char* FileStateName(FileState state);
// The states in the order filters, counts and reports give them.
inline constexpr FileState kFileStates[] = {FileState::kIntact, FileState::kPartlyOverwritten,
                                            FileState::kOverwritten, FileState::kUnknown};
// The state of a file of total clusters of which inUse are allocated now.
inline FileState StateOfCounts(uint64_t inUse, uint64_t total) {
  if (inUse == 0) return FileState::kIntact;
  return inUse >= total ? FileState::kOverwritten : FileState::kPartlyOverwritten;
}

constexpr uint64_t kNoOffset = ~uint64_t(0);
constexpr size_t kNoFile = ~size_t(0);

struct FoundFile {
  std::string name;          // UTF-8, as read from the volume
  FolderKey folder;          // where the tree lists it
  uint64_t size = 0;         // listed size
  uint64_t modified = 0;     // FILETIME-style ticks in local time; 0 when unknown
  FileKind kind = FileKind::kNtfs;
  uint8_t checked = 0;
  int32_t format = 0;        // carved files: the format id
  std::string writtenName;   // the name to write when it differs from name (FAT short names)
  FileState state = FileState::kUnknown;
  // Bytes of the file could not be read when the scan checked them (an image
  // chunk whose checksum failed): listed "damaged", its state no more
  // "intact" than unknown.
  bool unreadAtScan = false;
  // Volume byte offset of the file's first cluster (or of a carved file's
  // first byte); kNoOffset when it has none (resident, empty, sparse start).
  uint64_t firstByte = kNoOffset;
  // NTFS: the live file that owns the first reused cluster ("\Docs\new.pdf").
  std::string overwrittenBy;
  // Carved files: the index in the results of the deleted file whose first
  // cluster this file starts at; kNoFile when none.
  size_t sameAs = kNoFile;
  std::shared_ptr<FileData> data;

  const std::string& NameOnDisk() const { return writtenName.empty() ? name : writtenName; }
};

// The state a listing gives a file: "damaged" when the scan could not read
// all of its bytes, its state otherwise.
inline const char* ListedStateName(const FoundFile& f) {
  return f.unreadAtScan ? "damaged" : FileStateName(f.state);
}

}  // namespace tavrin
