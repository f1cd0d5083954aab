#include "carve/recognisers.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tavrin {
namespace {

// Signatures and fixed offsets of the formats.
constexpr uint8_t kJpegDqt[] = {0xFF, 0xD8, 0xFF, 0xDB};
constexpr uint8_t kJpegApp0[] = {0xFF, 0xD8, 0xFF, 0xE0};
constexpr uint8_t kJpegApp1[] = {0xFF, 0xD8, 0xFF, 0xE1};
constexpr uint64_t kJpegIdOffset = 6;  // "JFIF" / "Exif" after the APPn length
constexpr uint8_t kJpegMarker = 0xFF;
constexpr uint8_t kJpegStartOfScan = 0xDA;
constexpr uint8_t kJpegEndOfImage = 0xD9;

constexpr uint64_t kBmpSizeOffset = 2;
constexpr uint64_t kBmpReservedOffset = 6;
constexpr uint64_t kBmpPixelOffset = 10;
constexpr uint64_t kBmpDibSizeOffset = 14;
constexpr std::array<uint8_t, 7> kBmpDibSizes = {12, 64, 40, 52, 56, 108, 124};

constexpr uint32_t kZipLocal = 0x04034B50;       // PK 03 04
constexpr uint32_t kZipCentral = 0x02014B50;     // PK 01 02
constexpr uint32_t kZipDescriptor = 0x08074B50;  // PK 07 08
constexpr uint32_t kZipEnd = 0x06054B50;         // PK 05 06
constexpr uint64_t kZipLocalFixed = 30;
constexpr uint64_t kZipDescriptorSize = 16;
constexpr uint64_t kZipCentralFixed = 46;
constexpr uint64_t kZipEndFixed = 22;
constexpr uint64_t kZipCentralNameLength = 28;  // offsets within a central record
constexpr uint64_t kZipCentralExtraLength = 30;
constexpr uint64_t kZipCentralCommentLength = 32;
constexpr uint64_t kZipLocalCompressedSize = 18;  // offsets within a local header
constexpr uint64_t kZipLocalNameLength = 26;
constexpr uint64_t kZipLocalExtraLength = 28;
constexpr uint64_t kZipEndCommentLength = 20;
constexpr char kContentTypes[] = "[Content_Types].xml";
constexpr size_t kContentTypesLength = sizeof(kContentTypes) - 1;  // 19

// Where a local header says the next record starts, relative to the header.
uint64_t AfterLocalHeader(ByteSpan data, uint64_t at) {
  return kZipLocalFixed + Le16Or(data, at + kZipLocalNameLength) + Le16Or(data, at + kZipLocalExtraLength) +
         uint64_t{Le32Or(data, at + kZipLocalCompressedSize)};
}

bool StartsWith(ByteSpan s, const char* prefix) {
  size_t n = std::strlen(prefix);
  return s.size() >= n && std::memcmp(s.data(), prefix, n) == 0;
}

constexpr Recogniser kRecognisers[] = {
    {"JPEG", &CJPGFile::TryStart},
    {"ZIP", &CZipFile::TryStart},
    {"BMP", &CBmpFile::TryStart},
    {"TIFF", &CTiffFile::TryStart},
};

}  // namespace

std::span<const Recogniser> Recognisers() { return kRecognisers; }

std::shared_ptr<CBaseFile> TryStartFile(ByteSpan data, uint64_t sector, uint32_t sectorSize) {
  for (const Recogniser& r : kRecognisers)
    if (auto f = r.tryStart(data, sector, sectorSize)) return f;
  return nullptr;
}

// ---- JPEG ----

std::shared_ptr<CBaseFile> CJPGFile::TryStart(ByteSpan data, uint64_t sector, uint32_t) {
  if (data.size() < 10 || data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF) return nullptr;
  bool match = BytesEqual(data, 0, kJpegDqt, 4) ||
               (BytesEqual(data, 0, kJpegApp0, 4) && BytesEqual(data, kJpegIdOffset, "JFIF", 4)) ||
               (BytesEqual(data, 0, kJpegApp1, 4) && BytesEqual(data, kJpegIdOffset, "Exif", 4));
  return match ? std::make_shared<CJPGFile>(sector) : nullptr;
}

