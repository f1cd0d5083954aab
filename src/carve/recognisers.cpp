#include "carve/recognisers.h"

#include <fcntl.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
// libjpeg's header needs size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "carve/formats.h"
#include "carve/zip_records.h"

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

constexpr char kContentTypes[] = "[Content_Types].xml";
constexpr size_t kContentTypesLength = sizeof(kContentTypes) - 1;  // 19

// Where a local header says the next record starts, relative to the header.
uint64_t AfterLocalHeader(ByteSpan data, uint64_t at) {
  return kZipLocalFixed + Le16Or(data, at + kZipLocalNameLength) + Le16Or(data, at + kZipLocalExtraLength) +
         uint64_t{Le32Or(data, at + kZipLocalCompressedSize)};
}

// A member written as a stream: sizes follow its data in a descriptor.
bool IsStreamed(ByteSpan data, uint64_t at) {
  return (Le16Or(data, at + 6) & 0x08) != 0 && Le32Or(data, at + kZipLocalCompressedSize) == 0;
}

bool StartsWith(ByteSpan s, const char* prefix) {
  size_t n = std::strlen(prefix);
  return s.size() >= n && std::memcmp(s.data(), prefix, n) == 0;
}

}  // namespace

namespace {

// Start tests by the first byte of a sector: most sectors start with a byte
// no format starts with and cost one table look-up.
struct LeadTable {
  std::vector<StartTest> byLead[256];
  std::array<bool, 256> any{};
  LeadTable() {
    for (const CarvedFormat& f : CarvedFormats()) {
      if (!f.tryStart) continue;
      for (size_t i = 0; i < f.leadCount; ++i) {
        byLead[static_cast<uint8_t>(f.leads[i])].push_back(f.tryStart);
        any[static_cast<uint8_t>(f.leads[i])] = true;
      }
    }
  }
};

const LeadTable& Leads() {
  static const LeadTable table;
  return table;
}

}  // namespace

const std::array<bool, 256>& StartLeads() { return Leads().any; }

std::shared_ptr<CBaseFile> TryStartFile(ByteSpan data, uint64_t sector, uint32_t sectorSize) {
  if (data.empty()) return nullptr;
  for (StartTest t : Leads().byLead[data[0]])
    if (auto f = t(data, sector, sectorSize)) return f;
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
  if (m_nextMarker < base) return kFeedDrop;
  // Segments are skipped by their length fields, so markers inside one (an
  // Exif thumbnail's) are never walked. A marker at the sector's end is read
  // on from the bytes buffered after it; when they are not there the file
  // cannot be followed any further.
  while (m_nextMarker < end) {
    const uint64_t p = m_nextMarker - base;
    if (m_inScanData) {
      // Entropy-coded data holds FF only as FF 00, a restart marker, fill
      // bytes before a marker, or a marker that ends the scan.
      const void* hit = std::memchr(data.data() + p, kJpegMarker, sectorSize - p);
      if (!hit) {
        m_nextMarker = end;
        break;
      }
      const uint64_t i = static_cast<const uint8_t*>(hit) - data.data();
      if (!InBounds(data, i, 2)) return kFeedDrop;
      const uint8_t b = data[i + 1];
      if (b == 0x00 || (b >= 0xD0 && b <= 0xD7)) {
        m_nextMarker = base + i + 2;
      } else if (b == kJpegMarker) {
        m_nextMarker = base + i + 1;
      } else if (b == kJpegEndOfImage) {
        SetLength(base + i + 2, sectorSize);
        return kKindJpeg;
      } else if (b >= 0xC0 && b != 0xD8) {
        m_inScanData = 0;  // tables or the next scan of a progressive picture
        m_nextMarker = base + i;
      } else {
        return kFeedDrop;  // not a JPEG any more: foreign bytes
      }
      continue;
    }
    if (!InBounds(data, p, 2)) return kFeedDrop;
    if (data[p] != kJpegMarker) return kFeedDrop;
    const uint8_t m = data[p + 1];
    if (m == kJpegMarker) {  // fill byte
      ++m_nextMarker;
      continue;
    }
    if (m == kJpegEndOfImage) {
      if (!m_scanStarted) return kFeedDrop;
      SetLength(m_nextMarker + 2, sectorSize);
      return kKindJpeg;
    }
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {  // markers without a length
      m_nextMarker += 2;
      continue;
    }
    if (m < 0xC0 || m == 0xD8) return kFeedDrop;
    if (!InBounds(data, p, 4)) return kFeedDrop;
    const uint32_t len = 256u * data[p + 2] + data[p + 3];
    if (len < 2) return kFeedDrop;
    m_nextMarker += len + 2u;
    if (m == kJpegStartOfScan) {
      m_scanStarted = 1;
      m_inScanData = 1;
    }
    if (m_nextMarker > m_maxLength) return kFeedDrop;
  }
  return kFeedMore;
}

