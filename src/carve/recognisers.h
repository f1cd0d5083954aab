// The file types the signature scan recognises. Each is one small class: a
// start test that looks at a few fixed bytes at the start of a sector, and a
// Feed that follows the file sector by sector until its own format says where
// it ends. All state lives in the object being carved.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "carve/carved_file.h"

namespace tavrin {

// JPEG: walks the marker segments up to the start of scan, then ends at a
// sector whose last non-zero byte is the D9 of an FF D9 end marker.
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

  uint64_t m_nextMarker = 2;  // file offset of the next marker to read
  uint8_t m_scanStarted = 0;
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

  uint64_t m_nextRecord = 0;  // file offset of the next record
  // A local header the walk already read at the start of a later sector.
  uint64_t m_alignedLocal = 0;
  uint8_t m_endFound = 0;
  uint64_t m_namePos = 0;     // file offset of the last central record's name-length field
  int32_t m_isOpenXml = 0;

 private:
  void NoteMemberName(ByteSpan name, uint16_t fullLength);
};

// TIFF: recognised so that it ends whatever was pending, but never completed
// (no end rule, no kind): nothing is listed for it.
class CTiffFile : public CBaseFile {
 public:
  CTiffFile(uint64_t startSector, uint32_t firstIfd) : CBaseFile(startSector), m_nextIfd(firstIfd) {}
  static std::shared_ptr<CBaseFile> TryStart(ByteSpan data, uint64_t sector, uint32_t sectorSize);
  int32_t Feed(uint64_t, ByteSpan, uint32_t, uint64_t) override { return kFeedMore; }

  uint16_t m_ifdEntryCount = 0;
  uint32_t m_nextIfd;
  uint32_t m_maxOffset = 0;
};

// One entry of the table the scanner walks at every sector.
struct Recogniser {
  const char* name;
  std::shared_ptr<CBaseFile> (*tryStart)(ByteSpan data, uint64_t sector, uint32_t sectorSize);
};

// In the order the start tests are tried: JPEG, ZIP, BMP, then TIFF.
std::span<const Recogniser> Recognisers();

// Runs the start tests in table order; the first match, or null.
std::shared_ptr<CBaseFile> TryStartFile(ByteSpan data, uint64_t sector, uint32_t sectorSize);

}  // namespace tavrin
