// Small ZIP archives for the preview tests: a local header, then central
// headers with optional extra fields and comments.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::test {

struct Member {
  Member(std::string n, uint32_t c = 0, std::string e = {}, std::string cm = {})
      : name(std::move(n)), compressed(c), extra(std::move(e)), comment(std::move(cm)) {}
  std::string name;
  uint32_t compressed = 0;
  std::string extra, comment;
};

inline void Put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(x & 0xFF);
  v.push_back(x >> 8);
}
inline void Put32(std::vector<uint8_t>& v, uint32_t x) {
  Put16(v, x & 0xFFFF);
  Put16(v, x >> 16);
}

inline std::vector<uint8_t> MakeZip(const std::vector<Member>& members) {
  std::vector<uint8_t> z = {0x50, 0x4B, 0x03, 0x04};
  z.resize(30 + 7, 0);  // rest of a local header and a few data bytes
  for (const Member& m : members) {
    const uint8_t sig[] = {0x50, 0x4B, 0x01, 0x02};
    z.insert(z.end(), sig, sig + 4);
    for (int i = 0; i < 8; ++i) Put16(z, 0);  // versions, flags, method, time, date, crc
    Put32(z, m.compressed);
    Put32(z, m.compressed * 2);
    Put16(z, static_cast<uint16_t>(m.name.size()));
    Put16(z, static_cast<uint16_t>(m.extra.size()));
    Put16(z, static_cast<uint16_t>(m.comment.size()));
    for (int i = 0; i < 2; ++i) Put16(z, 0);
    Put32(z, 0);
    Put32(z, 0);
    z.insert(z.end(), m.name.begin(), m.name.end());
    z.insert(z.end(), m.extra.begin(), m.extra.end());
    z.insert(z.end(), m.comment.begin(), m.comment.end());
  }
  const uint8_t end[] = {0x50, 0x4B, 0x05, 0x06, 0, 0, 0, 0};
  z.insert(z.end(), end, end + sizeof end);
  return z;
}

}  // namespace tavrin::test
