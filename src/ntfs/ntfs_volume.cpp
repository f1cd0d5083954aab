#include "ntfs/ntfs_volume.h"

#include <algorithm>
#include <cstring>

#include "ntfs/file_name.h"
#include "ntfs/layout.h"
#include "platform/drive_table.h"
#include "platform/partitions_search.h"
#include "platform/text.h"

namespace tavrin {

using namespace ntfs;

namespace {

// Record and index sizes: v > 0 counts clusters, v <= 0 is a power of two.
uint64_t SizeFromBootByte(int8_t v, uint64_t clusterSize) {
  if (v > 0) return static_cast<uint64_t>(v) * clusterSize;
  if (-v >= 31) return 0;
  return uint64_t(1) << -v;
}

bool IsPowerOfTwo(uint64_t v) { return v && !(v & (v - 1)); }

}  // namespace

CNTFSVolume::CNTFSVolume(char driveLetter) {
  if (!((driveLetter >= 'A' && driveLetter <= 'Z') || (driveLetter >= 'a' && driveLetter <= 'z'))) {
    m_error = "not a drive letter";
    return;
  }
  m_hVolume = OpenDrive(driveLetter, &m_error);
  if (m_hVolume) Open();
}

CNTFSVolume::CNTFSVolume(VolumeHandle volume) : m_hVolume(std::move(volume)) {
  if (m_hVolume) Open();
}

CNTFSVolume::~CNTFSVolume() = default;

bool CNTFSVolume::ParseBootSector(const uint8_t* boot) {
  ByteSpan b(boot, 512);
  m_sectorSize = Le16Or(b, kBootBytesPerSector);
  if (m_sectorSize < 256 || m_sectorSize > 4096 || !IsPowerOfTwo(m_sectorSize)) {
    m_error = "NTFS boot sector: bytes per sector " + std::to_string(m_sectorSize) + " is not usable";
    return false;
  }
  uint8_t spc = b[kBootSectorsPerCluster];
  // Values above 0x80 give the cluster size as a negative power of two.
  m_sectorsPerCluster = spc <= 0x80 ? spc : (256 - spc < 24 ? 1u << (256 - spc) : 0);
  if (m_sectorsPerCluster == 0 || !IsPowerOfTwo(m_sectorsPerCluster) ||
      uint64_t(m_sectorsPerCluster) * m_sectorSize > (1u << 21)) {
    m_error = "NTFS boot sector: sectors per cluster " + std::to_string(spc) + " is not usable";
    return false;
  }
  m_clusterSize = m_sectorsPerCluster * m_sectorSize;
  m_totalSectors = Le64Or(b, kBootTotalSectors);
  uint64_t mftCluster = Le64Or(b, kBootMftCluster);
  if (__builtin_mul_overflow(mftCluster, uint64_t(m_clusterSize), &m_mftOffset)) {
    m_error = "NTFS boot sector: the MFT position is out of range";
    return false;
  }
  if (__builtin_mul_overflow(Le64Or(b, kBootMirrorCluster), uint64_t(m_clusterSize), &m_mirrorOffset))
    m_mirrorOffset = 0;
  uint64_t rec = SizeFromBootByte(static_cast<int8_t>(b[kBootClustersPerRecord]), m_clusterSize);
  if (rec < 256 || rec > 65536) {
    m_error = "NTFS boot sector: a file record of " + std::to_string(rec) + " bytes is not usable";
    return false;
  }
  m_fileRecordSize = static_cast<uint32_t>(rec);
  uint64_t idx = SizeFromBootByte(static_cast<int8_t>(b[kBootClustersPerIndex]), m_clusterSize);
  m_indexBlockSize = idx <= (1u << 24) ? static_cast<uint32_t>(idx) : 0;
  return true;
}

void CNTFSVolume::CheckGeometry() {
  // The boot sector's sector count drives the signature scan's cluster loop
  // and bounds the cluster bitmap: it may never claim more than the device
  // holds. A larger claim is a damaged boot sector or an image cut short.
  const uint64_t deviceSectors = m_hVolume->Size() / m_sectorSize;
  if (m_hVolume->Size() == 0) return;  // size unknown: nothing to check against
  if (m_totalSectors > deviceSectors) {
    m_problems.push_back("the NTFS boot sector claims " + std::to_string(m_totalSectors) +
                         " sectors but the device holds " + std::to_string(deviceSectors) +
                         " (the image is cut short or the boot sector is damaged); only the sectors present are read");
    m_totalSectors = deviceSectors;
  } else if (m_totalSectors == 0) {
    m_totalSectors = deviceSectors;
  }
}

void CNTFSVolume::Open() {
  uint8_t boot[512];
  if (!m_hVolume->ReadExact(0, boot, sizeof boot)) {
    m_error = "cannot read the boot sector";
  } else if (std::memcmp(boot + kBootOemId, "NTFS    ", 8) != 0) {
    m_error = "not an NTFS volume";
  } else if (ParseBootSector(boot)) {
    m_hasNtfsBoot = true;
  }
  if (m_hVolume->Size() != 0 && m_hasNtfsBoot && m_mftOffset >= m_hVolume->Size()) {
    m_hasNtfsBoot = false;
    m_error = "the MFT lies beyond the end of the volume (is the image cut short?)";
  }
  if (!m_hasNtfsBoot) {
    // The first sector is not usable: the backup at the volume's last sector,
    // when it holds an NTFS boot sector whose MFT is where it says.
    uint64_t at = 0;
    auto backup = FindBackupBootSector(*m_hVolume, &at);
    uint8_t copy[512];
    if (!backup || backup->fsName != "NTFS" || !m_hVolume->ReadExact(at, copy, sizeof copy)) return;
    const std::string why = m_error;
    m_error.clear();
    if (!ParseBootSector(copy)) return;
    m_hasNtfsBoot = true;
    m_bootAt = at;
    m_bootDamage = why;
  }
  CheckGeometry();

  {
    CFileRecord volRecord(this);
    volRecord.m_attrMask = kMaskVolume;
    if (!volRecord.ReadRecord(kVolumeRecord)) {
      m_error = "the volume record ($Volume) cannot be read";
      return;
    }
    volRecord.ParseAttributes();
    auto* info = volRecord.FirstAttr<CAttr_VolInfo>(kTypeVolInfo);
    if (!info) {
      m_error = "the volume record has no version information";
      return;
    }
    m_version = info->Version();
  }
  if (m_version < 0x0300) {
    m_error = "NTFS version " + std::to_string(m_version >> 8) + "." + std::to_string(m_version & 0xFF) +
              " is not supported (3.0 or later is needed)";
    return;
  }
  m_isNtfs = 1;
  m_mftRecord = std::make_unique<CFileRecord>(this);
  m_mftRecord->m_attrMask = kMaskData;
  if (m_mftRecord->ReadRecord(kMftRecord)) m_mftRecord->ParseAttributes();
  m_mftData = m_mftRecord->FindDataAttribute();
  if (m_mftRecord->m_fromMirror) {
    const char* why = RecordProblemText(m_mftRecord->m_mainStatus);
    m_mftFromMirror = std::string("damaged (") + (why ? why : "unreadable") + ")";
  } else if (!m_mftData && m_mirrorOffset) {
    // Record 0 reads, but names no MFT data: its copy may.
    auto copy = std::make_unique<CFileRecord>(this);
    copy->m_attrMask = kMaskData;
    if (copy->ReadRecordFrom(kMftRecord, true)) copy->ParseAttributes();
    if (copy->FindDataAttribute()) {
      m_mftRecord = std::move(copy);
      m_mftData = m_mftRecord->FindDataAttribute();
      m_mftFromMirror = "damaged (it has no data attribute)";
    }
  }
  if (!m_mftData) {
    m_mftRecord.reset();
    m_error = "the MFT has no data attribute";
  }
  m_mftWindowStart = 0;
  m_mftWindowLength = 0;
  if (m_mftData) {
    uint64_t size = m_mftData->GetDataSize();
    m_mftWindowCapacity = static_cast<uint32_t>(std::min<uint64_t>(kMftWindowSize, std::max<uint64_t>(size, m_fileRecordSize)));
    m_mftWindow.Reset(m_mftWindowCapacity);
    uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(m_mftWindowCapacity, size));
    uint32_t got = 0;
    if (m_mftData->ReadAttrData(0, m_mftWindow.data(), len, &got)) m_mftWindowLength = got;
    uint64_t claimed = size / m_fileRecordSize, present = RecordCount();
    uint64_t beyond = 0;  // MFT clusters past the end of the device
    const uint64_t deviceClusters = m_hVolume->Size() / m_clusterSize;
    if (m_hVolume->Size() != 0)
      if (auto* nr = dynamic_cast<const CAttrNonResident*>(m_mftData))
        for (const tagDataRun_Entry& r : nr->m_runs) {
          if (r.lcn < 0) continue;
          uint64_t first = static_cast<uint64_t>(r.lcn);
          uint64_t end = first + r.clusterCount < first ? UINT64_MAX : first + r.clusterCount;
          if (end > deviceClusters) beyond += end - std::max(first, deviceClusters);
        }
    if (present < claimed)
      m_problems.push_back("the MFT claims " + std::to_string(claimed) + " records but only " + std::to_string(present) +
                           " can be on the device (the image is cut short or record 0 is damaged)");
    else if (beyond)
      m_problems.push_back(std::to_string(beyond) +
                           " clusters of the MFT lie past the end of the device (the image is cut short): "
                           "the records there are lost");
  }
}

