// The table of carved formats: one row per kind, the kind being the row's
// number. A row names the by-type folder, the file-name pattern (%llu is the
// start sector) and the usual extension, and points at the start test of the
// recogniser that opens files of this format. Kinds a recogniser only reaches
// by looking further into a file (a docx is a ZIP until its member names are
// read) have no start test of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "carve/carved_file.h"

namespace tavrin {

using StartTest = std::shared_ptr<CBaseFile> (*)(ByteSpan data, uint64_t sector, uint32_t sectorSize);

struct CarvedFormat {
  int32_t kind;           // equals the row's index
  const char* name;       // for reports and the bench
  const char* folder;     // by-type folder
  const char* pattern;    // file name, %llu the start sector
  const char* extension;  // without the dot
  StartTest tryStart;     // null when another row's recogniser completes this kind
  const char* leads;      // the bytes a file of this format can start with (tried only on those)
  size_t leadCount;
};

// Rows 1 .. kKindCount - 1 (row 0 is a placeholder for "no kind").
std::span<const CarvedFormat> CarvedFormats();
// The row of a kind, or null outside the table.
const CarvedFormat* FormatOf(int32_t kind);

}  // namespace tavrin
