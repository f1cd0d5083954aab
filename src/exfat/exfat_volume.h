// An exFAT volume, read-only: the boot region (the backup region when the
// main one fails its checks), the FAT, the allocation bitmap, and reads of the
// cluster heap. Every size it takes from the volume is bounded by the volume.
//
// Clusters are numbered as the file system numbers them: 2 is the first
// cluster of the heap, the last is ClusterCount() + 1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/byte_source.h"
#include "volume/volume_access.h"

namespace tavrin::exfat {

// Main boot sector fields (offsets from its first byte).
constexpr uint32_t kFsNameOff = 3;  // "EXFAT   "
constexpr uint32_t kVolumeLengthOff = 72;
constexpr uint32_t kFatOffsetOff = 80;
constexpr uint32_t kFatLengthOff = 84;
constexpr uint32_t kHeapOffsetOff = 88;
constexpr uint32_t kClusterCountOff = 92;
constexpr uint32_t kRootClusterOff = 96;
constexpr uint32_t kSerialOff = 100;
constexpr uint32_t kSectorShiftOff = 108;
constexpr uint32_t kClusterShiftOff = 109;
constexpr uint32_t kFatCountOff = 110;
constexpr uint32_t kBackupRegionSector = 12;  // the backup region starts 12 sectors in

constexpr uint32_t kEndOfChain = 0xFFFFFFFF;
constexpr uint32_t kBadCluster = 0xFFFFFFF7;

}  // namespace exfat

namespace tavrin {

class ExfatVolume {
 public:
  // Throws VolumeOpenError when neither boot region is a usable exFAT one,
  // or the FAT or the bitmap cannot be read.
  explicit ExfatVolume(VolumeHandle volume);

  uint32_t SectorSize() const { return m_sectorSize; }
  uint32_t ClusterSize() const { return m_clusterSize; }
  uint64_t ClusterCount() const { return m_clusterCount; }
  uint32_t RootCluster() const { return m_rootCluster; }
  uint32_t Serial() const { return m_serial; }
  uint64_t HeapOffset() const { return m_heapOffset; }  // bytes from the volume's start
  bool UsedBackupBoot() const { return m_usedBackupBoot; }
  uint64_t BootAt() const { return m_bootAt; }  // the backup region's byte offset, when it was used
  const std::string& BootDamage() const { return m_bootDamage; }  // why the main region was not
  bool HasBitmap() const { return !m_bitmap.empty(); }
  // Bit c - 2 for cluster c, least significant first; empty when missing.
  const std::vector<uint8_t>& Bitmap() const { return m_bitmap; }
  // The volume byte offset of a valid cluster.
  uint64_t ClusterOffset(uint64_t c) const { return m_heapOffset + (c - 2) * uint64_t(m_clusterSize); }
  const std::string& Label() const { return m_label; }
  ByteSource& Source() { return *m_volume; }
  const VolumeHandle& Handle() const { return m_volume; }

  bool IsValidCluster(uint64_t c) const { return c >= 2 && c - 2 < m_clusterCount; }
  // The FAT entry of a valid cluster; kEndOfChain for any other number.
  uint32_t FatEntry(uint64_t c) const { return IsValidCluster(c) ? m_fat[c] : exfat::kEndOfChain; }
  // From the allocation bitmap; clusters that are not on the volume (and every
  // cluster when the bitmap is missing) count as used.
  bool IsClusterUsed(uint64_t c) const;

  // Reads up to len bytes at offset of the run of clusters that starts at
  // first, never past the heap's last cluster. Returns the count read (0 for
  // a cluster not on the volume) or -errno.
  int64_t ReadContiguous(uint64_t first, uint64_t offset, uint8_t* buffer, uint64_t len);
  // The clusters of the FAT chain from first, at most maxClusters of them; the
  // walk ends at the end marker, a number that is no cluster, or a revisit.
  std::vector<uint32_t> Chain(uint32_t first, uint64_t maxClusters) const;
  // Reads len bytes of a cluster list (from Chain); false when a read fails.
  // False when a cluster could not be read; it is zero-filled, and with
  // unreadable given, its index in clusters is listed.
  bool ReadClusters(const std::vector<uint32_t>& clusters, uint64_t len, uint8_t* buffer,
                    std::vector<size_t>* unreadable = nullptr);

 private:
  bool TryBootRegion(uint64_t regionStart, uint32_t sectorSize, std::string* why);
  void LoadFat();
  void LoadRootMetadata();

  VolumeHandle m_volume;
  uint32_t m_sectorSize = 512;
  uint32_t m_clusterSize = 0;
  uint64_t m_fatOffset = 0;   // bytes
  uint64_t m_fatLength = 0;   // bytes
  uint64_t m_heapOffset = 0;  // bytes
  uint64_t m_clusterCount = 0;
  uint32_t m_rootCluster = 0;
  uint32_t m_serial = 0;
  bool m_usedBackupBoot = false;
  uint64_t m_bootAt = 0;
  std::string m_bootDamage;
  std::string m_label;
  std::vector<uint32_t> m_fat;    // entries 0 .. count + 1
  std::vector<uint8_t> m_bitmap;  // bit c - 2 for cluster c
};

// The volume as the signature scan sees it: units are clusters (numbered as
// above, 0 and 1 count as used), free where the allocation bitmap says so,
// sectors counted from the volume's start.
class CExfatVolumeAccess : public CVolumeAccess {
 public:
  explicit CExfatVolumeAccess(std::shared_ptr<ExfatVolume> volume);
  uint64_t GetClusterCount() override { return m_volume->ClusterCount() + 2; }
  uint32_t GetClusterSize() override { return m_volume->ClusterSize(); }
  uint32_t GetSectorSize() override { return m_volume->SectorSize(); }
  bool IsClusterUsed(uint64_t c) override { return m_volume->IsClusterUsed(c); }
  uint64_t ClusterToSector(uint64_t c) override;
  bool ReadSectors(uint64_t first, uint64_t last, uint8_t* buffer) override;
  bool ReadClusters(uint64_t first, uint64_t last, uint8_t* buffer) override;

 private:
  std::shared_ptr<ExfatVolume> m_volume;
};

}  // namespace tavrin
