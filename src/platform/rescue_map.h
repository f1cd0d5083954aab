// The map of a disk copy in GNU ddrescue's map file format, so a copy can be
// continued by either program: comment lines starting with '#', a status line
// "0xPOS  C  PASS", then one line per block "0xPOS  0xSIZE  S" where S is
//   '?' not tried yet, '*' failed, not trimmed, '/' failed, not scraped,
//   '-' bad sector (tried one by one), '+' copied.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/rescue_source.h"

namespace tavrin {

class RescueMap {
 public:
  // More blocks than this are not kept (a map file holding more is refused;
  // a copy that would need more stops with an error).
  static constexpr size_t kMaxBlocks = 4u << 20;

  struct Block {
    uint64_t pos = 0;
    uint64_t size = 0;
    char status = '?';
  };

  RescueMap() = default;
  // A map of `size` bytes, all not tried.
  explicit RescueMap(uint64_t size);

  // Parses a map file's text. False with *error on a malformed line,
  // overlapping or unordered blocks, a status not in the format, or too many
  // blocks. Areas the file does not cover count as not tried.
  bool Parse(const std::string& text, uint64_t size, std::string* error);
  // The file's text, with a comment naming the command that wrote it.
  std::string Format(const std::string& comment) const;

  // Sets [begin, end) to status; false when the map would grow beyond
  // kMaxBlocks (nothing changed then).
  bool Set(uint64_t begin, uint64_t end, char status);
  // The blocks in order, covering [0, Size()).
  std::vector<Block> Blocks() const;
  // Blocks with this status, in order.
  std::vector<Block> WithStatus(char status) const;
  uint64_t Size() const { return m_size; }
  uint64_t BytesWith(char status) const;
  // Everything not '+', as byte ranges.
  std::vector<ByteRange> Unread() const;

  uint64_t m_currentPos = 0;
  char m_currentStatus = '?';
  int m_pass = 1;

 private:
  struct Span {
    uint64_t end;
    char status;
  };
  uint64_t m_size = 0;
  std::map<uint64_t, Span> m_blocks;  // pos -> (end, status), covering [0, m_size)
};

// Reads a map file; false with *error when it cannot be read or parsed. A
// missing file is no error: *exists is set false and the map is all "not
// tried".
bool LoadRescueMap(const std::string& path, uint64_t size, RescueMap* map, bool* exists, std::string* error);

// The map file that belongs to a copied image: "<image>.map", or the image's
// name with its extension replaced by ".map"; empty when neither exists.
std::string FindImageMap(const std::string& imagePath);

}  // namespace tavrin
