// The scan file's byte level: one logical stream of records cut into blocks,
// each compressed with zlib and checked with its CRC-32 (see SCANFILE.md).
// The reader takes every length from the file as a claim to check: a block
// never decodes to more than kMaxBlockBytes, a string never exceeds the
// caller's cap, and nothing is reserved ahead of the bytes that hold it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tavrin::scanfile {

inline constexpr char kMagic[8] = {'T', 'A', 'V', 'R', 'S', 'C', 'A', 'N'};
// 2: a problem's unknown position is written as such (format 1 wrote 0).
inline constexpr uint32_t kVersion = 2;
inline constexpr uint32_t kHeaderBytes = 16;      // magic, version, flags
inline constexpr uint32_t kBlockHeaderBytes = 12;  // raw length, stored length, CRC-32
inline constexpr uint32_t kMaxBlockBytes = 1u << 20;
// A stored block is at most its raw length plus zlib's worst-case overhead.
inline constexpr uint32_t kMaxStoredBytes = kMaxBlockBytes + kMaxBlockBytes / 1000 + 64;

// Writes the stream into blocks on a FILE (already positioned after the
// header). Errors stick: Ok() tells at the end.
class BlockWriter {
 public:
  explicit BlockWriter(std::FILE* f) : m_file(f) { m_buf.reserve(kMaxBlockBytes + 4096); }
  void U8(uint8_t v) { m_buf.push_back(static_cast<char>(v)); Spill(); }
  void Var(uint64_t v);
  void SVar(int64_t v) { Var((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }
  void Str(const std::string& s);
  void Bytes(const void* p, size_t n);
  // Writes what is buffered as a last block and the end mark (a block of
  // raw length 0).
  bool Finish();
  bool Ok() const { return m_ok; }

 private:
  // Flushed a little before the cap: a number appended next (at most ten
  // bytes) never takes a block past it.
  static constexpr size_t kSpillAt = kMaxBlockBytes - 16;
  void Spill() {
    if (m_buf.size() >= kSpillAt) Flush();
  }
  void Flush();
  std::FILE* m_file;
  std::string m_buf;
  std::vector<unsigned char> m_out;
  bool m_ok = true;
};

// Reads the stream back block by block from memory (the whole file). Any
// fault sets the error once; later reads return zeros, so a parser can go on
// to its next check without reading past anything.
class BlockReader {
 public:
  BlockReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  uint8_t U8();
  uint64_t Var();
  int64_t SVar() {
    const uint64_t v = Var();
    return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
  }
  // A string of at most maxBytes; longer ones are an error.
  std::string Str(size_t maxBytes);
  void Bytes(void* p, size_t n);
  // True when the stream ended exactly here with the end mark and nothing
  // after it.
  bool AtEnd();
  bool Ok() const { return m_error.empty(); }
  const std::string& Error() const { return m_error; }
  void Fail(const std::string& what) {
    if (m_error.empty()) m_error = what;
  }
  // Bytes of the file consumed so far (for progress).
  size_t Consumed() const { return m_pos; }

 private:
  // Loads the next block; false at the end mark or on a fault.
  bool Next();
  const uint8_t* m_data;
  size_t m_size;
  size_t m_pos = 0;  // next block header in m_data
  std::vector<uint8_t> m_block;
  size_t m_at = 0;  // next byte in m_block
  bool m_ended = false;
  std::string m_error;
};

}  // namespace tavrin::scanfile
