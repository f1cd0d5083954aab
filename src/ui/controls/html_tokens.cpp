/*
 * Cuts UTF-16 text into word and break tokens in one forward pass: Next skips blanks and notes
 * that one was seen, hands a '<' to TakeTag, and otherwise returns a word running to the next
 * blank or '<'. TakeTag updates the running style bits and the colour stack, which each later word
 * copies, and fills a break token for br and p. Text that is not a known tag falls through and is
 * returned as a word.
 */
#include "ui/controls/html_tokens.h"

#include <array>
#include <utility>

namespace tavrin {
namespace {

enum TagKind { kTagU, kTagSup, kTagSub, kTagStrong, kTagP, kTagI, kTagFont, kTagEm, kTagBr, kTagB, kTagNone };

// Order matters: a name is matched against these in turn and the first tag
// name it starts with wins ("big" is bold, "pre" is a paragraph).
constexpr std::array<std::pair<std::u16string_view, TagKind>, 10> kTags{{{u"u", kTagU},
                                                                         {u"sup", kTagSup},
                                                                         {u"sub", kTagSub},
                                                                         {u"strong", kTagStrong},
                                                                         {u"p", kTagP},
                                                                         {u"i", kTagI},
                                                                         {u"font", kTagFont},
                                                                         {u"em", kTagEm},
                                                                         {u"br", kTagBr},
                                                                         {u"b", kTagB}}};

char16_t LowerAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

// prefix must be lower case; only s is folded, and only for ASCII letters.
bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t k = 0; k < prefix.size(); ++k)
    if (LowerAscii(s[k]) != prefix[k]) return false;
  return true;
}

// Anything that is not a hexadecimal digit gives 0.
int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return 0;
}

// The colour of "<font color=...": an optional quote, an optional "#", then
// RRGGBB; a character that is no hexadecimal digit, or lies past the tag,
// counts as 0.
HtmlRgb ParseFontColor(std::u16string_view tag, size_t pos) {
  // Positions past the tag read as '\0', which HexValue turns into 0; e.g. "#ff8000" gives red
  // 255, green 128, blue 0.
  auto at = [&](size_t i) { return i < tag.size() ? tag[i] : u'\0'; };
  if (at(pos) == u'"' || at(pos) == u'\'') ++pos;
  if (at(pos) == u'#') ++pos;
  int v[6];
  for (size_t k = 0; k < 6; ++k) v[k] = HexValue(at(pos + k));
  return HtmlRgb{static_cast<uint8_t>(v[0] * 16 + v[1]), static_cast<uint8_t>(v[2] * 16 + v[3]),
                 static_cast<uint8_t>(v[4] * 16 + v[5])};
}

}  // namespace

