// The tree of FAT32 entries found by a scan: folders with their subfolders and
// files, the root, and lost folders rebuilt from directory clusters met in
// free space. Objects are owned by the scan's FatScan (fat/fat_scan.h); folders
// refer to their children by plain pointers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/file_data.h"
#include "core/scan_results.h"

namespace tavrin {

using DirEntryImage = std::array<uint8_t, 32>;

// The 32-byte directory entry (see fat/FORMAT.md).
namespace dirent {
constexpr uint32_t kSize = 32;
constexpr uint32_t kName = 0;        // 8 bytes, then 3 of extension
constexpr uint32_t kExtension = 8;
constexpr uint32_t kAttributes = 11;
constexpr uint32_t kReserved = 12;   // case flags in bits 3 and 4
constexpr uint32_t kCreateTime = 14;
constexpr uint32_t kCreateDate = 16;
constexpr uint32_t kAccessDate = 18;
constexpr uint32_t kClusterHigh = 20;
constexpr uint32_t kWriteTime = 22;
constexpr uint32_t kWriteDate = 24;
constexpr uint32_t kClusterLow = 26;
constexpr uint32_t kFileSize = 28;

constexpr uint8_t kDeletedMarker = 0xE5;
constexpr uint8_t kKanjiE5 = 0x05;  // first byte 0x05 stores a real 0xE5
// Case flags in byte 12, as Windows NT and Linux write them for 8.3 names
// that are all lower case in their base or extension.
constexpr uint8_t kLowerBase = 0x08;
constexpr uint8_t kLowerExtension = 0x10;
constexpr uint8_t kAttrLabel = 0x08;
constexpr uint8_t kAttrDirectory = 0x10;
constexpr uint8_t kLongNameMask = 0x3F;
constexpr uint8_t kLongNameSlot = 0x0F;
// The order byte of the slot holding a long name's end.
constexpr uint8_t kLastLongNameSlot = 0x40;
// A long name takes at most 20 slots (255 units); more before one entry is
// debris, and only the last 20 are taken.
constexpr uint32_t kMaxLongNameSlots = 20;
}  // namespace dirent

// Folder loading follows entries that may point anywhere: no deeper than this.
constexpr uint32_t kMaxFolderDepth = 64;
// A FAT directory holds at most 65536 entries.
constexpr uint64_t kMaxDirectoryBytes = 65536ull * 32;

class FatScan;
class CVolumeAccess;

class CEntry {
 public:
  CEntry() { m_dirEntry.fill(0); }
  CEntry(const DirEntryImage& image, std::vector<uint8_t> longNameSlots, uint8_t inDeletedFolder);
  virtual ~CEntry() = default;

  // Names are UTF-8 here (bytes of the 8.3 image in the ANSI code page). The
  // short name is the name the entry stands for: its base without padding,
  // "." and the extension when there is one, each part lower case when its
  // case flag says so; "#" in place of a first character lost to the
  // deleted marker.
  virtual std::string GetShortName() const;
  // The 8.3 image as stored: 8 bytes, ".", 3 bytes, padding kept, "#" for
  // the deleted marker.
  std::string StoredShortName() const;
  // Empty when the entry has no long-name slots.
  virtual std::string GetLongName() const;
  virtual uint32_t GetEntrySpan() const { return (m_longNameCount + 1u) * 32u; }
  virtual std::string GetName() const;
  // The name a recovered file or folder gets on disk: GetName() without
  // trailing spaces and dots, as Windows writes names ("_" if nothing is left).
  std::string WrittenName() const;

  uint32_t FileSize() const;
  uint16_t WriteDate() const;
  uint16_t WriteTime() const;
  uint32_t FirstClusterOfImage() const;

  DirEntryImage m_dirEntry;
  std::vector<uint8_t> m_longNameEntries;  // m_longNameCount × 32 bytes, in disk order
  uint16_t m_longNameCount = 0;
  uint8_t m_inDeletedFolder = 0;
  // FAT12/FAT16: the cluster number is the low word only.
  uint8_t m_narrowClusters = 0;
};

class CFileEntry;

class CFolderEntry : public CEntry {
 public:
  CFolderEntry() = default;
  CFolderEntry(const DirEntryImage& image, std::vector<uint8_t> longNameSlots, uint32_t parentCluster,
               uint8_t inDeletedFolder);
  // The cluster the folder was found at: for a deleted folder, the one that
  // passed the "."/".." test (see LoadDeleted).
  virtual uint32_t GetFirstCluster() const { return m_resolvedCluster ? m_resolvedCluster : FirstClusterOfImage(); }
  // Reads the folder's directory data and adds its children; true when
  // something was kept.
  virtual bool Load();

  uint32_t m_parentCluster = 0;
  FatScan* m_scan = nullptr;  // the scan the folder belongs to
  std::vector<CFolderEntry*> m_subfolders;
  std::vector<CFileEntry*> m_files;
  uint8_t m_hasDeletedContent = 0;
  uint32_t m_depth = 0;  // levels below the root, to bound recursion
  uint32_t m_resolvedCluster = 0;  // set by LoadDeleted when a cluster passed

  // One walk of a tree (from the root, or from one lost folder): the first
  // clusters of the folders already loaded in it. A folder met again (an
  // entry pointing back at an ancestor, or a cross-link) is not loaded twice,
  // so no damaged directory can make the walk endless.
  struct Walk {
    std::unordered_set<uint64_t> loaded;
    // Folder clusters that could not be read, for the scan's problem list.
    std::vector<ScanProblem> problems;
  };
  std::shared_ptr<Walk> m_walk;

