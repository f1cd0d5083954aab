// Read-back of a FAT file: its chain is gone once it is deleted, so its bytes
// are read as the run of clusters from its first cluster.
#pragma once

#include <cstdint>

#include "core/file_data.h"
#include "fat32/fat32_volume_access.h"

namespace tavrin {

class FatFileData : public FileData {
 public:
  // The access object must outlive this one (the scan state keeps it).
  FatFileData(CFAT32VolumeAccess* access, uint64_t firstCluster, uint64_t size)
      : m_access(access), m_first(firstCluster), m_size(size) {}
  // kUnreadable when a file with data names no cluster of the volume.
  Open Prepare(uint64_t* size) override;
  size_t Read(uint64_t offset, uint8_t* buf, size_t n) override;

 private:
  CFAT32VolumeAccess* m_access;
  uint64_t m_first;
  uint64_t m_size;
};

}  // namespace tavrin
