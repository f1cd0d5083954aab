// The file types the signature scan recognises. Each is one small class: a
// start test that looks at a few fixed bytes at the start of a sector, and a
// Feed that follows the file sector by sector until its own format says where
// it ends. All state lives in the object being carved.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "carve/carved_file.h"

namespace tavrin {

// JPEG: walks the marker segments to the start of scan, then the scan data
// to its end marker FF D9 (one that is neither a stuffed FF 00 nor a restart
// marker), wherever in a sector it falls; markers between the scans of a
// progressive picture are walked as segments again.
class CJPGFile : public CBaseFile {
 public:
  using CBaseFile::CBaseFile;
  static std::shared_ptr<CBaseFile> TryStart(ByteSpan data, uint64_t sector, uint32_t sectorSize);
  int32_t Feed(uint64_t sector, ByteSpan data, uint32_t sectorSize, uint64_t lastBufferedSector) override;
  // Before the image data, a sector that starts inside a segment (an Exif
  // thumbnail is a whole JPEG inside APP1) belongs to this file.
  bool OwnsSectorStart(uint64_t sector, uint32_t sectorSize) const override {
    return !m_scanStarted && sector > m_startSector && (sector - m_startSector) * sectorSize < m_nextMarker;
  }

  // Writes the file, then decodes what was written: a picture whose header
  // reads but whose scan data does not decode (other bytes took the place of
  // part of it) is reported damaged.
  bool Damaged() override;

  // Scan data cut off at a unit boundary goes on, as far as decoding
  // confirms, in the free units after the gap (up to kMaxGaps gaps, each
  // looked for within kLookAheadUnits units). When no continuation decodes,
  // the file completes where its bytes end and is written "damaged".
  int32_t FollowFragments(uint64_t sector, uint32_t sectorSize, UnitReader& units) override;
  void AtUnitStart(uint64_t sector) override {
    m_atUnit = Walk();
    m_atUnitSector = sector;
  }
  int32_t FollowAfterDrop(uint32_t sectorSize, UnitReader& units) override;

  static constexpr unsigned kMaxGaps = 4;
  static constexpr uint64_t kLookAheadUnits = 64;
  static constexpr uint64_t kLookAheadBytes = 8u << 20;
  // Work one fragmented file may cost, whatever the volume holds.
  static constexpr uint64_t kMaxFollowedBytes = 64u << 20;
  static constexpr uint64_t kMaxFollowedUnits = 4096;
  static constexpr unsigned kMaxDecodes = 8;
  static constexpr unsigned kMaxBranches = 2;
  static constexpr uint64_t kMaxFragmentedLength = 64u << 20;

  uint64_t m_nextMarker = 2;  // file offset of the next marker (or scan byte) to read
  uint8_t m_scanStarted = 0;
  uint8_t m_inScanData = 0;   // between a start of scan and the next marker

