// Sizes as people read them, one rule for every place that shows one (the
// file list, the status line, the done message, the drive list, a ZIP
// listing, the command line's messages; never its JSON or CSV numbers): bytes below 1 KB, else one decimal of the largest unit that keeps
// the number below 1024, rounded half up.
#pragma once

#include <cstdint>
#include <string>

namespace tavrin {

// "0 字节", "1023 字节", "2.9 KB", "1.5 MB", "931.5 GB", "2.0 TB".
std::string SizeText(uint64_t bytes);
// The same rule for the command line's English text: "1023 bytes", "2.9 KB".
std::string SizeTextEnglish(uint64_t bytes);

}  // namespace tavrin
