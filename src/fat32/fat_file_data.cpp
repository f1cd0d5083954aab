/*
 * Serves a FAT file's bytes through FileData. Because the file's chain is not used, its bytes are
 * read as the contiguous run of clusters from its first cluster, clipped to its recorded size.
 */
#include "fat32/fat_file_data.h"

#include <algorithm>

namespace tavrin {

FileData::Open FatFileData::Prepare(uint64_t* size) {
  *size = m_size;
  if (m_access == nullptr || (m_size > 0 && !m_access->IsValidCluster(m_first))) return Open::kUnreadable;
  return Open::kOk;
}

size_t FatFileData::Read(uint64_t offset, uint8_t* buf, size_t n) {
  if (m_access == nullptr || offset >= m_size) return 0;
  n = static_cast<size_t>(std::min<uint64_t>(n, m_size - offset));
  size_t done = 0;
  while (done < n) {
    const int64_t got = m_access->ReadContiguous(m_first, offset + done, buf + done, n - done);
    // A zero or negative result ends the read early; the caller gets the count read so far.
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

}  // namespace tavrin
