/*
 * Builds the use map from an exFAT bitmap, and judges a file's run of clusters by counting the
 * allocated clusters in it or finding the first one.
 */
#include "fat/cluster_use.h"

#include <algorithm>

namespace tavrin {

ClusterUse ClusterUse::FromBitmap(const std::vector<uint8_t>& bitmap, uint64_t clusterCount) {
  ClusterUse u;
  u.m_map = ClusterBitmap(bitmap, clusterCount);
  return u;
}

FileState ClusterUse::StateOfRun(uint64_t first, uint64_t size, uint32_t clusterSize) const {
  if (size == 0) return FileState::kIntact;  // no cluster to lose
  const uint64_t count = m_map.Clusters();
  if (!Known() || clusterSize == 0 || first < 2 || first - 2 >= count) return FileState::kUnknown;
  // The number of clusters the size spans, rounded up: 5000 bytes at 4096 bytes a cluster gives 1
  // + 1 = 2.
  const uint64_t wanted = size / clusterSize + (size % clusterSize != 0);
  // Clipped to the clusters from first to the volume's last cluster.
  const uint64_t n = std::min(wanted, count - (first - 2));
  return StateOfCounts(CountUsed(first, n), n);
}

uint64_t ClusterUse::FirstUsedOfRun(uint64_t first, uint64_t size, uint32_t clusterSize) const {
  const uint64_t count = m_map.Clusters();
  if (size == 0 || !Known() || clusterSize == 0 || first < 2 || first - 2 >= count) return 0;
  const uint64_t wanted = size / clusterSize + (size % clusterSize != 0);
  const uint64_t at = m_map.FirstInUse(first - 2, wanted);
  // Turns the bit index back into a cluster number; 0 means none, since 0 is never a valid
  // cluster.
  return at == ClusterBitmap::kNone ? 0 : at + 2;
}

}  // namespace tavrin
