#include "ntfs/attribute.h"

#include <algorithm>
#include <cstring>

#include "ntfs/file_name.h"
#include "ntfs/layout.h"
#include "ntfs/ntfs_volume.h"
#include "platform/text.h"

#include <type_traits>

namespace tavrin {

using namespace ntfs;

bool DecodeDataRuns(ByteSpan runList, uint64_t maxVcn, std::vector<tagDataRun_Entry>* runs) {
  size_t pos = 0;
  int64_t lcn = 0;
  uint64_t vcn = 0;
  while (pos < runList.size()) {
    uint8_t h = runList[pos];
    if (h == 0) return true;
    unsigned lenSize = h & 0x0F, offSize = h >> 4;
    if (lenSize > 8 || offSize > 8) return true;
    auto length = LeN(runList, pos + 1, lenSize);
    auto offset = LeSignedN(runList, pos + 1 + lenSize, offSize);
    if (!length || !offset) return true;  // the list is cut off: keep what we have
    if (*length >> 63) return true;
    // A zero-length run would describe nothing and make lastVcn wrap.
    if (*length == 0) return true;
    int64_t next;
    if (__builtin_add_overflow(lcn, *offset, &next) || next < 0) return false;
    lcn = next;
    tagDataRun_Entry e;
    e.lcn = offSize == 0 ? -1 : lcn;
    e.clusterCount = *length;
    e.firstVcn = vcn;
    if (__builtin_add_overflow(vcn, *length - 1, &e.lastVcn) || e.lastVcn > maxVcn) {
      runs->clear();
      return false;
    }
    vcn = e.lastVcn + 1;
    runs->push_back(e);
    pos += 1 + lenSize + offSize;
  }
  return true;
}

CAttrBase::CAttrBase(ByteSpan header, CFileRecord* record)
    : m_header(header),
      m_sectorSize(record->m_volume->m_sectorSize),
      m_clusterSize(record->m_volume->m_clusterSize),
      m_indexBlockSize(record->m_volume->m_indexBlockSize),
      m_hVolume(record->m_volume->m_hVolume.get()),
      m_fileRecord(record) {}

// ---- resident ----

CAttrResident::CAttrResident(ByteSpan header, CFileRecord* record) : CAttrBase(header, record) {
  // The factory has checked that the value lies inside the attribute.
  m_valueLength = Le32Or(header, kAttrValueLength);
  m_value = header.subspan(Le16Or(header, kAttrValueOffset), m_valueLength);
}

uint64_t CAttrResident::GetDataSize(uint64_t* allocSize) const {
  if (allocSize) *allocSize = m_valueLength;
  return m_valueLength;
}

bool CAttrResident::ReadAttrData(uint64_t offset, uint8_t* buffer, uint32_t length, uint32_t* actual) {
  *actual = 0;
  if (length == 0) return true;
  if (offset >= m_valueLength) return false;
  uint32_t n = std::min<uint64_t>(length, m_valueLength - offset);
  std::memcpy(buffer, m_value.data() + offset, n);
  *actual = n;
  return true;
}

// ---- non-resident ----

CAttrNonResident::CAttrNonResident(ByteSpan header, CFileRecord* record) : CAttrBase(header, record) {
  m_runsOk = ParseDataRuns() ? 1 : 0;
}

uint64_t CAttrNonResident::ExtentClusters() const {
  uint64_t first = Le64Or(m_header, kAttrFirstVcn), last = Le64Or(m_header, kAttrLastVcn);
  if (last < first || last - first == UINT64_MAX) return m_extraClusters;
  return last - first + 1 + m_extraClusters;
}

void CAttrNonResident::AppendExtent(const CAttrNonResident& later) {
  // Only an extent that starts exactly where the covered range ends joins,
  // so the merged runs stay one gap-free row of VCNs.
  uint64_t start = FirstVcn() + ExtentClusters();
  if (later.FirstVcn() != start || !later.m_runsOk) return;
  for (tagDataRun_Entry e : later.m_runs) {
    e.firstVcn += start - FirstVcn();
    e.lastVcn += start - FirstVcn();
    m_runs.push_back(e);
  }
  m_extraClusters += later.ExtentClusters();
}

bool CAttrNonResident::ParseDataRuns() {
  m_runs.clear();
  uint16_t runsOffset = Le16Or(m_header, kAttrRunsOffset);
  uint64_t first = Le64Or(m_header, kAttrFirstVcn), last = Le64Or(m_header, kAttrLastVcn);
  if (last < first) {
    // An empty extent (last VCN below first) holds no runs.
    return U8Or(m_header, runsOffset) == 0;
  }
  return DecodeDataRuns(m_header.subspan(std::min<size_t>(runsOffset, m_header.size())), last - first, &m_runs);
}

uint64_t CAttrNonResident::GetDataSize(uint64_t* allocSize) const {
  if (allocSize) *allocSize = Le64Or(m_header, kAttrAllocSize);
  return Le64Or(m_header, kAttrDataSize);
}

bool CAttrNonResident::ReadRawClusters(int64_t lcn, uint64_t count, uint8_t* buffer) {
  uint64_t bytes;
  if (__builtin_mul_overflow(count, uint64_t(m_clusterSize), &bytes)) return false;
  if (lcn == -1) {
    std::memset(buffer, 0, bytes);
    return true;
  }
  uint64_t off;
  if (lcn < 0 || __builtin_mul_overflow(uint64_t(lcn), uint64_t(m_clusterSize), &off)) return false;
  return m_hVolume->ReadExact(off, buffer, bytes);
}

bool CAttrNonResident::ReadVirtualClusters(uint64_t vcn, uint64_t count, uint8_t* buffer, uint64_t bufferSize,
                                           uint64_t* actual) {
  *actual = 0;
  uint64_t extent = ExtentClusters();
  if (vcn > extent || count > extent - vcn) return false;
  if (count > bufferSize / m_clusterSize) return false;
  uint64_t got = 0;
  for (const auto& run : m_runs) {
    if (count == 0) break;
    if (vcn < run.firstVcn || vcn > run.lastVcn) continue;
    uint64_t n = std::min(count, run.lastVcn - vcn + 1);
    int64_t lcn = run.lcn == -1 ? -1 : run.lcn + static_cast<int64_t>(vcn - run.firstVcn);
    if (!ReadRawClusters(lcn, n, buffer)) break;
    got += n;
    count -= n;
    vcn += n;
    buffer += n * m_clusterSize;
  }
  *actual = got * m_clusterSize;
  return true;
}

bool CAttrNonResident::ReadAttrData(uint64_t offset, uint8_t* buffer, uint32_t length, uint32_t* actual) {
  *actual = 0;
  if (length == 0) return true;
  uint64_t dataSize = GetDataSize();
  if (offset > dataSize) return false;
  if (length > dataSize - offset) length = static_cast<uint32_t>(dataSize - offset);
  if (length == 0) return true;
  const uint64_t cs = m_clusterSize;
  uint64_t vcn = offset / cs, r = offset % cs;
  uint64_t got = 0;
  uint32_t remaining = length;
  if (r != 0) {
    if (m_clusterBuffer.size() != cs) m_clusterBuffer.assign(cs, 0);
    if (!ReadVirtualClusters(vcn, 1, m_clusterBuffer.data(), cs, &got) || got != cs) return false;
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(remaining, cs - r));
    std::memcpy(buffer, m_clusterBuffer.data() + r, n);
    buffer += n;
    *actual += n;
    remaining -= n;
    ++vcn;
    if (remaining == 0) return true;
  }
  uint64_t m = remaining / cs;
  if (m > 0) {
    if (!ReadVirtualClusters(vcn, m, buffer, m * cs, &got) || got != m * cs) return false;
    buffer += m * cs;
    *actual += static_cast<uint32_t>(m * cs);
    remaining -= static_cast<uint32_t>(m * cs);
    vcn += m;
    if (remaining == 0) return true;
  }
  if (m_clusterBuffer.size() != cs) m_clusterBuffer.assign(cs, 0);
  if (!ReadVirtualClusters(vcn, 1, m_clusterBuffer.data(), cs, &got) || got != cs) return false;
  std::memcpy(buffer, m_clusterBuffer.data(), remaining);
  *actual += remaining;
  return true;
}

