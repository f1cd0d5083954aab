/*
 * Writes and reads the block stream a scan file is made of. Varints, length-prefixed strings and
 * raw bytes gather into blocks of at most kMaxBlockBytes. Each block is compressed with zlib and
 * preceded by three little-endian 32-bit words: the raw length, the stored length and the CRC-32
 * of the raw bytes. A header of all zeros ends the stream. BlockReader walks a buffer in memory
 * and decompresses the next block whenever a read crosses the current block's end. It records
 * damage once with Fail, as a sentence for the user, so callers can check Ok() after a group of
 * reads.
 */
#include "app/scan_file_codec.h"

#include <zlib.h>

#include <cstring>

namespace tavrin::scanfile {

namespace {

void PutLe32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t GetLe32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(p[i]) << (8 * i);
  return v;
}

// Fast compression: the scan file is written every few seconds while a scan
// runs, and level 1 already gives most of the gain on names and numbers.
constexpr int kLevel = 1;

}  // namespace

// Seven bits per byte, low bits first, with the high bit set on every byte but the last. For
// example, 300 becomes 0xAC 0x02. A 64-bit value takes at most 10 bytes.
void BlockWriter::Var(uint64_t v) {
  while (v >= 0x80) {
    m_buf.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  m_buf.push_back(static_cast<char>(v));
  Spill();
}

void BlockWriter::Str(const std::string& s) {
  Var(s.size());
  Bytes(s.data(), s.size());
}

void BlockWriter::Bytes(const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n) {
    // take is at most the room left in the buffer below kMaxBlockBytes, matching the raw-length
    // limit that Next accepts.
    const size_t take = std::min(n, kMaxBlockBytes - std::min<size_t>(m_buf.size(), kMaxBlockBytes));
    m_buf.append(c, take);
    c += take;
    n -= take;
    Spill();
  }
}

// The header is filled in after compression because the stored length is known only then. Once a
// write has failed, nothing more is written.
void BlockWriter::Flush() {
  if (!m_ok || m_buf.empty()) return;
  uLongf stored = compressBound(static_cast<uLong>(m_buf.size()));
  m_out.resize(kBlockHeaderBytes + stored);
  if (compress2(m_out.data() + kBlockHeaderBytes, &stored, reinterpret_cast<const Bytef*>(m_buf.data()),
                static_cast<uLong>(m_buf.size()), kLevel) != Z_OK) {
    m_ok = false;
    return;
  }
  PutLe32(m_out.data(), static_cast<uint32_t>(m_buf.size()));
  PutLe32(m_out.data() + 4, static_cast<uint32_t>(stored));
  PutLe32(m_out.data() + 8,
          static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(m_buf.data()), static_cast<uInt>(m_buf.size()))));
  if (std::fwrite(m_out.data(), 1, kBlockHeaderBytes + stored, m_file) != kBlockHeaderBytes + stored) m_ok = false;
  m_buf.clear();
}

// The end mark is a header of all zeros, which Next recognises by a raw length of 0.
bool BlockWriter::Finish() {
  Flush();
  unsigned char end[kBlockHeaderBytes] = {};
  if (m_ok && std::fwrite(end, 1, sizeof end, m_file) != sizeof end) m_ok = false;
  return m_ok;
}