  // The entry loop over directory data (count entries of 32 bytes) from index
  // start: adds children, sets m_hasDeletedContent. With validate set (a
  // deleted folder) every entry must first pass IsValidDeletedEntry, else
  // nothing is added and the result is false.
  bool AddEntries(const uint8_t* data, uint64_t count, uint64_t start, bool validate);
  // True when the folder lies in a deleted or lost folder, or is deleted.
  bool IsInDeletedTree() const;
};

class CRootFolder : public CFolderEntry {
 public:
  explicit CRootFolder(FatScan* scan) { m_scan = scan; }
  std::string GetName() const override { return "ROOT"; }
  uint32_t GetFirstCluster() const override;
};

// A lost folder: one directory cluster found by the signature scan.
class CRawFolder : public CFolderEntry {
 public:
  CRawFolder(FatScan* scan, const uint8_t* clusterData, uint64_t cluster);
  // A new number ("dir%d") at every call, until an entry naming the folder
  // is met: then that entry's name.
  std::string GetName() const override;
  uint32_t GetFirstCluster() const override { return static_cast<uint32_t>(m_cluster); }
  bool Load() override;

  const uint8_t* m_clusterData;  // valid only during the Load the scan calls at once
  uint64_t m_cluster;
  // Hung under the folder whose entry names it: listed there, with that
  // entry's name, and not among the lost folders.
  bool m_placed = false;
  // A later cluster of a folder (no "." entry), not its start.
  bool m_piece = false;
  // The parent its ".." entry names (0: the root); kNoParent without one.
  static constexpr uint64_t kNoParent = ~uint64_t(0);
  uint64_t m_dotdot = kNoParent;
  // Hangs this folder under owner with the name of owner's entry (image and
  // long-name slots) that names it.
  void PlaceUnder(CFolderEntry& owner, const DirEntryImage& image, const std::vector<uint8_t>& slots,
                  uint16_t slotCount);

  // Takes one more cluster of this folder's entries (met apart from the
  // first); true when the folder holds something found.
  bool Append(const uint8_t* data, uint32_t size);
  // True once the end marker was met: nothing more belongs to the folder.
  bool Ended() const { return m_ended; }

 private:
  // Adds the entries of data, after the long-name slots left over at the end
  // of the last cluster; keeps the slots left over at its own end.
  void AddOwnEntries(std::vector<uint8_t> data, uint64_t start);
  std::vector<uint8_t> m_tail;
  bool m_ended = false;
  static constexpr size_t kMaxFolderBytes = 65536 * 32;
  // Appends the clusters the folder goes on in when its chain is gone.
  void ReadOnward(std::vector<uint8_t>& data);
};

class CFAT32VolumeAccess;

class CFileEntry : public FileData, public CEntry {
 public:
  CFileEntry(const DirEntryImage& image, std::vector<uint8_t> longNameSlots, uint8_t inDeletedFolder);
  Open Prepare(uint64_t* size) override;
  size_t Read(uint64_t offset, uint8_t* buf, size_t n) override;
  virtual uint32_t GetFirstCluster() const { return FirstClusterOfImage(); }

  CFAT32VolumeAccess* m_volume = nullptr;  // the volume it was listed on
  // When set, the file is read along these clusters (a chain the second FAT
  // still holds) instead of the run from its first cluster.
  std::vector<uint32_t> m_chain;
};

// A name as it is written to disk (see CEntry::WrittenName).
std::string WrittenNameOf(std::string name);

// Builds a child of folder from a directory entry and the L long-name slots
// before it; true when it was kept (added to the folder).
bool AddFile(CFolderEntry& folder, const uint8_t* longNameBlock, uint32_t longNameCount, const uint8_t* entry);
bool AddSubfolder(CFolderEntry& folder, const uint8_t* longNameBlock, uint32_t longNameCount, uint64_t parentCluster,
                  const uint8_t* entry);
// Loads a folder that is deleted or lies in a deleted folder. Its cluster is
// the entry's full 32-bit number or, failing the "."/".." test there, the
// low word alone.
bool LoadDeleted(CFolderEntry& folder);

// Tests of directory data (32 bytes at entry), shared by folder loading and
// the signature scan.
bool IsDotOrLabelEntry(const uint8_t* entry);
// Sanity of the date and time fields; an entry created after maxYear fails.
// Without maxYear the limit is the current year.
bool IsPlausibleEntry(const uint8_t* entry);
bool IsPlausibleEntry(const uint8_t* entry, int maxYear);
int CurrentYear();
// volume: the volume the entry was read from; cluster numbers are checked
// against it.
bool IsValidDeletedEntry(const uint8_t* entry, CVolumeAccess* volume);
// True when a cluster holds nothing but folder entries (at least a few) and
// does not start a folder: a later cluster of a folder whose chain is gone.
bool IsFolderContinuation(const uint8_t* data, uint32_t clusterSize, CVolumeAccess* volume);
// True when data (one cluster) looks like the first cluster of a FAT directory
// whose "." entry names cluster.
bool IsDirectoryCluster(const uint8_t* data, uint32_t clusterSize, uint64_t cluster);

}  // namespace tavrin
