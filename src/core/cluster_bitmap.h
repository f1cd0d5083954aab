// A volume's cluster allocation map (one bit a cluster, set = in use) with a
// running count every 512 clusters (an eighth more memory than the map), so that asking how much of a range is in
// use, or where its first used cluster lies, costs the same for a range of
// ten clusters as for one of ten million: a hostile record naming huge runs
// cannot make the state of each file a walk over the whole map.
#pragma once

#include <cstdint>
#include <vector>

namespace tavrin {

class ClusterBitmap {
 public:
  static constexpr uint64_t kNone = ~uint64_t(0);

  // bits: the map as stored (bit i of byte j is cluster 8j + i); clusters:
  // how many of its bits stand for clusters of the volume (never more than
  // the bytes hold).
  ClusterBitmap(std::vector<uint8_t> bits, uint64_t clusters);

  uint64_t Clusters() const { return m_clusters; }
  bool InUse(uint64_t cluster) const {
    return cluster < m_clusters && ((m_bits[cluster >> 3] >> (cluster & 7)) & 1);
  }
  // Clusters in use in [first, first + count); the part past Clusters() is
  // not counted.
  uint64_t CountInUse(uint64_t first, uint64_t count) const;
  // The first cluster in use in [first, first + count); kNone when there is
  // none.
  uint64_t FirstInUse(uint64_t first, uint64_t count) const;

 private:
  static constexpr unsigned kBlockShift = 9;
  // Clusters in use below cluster (cluster <= Clusters()).
  uint64_t Rank(uint64_t cluster) const;

  std::vector<uint8_t> m_bits;
  uint64_t m_clusters = 0;
  std::vector<uint64_t> m_rank;  // m_rank[b]: clusters in use below block b
};

}  // namespace tavrin
