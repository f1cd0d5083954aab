#include "app/size_text.h"

#include <cstdio>

namespace tavrin {

namespace {

std::string SizeWith(uint64_t bytes, const char* byteWord) {
  char buf[48];
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%llu %s", static_cast<unsigned long long>(bytes), byteWord);
    return buf;
  }
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  // Tenths of the unit, in integers: no binary rounding surprises, and a
  // value that rounds up to 1024.0 moves to the next unit.
  size_t unit = 0;
  unsigned __int128 scale = 1024;
  for (;;) {
    const unsigned __int128 tenths = (static_cast<unsigned __int128>(bytes) * 10 + scale / 2) / scale;
    if (tenths < 10240 || unit + 1 == std::size(kUnits)) {
      std::snprintf(buf, sizeof buf, "%llu.%llu %s", static_cast<unsigned long long>(tenths / 10),
                    static_cast<unsigned long long>(tenths % 10), kUnits[unit]);
      return buf;
    }
    ++unit;
    scale *= 1024;
  }
}

}  // namespace

std::string SizeText(uint64_t bytes) { return SizeWith(bytes, "字节"); }
std::string SizeTextEnglish(uint64_t bytes) { return SizeWith(bytes, "bytes"); }

}  // namespace tavrin
