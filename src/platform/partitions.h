// Partition tables (MBR with extended and logical partitions, GPT, and the
// others libblkid knows) and file-system names of any byte source, by
// libblkid's probing. Sources that are not a plain file or device (E01 and the
// other containers) are probed through a sparse in-memory mirror of the few
// regions the probes read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/byte_source.h"

namespace tavrin {

struct PartitionEntry {
  int number = 0;       // libblkid's number: MBR 1-4 primary and 5.. logical, GPT entry index + 1
  uint64_t start = 0;   // bytes from the start of the disk
  uint64_t size = 0;    // bytes, as the table gives them
  std::string fsName;   // file system(s) inside ("NTFS", "FAT32", "NTFS+EXT2", ...), "unknown" when none
  std::string label;
  std::string type;     // MBR type ("0x07") or GPT type GUID
  bool found = false;   // found by the volume search, not listed by the table
  std::string note;     // what the user is told of it ("found by its backup boot sector", ...)
};

struct PartitionTable {
  std::string scheme;   // "dos", "gpt", ... as libblkid names it; empty when there is no table
  std::vector<PartitionEntry> partitions;  // extended (container) partitions left out
  // What is wrong with the table, for the user (a damaged GPT copy, the two
  // copies differing, entries refused); empty when nothing is.
  std::string problems;
};

// Reads the partition table of a whole disk or disk image. A source without a
// table gives an empty scheme. False (with a message) only when the source
// cannot be probed at all.
bool ReadPartitionTable(const VolumeHandle& disk, PartitionTable* table, std::string* error);

// File-system name of a volume by libblkid's superblock probe, mapped to the
// names the engines compare ("NTFS", "FAT32", "FAT16", "FAT12", "exFAT", or
// libblkid's own name upper-cased). Two signatures on one volume give both
// names joined by "+". Empty when nothing is recognised.
std::string ProbeVolumeName(const VolumeHandle& volume, std::string* label = nullptr);
// The same name from libblkid's TYPE and VERSION values ("vfat", "FAT32").
std::string FileSystemName(const std::string& type, const std::string& version);

// The size in bytes that a volume's own boot sector (NTFS, FAT, exFAT) says
// the volume has; 0 when the first sector is none of these.
uint64_t ClaimedVolumeBytes(ByteSource& volume);

// "1.0 GiB", "512.0 MiB", ... for listings.
std::string HumanSize(uint64_t bytes);

}  // namespace tavrin
