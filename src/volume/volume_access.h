// Sector and cluster reads of the scanned volume, for the FAT32 engine, the
// signature scan and the write-out of FAT32 and carved files. Unit (cluster)
// and sector numbers are 64-bit: a device of more than 2^32 sectors is read
// whole, never wrapped. Each access object keeps its own sector numbering; a
// caller never mixes numbers between access objects.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/byte_source.h"

namespace tavrin {

class CVolumeAccess {
 public:
  virtual uint64_t GetClusterCount() { return 0; }
  virtual uint32_t GetClusterSize() { return 0; }
  virtual uint32_t GetSectorSize() { return 0; }
  virtual bool IsClusterUsed(uint64_t /*cluster*/) { return true; }
  virtual ~CVolumeAccess() = default;
  virtual uint64_t ClusterToSector(uint64_t /*cluster*/) { return 0; }
  // The volume sector that sector 0 of this access's numbering is: a byte
  // offset from the volume's start is (SectorBase() + sector) × sector size.
  virtual uint64_t SectorBase() const { return 0; }
  virtual bool ReadSectors(uint64_t /*first*/, uint64_t /*last*/, uint8_t* /*buffer*/) { return true; }
  virtual bool ReadClusters(uint64_t /*first*/, uint64_t /*last*/, uint8_t* /*buffer*/) { return true; }
  // True for the FAT32 access: lost folders may run FAT32 operations only there.
  virtual bool IsFat32() const { return false; }
};

// Reads byteCount bytes at sector × sectorSize (64-bit). A read that ends
// early at the end of the device fills the rest with zeros and fails, so a
// caller never works on stale bytes.
bool ReadAtSector(ByteSource& volume, uint64_t sector, uint32_t sectorSize, uint8_t* buffer, uint64_t byteCount);

// The volume as a plain row of sectors: one unit is one sector, none is used.
class CRawVolumeAccess : public CVolumeAccess {
 public:
  // Opens the drive; throws VolumeOpenError when it cannot be opened.
  explicit CRawVolumeAccess(char driveLetter);
  explicit CRawVolumeAccess(VolumeHandle volume);
  uint64_t GetClusterCount() override { return m_sectorCount; }
  uint32_t GetClusterSize() override { return m_sectorSize; }
  uint32_t GetSectorSize() override { return m_sectorSize; }
  bool IsClusterUsed(uint64_t) override { return false; }
  uint64_t ClusterToSector(uint64_t c) override { return c; }
  bool ReadSectors(uint64_t first, uint64_t last, uint8_t* buffer) override;
  bool ReadClusters(uint64_t first, uint64_t last, uint8_t* buffer) override { return ReadSectors(first, last, buffer); }

  VolumeHandle m_hVolume;
  uint32_t m_sectorSize = 512;
  uint32_t m_clusterSize = 512;
  uint64_t m_sectorCount = 0;
};

// An NTFS volume's cluster geometry with its allocation bitmap, so that the
// signature scan skips clusters in use.
class CNTFSVolumeAccess : public CVolumeAccess {
 public:
  CNTFSVolumeAccess(VolumeHandle volume, uint32_t sectorSize, uint64_t totalSectors, uint32_t sectorsPerCluster,
                    uint32_t clusterSize, const std::vector<uint8_t>* bitmap);
  uint64_t GetClusterCount() override { return m_clusterCount; }
  uint32_t GetClusterSize() override { return m_clusterSize; }
  uint32_t GetSectorSize() override { return m_sectorSize; }
  // Bit c of the bitmap, least significant first; clusters beyond the bitmap
  // count as used (nothing says they are free).
  bool IsClusterUsed(uint64_t c) override;
  uint64_t ClusterToSector(uint64_t c) override { return c * m_sectorsPerCluster; }
  bool ReadSectors(uint64_t first, uint64_t last, uint8_t* buffer) override;
  bool ReadClusters(uint64_t first, uint64_t last, uint8_t* buffer) override;
  // The bitmap is released when the signature scan ends.
  void ReleaseBitmap() { m_clusterBitmap = nullptr; }

  VolumeHandle m_hVolume;
  uint32_t m_sectorSize;
  uint64_t m_clusterCount;
  uint32_t m_clusterSize;
  uint32_t m_sectorsPerCluster;
  const std::vector<uint8_t>* m_clusterBitmap;
};

struct VolumeOpenError {
  std::string message;
};

}  // namespace tavrin