uint64_t CNTFSVolume::RecordCount() const {
  if (!m_mftData || m_fileRecordSize == 0) return 0;
  uint64_t bytes = m_mftData->GetDataSize();
  // A damaged size must not send the harvest through billions of records
  // that are not there: the MFT holds no more than its runs map, and no more
  // than the device holds.
  if (auto* nr = dynamic_cast<const CAttrNonResident*>(m_mftData)) {
    uint64_t clusters = 0;
    for (const tagDataRun_Entry& r : nr->m_runs)
      if (__builtin_add_overflow(clusters, r.clusterCount, &clusters)) clusters = UINT64_MAX;
    uint64_t mapped;
    if (!__builtin_mul_overflow(clusters, uint64_t(m_clusterSize), &mapped)) bytes = std::min(bytes, mapped);
  }
  if (m_hVolume && m_hVolume->Size() != 0) bytes = std::min(bytes, m_hVolume->Size());
  return bytes / m_fileRecordSize;
}

bool CNTFSVolume::ReadRecordFromMft(uint64_t n, uint8_t* buffer) {
  if (!m_mftData) return false;
  uint64_t pos;
  if (__builtin_mul_overflow(n, uint64_t(m_fileRecordSize), &pos)) return false;
  if (pos < m_mftWindowStart || pos + m_fileRecordSize > m_mftWindowStart + m_mftWindowLength) {
    // Inside a window that could not be read whole: one record at a time.
    if (pos >= m_mftBadWindowStart && pos < m_mftBadWindowEnd) return ReadRecordDirect(n, buffer);
    // A record looked up out of the order of a walk (a parent folder's)
    // is read alone: the window stays where the walk goes on. Two in a row
    // start a walk of their own.
    const uint64_t end = m_mftWindowStart + m_mftWindowLength;
    const bool onward = m_mftWindowLength == 0 || (pos >= end && pos - end < m_mftWindowCapacity) ||
                        (m_mftLastAlone != ~uint64_t(0) && n == m_mftLastAlone + 1);
    if (!onward) {
      m_mftLastAlone = n;
      return ReadRecordDirect(n, buffer);
    }
    m_mftLastAlone = ~uint64_t(0);
    uint64_t size = m_mftData->GetDataSize();
    if (pos >= size) return false;
    uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(m_mftWindowCapacity, size - pos));
    uint32_t got = 0;
    m_mftWindowStart = pos;
    m_mftWindowLength = 0;
    if (!m_mftData->ReadAttrData(pos, m_mftWindow.data(), len, &got)) {
      // One bad sector must not cost every record that shares its window:
      // the records of this span are read singly from now on.
      m_mftBadWindowStart = pos;
      m_mftBadWindowEnd = pos + len;
      return ReadRecordDirect(n, buffer);
    }
    m_mftWindowLength = got;
    if (pos + m_fileRecordSize > m_mftWindowStart + m_mftWindowLength) return false;
  }
  std::memcpy(buffer, m_mftWindow.data() + (pos - m_mftWindowStart), m_fileRecordSize);
  return true;
}

