// The preview's ZIP member listing over any bytes: every central header is
// read from a window that must lie inside the buffer.
#include <cstdint>
#include <span>
#include <string>

#include "ui/results/zip_listing.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  std::string text;
  MakeZipListing(bytes, [](std::string_view raw) { return std::string(raw); }, &text);
  // Headers at every position, not only where the listing's walk lands.
  ZipCentralHeader header;
  for (size_t pos = 0; pos < size && pos < 4096; ++pos) (void)ReadCentralHeader(bytes, pos, &header);
  return 0;
}