namespace {

struct JpegCheckError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  int corrupt = 0;
};

// The file's bytes as libjpeg's input, read through its file data a piece at
// a time: the check never holds more than one piece.
struct FileDataSource {
  jpeg_source_mgr mgr;
  FileData* data;
  uint64_t size;
  uint64_t offset = 0;
  std::vector<uint8_t> buf = std::vector<uint8_t>(65536);
};

boolean FillInput(j_decompress_ptr c) {
  auto* src = reinterpret_cast<FileDataSource*>(c->src);
  static const JOCTET kEoi[2] = {0xFF, JPEG_EOI};
  size_t got = 0;
  if (src->offset < src->size) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(src->buf.size(), src->size - src->offset));
    got = src->data->Read(src->offset, src->buf.data(), want);
    src->offset += got;
  }
  if (got == 0) {
    // Out of bytes: end the picture so the library stops, and say so.
    WARNMS(c, JWRN_JPEG_EOF);
    src->mgr.next_input_byte = kEoi;
    src->mgr.bytes_in_buffer = 2;
    return TRUE;
  }
  src->mgr.next_input_byte = src->buf.data();
  src->mgr.bytes_in_buffer = got;
  return TRUE;
}

void SkipInput(j_decompress_ptr c, long n) {
  auto* src = reinterpret_cast<FileDataSource*>(c->src);
  while (n > static_cast<long>(src->mgr.bytes_in_buffer)) {
    n -= static_cast<long>(src->mgr.bytes_in_buffer);
    src->mgr.bytes_in_buffer = 0;
    FillInput(c);
  }
  src->mgr.next_input_byte += n;
  src->mgr.bytes_in_buffer -= static_cast<size_t>(n);
}

// Decodes the JPEG through its file data. 1: decodes cleanly; 0: its header
// reads but its data is corrupt; -1: no picture header at all (nothing to
// judge by). stopAtFault gives up at the first fault, so a wrong guess costs
// no more than the bytes up to it.
int DecodeCheck(FileData& data, uint64_t size, bool stopAtFault = false) {
  jpeg_decompress_struct cinfo;
  JpegCheckError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegCheckError*>(c->err)->jump, 1); };
  err.mgr.emit_message = [](j_common_ptr c, int level) {
    if (level < 0) ++reinterpret_cast<JpegCheckError*>(c->err)->corrupt;
  };
  if (stopAtFault)
    err.mgr.emit_message = [](j_common_ptr c, int level) {
      if (level < 0) std::longjmp(reinterpret_cast<JpegCheckError*>(c->err)->jump, 1);
    };
  FileDataSource src;
  src.data = &data;
  src.size = size;
  src.mgr.init_source = [](j_decompress_ptr) {};
  src.mgr.fill_input_buffer = FillInput;
  src.mgr.skip_input_data = SkipInput;
  src.mgr.resync_to_restart = jpeg_resync_to_restart;
  src.mgr.term_source = [](j_decompress_ptr) {};
  src.mgr.next_input_byte = nullptr;
  src.mgr.bytes_in_buffer = 0;
  volatile bool headerRead = false;
  int result = -1;
  jpeg_create_decompress(&cinfo);
  cinfo.src = &src.mgr;
  if (setjmp(err.jump) == 0) {
    if (jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK) {
      headerRead = true;
      // The smallest output scale: every coefficient is still decoded, which
      // is what finds foreign bytes.
      cinfo.scale_num = 1;
      cinfo.scale_denom = 8;
      jpeg_start_decompress(&cinfo);
      // From the library's own pool: a jump out of a corrupt file frees it.
      JSAMPARRAY rows = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                   cinfo.output_width * cinfo.output_components, 1);
      while (cinfo.output_scanline < cinfo.output_height) jpeg_read_scanlines(&cinfo, rows, 1);
      jpeg_finish_decompress(&cinfo);
      result = err.corrupt ? 0 : 1;
    }
  } else {
    result = headerRead ? 0 : -1;
  }
  cinfo.src = nullptr;  // ours, not the library's to free
  jpeg_destroy_decompress(&cinfo);
  return result;
}

}  // namespace

