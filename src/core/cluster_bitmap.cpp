/*
 * Builds a running count of set bits for every 512-cluster block of the map. Rank adds that count
 * to a scan within one block. CountInUse then takes two Rank calls, and FirstInUse searches the
 * counts for the right block before walking it.
 */
#include "core/cluster_bitmap.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tavrin {

namespace {

// Set bits among bits [0, n) of the bytes at p.
uint64_t CountBits(const uint8_t* p, uint64_t n) {
  uint64_t total = 0;
  uint64_t bytes = n >> 3;
  while (bytes >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    total += std::popcount(w);
    p += 8;
    bytes -= 8;
  }
  while (bytes--) total += std::popcount(static_cast<unsigned>(*p++));
  // The last partial byte counts only its low n & 7 bits; for n = 13 that is the low 5 bits of the
  // second byte.
  if (n & 7) total += std::popcount(static_cast<unsigned>(*p & ((1u << (n & 7)) - 1)));
  return total;
}

}  // namespace

ClusterBitmap::ClusterBitmap(std::vector<uint8_t> bits, uint64_t clusters)
    : m_bits(std::move(bits)), m_clusters(std::min<uint64_t>(clusters, uint64_t(m_bits.size()) * 8)) {
  // One block past the last full one, so Rank(m_clusters) has an entry even when m_clusters is a
  // multiple of 512. For 1024 clusters that gives three blocks, with m_rank[2] holding the total.
  const uint64_t blocks = (m_clusters >> kBlockShift) + 1;
  m_rank.resize(blocks + 1);
  uint64_t sum = 0;
  for (uint64_t b = 0; b < blocks; ++b) {
    m_rank[b] = sum;
    const uint64_t start = b << kBlockShift;
    if (start < m_clusters)
      sum += CountBits(m_bits.data() + (start >> 3), std::min<uint64_t>(uint64_t(1) << kBlockShift, m_clusters - start));
  }
  m_rank[blocks] = sum;
}

uint64_t ClusterBitmap::Rank(uint64_t cluster) const {
  const uint64_t b = cluster >> kBlockShift;
  const uint64_t start = b << kBlockShift;
  return m_rank[b] + CountBits(m_bits.data() + (start >> 3), cluster - start);
}

uint64_t ClusterBitmap::CountInUse(uint64_t first, uint64_t count) const {
  if (first >= m_clusters || count == 0) return 0;
  // Clamps end without forming first + count, which could overflow.
  const uint64_t end = count > m_clusters - first ? m_clusters : first + count;
  return Rank(end) - Rank(first);
}

uint64_t ClusterBitmap::FirstInUse(uint64_t first, uint64_t count) const {
  if (first >= m_clusters || count == 0) return kNone;
  const uint64_t end = count > m_clusters - first ? m_clusters : first + count;
  const uint64_t before = Rank(first);
  if (Rank(end) == before) return kNone;
  // The block that holds the next cluster in use: the first whose running
  // count passes what lies below first.
  const auto it = std::upper_bound(m_rank.begin(), m_rank.end(), before);
  // Since m_rank[0] is 0, the bound is never the first entry, so index minus one is a valid block.
  uint64_t c = std::max(first, uint64_t(it - m_rank.begin() - 1) << kBlockShift);
  for (; c < end; ++c)
    if (InUse(c)) return c;
  return kNone;
}

}  // namespace tavrin
