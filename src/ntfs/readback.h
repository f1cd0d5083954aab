// Reading an NTFS deleted file back: the record is read again when the file is
// opened, and its unnamed data stream read through its attribute. A record that
// has been reused since the scan (now in use, or its sequence number changed)
// holds another file: nothing is handed over.
#pragma once

#include <cstdint>
#include <memory>

#include "core/file_data.h"

namespace tavrin {

class CNTFSVolume;
class CFileRecord;
class CAttrBase;

class NtfsFileData : public FileData {
 public:
  NtfsFileData(CNTFSVolume* volume, uint64_t record, uint16_t sequence);
  ~NtfsFileData() override;
  Open Prepare(uint64_t* size) override;
  size_t Read(uint64_t offset, uint8_t* buf, size_t n) override;
  void Finish() override;

  uint64_t Record() const { return m_record; }
  // The data attribute Prepare found; null before it or after Finish.
  CAttrBase* DataAttribute() const { return m_data; }
  CNTFSVolume* Volume() const { return m_volume; }
  uint16_t Sequence() const { return m_sequence; }

 private:
  CNTFSVolume* m_volume;  // kept alive by the scan's results
  uint64_t m_record;
  uint16_t m_sequence;
  std::unique_ptr<CFileRecord> m_rec;
  CAttrBase* m_data = nullptr;
  uint64_t m_size = 0;
};

}  // namespace tavrin
