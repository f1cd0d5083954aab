// The formats after the first six: pictures (PNG, GIF), documents (PDF, the
// compound files of the older office programs), movies and sound (ISO media,
// RIFF, MP3), databases (SQLite) and archives (gzip, 7z, RAR). Each start
// test is strict enough that random data and text do not start a file, and
// each end comes from the format's own structure.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "carve/recognisers.h"

namespace tavrin {
namespace {

// Finds where a file of each of these formats ends, starting from a sector whose first bytes pass
// one of the Start tests at the bottom. A test that passes returns an object that the caller then
// feeds with data. The CWalkFile kinds implement Step: each call is handed the bytes at the
// running offset m_next and returns whether to move m_next on, to stop with m_end set, or to drop
// the file. Gzip, PDF and compound files subclass CBaseFile and keep their own state across whole
// sectors in Feed. PngCrcCheck separately reads back a stored PNG and checks every chunk's CRC.
uint64_t Be64Or(ByteSpan s, uint64_t off) {
  return uint64_t{Be32Or(s, off)} << 32 | Be32Or(s, off + 4);
}

bool IsLetter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// Accepts the characters found in the four-character codes the start tests check, such as an ISO
// brand "qt  " or "3gp4" or a RIFF chunk id.
bool IsBoxChar(uint8_t c) { return IsLetter(c) || (c >= '0' && c <= '9') || c == ' ' || c == '-'; }

// A file whose length is known from its first sector.
class CSizedFile : public CWalkFile {
 public:
  // The end and the next offset both start at the given length; Step has no structure to follow,
  // so it only drops.
  CSizedFile(uint64_t startSector, int32_t kind, uint64_t length) : CWalkFile(startSector, kind) {
    m_end = length;
    m_next = length;
  }

 protected:
  StepResult Step(ByteSpan) override { return kStepDrop; }
};

// ---- PNG: chunks (length, type, data, CRC) up to IEND ----

constexpr uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};

class CPngFile : public CWalkFile {
 public:
  // The walk starts at the IHDR chunk, just past the 8-byte signature.
  explicit CPngFile(uint64_t sector) : CWalkFile(sector, kKindPng) { m_next = 8; }

 protected:
  StepResult Step(ByteSpan rec) override {
    // A chunk header is a 4-byte big-endian length and a 4-byte type.
    if (!InBounds(rec, 0, 8)) return kStepDrop;
    const uint32_t len = Be32Or(rec, 0);
    // PNG chunk lengths are limited to 2^31-1, so anything larger is not a chunk.
    if (len > 0x7FFFFFFFu) return kStepDrop;
    // Chunk types are four ASCII letters; other bytes mean the walk has left the file.
    for (int i = 4; i < 8; ++i)
      if (!IsLetter(rec[i])) return kStepDrop;
    if (BytesEqual(rec, 4, "IEND", 4)) {
      // Each chunk takes 12 bytes beyond its data (length, type, CRC): an IEND with length 0 at
      // offset 1000 ends the file at 1012.
      m_end = m_next + 12 + len;
      return kStepEnd;
    }
    // For example, a 13-byte IHDR at offset 8 moves m_next to 33.
    m_next += 12 + uint64_t{len};
    return kStepNext;
  }
};

// ---- GIF: header, colour table, blocks and their sub-blocks, trailer ----

class CGifFile : public CWalkFile {
 public:
  // firstBlock is 13 plus the size of the global colour table, as worked out in StartGif.
  CGifFile(uint64_t sector, uint64_t firstBlock) : CWalkFile(sector, kKindGif) { m_next = firstBlock; }

