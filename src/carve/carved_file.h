// A file carved out of free space by the signature scan: where it starts and
// ends on the volume, what kind it turned out to be, and how to read it back.
// The recognisers derive from CBaseFile and decide, sector by sector, where
// their file ends.
#pragma once

#include <cstdint>
#include <string>

#include "core/file_data.h"
#include "platform/bytes.h"

namespace tavrin {

// Kinds a carved file completes with; 0 while unknown.
enum CarvedKind : int32_t {
  kKindJpeg = 1,
  kKindZip = 2,
  kKindWord = 3,
  kKindWorkbook = 4,
  kKindPresentation = 5,
  kKindBmp = 6,
};

// Feed results besides a kind number.
constexpr int32_t kFeedDrop = -1;
constexpr int32_t kFeedMore = 0;

class CVolumeAccess;

class CBaseFile : public FileData {
 public:
  explicit CBaseFile(uint64_t startSector) : m_startSector(startSector), m_endSector(startSector) {}

  // Follows the file by one sector. data starts at the sector's first byte and
  // runs on to the end of the bytes buffered contiguously after it (at least
  // sectorSize bytes), so a record that starts near the sector's end can be
  // read whole; nothing beyond data is ever read. lastBufferedSector is the
  // first sector of the last unit in the scan buffer.
  // Returns kFeedDrop (broken: drop it), kFeedMore, or a kind (complete).
  virtual int32_t Feed(uint64_t sector, ByteSpan data, uint32_t sectorSize, uint64_t lastBufferedSector) = 0;

  // True when a start signature met at the beginning of `sector` lies inside
  // this file's own bytes (a thumbnail inside a JPEG segment, the next local
  // header of a ZIP), so it must not end the file.
  virtual bool OwnsSectorStart(uint64_t /*sector*/, uint32_t /*sectorSize*/) const { return false; }

  // The carved length: (m_endSector - m_startSector) x sectorSize + m_tailBytes.
  uint64_t Length(uint32_t sectorSize) const;

  // Read back through the volume it was found on (set when it completes).
  Open Prepare(uint64_t* size) override;
  size_t Read(uint64_t offset, uint8_t* buf, size_t n) override;

  CVolumeAccess* m_access = nullptr;

  uint64_t m_startSector;
  uint64_t m_endSector;
  uint32_t m_tailBytes = 0;
  int32_t m_kind = 0;
};

}  // namespace tavrin
