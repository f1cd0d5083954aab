/*
 * Sector and cluster reads of a volume for the raw and NTFS access objects. Every read goes
 * through ReadAtSector, which turns a sector number into a byte offset on the volume's byte
 * source, logs failures and zero-fills whatever was not read. The raw access numbers plain
 * sectors; the NTFS access maps clusters to sectors and reads an allocation bitmap it does not
 * own.
 */
#include "volume/volume_access.h"

#include <cstring>

#include "platform/diag.h"
#include "platform/drive_table.h"

namespace tavrin {

bool ReadAtSector(ByteSource& volume, uint64_t sector, uint32_t sectorSize, uint8_t* buffer, uint64_t byteCount) {
  // Refuses a sector whose byte offset would not fit in 64 bits; a zero sector size skips the
  // test, so nothing divides by zero.
  if (sectorSize != 0 && sector > UINT64_MAX / sectorSize) {
    Diag("Failed accesing sector number %llu - SetPointer FAILED! 0x%X\n", static_cast<unsigned long long>(sector), 22);
    return false;
  }
  int64_t n = volume.ReadAt(sector * sectorSize, buffer, byteCount);
  // A negative result carries the error code; the whole buffer is zeroed.
  if (n < 0) {
    Diag("Error reading from the device, Code: 0x%X\n", static_cast<unsigned>(-n));
    std::memset(buffer, 0, byteCount);
    return false;
  }
  // A short read, say 300 of 512 bytes, zeroes bytes 300 to 511 and reports failure.
  if (static_cast<uint64_t>(n) < byteCount) {
    std::memset(buffer + n, 0, byteCount - static_cast<uint64_t>(n));
    return false;
  }
  return true;
}

CRawVolumeAccess::CRawVolumeAccess(char driveLetter) {
  std::string error;
  m_hVolume = OpenDrive(driveLetter, &error);
  if (!m_hVolume) {
    Diag("Error opening connection to drive [%c:]\n", driveLetter);
    throw VolumeOpenError{error.empty() ? "Error Creating accessing the volume" : error};
  }
  // A device reporting sector size 0 is read as 512-byte sectors; a partial last sector is not
  // counted.
  m_sectorSize = m_hVolume->SectorSize() ? m_hVolume->SectorSize() : 512;
  m_clusterSize = m_sectorSize;
  m_sectorCount = m_hVolume->Size() / m_sectorSize;
}

CRawVolumeAccess::CRawVolumeAccess(VolumeHandle volume) : m_hVolume(std::move(volume)) {
  m_sectorSize = m_hVolume->SectorSize() ? m_hVolume->SectorSize() : 512;
  m_clusterSize = m_sectorSize;
  m_sectorCount = m_hVolume->Size() / m_sectorSize;
}

bool CRawVolumeAccess::ReadSectors(uint64_t first, uint64_t last, uint8_t* buffer) {
  if (last < first) return false;
  // The range is inclusive: sectors 4 to 6 read three sectors.
  return ReadAtSector(*m_hVolume, first, m_sectorSize, buffer, (last - first + 1) * m_sectorSize);
}

CNTFSVolumeAccess::CNTFSVolumeAccess(VolumeHandle volume, uint32_t sectorSize, uint64_t totalSectors,
                                     uint32_t sectorsPerCluster, uint32_t clusterSize,
                                     const std::vector<uint8_t>* bitmap)
    : m_hVolume(std::move(volume)),
      m_sectorSize(sectorSize),
      m_clusterCount(sectorsPerCluster ? totalSectors / sectorsPerCluster : 0),
      m_clusterSize(clusterSize),
      m_sectorsPerCluster(sectorsPerCluster),
      m_clusterBitmap(bitmap) {}

bool CNTFSVolumeAccess::IsClusterUsed(uint64_t c) {
  if (!m_clusterBitmap || c / 8 >= m_clusterBitmap->size()) return true;
  return ((*m_clusterBitmap)[c / 8] >> (c % 8)) & 1;
}

bool CNTFSVolumeAccess::ReadSectors(uint64_t first, uint64_t last, uint8_t* buffer) {
  if (last < first) return false;
  return ReadAtSector(*m_hVolume, first, m_sectorSize, buffer, (last - first + 1) * m_sectorSize);
}

bool CNTFSVolumeAccess::ReadClusters(uint64_t first, uint64_t last, uint8_t* buffer) {
  if (last < first) return false;
  // With 8 sectors of 512 bytes per cluster, clusters 10 to 12 read 12288 bytes from sector 80.
  return ReadAtSector(*m_hVolume, ClusterToSector(first), m_sectorSize, buffer,
                      (last - first + 1) * static_cast<uint64_t>(m_clusterSize));
}

}  // namespace tavrin
