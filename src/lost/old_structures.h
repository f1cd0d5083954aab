// Structures of an earlier file system met while the signature scan reads
// free space, whatever file system holds the volume now: NTFS file records
// and exFAT entry sets, each checked before use. They are claimed (not
// carved), and once the scan is over the old files are listed under the
// found files with their old paths, read back through their old runs or
// clusters, each judged against the allocation now.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/reporter.h"
#include "core/scan_results.h"
#include "lost/old_fat.h"
#include "lost/old_ntfs.h"
#include "platform/byte_source.h"
#include "volume/volume_access.h"

namespace tavrin {

// One checked exFAT entry set (file, stream extension, names).
struct OldExfatSet {
  uint64_t offset = 0;   // volume byte offset of its file entry
  uint32_t entries = 0;  // entries in the set
  uint64_t cluster = 0;  // the old cluster it lies in (once the old geometry is known)
  uint64_t firstCluster = 0;
  uint64_t size = 0, validSize = 0;
  uint64_t modified = 0;  // local FILETIME ticks
  bool directory = false;
  bool inUse = false;
  std::string name;
};

class OldStructureSearch {
 public:
  static constexpr size_t kMaxExfatSets = 2000000;

  // source: the volume's bytes, only ever read. fatFolders: old FAT folders
  // are searched here (not on a FAT volume, whose engine claims its own
  // lost folders).
  OldStructureSearch(VolumeHandle source, bool fatFolders);
  ~OldStructureSearch();

  // Asked of every free unit before it is carved, with the unit's volume
  // byte offset: true when it holds old records or entry sets. Units come in
  // volume order; a record cut by a unit's end is completed from the next
  // unit when that one follows on the volume.
  bool ClaimUnit(const uint8_t* data, uint32_t size, uint64_t offset) {
    // Asked of every unit of free space: most hold nothing any search wants
    // (no record start, no folder start, no entry set), and no record goes
    // on into them.
    if (!m_carryWant && !MayHoldStructures(data, size)) return false;
    return ClaimUnitSlow(data, size, offset);
  }
  // An NTFS volume now: its $MFT's clusters past the records it initialized
  // still hold the old MFT's records where a quick format put the new MFT
  // over the old one. Read and searched here (they are not free units).
  void SearchMftTail(ScanReporter* reporter);
  // Lists the old files in results. access: the allocation now (the units
  // the signature scan read); null when nothing tells, and every state is
  // unknown. Returns the number of files listed.
  uint64_t ListFiles(ScanResults& results, CVolumeAccess* access);

  const OldNtfsRecords& NtfsRecords() const { return m_ntfs; }
  const std::vector<OldExfatSet>& ExfatSets() const { return m_exfatSets; }
  const OldFatFolders* FatFolders() const { return m_fat.get(); }

 private:
  bool ClaimUnitSlow(const uint8_t* data, uint32_t size, uint64_t offset);
  // A quick look at each sector's first bytes: an NTFS record or FAT folder
  // start, an entry that may begin FAT folder entries, an exFAT file entry
  // followed by a stream extension. False when the unit holds none.
  bool MayHoldStructures(const uint8_t* data, uint32_t size) const {
    for (uint32_t at = 0; at + 512 <= size; at += 512) {
      const uint8_t* s = data + at;
      if (s[0] == 'F' || s[0] == '.') return true;
      if (m_fat && s[0] != 0 &&
          (s[11] == 0x0F ? s[26] == 0 && s[27] == 0 : (s[11] & 0xC8) == 0 && (s[12] & 0xE7) == 0))
        return true;
      for (uint32_t e = 0; e < 512; e += 32)
        if ((s[e] & 0x7F) == 0x05 && (e + 32 == 512 || (s[e + 32] & 0x7F) == 0x40)) return true;
    }
    return false;
  }
  void ClaimRecords(const uint8_t* data, uint32_t size, uint64_t offset, bool* claimed);
  void ClaimExfatSets(const uint8_t* data, uint32_t size, uint64_t offset, bool* claimed);
  uint32_t OldNtfsClusterSize() const;
  uint64_t ListExfatFiles(ScanResults& results, const class AllocationNow& now);
  bool InferExfatGeometry();

  VolumeHandle m_source;
  OldNtfsRecords m_ntfs;
  // A record whose start lay in the last unit: its bytes so far, and the
  // volume offset its next byte must come from.
  std::vector<uint8_t> m_carry;
  uint32_t m_carryWant = 0;
  uint64_t m_carryNext = 0, m_carryStart = 0;
  // The exFAT geometry now (when the volume is exFAT): old entry sets are
  // placed in it, as a quick format keeps it. On another volume it is found
  // from the sets (InferExfatGeometry).
  uint64_t m_heapOffset = 0;
  uint32_t m_exfatClusterSize = 0;
  std::vector<OldExfatSet> m_exfatSets;
  uint64_t m_exfatDropped = 0;
  static constexpr size_t kMaxExfatRoots = 64;
  std::vector<uint64_t> m_exfatRoots;  // where old allocation bitmap entries lie
  std::unique_ptr<OldFatFolders> m_fat;
  uint32_t m_placeholders = 0;  // made-up folder names given: dir1, dir2, ...
};

}  // namespace tavrin
