// The small HTML subset of the list control's rich items, cut into tokens
// without Qt and without drawing: words with the style and colour they are
// drawn in, and line breaks. All state lives in the tokenizer object, so
// calls never influence each other. Positions count UTF-16 code units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrin {

enum HtmlStyleBits { kHtmlBold = 1, kHtmlItalic = 2, kHtmlUnderline = 4, kHtmlSuperscript = 8, kHtmlSubscript = 16 };
constexpr int kHtmlStyleCount = 32;  // every combination of the bits above

struct HtmlRgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const HtmlRgb&) const = default;
};

struct HtmlToken {
  enum Kind { kWord, kBreak };
  Kind kind = kWord;
  // kWord: the word's characters, [begin, begin + length) of the text.
  size_t begin = 0;
  size_t length = 0;
  bool blankBefore = false;  // one blank goes before the word
  int bits = 0;              // HtmlStyleBits
  // The word's colour; empty: the colour the caller started with.
  std::optional<HtmlRgb> color;
  // kBreak: how far the next line starts below this one, in half lines
  // (2 for "br", 3 for "p").
  int halfLines = 0;
};

// True for the characters QChar::isSpace() takes as blanks.
bool IsHtmlBlank(char16_t c);

class HtmlTokenizer {
 public:
  // singleLine: "br" and "p" give no breaks.
  HtmlTokenizer(std::u16string_view text, bool singleLine) : m_text(text), m_singleLine(singleLine) {}

  // The next token; false at the end of the text.
  bool Next(HtmlToken* token);

 private:
  // A tag at m_pos, or false when the text there is no tag (then it is
  // drawn as a word). On a tag, m_pos moves past it.
  bool TakeTag(bool isFirst, HtmlToken* breakToken);

  std::u16string_view m_text;
  bool m_singleLine;
  size_t m_pos = 0;
  bool m_blanksBefore = false;
  bool m_firstToken = true;
  int m_bits = 0;
  std::optional<HtmlRgb> m_color;
  // Colours saved by "font color=" tags; a closing tag with nothing saved
  // takes the first slot.
  std::optional<HtmlRgb> m_colorStack[8];
  int m_colorCount = 0;
};

}  // namespace tavrin