bool CNTFSVolume::ReadRecordDirect(uint64_t n, uint8_t* buffer) const {
  uint64_t pos;
  if (!m_mftData || __builtin_mul_overflow(n, uint64_t(m_fileRecordSize), &pos)) return false;
  auto* nr = dynamic_cast<const CAttrNonResident*>(m_mftData);
  if (!nr) {
    uint32_t got = 0;  // a resident MFT: copied out of record 0, no shared state
    return m_mftData->ReadAttrData(pos, buffer, m_fileRecordSize, &got) && got == m_fileRecordSize;
  }
  // Straight through the MFT's runs to positioned reads of the device, with
  // no buffer of the volume's own: file-data objects on several threads may
  // read records at once.
  uint64_t end;
  if (__builtin_add_overflow(pos, uint64_t(m_fileRecordSize), &end) || end > nr->GetDataSize()) return false;
  const uint64_t init = nr->GetInitializedSize();
  const uint64_t cs = m_clusterSize;
  for (uint64_t at = pos; at < end;) {
    uint64_t piece = std::min(end - at, cs - at % cs);
    uint8_t* out = buffer + (at - pos);
    if (at >= init) {
      std::memset(out, 0, piece);  // past the valid data length: zeros, as NTFS reads it
    } else {
      piece = std::min(piece, init - at);
      uint64_t vcn = at / cs;
      const size_t r = nr->RunOf(vcn);
      if (r == nr->m_runs.size()) return false;
      const tagDataRun_Entry& run = nr->m_runs[r];
      if (run.lcn == -1) {
        std::memset(out, 0, piece);
      } else {
        uint64_t lcn = static_cast<uint64_t>(run.lcn) + (vcn - run.firstVcn), off;
        if (__builtin_mul_overflow(lcn, cs, &off) || __builtin_add_overflow(off, at % cs, &off) ||
            !m_hVolume->ReadExact(off, out, piece))
          return false;
      }
    }
    at += piece;
  }
  return true;
}

