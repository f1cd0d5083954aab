// Pictures beyond the first formats: PNG and GIF, each followed through its
// own chunks or blocks to its trailer.

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "carve/recognisers.h"
#include "carve/recognisers_walk.h"

namespace tavrin {
namespace {

// ---- PNG: chunks (length, type, data, CRC) up to IEND ----

constexpr uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};

class CPngFile : public CWalkFile {
 public:
  explicit CPngFile(uint64_t sector) : CWalkFile(sector, kKindPng) { m_next = 8; }

 protected:
  StepResult Step(ByteSpan rec) override {
    if (!InBounds(rec, 0, 8)) return kStepDrop;
    const uint32_t len = Be32Or(rec, 0);
    if (len > 0x7FFFFFFFu) return kStepDrop;
    for (int i = 4; i < 8; ++i)
      if (!IsLetter(rec[i])) return kStepDrop;
    if (BytesEqual(rec, 4, "IEND", 4)) {
      m_end = m_next + 12 + len;
      return kStepEnd;
    }
    m_next += 12 + uint64_t{len};
    return kStepNext;
  }
};

// ---- GIF: header, colour table, blocks and their sub-blocks, trailer ----

class CGifFile : public CWalkFile {
 public:
  CGifFile(uint64_t sector, uint64_t firstBlock) : CWalkFile(sector, kKindGif) { m_next = firstBlock; }

 protected:
  StepResult Step(ByteSpan rec) override {
    if (rec.empty()) return kStepDrop;
    if (m_inSubBlocks) {
      const uint8_t n = rec[0];
      m_next += 1u + n;
      if (n == 0) m_inSubBlocks = false;
      return kStepNext;
    }
    switch (rec[0]) {
      case 0x21:  // extension: label, then sub-blocks
        m_next += 2;
        m_inSubBlocks = true;
        return kStepNext;
      case 0x2C: {  // image: descriptor, local colour table, code size, sub-blocks
        if (!InBounds(rec, 0, 10)) return kStepDrop;
        const uint8_t flags = rec[9];
        const uint64_t table = (flags & 0x80) ? 3u << ((flags & 7) + 1) : 0;
        m_next += 10 + table + 1;
        m_inSubBlocks = true;
        return kStepNext;
      }
      case 0x3B:
        m_end = m_next + 1;
        return kStepEnd;
      default:
        return kStepDrop;
    }
  }

 private:
  bool m_inSubBlocks = false;
};

}  // namespace

std::shared_ptr<CBaseFile> StartPng(ByteSpan data, uint64_t sector, uint32_t) {
  if (!BytesEqual(data, 0, kPngSignature, sizeof kPngSignature)) return nullptr;
  // Width and height non-zero, a known bit depth and colour type.
  if (Be32Or(data, 16) == 0 || Be32Or(data, 20) == 0 || U8Or(data, 24) > 16 || U8Or(data, 25) > 6) return nullptr;
  return std::make_shared<CPngFile>(sector);
}

std::shared_ptr<CBaseFile> StartGif(ByteSpan data, uint64_t sector, uint32_t) {
  if (!BytesEqual(data, 0, "GIF87a", 6) && !BytesEqual(data, 0, "GIF89a", 6)) return nullptr;
  if (Le16Or(data, 6) == 0 || Le16Or(data, 8) == 0) return nullptr;
  const uint8_t flags = U8Or(data, 10);
  const uint64_t table = (flags & 0x80) ? 3u << ((flags & 7) + 1) : 0;
  // The first block after the header is an extension or an image.
  if (auto b = data.size() > 13 + table ? data[13 + table] : 0; b != 0x21 && b != 0x2C) return nullptr;
  return std::make_shared<CGifFile>(sector, 13 + table);
}

int PngCrcCheck(FileData& data, uint64_t size) {
  uint8_t head[16];
  if (size < sizeof head || data.Read(0, head, sizeof head) != sizeof head ||
      std::memcmp(head, kPngSignature, sizeof head) != 0)
    return -1;
  std::vector<uint8_t> buf(64 * 1024);
  // Bounded by the file's size: every chunk moves on by at least 12 bytes.
  for (uint64_t pos = 8; pos + 12 <= size;) {
    uint8_t top[8];
    if (data.Read(pos, top, 8) != 8) return 0;
    const uint64_t len = Be32Or(ByteSpan(top, 8), 0);
    if (len > size - pos - 12) return 0;  // runs past the file
    uLong crc = crc32(0, top + 4, 4);
    for (uint64_t at = pos + 8, end = pos + 8 + len; at < end;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), end - at));
      if (data.Read(at, buf.data(), n) != n) return 0;
      crc = crc32(crc, buf.data(), static_cast<uInt>(n));
      at += n;
    }
    uint8_t stored[4];
    if (data.Read(pos + 8 + len, stored, 4) != 4 || Be32Or(ByteSpan(stored, 4), 0) != crc) return 0;
    if (std::memcmp(top + 4, "IEND", 4) == 0) return 1;
    pos += 12 + len;
  }
  return 0;  // no IEND within the file
}

}  // namespace tavrin
