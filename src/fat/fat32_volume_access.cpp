#include "fat/fat32_volume_access.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <unordered_set>

#include "platform/bytes.h"
#include "platform/diag.h"
#include "platform/drive_table.h"
#include "platform/partitions_search.h"

namespace tavrin {

using namespace fat32;

namespace {

[[noreturn]] void Refuse(const ByteSource& volume, const std::string& why) {
  throw VolumeOpenError{volume.Describe() + ": not a usable FAT volume: " + why};
}

bool IsImageSource(const ByteSource& volume) {
  auto* fd = dynamic_cast<const FdByteSource*>(&volume);
  return fd == nullptr || !fd->IsBlockDevice();
}

}  // namespace

CFAT32VolumeAccess::CFAT32VolumeAccess(char driveLetter) {
  std::string error;
  m_hVolume = OpenDrive(driveLetter, &error);
  if (!m_hVolume) {
    Diag("Error opening connection to drive [%c:]\n", driveLetter);
    throw VolumeOpenError{error.empty() ? "Error Creating accessing the volume" : error};
  }
  Open();
}

CFAT32VolumeAccess::CFAT32VolumeAccess(VolumeHandle volume) : m_hVolume(std::move(volume)) {
  if (!m_hVolume) throw VolumeOpenError{"Error Creating accessing the volume"};
  Open();
}

void CFAT32VolumeAccess::Open() {
  ByteSource& volume = *m_hVolume;
  uint8_t first[512];
  try {
    if (!volume.ReadExact(0, first, sizeof first)) Refuse(volume, "the boot sector cannot be read");
    OpenWith(first);
  } catch (const VolumeOpenError& e) {
    // The first sector is not usable: the FAT32 backup its field names (or
    // sector 6), when the FAT is where that copy says.
    uint64_t at = 0;
    auto backup = FindBackupBootSector(volume, &at);
    uint8_t copy[512];
    if (!backup || backup->fsName != "FAT32" || !volume.ReadExact(at, copy, sizeof copy)) throw;
    OpenWith(copy);
    m_bootAt = at;
    const std::string prefix = volume.Describe() + ": not a usable FAT volume: ";
    m_bootDamage = e.message.rfind(prefix, 0) == 0 ? e.message.substr(prefix.size()) : e.message;
  }
}

void CFAT32VolumeAccess::OpenWith(const uint8_t* first) {
  ByteSource& volume = *m_hVolume;
  const uint64_t volumeSize = volume.Size();
  m_type = FatType::kFat32;
  m_rootEntries = 0;
  m_rootDirSectors = 0;
  std::memcpy(m_bootSector, first, kBootSectorKept);
  Diag("Boot sector size = %d Bytes\n", static_cast<int>(kBootSectorKept));
  ByteSpan boot(m_bootSector, kBootSectorKept);

  // The device decides the sector size; an image file has none of its own
  // (it reports 512), so there the boot sector's own field counts, which is
  // what makes images with 4096-byte sectors readable.
  m_sectorSize = volume.SectorSize();
  const uint16_t bootSectorSize = Le16Or(boot, kBytesPerSectorOff);
  if (IsImageSource(volume) && bootSectorSize >= 512 && bootSectorSize <= 4096 && std::has_single_bit(bootSectorSize))
    m_sectorSize = bootSectorSize;
  if (m_sectorSize == 0) Refuse(volume, "sector size 0");
  Diag("Sector size is %u bytes\n", m_sectorSize);

  m_sectorsPerCluster = U8Or(boot, kSectorsPerClusterOff);
  m_reservedSectors = Le16Or(boot, kReservedSectorsOff);
  m_fatCount = U8Or(boot, kFatCountOff);
  // FAT12 and FAT16 give the FAT size in the 16-bit field and keep a fixed
  // root region; FAT32 leaves that field 0 and names a root cluster.
  const uint16_t sectorsPerFat16 = Le16Or(boot, kSectorsPerFat16Off);
  if (sectorsPerFat16 != 0) {
    m_type = FatType::kFat16;  // FAT12 or FAT16: the cluster count decides below
    m_sectorsPerFat = sectorsPerFat16;
    m_rootEntries = Le16Or(boot, kRootEntriesOff);
    m_rootDirSectors = static_cast<uint32_t>((uint64_t(m_rootEntries) * 32 + m_sectorSize - 1) / m_sectorSize);
    m_rootCluster = 0;
  } else {
    m_sectorsPerFat = Le32Or(boot, kSectorsPerFatOff);
    m_rootCluster = Le32Or(boot, kRootClusterOff);
  }
  if (m_sectorsPerCluster == 0) Refuse(volume, "0 sectors per cluster");
  if (m_fatCount == 0) Refuse(volume, "no FAT");
  if (m_sectorsPerFat == 0) Refuse(volume, "0 sectors per FAT");
  m_clusterSize = m_sectorsPerCluster * m_sectorSize;  // at most 255 × 4096

  // Every product below fits 64 bits: 65535 + 255 × 2^32 sectors of 4096 bytes.
  const uint64_t fatStart = uint64_t(m_reservedSectors) * m_sectorSize;
  const uint64_t fatBytes = uint64_t(m_sectorsPerFat) * m_sectorSize;
  if (fatStart > volumeSize || fatBytes > volumeSize - fatStart) Refuse(volume, "the FAT runs past the end of the volume");
  const uint64_t dataStart = DataStartByte();
  if (dataStart >= volumeSize) Refuse(volume, "the FATs leave no room for data");

  // A FAT sized in whole sectors describes a few clusters more than the
  // volume holds, and a damaged one may describe far more: only clusters that
  // really lie on the volume count, so nobody reads past its end. The volume
  // ends where the device ends, or earlier where the file system says it does
  // (a field too small to hold the FATs is damage, and ignored).
  uint64_t volumeEnd = volumeSize;
  const uint64_t totalSectors = Le16Or(boot, kTotalSectors16Off) ? Le16Or(boot, kTotalSectors16Off)
                                                                    : Le32Or(boot, kTotalSectors32Off);
  if (totalSectors * m_sectorSize > dataStart) volumeEnd = std::min(volumeEnd, totalSectors * m_sectorSize);
  m_claimedBytes = totalSectors * m_sectorSize;

  // The FAT width follows from the cluster count the file system declares,
  // as every FAT driver decides it.
  if (m_type != FatType::kFat32) {
    const uint64_t declaredEnd = totalSectors * m_sectorSize > dataStart ? totalSectors * m_sectorSize : volumeSize;
    if ((declaredEnd - dataStart) / m_clusterSize <= kFat12MaxClusters) m_type = FatType::kFat12;
  }
  uint64_t fatEntries = fatBytes / 4;
  if (m_type == FatType::kFat16) fatEntries = fatBytes / 2;
  if (m_type == FatType::kFat12) fatEntries = fatBytes * 2 / 3;
  if (fatEntries <= 2) Refuse(volume, "the FAT has no cluster entries");
  m_clusterCount = std::min({fatEntries - 2, (volumeEnd - dataStart) / m_clusterSize, kMaxClusterCount});
  if (const uint64_t dataClusters = (volumeEnd - dataStart) / m_clusterSize; fatEntries - 2 < dataClusters / 2)
    m_fatDoubt = "the FAT has entries for " + std::to_string(fatEntries - 2) + " clusters but the data area holds " +
                 std::to_string(dataClusters) + " (its size field is probably damaged)";
  if (m_clusterCount == 0) Refuse(volume, "no whole cluster fits in the data area");

  // Only the entries of those clusters are ever consulted; the second FAT is
  // a copy that nothing reads.
  Diag("Reading FATs Data...");
  const uint64_t entries = m_clusterCount + 2;
  m_fat.resize(entries);
  if (m_type == FatType::kFat32) {
    if (!volume.ReadExact(fatStart, m_fat.data(), entries * 4)) Refuse(volume, "the FAT cannot be read");
    if constexpr (std::endian::native == std::endian::big) {
      for (auto& e : m_fat) e = __builtin_bswap32(e);
    }
  } else {
    // 12- and 16-bit entries are widened to the 32-bit values the chain walks
    // know: end markers become kEndOfChain, a bad cluster a number that is
    // no cluster.
    const bool fat12 = m_type == FatType::kFat12;
    const uint64_t rawBytes = fat12 ? (entries * 3 + 1) / 2 : entries * 2;
    std::vector<uint8_t> raw(rawBytes + 1, 0);
    if (!volume.ReadExact(fatStart, raw.data(), rawBytes)) Refuse(volume, "the FAT cannot be read");
    const uint32_t endFrom = fat12 ? 0xFF8 : 0xFFF8;
    const uint32_t bad = fat12 ? 0xFF7 : 0xFFF7;
    for (uint64_t c = 0; c < entries; ++c) {
      uint32_t v;
      if (fat12) {
        const uint64_t off = c + c / 2;
        const uint32_t pair = raw[off] | (uint32_t(raw[off + 1]) << 8);
        v = (c & 1) ? pair >> 4 : pair & 0xFFF;
      } else {
        v = raw[2 * c] | (uint32_t(raw[2 * c + 1]) << 8);
      }
      if (v >= endFrom) v = kEndOfChain;
      else if (v == bad) v = 0x0FFFFFF7;
      m_fat[c] = v;
    }
  }
  // Entry 0 repeats the media byte of the boot sector (0xF0 to 0xFF).
  if (m_fatDoubt.empty() && (m_fat[0] & 0xF0) != 0xF0 && (m_fat[0] & 0xFF) != boot[kMediaOff])
    m_fatDoubt = "the FAT at byte " + std::to_string(fatStart) +
                 " does not begin with the media mark (the FAT's place in the boot sector is probably damaged)";
  Diag("DONE!\n");
}

std::vector<uint8_t> CFAT32VolumeAccess::ReadFixedRoot() {
  if (!HasFixedRoot() || m_rootEntries == 0) return {};
  const uint64_t start = (uint64_t(m_reservedSectors) + uint64_t(m_fatCount) * m_sectorsPerFat) * m_sectorSize;
  std::vector<uint8_t> data(uint64_t(m_rootEntries) * 32);
  // A short read leaves zeros, which end the entry loop.
  int64_t got = m_hVolume->ReadAt(start, data.data(), data.size());
  if (got <= 0) return {};
  if (static_cast<uint64_t>(got) < data.size()) std::memset(data.data() + got, 0, data.size() - static_cast<uint64_t>(got));
  return data;
}

uint64_t CFAT32VolumeAccess::DataStartByte() const {
  return (uint64_t(m_reservedSectors) + uint64_t(m_fatCount) * m_sectorsPerFat + m_rootDirSectors) * m_sectorSize;
}

uint32_t CFAT32VolumeAccess::FatEntry(uint64_t cluster) const {
  return IsValidCluster(cluster) ? m_fat[cluster] : kEndOfChain;
}

bool CFAT32VolumeAccess::IsClusterUsed(uint64_t cluster) {
  return !IsValidCluster(cluster) || m_fat[cluster] != kFreeCluster;
}

uint64_t CFAT32VolumeAccess::ClusterToSector(uint64_t cluster) {
  if (!IsValidCluster(cluster)) return kNoSector;
  return uint64_t(m_fatCount) * m_sectorsPerFat + m_rootDirSectors + uint64_t(m_sectorsPerCluster) * (cluster - 2);
}

bool CFAT32VolumeAccess::ReadSectors(uint64_t first, uint64_t last, uint8_t* buffer) {
  if (last < first || first > UINT64_MAX - m_reservedSectors) return false;
  const uint64_t count = last - first + 1;
  if (count > UINT64_MAX / m_sectorSize) return false;
  return ReadAtSector(*m_hVolume, m_reservedSectors + first, m_sectorSize, buffer, count * m_sectorSize);
}

bool CFAT32VolumeAccess::ReadClusters(uint64_t first, uint64_t last, uint8_t* buffer) {
  if (last < first || !IsValidCluster(first) || !IsValidCluster(last)) return false;
  return ReadAtSector(*m_hVolume, m_reservedSectors + ClusterToSector(first), m_sectorSize, buffer,
                      (last - first + 1) * m_clusterSize);
}

bool CFAT32VolumeAccess::ReadCluster(uint64_t cluster, uint8_t* buffer) { return ReadClusters(cluster, cluster, buffer); }

bool CFAT32VolumeAccess::ReadClusterChain(uint64_t first, uint64_t* size, uint8_t* buffer, uint64_t maxBytes,
                                          std::vector<std::pair<uint64_t, uint64_t>>* unreadable) {
  const uint64_t cs = m_clusterSize;
  const uint64_t maxSteps = std::min(m_clusterCount, std::max<uint64_t>(1, maxBytes / cs));
  uint64_t c = first;
  uint64_t k = 0;
  // A chain that loops ends where it comes back to a cluster it went
  // through: a folder that loops into itself lists each entry once.
  std::unordered_set<uint64_t> seen;

  if (buffer == nullptr) {
    if (c == kEndOfChain) {
      *size = 0;
      return true;
    }
    for (;;) {
      // A chain that runs into a free entry is broken; only its first cluster
      // is trusted.
      if (c == kFreeCluster) {
        *size = cs;
        return true;
      }
      if (!IsValidCluster(c) || k >= maxSteps || !seen.insert(c).second) {
        *size = k * cs;
        return true;
      }
      ++k;
      c = m_fat[c];
      if (c == kEndOfChain) {
        *size = k * cs;
        return true;
      }
    }
  }

  const uint64_t want = *size;
  while (c != kEndOfChain && c != kFreeCluster && IsValidCluster(c) && k < maxSteps && (k + 1) * cs <= want &&
         seen.insert(c).second) {
    if (!ReadCluster(c, buffer + k * cs)) {
      if (!unreadable) return false;
      std::memset(buffer + k * cs, 0, cs);
      unreadable->emplace_back(k, c);
    }
    c = m_fat[c];
    ++k;
  }
  if (k * cs < want) std::memset(buffer + k * cs, 0, want - k * cs);
  return true;
}

int64_t CFAT32VolumeAccess::ReadContiguous(uint64_t firstCluster, uint64_t offset, uint8_t* buffer, uint64_t len) {
  if (!IsValidCluster(firstCluster)) return 0;
  const uint64_t end = DataStartByte() + m_clusterCount * m_clusterSize;
  const uint64_t runStart = DataStartByte() + (firstCluster - 2) * m_clusterSize;
  if (offset >= end - runStart) return 0;
  const uint64_t n = std::min(len, end - runStart - offset);
  return m_hVolume->ReadAt(runStart + offset, buffer, n);
}

}  // namespace tavrin
