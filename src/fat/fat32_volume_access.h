// Sector and cluster access to a FAT volume (FAT32, and FAT16/FAT12 with their
// fixed root directory region): boot-sector geometry, the first FAT held in
// memory, cluster chains, and reads of the data area.
//
// How the scan dispatch uses it on a FAT32 drive:
//
//   auto access = std::make_shared<CFAT32VolumeAccess>(volume);
//   auto fat = std::make_shared<FatScan>(access.get());
//   fat->LoadRoot();
//
// The constructor throws VolumeOpenError when the drive cannot be opened or
// its boot sector or FAT is unreadable or nonsense; the dispatch catches it and
// ends the scan in order. After the scan the object stays alive (owned by the
// scan state) because recovering a file reads through it.
//
// Sector numbers given and taken here count from the end of the reserved
// area: sector 0 is the first sector of the first FAT. Valid cluster numbers
// run from 2 to GetClusterCount() + 1; every operation refuses others.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/byte_source.h"
#include "volume/volume_access.h"

namespace tavrin {

// Boot-sector fields this engine reads (offsets from the first byte).
namespace fat32 {
constexpr uint32_t kBytesPerSectorOff = 11;   // 2 bytes
constexpr uint32_t kSectorsPerClusterOff = 13;  // 1 byte
constexpr uint32_t kReservedSectorsOff = 14;  // 2 bytes
constexpr uint32_t kFatCountOff = 16;         // 1 byte
constexpr uint32_t kTotalSectors16Off = 19;   // 2 bytes, 0 when the 32-bit field counts
constexpr uint32_t kMediaOff = 21;            // 1 byte, repeated in FAT entry 0
constexpr uint32_t kTotalSectors32Off = 32;   // 4 bytes
constexpr uint32_t kSectorsPerFatOff = 36;    // 4 bytes
constexpr uint32_t kRootClusterOff = 44;      // 4 bytes
// FAT12/FAT16 only: the fixed root directory region and the 16-bit FAT size.
constexpr uint32_t kRootEntriesOff = 17;      // 2 bytes, 0 on FAT32
constexpr uint32_t kSectorsPerFat16Off = 22;  // 2 bytes, 0 on FAT32
constexpr uint32_t kBootSectorKept = 90;

constexpr uint32_t kEndOfChain = 0x0FFFFFFF;  // the only value that ends a chain
constexpr uint32_t kFreeCluster = 0;
// Cluster numbers are 28 bits; from 0x0FFFFFF7 on the values are markers.
constexpr uint64_t kMaxClusterCount = 0x0FFFFFF5;
// What ClusterToSector answers for a cluster that is not on the volume; any
// read at it fails.
constexpr uint64_t kNoSector = UINT64_MAX;
// Cluster counts that decide the FAT width, as every FAT driver decides it.
constexpr uint64_t kFat12MaxClusters = 4084;
constexpr uint64_t kFat16MaxClusters = 65524;
}  // namespace fat32

enum class FatType : uint8_t { kFat12 = 12, kFat16 = 16, kFat32 = 32 };

class CFAT32VolumeAccess : public CVolumeAccess {
 public:
  // Opens the drive read-only; throws VolumeOpenError.
  explicit CFAT32VolumeAccess(char driveLetter);
  // Over an already opened source (tests, images); throws VolumeOpenError.
  explicit CFAT32VolumeAccess(VolumeHandle volume);

  // FAT entries less the two reserved ones, but never more clusters than the
  // data area of the volume really holds (up to the end of the device or the
  // file system's own total-sectors field, whichever comes first).
  uint64_t GetClusterCount() override { return m_clusterCount; }
  uint32_t GetClusterSize() override { return m_clusterSize; }
  uint32_t GetSectorSize() override { return m_sectorSize; }
  // True when the FAT entry is not 0; clusters that are not on the volume
  // count as used, so nobody scans them.
  bool IsClusterUsed(uint64_t cluster) override;
  // kNoSector for a cluster that is not on the volume.
  uint64_t ClusterToSector(uint64_t cluster) override;
  uint64_t SectorBase() const override { return m_reservedSectors; }
  bool ReadSectors(uint64_t first, uint64_t last, uint8_t* buffer) override;
  bool ReadClusters(uint64_t first, uint64_t last, uint8_t* buffer) override;
  // True for every FAT width: the FAT entry tree and lost folders work alike
  // on all of them.
  bool IsFat32() const override { return true; }
  FatType Type() const { return m_type; }
  // FAT12/FAT16: the root directory is a fixed run of sectors before the
  // data area, not a cluster chain. GetRootCluster() is then 0, which is
  // also what ".." holds for a folder in the root.
  bool HasFixedRoot() const { return m_type != FatType::kFat32; }
  // Reads the fixed root region whole (empty on FAT32 or when unreadable).
  std::vector<uint8_t> ReadFixedRoot();

