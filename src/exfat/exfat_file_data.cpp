/*
 * Turns a scanned exFAT file into cluster runs and reads its bytes back through the volume. The
 * constructor builds the runs once. When the scan trusted the FAT chain, the runs come from that
 * chain; otherwise they are one run from the first cluster. Prepare reports the size and whether
 * the file can be read. Read maps file offsets onto the runs and zero-fills past the valid length.
 */
#include "exfat/exfat_file_data.h"

#include <algorithm>
#include <cstring>

namespace tavrin {

ExfatFileData::ExfatFileData(std::shared_ptr<ExfatVolume> volume, const ExfatFile& file)
    : m_volume(std::move(volume)),
      m_size(file.size),
      m_validSize(std::min(file.validSize, file.size)),
      m_firstCluster(file.firstCluster),
      m_reused(file.deleted && file.firstClusterInUse) {
  const uint64_t cs = m_volume->ClusterSize();
  // Only the valid length is backed by clusters, rounded up: 5000 valid bytes with 4096-byte
  // clusters gives 2.
  const uint64_t n = (m_validSize + cs - 1) / cs;
  if (n == 0 || !m_volume->IsValidCluster(m_firstCluster)) return;
  if (file.read == ExfatFile::Read::kFatChain) {
    for (uint32_t c : m_volume->Chain(m_firstCluster, n)) {
      // A cluster that follows the previous run's end extends that run, so a chain 7,8,9,20
      // becomes runs {7,3} and {20,1}.
      if (!m_runs.empty() && m_runs.back().cluster + m_runs.back().count == c) {
        ++m_runs.back().count;
      } else {
        m_runs.push_back({c, 1});
      }
    }
  } else {
    m_runs.push_back({m_firstCluster, n});
  }
}

FileData::Open ExfatFileData::Prepare(uint64_t* size) {
  *size = m_size;
  if (m_reused) return Open::kReused;
  if (m_validSize > 0 && m_runs.empty()) return Open::kUnreadable;
  return Open::kOk;
}

size_t ExfatFileData::Read(uint64_t offset, uint8_t* buf, size_t n) {
  if (offset >= m_size) return 0;
  n = static_cast<size_t>(std::min<uint64_t>(n, m_size - offset));
  const uint64_t cs = m_volume->ClusterSize();
  size_t done = 0;
  uint64_t runStart = 0;  // file offset of the current run
  size_t r = 0;
  while (done < n) {
    const uint64_t at = offset + done;
    if (at >= m_validSize) {
      std::memset(buf + done, 0, n - done);
      return n;
    }
    while (r < m_runs.size() && at >= runStart + m_runs[r].count * cs) runStart += m_runs[r++].count * cs;
    if (r == m_runs.size()) return done;  // the chain ended early
    const uint64_t inRun = at - runStart;
    // One piece stops at the request's end, the run's end or the valid length, whichever comes
    // first.
    const uint64_t want = std::min<uint64_t>({n - done, m_runs[r].count * cs - inRun, m_validSize - at});
    const int64_t got = m_volume->ReadContiguous(m_runs[r].cluster, inRun, buf + done, want);
    if (got <= 0) return done;
    done += static_cast<size_t>(got);
    if (static_cast<uint64_t>(got) < want) return done;
  }
  return done;
}

}  // namespace tavrin
