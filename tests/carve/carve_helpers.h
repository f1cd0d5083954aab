// Byte-level builders for carving tests: minimal JPEG, BMP and ZIP streams
// made by hand, so each edge of a format can be placed exactly.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin::test {

using Bytes = std::vector<uint8_t>;

inline void Put16Le(Bytes& b, size_t at, uint16_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = v >> 8;
}
inline void Put32Le(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}
inline void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
inline void AppendStr(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
inline void Append16Le(Bytes& b, uint16_t v) {
  b.push_back(v & 0xFF);
  b.push_back(v >> 8);
}
inline void Append32Le(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}

// A marker segment: FF, marker, big-endian length (payload + 2), payload.
inline Bytes JpegSegment(uint8_t marker, const Bytes& payload) {
  Bytes b = {0xFF, marker, static_cast<uint8_t>((payload.size() + 2) >> 8),
             static_cast<uint8_t>((payload.size() + 2) & 0xFF)};
  Append(b, payload);
  return b;
}

// A JPEG-shaped stream: SOI, the given header segments, SOS, scanData bytes
// (none zero), EOI. The recogniser looks at markers only.
inline Bytes MakeJpeg(const std::vector<Bytes>& segments, size_t scanBytes) {
  Bytes b = {0xFF, 0xD8};
  for (const Bytes& s : segments) Append(b, s);
  Append(b, JpegSegment(0xDA, Bytes(10, 0x01)));
  for (size_t i = 0; i < scanBytes; ++i) b.push_back(static_cast<uint8_t>(0x10 + i % 200));
  b.push_back(0xFF);
  b.push_back(0xD9);
  return b;
}

inline Bytes JfifSegment() {
  Bytes p;
  AppendStr(p, "JFIF");
  Append(p, {0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00});
  return JpegSegment(0xE0, p);
}

inline Bytes DqtSegment() { return JpegSegment(0xDB, Bytes(65, 0x07)); }

// A BMP header (14 + dibSize bytes) with the given file size, then pixels.
inline Bytes MakeBmp(uint32_t fileSize, uint8_t dibSize = 40) {
  Bytes b(fileSize, 0x5A);
  b[0] = 'B';
  b[1] = 'M';
  Put32Le(b, 2, fileSize);
  Put32Le(b, 6, 0);
  Put32Le(b, 10, 14u + dibSize);
  Put32Le(b, 14, dibSize);
  return b;
}

struct ZipMember {
  std::string name;
  std::string data;
};

inline uint32_t Crc(const std::string& data) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// A stored ZIP, each member with its CRC. With descriptors the local headers carry zero sizes and a
// data descriptor follows each member's data, as a streaming writer makes.
inline Bytes MakeZip(const std::vector<ZipMember>& members, const std::string& comment = "",
                     bool descriptors = false) {
  Bytes out;
  std::vector<uint32_t> offsets;
  for (const ZipMember& m : members) {
    offsets.push_back(static_cast<uint32_t>(out.size()));
    Append32Le(out, 0x04034B50);
    Append16Le(out, 20);
    Append16Le(out, descriptors ? 8 : 0);
    Append16Le(out, 0);  // stored
    Append32Le(out, 0);  // time, date
    Append32Le(out, descriptors ? 0 : Crc(m.data));
    Append32Le(out, descriptors ? 0 : static_cast<uint32_t>(m.data.size()));
    Append32Le(out, descriptors ? 0 : static_cast<uint32_t>(m.data.size()));
    Append16Le(out, static_cast<uint16_t>(m.name.size()));
    Append16Le(out, 0);
    AppendStr(out, m.name);
    AppendStr(out, m.data);
    if (descriptors) {
      Append32Le(out, 0x08074B50);
      Append32Le(out, Crc(m.data));
      Append32Le(out, static_cast<uint32_t>(m.data.size()));
      Append32Le(out, static_cast<uint32_t>(m.data.size()));
    }
  }
  uint32_t cdStart = static_cast<uint32_t>(out.size());
  for (size_t i = 0; i < members.size(); ++i) {
    const ZipMember& m = members[i];
    Append32Le(out, 0x02014B50);
    Append16Le(out, 20);
    Append16Le(out, 20);
    Append16Le(out, descriptors ? 8 : 0);
    Append16Le(out, 0);
    Append32Le(out, 0);
    Append32Le(out, Crc(m.data));
    Append32Le(out, static_cast<uint32_t>(m.data.size()));
    Append32Le(out, static_cast<uint32_t>(m.data.size()));
    Append16Le(out, static_cast<uint16_t>(m.name.size()));
    Append16Le(out, 0);  // extra
    Append16Le(out, 0);  // comment
    Append16Le(out, 0);  // disk
    Append16Le(out, 0);  // internal attributes
    Append32Le(out, 0);  // external attributes
    Append32Le(out, offsets[i]);
    AppendStr(out, m.name);
  }
  uint32_t cdSize = static_cast<uint32_t>(out.size()) - cdStart;
  Append32Le(out, 0x06054B50);
  Append16Le(out, 0);
  Append16Le(out, 0);
  Append16Le(out, static_cast<uint16_t>(members.size()));
  Append16Le(out, static_cast<uint16_t>(members.size()));
  Append32Le(out, cdSize);
  Append32Le(out, cdStart);
  Append16Le(out, static_cast<uint16_t>(comment.size()));
  AppendStr(out, comment);
  return out;
}

}  // namespace tavrin::test