int32_t CJPGFile::Feed(uint64_t sector, ByteSpan data, uint32_t sectorSize, uint64_t) {
  if (sectorSize < 4 || sector < m_startSector || data.size() < sectorSize) return kFeedDrop;
  const uint64_t base = (sector - m_startSector) * sectorSize;
  const uint64_t end = base + sectorSize;
  if (!m_scanStarted && base < m_nextMarker && m_nextMarker <= end) {
    // Segments are skipped by their length fields, so markers inside one (an
    // Exif thumbnail's) are never walked. A marker at the sector's end is read
    // on from the bytes buffered after it; when they are not there the file
    // cannot be followed any further.
    while (true) {
      const uint64_t p = m_nextMarker - base;
      if (!InBounds(data, p, 2)) return kFeedDrop;
      if (data[p] != kJpegMarker) return kFeedDrop;
      if (data[p + 1] == kJpegStartOfScan) {
        m_scanStarted = 1;
        break;
      }
      if (!InBounds(data, p, 4)) return kFeedDrop;
      m_nextMarker += 256u * data[p + 2] + data[p + 3] + 2u;
      if (m_nextMarker > end) break;
    }
  }
  if (!m_scanStarted) return kFeedMore;
  // The file ends where the sector's last non-zero byte closes an FF D9.
  for (uint64_t i = sectorSize - 1; i >= 2; --i) {
    if (data[i] == 0) continue;
    if (data[i] == kJpegEndOfImage && data[i - 1] == kJpegMarker) {
      m_endSector = sector;
      m_tailBytes = static_cast<uint32_t>(i + 1);
      return kKindJpeg;
    }
    return kFeedMore;
  }
  return kFeedMore;
}

// ---- BMP ----

CBmpFile::CBmpFile(uint64_t startSector, uint32_t fileSize, uint32_t sectorSize) : CBaseFile(startSector) {
  m_endSector = startSector + fileSize / sectorSize;
  m_tailBytes = fileSize % sectorSize;
}

std::shared_ptr<CBaseFile> CBmpFile::TryStart(ByteSpan data, uint64_t sector, uint32_t sectorSize) {
  if (sectorSize == 0 || data.size() < 18 || data[0] != 'B' || data[1] != 'M') return nullptr;
  if (Le32Or(data, kBmpReservedOffset) != 0) return nullptr;
  uint8_t dib = data[kBmpDibSizeOffset];
  bool known = false;
  for (uint8_t s : kBmpDibSizes) known = known || s == dib;
  if (!known || data[15] != 0 || data[16] != 0 || data[17] != 0) return nullptr;
  uint32_t size = Le32Or(data, kBmpSizeOffset);
  if (!(Le32Or(data, kBmpPixelOffset) < size)) return nullptr;
  return std::make_shared<CBmpFile>(sector, size, sectorSize);
}

int32_t CBmpFile::Feed(uint64_t sector, ByteSpan, uint32_t, uint64_t) {
  // A size of whole sectors ends with the last data sector: waiting for the
  // sector after it would lose the file whenever that sector is not free or
  // starts another file.
  if (sector == m_endSector || (m_tailBytes == 0 && sector + 1 == m_endSector)) return kKindBmp;
  return kFeedMore;
}

// ---- ZIP ----

std::shared_ptr<CBaseFile> CZipFile::TryStart(ByteSpan data, uint64_t sector, uint32_t sectorSize) {
  if (Le32Or(data, 0) != kZipLocal || data.size() < kZipLocalFixed) return nullptr;
  uint64_t next = AfterLocalHeader(data, 0);
  if (next < sectorSize) {
    // The record after the first member must be one that can follow it. When
    // its signature is not buffered the walk will tell.
    if (auto sig = Le32(data, next)) {
      if (*sig != kZipLocal && *sig != kZipCentral && *sig != kZipDescriptor) return nullptr;
    }
  }
  return std::make_shared<CZipFile>(sector);
}