 private:
  struct WalkState {
    uint64_t nextMarker;
    uint8_t scanStarted, inScanData;
  };
  WalkState Walk() const { return {m_nextMarker, m_scanStarted, m_inScanData}; }
  void SetWalk(const WalkState& w) {
    m_nextMarker = w.nextMarker;
    m_scanStarted = w.scanStarted;
    m_inScanData = w.inScanData;
  }
  struct Budget {
    uint64_t bytes = kMaxFollowedBytes;
    uint64_t units = kMaxFollowedUnits;
    unsigned decodes = kMaxDecodes;
  };
  // Looks for the piece after the gap that begins at `cut`, the file's
  // pieces so far being m_extents (offset bytes): true when the file
  // completed and decodes.
  bool FindContinuation(uint64_t cut, uint64_t offset, uint32_t sectorSize, UnitReader& units, unsigned gapsLeft,
                        Budget& budget);
  // Walks the piece from unit k after `cut` on; see FindContinuation. When
  // the piece ends at a further gap, *gapAt is that unit (counted from cut).
  bool TryPiece(uint64_t cut, uint64_t k, uint64_t offset, uint32_t sectorSize, UnitReader& units,
                unsigned gapsLeft, Budget& budget, unsigned& branches, uint64_t* gapAt);
  WalkState m_atUnit{2, 0, 0};
  uint64_t m_atUnitSector = 0;
};

// BMP: the header gives the file size, so the end sector is known at once.
class CBmpFile : public CBaseFile {
 public:
  CBmpFile(uint64_t startSector, uint32_t fileSize, uint32_t sectorSize);
  static std::shared_ptr<CBaseFile> TryStart(ByteSpan data, uint64_t sector, uint32_t sectorSize);
  int32_t Feed(uint64_t sector, ByteSpan data, uint32_t sectorSize, uint64_t lastBufferedSector) override;
};

// ZIP and the Office Open XML packages built on it: walks the local headers,
// data descriptors and central directory up to the end-of-central-directory
// record; the member names of the central directory decide the kind.
class CZipFile : public CBaseFile {
 public:
  explicit CZipFile(uint64_t startSector) : CBaseFile(startSector) { m_kind = kKindZip; }
  static std::shared_ptr<CBaseFile> TryStart(ByteSpan data, uint64_t sector, uint32_t sectorSize);
  int32_t Feed(uint64_t sector, ByteSpan data, uint32_t sectorSize, uint64_t lastBufferedSector) override;
  // The local header the walk expects next belongs to this archive even when
  // it begins a sector. (Member data is not claimed: sizes read from a false
  // start could mask every real file for gigabytes.)
  bool OwnsSectorStart(uint64_t sector, uint32_t sectorSize) const override {
    if (m_endFound || sector <= m_startSector) return false;
    const uint64_t base = (sector - m_startSector) * sectorSize;
    return base == m_nextRecord || base == m_alignedLocal;
  }
  // Inside a member's data as its local header sizes it (or a streamed
  // member's, up to its descriptor): a stored JPEG there is followed beside
  // the archive, and the members' CRCs decide whether the archive is whole.
  bool CoversSectorStart(uint64_t sector, uint32_t sectorSize) const override {
    if (m_endFound || sector <= m_startSector) return false;
    return m_searching || (sector - m_startSector) * sectorSize < m_nextRecord;
  }
  // Its members checked against their CRCs, as a recovered file's are.
  bool Damaged() override;

  uint64_t m_nextRecord = 0;  // file offset of the next record
  // A local header the walk already read at the start of a later sector.
  uint64_t m_alignedLocal = 0;
  uint8_t m_endFound = 0;
  uint64_t m_namePos = 0;     // file offset of the last central record's name-length field
  int32_t m_isOpenXml = 0;
  // A member written as a stream (sizes only in the data descriptor after
  // its data): the walk looks for that descriptor from m_searchFrom on.
  uint8_t m_searching = 0;
  uint64_t m_dataStart = 0;   // file offset of the streamed member's data
  uint64_t m_searchFrom = 0;
  uint8_t m_prevTail[16] = {};  // the last bytes of the sector before, for a descriptor without signature

 private:
  void NoteMemberName(ByteSpan name, uint16_t fullLength);
  // Looks for the streamed member's end in [from, end) of the sector at base.
  bool FindDescriptor(ByteSpan data, uint64_t base, uint32_t sectorSize);
};

// A file followed record by record: Step reads the record at file offset
// m_next and moves m_next on to the next one, or sets the file's length. The
// file completes when the sector holding its last byte is fed.
class CWalkFile : public CBaseFile {
 public:
  CWalkFile(uint64_t startSector, int32_t kind) : CBaseFile(startSector) { m_kind = kind; }
  int32_t Feed(uint64_t sector, ByteSpan data, uint32_t sectorSize, uint64_t lastBufferedSector) override;
  // A new signature ends the file even inside a record: a size read from a
  // stale header must not hide the files written over the rest of it.
  int32_t Finish(uint64_t sector, uint32_t sectorSize) override;

  enum StepResult { kStepNext, kStepEnd, kStepDrop };
  uint64_t m_next = 0;  // file offset of the next record
  uint64_t m_end = 0;   // the file's length once known; 0 before

 protected:
  // rec holds the bytes from file offset m_next to the end of the buffered
  // bytes (at least to the end of the current sector). Returns kStepNext
  // with m_next moved forward, kStepEnd with m_end set, or kStepDrop.
  virtual StepResult Step(ByteSpan rec) = 0;
  // True when the walk may end at m_next when the file is cut off exactly
  // there (the last top-level box of a movie, the last MP3 frame).
  virtual bool CanEndAtNext() const { return false; }
};

// TIFF and the TIFF-based camera raw files: the image file directories, the
// sub-directories they point to, and the strips, tiles and previews they
// list give the extent. Directories are read as the sectors holding them go
// by, so each must lie after the previous one read.
class CTiffFile : public CBaseFile {
 public:
  CTiffFile(uint64_t startSector, uint32_t firstIfd, bool bigEndian);
  static std::shared_ptr<CBaseFile> TryStart(ByteSpan data, uint64_t sector, uint32_t sectorSize);
  int32_t Feed(uint64_t sector, ByteSpan data, uint32_t sectorSize, uint64_t lastBufferedSector) override;