// ---- typed attributes ----

uint64_t CAttr_StdInfo::ModifiedTime() const { return Le64Or(m_value, kSiModified); }
uint32_t CAttr_StdInfo::FileAttributes() const { return Le32Or(m_value, kSiFlags); }

uint16_t CAttr_VolInfo::Version() const {
  if (m_value.size() < 10) return 0;
  return static_cast<uint16_t>(m_value[8] * 256 + m_value[9]);
}

CAttr_VolName::CAttr_VolName(ByteSpan header, CFileRecord* record) : CAttrResident(header, record) {
  m_nameLength = m_valueLength / 2;
  m_name = Utf16LeToUtf8(m_value.first(m_nameLength * 2));
}

template <typename Base>
CAttr_AttrList<Base>::CAttr_AttrList(ByteSpan header, CFileRecord* record) : Base(header, record) {
  CFileRecord* owner = this->m_fileRecord;
  if (owner->m_recordNumber == ~uint64_t(0) || owner->m_isExtension) return;
  uint64_t size = this->GetDataSize();
  uint64_t offset = 0;
  uint8_t entry[kAlEntrySize];
  // Each entry is at least 26 bytes, which bounds the walk by the list's size.
  while (offset < size) {
    uint32_t got = 0;
    if (!this->ReadAttrData(offset, entry, kAlEntrySize, &got) || got != kAlEntrySize) break;
    ByteSpan e(entry, kAlEntrySize);
    uint32_t type = Le32Or(e, kAlType);
    uint16_t len = Le16Or(e, kAlLength);
    uint64_t recno = Le32Or(e, kAlRecordLow) | (uint64_t(Le16Or(e, kAlRecordHigh)) << 32);
    uint32_t idx = (type >> 4) - 1;
    if (idx > 16 || len < kAlEntrySize) break;
    if (recno != owner->m_recordNumber && ((owner->m_attrMask >> idx) & 1)) {
      auto* ext = new CFileRecord(owner->m_volume);
      ext->m_isExtension = true;
      m_extensionRecords.Append(ext);
      ext->m_attrMask = 1u << idx;
      if (!ext->ReadRecord(recno)) break;
      ext->ParseAttributes();
      if (idx < 16) owner->List(static_cast<int>(idx)).TakeAll(ext->List(static_cast<int>(idx)));
    }
    offset += len;
  }
}