void CZipFile::NoteMemberName(ByteSpan name, uint16_t fullLength) {
  if (fullLength == kContentTypesLength && name.size() == kContentTypesLength &&
      std::memcmp(name.data(), kContentTypes, kContentTypesLength) == 0)
    m_isOpenXml = 1;
  if (!m_isOpenXml) return;
  if (StartsWith(name, "word/"))
    m_kind = kKindWord;
  else if (StartsWith(name, "xl/"))
    m_kind = kKindWorkbook;
  else if (StartsWith(name, "ppt/"))
    m_kind = kKindPresentation;
}

int32_t CZipFile::Feed(uint64_t sector, ByteSpan data, uint32_t sectorSize, uint64_t) {
  if (sectorSize == 0 || sector < m_startSector || data.size() < sectorSize) return kFeedDrop;
  const uint64_t base = (sector - m_startSector) * sectorSize;
  const uint64_t end = base + sectorSize;
  if (!m_endFound && m_nextRecord >= base && m_nextRecord <= end) {
    // Each record moves the walk on by at least 16 bytes, so this ends.
    while (true) {
      const uint64_t r = m_nextRecord - base;
      auto sig = Le32(data, r);
      if (!sig) return kFeedDrop;  // not buffered: the file cannot be followed
      switch (*sig) {
        case kZipLocal:
          if (!InBounds(data, r, kZipLocalFixed)) return kFeedDrop;
          if (r >= sectorSize && r % sectorSize == 0) m_alignedLocal = m_nextRecord;
          m_nextRecord += AfterLocalHeader(data, r);
          break;
        case kZipDescriptor:
          m_nextRecord += kZipDescriptorSize;
          break;
        case kZipCentral: {
          if (!InBounds(data, r, kZipCentralFixed)) return kFeedDrop;
          uint16_t n = Le16Or(data, r + kZipCentralNameLength);
          m_namePos = m_nextRecord + kZipCentralNameLength;
          // Only the first bytes of a name decide anything.
          uint64_t look = std::min<uint64_t>(n, kContentTypesLength);
          if (InBounds(data, r + kZipCentralFixed, look)) NoteMemberName(data.subspan(r + kZipCentralFixed, look), n);
          m_nextRecord += kZipCentralFixed + n + Le16Or(data, r + kZipCentralExtraLength) +
                          Le16Or(data, r + kZipCentralCommentLength);
          break;
        }
        case kZipEnd:
          if (!InBounds(data, r, kZipEndFixed)) return kFeedDrop;
          m_nextRecord += kZipEndFixed + Le16Or(data, r + kZipEndCommentLength);
          m_endFound = 1;
          break;
        default:
          return kFeedDrop;
      }
      if (m_endFound || m_nextRecord > end) break;
    }
  }
  // The archive ends with its end record's comment, in the sector that holds
  // its last byte (also when that is the sector's very last byte).
  if (m_endFound && m_nextRecord > base && m_nextRecord <= end) {
    m_endSector = sector;
    m_tailBytes = static_cast<uint32_t>(m_nextRecord - base);
    return m_kind;
  }
  return kFeedMore;
}

// ---- TIFF ----

std::shared_ptr<CBaseFile> CTiffFile::TryStart(ByteSpan data, uint64_t sector, uint32_t) {
  if (data.size() < 8) return nullptr;
  if (data[0] == 'M' && data[1] == 'M' && data[2] == 0x00 && data[3] == 0x2A)
    return std::make_shared<CTiffFile>(sector, Be32Or(data, 4));
  if (data[0] == 'I' && data[1] == 'I' && data[2] == 0x2A && data[3] == 0x00)
    return std::make_shared<CTiffFile>(sector, Le32Or(data, 4));
  return nullptr;
}

}  // namespace tavrin
