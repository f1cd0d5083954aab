// Volumes found without a partition table: NTFS, FAT12/16/32 and exFAT boot
// sectors and their backups, read where partitioning tools put volumes (every
// 1 MiB, every cylinder of 63-sector tracks and 255 heads) or, deep, in every
// sector. Also the one reader of those boot sectors that the engines' probes
// use to recognise a volume by its backup.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/byte_source.h"

namespace tavrin {

// What one boot sector says of its volume, its fields checked for sanity.
struct BootSectorFacts {
  std::string fsName;        // "NTFS", "FAT32", "FAT16", "FAT12", "exFAT"
  uint32_t sectorSize = 0;   // bytes per sector
  uint64_t volumeBytes = 0;  // the size the boot sector gives the volume
  // Where the backup copy of this boot sector lies, in bytes from the
  // volume's start: NTFS its last sector, FAT32 the sector its field names,
  // exFAT the backup boot region (12 sectors in). 0 when there is none.
  uint64_t backupOffset = 0;
  // Where the first structure a search checks lies, in bytes from the
  // volume's start: the MFT (NTFS), the first FAT (FAT, exFAT).
  uint64_t structureOffset = 0;
  uint64_t mirrorOffset = 0;  // NTFS: $MFTMirr
  std::string label;          // FAT: the boot sector's label when it has one
};

// Reads a boot sector (at least 512 bytes); nullopt when it is none of the
// three kinds, or a field is out of range.
std::optional<BootSectorFacts> ParseBootSectorFacts(const uint8_t* sector, size_t len);

// exFAT's checksum of a boot region's first 11 sectors (flags and
// percent-in-use left out, as the format says).
uint32_t ExfatBootChecksum(const uint8_t* region, uint32_t sectorSize);

// The backup boot sector of a volume whose first sector is no usable boot
// sector: NTFS at the volume's last sector, FAT32 at sector 6, exFAT the
// backup boot region (checksum checked). Each is checked against the volume
// (an MFT record or the FAT's first entry where it says). *where: its byte
// offset. Nullopt when there is none that fits.
std::optional<BootSectorFacts> FindBackupBootSector(ByteSource& volume, uint64_t* where);

// True when the first structure the boot sector names lies where it says on
// the volume that starts at `start` (an MFT or mirror record, a FAT's media
// entry).
bool BootSectorFitsVolume(ByteSource& disk, uint64_t start, const BootSectorFacts& facts);

// The record size an NTFS file record's header declares (1024, 2048 or
// 4096), its update sequence and attribute fields in range; 0 when head is no
// file record header.
uint32_t DeclaredFileRecordSize(const uint8_t* head, size_t len);
// A bare copy of an MFT (as forensic tools export it): file records one
// after another from byte 0, the source a whole number of them.
bool LooksLikeBareMft(ByteSource& source);

struct FoundVolume {
  uint64_t start = 0;  // bytes from the disk's start
  uint64_t size = 0;   // bytes, as its boot sector says (within the disk)
  std::string fsName;
  std::string label;
  bool byBoot = false;    // its own boot sector is there and valid
  bool byBackup = false;  // its backup boot sector is there and valid
  uint64_t backupAt = 0;  // where that backup lies, bytes from the disk's start
};

struct VolumeSearchOptions {
  bool deep = false;  // every sector, not only the usual partition starts
  const std::atomic<bool>* stop = nullptr;
  // Called now and then with bytes looked through and the disk's size.
  std::function<void(uint64_t, uint64_t)> progress;
  size_t maxVolumes = 256;
  // Set to the number of places that could not be read (device errors).
  uint64_t* unreadable = nullptr;
};

// Every volume found on the disk, in disk order, one entry per volume
// however many of its copies were seen. Volumes that claim more than the
// disk holds are left out. Reads only at the candidate offsets (or, deep, the
// whole disk in large pieces).
std::vector<FoundVolume> SearchVolumes(ByteSource& disk, const VolumeSearchOptions& options = {});

}  // namespace tavrin
