// The read-back primitive: every kind of found file (an NTFS record's data
// stream, a FAT or exFAT cluster range, a carved extent) hands out its bytes
// through this one interface, and the write-out and the preview are built once
// on top of it, with one policy for unreadable spots.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin {

class FileData {
 public:
  enum class Open {
    kOk,          // readable: *size holds the byte count to read
    kUnreadable,  // the file's metadata cannot be read now
    kReused,      // the source now belongs to another file: nothing may be read
  };
  virtual ~FileData() = default;

  // Checks the source again just before reading (an NTFS record may have been
  // reused since the scan) and gives the number of bytes the file holds.
  virtual Open Prepare(uint64_t* size) = 0;

  // Reads up to n bytes at offset (offset + n <= the prepared size). Returns
  // the count of bytes read from offset on; fewer than n means the byte at
  // offset + result cannot be read. Bytes the file system reads as zeros
  // (sparse or past the initialized size) are returned as zeros.
  virtual size_t Read(uint64_t offset, uint8_t* buf, size_t n) = 0;

  // The first offset at or after `offset` (below the prepared size) that may
  // hold stored bytes: a hole (a sparse run, bytes past the initialized
  // size) before it reads as zeros and is skipped by the write-out, not
  // written. The prepared size when only zeros follow.
  virtual uint64_t NextData(uint64_t offset) { return offset; }
  // Bytes the write-out will store on the target: the prepared size less
  // the holes.
  virtual uint64_t StoredBytes(uint64_t size) { return size; }

  // Asked once every byte was read: true when the file's own structure check
  // fails (a CRC that does not match, scan data that does not decode), so a
  // whole write-out is reported "damaged", never "ok".
  virtual bool Damaged() { return false; }

  // Called when a write-out or preview is done with the file: whatever
  // Prepare took (a record buffer) may be let go.
  virtual void Finish() {}
};

}  // namespace tavrin
