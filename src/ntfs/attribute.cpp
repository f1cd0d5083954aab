#include "ntfs/attribute.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "ntfs/file_name.h"
#include "ntfs/layout.h"
#include "ntfs/lznt1.h"
#include "ntfs/ntfs_volume.h"
#include "platform/text.h"

#include <type_traits>
#include <unordered_map>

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

std::u16string CAttrBase::StreamName() const {
  const uint64_t at = Le16Or(m_header, 0x0A), units = NameLength();
  std::u16string name;
  if (units == 0 || !InBounds(m_header, at, 2 * units)) return name;
  name.resize(units);
  for (uint64_t i = 0; i < units; ++i) name[i] = static_cast<char16_t>(Le16Or(m_header, at + 2 * i));
  return name;
}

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
  // Compression is named by the flags and its unit by the header; a unit of
  // 0 means the data is stored as it is.
  if ((Le16Or(header, kAttrFlags) & kAttrFlagCompressed) && Le16Or(header, kAttrUnitShift) != 0) {
    m_compressed = true;
    uint16_t shift = Le16Or(header, kAttrUnitShift);
    // Units larger than NTFS ever writes are refused when read (shift 0).
    if (shift < 16 && (uint64_t(m_clusterSize) << shift) <= kMaxUnitBytes) m_unitShift = shift;
  }
}

uint64_t CAttrNonResident::GetInitializedSize() const {
  return std::min(Le64Or(m_header, kAttrInitSize), GetDataSize());
}

bool CAttrNonResident::IsEncrypted() const { return Le16Or(m_header, kAttrFlags) & kAttrFlagEncrypted; }

