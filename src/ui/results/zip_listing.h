// The member listing of a ZIP archive for the preview: one line per central
// directory header, the name and, for a file, its uncompressed size.
// The bytes come from a scanned volume and may be damaged or crafted: every
// header is read from a window that must lie wholly inside the buffer. No Qt
// here, so the parser can be tested and fuzzed on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tavrin {

// Offsets of the central directory file header.
namespace zipcd {
constexpr size_t kSignature = 0;  // 50 4B 01 02
constexpr size_t kVersionMadeBy = 4;
constexpr size_t kVersionNeeded = 6;
constexpr size_t kFlags = 8;
constexpr size_t kMethod = 10;
constexpr size_t kModTime = 12;
constexpr size_t kModDate = 14;
constexpr size_t kCrc = 16;
constexpr size_t kCompressedSize = 20;
constexpr size_t kUncompressedSize = 24;
constexpr size_t kNameLength = 28;
constexpr size_t kExtraLength = 30;
constexpr size_t kCommentLength = 32;
constexpr size_t kDiskStart = 34;
constexpr size_t kInternalAttrs = 36;
constexpr size_t kExternalAttrs = 38;
constexpr size_t kLocalHeaderOffset = 42;
constexpr size_t kFixedSize = 46;  // the name follows
}  // namespace zipcd

struct ZipCentralHeader {
  uint16_t versionMadeBy = 0, versionNeeded = 0, flags = 0, method = 0, modTime = 0, modDate = 0;
  uint32_t crc = 0, compressedSize = 0, uncompressedSize = 0;
  uint16_t nameLength = 0, extraLength = 0, commentLength = 0, diskStart = 0, internalAttrs = 0;
  uint32_t externalAttrs = 0, localHeaderOffset = 0;
  std::string name, extra, comment;  // raw bytes
};

// Reads the header at pos: its whole length (46 + name + extra + comment),
// or 0 when pos holds no header or the header does not lie wholly in data.
size_t ReadCentralHeader(std::span<const uint8_t> data, size_t pos, ZipCentralHeader* header);

// A member's uncompressed size, from its ZIP64 extra field when the header
// holds 0xFFFFFFFF.
uint64_t UncompressedSize(const ZipCentralHeader& header);

// Member names are in the system's ANSI code page; the caller converts.
using ZipNameDecoder = std::function<std::string(std::string_view raw)>;

// The listing text, lines ended by "\n". False (and no text) when the data
// does not start with a local file header: the file is damaged. An archive
// without a central directory gives true and an empty listing.
bool MakeZipListing(std::span<const uint8_t> data, const ZipNameDecoder& decode, std::string* text);

}  // namespace tavrin
