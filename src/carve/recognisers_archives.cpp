// Archives beyond ZIP: gzip (each member inflated to its end), 7z (the start
// header says where the end header lies) and RAR 4/5 (blocks to the
// end-of-archive block).
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "carve/recognisers.h"
#include "carve/recognisers_walk.h"

namespace tavrin {
namespace {

// ---- RAR 4 and 5: blocks up to the end-of-archive block ----

// A RAR 5 variable-length integer at off; false when it does not fit.
bool ReadVint(ByteSpan s, uint64_t* off, uint64_t* value) {
  *value = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (*off >= s.size()) return false;
    const uint8_t b = s[(*off)++];
    *value |= uint64_t{b & 0x7Fu} << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

class CRarFile : public CWalkFile {
 public:
  CRarFile(uint64_t sector, bool v5) : CWalkFile(sector, kKindRar), m_v5(v5) { m_next = v5 ? 8 : 7; }

 protected:
  StepResult Step(ByteSpan rec) override {
    if (m_v5) {
      uint64_t off = 4, headerSize = 0, type = 0, flags = 0, extra = 0, dataSize = 0;
      if (!ReadVint(rec, &off, &headerSize) || headerSize == 0 || headerSize > (2u << 20)) return kStepDrop;
      const uint64_t headerStart = off;
      if (!ReadVint(rec, &off, &type) || !ReadVint(rec, &off, &flags)) return kStepDrop;
      if (type < 1 || type > 5 || (m_blocks == 0 && type != 1)) return kStepDrop;
      if ((flags & 1) && !ReadVint(rec, &off, &extra)) return kStepDrop;
      if ((flags & 2) && !ReadVint(rec, &off, &dataSize)) return kStepDrop;
      if (!InBounds(rec, 0, headerStart + headerSize)) return kStepDrop;
      // The header's CRC32 covers the size field and the header.
      if (crc32(0, rec.data() + 4, static_cast<uInt>(headerStart - 4 + headerSize)) != Le32Or(rec, 0))
        return kStepDrop;
      ++m_blocks;
      const uint64_t total = headerStart + headerSize + dataSize;
      if (type == 5) {
        m_end = m_next + total;
        return kStepEnd;
      }
      m_next += total;
      return kStepNext;
    }
    if (!InBounds(rec, 0, 7)) return kStepDrop;
    const uint8_t type = rec[2];
    const uint16_t flags = Le16Or(rec, 3), headSize = Le16Or(rec, 5);
    if (type < 0x73 || type > 0x7B || headSize < 7 || (m_blocks == 0 && type != 0x73)) return kStepDrop;
    uint64_t add = 0;
    if (type == 0x74 || type == 0x7A || (flags & 0x8000)) {
      if (!InBounds(rec, 0, 11)) return kStepDrop;
      add = Le32Or(rec, 7);
      if ((type == 0x74 || type == 0x7A) && (flags & 0x100)) {
        if (!InBounds(rec, 0, 36)) return kStepDrop;
        add |= uint64_t{Le32Or(rec, 32)} << 32;
      }
    }
    ++m_blocks;
    if (type == 0x7B) {
      m_end = m_next + headSize;
      return kStepEnd;
    }
    m_next += headSize + add;
    return kStepNext;
  }

 private:
  bool m_v5;
  unsigned m_blocks = 0;
};

// ---- 7z: the start header gives where the end header lies ----

class C7zFile : public CSizedFile {
 public:
  C7zFile(uint64_t sector, uint64_t headerAt, uint64_t headerSize, uint32_t headerCrc)
      : CSizedFile(sector, kKind7z, headerAt + headerSize), m_headerAt(headerAt), m_crcWanted(headerCrc) {}
  int32_t Feed(uint64_t sector, ByteSpan data, uint32_t sectorSize, uint64_t last) override {
    // The end header's CRC, over the part of it in this sector: an end
    // header that does not match means other bytes took its place.
    if (sectorSize != 0 && sector >= m_startSector && data.size() >= sectorSize) {
      const uint64_t base = (sector - m_startSector) * sectorSize;
      const uint64_t from = std::max(base, m_headerAt), to = std::min(base + sectorSize, m_end);
      if (from < to) m_crc = crc32(m_crc, data.data() + (from - base), static_cast<uInt>(to - from));
    }
    const int32_t r = CWalkFile::Feed(sector, data, sectorSize, last);
    if (r > 0 && m_crc != m_crcWanted) m_damaged = true;
    return r;
  }

 private:
  uint64_t m_headerAt;
  uint32_t m_crcWanted;
  uLong m_crc = crc32(0, nullptr, 0);
};

// ---- gzip: each member inflated to its end; members may follow ----

class CGzipFile : public CBaseFile {
 public:
  explicit CGzipFile(uint64_t sector) : CBaseFile(sector) {
    m_kind = kKindGzip;
    m_ok = inflateInit2(&m_z, 16 + MAX_WBITS) == Z_OK;
  }
  ~CGzipFile() override { Release(); }

  // A member that follows the one before at a sector's start is this file's.
  bool OwnsSectorStart(uint64_t sector, uint32_t sectorSize) const override {
    return m_memberAt != 0 && sector > m_startSector && (sector - m_startSector) * sectorSize == m_memberAt;
  }

  int32_t Feed(uint64_t sector, ByteSpan data, uint32_t sectorSize, uint64_t) override {
    if (!m_ok || sectorSize == 0 || sector < m_startSector || data.size() < sectorSize) return kFeedDrop;
    const uint64_t base = (sector - m_startSector) * sectorSize;
    uint64_t pos = base;  // file offset of the next byte to inflate
    static thread_local uint8_t out[64 * 1024];
    while (pos < base + sectorSize) {
      m_z.next_in = const_cast<Bytef*>(data.data() + (pos - base));
      m_z.avail_in = static_cast<uInt>(base + sectorSize - pos);
      int r = Z_OK;
      while (m_z.avail_in > 0 && r == Z_OK) {
        m_z.next_out = out;
        m_z.avail_out = sizeof out;
        r = inflate(&m_z, Z_NO_FLUSH);
        m_inflated += sizeof out - m_z.avail_out;
      }
      pos = base + sectorSize - m_z.avail_in;
      if (m_inflated > kInflateFloor + kInflateRatio * pos) {
        // More output than any real archive makes from so few bytes (a
        // member of zeros): the work stops here and the file ends with the
        // bytes followed so far, not whole.
        m_damaged = true;
        SetLength(base + sectorSize, sectorSize);
        Release();
        return m_kind;
      }
      if (r == Z_OK || r == Z_BUF_ERROR) {
        if (m_z.avail_in == 0) break;
        return Fail();
      }
      if (r == Z_DATA_ERROR && m_z.msg && std::strcmp(m_z.msg, "incorrect data check") == 0) {
        // The member's data ran to its end but its CRC does not match:
        // listed, as damaged. Its length field follows.
        m_damaged = true;
        pos += 4;
        r = Z_STREAM_END;
      } else if (r == Z_DATA_ERROR && m_z.msg && std::strcmp(m_z.msg, "incorrect length check") == 0) {
        m_damaged = true;
        r = Z_STREAM_END;
      }
      if (r != Z_STREAM_END) return Fail();
      // Another member may follow at once.
      ByteSpan next = pos - base <= data.size() ? data.subspan(pos - base) : ByteSpan();
      if (next.size() >= 3 && next[0] == 0x1F && next[1] == 0x8B && next[2] == 0x08 && !m_damaged) {
        inflateReset(&m_z);
        m_memberAt = pos;
        continue;
      }
      if (pos > m_maxLength) return Fail();
      SetLength(pos, sectorSize);
      Release();
      return m_kind;
    }
    return kFeedMore;
  }

 private:
  int32_t Fail() {
    Release();
    return kFeedDrop;
  }
  void Release() {
    if (m_ok) inflateEnd(&m_z);
    m_ok = false;
  }
  // Inflating is checked, not kept: a candidate may cost this much output
  // plus this many times the bytes it has consumed.
  static constexpr uint64_t kInflateFloor = 64u << 20;
  static constexpr uint64_t kInflateRatio = 64;
  z_stream m_z{};
  uint64_t m_inflated = 0;  // bytes inflated over all members
  bool m_ok = false;
  uint64_t m_memberAt = 0;  // file offset where the latest member after the first began
};

}  // namespace

std::shared_ptr<CBaseFile> StartGzip(ByteSpan data, uint64_t sector, uint32_t) {
  if (data.size() < 10 || data[0] != 0x1F || data[1] != 0x8B || data[2] != 0x08) return nullptr;
  if ((data[3] & 0xE0) != 0 || (data[8] != 0 && data[8] != 2 && data[8] != 4) || (data[9] > 13 && data[9] != 255))
    return nullptr;
  return std::make_shared<CGzipFile>(sector);
}

std::shared_ptr<CBaseFile> Start7z(ByteSpan data, uint64_t sector, uint32_t) {
  static constexpr uint8_t kSig[] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
  if (!BytesEqual(data, 0, kSig, sizeof kSig) || data.size() < 32 || data[6] != 0) return nullptr;
  if (crc32(0, data.data() + 12, 20) != Le32Or(data, 8)) return nullptr;
  const uint64_t offset = Le64Or(data, 12), size = Le64Or(data, 20);
  if (size == 0 || size > (1ull << 32) || offset > (1ull << 48)) return nullptr;
  return std::make_shared<C7zFile>(sector, 32 + offset, size, Le32Or(data, 28));
}

std::shared_ptr<CBaseFile> StartRar(ByteSpan data, uint64_t sector, uint32_t) {
  if (!BytesEqual(data, 0, "Rar!\x1A\x07", 6) || data.size() < 16) return nullptr;
  if (data[6] == 0x00) return std::make_shared<CRarFile>(sector, false);
  if (data[6] == 0x01 && data[7] == 0x00) return std::make_shared<CRarFile>(sector, true);
  return nullptr;
}

}  // namespace tavrin