 protected:
  StepResult Step(ByteSpan rec) override {
    if (rec.empty()) return kStepDrop;
    // Each sub-block is a length byte and that many bytes: n = 5 moves on by 6, and n = 0 closes
    // the run and returns to reading block types.
    if (m_inSubBlocks) {
      const uint8_t n = rec[0];
      m_next += 1u + n;
      if (n == 0) m_inSubBlocks = false;
      return kStepNext;
    }
    switch (rec[0]) {
      case 0x21:  // extension: label, then sub-blocks
        // The introducer and the label byte come before the sub-blocks.
        m_next += 2;
        m_inSubBlocks = true;
        return kStepNext;
      case 0x2C: {  // image: descriptor, local colour table, code size, sub-blocks
        if (!InBounds(rec, 0, 10)) return kStepDrop;
        const uint8_t flags = rec[9];
        // A colour table holds 2^(N+1) entries of 3 bytes: with N = 7 that is 3 << 8 = 768 bytes.
        const uint64_t table = (flags & 0x80) ? 3u << ((flags & 7) + 1) : 0;
        // The 10-byte descriptor, the local table, then one byte of LZW code size.
        m_next += 10 + table + 1;
        m_inSubBlocks = true;
        return kStepNext;
      }
      // The one-byte trailer closes the file.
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

// ---- ISO media: top-level boxes ----

bool IsTopLevelBox(ByteSpan t) {
  // Box types that may stand at the top level of a file; anything else is taken as the end of the
  // boxes.
  static constexpr std::string_view kTypes[] = {"ftyp", "moov", "mdat", "free", "skip", "wide", "uuid", "meta",
                                                "pdin", "moof", "mfra", "styp", "sidx", "ssix", "prft", "emsg",
                                                "pnot", "junk", "udta", "mvhd"};
  // Compares four bytes, so t must hold at least four; the caller has already checked eight.
  for (std::string_view k : kTypes)
    if (std::memcmp(t.data(), k.data(), 4) == 0) return true;
  return false;
}

class CIsoFile : public CWalkFile {
 public:
  CIsoFile(uint64_t sector, int32_t kind) : CWalkFile(sector, kind) {}

 protected:
  // A usable file needs its header box (moov, or meta for image files) and its media data (mdat or
  // moof).
  bool Complete() const { return (m_sawMoov || m_sawMeta) && m_sawMdat; }
  // Lets the file end at the current offset only after both kinds of box have been seen.
  bool CanEndAtNext() const override { return Complete(); }
  StepResult Step(ByteSpan rec) override {
    // Where the boxes stop, the file ends: after the slack, or the next
    // file's bytes, no top-level box follows.
    auto endHere = [&] {
      if (!Complete()) return kStepDrop;
      m_end = m_next;
      return kStepEnd;
    };
    // Too few bytes for a box header also ends the boxes here.
    if (!InBounds(rec, 0, 8)) return endHere();
    uint64_t size = Be32Or(rec, 0);
    if (!IsTopLevelBox(rec.subspan(4, 4))) return endHere();
    // A size of 1 means a 64-bit size follows the type.
    if (size == 1) {
      if (!InBounds(rec, 0, 16)) return kStepDrop;
      size = Be64Or(rec, 8);
      // A 64-bit size below 16 cannot hold its own header.
      if (size < 16) return endHere();
    } else if (size < 8) {
      return endHere();  // 0 ("to the end of the file") gives no end
    }
    if (BytesEqual(rec, 4, "moov", 4)) m_sawMoov = true;
    if (BytesEqual(rec, 4, "meta", 4)) m_sawMeta = true;
    if (BytesEqual(rec, 4, "mdat", 4) || BytesEqual(rec, 4, "moof", 4)) m_sawMdat = true;
    // A box larger than the longest allowed file is taken as garbage, not as an end.
    if (size > m_maxLength) return kStepDrop;
    // For example, a 24-byte ftyp at 0 then a 4096-byte moov leave m_next at 4120.
    m_next += size;
    return kStepNext;
  }

 private:
  bool m_sawMoov = false, m_sawMeta = false, m_sawMdat = false;
};

// ---- RIFF: the size after "RIFF"; AVI goes on through its AVIX parts ----

class CRiffFile : public CWalkFile {
 public:
  CRiffFile(uint64_t sector, int32_t kind) : CWalkFile(sector, kind) {}

 protected:
  // Once the RIFF size has been read, the file may end at the current offset.
  bool CanEndAtNext() const override { return m_next > 0; }
  StepResult Step(ByteSpan rec) override {
    // The first step is at the RIFF header; its size at offset 4 counts the bytes after the 8-byte
    // header, so a size of 1000 ends the file at 1008.
    if (m_next == 0) {
      m_next = 8 + uint64_t{Le32Or(rec, 4)};
      // Only AVI can go on past its first RIFF chunk.
      if (m_kind != kKindAvi) {
        m_end = m_next;
        return kStepEnd;
      }
      return kStepNext;
    }
    // Each AVIX part is a RIFF chunk of its own, adding 8 plus its size.
    if (BytesEqual(rec, 0, "RIFF", 4) && BytesEqual(rec, 8, "AVIX", 4)) {
      m_next += 8 + uint64_t{Le32Or(rec, 4)};
      return kStepNext;
    }
    // Anything else after an AVI's parts ends it there.
    m_end = m_next;
    return kStepEnd;
  }
};

// ---- MP3: an ID3v2 tag, then MPEG audio frames ----

// The length of the MPEG audio frame whose header is at h, or 0.
uint32_t Mp3FrameLength(const uint8_t* h) {
  // A frame starts with 11 set sync bits.
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
  const unsigned version = (h[1] >> 3) & 3;  // 0: 2.5, 2: 2, 3: 1
  const unsigned layer = (h[1] >> 1) & 3;    // 1: III, 2: II, 3: I
  const unsigned bitrateIndex = h[2] >> 4, rateIndex = (h[2] >> 2) & 3, padding = (h[2] >> 1) & 1;
  // Rejects reserved version, layer and rate codes, and bitrate 0 (free format, whose frame length
  // cannot be worked out here) and 15.
  if (version == 1 || layer == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) return 0;
  static const uint16_t kRates[3] = {44100, 48000, 32000};
  static const uint16_t kBitrates[2][3][15] = {
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},   // V1 L1
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},      // V1 L2
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},      // V1 L3
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},      // V2 L1
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},           // V2 L2
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};         // V2 L3
  const bool v1 = version == 3;
  // MPEG 2 halves the rate and MPEG 2.5 quarters it: 44100 becomes 22050 or 11025.
  uint32_t rate = kRates[rateIndex] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  // Layer code 3 (I) picks row 0 and code 1 (III) picks row 2; the table holds kbps, so 128
  // becomes 128000.
  const uint32_t bitrate = kBitrates[v1 ? 0 : 1][3 - layer][bitrateIndex] * 1000u;
  if (layer == 3) return (12 * bitrate / rate + padding) * 4;
  // Layer III of MPEG 2 and 2.5 has half as many samples per frame as MPEG 1.
  if (layer == 1 && !v1) return 72 * bitrate / rate + padding;
  // MPEG 1 layer III at 128 kbps and 44100 Hz: 144 * 128000 / 44100 = 417 bytes, 418 when padded.
  return 144 * bitrate / rate + padding;
}

