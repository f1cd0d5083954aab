/*
 * Turns raw ZIP bytes into the preview's member listing. MakeZipListing checks the leading local
 * header signature, takes the first central directory signature after it and walks header by
 * header with ReadCentralHeader, which checks every length against the buffer before copying
 * anything. Each name is decoded, cut to 260 characters and given its size from UncompressedSize,
 * which falls back to the ZIP64 extra field. The byte helpers below do no bounds checks of their
 * own: callers pass offsets already known to lie inside.
 */
#include "ui/results/zip_listing.h"

#include "app/size_text.h"

namespace tavrin {

namespace {

// Little-endian: bytes 0x34, 0x12 give 0x1234.
uint16_t Le16At(std::span<const uint8_t> w, size_t off) {
  return static_cast<uint16_t>(w[off] | (w[off + 1] << 8));
}
uint32_t Le32At(std::span<const uint8_t> w, size_t off) {
  return static_cast<uint32_t>(w[off]) | (static_cast<uint32_t>(w[off + 1]) << 8) |
         (static_cast<uint32_t>(w[off + 2]) << 16) | (static_cast<uint32_t>(w[off + 3]) << 24);
}
// Testing pos <= size first keeps size - pos from wrapping, and then at least four bytes must
// remain.
bool IsSignature(std::span<const uint8_t> d, size_t pos, uint8_t third, uint8_t fourth) {
  return pos <= d.size() && d.size() - pos >= 4 && d[pos] == 0x50 && d[pos + 1] == 0x4B && d[pos + 2] == third &&
         d[pos + 3] == fourth;
}

// Cuts UTF-8 text to at most n characters (the name field holds 260 units).
std::string CutChars(const std::string& s, size_t n) {
  // Counts only lead bytes (those not of the form 10xxxxxx), so a character is never split: "äbc"
  // (C3 A4 62 63) with n = 2 stops at the lead byte of c and keeps "äb".
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}

}  // namespace

uint64_t UncompressedSize(const ZipCentralHeader& h) {
  if (h.uncompressedSize != 0xFFFFFFFFu) return h.uncompressedSize;
  // ZIP64: the extra field 0x0001 holds the real size first.
  std::span<const uint8_t> e(reinterpret_cast<const uint8_t*>(h.extra.data()), h.extra.size());
  // Each step adds only a record already checked to fit, so e.size() - pos never wraps.
  for (size_t pos = 0; e.size() - pos >= 4;) {
    const uint16_t id = Le16At(e, pos), len = Le16At(e, pos + 2);
    if (e.size() - pos - 4 < len) break;
    if (id == 0x0001 && len >= 8) {
      uint64_t v = 0;
      // Eight little-endian bytes, built from the last one down: 00 00 00 00 01 00 00 00 gives
      // 0x100000000, 4 GiB.
      for (int i = 7; i >= 0; --i) v = (v << 8) | e[pos + 4 + static_cast<size_t>(i)];
      return v;
    }
    pos += 4 + len;
  }
  // No usable ZIP64 record: the 0xFFFFFFFF itself is returned.
  return h.uncompressedSize;
}

size_t ReadCentralHeader(std::span<const uint8_t> data, size_t pos, ZipCentralHeader* h) {
  if (!IsSignature(data, pos, 0x01, 0x02)) return 0;
  // The fixed part must fit before its three lengths can be read from it.
  if (data.size() - pos < zipcd::kFixedSize) return 0;
  std::span<const uint8_t> w = data.subspan(pos, zipcd::kFixedSize);
  const size_t n = Le16At(w, zipcd::kNameLength), e = Le16At(w, zipcd::kExtraLength),
               c = Le16At(w, zipcd::kCommentLength);
  const size_t total = zipcd::kFixedSize + n + e + c;  // at most 46 + 3 × 65535: no overflow
  // Until this check passes, *h is left untouched.
  if (data.size() - pos < total) return 0;
  h->versionMadeBy = Le16At(w, zipcd::kVersionMadeBy);
  h->versionNeeded = Le16At(w, zipcd::kVersionNeeded);
  h->flags = Le16At(w, zipcd::kFlags);
  h->method = Le16At(w, zipcd::kMethod);
  h->modTime = Le16At(w, zipcd::kModTime);
  h->modDate = Le16At(w, zipcd::kModDate);
  h->crc = Le32At(w, zipcd::kCrc);
  h->compressedSize = Le32At(w, zipcd::kCompressedSize);
  h->uncompressedSize = Le32At(w, zipcd::kUncompressedSize);
  h->nameLength = static_cast<uint16_t>(n);
  h->extraLength = static_cast<uint16_t>(e);
  h->commentLength = static_cast<uint16_t>(c);
  h->diskStart = Le16At(w, zipcd::kDiskStart);
  h->internalAttrs = Le16At(w, zipcd::kInternalAttrs);
  h->externalAttrs = Le32At(w, zipcd::kExternalAttrs);
  h->localHeaderOffset = Le32At(w, zipcd::kLocalHeaderOffset);
  const auto* base = reinterpret_cast<const char*>(data.data() + pos + zipcd::kFixedSize);
  h->name.assign(base, n);
  h->extra.assign(base + n, e);
  h->comment.assign(base + n + e, c);
  return total;
}

bool MakeZipListing(std::span<const uint8_t> data, const ZipNameDecoder& decode, std::string* text) {
  text->clear();
  if (!IsSignature(data, 0, 0x03, 0x04)) return false;
  // Without any central directory signature pos points at the last four bytes, where no 46-byte
  // header fits, so the listing stays empty and true is returned.
  size_t pos = data.size() - 4;
  // Takes the first central signature found anywhere after offset 0.
  for (size_t p = 1; p + 4 <= data.size(); ++p) {
    if (IsSignature(data, p, 0x01, 0x02)) {
      pos = p;
      break;
    }
  }
  ZipCentralHeader h;
  // Each step moves forward by at least 46 bytes, so the walk ends.
  while (size_t len = ReadCentralHeader(data, pos, &h)) {
    // decode is optional; without it the raw name bytes are listed.
    std::string name = CutChars(decode ? decode(h.name) : h.name, 260);
    *text += name;
    // Each member's own size, as it would be unpacked; a folder has none.
    if (name.empty() || name.back() != '/') *text += "   [" + SizeText(UncompressedSize(h)) + "]";
    *text += "\n";
    pos += len;
  }
  return true;
}

}  // namespace tavrin
