// An NTFS volume opened read-only, its boot-sector geometry, and MFT records
// read by number with their update sequence applied.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ntfs/attribute.h"
#include "ntfs/slist.h"
#include "platform/byte_source.h"
#include "platform/page_buffer.h"

namespace tavrin {

class CFileRecord;

class CNTFSVolume {
 public:
  explicit CNTFSVolume(char driveLetter);
  explicit CNTFSVolume(VolumeHandle volume);
  virtual ~CNTFSVolume();
  CNTFSVolume(const CNTFSVolume&) = delete;
  CNTFSVolume& operator=(const CNTFSVolume&) = delete;

  // Copies one record's raw bytes out of the MFT's data through the window.
  bool ReadRecordFromMft(uint64_t recordNumber, uint8_t* buffer);
  // The same without the window: one small read of the MFT's data. Touches
  // no state of the volume, so threads may call it at once.
  bool ReadRecordDirect(uint64_t recordNumber, uint8_t* buffer) const;
  // Where a record's first byte lies on the volume, for telling the user;
  // 0 when the MFT's runs do not place it.
  uint64_t RecordPosition(uint64_t recordNumber) const;
  // Number of records the MFT's data holds; 0 without an MFT data attribute.
  uint64_t RecordCount() const;
  // Clusters of the volume, as far as the device holds them.
  uint64_t ClusterCount() const { return m_sectorsPerCluster ? m_totalSectors / m_sectorsPerCluster : 0; }

  uint16_t m_sectorSize = 0;
  uint32_t m_clusterSize = 0;
  uint64_t m_totalSectors = 0;
  uint32_t m_sectorsPerCluster = 0;
  uint32_t m_fileRecordSize = 0;
  uint32_t m_indexBlockSize = 0;
  uint64_t m_mftOffset = 0;
  uint64_t m_mirrorOffset = 0;  // $MFTMirr: copies of records 0-3, read when those are damaged
  // Where the boot sector in use lies: 0, or its backup's place when the
  // first sector was not usable.
  uint64_t m_bootAt = 0;
  std::string m_bootDamage;     // why the first sector was not used
  // Why record 0 of the MFT was read from $MFTMirr; empty when it was not.
  std::string m_mftFromMirror;
  VolumeHandle m_hVolume;
  int m_isNtfs = 0;
  uint16_t m_version = 0;
  std::unique_ptr<CFileRecord> m_mftRecord;
  CAttrBase* m_mftData = nullptr;
  // Up to 16 MiB of the MFT's data; no larger than the MFT itself. Left
  // uninitialised: only the bytes a read filled are ever used.
  PageBuffer m_mftWindow;
  uint32_t m_mftWindowCapacity = 0;
  uint64_t m_mftLastAlone = ~uint64_t(0);  // the last record read outside the window's walk
  uint64_t m_mftWindowStart = 0;
  uint64_t m_mftWindowLength = 0;  // bytes of the window that hold MFT data
  // MFT bytes whose window read failed (a bad sector in it); records there
  // are read one by one.
  uint64_t m_mftBadWindowStart = 0;
  uint64_t m_mftBadWindowEnd = 0;
  // Why the volume is not usable as NTFS, for messages; empty when it is.
  std::string m_error;
  // True when the boot sector said NTFS (the volume is NTFS, maybe unusable).
  bool m_hasNtfsBoot = false;
  // What is wrong with a volume that is read all the same (a boot sector that
  // claims more than the device holds, an MFT that reaches past its end), one
  // sentence each, for the scan's problem list. The result is incomplete.
  std::vector<std::string> m_problems;
  // Deleted files the harvest passed over because they are encrypted: their
  // bytes cannot be read back, but the user is told how many there were.
  uint64_t m_encryptedFiles = 0;
  // An old volume met in free space has no MFT to look records up in: where
  // its extension records were found, by record number (null: none), so an
  // attribute list can be followed there.
  struct RecordPlace {
    uint64_t position;
    uint32_t size;
  };
  std::shared_ptr<const std::unordered_map<uint64_t, RecordPlace>> m_recordPlaces;

