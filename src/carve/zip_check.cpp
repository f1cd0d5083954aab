// A ZIP's own check through any file's data: the end record, the central
// directory it points to, and each member's data against the CRC the
// directory keeps (stored members as they are, deflated ones inflated by
// zlib). Office Open XML packages are ZIPs and are checked the same way.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "carve/recognisers.h"
#include "carve/zip_records.h"
#include "platform/bytes.h"

namespace tavrin {
namespace {

constexpr uint64_t kMaxComment = 0xFFFF;
constexpr size_t kChunk = 64 * 1024;
// A central directory is read whole, so its size is capped apart from the
// work budget (a million members take about 60 MiB).
constexpr uint64_t kMaxDirectory = 64u << 20;

enum Verdict { kFails = 0, kHolds = 1, kCannotTell = -1 };

// Where the end record lies: the last signature in the file's last 64 KiB
// whose comment fits in the file; ~0 when there is none.
uint64_t FindEnd(FileData& data, uint64_t size) {
  const uint64_t span = std::min<uint64_t>(size, kZipEndFixed + kMaxComment);
  std::vector<uint8_t> tail(static_cast<size_t>(span));
  if (data.Read(size - span, tail.data(), tail.size()) != tail.size()) return ~uint64_t{0};
  const ByteSpan s(tail.data(), tail.size());
  for (uint64_t at = span - kZipEndFixed + 1; at-- > 0;)
    if (Le32Or(s, at) == kZipEnd && at + kZipEndFixed + Le16Or(s, at + kZipEndCommentLength) <= span) return size - span + at;
  return ~uint64_t{0};
}

// Checks one member's data (compressed bytes at dataAt) against its CRC.
// budget: uncompressed bytes still to spend; when it runs out the member
// is not judged.
Verdict CheckMember(FileData& data, uint64_t dataAt, uint16_t method, uint32_t crcWanted, uint64_t packed,
                    uint64_t unpacked, uint64_t& budget) {
  if (unpacked > budget || packed > budget) {
    budget = 0;
    return kCannotTell;
  }
  budget -= std::max(packed, unpacked);
  std::vector<uint8_t> in(kChunk);
  uLong crc = crc32(0, nullptr, 0);
  if (method == 0) {
    if (packed != unpacked) return kFails;
    for (uint64_t at = 0; at < packed;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, packed - at));
      if (data.Read(dataAt + at, in.data(), n) != n) return kFails;
      crc = crc32(crc, in.data(), static_cast<uInt>(n));
      at += n;
    }
    return crc == crcWanted ? kHolds : kFails;
  }
  // Deflate, raw (no zlib header).
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return kCannotTell;
  std::vector<uint8_t> out(kChunk);
  uint64_t read = 0, produced = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0) {
      if (read >= packed) break;  // the member's bytes ran out first
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, packed - read));
      if (data.Read(dataAt + read, in.data(), n) != n) break;
      read += n;
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(n);
    }
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&z, Z_NO_FLUSH);
    const size_t got = out.size() - z.avail_out;
    produced += got;
    crc = crc32(crc, out.data(), static_cast<uInt>(got));
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    if (produced > unpacked) break;  // more than the directory says: not this member's bytes
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END && produced == unpacked && crc == crcWanted ? kHolds : kFails;
}

}  // namespace

int ZipCrcCheck(FileData& data, uint64_t size, uint64_t budget) {
  uint8_t head[4];
  if (size < kZipLocalFixed + kZipEndFixed || data.Read(0, head, 4) != 4 || Le32Or(ByteSpan(head, 4), 0) != kZipLocal)
    return kCannotTell;
  // A ZIP ends with its end record: one missing from the end is bytes of
  // something else there.
  const uint64_t end = FindEnd(data, size);
  if (end == ~uint64_t{0}) return kFails;
  uint8_t rec[kZipEndFixed];
  if (data.Read(end, rec, sizeof rec) != sizeof rec) return kFails;
  const ByteSpan e(rec, sizeof rec);
  const uint16_t disk = Le16Or(e, 4), cdDisk = Le16Or(e, 6), entries = Le16Or(e, 10);
  const uint32_t cdSize = Le32Or(e, 12), cdOffset = Le32Or(e, 16);
  // Spanned archives and ZIP64 keep their directory elsewhere: not judged.
  if (disk != 0 || cdDisk != 0 || entries == 0xFFFF || cdSize == 0xFFFFFFFF || cdOffset == 0xFFFFFFFF)
    return kCannotTell;
  if (uint64_t{cdOffset} + cdSize > end) return kFails;
  // A directory larger than the cap is not judged.
  if (cdSize > kMaxDirectory) return kCannotTell;
  std::vector<uint8_t> cd(cdSize);
  if (data.Read(cdOffset, cd.data(), cd.size()) != cd.size()) return kFails;
  const ByteSpan c(cd.data(), cd.size());
  uint64_t at = 0;
  for (uint32_t i = 0; i < entries; ++i) {
    if (at + kZipCentralFixed > cd.size() || Le32Or(c, at) != kZipCentral) return kFails;
    const uint16_t flags = Le16Or(c, at + 8), method = Le16Or(c, at + 10);
    const uint32_t crc = Le32Or(c, at + 16), packed = Le32Or(c, at + 20), unpacked = Le32Or(c, at + 24);
    const uint16_t nameLen = Le16Or(c, at + kZipCentralNameLength), extraLen = Le16Or(c, at + kZipCentralExtraLength),
                   commentLen = Le16Or(c, at + kZipCentralCommentLength);
    const uint32_t local = Le32Or(c, at + 42);
    at += kZipCentralFixed + nameLen + extraLen + commentLen;
    if (at > cd.size()) return kFails;
    if (packed == 0xFFFFFFFF || unpacked == 0xFFFFFFFF || local == 0xFFFFFFFF) return kCannotTell;
    uint8_t lh[kZipLocalFixed];
    if (uint64_t{local} + kZipLocalFixed > cdOffset || data.Read(local, lh, sizeof lh) != sizeof lh) return kFails;
    const ByteSpan l(lh, sizeof lh);
    if (Le32Or(l, 0) != kZipLocal) return kFails;
    const uint64_t dataAt = uint64_t{local} + kZipLocalFixed + Le16Or(l, kZipLocalNameLength) + Le16Or(l, kZipLocalExtraLength);
    if (dataAt + packed > cdOffset) return kFails;
    // Encrypted members and methods zlib does not read cannot be checked.
    if ((flags & 1) != 0 || (method != 0 && method != 8)) continue;
    const Verdict v = CheckMember(data, dataAt, method, crc, packed, unpacked, budget);
    if (v == kFails) return kFails;
    if (budget == 0) return kHolds;  // no failure within the work allowed
  }
  return kHolds;
}

}  // namespace tavrin
