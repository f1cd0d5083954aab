/*
 * Packs the allocation bitmap into 64-bit words and records how many bits are set before each
 * word, so the used clusters of any run come from two prefix lookups, not a scan; StateOfRun turns
 * that count into a file state.
 */
#include "entries/cluster_use.h"

#include <algorithm>
#include <bit>

namespace tavrin {

ClusterUse ClusterUse::FromBitmap(const std::vector<uint8_t>& bitmap, uint64_t clusterCount) {
  ClusterUse u;
  u.m_count = std::min<uint64_t>(clusterCount, uint64_t(bitmap.size()) * 8);
  u.m_words.assign((u.m_count + 63) / 64, 0);
  // Byte b goes to word b/8 at bit 8*(b%8), so bit i of the bitmap stays bit i of the words.
  for (uint64_t b = 0; b < (u.m_count + 7) / 8; ++b) u.m_words[b / 8] |= uint64_t{bitmap[b]} << (8 * (b % 8));
  // Clears bits past m_count so the last, partial word adds nothing to the counts.
  if (u.m_count % 64) u.m_words.back() &= (uint64_t{1} << (u.m_count % 64)) - 1;
  u.Index();
  return u;
}

void ClusterUse::Index() {
  m_before.resize(m_words.size());
  uint64_t sum = 0;
  for (size_t w = 0; w < m_words.size(); ++w) {
    m_before[w] = sum;
    sum += static_cast<uint64_t>(std::popcount(m_words[w]));
  }
}

uint64_t ClusterUse::UsedBefore(uint64_t i) const {
  if (i == 0) return 0;
  const uint64_t w = i / 64, bit = i % 64;
  if (w >= m_words.size()) return m_before.back() + static_cast<uint64_t>(std::popcount(m_words.back()));
  const uint64_t mask = bit ? (uint64_t{1} << bit) - 1 : 0;
  return m_before[w] + static_cast<uint64_t>(std::popcount(m_words[w] & mask));
}

uint64_t ClusterUse::CountUsed(uint64_t first, uint64_t count) const {
  // Bit 0 of the bitmap stands for cluster 2, hence the shift by 2.
  return UsedBefore(first - 2 + count) - UsedBefore(first - 2);
}

FileState ClusterUse::StateOfRun(uint64_t first, uint64_t size, uint32_t clusterSize) const {
  if (size == 0) return FileState::kIntact;  // no cluster to lose
  if (!Known() || clusterSize == 0 || first < 2 || first - 2 >= m_count) return FileState::kUnknown;
  // Rounds up: 5000 bytes in 4096-byte clusters need 2; the run is then clipped to the bitmap's
  // end.
  const uint64_t wanted = size / clusterSize + (size % clusterSize != 0);
  const uint64_t count = std::min(wanted, m_count - (first - 2));
  return StateOfCounts(CountUsed(first, count), count);
}

}  // namespace tavrin