uint64_t CNTFSVolume::RecordPosition(uint64_t n) const {
  uint64_t pos, off;
  if (__builtin_mul_overflow(n, uint64_t(m_fileRecordSize), &pos)) return 0;
  auto* nr = dynamic_cast<const CAttrNonResident*>(m_mftData);
  if (n < kFirstUserRecord || !nr) {
    // The first records are read at the MFT's own start.
    if (n >= kFirstUserRecord || __builtin_add_overflow(pos, m_mftOffset, &off)) return 0;
    return off;
  }
  const uint64_t cs = m_clusterSize, vcn = pos / cs;
  const size_t r = nr->RunOf(vcn);
  if (r == nr->m_runs.size() || nr->m_runs[r].lcn < 0) return 0;
  uint64_t lcn = static_cast<uint64_t>(nr->m_runs[r].lcn) + (vcn - nr->m_runs[r].firstVcn);
  if (__builtin_mul_overflow(lcn, cs, &off) || __builtin_add_overflow(off, pos % cs, &off)) return 0;
  return off;
}

// ---- records ----

CFileRecord::CFileRecord(CNTFSVolume* volume) : m_volume(volume) {}

CFileRecord::~CFileRecord() { EmptyLists(); }

void CFileRecord::EmptyLists() {
  // The attribute-list objects go last: attributes gathered through them
  // point into the extension records they own.
  const int attrListSlot = (kTypeAttrList >> 4) - 1;
  for (int i = kAttrListCount - 1; i >= 0; --i)
    if (i != attrListSlot) m_attrLists[i].RemoveAll();
  m_attrLists[attrListSlot].RemoveAll();
}

const char* RecordProblemText(RecordRead status) {
  switch (status) {
    case RecordRead::kOk:
    case RecordRead::kEmpty: return nullptr;
    case RecordRead::kUnreadable: return "unreadable (device error, or past the end of an image cut short)";
    case RecordRead::kNoSignature: return "not a record (no FILE signature)";
    case RecordRead::kMarkedBad: return "marked bad by a disk check";
    case RecordRead::kBadUpdateSequence: return "torn record (update sequence outside the record)";
    case RecordRead::kTorn: return "torn record (fixup mismatch)";
  }
  return nullptr;
}

