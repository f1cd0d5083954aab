// A file carved out of free space by the signature scan: where it starts and
// ends on the volume, what kind it turned out to be, and how to read it back.
// The recognisers derive from CBaseFile and decide, sector by sector, where
// their file ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/file_data.h"
#include "platform/bytes.h"

namespace tavrin {

// Kinds a carved file completes with; 0 while unknown. Each kind is the row of
// the same number in the format table (carve/formats.h), which gives its
// folder and file name.
enum CarvedKind : int32_t {
  kKindJpeg = 1,
  kKindZip = 2,
  kKindWord = 3,
  kKindWorkbook = 4,
  kKindPresentation = 5,
  kKindBmp = 6,
  kKindPng,
  kKindGif,
  kKindPdf,
  kKindMp4,
  kKindMov,
  kKindM4a,
  kKind3gp,
  kKindHeic,
  kKindTiff,
  kKindDng,
  kKindCr2,
  kKindNef,
  kKindArw,
  kKindAvi,
  kKindWav,
  kKindWebp,
  kKindDoc,
  kKindXls,
  kKindPpt,
  kKindMsg,
  kKindOle,
  kKindSqlite,
  kKindGzip,
  kKindMp3,
  kKind7z,
  kKindRar,
  kKindCount  // one past the last
};

// Feed results besides a kind number.
constexpr int32_t kFeedDrop = -1;
constexpr int32_t kFeedMore = 0;

class CVolumeAccess;

// Free units read ahead of the scan, for a file that goes on after a gap.
class UnitReader {
 public:
  virtual ~UnitReader() = default;
  // The unit `k` units after the one that starts at `sector`: its bytes
  // (unitBytes of them, valid until the next call) and first sector, or null
  // when it is in use, unreadable or past the volume.
  virtual const uint8_t* Unit(uint64_t sector, uint64_t k, uint64_t* unitSector) = 0;
  virtual CVolumeAccess* Access() = 0;
  uint32_t m_unitBytes = 0;
  uint32_t m_sectorsPerUnit = 1;
};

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
  // True when the structure read so far places `sector` inside this file
  // but cannot vouch for it yet (a ZIP member's data by its local header, a
  // compound file before its table is read): a file that starts there is
  // followed beside this one, and neither cuts the other.
  virtual bool CoversSectorStart(uint64_t /*sector*/, uint32_t /*sectorSize*/) const { return false; }
  // A file followed beside this one (see CoversSectorStart) completed: its
  // bytes lie inside this file's range.
  virtual void HoldsCompletedFile(uint64_t /*startSector*/) {}

  // The file is cut off before `sector` (a new signature there, a gap, the
  // end of the scan). A format whose structure may end exactly there, or that
  // has already seen a complete end (a PDF's %%EOF), completes: returns its
  // kind after setting its end. Otherwise 0 and the file is dropped.
  virtual int32_t Finish(uint64_t /*sector*/, uint32_t /*sectorSize*/) { return 0; }

  // Cut off before the unit that starts at `sector` (a gap, a foreign
  // header), a format that can tell its own bytes from others' may look for
  // its continuation in the free units after it. Its kind when it completed.
  virtual int32_t FollowFragments(uint64_t /*sector*/, uint32_t /*sectorSize*/, UnitReader& /*units*/) { return 0; }
  // A unit starts at `sector` and is about to be fed.
  virtual void AtUnitStart(uint64_t /*sector*/) {}
  // Feed dropped the file inside the current unit: the same as
  // FollowFragments from the unit's start, when the format can.
  virtual int32_t FollowAfterDrop(uint32_t /*sectorSize*/, UnitReader& /*units*/) { return 0; }

  // Sets the end at file offset `length` (> 0).
  void SetLength(uint64_t length, uint32_t sectorSize) {
    m_endSector = m_startSector + (length - 1) / sectorSize;
    m_tailBytes = static_cast<uint32_t>(length - (m_endSector - m_startSector) * sectorSize);
  }

  // The carved length: (m_endSector - m_startSector) x sectorSize + m_tailBytes
  // (for a fragmented file, counted as if its pieces lay end to end).
  uint64_t Length(uint32_t sectorSize) const;

  // Read back through the volume it was found on (set when it completes).
  Open Prepare(uint64_t* size) override;
  size_t Read(uint64_t offset, uint8_t* buf, size_t n) override;
  bool Damaged() override { return m_damaged; }

 private:
  // Reads from the contiguous run that starts at `sector`.
  size_t ReadRun(uint64_t sector, uint64_t offset, uint8_t* buf, size_t n);

 public:

  CVolumeAccess* m_access = nullptr;

  // A run of whole sectors holding part of a fragmented file.
  struct Extent {
    uint64_t sector;
    uint64_t sectors;
  };

  uint64_t m_startSector;
  uint64_t m_endSector;
  // The pieces of a fragmented file in file order, the first at
  // m_startSector and the last running on to the length; empty when the file
  // is one contiguous run.
  std::vector<Extent> m_extents;
  uint32_t m_tailBytes = 0;
  int32_t m_kind = 0;
  // The structure check failed where the file's bytes meet foreign ones (a
  // CRC that does not match, a JPEG that does not decode): it is listed, but
  // written with the status "damaged", never "ok".
  bool m_damaged = false;
  // Bytes from the file's start to the end of the volume: no length a header
  // claims may exceed it. Set by the scanner when the file starts.
  uint64_t m_maxLength = UINT64_MAX;
};

}  // namespace tavrin
