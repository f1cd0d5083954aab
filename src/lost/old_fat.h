// Folders of an earlier FAT file system met in the free space of a volume
// that is not FAT now (a FAT32 card formatted as exFAT, a FAT volume whose
// boot sectors are gone). A folder's first cluster starts with its "." entry,
// which names that cluster, and its ".." entry, which names its parent's: the
// old cluster size and data area follow from where two or more of them lie.
// Later clusters of a folder, met apart from its first one, go on the folder
// still open before them (a growing folder takes the next free cluster after
// the files written meanwhile); the old FAT is gone, so files are read
// contiguous from their first cluster.
#pragma once

#include <cstdint>
#include <vector>

#include "core/scan_results.h"
#include "platform/byte_source.h"

namespace tavrin {

class AllocationNow;

class OldFatFolders {
 public:
  // Bounds on what one scan keeps: folder starts and sectors of folder
  // entries met apart from them.
  static constexpr size_t kMaxStarts = 1000000;
  static constexpr size_t kMaxPieces = 4000000;

  // Old cluster N lies at byte base + N * clusterSize of the volume.
  struct Geometry {
    uint32_t clusterSize = 0;  // 0: not known
    int64_t base = 0;
  };

  // Looks at every sector of a free unit (units come in volume order). True
  // when the unit starts with a folder's first cluster (it is not carved).
  bool Claim(const uint8_t* data, uint32_t size, uint64_t offset);
  // The geometry most folder starts agree on.
  Geometry Infer() const;
  // Lists the old files under the found files, each judged against now.
  // placeholders: the running number of made-up folder names (dir1, ...),
  // shared with the other old structures. Returns the number of files.
  uint64_t List(ScanResults& results, const AllocationNow& now, const VolumeHandle& source, uint32_t* placeholders);

  size_t Starts() const { return m_starts.size(); }

 private:
  struct Start {
    uint64_t offset;
    uint32_t cluster, parent;
  };
  std::vector<Start> m_starts;
  std::vector<uint64_t> m_pieces;  // sectors that begin with folder entries and start no folder
  uint64_t m_dropped = 0;
  int m_maxYear = 0;
};

}  // namespace tavrin