size_t CAttrNonResident::RunOf(uint64_t vcn) const {
  // Runs lie in VCN order without gaps (decoding and extent merging keep it so).
  auto it = std::upper_bound(m_runs.begin(), m_runs.end(), vcn,
                             [](uint64_t v, const tagDataRun_Entry& r) { return v < r.firstVcn; });
  if (it == m_runs.begin()) return m_runs.size();
  --it;
  return vcn <= it->lastVcn ? static_cast<size_t>(it - m_runs.begin()) : m_runs.size();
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
  for (size_t i = RunOf(vcn); i < m_runs.size(); ++i) {
    const tagDataRun_Entry& run = m_runs[i];
    if (count == 0) break;
    if (vcn < run.firstVcn || vcn > run.lastVcn) break;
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
  // Past the initialized size (valid data length) NTFS reads zeros, whatever
  // the clusters there hold; they need not even be readable.
  uint64_t init = GetInitializedSize();
  uint64_t stored = offset < init ? std::min<uint64_t>(length, init - offset) : 0;
  if (stored && !ReadStored(offset, buffer, stored)) return false;
  std::memset(buffer + stored, 0, length - stored);
  *actual = length;
  return true;
}

bool CAttrNonResident::ReadStored(uint64_t offset, uint8_t* buffer, uint64_t n) {
  if (!m_compressed) return ReadPlain(offset, buffer, n);
  return ReadCompressed(offset, buffer, n);
}

bool CAttrNonResident::ReadPlain(uint64_t offset, uint8_t* buffer, uint64_t remaining) {
  const uint64_t cs = m_clusterSize;
  uint64_t vcn = offset / cs, r = offset % cs;
  uint64_t got = 0;
  if (r != 0) {
    if (m_clusterBuffer.size() != cs) m_clusterBuffer.assign(cs, 0);
    if (!ReadVirtualClusters(vcn, 1, m_clusterBuffer.data(), cs, &got) || got != cs) return false;
    uint64_t n = std::min<uint64_t>(remaining, cs - r);
    std::memcpy(buffer, m_clusterBuffer.data() + r, n);
    buffer += n;
    remaining -= n;
    ++vcn;
    if (remaining == 0) return true;
  }
  uint64_t m = remaining / cs;
  if (m > 0) {
    if (!ReadVirtualClusters(vcn, m, buffer, m * cs, &got) || got != m * cs) return false;
    buffer += m * cs;
    remaining -= m * cs;
    vcn += m;
    if (remaining == 0) return true;
  }
  if (m_clusterBuffer.size() != cs) m_clusterBuffer.assign(cs, 0);
  if (!ReadVirtualClusters(vcn, 1, m_clusterBuffer.data(), cs, &got) || got != cs) return false;
  std::memcpy(buffer, m_clusterBuffer.data(), remaining);
  return true;
}

bool CAttrNonResident::ReadCompressed(uint64_t offset, uint8_t* buffer, uint64_t n) {
  if (m_unitShift == 0) return false;  // a unit size NTFS never writes
  const uint64_t unitBytes = uint64_t(m_clusterSize) << m_unitShift;
  while (n) {
    uint64_t u = offset / unitBytes, r = offset % unitBytes;
    if (!LoadUnit(u)) return false;
    uint64_t k = std::min(n, unitBytes - r);
    std::memcpy(buffer, m_unit.data() + r, k);
    buffer += k;
    offset += k;
    n -= k;
  }
  return true;
}

bool CAttrNonResident::LoadUnit(uint64_t u) {
  if (u == m_unitIndex) return true;
  m_unitIndex = ~uint64_t(0);
  const uint64_t cs = m_clusterSize, unitClusters = uint64_t(1) << m_unitShift, unitBytes = cs << m_unitShift;
  if (u > (UINT64_MAX >> m_unitShift)) return false;
  m_unit.resize(unitBytes);
  m_packed.resize(unitBytes);
  // The clusters of the unit that are stored, in VCN order. All of them: the
  // unit is stored as it is; none: it reads as zeros; some, followed by a
  // sparse tail: they hold the unit LZNT1-compressed.
  const uint64_t first = u * unitClusters;
  uint64_t stored = 0;
  for (uint64_t vcn = first; vcn < first + unitClusters;) {
    size_t i = RunOf(vcn);
    if (i == m_runs.size()) break;  // past the runs: the rest is not stored
    const tagDataRun_Entry& run = m_runs[i];
    uint64_t k = std::min(first + unitClusters - vcn, run.lastVcn - vcn + 1);
    if (run.lcn != -1) {
      int64_t lcn;
      if (__builtin_add_overflow(run.lcn, static_cast<int64_t>(vcn - run.firstVcn), &lcn) ||
          !ReadRawClusters(lcn, k, m_packed.data() + stored * cs))
        return false;
      stored += k;
    }
    vcn += k;
  }
  if (stored == 0) {
    std::fill(m_unit.begin(), m_unit.end(), 0);
  } else if (stored == unitClusters) {
    m_unit.swap(m_packed);
  } else if (!Lznt1Decompress(ByteSpan(m_packed.data(), stored * cs), m_unit.data(), unitBytes)) {
    return false;
  }
  m_unitIndex = u;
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
  // The list is read once, no further than an attribute list NTFS writes can
  // reach, so a damaged size cannot make the walk long or the memory large.
  uint64_t size = std::min<uint64_t>(this->GetDataSize(), kAlMaxBytes);
  std::vector<uint8_t> list(size);
  uint32_t got = 0;
  if (size && (!this->ReadAttrData(0, list.data(), static_cast<uint32_t>(size), &got) || got != size)) {
    // Read what can be: cluster by cluster, up to the first that fails.
    const uint32_t step = std::max<uint32_t>(this->m_clusterSize, 512);
    got = 0;
    for (uint64_t at = 0; at < size; at += step) {
      uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(step, size - at)), n = 0;
      if (!this->ReadAttrData(at, list.data() + at, want, &n) || n != want) break;
      got += n;
    }
  }
  ByteSpan all(list.data(), got);
  // Which types each referenced record holds for this file, records in the
  // order the list first names them: each record is then read once, however
  // many entries point into it.
  std::vector<std::pair<uint64_t, uint32_t>> wanted;
  std::unordered_map<uint64_t, size_t> slot;  // record number -> index in wanted
  const uint32_t maxRecords = static_cast<uint32_t>(
      std::min<uint64_t>(kAlMaxRecords, kAlMaxRecordBytes / std::max<uint32_t>(owner->m_volume->m_fileRecordSize, 1)));
  for (uint64_t offset = 0; InBounds(all, offset, kAlEntrySize);) {
    uint32_t type = Le32Or(all, offset + kAlType);
    uint16_t len = Le16Or(all, offset + kAlLength);
    uint64_t recno = Le32Or(all, offset + kAlRecordLow) | (uint64_t(Le16Or(all, offset + kAlRecordHigh)) << 32);
    uint32_t idx = (type >> 4) - 1;
    if (idx > 16 || len < kAlEntrySize) break;
    offset += len;
    if (recno == owner->m_recordNumber || !((owner->m_attrMask >> idx) & 1) || idx >= 16) continue;
    auto it = slot.find(recno);
    if (it != slot.end()) {
      wanted[it->second].second |= 1u << idx;
    } else if (wanted.size() < maxRecords) {
      slot.emplace(recno, wanted.size());
      wanted.emplace_back(recno, 1u << idx);
    }
  }
  for (const auto& [recno, mask] : wanted) {
    auto ext = std::make_unique<CFileRecord>(owner->m_volume);
    ext->m_isExtension = true;
    // One small read: moving the scan's 16 MiB MFT window out to the
    // extension record and back would cost two window loads per file.
    ext->m_bypassWindow = true;
    ext->m_attrMask = mask;
    ++m_recordsRead;
    if (!ext->ReadRecord(recno)) continue;
    // A record that now serves another file holds none of this one's attributes.
    if (ext->BaseRecord() != owner->m_recordNumber) continue;
    ext->ParseAttributes();
    for (int i = 0; i < CFileRecord::kAttrListCount; ++i)
      if (mask & (1u << i)) owner->ListAt(i).TakeAll(ext->ListAt(i));
    // Kept: the attributes taken point into its record.
    m_extensionRecords.Append(std::move(ext));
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

std::unique_ptr<CAttrBase> CreateAttribute(ByteSpan header, CFileRecord* record) {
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
    case kTypeStdInfo: return std::make_unique<CAttr_StdInfo>(header, record);
    case kTypeAttrList:
      if (nonResident) return std::make_unique<CAttr_AttrList<CAttrNonResident>>(header, record);
      return std::make_unique<CAttr_AttrList<CAttrResident>>(header, record);
    case kTypeFileName: return std::make_unique<CAttr_FileName>(header, record);
    case kTypeVolName: return std::make_unique<CAttr_VolName>(header, record);
    case kTypeVolInfo: return std::make_unique<CAttr_VolInfo>(header, record);
    case kTypeData:
      if (nonResident) return std::make_unique<CAttr_Data<CAttrNonResident>>(header, record);
      return std::make_unique<CAttr_Data<CAttrResident>>(header, record);
    case kTypeIndexRoot: return std::make_unique<CAttr_IndexRoot>(header, record);
    case kTypeIndexAlloc: return std::make_unique<CAttr_IndexAlloc>(header, record);
    case kTypeBitmap:
      if (nonResident) return std::make_unique<CAttr_Bitmap<CAttrNonResident>>(header, record);
      return std::make_unique<CAttr_Bitmap<CAttrResident>>(header, record);
    default:
      if (nonResident) return std::make_unique<CAttrNonResident>(header, record);
      return std::make_unique<CAttrResident>(header, record);
  }
}

}  // namespace tavrin