class CMp3File : public CWalkFile {
 public:
  // firstFrame is the offset just past the ID3v2 tag, as StartMp3 works it out.
  CMp3File(uint64_t sector, uint64_t firstFrame) : CWalkFile(sector, kKindMp3) { m_next = firstFrame; }

 protected:
  // At least kMinFrames frames must have been seen before the file may end at the current offset.
  bool CanEndAtNext() const override { return m_frames >= kMinFrames; }
  StepResult Step(ByteSpan rec) override {
    // A record too short for a frame header counts as not a frame.
    const uint32_t len = InBounds(rec, 0, 4) ? Mp3FrameLength(rec.data()) : 0;
    // Frames of one stream share version, layer and sampling rate.
    if (len != 0 && (m_frames == 0 || ((rec[1] & 0xFE) == m_sync[0] && (rec[2] & 0x0C) == m_sync[1]))) {
      // The first frame fixes the match: byte 1 without its protection bit (sync, version, layer)
      // and the rate bits of byte 2.
      if (m_frames == 0) {
        m_sync[0] = rec[1] & 0xFE;
        m_sync[1] = rec[2] & 0x0C;
      }
      ++m_frames;
      m_next += len;
      return kStepNext;
    }
    // Fewer than four frames is not taken as a stream, so the file is dropped.
    if (m_frames < kMinFrames) return kStepDrop;
    if (BytesEqual(rec, 0, "TAG", 3)) {  // ID3v1 at the very end
      // An ID3v1 tag is 128 bytes long.
      m_end = m_next + 128;
      return kStepEnd;
    }
    // Any other bytes end the stream at the last whole frame.
    m_end = m_next;
    return kStepEnd;
  }

 private:
  // Frames needed before the file may end.
  static constexpr unsigned kMinFrames = 4;
  unsigned m_frames = 0;
  uint8_t m_sync[2] = {};
};

// ---- RAR 4 and 5: blocks up to the end-of-archive block ----

