// An old NTFS record's file, read back through its old runs: the record is
// read again at the place it was found, and must still be the same record.
#pragma once

#include "lost/old_ntfs.h"
#include "ntfs/ntfs_file_data.h"

namespace tavrin {

class OldNtfsFileData : public NtfsFileData {
 public:
  // geometry: the old volume's, over the source. dataOnSource false: the
  // clusters are not on the source (a bare MFT), so only resident data reads.
  OldNtfsFileData(std::shared_ptr<CNTFSVolume> geometry, const OldNtfsRecord& record, bool dataOnSource);
  Open Prepare(uint64_t* size) override;
  // Where the record lies and how it reads (a scan file keeps them).
  uint64_t Position() const { return m_position; }
  uint32_t RecordSize() const { return m_recordSize; }
  bool DataOnSource() const { return m_dataOnSource; }

 protected:
  // kReused when the bytes at the record's place are no longer that record
  // (its number or sequence changed, or it is gone).
  Open LoadRecord(CFileRecord& record) override;

 private:
  uint64_t m_position;
  uint32_t m_recordSize;
  bool m_dataOnSource;
};

}  // namespace tavrin
