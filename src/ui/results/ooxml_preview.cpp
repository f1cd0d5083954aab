/*
 * Finds a preview inside an Office Open XML package held in memory. ReadOoxmlPreview first asks
 * ReadZipMember for the stored thumbnail, then for the main text part of a document, slide show or
 * workbook in turn, and turns the first part that unpacks into text with XmlRunsText.
 * ReadZipMember finds the central directory with CentralStart, walks its headers through
 * ReadCentralHeader, follows the matching entry to its local header and hands the stored or
 * deflated bytes to Unpack, which fills a buffer of at most cap bytes. Every field read is
 * bounds-checked first, so a package cut off by the end of what was read still gives what it
 * holds.
 */
#include "ui/results/ooxml_preview.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "ui/results/zip_listing.h"

namespace tavrin {

namespace {

// Caps on what one member may unpack to: 8 MiB for an XML part, 4 MiB for the thumbnail.
constexpr size_t kXmlCap = 8 << 20;        // an unpacked part
constexpr size_t kThumbnailCap = 4 << 20;  // the stored picture
// The end-of-central-directory record may be followed by a comment of up to 0xFFFF bytes, so its
// start lies within the last kMaxCommentSpan bytes.
constexpr size_t kEndFixed = 22;
constexpr size_t kLocalFixed = 30;
constexpr size_t kMaxCommentSpan = kEndFixed + 0xFFFF;

// Little-endian reads with no checks of their own: callers make sure the bytes lie inside d.
uint16_t Le16(std::span<const uint8_t> d, size_t at) { return uint16_t(d[at] | d[at + 1] << 8); }
uint32_t Le32(std::span<const uint8_t> d, size_t at) { return uint32_t(Le16(d, at)) | uint32_t(Le16(d, at + 2)) << 16; }

bool Sig(std::span<const uint8_t> d, size_t at, uint8_t a, uint8_t b) {
  // at is tested against d.size() before the subtraction, so a bogus offset past the end fails
  // instead of wrapping.
  return at <= d.size() && d.size() - at >= 4 && d[at] == 'P' && d[at + 1] == 'K' && d[at + 2] == a && d[at + 3] == b;
}

// Where the central directory starts: from the end record when the archive
// is whole, else at the first central header met (a cut-off package).
size_t CentralStart(std::span<const uint8_t> d) {
  if (d.size() >= kEndFixed) {
    // For 100000 bytes the search goes down to 100000 - 65557 = 34443; a shorter buffer is
    // searched down to 0.
    const size_t lowest = d.size() > kMaxCommentSpan ? d.size() - kMaxCommentSpan : 0;
    // The scan goes backward from the last place a whole end record fits, so the last end record
    // is found first; "p-- > lowest" stops at lowest without going below zero.
    for (size_t p = d.size() - kEndFixed + 1; p-- > lowest;) {
      if (Sig(d, p, 0x05, 0x06)) {
        // Offset 16 of the end record holds the directory's offset; when no central header sits
        // there, the break falls through to the forward scan.
        const size_t at = Le32(d, p + 16);
        if (Sig(d, at, 0x01, 0x02)) return at;
        break;
      }
    }
  }
  for (size_t p = 0; p + 4 <= d.size(); ++p)
    if (Sig(d, p, 0x01, 0x02)) return p;
  // No central header anywhere: the size is returned as the start.
  return d.size();
}

bool Unpack(std::span<const uint8_t> packed, uint16_t method, size_t cap, std::vector<uint8_t>* out) {
  if (method == 0) {
    // A stored member is copied as it is, cut at cap.
    out->assign(packed.begin(), packed.begin() + std::min(packed.size(), cap));
    return true;
  }
  // Only stored (0) and deflated (8) members are read.
  if (method != 8) return false;
  z_stream z{};
  // Negative window bits select raw deflate with no zlib header, the form ZIP members use.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
  // The buffer is sized to cap up front and one Z_FINISH call fills at most that much; total_out
  // then trims it to what was produced.
  out->assign(cap, 0);
  z.next_in = const_cast<Bytef*>(packed.data());
  // zlib counts in uInt, so both lengths are clamped to UINT_MAX.
  z.avail_in = static_cast<uInt>(std::min<size_t>(packed.size(), UINT_MAX));
  z.next_out = out->data();
  z.avail_out = static_cast<uInt>(std::min<size_t>(cap, UINT_MAX));
  const int r = inflate(&z, Z_FINISH);
  const size_t got = z.total_out;
  inflateEnd(&z);
  out->resize(got);
  // A member cut short still gives what unpacked: the first text is there.
  if (r == Z_STREAM_END) return true;
  // Z_BUF_ERROR comes when the output reached cap or the input ran out; with some output, the
  // partial text is kept.
  return got > 0 && (r == Z_OK || r == Z_BUF_ERROR || r == Z_DATA_ERROR);
}

void AppendEntity(std::string_view ent, std::string* out) {
  // The five predefined XML entities and decimal or hex character references; any other name adds
  // nothing.
  if (ent == "amp") *out += '&';
  else if (ent == "lt") *out += '<';
  else if (ent == "gt") *out += '>';
  else if (ent == "quot") *out += '"';
  else if (ent == "apos") *out += '\'';
  else if (ent.size() > 1 && ent[0] == '#') {
    const bool hex = ent[1] == 'x' || ent[1] == 'X';
    uint32_t cp = 0;
    for (char c : ent.substr(hex ? 2 : 1)) {
      const int v = c >= '0' && c <= '9' ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                  : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      // Checked before each multiply, so a long run of digits stops early instead of wrapping
      // uint32_t.
      if (v < 0 || cp > 0x10FFFF) return;
      cp = cp * (hex ? 16 : 10) + uint32_t(v);
    }
    // Zero, values past U+10FFFF and surrogate halves are dropped.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return;
    // UTF-8 encoding, e.g. "#x20AC" gives 0x20AC, three bytes E2 82 AC.
    if (cp < 0x80) {
      *out += char(cp);
    } else if (cp < 0x800) {
      *out += char(0xC0 | cp >> 6);
      *out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out += char(0xE0 | cp >> 12);
      *out += char(0x80 | (cp >> 6 & 0x3F));
      *out += char(0x80 | (cp & 0x3F));
    } else {
      *out += char(0xF0 | cp >> 18);
      *out += char(0x80 | (cp >> 12 & 0x3F));
      *out += char(0x80 | (cp >> 6 & 0x3F));
      *out += char(0x80 | (cp & 0x3F));
    }
  }
}

// The element's name without its prefix: "w:t" → "t".
std::string_view LocalName(std::string_view tag) {
  // The name ends at whitespace, '/' or '>', so a colon inside an attribute such as xml:space is
  // never looked at.
  const size_t end = tag.find_first_of(" \t\r\n/>");
  std::string_view name = tag.substr(0, end);
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace

bool ReadZipMember(std::span<const uint8_t> data, std::string_view name, size_t cap, std::vector<uint8_t>* out) {
  out->clear();
  size_t pos = CentralStart(data);
  ZipCentralHeader h;
  // Each step moves forward by at least 46 bytes, so the walk ends.
  while (size_t len = ReadCentralHeader(data, pos, &h)) {
    pos += len;
    // Names are compared exactly; the first match wins.
    if (h.name != name) continue;
    const size_t local = h.localHeaderOffset;
    // local <= size is already known from Sig, so the subtraction cannot wrap.
    if (!Sig(data, local, 0x03, 0x04) || data.size() - local < kLocalFixed) return false;
    // Offsets 26 and 28 of the local header hold its own name and extra-field lengths, which can
    // differ from the central ones.
    const size_t start = local + kLocalFixed + Le16(data, local + 26) + Le16(data, local + 28);
    if (start > data.size()) return false;
    // The central size; a member cut off by the end of what was read gives what is there.
    const size_t packed = std::min<size_t>(h.compressedSize, data.size() - start);
    return Unpack(data.subspan(start, packed), h.method, cap, out);
  }
  return false;
}

std::string XmlRunsText(std::string_view xml, size_t cap) {
  std::string text;
  bool inRun = false;
  size_t p = 0;
  // Past the cap only to finish a character begun, so the cut below is clean.
  while (p < xml.size() && (text.size() < cap || (inRun && (uint8_t(xml[p]) & 0xC0) == 0x80))) {
    if (xml[p] == '<') {
      const size_t close = xml.find('>', p);
      if (close == std::string_view::npos) break;
      const std::string_view tag = xml.substr(p + 1, close - p - 1);
      const bool ending = !tag.empty() && tag[0] == '/';
      const bool empty = !tag.empty() && tag.back() == '/';
      const std::string_view local = LocalName(ending ? tag.substr(1) : tag);
      // Only an opening, non-self-closing <t> starts a run; any closing or empty t tag ends it.
      if (local == "t") inRun = !ending && !empty;
      // A paragraph, a shared string or a line break ends a line.
      if ((ending && (local == "p" || local == "si")) || (local == "br" && !ending)) {
        // Consecutive paragraph ends give one line break, not blank lines.
        if (!text.empty() && text.back() != '\n') text += '\n';
      } else if (local == "tab" && !ending) {
        text += '\t';
      }
      p = close + 1;
    } else if (inRun && xml[p] == '&') {
      const size_t semi = xml.find(';', p);
      // Without a ';' within 12 bytes the '&' is skipped and what follows is read as text.
      if (semi == std::string_view::npos || semi - p > 12) {
        ++p;
        continue;
      }
      AppendEntity(xml.substr(p + 1, semi - p - 1), &text);
      p = semi + 1;
    } else {
      // Raw CR and LF inside a run are dropped; line breaks come only from tags.
      if (inRun && xml[p] != '\r' && xml[p] != '\n') text += xml[p];
      ++p;
    }
  }
  // With cap 16384 and a 3-byte character at 16383, the loop took its two continuation bytes; at
  // backs up to 16383 and the whole character goes.
  if (text.size() > cap) {
    // Cut at a character boundary.
    size_t at = cap;
    while (at > 0 && (uint8_t(text[at]) & 0xC0) == 0x80) --at;
    text.resize(at);
  }
  // Empty text stays empty, so the caller's empty test still tells "no text".
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

bool ReadOoxmlPreview(std::span<const uint8_t> data, OoxmlPreview* out) {
  *out = {};
  std::vector<uint8_t> bytes;
  // An empty thumbnail member counts as none and the text parts are tried.
  if (ReadZipMember(data, "docProps/thumbnail.jpeg", kThumbnailCap, &bytes) && !bytes.empty()) {
    out->thumbnail = std::move(bytes);
    return true;
  }
  // A part that unpacks but holds no runs falls through to the next.
  for (const char* part : {"word/document.xml", "ppt/slides/slide1.xml", "xl/sharedStrings.xml"}) {
    if (!ReadZipMember(data, part, kXmlCap, &bytes)) continue;
    out->text = XmlRunsText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), kOoxmlTextCap);
    if (!out->text.empty()) return true;
  }
  return false;
}

}  // namespace tavrin
