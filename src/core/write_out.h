// Writing a found file out and reading it for a preview, once for every kind
// of file, over its FileData. One policy for unreadable spots: the write-out
// reads around them, writes zeros in their place and reports the file
// damaged with the unread ranges (offsets in the file); a file of which
// nothing can be read is not created at all. A preview stops at the first.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/file_data.h"
#include "core/write_report.h"
#include "platform/output_file.h"

namespace tavrin {

// Creates the target file, called once the first bytes are ready (or at once
// for an empty file); false when it could not be created (errno in Error()).
using TargetOpener = std::function<bool(OutputFile&)>;

// closed, when given, sees the target once it is closed (its digest), for
// every file that was created. stop, when given, is asked between reads: a
// stop ends the file where it is (kPartial, report.stopped), so one file of
// many gigabytes does not hold a stop up. later: the target is written on the
// writing thread (OutputFile::WriteLater), and the bytes are read straight
// into its ring.
WriteReport WriteOut(FileData& data, const TargetOpener& open,
                     const std::function<void(const OutputFile&)>& closed = {},
                     const std::function<bool()>& stop = {}, bool later = false);

// Preview reads stop at this many bytes.
constexpr uint32_t kPreviewCap = 0xA00000;

struct Preview {
  std::vector<uint8_t> bytes;  // the readable bytes from the start, at most the cap
  bool ok = false;             // false when the file cannot be read at all
  std::vector<uint8_t> tail;   // the file's last bytes, when asked for and whole
  uint64_t size = 0;           // the file's size
};

// stop, when given, is asked between reads: a stop ends the read where it is
// (ok false), so a read on a slow disk can be dropped. With tailCap, a file
// larger than cap gives its first cap - tailCap bytes and its last tailCap
// (tail empty when they cannot all be read): a video's index may lie at its end.
Preview ReadPreview(FileData& data, uint64_t cap = kPreviewCap, const std::function<bool()>& stop = {},
                    uint64_t tailCap = 0);

}  // namespace tavrin