  uint16_t m_ifdEntryCount = 0;
  uint32_t m_nextIfd;
  uint64_t m_maxOffset = 8;  // furthest byte any structure read so far reaches

  struct Item {
    uint64_t offset;
    uint8_t what;     // a directory, or an array of offsets / byte counts
    uint16_t type;    // field type of an array
    uint32_t count;
    uint32_t pair;    // index of the offset/count pair it belongs to
  };
  struct Pair {
    std::vector<uint64_t> offsets, counts;
    uint8_t have = 0;  // bit 0 offsets read, bit 1 counts read
  };

 private:
  bool ReadIfd(ByteSpan at, uint64_t offset);
  bool ReadArray(ByteSpan at, const Item& item);
  void AddItem(const Item& item);
  uint32_t Get32(ByteSpan s, uint64_t off) const { return m_be ? Be32Or(s, off) : Le32Or(s, off); }
  uint16_t Get16(ByteSpan s, uint64_t off) const { return m_be ? Be16Or(s, off) : Le16Or(s, off); }
  bool m_be;
  std::vector<Item> m_items;  // still to read, sorted by offset
  std::vector<Pair> m_pairs;
  unsigned m_ifdsRead = 0;
  int32_t m_subtype;
};

// Runs the start tests of the format table in row order, each only on the
// bytes its format can start with; the first match, or null.
std::shared_ptr<CBaseFile> TryStartFile(ByteSpan data, uint64_t sector, uint32_t sectorSize);
// True for the bytes some format can start with: TryStartFile finds nothing
// in a sector that begins with any other.
const std::array<bool, 256>& StartLeads();

// Decodes a JPEG through any file's data (size bytes): 1 decodes cleanly, 0
// its header reads but its data does not decode, -1 no picture header.
int JpegDecodeCheck(FileData& data, uint64_t size);
// Checks every chunk CRC of a PNG through any file's data, up to IEND: 1 all
// match, 0 one does not (or the chunks run past the size), -1 not a PNG.
int PngCrcCheck(FileData& data, uint64_t size);
// Checks a ZIP (and an Office Open XML package, which is one) through any
// file's data: the end record at its end, the central directory, and every
// stored or deflated member against its CRC. 1 no member fails, 0 one does
// (or the structure runs into bytes that are not the archive's), -1 not a
// ZIP or a kind not judged (ZIP64, spanned). The members are checked until
// budget uncompressed bytes were spent; past it the rest is not judged.
constexpr uint64_t kZipCheckBudget = 256u << 20;
int ZipCrcCheck(FileData& data, uint64_t size, uint64_t budget = kZipCheckBudget);

// Start tests of the format families (recognisers_pictures.cpp, _documents,
// _media, _archives, _databases).
std::shared_ptr<CBaseFile> StartPng(ByteSpan data, uint64_t sector, uint32_t sectorSize);
std::shared_ptr<CBaseFile> StartGif(ByteSpan data, uint64_t sector, uint32_t sectorSize);
std::shared_ptr<CBaseFile> StartPdf(ByteSpan data, uint64_t sector, uint32_t sectorSize);
std::shared_ptr<CBaseFile> StartIsoMedia(ByteSpan data, uint64_t sector, uint32_t sectorSize);
std::shared_ptr<CBaseFile> StartRiff(ByteSpan data, uint64_t sector, uint32_t sectorSize);
std::shared_ptr<CBaseFile> StartOle2(ByteSpan data, uint64_t sector, uint32_t sectorSize);
std::shared_ptr<CBaseFile> StartSqlite(ByteSpan data, uint64_t sector, uint32_t sectorSize);
std::shared_ptr<CBaseFile> StartGzip(ByteSpan data, uint64_t sector, uint32_t sectorSize);
std::shared_ptr<CBaseFile> StartMp3(ByteSpan data, uint64_t sector, uint32_t sectorSize);
std::shared_ptr<CBaseFile> Start7z(ByteSpan data, uint64_t sector, uint32_t sectorSize);
std::shared_ptr<CBaseFile> StartRar(ByteSpan data, uint64_t sector, uint32_t sectorSize);

}  // namespace tavrin