int JpegDecodeCheck(FileData& data, uint64_t size) { return DecodeCheck(data, size); }

bool CJPGFile::Damaged() {
  if (CBaseFile::Damaged()) return true;
  uint64_t size = 0;
  if (Prepare(&size) != Open::kOk) return false;
  return DecodeCheck(*this, size) == 0;
}

int32_t CJPGFile::FollowFragments(uint64_t cut, uint32_t sectorSize, UnitReader& units) {
  if (!m_inScanData || cut <= m_startSector || sectorSize == 0 || units.m_unitBytes == 0 || !m_extents.empty())
    return 0;
  const uint64_t offset = (cut - m_startSector) * sectorSize;
  // A stuffed byte or marker read across the cut is read again from the
  // continuation.
  m_nextMarker = std::min(m_nextMarker, offset);
  m_extents = {{m_startSector, cut - m_startSector}};
  m_access = units.Access();
  Budget budget;
  if (offset < kMaxFragmentedLength && FindContinuation(cut, offset, sectorSize, units, kMaxGaps - 1, budget))
    return kKindJpeg;
  // No continuation decodes: the bytes up to the gap are what is left of the
  // picture, listed when they at least hold its header, never written "ok".
  m_extents.clear();
  SetLength(offset, sectorSize);
  if (DecodeCheck(*this, offset, true) < 0) return 0;
  m_damaged = true;
  return kKindJpeg;
}

int32_t CJPGFile::FollowAfterDrop(uint32_t sectorSize, UnitReader& units) {
  if (!m_atUnit.inScanData || m_atUnitSector <= m_startSector) return 0;
  SetWalk(m_atUnit);
  return FollowFragments(m_atUnitSector, sectorSize, units);
}

bool CJPGFile::FindContinuation(uint64_t cut, uint64_t offset, uint32_t sectorSize, UnitReader& units,
                                unsigned gapsLeft, Budget& budget) {
  m_nextMarker = std::min(m_nextMarker, offset);
  const WalkState at = Walk();
  const size_t pieces = m_extents.size();
  // Pieces after this gap that may look for a further gap: the search stays
  // a few paths wide, not one per candidate and gap.
  unsigned branches = kMaxBranches;
  // Scan data reads the same whichever unit the walk entered it from: a
  // candidate inside a piece already walked to a further gap would end at
  // that gap again.
  uint64_t walkedTo = 0;
  for (uint64_t k = 1; k <= kLookAheadUnits && k * units.m_unitBytes <= kLookAheadBytes; ++k) {
    if (k <= walkedTo) continue;
    if (budget.bytes < units.m_unitBytes || budget.units == 0 || budget.decodes == 0) return false;
    uint64_t gapAt = 0;
    if (TryPiece(cut, k, offset, sectorSize, units, gapsLeft, budget, branches, &gapAt)) return true;
    walkedTo = std::max(walkedTo, gapAt);
    SetWalk(at);
    m_extents.resize(pieces);
  }
  return false;
}

