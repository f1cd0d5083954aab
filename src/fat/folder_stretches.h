// Folder data of FAT and exFAT read cluster by cluster, where some clusters
// could not be read (zero-filled): the entries are walked stretch by stretch
// between them, so an unreadable cluster costs only the entries stored in it.
// Both use 32-byte entries, and the first whose first byte is 0 ends the
// folder: nothing after it is walked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrin {

// walk(stretch, entries, firstCluster) for each readable stretch of the
// `clusters` clusters of `data`; unreadable holds the indexes of the clusters
// that could not be read, in order.
template <typename Walk>
void WalkReadableStretches(const uint8_t* data, size_t clusters, uint64_t clusterSize,
                           const std::vector<size_t>& unreadable, Walk walk) {
  constexpr uint64_t kEntry = 32;
  size_t from = 0;
  for (size_t b = 0; b <= unreadable.size(); ++b) {
    const size_t to = b < unreadable.size() ? unreadable[b] : clusters;
    if (to > from) {
      const uint8_t* stretch = data + from * clusterSize;
      const uint64_t entries = (to - from) * clusterSize / kEntry;
      walk(stretch, entries, from);
      for (uint64_t i = 0; i < entries; ++i)
        if (stretch[i * kEntry] == 0) return;
    }
    if (b < unreadable.size()) from = unreadable[b] + 1;
  }
}

}  // namespace tavrin
