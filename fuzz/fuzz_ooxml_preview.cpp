// The Office document preview over any bytes: members found through the
// central directory (or the first header of a cut-off one), unpacked into a
// capped buffer, and the runs of text read from what unpacked.
#include <cstdint>
#include <span>
#include <string_view>

#include "ui/results/ooxml_preview.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  OoxmlPreview preview;
  ReadOoxmlPreview(std::span<const uint8_t>(data, size), &preview);
  // The text reader on its own, over the raw bytes as markup.
  (void)XmlRunsText(std::string_view(reinterpret_cast<const char*>(data), size), 4096);
  return 0;
}