 private:
  void Open();
  void CheckGeometry();
  bool ParseBootSector(const uint8_t* boot);
};

// What reading one MFT record found: the record, or why there is none.
enum class RecordRead {
  kOk,
  kUnreadable,         // the device or image gave no bytes there
  kEmpty,              // never used: zeros where the signature goes
  kNoSignature,        // bytes, but no record signature
  kMarkedBad,          // a disk check marked it bad ("BAAD")
  kBadUpdateSequence,  // its update sequence lies outside the record
  kTorn,               // a sector of it was written without the others
};
// The problem to tell the user, or null when the outcome is none (kOk, kEmpty).
const char* RecordProblemText(RecordRead status);
// Checks a record's signature and update sequence and puts the protected
// bytes back in place; the bytes are changed only when the answer is kOk.
RecordRead ApplyUpdateSequence(uint8_t* record, uint32_t size);

class CFileRecord {
 public:
  explicit CFileRecord(CNTFSVolume* volume);
  virtual ~CFileRecord();
  CFileRecord(const CFileRecord&) = delete;
  CFileRecord& operator=(const CFileRecord&) = delete;

  // False when there is no usable record; m_readStatus says why.
  // Records 0-3 whose own copy is damaged are read from $MFTMirr.
  bool ReadRecord(uint64_t recordNumber);
  // One copy only: the MFT's own (mirror false) or $MFTMirr's.
  bool ReadRecordFrom(uint64_t recordNumber, bool mirror);
  bool ParseAttributes();

  uint16_t Flags() const;
  uint16_t SequenceNumber() const;
  // The base record an extension record belongs to; 0 for a base record.
  uint64_t BaseRecord() const;
  bool HasRecord() const { return m_hasRecord; }
  ByteSpan Bytes() const { return ByteSpan(m_record.data(), m_hasRecord ? m_record.size() : 0); }

  // The preferred name (first non-DOS name) in UTF-8; returns its length in
  // UTF-16 units, 0 when there is no usable name.
  int GetFileName(std::string* name);
  uint64_t GetFileSize();
  uint64_t GetParentRef();
  // Modification time of the standard information, in local time; 0 without.
  uint64_t GetFileTime();
  // The unnamed data stream, or the named one (an alternate data stream)
  // whose UTF-16 name is `stream`; null when there is none.
  CAttrBase* FindDataAttribute(std::u16string_view stream = {});

  // The attributes of one type (kTypeFileName, ...) the record holds, as far
  // as m_attrMask gathered them.
  CSList<CAttrBase>& Attrs(uint32_t type);
  template <typename T>
  T* FirstAttr(uint32_t type) {
    return static_cast<T*>(Attrs(type).First());
  }
  // The lists by slot: slot i holds type (i + 1) * 0x10 and is bit i of
  // m_attrMask, for code that moves lists along a mask.
  static constexpr int kAttrListCount = 16;
  CSList<CAttrBase>& ListAt(int slot) { return m_attrLists[slot]; }

  CNTFSVolume* m_volume;
  std::vector<uint8_t> m_record;
  bool m_hasRecord = false;
  uint64_t m_recordNumber = ~uint64_t(0);
  RecordRead m_readStatus = RecordRead::kUnreadable;
  uint32_t m_attrMask = 0xFFFFFFFF;
  CSList<CAttrBase> m_attrLists[kAttrListCount];
  CSList<CAttrBase> m_noAttrs;  // what Attrs answers for a type no slot holds
  // Extension records read for an attribute list do not gather lists of
  // their own, so a crafted list cannot recurse.
  bool m_isExtension = false;
  // Read every record straight from the volume, not through the MFT window:
  // the read-back must see a record as it is now, not as the scan cached it.
  bool m_bypassWindow = false;
  // The last ParseAttributes failed because the file is encrypted.
  bool m_encrypted = false;
  // The record was read from $MFTMirr; m_mainStatus says what its own copy was.
  bool m_fromMirror = false;
  RecordRead m_mainStatus = RecordRead::kOk;

 private:
  void EmptyLists();
};

}  // namespace tavrin
