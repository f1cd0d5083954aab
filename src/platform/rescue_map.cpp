/*
 * Keeps a copy's map as an ordered std::map from block start to its end and status, which tiles
 * [0, size) without gaps once built with a size. Set is the one way blocks change: it splits at
 * the range's ends, replaces the blocks inside and merges equal neighbours, so neighbouring blocks
 * always differ in status. Parse resets the map and replays a file's block lines through Set, and
 * Format writes the blocks back out. LoadRescueMap reads a file into Parse; FindImageMap locates
 * the map beside an image.
 */
#include "platform/rescue_map.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace tavrin {

namespace {

// A map file longer than this is refused: its lines would be more blocks
// than are kept anyway.
constexpr uint64_t kMaxMapFileBytes = 256u << 20;

// The five block statuses; the status line's own character is not checked against them.
bool IsBlockStatus(char c) { return c == '?' || c == '*' || c == '/' || c == '-' || c == '+'; }

// Base 0 takes "0x1F" as hex, a leading "0" as octal, and anything else as decimal. Signs are
// refused because strtoull would turn "-1" into the largest value. Trailing characters are also
// refused.
bool ParseNumber(const std::string& word, uint64_t* value) {
  if (word.empty() || word[0] == '-' || word[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(word.c_str(), &end, 0);
  if (errno != 0 || !end || *end != '\0') return false;
  *value = v;
  return true;
}

}  // namespace

// With size 0 the map stays empty, and every Set returns true at once because end is cut to 0.
RescueMap::RescueMap(uint64_t size) : m_size(size) {
  if (size) m_blocks[0] = {size, '?'};
}

bool RescueMap::Set(uint64_t begin, uint64_t end, char status) {
  end = std::min(end, m_size);
  if (begin >= end) return true;
  // At most two splits add blocks, so refusing before any change keeps the map untouched. Example:
  // {0:[100,'?']} and Set(10,20,'+') gives 0:[10,'?'], 10:[20,'+'], 20:[100,'?'].
  if (m_blocks.size() + 2 > kMaxBlocks) return false;
  // Split at begin and at end, so whole blocks lie inside.
  auto split = [&](uint64_t at) {
    // A split at size is not needed: no block starts there.
    if (at >= m_size) return;
    auto it = m_blocks.upper_bound(at);
    // The block at 0 always exists, so stepping back from upper_bound stays inside the map.
    --it;  // the block holding `at`; the map covers [0, size)
    if (it->first == at) return;
    m_blocks[at] = it->second;
    it->second.end = at;
  };
  split(begin);
  split(end);
  auto it = m_blocks.find(begin);
  while (it != m_blocks.end() && it->first < end) it = m_blocks.erase(it);
  auto mine = m_blocks.emplace(begin, Span{end, status}).first;
  // Merge with equal neighbours.
  if (auto next = std::next(mine); next != m_blocks.end() && next->second.status == status) {
    mine->second.end = next->second.end;
    m_blocks.erase(next);
  }
  // Merging with the next block runs first because merging with the previous one erases mine.
  if (mine != m_blocks.begin()) {
    auto prev = std::prev(mine);
    if (prev->second.status == status) {
      prev->second.end = mine->second.end;
      m_blocks.erase(mine);
    }
  }
  return true;
}

std::vector<RescueMap::Block> RescueMap::Blocks() const {
  std::vector<Block> out;
  out.reserve(m_blocks.size());
  for (const auto& [pos, span] : m_blocks) out.push_back({pos, span.end - pos, span.status});
  return out;
}

std::vector<RescueMap::Block> RescueMap::WithStatus(char status) const {
  std::vector<Block> out;
  for (const auto& [pos, span] : m_blocks)
    if (span.status == status) out.push_back({pos, span.end - pos, span.status});
  return out;
}

uint64_t RescueMap::BytesWith(char status) const {
  uint64_t n = 0;
  for (const auto& [pos, span] : m_blocks)
    if (span.status == status) n += span.end - pos;
  return n;
}

std::vector<ByteRange> RescueMap::Unread() const {
  std::vector<ByteRange> out;
  for (const auto& [pos, span] : m_blocks)
    if (span.status != '+') {
      if (!out.empty() && out.back().end == pos)
        out.back().end = span.end;
      else
        out.push_back({pos, span.end});
    }
  return out;
}

// The first non-comment line is the status line. Its pass is kept only when it parses and is below
// 1000; otherwise it stays 1. Zero-length blocks are dropped but still advance the order check.
// Blocks starting at or past size are dropped, and Set cuts those running past it.
bool RescueMap::Parse(const std::string& text, uint64_t size, std::string* error) {
  *this = RescueMap(size);
  std::istringstream in(text);
  std::string line;
  bool haveStatus = false;
  uint64_t lineNo = 0, last = 0;
  std::vector<Block> blocks;
  auto fail = [&](const std::string& why) {
    if (error) *error = "line " + std::to_string(lineNo) + ": " + why;
    return false;
  };
  while (std::getline(in, line)) {
    ++lineNo;
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    std::istringstream words(line);
    std::string a, b, c;
    words >> a >> b >> c;
    if (!haveStatus) {
      uint64_t pos = 0;
      if (!ParseNumber(a, &pos) || b.size() != 1) return fail("not a status line");
      m_currentPos = pos;
      m_currentStatus = b[0];
      uint64_t pass = 1;
      if (!c.empty() && ParseNumber(c, &pass) && pass < 1000) m_pass = static_cast<int>(pass);
      haveStatus = true;
      continue;
    }
    uint64_t pos = 0, len = 0;
    if (!ParseNumber(a, &pos) || !ParseNumber(b, &len) || c.size() != 1 || !IsBlockStatus(c[0]))
      return fail("not a block line");
    // Checked before pos + len is formed, so the sum cannot wrap.
    if (len > UINT64_MAX - pos) return fail("block runs past the largest offset");
    if (pos < last) return fail("blocks overlap or are out of order");
    if (blocks.size() >= kMaxBlocks) return fail("more blocks than are kept");
    last = pos + len;
    if (len) blocks.push_back({pos, len, c[0]});
  }
  if (!haveStatus) {
    if (error) *error = "no status line";
    return false;
  }
  for (const Block& bl : blocks)
    if (bl.pos < size && !Set(bl.pos, bl.pos + bl.size, bl.status)) {
      if (error) *error = "more blocks than are kept";
      return false;
    }
  return true;
}

// %08 pads offsets to at least eight hex digits; larger values print in full.
std::string RescueMap::Format(const std::string& comment) const {
  std::string out = "# Mapfile. Created by " + comment + "\n";
  char line[96];
  std::snprintf(line, sizeof line, "# current_pos  current_status  current_pass\n0x%08" PRIX64 "     %c               %d\n",
                m_currentPos, m_currentStatus, m_pass);
  out += line;
  out += "#      pos        size  status\n";
  for (const auto& [pos, span] : m_blocks) {
    std::snprintf(line, sizeof line, "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n", pos, span.end - pos, span.status);
    out += line;
  }
  return out;
}

bool LoadRescueMap(const std::string& path, uint64_t size, RescueMap* map, bool* exists, std::string* error) {
  *map = RescueMap(size);
  *exists = false;
  // O_NONBLOCK keeps opening a FIFO from hanging; fstat then refuses anything that is not a
  // regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    if (error) *error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxMapFileBytes) {
    ::close(fd);
    if (error) *error = path + ": not a map file (no regular file, or too large)";
    return false;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // A read that ends early leaves only the bytes read so far to be parsed.
  text.resize(done);
  *exists = true;
  std::string why;
  if (!map->Parse(text, size, &why)) {
    if (error) *error = path + ": " + why;
    return false;
  }
  return true;
}

// For "/d/disk.img" it tries "/d/disk.img.map" and then "/d/disk.map".
std::string FindImageMap(const std::string& imagePath) {
  struct stat st {};
  std::string beside = imagePath + ".map";
  if (::stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return beside;
  const size_t slash = imagePath.rfind('/');
  const size_t dot = imagePath.rfind('.');
  // The dot must lie in the last path component and not be its first character, so "/d/.img" gets
  // no replacement.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) {
    std::string replaced = imagePath.substr(0, dot) + ".map";
    if (::stat(replaced.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return replaced;
  }
  return "";
}

}  // namespace tavrin