bool CJPGFile::TryPiece(uint64_t cut, uint64_t k, uint64_t offset, uint32_t sectorSize, UnitReader& units,
                        unsigned gapsLeft, Budget& budget, unsigned& branches, uint64_t* gapAt) {
  const uint32_t ub = units.m_unitBytes;
  const uint32_t spu = units.m_sectorsPerUnit;
  std::vector<uint8_t> buf;
  // The piece ends before the unit at `sector`: the next gap.
  auto nextGap = [&](uint64_t sector, uint64_t unitsInPiece) {
    m_extents.back().sectors = unitsInPiece * spu;
    *gapAt = k + unitsInPiece;
    if (gapsLeft == 0 || branches == 0) return false;
    --branches;
    return FindContinuation(sector, offset, sectorSize, units, gapsLeft - 1, budget);
  };
  for (uint64_t j = 0;; ++j) {
    uint64_t sector = 0;
    const uint8_t* unit = units.Unit(cut, k + j, &sector);
    if (budget.bytes < ub || budget.units == 0) return false;
    budget.bytes -= ub;
    --budget.units;
    // A unit in use, unreadable, or the header of another file: before the
    // piece it is no continuation; inside it, the next gap.
    const bool foreign = !unit || TryStartFile(ByteSpan(unit, ub), sector, sectorSize) != nullptr;
    if (j == 0) {
      if (foreign) return false;
      m_extents.push_back({sector, 0});
    } else if (foreign) {
      return nextGap(sector, j);
    }
    if (offset + ub > kMaxFragmentedLength) return false;
    buf.assign(unit, unit + ub);
    // The next unit's first sector, so a marker split by the unit's end reads.
    uint64_t nextSector = 0;
    if (const uint8_t* next = units.Unit(cut, k + j + 1, &nextSector))
      buf.insert(buf.end(), next, next + std::min(ub, sectorSize));
    const WalkState unitStart = Walk();
    for (uint32_t s = 0; s < spu; ++s) {
      const ByteSpan data(buf.data() + uint64_t{s} * sectorSize, buf.size() - uint64_t{s} * sectorSize);
      const int32_t r = Feed(m_startSector + offset / sectorSize + s, data, sectorSize, 0);
      if (r > 0) {
        m_extents.back().sectors = j * spu + s + 1;
        if (budget.decodes == 0) return false;
        --budget.decodes;
        return DecodeCheck(*this, Length(sectorSize), true) == 1;
      }
      if (r < 0) {
        // Foreign bytes inside this unit: the piece ends before it.
        if (j == 0) return false;
        SetWalk(unitStart);
        return nextGap(sector, j);
      }
    }
    offset += ub;
  }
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

int32_t CBmpFile::Feed(uint64_t sector, ByteSpan, uint32_t sectorSize, uint64_t) {
  // A size of whole sectors ends with the last data sector: waiting for the
  // sector after it would lose the file whenever that sector is not free or
  // starts another file.
  if (Length(sectorSize) > m_maxLength) return kFeedDrop;
  if (sector == m_endSector || (m_tailBytes == 0 && sector + 1 == m_endSector)) return kKindBmp;
  return kFeedMore;
}

// ---- ZIP ----

std::shared_ptr<CBaseFile> CZipFile::TryStart(ByteSpan data, uint64_t sector, uint32_t sectorSize) {
  if (Le32Or(data, 0) != kZipLocal || data.size() < kZipLocalFixed) return nullptr;
  // Version needed below 10.0 and a known method: text and random data that
  // happen to start "PK" do not pass.
  if (Le16Or(data, 4) > 100 || Le16Or(data, kZipLocalNameLength) == 0) return nullptr;
  const uint16_t method = Le16Or(data, 8);
  if (method > 20 && method != 93 && method != 95 && method != 96 && method != 97 && method != 98 && method != 99)
    return nullptr;
  if (IsStreamed(data, 0)) return std::make_shared<CZipFile>(sector);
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

bool CZipFile::FindDescriptor(ByteSpan data, uint64_t base, uint32_t sectorSize) {
  // The descriptor of a streamed member: "PK 07 08", CRC, and a compressed
  // size equal to the distance from the data's start (32-bit, or 64-bit for
  // ZIP64); or, without its signature, CRC and sizes right before the next
  // local or central header.
  auto byteAt = [&](uint64_t off) -> uint8_t {
    return off >= base ? data[off - base] : m_prevTail[off + sizeof m_prevTail - base];
  };
  auto le32At = [&](uint64_t off) {
    return uint32_t(byteAt(off)) | uint32_t(byteAt(off + 1)) << 8 | uint32_t(byteAt(off + 2)) << 16 |
           uint32_t(byteAt(off + 3)) << 24;
  };
  uint64_t from = std::max(base, m_searchFrom);
  while (from < base + sectorSize) {
    const void* hit = std::memchr(data.data() + (from - base), 'P', base + sectorSize - from);
    if (!hit) break;
    const uint64_t p = base + (static_cast<const uint8_t*>(hit) - data.data());
    from = p + 1;
    auto sig = Le32(data, p - base);
    if (!sig) {
      if (!InBounds(data, p - base, 1)) break;
      continue;
    }
    const uint64_t dataLen = p - m_dataStart;
    if (*sig == kZipDescriptor) {
      if (Le32(data, p - base + 8) == dataLen) {
        m_nextRecord = p + kZipDescriptorSize;
        return true;
      }
      if (Le64(data, p - base + 8) == dataLen) {
        m_nextRecord = p + kZipDescriptorSize + 8;
        return true;
      }
    } else if ((*sig == kZipLocal || *sig == kZipCentral) && p >= m_dataStart + 12 &&
               p + sizeof m_prevTail >= base + 12) {
      if (le32At(p - 8) == p - 12 - m_dataStart) {
        m_nextRecord = p;
        return true;
      }
    }
  }
  m_searchFrom = std::max(m_searchFrom, base + sectorSize);
  return false;
}

bool CZipFile::Damaged() {
  if (m_damaged) return true;
  uint64_t size = 0;
  return Prepare(&size) == Open::kOk && ZipCrcCheck(*this, size) == 0;
}

int32_t CZipFile::Feed(uint64_t sector, ByteSpan data, uint32_t sectorSize, uint64_t) {
  if (sectorSize < sizeof m_prevTail || sector < m_startSector || data.size() < sectorSize) return kFeedDrop;
  const uint64_t base = (sector - m_startSector) * sectorSize;
  const uint64_t end = base + sectorSize;
  while (!m_endFound) {
    if (m_searching) {
      if (!FindDescriptor(data, base, sectorSize)) break;
      m_searching = 0;
    }
    if (m_nextRecord < base || m_nextRecord > end) break;
    // Each record moves the walk on by at least 16 bytes, so this ends.
    const uint64_t r = m_nextRecord - base;
    auto sig = Le32(data, r);
    if (!sig) return kFeedDrop;  // not buffered: the file cannot be followed
    switch (*sig) {
      case kZipLocal:
        if (!InBounds(data, r, kZipLocalFixed)) return kFeedDrop;
        if (r >= sectorSize && r % sectorSize == 0) m_alignedLocal = m_nextRecord;
        if (IsStreamed(data, r)) {
          m_dataStart = m_nextRecord + AfterLocalHeader(data, r);
          m_searchFrom = m_dataStart;
          m_nextRecord = m_dataStart;
          m_searching = 1;
        } else {
          m_nextRecord += AfterLocalHeader(data, r);
        }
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
      case kZip64End:
        if (!InBounds(data, r, 12)) return kFeedDrop;
        m_nextRecord += 12 + Le64Or(data, r + 4);
        break;
      case kZip64Locator:
        m_nextRecord += 20;
        break;
      case kZipEnd:
        if (!InBounds(data, r, kZipEndFixed)) return kFeedDrop;
        m_nextRecord += kZipEndFixed + Le16Or(data, r + kZipEndCommentLength);
        m_endFound = 1;
        break;
      default:
        return kFeedDrop;
    }
    if (m_nextRecord > m_maxLength) return kFeedDrop;
  }
  std::memcpy(m_prevTail, data.data() + sectorSize - sizeof m_prevTail, sizeof m_prevTail);
  // The archive ends with its end record's comment, in the sector that holds
  // its last byte (also when that is the sector's very last byte).
  if (m_endFound && m_nextRecord > base && m_nextRecord <= end) {
    m_endSector = sector;
    m_tailBytes = static_cast<uint32_t>(m_nextRecord - base);
    return m_kind;
  }
  return kFeedMore;
}

// ---- walked files ----

int32_t CWalkFile::Feed(uint64_t sector, ByteSpan data, uint32_t sectorSize, uint64_t) {
  if (sectorSize == 0 || sector < m_startSector || data.size() < sectorSize) return kFeedDrop;
  const uint64_t base = (sector - m_startSector) * sectorSize;
  const uint64_t end = base + sectorSize;
  while (m_end == 0 && m_next < end) {
    if (m_next < base || m_next > m_maxLength) return kFeedDrop;
    const uint64_t at = m_next;
    const StepResult r = Step(data.subspan(at - base));
    if (r == kStepDrop) return kFeedDrop;
    if (r == kStepNext && m_next <= at) return kFeedDrop;  // a walk that does not move on never ends
    if (r == kStepEnd && m_end == 0) return kFeedDrop;
  }
  if (m_end == 0 && m_next > m_maxLength) return kFeedDrop;
  if (m_end != 0) {
    if (m_end > m_maxLength) return kFeedDrop;
    if (m_end <= end) {
      SetLength(m_end, sectorSize);
      return m_kind;
    }
  }
  return kFeedMore;
}

int32_t CWalkFile::Finish(uint64_t sector, uint32_t sectorSize) {
  if (sector <= m_startSector || m_end != 0 || !CanEndAtNext()) return 0;
  if (m_next != (sector - m_startSector) * sectorSize) return 0;
  m_end = m_next;
  SetLength(m_end, sectorSize);
  return m_kind;
}

// ---- TIFF ----

namespace {

enum TiffItem : uint8_t { kTiffIfd, kTiffOffsets, kTiffCounts, kTiffIfdList, kTiffMake };
constexpr unsigned kTiffMaxIfds = 64;
constexpr size_t kTiffMaxItems = 1024;
constexpr uint32_t kTiffMaxArray = 1u << 18;  // strips or tiles of one picture
constexpr uint16_t kTiffMaxEntries = 1024;

uint32_t TiffTypeSize(uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: case 16: case 17: case 18: return 8;
    default: return 0;
  }
}

}  // namespace

CTiffFile::CTiffFile(uint64_t startSector, uint32_t firstIfd, bool bigEndian)
    : CBaseFile(startSector), m_nextIfd(firstIfd), m_be(bigEndian), m_subtype(kKindTiff) {
  AddItem({firstIfd, kTiffIfd, 0, 0, 0});
}

std::shared_ptr<CBaseFile> CTiffFile::TryStart(ByteSpan data, uint64_t sector, uint32_t) {
  if (data.size() < 16) return nullptr;
  bool be;
  uint32_t first;
  if (data[0] == 'M' && data[1] == 'M' && data[2] == 0x00 && data[3] == 0x2A) {
    be = true;
    first = Be32Or(data, 4);
  } else if (data[0] == 'I' && data[1] == 'I' && data[2] == 0x2A && data[3] == 0x00) {
    be = false;
    first = Le32Or(data, 4);
  } else {
    return nullptr;
  }
  // The first directory lies after the header, on a word boundary.
  if (first < 8 || (first & 1)) return nullptr;
  // A directory inside the first sector must hold a sane entry count.
  if (first + 2 <= data.size() && first < 512) {
    uint16_t n = be ? Be16Or(data, first) : Le16Or(data, first);
    if (n == 0 || n > kTiffMaxEntries) return nullptr;
  }
  auto f = std::make_shared<CTiffFile>(sector, first, be);
  if (!be && data[8] == 'C' && data[9] == 'R' && data[10] == 2) f->m_subtype = kKindCr2;
  return f;
}

void CTiffFile::AddItem(const Item& item) {
  if (m_items.size() >= kTiffMaxItems) return;
  auto it = std::upper_bound(m_items.begin(), m_items.end(), item.offset,
                             [](uint64_t off, const Item& i) { return off < i.offset; });
  m_items.insert(it, item);
}

bool CTiffFile::ReadIfd(ByteSpan at, uint64_t offset) {
  if (++m_ifdsRead > kTiffMaxIfds) return false;
  const uint16_t n = Get16(at, 0);
  if (n == 0 || n > kTiffMaxEntries || !InBounds(at, 0, 2 + 12u * n + 4)) return false;
  m_maxOffset = std::max(m_maxOffset, offset + 2 + 12u * n + 4);
  const uint32_t pairBase = static_cast<uint32_t>(m_pairs.size());
  m_pairs.resize(m_pairs.size() + 3);  // strips, tiles, JPEG preview
  for (uint16_t i = 0; i < n; ++i) {
    const uint64_t e = 2 + 12u * i;
    const uint16_t tag = Get16(at, e), type = Get16(at, e + 2);
    const uint32_t count = Get32(at, e + 4);
    const uint32_t size = TiffTypeSize(type);
    if (size == 0) continue;  // a type this reader does not know: nothing to follow
    const uint64_t bytes = uint64_t{count} * size;
    const bool inline4 = bytes <= 4;
    const uint32_t valueOff = Get32(at, e + 8);
    if (!inline4) {
      if (valueOff < 8 || valueOff + bytes > m_maxLength) return false;
      m_maxOffset = std::max(m_maxOffset, valueOff + bytes);
    }
    auto inlineValue = [&]() -> uint64_t { return size == 2 ? Get16(at, e + 8) : Get32(at, e + 8); };
    int pair = -1;
    bool offsets = false;
    switch (tag) {
      case 0x111: pair = 0; offsets = true; break;
      case 0x117: pair = 0; break;
      case 0x144: pair = 1; offsets = true; break;
      case 0x145: pair = 1; break;
      case 0x201: pair = 2; offsets = true; break;
      case 0x202: pair = 2; break;
      case 0x14A:  // sub-directories
        if (count == 1 && inline4) {
          AddItem({inlineValue(), kTiffIfd, 0, 0, 0});
        } else if (count <= kTiffMaxIfds) {
          AddItem({valueOff, kTiffIfdList, type, count, 0});
        }
        break;
      case 0x8769: case 0x8825: case 0xA005:  // Exif, GPS, interoperability
        if (count == 1 && inline4 && inlineValue() >= 8) AddItem({inlineValue(), kTiffIfd, 0, 0, 0});
        break;
      case 0xC612:
        m_subtype = kKindDng;
        break;
      case 0x10F:  // maker, for the camera raw kinds
        if (type == 2 && !inline4 && count < 64) AddItem({valueOff, kTiffMake, type, count, 0});
        break;
      default: break;
    }
    if (pair < 0) continue;
    if (count == 0 || count > kTiffMaxArray) return false;
    Pair& p = m_pairs[pairBase + pair];
    if (inline4) {
      std::vector<uint64_t>& v = offsets ? p.offsets : p.counts;
      v.assign(1, inlineValue());
      if (count == 2 && size == 2) v.push_back(Get16(at, e + 10));
      p.have |= offsets ? 1 : 2;
    } else {
      AddItem({valueOff, offsets ? kTiffOffsets : kTiffCounts, type, count, pairBase + pair});
    }
  }
  const uint32_t next = Get32(at, 2 + 12u * n);
  if (next != 0) {
    if (next < 8 || next > m_maxLength) return false;
    AddItem({next, kTiffIfd, 0, 0, 0});
  }
  return true;
}

bool CTiffFile::ReadArray(ByteSpan at, const Item& item) {
  const uint32_t size = TiffTypeSize(item.type);
  if (size == 0 || !InBounds(at, 0, uint64_t{item.count} * size)) return false;
  auto value = [&](uint32_t i) -> uint64_t {
    if (size == 2) return Get16(at, 2u * i);
    if (size == 8) return m_be ? (uint64_t{Get32(at, 8u * i)} << 32 | Get32(at, 8u * i + 4))
                               : (uint64_t{Get32(at, 8u * i + 4)} << 32 | Get32(at, 8u * i));
    return Get32(at, 4u * i);
  };
  if (item.what == kTiffIfdList) {
    for (uint32_t i = 0; i < item.count; ++i) AddItem({value(i), kTiffIfd, 0, 0, 0});
    return true;
  }
  if (item.what == kTiffMake) {
    std::string make(reinterpret_cast<const char*>(at.data()), item.count);
    if (make.rfind("NIKON", 0) == 0 && m_subtype == kKindTiff) m_subtype = kKindNef;
    if (make.rfind("SONY", 0) == 0 && m_subtype == kKindTiff) m_subtype = kKindArw;
    return true;
  }
  if (item.pair >= m_pairs.size()) return false;
  Pair& p = m_pairs[item.pair];
  std::vector<uint64_t>& v = item.what == kTiffOffsets ? p.offsets : p.counts;
  v.resize(item.count);
  for (uint32_t i = 0; i < item.count; ++i) v[i] = value(i);
  p.have |= item.what == kTiffOffsets ? 1 : 2;
  return true;
}

int32_t CTiffFile::Feed(uint64_t sector, ByteSpan data, uint32_t sectorSize, uint64_t) {
  if (sectorSize == 0 || sector < m_startSector || data.size() < sectorSize) return kFeedDrop;
  const uint64_t base = (sector - m_startSector) * sectorSize;
  const uint64_t end = base + sectorSize;
  while (!m_items.empty() && m_items.front().offset < end) {
    const Item item = m_items.front();
    m_items.erase(m_items.begin());
    // Structures are read as their sectors go by: one that lies behind
    // cannot be read any more, and the extent would be a guess.
    if (item.offset < base) return kFeedDrop;
    ByteSpan at = data.subspan(item.offset - base);
    if (!(item.what == kTiffIfd ? ReadIfd(at, item.offset) : ReadArray(at, item))) return kFeedDrop;
  }
  // Strips, tiles and previews whose offsets and byte counts are both known.
  for (Pair& p : m_pairs) {
    if (p.have != 3) continue;
    if (p.offsets.size() != p.counts.size()) return kFeedDrop;
    for (size_t i = 0; i < p.offsets.size(); ++i) m_maxOffset = std::max(m_maxOffset, p.offsets[i] + p.counts[i]);
    p = Pair{};
    p.have = 4;
  }
  if (m_maxOffset > m_maxLength) return kFeedDrop;
  if (!m_items.empty() || m_ifdsRead == 0) return kFeedMore;
  for (const Pair& p : m_pairs)
    if (p.have == 1 || p.have == 2) return kFeedDrop;  // an offset without its count: the extent is unknown
  if (m_maxOffset > end) return kFeedMore;
  SetLength(m_maxOffset, sectorSize);
  return m_subtype;
}

}  // namespace tavrin
