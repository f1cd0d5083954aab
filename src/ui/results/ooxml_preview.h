// The preview of an Office Open XML document (docx, xlsx, pptx): the picture
// the writing program stored in docProps/thumbnail.jpeg, else the first text
// (paragraphs of the document, the shared strings of a workbook, the first
// slide). The package is a ZIP archive read from a scanned volume: every
// member is found through bounded headers and unpacked by zlib into a capped
// buffer. No Qt here, so it can be tested and fuzzed on its own.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tavrin {

struct OoxmlPreview {
  std::vector<uint8_t> thumbnail;  // a JPEG, not decoded here
  std::string text;                // UTF-8, lines ended by "\n"
};

// The most text kept, in bytes.
inline constexpr size_t kOoxmlTextCap = 16 << 10;

// False when the package holds neither a thumbnail nor any text.
bool ReadOoxmlPreview(std::span<const uint8_t> data, OoxmlPreview* out);

// The member's unpacked bytes (stored or deflated), at most cap bytes; false
// when the archive has no such member or it does not unpack.
bool ReadZipMember(std::span<const uint8_t> data, std::string_view name, size_t cap, std::vector<uint8_t>* out);

// The text of a WordprocessingML, SpreadsheetML or DrawingML part: the runs
// of text (<w:t>, <t>, <a:t>), a line for each paragraph or string.
std::string XmlRunsText(std::string_view xml, size_t cap);

}  // namespace tavrin
