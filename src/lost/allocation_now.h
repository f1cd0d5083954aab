// Which units of a volume are allocated now, asked of the files an earlier
// file system left in its free space.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/cluster_bitmap.h"
#include "core/found_file.h"
#include "volume/volume_access.h"

namespace tavrin {

// Which units of the volume are allocated now, by volume byte offset: the
// units the signature scan read, as one bit each, so that judging a file
// costs the same for one cluster as for millions.
class AllocationNow {
 public:
  explicit AllocationNow(CVolumeAccess* access) {
    if (!access || access->GetClusterSize() == 0 || access->GetSectorSize() == 0) return;
    m_unitSize = access->GetClusterSize();
    const uint64_t ss = access->GetSectorSize();
    auto byteOf = [&](uint64_t u) { return (access->SectorBase() + access->ClusterToSector(u)) * ss; };
    if (dynamic_cast<CRawVolumeAccess*>(access)) {
      m_allFree = true;  // a volume no engine reads: nothing is known to be in use
      m_known = true;
      return;
    }
    // NTFS numbers clusters from the volume's start; FAT and exFAT from 2 at
    // the start of the cluster heap.
    const uint64_t count = access->GetClusterCount();
    if (count < 3) return;
    const uint64_t b2 = byteOf(2);
    m_lo = b2 == 2 * uint64_t(m_unitSize) ? 0 : 2;
    m_hi = m_lo == 0 ? count : count + 2;
    m_byteLo = b2 - (2 - m_lo) * uint64_t(m_unitSize);
    std::vector<uint8_t> bits((m_hi + 7) / 8, 0);
    for (uint64_t u = m_lo; u < m_hi; ++u)
      if (access->IsClusterUsed(u)) bits[u / 8] |= static_cast<uint8_t>(1u << (u % 8));
    m_map = ClusterBitmap(std::move(bits), m_hi);
    m_known = true;
  }
  bool Known() const { return m_known; }
  // The state of a file stored at [offset, offset + length): unknown when
  // nothing tells, intact when empty.
  FileState StateOf(uint64_t offset, uint64_t length) const {
    if (!m_known) return FileState::kUnknown;
    if (length == 0) return FileState::kIntact;
    uint64_t inUse = 0, total = 0;
    Count(offset, length, &inUse, &total);
    return StateOfCounts(inUse, total);
  }
  // Adds the units [offset, offset + length) touches to *total, and those
  // in use now (or outside the units: system areas) to *inUse.
  void Count(uint64_t offset, uint64_t length, uint64_t* inUse, uint64_t* total) const {
    if (length == 0) return;
    if (m_allFree) {
      ++*total;
      return;
    }
    const uint64_t last = offset + length - 1;
    if (last < offset) return;
    auto unitOf = [&](uint64_t x) { return x < m_byteLo ? 0 : (x - m_byteLo) / m_unitSize + 1; };  // 0: before the units
    const uint64_t a = unitOf(offset), b = unitOf(last);  // shifted by one
    *total += b - a + 1;
    uint64_t first = a, end = b + 1;  // shifted unit range [first, end)
    if (first == 0) {
      ++*inUse;  // the part before the units lies in the system area now
      first = 1;
    }
    const uint64_t lo = m_lo + 1, hi = m_hi + 1;
    if (end > hi) {
      *inUse += end - std::max(first, hi);
      end = std::max(first, hi);
    }
    if (first < end) *inUse += m_map.CountInUse(first - 1, end - first);
    (void)lo;
  }

 private:
  bool m_known = false, m_allFree = false;
  uint32_t m_unitSize = 0;
  uint64_t m_lo = 0, m_hi = 0, m_byteLo = 0;
  ClusterBitmap m_map{{}, 0};
};

}  // namespace tavrin