template <typename Base>
CAttr_Bitmap<Base>::CAttr_Bitmap(ByteSpan header, CFileRecord* record) : Base(header, record) {
  if (!this->HasValidRuns()) return;
  m_bitmapSize = this->GetDataSize();
  if constexpr (std::is_same_v<Base, CAttrResident>) {
    m_bitmap.assign(m_bitmapSize, 0);
    uint32_t got = 0;
    if (!this->ReadAttrData(0, m_bitmap.data(), static_cast<uint32_t>(m_bitmapSize), &got) || got != m_bitmapSize)
      m_bitmap.clear();
  } else {
    m_bitmap.assign(this->m_clusterSize, 0);
  }
}

CAttr_IndexAlloc::CAttr_IndexAlloc(ByteSpan header, CFileRecord* record) : CAttrNonResident(header, record) {
  uint64_t size = GetDataSize();
  if (m_runsOk && m_indexBlockSize && size % m_indexBlockSize == 0) m_blockCount = size / m_indexBlockSize;
}

template class CAttr_AttrList<CAttrResident>;
template class CAttr_AttrList<CAttrNonResident>;
template class CAttr_Bitmap<CAttrResident>;
template class CAttr_Bitmap<CAttrNonResident>;

CAttrBase* CreateAttribute(ByteSpan header, CFileRecord* record) {
  if (header.size() < 0x10) return nullptr;
  bool nonResident = header[kAttrNonResident] != 0;
  uint32_t type = Le32Or(header, kAttrType);
  // Kinds whose value is always read as resident.
  bool alwaysResident = type == kTypeStdInfo || type == kTypeFileName || type == kTypeVolName ||
                        type == kTypeVolInfo || type == kTypeIndexRoot;
  bool resident = alwaysResident || (!nonResident && type != kTypeIndexAlloc);
  if (resident) {
    if (header.size() < kAttrResidentHeader) return nullptr;
    uint64_t valueOffset = Le16Or(header, kAttrValueOffset), valueLength = Le32Or(header, kAttrValueLength);
    if (valueOffset > header.size() || valueLength > header.size() - valueOffset) return nullptr;
  } else {
    if (header.size() < kAttrNonResidentHeader) return nullptr;
    if (Le16Or(header, kAttrRunsOffset) > header.size()) return nullptr;
  }
  switch (type) {
    case kTypeStdInfo: return new CAttr_StdInfo(header, record);
    case kTypeAttrList:
      if (nonResident) return new CAttr_AttrList<CAttrNonResident>(header, record);
      return new CAttr_AttrList<CAttrResident>(header, record);
    case kTypeFileName: return new CAttr_FileName(header, record);
    case kTypeVolName: return new CAttr_VolName(header, record);
    case kTypeVolInfo: return new CAttr_VolInfo(header, record);
    case kTypeData:
      if (nonResident) return new CAttr_Data<CAttrNonResident>(header, record);
      return new CAttr_Data<CAttrResident>(header, record);
    case kTypeIndexRoot: return new CAttr_IndexRoot(header, record);
    case kTypeIndexAlloc: return new CAttr_IndexAlloc(header, record);
    case kTypeBitmap:
      if (nonResident) return new CAttr_Bitmap<CAttrNonResident>(header, record);
      return new CAttr_Bitmap<CAttrResident>(header, record);
    default:
      if (nonResident) return new CAttrNonResident(header, record);
      return new CAttrResident(header, record);
  }
}

}  // namespace tavrin