bool CFileRecord::ReadRecord(uint64_t n) {
  m_fromMirror = false;
  if (ReadRecordFrom(n, false)) return true;
  // The first records have a copy in $MFTMirr: a damaged record 0 would
  // otherwise cost the whole MFT.
  if (n >= kMirroredRecords || !m_volume->m_mirrorOffset || m_bypassWindow) return false;
  const RecordRead mainStatus = m_readStatus;
  if (!ReadRecordFrom(n, true)) {
    m_readStatus = mainStatus;
    return false;
  }
  m_fromMirror = true;
  m_mainStatus = mainStatus;
  return true;
}

bool CFileRecord::ReadRecordFrom(uint64_t n, bool mirror) {
  EmptyLists();
  m_hasRecord = false;
  m_readStatus = RecordRead::kUnreadable;
  const uint32_t size = m_volume->m_fileRecordSize;
  if (size < kRecHeaderMin) {
    m_recordNumber = ~uint64_t(0);
    return false;
  }
  m_record.resize(size);
  bool ok;
  if (m_volume->m_recordPlaces) {
    // Only the records found where they lie; nothing else is guessed at.
    auto it = m_volume->m_recordPlaces->find(n);
    ok = it != m_volume->m_recordPlaces->end() && m_volume->m_hVolume && it->second.size >= kRecHeaderMin;
    if (ok) {
      m_record.resize(it->second.size);
      ok = m_volume->m_hVolume->ReadExact(it->second.position, m_record.data(), it->second.size);
    }
  } else if (n >= kFirstUserRecord && m_volume->m_mftData) {
    ok = m_bypassWindow ? m_volume->ReadRecordDirect(n, m_record.data())
                        : m_volume->ReadRecordFromMft(n, m_record.data());
  } else {
    uint64_t off;
    ok = !__builtin_mul_overflow(n, uint64_t(size), &off) &&
         !__builtin_add_overflow(off, mirror ? m_volume->m_mirrorOffset : m_volume->m_mftOffset, &off) &&
         m_volume->m_hVolume->ReadExact(off, m_record.data(), size);
  }
  if (!ok) {
    m_recordNumber = ~uint64_t(0);
    return false;
  }
  m_recordNumber = n;
  m_readStatus = ApplyUpdateSequence(m_record.data(), static_cast<uint32_t>(m_record.size()));
  m_hasRecord = m_readStatus == RecordRead::kOk;
  return m_hasRecord;
}

RecordRead ApplyUpdateSequence(uint8_t* record, uint32_t size) {
  ByteSpan rec(record, size);
  if (size < kRecHeaderMin) return RecordRead::kNoSignature;
  if (std::memcmp(record, "FILE", 4) != 0) {
    static const uint8_t kZero[4] = {};
    return std::memcmp(record, "BAAD", 4) == 0   ? RecordRead::kMarkedBad
           : std::memcmp(record, kZero, 4) == 0 ? RecordRead::kEmpty
                                                 : RecordRead::kNoSignature;
  }
  // The update sequence protects the last two bytes of every 512-byte block.
  uint32_t usa = Le16Or(rec, kRecUsaOffset);
  uint32_t blocks = size / kFixupStride;
  if (usa + 2ull + 2ull * blocks > size) return RecordRead::kBadUpdateSequence;
  uint16_t usn = Le16Or(rec, usa);
  for (uint32_t i = 0; i < blocks; ++i) {
    uint32_t pos = (i + 1) * kFixupStride - 2;
    if (Le16Or(rec, pos) != usn) return RecordRead::kTorn;
  }
  for (uint32_t i = 0; i < blocks; ++i) {
    uint32_t pos = (i + 1) * kFixupStride - 2;
    record[pos] = record[usa + 2 + 2 * i];
    record[pos + 1] = record[usa + 3 + 2 * i];
  }
  return RecordRead::kOk;
}

CSList<CAttrBase>& CFileRecord::Attrs(uint32_t type) {
  if (type & 0x0F || type < 0x10 || type > kAttrListCount * 0x10) return m_noAttrs;
  return m_attrLists[(type >> 4) - 1];
}

uint16_t CFileRecord::Flags() const { return Le16Or(Bytes(), kRecFlags); }
uint16_t CFileRecord::SequenceNumber() const { return Le16Or(Bytes(), kRecSequence); }
uint64_t CFileRecord::BaseRecord() const { return Le64Or(Bytes(), kRecBaseRecord) & 0xFFFFFFFFFFFFull; }

