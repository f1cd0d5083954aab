// The recoverable-file interface: every listed file can write itself to a path
// and hand over its first bytes for a preview.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin {

// What a write-out did. The user is told about every file that was not
// written whole; a partial file is never passed off as complete.
struct WriteReport {
  enum Status {
    kOk,            // every byte written
    kNotCreated,    // the target file could not be created
    kUnreadable,    // the source could not be read at all: no file made
    kPartial,       // reading stopped part-way: a shorter file was written
    kTargetFailed,  // the target refused bytes (disk full, I/O error)
    kReused,        // the source record now belongs to another file: nothing written
    kDamaged,       // every byte written, but the file's own structure check failed
  };
  Status status = kOk;
  uint64_t written = 0;   // bytes that reached the target
  uint64_t expected = 0;  // bytes the file should hold
  int error = 0;          // errno of the target, when it is the cause
  bool ok() const { return status == kOk; }
};

const char* WriteStatusText(WriteReport::Status s);

// The preview data of the last ReadData call, shared by every kind of file.
extern std::vector<uint8_t> g_previewBuffer;
// Preview reads stop at this many bytes.
constexpr uint32_t kPreviewCap = 0xA00000;

// The base class is the NTFS deleted file: it knows its MFT record number and
// the sequence number the record had when the scan listed it, and reads its
// data back through the record object the scan left behind. FAT32 entries and
// carved files override both operations.
class CDelFile {
 public:
  CDelFile() = default;
  CDelFile(uint32_t recordNumber, uint16_t sequence) : m_recordNumber(recordNumber), m_sequence(sequence) {}
  virtual ~CDelFile() = default;

  virtual WriteReport WriteTo(const std::string& path);
  // The data to preview (at most 10 MiB), valid until the next ReadData call
  // on any file; null when it cannot be read. *size gets the valid count.
  virtual const uint8_t* ReadData(uint32_t* size);

  uint32_t m_recordNumber = 0;
  uint16_t m_sequence = 0;
};

}  // namespace tavrin