  bool IsValidCluster(uint64_t cluster) const { return cluster >= 2 && cluster - 2 < m_clusterCount; }
  // The FAT entry of a valid cluster; kEndOfChain for any other number, so
  // that a walk stops there. 12- and 16-bit entries are widened: their end
  // markers read as kEndOfChain, their bad-cluster and reserved values as
  // numbers that are no cluster.
  uint32_t FatEntry(uint64_t cluster) const;
  uint32_t GetRootCluster() const { return m_rootCluster; }

  bool ReadCluster(uint64_t cluster, uint8_t* buffer);
  // With a null buffer: *size = length of the chain from first in bytes.
  // With a buffer (of at least the counted *size): reads the chain's clusters
  // into it in chain order, at most *size bytes. A chain that runs into a free
  // entry counts as its first cluster only; a chain that meets a number that
  // is not a cluster of the volume ends there, and one that loops ends before
  // its first repeated cluster. Never more than GetClusterCount() steps, nor
  // more than maxBytes.
  // A cluster that cannot be read fails the whole read; with unreadable
  // given, it is zero-filled instead and listed (its index in the chain,
  // its number), so the readable rest is kept.
  bool ReadClusterChain(uint64_t first, uint64_t* size, uint8_t* buffer, uint64_t maxBytes = UINT64_MAX,
                        std::vector<std::pair<uint64_t, uint64_t>>* unreadable = nullptr);

  // Reads up to len bytes at byte offset `offset` of the run of contiguous
  // clusters that starts at firstCluster, never past the volume's last
  // cluster. Returns the count read (short at the end of the volume, 0 for a
  // cluster that is not on the volume) or -errno when the device failed.
  int64_t ReadContiguous(uint64_t firstCluster, uint64_t offset, uint8_t* buffer, uint64_t len);

  const uint8_t* BootSector() const { return m_bootSector; }
  // Where the boot sector in use lies: 0, or the backup's byte offset when
  // the first sector was not usable (m_bootDamage says why).
  uint64_t BootAt() const { return m_bootAt; }
  const std::string& BootDamage() const { return m_bootDamage; }
  // The bytes the boot sector says the volume holds (0: it does not say).
  uint64_t ClaimedBytes() const { return m_claimedBytes; }
  // What the boot sector's FAT fields look like when they are damaged: a
  // first FAT entry without the media mark (the FAT is not where they say),
  // or a FAT that covers fewer clusters than the data area holds. Empty when
  // neither.
  const std::string& FatDoubt() const { return m_fatDoubt; }
  uint32_t SectorsPerCluster() const { return m_sectorsPerCluster; }
  uint32_t ReservedSectors() const { return m_reservedSectors; }
  uint32_t FatCount() const { return m_fatCount; }
  uint32_t SectorsPerFat() const { return m_sectorsPerFat; }

  VolumeHandle m_hVolume;
  uint32_t m_sectorSize = 0;
  uint8_t m_bootSector[fat32::kBootSectorKept] = {};
  uint32_t m_clusterSize = 0;
  std::vector<uint32_t> m_fat;  // the first FAT, as far as the volume has clusters

 private:
  void Open();
  void OpenWith(const uint8_t* bootSector);
  uint64_t DataStartByte() const;
  uint64_t m_bootAt = 0;
  uint64_t m_claimedBytes = 0;
  std::string m_fatDoubt;
  std::string m_bootDamage;

  uint32_t m_sectorsPerCluster = 0;
  uint32_t m_reservedSectors = 0;
  uint32_t m_fatCount = 0;
  uint32_t m_sectorsPerFat = 0;
  uint32_t m_rootCluster = 0;
  uint64_t m_clusterCount = 0;
  FatType m_type = FatType::kFat32;
  uint32_t m_rootEntries = 0;     // FAT12/16: entries of the fixed root
  uint32_t m_rootDirSectors = 0;  // FAT12/16: sectors of the fixed root
};

}  // namespace tavrin