// A RAR 5 variable-length integer at off; false when it does not fit.
bool ReadVint(ByteSpan s, uint64_t* off, uint64_t* value) {
  *value = 0;
  // Seven bits per byte, lowest first, the top bit saying more follow: 0x85 0x01 gives 5 | 1 << 7
  // = 133. At most ten bytes are read.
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
  // The walk starts past the signature, 8 bytes for RAR 5 and 7 for RAR 4.
  CRarFile(uint64_t sector, bool v5) : CWalkFile(sector, kKindRar), m_v5(v5) { m_next = v5 ? 8 : 7; }

 protected:
  StepResult Step(ByteSpan rec) override {
    if (m_v5) {
      // A RAR 5 block is a CRC32 (4 bytes), the header size, then type, flags and the optional
      // extra and data sizes.
      uint64_t off = 4, headerSize = 0, type = 0, flags = 0, extra = 0, dataSize = 0;
      // Header sizes over 2 MiB are rejected.
      if (!ReadVint(rec, &off, &headerSize) || headerSize == 0 || headerSize > (2u << 20)) return kStepDrop;
      // The header size counts from here, just past its own field.
      const uint64_t headerStart = off;
      if (!ReadVint(rec, &off, &type) || !ReadVint(rec, &off, &flags)) return kStepDrop;
      // Types run from 1 (main archive header) to 5 (end of archive); the first block must be the
      // main header.
      if (type < 1 || type > 5 || (m_blocks == 0 && type != 1)) return kStepDrop;
      // Flag 1 adds an extra-area size and flag 2 a data size.
      if ((flags & 1) && !ReadVint(rec, &off, &extra)) return kStepDrop;
      if ((flags & 2) && !ReadVint(rec, &off, &dataSize)) return kStepDrop;
      if (!InBounds(rec, 0, headerStart + headerSize)) return kStepDrop;
      // The header's CRC32 covers the size field and the header.
      if (crc32(0, rec.data() + 4, static_cast<uInt>(headerStart - 4 + headerSize)) != Le32Or(rec, 0))
        return kStepDrop;
      ++m_blocks;
      // For example, headerStart 6, headerSize 200 and dataSize 1000 give a 1206-byte block.
      const uint64_t total = headerStart + headerSize + dataSize;
      if (type == 5) {
        m_end = m_next + total;
        return kStepEnd;
      }
      m_next += total;
      return kStepNext;
    }
    // A RAR 4 block header is a CRC16, a type byte, 16-bit flags and a 16-bit header size.
    if (!InBounds(rec, 0, 7)) return kStepDrop;
    const uint8_t type = rec[2];
    const uint16_t flags = Le16Or(rec, 3), headSize = Le16Or(rec, 5);
    // Types 0x73 (main header) to 0x7B (end of archive); the first block must be the main header.
    if (type < 0x73 || type > 0x7B || headSize < 7 || (m_blocks == 0 && type != 0x73)) return kStepDrop;
    uint64_t add = 0;
    // File (0x74) and service (0x7A) blocks, and any block with flag 0x8000, have a 32-bit data
    // size after the header fields.
    if (type == 0x74 || type == 0x7A || (flags & 0x8000)) {
      if (!InBounds(rec, 0, 11)) return kStepDrop;
      add = Le32Or(rec, 7);
      // Flag 0x100 marks a large file whose high 32 size bits lie at offset 32.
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
    // For example, a file block with a 50-byte header and 4000 bytes of data moves m_next on by
    // 4050.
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
  // headerAt is the end header's offset in the file (32 plus the start header's offset field), so
  // the file ends where that header ends.
  C7zFile(uint64_t sector, uint64_t headerAt, uint64_t headerSize, uint32_t headerCrc)
      : CSizedFile(sector, kKind7z, headerAt + headerSize), m_headerAt(headerAt), m_crcWanted(headerCrc) {}
  int32_t Feed(uint64_t sector, ByteSpan data, uint32_t sectorSize, uint64_t last) override {
    // The end header's CRC, over the part of it in this sector: an end
    // header that does not match means other bytes took its place.
    if (sectorSize != 0 && sector >= m_startSector && data.size() >= sectorSize) {
      const uint64_t base = (sector - m_startSector) * sectorSize;
      // The part of this sector inside the end header: with 512-byte sectors and a 100-byte header
      // at 1000, sector 1 gives 1000..1024 and sector 2 gives 1024..1100.
      const uint64_t from = std::max(base, m_headerAt), to = std::min(base + sectorSize, m_end);
      if (from < to) m_crc = crc32(m_crc, data.data() + (from - base), static_cast<uInt>(to - from));
    }
    const int32_t r = CWalkFile::Feed(sector, data, sectorSize, last);
    // A finished file still comes back with its kind; a CRC mismatch only marks it damaged.
    if (r > 0 && m_crc != m_crcWanted) m_damaged = true;
    return r;
  }

 private:
  uint64_t m_headerAt;
  uint32_t m_crcWanted;
  // crc32 with no data gives zlib's starting value.
  uLong m_crc = crc32(0, nullptr, 0);
};

// ---- gzip: each member inflated to its end; members may follow ----

class CGzipFile : public CBaseFile {
 public:
  explicit CGzipFile(uint64_t sector) : CBaseFile(sector) {
    m_kind = kKindGzip;
    // Adding 16 to the window bits makes zlib read a gzip wrapper and check its CRC and length
    // trailer.
    m_ok = inflateInit2(&m_z, 16 + MAX_WBITS) == Z_OK;
  }
  ~CGzipFile() override { Release(); }

  // A member that follows the one before at a sector's start is this file's.
  bool OwnsSectorStart(uint64_t sector, uint32_t sectorSize) const override {
    // m_memberAt is set only after a second member starts; this claims the sector where the latest
    // member begins.
    return m_memberAt != 0 && sector > m_startSector && (sector - m_startSector) * sectorSize == m_memberAt;
  }

  int32_t Feed(uint64_t sector, ByteSpan data, uint32_t sectorSize, uint64_t) override {
    // A failed inflateInit2 leaves m_ok false, so every feed drops.
    if (!m_ok || sectorSize == 0 || sector < m_startSector || data.size() < sectorSize) return kFeedDrop;
    const uint64_t base = (sector - m_startSector) * sectorSize;
    uint64_t pos = base;  // file offset of the next byte to inflate
    // The inflated bytes are thrown away; only where each member ends matters.
    static thread_local uint8_t out[64 * 1024];
    while (pos < base + sectorSize) {
      m_z.next_in = const_cast<Bytef*>(data.data() + (pos - base));
      m_z.avail_in = static_cast<uInt>(base + sectorSize - pos);
      int r = Z_OK;
      // Resets the output buffer each pass, since its contents are not kept, until the sector's
      // input is used up or inflate reports something else.
      while (m_z.avail_in > 0 && r == Z_OK) {
        m_z.next_out = out;
        m_z.avail_out = sizeof out;
        r = inflate(&m_z, Z_NO_FLUSH);
      }
      // The file offset of the first byte inflate has not taken.
      pos = base + sectorSize - m_z.avail_in;
      // Input all used without an end means the member goes on into the next sector; input left
      // over means inflate stalled.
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
      // Any other error leaves no way to tell where the member ends.
      if (r != Z_STREAM_END) return Fail();
      // Another member may follow at once.
      ByteSpan next = pos - base <= data.size() ? data.subspan(pos - base) : ByteSpan();
      // A member marked damaged ends the chain even if another seems to follow.
      if (next.size() >= 3 && next[0] == 0x1F && next[1] == 0x8B && next[2] == 0x08 && !m_damaged) {
        // Resets the stream for the next member, and the loop goes on inflating from pos in this
        // sector.
        inflateReset(&m_z);
        m_memberAt = pos;
        continue;
      }
      if (pos > m_maxLength) return Fail();
      // pos is the end of the last member.
      SetLength(pos, sectorSize);
      Release();
      return m_kind;
    }
    // The sector has been used up inside a member.
    return kFeedMore;
  }

 private:
  int32_t Fail() {
    Release();
    return kFeedDrop;
  }
  // m_ok makes this safe to call twice, as the destructor does after a finish or a fail.
  void Release() {
    if (m_ok) inflateEnd(&m_z);
    m_ok = false;
  }
  z_stream m_z{};
  bool m_ok = false;
  uint64_t m_memberAt = 0;  // file offset where the latest member after the first began
};

// ---- PDF: to the last %%EOF that closes a cross-reference ----

class CPdfFile : public CBaseFile {
 public:
  explicit CPdfFile(uint64_t sector) : CBaseFile(sector) { m_kind = kKindPdf; }

  int32_t Feed(uint64_t sector, ByteSpan data, uint32_t sectorSize, uint64_t) override {
    if (sectorSize == 0 || sector < m_startSector || data.size() < sectorSize) return kFeedDrop;
    const uint64_t base = (sector - m_startSector) * sectorSize;
    // Looks a little past the sector so that a keyword across its end is seen.
    const size_t look = std::min<size_t>(data.size(), sectorSize + 16);
    const char* p = reinterpret_cast<const char*>(data.data());
    // Finds the next '%' or 's', whichever comes first, and tests for a keyword there; i then
    // moves one byte past it.
    for (size_t i = 0; i < sectorSize;) {
      const void* hit = std::memchr(p + i, '%', sectorSize - i);
      const void* s = std::memchr(p + i, 's', sectorSize - i);
      if (!hit && !s) break;
      size_t at = !hit ? static_cast<const char*>(s) - p
                  : !s ? static_cast<const char*>(hit) - p
                       : std::min(static_cast<const char*>(hit), static_cast<const char*>(s)) - p;
      i = at + 1;
      std::string_view rest(p + at, look - at);
      if (rest.starts_with("startxref")) {
        // Only the latest startxref is kept.
        m_startxref = base + at;
        m_haveStartxref = true;
      } else if (rest.starts_with("%%EOF") && m_haveStartxref && base + at - m_startxref < 64) {
        // The end takes in one CR and then one LF if present: %%EOF at 5030 followed by "\r\n"
        // ends at 5037.
        uint64_t end = base + at + 5;
        if (rest.size() > 5 && rest[5] == '\r') ++end;
        if (rest.size() > end - base - at && rest[end - base - at] == '\n') ++end;
        m_candidate = end;
      }
    }
    // A candidate past the largest allowed length drops the whole file.
    if (m_candidate > m_maxLength) return kFeedDrop;
    // Incremental updates append to a finished file; one that has been
    // quiet for this long has ended at its last %%EOF.
    if (m_candidate != 0 && base + sectorSize >= m_candidate + kQuietBytes) return Finish(0, sectorSize);
    return kFeedMore;
  }
  int32_t Finish(uint64_t, uint32_t sectorSize) override {
    // With no closing %%EOF seen, 0 means no file.
    if (m_candidate == 0) return 0;
    SetLength(m_candidate, sectorSize);
    return m_kind;
  }
  // A PDF never claims later sector starts.
  bool OwnsSectorStart(uint64_t, uint32_t) const override { return false; }

 private:
  static constexpr uint64_t kQuietBytes = 1 << 20;
  uint64_t m_startxref = 0;
  bool m_haveStartxref = false;
  uint64_t m_candidate = 0;
};

// ---- OLE2 compound files: the sector allocation table gives the extent ----

class COle2File : public CBaseFile {
 public:
  // Reads the header: sector shift at 0x1E, FAT sector count at 0x2C, the first 109 FAT sector ids
  // from 0x4C, the first DIFAT sector at 0x44 and its count at 0x48, and the first directory
  // sector at 0x30.
  COle2File(uint64_t sector, ByteSpan header) : CBaseFile(sector) {
    m_kind = kKindOle;
    m_shift = Le16Or(header, 0x1E);
    m_sectorBytes = 1u << m_shift;
    m_fatSectors = Le32Or(header, 0x2C);
    for (uint32_t i = 0; i < std::min<uint32_t>(m_fatSectors, 109); ++i) Add(Le32Or(header, 0x4C + 4 * i), kFat);
    if (Le32Or(header, 0x48) != 0) Add(Le32Or(header, 0x44), kDifat);
    // Only the first directory sector is queued, so only its names pick the kind.
    Add(Le32Or(header, 0x30), kDirectory);
  }

  bool OwnsSectorStart(uint64_t sector, uint32_t sectorSize) const override {
    if (sector <= m_startSector) return false;
    const uint64_t base = (sector - m_startSector) * sectorSize;
    // Claims sectors below the extent known so far, or below the farthest sector still waiting to
    // be read.
    return base < std::max<uint64_t>(Extent(), m_items.empty() ? 0 : m_items.back().first);
  }

  int32_t Feed(uint64_t sector, ByteSpan data, uint32_t sectorSize, uint64_t) override {
    if (sectorSize == 0 || sector < m_startSector || data.size() < sectorSize) return kFeedDrop;
    const uint64_t base = (sector - m_startSector) * sectorSize;
    const uint64_t end = base + sectorSize;
    // m_items is sorted by offset, so every queued sector starting before this sector's end is
    // taken in order.
    while (!m_items.empty() && m_items.front().first < end) {
      auto [off, what] = m_items.front();
      m_items.erase(m_items.begin());
      // A queued sector that starts in an earlier sector, or runs past this data, cannot be read
      // and drops the file.
      if (off < base || !InBounds(data, off - base, m_sectorBytes)) return kFeedDrop;
      ByteSpan s = data.subspan(off - base, m_sectorBytes);
      const uint32_t n = m_sectorBytes / 4;
      if (what == kFat) {
        ++m_fatRead;
        // Searches from the top for the last entry that is not free (0xFFFFFFFF); its table index
        // plus one is how many sectors are used. With 128 entries per sector, entry 40 of the
        // third FAT sector gives 2 * 128 + 40 + 1 = 297.
        for (uint32_t i = n; i-- > 0;) {
          if (Le32Or(s, 4 * i) != 0xFFFFFFFFu) {
            m_lastUsed = std::max<uint64_t>(m_lastUsed, uint64_t{m_fatIndex(off)} * n + i + 1);
            break;
          }
        }
      } else if (what == kDifat) {
        // Bounds the DIFAT chain so that a loop in it cannot run forever.
        if (++m_difatRead > 4096) return kFeedDrop;
        // Every DIFAT entry but the last is a FAT sector id, up to the FAT count from the header.
        for (uint32_t i = 0; i + 1 < n && m_fatListed < m_fatSectors; ++i, ++m_fatListed) Add(Le32Or(s, 4 * i), kFat);
        const uint32_t next = Le32Or(s, 4 * (n - 1));
        // The last entry links to the next DIFAT sector; ids from 0xFFFFFFFA up are end or special
        // markers.
        if (next < 0xFFFFFFFAu) Add(next, kDifat);
      } else {
        ReadNames(s);
      }
    }
    if (!m_items.empty()) return kFeedMore;
    // Every FAT sector must have been read and one in-use entry found.
    if (m_fatRead != m_fatSectors || m_lastUsed == 0) return kFeedDrop;
    const uint64_t extent = Extent();
    if (extent > m_maxLength) return kFeedDrop;
    // The extent runs past this sector, so more are needed before the length is set.
    if (extent > end) return kFeedMore;
    SetLength(extent, sectorSize);
    return m_kind;
  }

 private:
  enum What : uint8_t { kFat, kDifat, kDirectory };
  // Sector s lies at (s + 1) * sector size, after the header: 297 used sectors of 512 bytes give
  // 298 * 512 = 152576.
  uint64_t Extent() const { return (m_lastUsed + 1) * m_sectorBytes; }
  void Add(uint32_t sid, What what) {
    // Special ids are skipped, and the queue is capped at 8192 entries.
    if (sid >= 0xFFFFFFFAu || m_items.size() > 8192) return;
    const uint64_t off = (uint64_t{sid} + 1) << m_shift;
    // FAT sectors are recorded in table order, which m_fatIndex searches.
    if (what == kFat) m_fatOrder.push_back(off);
    // upper_bound keeps m_items sorted by offset, placing equal offsets after those already
    // queued.
    auto it = std::upper_bound(m_items.begin(), m_items.end(), off,
                               [](uint64_t o, const std::pair<uint64_t, What>& i) { return o < i.first; });
    m_items.insert(it, {off, what});
  }
  // The position of the FAT sector at off in the allocation table.
  uint32_t m_fatIndex(uint64_t off) const {
    for (size_t i = 0; i < m_fatOrder.size(); ++i)
      if (m_fatOrder[i] == off) return static_cast<uint32_t>(i);
    return 0;
  }
  void ReadNames(ByteSpan s) {
    // Each directory entry is 128 bytes: a UTF-16LE name in the first 64, and its byte length,
    // terminator included, at 64.
    for (uint64_t e = 0; e + 128 <= s.size(); e += 128) {
      const uint16_t len = Le16Or(s, e + 64);
      std::string name;
      // Takes the low byte of each UTF-16 unit before the terminator: "Book" with length 10 yields
      // four characters.
      for (uint64_t i = 0; i + 2 < len && i < 64; i += 2) name += static_cast<char>(s[e + i]);
      if (name == "WordDocument") m_kind = kKindDoc;
      else if ((name == "Workbook" || name == "Book") && m_kind == kKindOle) m_kind = kKindXls;
      else if (name == "PowerPoint Document") m_kind = kKindPpt;
      else if (name.rfind("__substg1.0_", 0) == 0 || name == "__properties_version1.0" ||
               name == "__nameid_version1.0")
        m_kind = kKindMsg;
    }
  }

  uint16_t m_shift;
  uint32_t m_sectorBytes;
  uint32_t m_fatSectors;
  // Starts at 109 because the header already lists that many FAT sectors.
  uint32_t m_fatListed = 109;
  uint32_t m_fatRead = 0;
  uint32_t m_difatRead = 0;
  // Also counts sector 0, so Extent adds one for the header.
  uint64_t m_lastUsed = 0;  // sectors the allocation table uses
  std::vector<std::pair<uint64_t, What>> m_items;
  std::vector<uint64_t> m_fatOrder;
};

}  // namespace

// ---- start tests ----

std::shared_ptr<CBaseFile> StartPng(ByteSpan data, uint64_t sector, uint32_t) {
  // The signature includes the IHDR chunk's length (13) and type.
  if (!BytesEqual(data, 0, kPngSignature, sizeof kPngSignature)) return nullptr;
  // Width and height non-zero, a known bit depth and colour type.
  if (Be32Or(data, 16) == 0 || Be32Or(data, 20) == 0 || U8Or(data, 24) > 16 || U8Or(data, 25) > 6) return nullptr;
  return std::make_shared<CPngFile>(sector);
}

std::shared_ptr<CBaseFile> StartGif(ByteSpan data, uint64_t sector, uint32_t) {
  if (!BytesEqual(data, 0, "GIF87a", 6) && !BytesEqual(data, 0, "GIF89a", 6)) return nullptr;
  // Width and height must both be non-zero.
  if (Le16Or(data, 6) == 0 || Le16Or(data, 8) == 0) return nullptr;
  const uint8_t flags = U8Or(data, 10);
  // Same colour-table size as in CGifFile: flag 0x80 with size bits N gives 3 << (N + 1) bytes.
  const uint64_t table = (flags & 0x80) ? 3u << ((flags & 7) + 1) : 0;
  // The first block after the header is an extension or an image.
  if (auto b = data.size() > 13 + table ? data[13 + table] : 0; b != 0x21 && b != 0x2C) return nullptr;
  return std::make_shared<CGifFile>(sector, 13 + table);
}

std::shared_ptr<CBaseFile> StartPdf(ByteSpan data, uint64_t sector, uint32_t) {
  if (!BytesEqual(data, 0, "%PDF-", 5) || data.size() < 8) return nullptr;
  // Only versions 1.x and 2.x are accepted.
  if (!(data[5] == '1' || data[5] == '2') || data[6] != '.' || data[7] < '0' || data[7] > '9') return nullptr;
  return std::make_shared<CPdfFile>(sector);
}

std::shared_ptr<CBaseFile> StartIsoMedia(ByteSpan data, uint64_t sector, uint32_t) {
  // The ftyp box must come first.
  if (!BytesEqual(data, 4, "ftyp", 4)) return nullptr;
  const uint32_t size = Be32Or(data, 0);
  // A ftyp box is a header, brand, version and whole 4-byte compatible brands, so its size is at
  // least 16 and a multiple of 4.
  if (size < 16 || size > 4096 || size % 4 != 0) return nullptr;
  // The major brand must be four code characters.
  for (int i = 8; i < 12; ++i)
    if (!IsBoxChar(data[i])) return nullptr;
  std::string_view brand(reinterpret_cast<const char*>(data.data()) + 8, 4);
  // Brands not listed below are taken as MP4.
  int32_t kind = kKindMp4;
  if (brand == "qt  ") kind = kKindMov;
  else if (brand == "M4A " || brand == "M4B " || brand == "M4P ") kind = kKindM4a;
  else if (brand.starts_with("3gp") || brand.starts_with("3g2")) kind = kKind3gp;
  else if (brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1" || brand == "heim" ||
           brand == "heis" || brand == "hevc")
    kind = kKindHeic;
  return std::make_shared<CIsoFile>(sector, kind);
}

std::shared_ptr<CBaseFile> StartRiff(ByteSpan data, uint64_t sector, uint32_t) {
  if (!BytesEqual(data, 0, "RIFF", 4) || data.size() < 16) return nullptr;
  int32_t kind;
  if (BytesEqual(data, 8, "AVI ", 4)) kind = kKindAvi;
  else if (BytesEqual(data, 8, "WAVE", 4)) kind = kKindWav;
  else if (BytesEqual(data, 8, "WEBP", 4)) kind = kKindWebp;
  else return nullptr;
  // The size must cover the form type and one 8-byte chunk header.
  if (Le32Or(data, 4) < 12) return nullptr;
  // The first chunk's id must be code characters.
  for (int i = 12; i < 16; ++i)
    if (!IsBoxChar(data[i])) return nullptr;
  return std::make_shared<CRiffFile>(sector, kind);
}

std::shared_ptr<CBaseFile> StartOle2(ByteSpan data, uint64_t sector, uint32_t) {
  static constexpr uint8_t kSig[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (!BytesEqual(data, 0, kSig, sizeof kSig) || data.size() < 512) return nullptr;
  const uint16_t major = Le16Or(data, 0x1A), shift = Le16Or(data, 0x1E);
  // Byte order mark 0xFFFE and a mini-sector shift of 6.
  if (Le16Or(data, 0x1C) != 0xFFFE || Le16Or(data, 0x20) != 6) return nullptr;
  // Version 3 uses 512-byte sectors and version 4 uses 4096-byte ones.
  if (!((major == 3 && shift == 9) || (major == 4 && shift == 12))) return nullptr;
  const uint32_t fat = Le32Or(data, 0x2C);
  if (fat == 0 || fat > (1u << 20)) return nullptr;
  // More than 109 FAT sectors needs DIFAT sectors to list the rest.
  if (fat > 109 && Le32Or(data, 0x48) == 0) return nullptr;
  return std::make_shared<COle2File>(sector, data.subspan(0, 512));
}

std::shared_ptr<CBaseFile> StartSqlite(ByteSpan data, uint64_t sector, uint32_t) {
  // The header is the first 100 bytes of the file.
  if (!BytesEqual(data, 0, "SQLite format 3\0", 16) || data.size() < 100) return nullptr;
  uint32_t page = Be16Or(data, 16);
  // A stored page size of 1 means 65536.
  if (page == 1) page = 65536;
  if (page < 512 || (page & (page - 1)) != 0) return nullptr;
  // The payload fractions in a valid header are always 64, 32 and 32.
  if (data[21] != 64 || data[22] != 32 || data[23] != 32) return nullptr;
  // The page count is only kept by writers that also set the version-valid
  // number to the change counter.
  const uint32_t pages = Be32Or(data, 28);
  if (pages == 0 || Be32Or(data, 92) != Be32Or(data, 24)) return nullptr;
  // For example, 4096-byte pages and 250 pages give 1024000 bytes.
  return std::make_shared<CSizedFile>(sector, kKindSqlite, uint64_t{page} * pages);
}

std::shared_ptr<CBaseFile> StartGzip(ByteSpan data, uint64_t sector, uint32_t) {
  // Method 8 is deflate.
  if (data.size() < 10 || data[0] != 0x1F || data[1] != 0x8B || data[2] != 0x08) return nullptr;
  // Reserved flag bits must be clear, the extra flags 0, 2 or 4, and the OS byte at most 13 or
  // 255.
  if ((data[3] & 0xE0) != 0 || (data[8] != 0 && data[8] != 2 && data[8] != 4) || (data[9] > 13 && data[9] != 255))
    return nullptr;
  return std::make_shared<CGzipFile>(sector);
}

std::shared_ptr<CBaseFile> StartMp3(ByteSpan data, uint64_t sector, uint32_t) {
  if (!BytesEqual(data, 0, "ID3", 3) || data.size() < 10) return nullptr;
  // Major version 2 to 4; a revision of 0xFF is not allowed.
  if (data[3] < 2 || data[3] > 4 || data[4] == 0xFF) return nullptr;
  if ((data[5] & 0x0F) != 0) return nullptr;
  uint64_t size = 0;
  // The tag size is four 7-bit bytes: 00 00 02 01 gives 2 << 7 | 1 = 257.
  for (int i = 6; i < 10; ++i) {
    if (data[i] & 0x80) return nullptr;
    size = size << 7 | data[i];
  }
  // The 10-byte header, the tag, and a 10-byte footer when flag 0x10 is set.
  uint64_t first = 10 + size + ((data[5] & 0x10) ? 10 : 0);
  // When the first frame is in sight it must be one.
  if (InBounds(data, first, 4) && Mp3FrameLength(data.data() + first) == 0) return nullptr;
  return std::make_shared<CMp3File>(sector, first);
}

std::shared_ptr<CBaseFile> Start7z(ByteSpan data, uint64_t sector, uint32_t) {
  static constexpr uint8_t kSig[] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
  // The major version byte after the signature must be 0.
  if (!BytesEqual(data, 0, kSig, sizeof kSig) || data.size() < 32 || data[6] != 0) return nullptr;
  // The start header's CRC covers the offset, size and CRC of the end header.
  if (crc32(0, data.data() + 12, 20) != Le32Or(data, 8)) return nullptr;
  // The end header's offset counts from the end of the 32-byte start header.
  const uint64_t offset = Le64Or(data, 12), size = Le64Or(data, 20);
  if (size == 0 || size > (1ull << 32) || offset > (1ull << 48)) return nullptr;
  return std::make_shared<C7zFile>(sector, 32 + offset, size, Le32Or(data, 28));
}

std::shared_ptr<CBaseFile> StartRar(ByteSpan data, uint64_t sector, uint32_t) {
  // The signature ends in 0x00 for RAR 4 or in 0x01 0x00 for RAR 5.
  if (!BytesEqual(data, 0, "Rar!\x1A\x07", 6) || data.size() < 16) return nullptr;
  if (data[6] == 0x00) return std::make_shared<CRarFile>(sector, false);
  if (data[6] == 0x01 && data[7] == 0x00) return std::make_shared<CRarFile>(sector, true);
  return nullptr;
}

// Returns -1 if the file does not start like a PNG, 1 if every chunk's CRC matches through IEND,
// and 0 otherwise.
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
    // pos + 12 <= size holds, so the subtraction cannot wrap.
    if (len > size - pos - 12) return 0;  // runs past the file
    // The CRC covers the chunk type and data but not the length.
    uLong crc = crc32(0, top + 4, 4);
    // Reads the chunk data in 64 KiB pieces.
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
