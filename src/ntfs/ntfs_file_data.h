// An NTFS deleted file's bytes for the write-out and the preview: the record
// is read again when the read is prepared, and the bytes come through its
// unnamed data stream, or one named stream of it (resident, runs, sparse
// runs, compression units, zeros past the initialized size).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/file_data.h"
#include "ntfs/ntfs_volume.h"

namespace tavrin {

class NtfsFileData : public FileData {
 public:
  // volume: the scanned volume, kept alive by this object. sequence: the
  // record's sequence number when the scan listed the file.
  NtfsFileData(std::shared_ptr<CNTFSVolume> volume, uint64_t recordNumber, uint16_t sequence);
  // The same over a volume the caller keeps alive for this object's life.
  NtfsFileData(CNTFSVolume* volume, uint64_t recordNumber, uint16_t sequence);
  // The named data stream `stream` (UTF-16, as stored) of the record.
  NtfsFileData(CNTFSVolume* volume, uint64_t recordNumber, uint16_t sequence, std::u16string stream);

  // kReused when the record is in use again or its sequence number changed
  // (it holds another file now); kUnreadable when the record, its attributes
  // or its data stream cannot be read, or the file is encrypted.
  Open Prepare(uint64_t* size) override;
  size_t Read(uint64_t offset, uint8_t* buf, size_t n) override;
  // Sparse runs and the bytes past the initialized size are holes.
  uint64_t NextData(uint64_t offset) override;
  uint64_t StoredBytes(uint64_t size) override;
  // Lets the record go: a scan lists many thousands of these, and only the
  // few being read hold a record.
  void Finish() override;

  uint64_t Record() const { return m_recordNumber; }
  uint16_t Sequence() const { return m_sequence; }
  // The data attribute Prepare found; null before it or after Finish.
  CAttrBase* DataAttribute() const { return m_data; }
  CNTFSVolume* Volume() const { return m_volume.get(); }
  // The named stream read (UTF-16, as stored); empty: the unnamed one.
  const std::u16string& Stream() const { return m_stream; }

 protected:
  // Fills record with the file's record as it stands now: kReused when it
  // holds another file since the scan, kUnreadable when there is none.
  virtual Open LoadRecord(CFileRecord& record);
  uint64_t m_recordNumber;
  uint16_t m_sequence;
  // The attributes Prepare gathers (ntfs/layout.h masks).
  uint32_t m_attrMask = 0x83;

 private:
  // Reads [offset, offset + n) whole, or fails.
  bool ReadWhole(uint64_t offset, uint8_t* buf, uint64_t n);

  std::shared_ptr<CNTFSVolume> m_volume;
  // A record object of its own, read straight from the volume: what the
  // record holds now, not what the scan's MFT window cached.
  std::unique_ptr<CFileRecord> m_record;
  std::u16string m_stream;  // empty: the unnamed stream
  CAttrBase* m_data = nullptr;  // points into m_record
  uint64_t m_size = 0;
};

}  // namespace tavrin
