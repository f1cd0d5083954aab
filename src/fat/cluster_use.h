// Which clusters of a FAT, FAT32 or exFAT volume are allocated now, with a
// running count so that "how many of this run are in use" costs the same for
// a run of one cluster as for one of millions: a deleted entry may claim any
// size, and a volume may hold tens of thousands of such entries.
#pragma once

#include <cstdint>
#include <vector>

#include "core/cluster_bitmap.h"
#include "core/found_file.h"

namespace tavrin {

class ClusterUse {
 public:
  ClusterUse() = default;
  // Clusters 2 .. clusterCount + 1, as both formats number them; used(c)
  // answers for each once. Memory is about one bit a cluster: the caller
  // already holds the allocation map of that size.
  template <typename Used>
  ClusterUse(uint64_t clusterCount, Used used) {
    std::vector<uint8_t> bits((clusterCount + 7) / 8, 0);
    for (uint64_t i = 0; i < clusterCount; ++i)
      if (used(i + 2)) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    m_map = ClusterBitmap(std::move(bits), clusterCount);
  }
  // From an allocation bitmap as exFAT stores it (bit c - 2 for cluster c,
  // least significant first); bits past clusterCount are ignored.
  static ClusterUse FromBitmap(const std::vector<uint8_t>& bitmap, uint64_t clusterCount);

  bool Known() const { return m_map.Clusters() != 0; }
  // The state of a file stored as the run of clusters from first, of size
  // bytes (clusterSize each). A run reaching past the last cluster counts
  // only the clusters that exist: those past the end are not on the volume
  // to be taken. Unknown when first is not a cluster of the volume (a damaged
  // or stale entry: what it names cannot be judged) or nothing is known.
  FileState StateOfRun(uint64_t first, uint64_t size, uint32_t clusterSize) const;
  // The first cluster in use of the run StateOfRun judges; 0 when none is
  // (or the run cannot be judged).
  uint64_t FirstUsedOfRun(uint64_t first, uint64_t size, uint32_t clusterSize) const;
  // Clusters in use among first .. first + count - 1 (all valid).
  uint64_t CountUsed(uint64_t first, uint64_t count) const { return m_map.CountInUse(first - 2, count); }

 private:
  ClusterBitmap m_map{{}, 0};  // bit i: cluster i + 2 in use
};

}  // namespace tavrin
