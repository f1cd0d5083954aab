// What writing one found file out did. The user is told about every file that
// was not written whole; a partial file is never passed off as complete.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/found_file.h"

namespace tavrin {

struct WriteReport {
  enum Status {
    kOk,            // every byte written
    kNotCreated,    // the target file could not be created
    kUnreadable,    // the source could not be read at all: no file made
    kPartial,       // reading stopped part-way: a shorter file was written
    kTargetFailed,  // the target refused bytes (disk full, I/O error)
    kReused,        // the source record now belongs to another file: nothing written
    kDamaged,       // every byte written, but some could not be read (zeros stand
                    // there, see unread) or the file's own structure check failed
  };
  // Unread stretches are kept up to this many; unreadRanges counts them all.
  static constexpr size_t kMaxUnreadKept = 4096;
  Status status = kOk;
  uint64_t written = 0;   // bytes that reached the target
  uint64_t expected = 0;  // bytes the file should hold
  int error = 0;          // errno of the target, when it is the cause
  // (offset in the file, length): bytes that could not be read, written as
  // zeros, in order.
  std::vector<std::pair<uint64_t, uint64_t>> unread;
  uint64_t unreadRanges = 0;
  uint64_t unreadBytes = 0;
  // A stop was asked for before the file was written whole (status
  // kPartial): what was written so far stays, shorter than the file.
  bool stopped = false;
  void AddUnread(uint64_t offset, uint64_t length) {
    unreadBytes += length;
    if (!unread.empty() && unread.back().first + unread.back().second == offset) {
      unread.back().second += length;
      return;
    }
    ++unreadRanges;
    if (unread.size() < kMaxUnreadKept) unread.emplace_back(offset, length);
  }
  bool ok() const { return status == kOk; }
};

const char* WriteStatusText(WriteReport::Status s);
// The same in the words of the file system that found the file: a reused
// NTFS "record" is a reused "cluster" on exFAT.
const char* WriteStatusText(WriteReport::Status s, FileKind kind);

}  // namespace tavrin
