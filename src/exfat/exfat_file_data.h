// Read-back of a file found by the exFAT walk.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "core/file_data.h"
#include "exfat/exfat_scan.h"
#include "exfat/exfat_volume.h"

namespace tavrin {

class ExfatFileData : public FileData {
 public:
  ExfatFileData(std::shared_ptr<ExfatVolume> volume, const ExfatFile& file);
  // kReused when a deleted file's first cluster is allocated again (its bytes
  // now belong to something else); kUnreadable when a file with data names no
  // cluster of the volume.
  Open Prepare(uint64_t* size) override;
  // Bytes past the valid data length read as zeros, as exFAT defines them.
  size_t Read(uint64_t offset, uint8_t* buf, size_t n) override;

  struct Run {
    uint64_t cluster;
    uint64_t count;
  };
  // The same file from what a scan file kept of it (see the getters).
  ExfatFileData(std::shared_ptr<ExfatVolume> volume, uint64_t size, uint64_t validSize, uint32_t firstCluster,
                bool reused, std::vector<Run> runs)
      : m_volume(std::move(volume)),
        m_size(size),
        m_validSize(std::min(validSize, size)),
        m_firstCluster(firstCluster),
        m_reused(reused),
        m_runs(std::move(runs)) {}
  uint64_t Size() const { return m_size; }
  uint64_t ValidSize() const { return m_validSize; }
  uint32_t FirstCluster() const { return m_firstCluster; }
  bool Reused() const { return m_reused; }
  const std::vector<Run>& Runs() const { return m_runs; }

 private:
  std::shared_ptr<ExfatVolume> m_volume;
  uint64_t m_size;
  uint64_t m_validSize;
  uint32_t m_firstCluster;
  bool m_reused;
  std::vector<Run> m_runs;
};

}  // namespace tavrin
