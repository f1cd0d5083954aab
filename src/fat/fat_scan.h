// One scan's FAT state: the volume the entry tree was read from, the objects
// of that tree, and the lost folders the signature scan rebuilt from directory
// clusters met in free space. Folders point at it; nothing of it is shared
// between scans.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/scan_results.h"
#include "fat/cluster_use.h"

namespace tavrin {

class CVolumeAccess;
class CFAT32VolumeAccess;
class CFolderEntry;
class CFileEntry;
class CRootFolder;
class CRawFolder;

class FatScan : public std::enable_shared_from_this<FatScan> {
 public:
  explicit FatScan(CVolumeAccess* volume) : m_volume(volume) {}

  CVolumeAccess* Volume() const { return m_volume; }
  // The FAT access when the volume is a FAT volume; null otherwise (lost
  // folders met on other volumes get no FAT operations).
  CFAT32VolumeAccess* Fat() const;

  template <typename T>
  T* Keep(std::shared_ptr<T> p) {
    m_objects.push_back(p);
    return p.get();
  }

  // Loads the root folder and the tree of deleted content below it.
  CRootFolder* LoadRoot();
  CRootFolder* Root() const { return m_root; }

  // Marks a directory cluster as represented; true when it was new.
  bool AddLostCluster(uint64_t cluster) { return m_lostClusters.insert(cluster).second; }
  bool IsLostCluster(uint64_t cluster) const { return m_lostClusters.count(cluster) != 0; }

  // The signature scan's question for each free unit: a FAT directory cluster
  // becomes a lost folder (when new and holding something) and is not carved.
  bool ClaimUnit(const uint8_t* data, uint32_t size, uint64_t unit);

  // Hands the tree to the results: the root's content under the deleted
  // files, lost folders under the found files. Each file gets the state of
  // its clusters in the FAT as it is now, and its first cluster's offset.
  void Emit(ScanResults& results);

  // A deleted file's chain is gone; it is read as the run of clusters from
  // its first one, so that run is what the FAT is asked about.
  FileState StateOf(const CFileEntry& file);
  // The volume byte offset (0 = the boot sector) of the file's first
  // cluster; kNoOffset for an empty file or a cluster not on the volume.
  uint64_t FirstByteOf(const CFileEntry& file);

  // Live files whose first cluster the FAT calls free (see AddFile): listed
  // under the found files, with a note among the problems.
  std::vector<CFileEntry*> m_liveOnFree;

  // A lost folder's entry names a folder not met yet at first cluster
  // `first`: when the signature scan meets a folder starting there, it is
  // hung under owner with that entry's name. The first entry naming a
  // cluster stands; at most kMaxNamedLater are kept.
  void NameLater(uint64_t first, CRawFolder* owner, const std::array<uint8_t, 32>& image,
                 const std::vector<uint8_t>& slots, uint16_t slotCount);

  std::vector<CFolderEntry*> m_lostFolders;
  uint32_t m_rawFolderCount = 0;  // names of lost folders: dir1, dir2, ...

 private:
  CVolumeAccess* m_volume;
  CRootFolder* m_root = nullptr;
  std::unordered_set<uint64_t> m_lostClusters;
  // Lost folders whose entries did not end (no end marker yet), the last
  // met last, each with whether it is listed: a later cluster of folder
  // entries goes on the last, as a growing folder takes the next free cluster
  // after the files written meanwhile.
  static constexpr size_t kMaxOpenFolders = 64;
  std::vector<std::pair<class CRawFolder*, bool>> m_openFolders;
  struct NamedLater {
    CRawFolder* owner;
    std::array<uint8_t, 32> image;
    std::vector<uint8_t> slots;
    uint16_t slotCount;
  };
  static constexpr size_t kMaxNamedLater = 1 << 20;
  std::unordered_map<uint64_t, NamedLater> m_namedLater;
  // Hangs a folder just met under the lost folder whose entry named it;
  // true when it was.
  bool PlaceNamed(CRawFolder& raw);
  ClusterUse m_use;  // taken from the FAT at the first StateOf
  bool m_useTaken = false;
  std::vector<std::shared_ptr<void>> m_objects;
};

// FAT date and time words (local time) as FILETIME-style ticks; 0 when the
// fields name no valid moment.
uint64_t FatTimeToTicks(uint16_t date, uint16_t time);

}  // namespace tavrin
