/*
 * Reads a carved file back from the volume it was found on. Its length comes from the start and
 * end sectors plus the tail bytes. Read maps a file offset onto one contiguous run from the start
 * sector, or across the extents of a fragmented file, and each part is read through ReadRun. A
 * read stops at the first sector that fails, so the caller gets every readable byte before a fault
 * and none after it.
 */
#include "carve/carved_file.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "volume/volume_access.h"

namespace tavrin {
// Example: start 100, end 102, tail 300 and 512-byte sectors give 2 x 512 + 300 = 1324 bytes.
uint64_t CBaseFile::Length(uint32_t sectorSize) const {
  return (m_endSector - m_startSector) * sectorSize + m_tailBytes;
}

FileData::Open CBaseFile::Prepare(uint64_t* size) {
  *size = 0;
  if (!m_access || m_access->GetSectorSize() == 0) return Open::kUnreadable;
  *size = Length(m_access->GetSectorSize());
  return Open::kOk;
}

size_t CBaseFile::Read(uint64_t offset, uint8_t* buf, size_t n) {
  if (!m_access) return 0;
  if (m_extents.empty()) return ReadRun(m_startSector, offset, buf, n);
  const uint32_t ss = m_access->GetSectorSize();
  if (ss == 0) return 0;
  size_t done = 0;
  uint64_t pieceStart = 0;
  for (size_t e = 0; e < m_extents.size() && done < n; ++e) {
    const bool last = e + 1 == m_extents.size();
    // The last extent has no upper bound, because it runs on to the file's length whatever sector
    // count it lists.
    const uint64_t pieceEnd = last ? UINT64_MAX : pieceStart + m_extents[e].sectors * ss;
    const uint64_t at = offset + done;
    if (at < pieceEnd) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(n - done, pieceEnd - at));
      const size_t got = ReadRun(m_extents[e].sector, at - pieceStart, buf + done, want);
      done += got;
      // A short read ends the whole read, so bytes past a fault are never returned as if they
      // followed on directly.
      if (got < want) break;
    }
    pieceStart = pieceEnd;
  }
  return done;
}

size_t CBaseFile::ReadRun(uint64_t startSector, uint64_t offset, uint8_t* buf, size_t n) {
  const uint32_t ss = m_access->GetSectorSize();
  if (ss == 0 || n == 0) return 0;
  // Whole sectors are read into a bounded buffer; a piece that fails is read
  // again sector by sector, so every readable sector before a fault counts.
  constexpr uint64_t kPiece = 1 << 20;
  std::vector<uint8_t> tmp;
  size_t done = 0;
  while (done < n) {
    const uint64_t at = offset + done;
    const uint64_t sector = startSector + at / ss;
    const uint32_t skip = static_cast<uint32_t>(at % ss);
    const uint64_t want = std::min<uint64_t>(n - done, kPiece);
    // Example: with 512-byte sectors, at = 700 and 1000 bytes wanted give skip 188 and (188 + 1000
    // + 511) / 512 = 3 sectors.
    const uint64_t sectors = (skip + want + ss - 1) / ss;
    tmp.resize(static_cast<size_t>(sectors * ss));
    uint64_t readable = sectors;
    if (!m_access->ReadSectors(sector, sector + sectors - 1, tmp.data())) {
      readable = 0;
      while (readable < sectors &&
             m_access->ReadSectors(sector + readable, sector + readable, tmp.data() + readable * ss))
        ++readable;
    }
    // When the first sector fails, or no readable byte lies past skip, got is 0 and the loop
    // stops.
    const uint64_t got = readable * ss > skip ? std::min<uint64_t>(want, readable * ss - skip) : 0;
    std::memcpy(buf + done, tmp.data() + skip, static_cast<size_t>(got));
    done += static_cast<size_t>(got);
    if (got < want) break;
  }
  return done;
}

}  // namespace tavrin
