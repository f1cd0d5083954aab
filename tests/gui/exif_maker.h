// A JPEG with the small picture cameras put in its Exif segment, for the
// thumbnail tests and bench.
#pragma once

#include <QByteArray>
#include <QtEndian>

namespace tavrin::test {

// main: a whole JPEG; small: the JPEG to carry. Little-endian TIFF with an
// empty IFD0 and an IFD1 naming the small picture.
inline QByteArray WithExifThumbnail(const QByteArray& main, const QByteArray& small) {
  QByteArray tiff("II*\0", 4);
  const auto u16 = [&](uint16_t v) { tiff.append(char(v & 0xFF)).append(char(v >> 8)); };
  const auto u32 = [&](uint32_t v) { u16(uint16_t(v & 0xFFFF)), u16(uint16_t(v >> 16)); };
  u32(8);   // IFD0
  u16(0);   // no entries
  u32(14);  // IFD1
  u16(2);
  u16(0x201), u16(4), u32(1), u32(44);  // the small picture's offset
  u16(0x202), u16(4), u32(1), u32(uint32_t(small.size()));
  u32(0);
  tiff.append(small);
  QByteArray app1("\xFF\xE1", 2);
  const uint16_t len = uint16_t(2 + 6 + tiff.size());
  app1.append(char(len >> 8)).append(char(len & 0xFF)).append("Exif\0\0", 6).append(tiff);
  return main.left(2) + app1 + main.mid(2);
}

}  // namespace tavrin::test
