// The list control's HTML tokenizer over any UTF-16 text: every token lies
// inside the text, words are never empty, and the tokens come to an end.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ui/controls/html_tokens.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool singleLine = data[0] & 1;
  std::u16string text;
  for (size_t i = 1; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  HtmlTokenizer tokens(text, singleLine);
  HtmlToken t;
  size_t count = 0, lastEnd = 0;
  while (tokens.Next(&t)) {
    if (++count > text.size() + 1) std::abort();  // every token consumes text
    if (t.kind == HtmlToken::kWord) {
      if (t.length == 0 || t.begin < lastEnd || t.begin + t.length > text.size()) std::abort();
      if (t.bits < 0 || t.bits >= kHtmlStyleCount) std::abort();
      lastEnd = t.begin + t.length;
    } else if (singleLine || (t.halfLines != 2 && t.halfLines != 3)) {
      std::abort();
    }
  }
  return 0;
}
