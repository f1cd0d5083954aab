// The allocation map's range queries against a plain walk of the bits, on
// ranges that start and end on either side of the 512-cluster blocks.
#include <gtest/gtest.h>

#include <random>

#include "core/cluster_bitmap.h"

namespace tavrin {
namespace {

TEST(ClusterBitmap, RangeQueriesMatchAWalkOfTheBits) {
  std::mt19937_64 rng(7);
  const uint64_t clusters = 3 * 4096 + 77;  // the map's last byte is partly padding
  std::vector<uint8_t> bits((clusters + 7) / 8 + 3);
  // Sparse bits, so some ranges hold none and FirstInUse must cross blocks.
  for (auto& b : bits) b = (rng() % 8 == 0) ? static_cast<uint8_t>(rng()) : 0;
  bits.back() = 0xFF;  // padding past the clusters never counts
  const ClusterBitmap map(bits, clusters);
  auto bit = [&](uint64_t c) { return c < clusters && ((bits[c / 8] >> (c % 8)) & 1); };
  const uint64_t points[] = {0, 1, 7, 8, 63, 64, 511, 512, 513, 4095, 4096, 4097, 8191, 8192, 12000, clusters - 1, clusters,
                             clusters + 5};
  for (uint64_t first : points)
    for (uint64_t count : {uint64_t(0), uint64_t(1), uint64_t(9), uint64_t(4096), uint64_t(5000), ~uint64_t(0) / 2}) {
      SCOPED_TRACE(std::to_string(first) + "+" + std::to_string(count));
      uint64_t used = 0, firstUsed = ClusterBitmap::kNone;
      for (uint64_t c = first; c < clusters && c - first < count; ++c)
        if (bit(c)) {
          ++used;
          if (firstUsed == ClusterBitmap::kNone) firstUsed = c;
        }
      EXPECT_EQ(map.CountInUse(first, count), used);
      EXPECT_EQ(map.FirstInUse(first, count), firstUsed);
    }
}

TEST(ClusterBitmap, MoreClustersThanTheMapHoldsAreCutToIt) {
  const ClusterBitmap map(std::vector<uint8_t>{0xFF}, 1000);
  EXPECT_EQ(map.Clusters(), 8u);
  EXPECT_EQ(map.CountInUse(0, 1000), 8u);
  EXPECT_EQ(map.FirstInUse(8, 100), ClusterBitmap::kNone);
  const ClusterBitmap empty(std::vector<uint8_t>{}, 50);
  EXPECT_EQ(empty.CountInUse(0, 50), 0u);
}

}  // namespace
}  // namespace tavrin