bool BlockReader::Next() {
  if (!Ok() || m_ended) return false;
  if (m_size - m_pos < kBlockHeaderBytes) {
    Fail("the file ends early (truncated)");
    return false;
  }
  const uint32_t raw = GetLe32(m_data + m_pos);
  const uint32_t stored = GetLe32(m_data + m_pos + 4);
  const uint32_t crc = GetLe32(m_data + m_pos + 8);
  const size_t at = m_pos;
  m_pos += kBlockHeaderBytes;
  // The end mark must be wholly zero; a zero raw length with other fields set is damage.
  if (raw == 0) {
    if (stored != 0 || crc != 0) Fail("damaged block header at byte " + std::to_string(at));
    m_ended = true;
    return false;
  }
  // The lengths are checked before any allocation, so a damaged header cannot ask for more memory
  // than one block.
  if (raw > kMaxBlockBytes || stored == 0 || stored > kMaxStoredBytes) {
    Fail("damaged block header at byte " + std::to_string(at));
    return false;
  }
  if (m_size - m_pos < stored) {
    Fail("the file ends early (truncated)");
    return false;
  }
  m_block.resize(raw);
  uLongf got = raw;
  // The decompressed length and the CRC of the raw bytes must both match the header.
  if (uncompress(m_block.data(), &got, m_data + m_pos, stored) != Z_OK || got != raw ||
      static_cast<uint32_t>(crc32(0, m_block.data(), raw)) != crc) {
    Fail("damaged data in the block at byte " + std::to_string(at));
    return false;
  }
  m_pos += stored;
  m_at = 0;
  return true;
}

void BlockReader::Bytes(void* p, size_t n) {
  uint8_t* out = static_cast<uint8_t*>(p);
  while (n) {
    if (m_at == m_block.size() && !Next()) {
      if (Ok()) Fail("the records end before the file's end mark says");
      // After a failure, the rest of the output is zeroed so that callers still get defined
      // values.
      std::memset(out, 0, n);
      return;
    }
    const size_t take = std::min(n, m_block.size() - m_at);
    std::memcpy(out, m_block.data() + m_at, take);
    m_at += take;
    out += take;
    n -= take;
  }
}

uint8_t BlockReader::U8() {
  if (m_at < m_block.size()) return m_block[m_at++];
  uint8_t v = 0;
  Bytes(&v, 1);
  return v;
}

uint64_t BlockReader::Var() {
  // Most numbers lie whole in the block: read there without the checks of
  // U8 at every byte.
  if (m_block.size() - m_at >= 10) {
    const uint8_t* p = m_block.data() + m_at;
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      const uint8_t b = p[i];
      // The tenth byte holds only bit 63, so any value above 1 would overflow 64 bits.
      if (i == 9 && b > 1) break;
      v |= uint64_t(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) {
        m_at += i + 1;
        return v;
      }
    }
    m_at += 10;
    Fail("a number out of range");
    return 0;
  }
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    const uint8_t b = U8();
    if (shift == 63 && b > 1) break;
    v |= uint64_t(b & 0x7F) << shift;
    if (!(b & 0x80)) return v;
  }
  Fail("a number out of range");
  return 0;
}

std::string BlockReader::Str(size_t maxBytes) {
  const uint64_t n = Var();
  if (n > maxBytes) {
    Fail("a text longer than any the program writes (" + std::to_string(n) + " bytes)");
    return {};
  }
  // When the whole string lies in the current block, it is copied in one go.
  if (m_block.size() - m_at >= n) {
    std::string s(reinterpret_cast<const char*>(m_block.data() + m_at), static_cast<size_t>(n));
    m_at += static_cast<size_t>(n);
    return s;
  }
  // Taken piece by piece: a false length runs out of bytes before it can
  // take memory.
  std::string s;
  size_t left = static_cast<size_t>(n);
  while (left && Ok()) {
    if (m_at == m_block.size() && !Next()) {
      if (Ok()) Fail("the records end before the file's end mark says");
      break;
    }
    const size_t take = std::min(left, m_block.size() - m_at);
    s.append(reinterpret_cast<const char*>(m_block.data() + m_at), take);
    m_at += take;
    left -= take;
  }
  return Ok() ? s : std::string();
}

// True only when the current block is fully read, no later block holds data, the end mark has been
// read and no bytes follow it.
bool BlockReader::AtEnd() {
  if (!Ok() || m_at != m_block.size()) return false;
  while (!m_ended) {
    if (!Next()) break;
    if (!m_block.empty()) return false;
  }
  return Ok() && m_ended && m_pos == m_size;
}

}  // namespace tavrin::scanfile
