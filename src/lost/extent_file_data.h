// A file stored as one run of bytes on the source (an old exFAT or FAT file
// whose cluster chain is gone: read on from its first cluster), with zeros
// past its valid data length.
#pragma once

#include <cstdint>

#include "core/file_data.h"
#include "platform/byte_source.h"

namespace tavrin {

class ExtentFileData : public FileData {
 public:
  // offset: where the bytes start on the source; kNoOffset (~0) when they are
  // not on it (only an empty file then reads).
  ExtentFileData(VolumeHandle source, uint64_t offset, uint64_t size, uint64_t validSize)
      : m_source(std::move(source)), m_offset(offset), m_size(size), m_valid(validSize) {}
  Open Prepare(uint64_t* size) override;
  size_t Read(uint64_t offset, uint8_t* buf, size_t n) override;
  // What it reads (a scan file keeps them).
  uint64_t Offset() const { return m_offset; }
  uint64_t Size() const { return m_size; }
  uint64_t ValidSize() const { return m_valid; }

 private:
  VolumeHandle m_source;
  uint64_t m_offset, m_size, m_valid;
};

}  // namespace tavrin