bool IsHtmlBlank(char16_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The name runs until a blank, '<' or '>', after an optional '/' for closing tags. Only opening
// font tags may carry attributes, up to the next '>' (taken) or '<' (not taken) or the end of the
// text; other known tags need '>' right after the name, so "<b x>" or an unknown name returns
// false and stays text.
bool HtmlTokenizer::TakeTag(bool isFirst, HtmlToken* breakToken) {
  const size_t n = m_text.size();
  const size_t start = m_pos;
  size_t j = start + 1;
  const bool closing = j < n && m_text[j] == u'/';
  if (closing) ++j;
  const size_t nameStart = j;
  while (j < n && !IsHtmlBlank(m_text[j]) && m_text[j] != u'<' && m_text[j] != u'>') ++j;
  const std::u16string_view name = m_text.substr(nameStart, j - nameStart);
  TagKind kind = kTagNone;
  for (const auto& [tagName, tagKind] : kTags) {
    if (StartsWithNoCase(name, tagName)) {
      kind = tagKind;
      break;
    }
  }
  size_t end = 0;
  if (kind == kTagFont && !closing) {
    end = j;
    while (end < n && m_text[end] != u'<' && m_text[end] != u'>') ++end;
    if (end < n && m_text[end] == u'>') ++end;
  } else if (kind != kTagNone && j < n && m_text[j] == u'>') {
    end = j + 1;
  } else {
    return false;
  }

  const std::u16string_view tag = m_text.substr(start, end - start);
  const bool breaksLine = kind == kTagBr || kind == kTagP;
  // An opening tag sets its style bit and a closing one clears it; nesting is not counted, so in
  // "<b><b>x</b>y" the y is plain.
  auto setBit = [&](int bit) { m_bits = closing ? (m_bits & ~bit) : (m_bits | bit); };
  breakToken->halfLines = 0;
  switch (kind) {
    case kTagB:
    case kTagStrong: setBit(kHtmlBold); break;
    case kTagI:
    case kTagEm: setBit(kHtmlItalic); break;
    case kTagU: setBit(kHtmlUnderline); break;
    case kTagSup: setBit(kHtmlSuperscript); break;
    case kTagSub: setBit(kHtmlSubscript); break;
    case kTagBr:
      if (!closing && !m_singleLine) breakToken->halfLines = 2;
      break;
    case kTagP:
      // A p that is the first token of the text adds no space above it.
      if (!closing && !m_singleLine && !isFirst) breakToken->halfLines = 3;
      break;
    case kTagFont:
      if (!closing) {
        // Only "<font color=" with one blank names a colour; other font
        // tags save nothing, yet their closing tags restore one.
        if (tag.size() >= 12 && StartsWithNoCase(tag.substr(6), u"color=")) {
          // Past 8 saved colours the new colour still applies, but the old one is not saved.
          if (m_colorCount < 8) m_colorStack[m_colorCount++] = m_color;
          m_color = ParseFontColor(tag, 12);
        }
      } else {
        // With nothing saved, slot 0 is used: the colour saved by the most recent outermost font
        // tag, or empty if none was saved.
        m_color = m_colorCount > 0 ? m_colorStack[--m_colorCount] : m_colorStack[0];
      }
      break;
    case kTagNone: break;
  }
  m_pos = end;
  // After br or p the blanks starting the next line are dropped; after other tags blanks are
  // skipped only when one is already pending, so "a <b> b" gives b a single blank before it.
  if (breaksLine || m_blanksBefore)
    while (m_pos < n && IsHtmlBlank(m_text[m_pos])) ++m_pos;
  if (breaksLine) m_blanksBefore = false;
  return true;
}

bool HtmlTokenizer::Next(HtmlToken* token) {
  const size_t n = m_text.size();
  while (m_pos < n) {
    if (IsHtmlBlank(m_text[m_pos])) {
      m_blanksBefore = true;
      while (m_pos < n && IsHtmlBlank(m_text[m_pos])) ++m_pos;
      continue;
    }
    // isFirst is taken at the first character that is not a blank, so leading blanks still let a
    // first p add no space.
    const bool isFirst = m_firstToken;
    m_firstToken = false;
    if (m_text[m_pos] == u'<') {
      HtmlToken br;
      br.kind = HtmlToken::kBreak;
      if (TakeTag(isFirst, &br)) {
        if (br.halfLines > 0) {
          *token = br;
          return true;
        }
        // Tags that only change style or colour give no token; the loop goes on with the next
        // character.
        continue;
      }
      // Not a tag: drawn as a word.
    }
    // Starting one past m_pos makes a '<' that is no tag the word's first character instead of
    // ending the word.
    size_t j = m_pos + 1;
    while (j < n && !IsHtmlBlank(m_text[j]) && m_text[j] != u'<') ++j;
    token->kind = HtmlToken::kWord;
    token->begin = m_pos;
    token->length = j - m_pos;
    token->blankBefore = m_blanksBefore;
    token->bits = m_bits;
    token->color = m_color;
    token->halfLines = 0;
    m_blanksBefore = false;
    m_pos = j;
    return true;
  }
  return false;
}

}  // namespace tavrin