bool CFileRecord::ParseAttributes() {
  EmptyLists();
  m_encrypted = false;
  if (!m_hasRecord) return false;
  ByteSpan rec(m_record);
  uint64_t off = Le16Or(rec, kRecFirstAttr);
  // Every attribute is at least 16 bytes, so the walk ends within size/16 steps.
  for (;;) {
    auto type = Le32(rec, off + kAttrType);
    if (!type || *type == kAttrEnd) return true;
    auto len = Le32(rec, off + kAttrLength);
    if (!len || *len < 0x10 || !InBounds(rec, off, *len)) return true;
    // Every attribute type is a multiple of 0x10. Any other value would share
    // a list with a real type (0x31 with $FILE_NAME) without being one, and
    // the queries read the list's members as that type: pass over it.
    if (*type & 0x0F) {
      off += *len;
      continue;
    }
    uint32_t idx = (*type >> 4) - 1;
    uint32_t bit = 1u << (idx % 32);
    if (m_attrMask & bit) {
      if (idx >= 16) return false;
      std::unique_ptr<CAttrBase> attr = CreateAttribute(rec.subspan(off, *len), this);
      if (!attr) return false;
      m_attrLists[idx].Append(std::move(attr));
      // An encrypted file's bytes cannot be read back: the parse fails, and
      // m_encrypted tells the caller why. A folder only marks its new files
      // encrypted; its own name and place are readable. Compressed files are
      // read through their compression units.
      if (auto* si = FirstAttr<CAttr_StdInfo>(kTypeStdInfo)) {
        if ((si->FileAttributes() & kFlagEncrypted) && !(Flags() & kRecFlagDirectory)) {
          m_encrypted = true;
          return false;
        }
      }
    }
    off += *len;
  }
}

int CFileRecord::GetFileName(std::string* name) {
  for (CAttrBase* a : Attrs(kTypeFileName)) {
    auto* fn = static_cast<CAttr_FileName*>(a);
    if (fn->m_nameLength > 0 && fn->NameSpace() != kNameSpaceDos) {
      *name = fn->Name();
      return fn->m_nameLength;
    }
  }
  name->clear();
  return 0;
}

uint64_t CFileRecord::GetFileSize() {
  auto* fn = FirstAttr<CAttr_FileName>(kTypeFileName);
  return fn ? fn->DataSize() : 0;
}

uint64_t CFileRecord::GetParentRef() {
  auto* fn = FirstAttr<CAttr_FileName>(kTypeFileName);
  return fn ? fn->ParentRef() : 0;
}

uint64_t CFileRecord::GetFileTime() {
  auto* si = FirstAttr<CAttr_StdInfo>(kTypeStdInfo);
  if (!si) return 0;
  return FileTimeToLocal(si->ModifiedTime());
}

CAttrBase* CFileRecord::FindDataAttribute(std::u16string_view stream) {
  // The stream's first extent (VCN 0) carries the sizes. Extents gathered
  // from extension records may stand ahead of it in the list.
  auto other = [stream](CAttrBase* a) { return a->StreamName() != stream; };
  CAttrBase* first = nullptr;
  CAttrNonResident* head = nullptr;
  for (CAttrBase* a : Attrs(kTypeData)) {
    if (other(a)) continue;
    if (!first) first = a;
    if (a->m_header[0x08] != 0) {
      auto* nr = static_cast<CAttrNonResident*>(a);
      if (nr->FirstVcn() == 0 && !head) head = nr;
    } else if (!head) {
      return a;  // a resident stream has no extents
    }
  }
  if (!head) return first;
  if (!head->m_extentsMerged) {
    head->m_extentsMerged = true;
    // Later extents in VCN order; a bounded pass per extent.
    for (bool grew = true; grew;) {
      grew = false;
      uint64_t before = head->ExtentClusters();
      for (CAttrBase* a : Attrs(kTypeData)) {
        if (a == head || other(a) || a->m_header[0x08] == 0) continue;
        head->AppendExtent(*static_cast<CAttrNonResident*>(a));
      }
      grew = head->ExtentClusters() != before;
    }
  }
  return head;
}

}  // namespace tavrin
