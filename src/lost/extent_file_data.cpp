#include "lost/extent_file_data.h"

#include <algorithm>
#include <cstring>

namespace tavrin {

FileData::Open ExtentFileData::Prepare(uint64_t* size) {
  *size = m_size;
  if (m_size && (!m_source || m_offset == ~uint64_t(0))) return Open::kUnreadable;
  return Open::kOk;
}

size_t ExtentFileData::Read(uint64_t offset, uint8_t* buf, size_t n) {
  if (offset >= m_size || !m_source || m_offset == ~uint64_t(0)) return 0;
  n = static_cast<size_t>(std::min<uint64_t>(n, m_size - offset));
  // Past the valid data length the file reads as zeros.
  const size_t stored = offset >= m_valid ? 0 : static_cast<size_t>(std::min<uint64_t>(n, m_valid - offset));
  std::memset(buf + stored, 0, n - stored);
  if (stored == 0) return n;
  if (m_source->ReadExact(m_offset + offset, buf, stored)) return n;
  // A bad spot: count the bytes before it, a sector at a time.
  size_t good = 0;
  while (good < stored) {
    const size_t piece = std::min<size_t>(512, stored - good);
    if (!m_source->ReadExact(m_offset + offset + good, buf + good, piece)) break;
    good += piece;
  }
  return good;
}

}  // namespace tavrin
