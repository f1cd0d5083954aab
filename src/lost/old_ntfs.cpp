#include "lost/old_ntfs.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "lost/old_ntfs_file_data.h"
#include "ntfs/layout.h"
#include "platform/partitions_search.h"

namespace tavrin {

using namespace ntfs;

namespace {

constexpr uint32_t kRecUsaCount = 0x06;
constexpr uint32_t kRecUsedSize = 0x18;
constexpr uint32_t kRecAllocSize = 0x1C;
constexpr uint32_t kRecNumber = 0x2C;  // 4 bytes, from NTFS 3.1 on
constexpr uint64_t kRecordMask = 0xFFFFFFFFFFFFull;
// $STANDARD_INFORMATION, $FILE_NAME, $DATA and $INDEX_ALLOCATION. No
// attribute list: its extension records would be looked up in an MFT this
// volume no longer has (they are matched to their base record by reference
// instead, among the records found).
constexpr uint32_t kMaskOld = 0x285;
// What an extension record can hold of a file: its names and data extents.
constexpr uint32_t kMaskExtension = 0x84;

// Whether the record holds an attribute list, by a walk over its attribute
// headers (types ascend, so the walk ends early).
bool HasAttributeList(ByteSpan r) {
  uint64_t at = Le16Or(r, kRecFirstAttr);
  for (int i = 0; i < 64 && InBounds(r, at, 8); ++i) {
    const uint32_t type = Le32Or(r, at + kAttrType);
    if (type == kTypeAttrList) return true;
    if (type == kAttrEnd || type > kTypeAttrList) return false;
    const uint32_t len = Le32Or(r, at + kAttrLength);
    if (len < 16 || len > r.size()) return false;
    at += len;
  }
  return false;
}

// The unnamed data extent of a record's parsed attributes, non-resident; null
// when it has none.
CAttrNonResident* DataExtent(CFileRecord& rec) {
  for (CAttrBase* a : rec.Attrs(kTypeData))
    if (a->StreamName().empty() && a->m_header[kAttrNonResident]) return static_cast<CAttrNonResident*>(a);
  return nullptr;
}

}  // namespace

std::shared_ptr<CNTFSVolume> MakeOldNtfsGeometry(VolumeHandle source, uint32_t clusterSize, uint32_t recordSize) {
  auto v = std::make_shared<CNTFSVolume>(VolumeHandle());
  v->m_hVolume = std::move(source);
  v->m_sectorSize = 512;
  v->m_clusterSize = clusterSize;
  v->m_sectorsPerCluster = clusterSize / 512;
  v->m_fileRecordSize = recordSize;
  v->m_totalSectors = v->m_hVolume ? v->m_hVolume->Size() / 512 : 0;
  v->m_isNtfs = 1;
  return v;
}

OldNtfsRecords::OldNtfsRecords() : m_parser(MakeOldNtfsGeometry(VolumeHandle(), 4096, kMaxRecordSize)) {
  // Names, parents and runs do not depend on the cluster size; reading data
  // does, and goes through a geometry made once the old one is known.
  m_rec = std::make_unique<CFileRecord>(m_parser.get());
  m_rec->m_attrMask = kMaskOld;
}

OldNtfsRecords::~OldNtfsRecords() = default;

uint32_t OldNtfsRecords::DeclaredSize(ByteSpan head) { return DeclaredFileRecordSize(head.data(), head.size()); }

bool OldNtfsRecords::Add(ByteSpan bytes, uint64_t position) {
  const uint32_t size = DeclaredSize(bytes);
  if (size == 0 || bytes.size() < size) return false;
  CFileRecord& rec = *m_rec;
  rec.m_hasRecord = false;
  rec.m_record.assign(bytes.begin(), bytes.begin() + size);
  if (ApplyUpdateSequence(rec.m_record.data(), size) != RecordRead::kOk) return false;
  rec.m_hasRecord = true;
  rec.m_readStatus = RecordRead::kOk;
  m_parser->m_fileRecordSize = size;
  const ByteSpan r(rec.m_record);
  const uint64_t number = Le32Or(r, kRecNumber);
  rec.m_recordNumber = number;
  // An extension record holds attributes of a file listed through its base.
  if (rec.BaseRecord() != 0) {
    AddExtension(rec, position, size);
    return true;
  }
  if (!rec.ParseAttributes()) return true;  // damaged attributes, or encrypted
  OldNtfsRecord o;
  o.position = position;
  o.number = number;
  o.recordSize = size;
  o.sequence = rec.SequenceNumber();
  o.inUse = rec.Flags() & kRecFlagInUse;
  o.directory = rec.Flags() & kRecFlagDirectory;
  CAttrBase* data = rec.FindDataAttribute();
  if (number == kMftRecord) {
    if (auto* nr = dynamic_cast<CAttrNonResident*>(data); nr && !nr->m_runs.empty() && nr->m_runs[0].lcn > 0) {
      m_mftRecordPosition = position;
      m_mftFirstLcn = static_cast<uint64_t>(nr->m_runs[0].lcn);
    }
  }
  if (o.directory && m_indexLcns.size() < kIndexSamples)
    if (auto* ia = rec.FirstAttr<CAttrNonResident>(kTypeIndexAlloc); ia && !ia->m_runs.empty() && ia->m_runs[0].lcn > 0)
      m_indexLcns.push_back(static_cast<uint64_t>(ia->m_runs[0].lcn));
  if (number < kFirstUserRecord && number != kRootRecord) return true;  // system files
  // With an attribute list the name may stand in an extension record.
  o.attrList = HasAttributeList(r);
  if (rec.GetFileName(&o.name) <= 0) {
    if (!o.attrList) return true;
    o.name.clear();
  }
  if (m_records.size() >= kMaxRecords) {
    ++m_dropped;
    return true;
  }
  o.parent = rec.GetParentRef() & kRecordMask;
  o.modified = rec.GetFileTime();
  o.size = data ? data->GetDataSize() : rec.GetFileSize();
  if (auto* nr = dynamic_cast<CAttrNonResident*>(data)) {
    o.nonResident = true;
    KeepRuns(*nr, &o.firstRun, &o.runCount);
    // The base's own extent joins the extension records' at listing.
    if (o.attrList && m_extensions.size() < kMaxRecords) {
      OldNtfsExtension e;
      e.position = position;
      e.number = e.base = number;
      e.baseSequence = o.sequence;
      e.hasData = true;
      e.firstVcn = nr->FirstVcn();
      e.clusters = nr->ExtentClusters();
      if (e.firstVcn == 0) e.size = nr->GetDataSize();
      e.firstRun = o.firstRun;
      e.runCount = o.runCount;
      m_extensions.push_back(std::move(e));
    }
  }
  m_records.push_back(std::move(o));
  return true;
}

bool OldNtfsRecords::KeepRuns(const CAttrNonResident& a, uint32_t* first, uint32_t* count) {
  *first = static_cast<uint32_t>(std::min<size_t>(m_runs.size(), UINT32_MAX));
  *count = 0;
  if (!a.HasValidRuns() || m_runs.size() + a.m_runs.size() > kMaxRuns) return false;
  for (const tagDataRun_Entry& run : a.m_runs)
    if (run.lcn >= 0) m_runs.push_back(OldNtfsRun{static_cast<uint64_t>(run.lcn), run.clusterCount});
  *count = static_cast<uint32_t>(m_runs.size() - *first);
  return true;
}

bool OldNtfsRecords::AddExtension(CFileRecord& rec, uint64_t position, uint32_t size) {
  if (m_extensions.size() >= kMaxRecords) {
    ++m_dropped;
    return false;
  }
  rec.m_attrMask = kMaskExtension;
  const bool parsed = rec.ParseAttributes();
  rec.m_attrMask = kMaskOld;
  if (!parsed) return false;
  OldNtfsExtension e;
  e.position = position;
  e.number = rec.m_recordNumber;
  e.recordSize = size;
  const uint64_t ref = Le64Or(rec.Bytes(), kRecBaseRecord);
  e.base = ref & kRecordMask;
  e.baseSequence = static_cast<uint16_t>(ref >> 48);
  if (rec.GetFileName(&e.name) > 0)
    e.parent = rec.GetParentRef() & kRecordMask;
  else
    e.name.clear();
  if (CAttrNonResident* nr = DataExtent(rec); nr && nr->HasValidRuns()) {
    e.hasData = true;
    e.firstVcn = nr->FirstVcn();
    e.clusters = nr->ExtentClusters();
    if (e.firstVcn == 0) e.size = nr->GetDataSize();
    KeepRuns(*nr, &e.firstRun, &e.runCount);
  }
  if (e.name.empty() && !e.hasData) return false;
  m_extensions.push_back(std::move(e));
  return true;
}

namespace {

// A file whose attributes overflow into extension records, put together from
// the extension records found that name it as their base (number and
// sequence): its name where its own record has none, its data extents in VCN
// order. Whole when the extents cover its size without a gap.
struct JoinedFile {
  std::string name;
  uint64_t parent = 0;
  uint64_t size = 0;
  std::vector<OldNtfsRun> runs;
  bool hasData = false;
  bool whole = true;
};

class ExtensionIndex {
 public:
  explicit ExtensionIndex(const OldNtfsRecords& records) : m_records(records) {
    const auto& ext = records.Extensions();
    for (size_t i = 0; i < ext.size(); ++i) m_byBase.emplace(ext[i].base, i);
  }

  JoinedFile Join(const OldNtfsRecord& r, uint32_t clusterSize) const {
    JoinedFile j{r.name, r.parent, r.size, {}, false, true};
    std::vector<const OldNtfsExtension*> data;
    auto [from, to] = m_byBase.equal_range(r.number);
    // At most as many as one attribute list can name: records of many
    // generations claiming one base cost a bounded look each.
    size_t looked = 0;
    for (auto it = from; it != to && ++looked <= kAlMaxRecords; ++it) {
      const OldNtfsExtension& e = m_records.Extensions()[it->second];
      if (e.baseSequence != r.sequence) continue;  // another generation's
      if (j.name.empty() && !e.name.empty()) {
        j.name = e.name;
        j.parent = e.parent;
      }
      if (e.hasData) data.push_back(&e);
    }
    std::sort(data.begin(), data.end(), [](auto* a, auto* b) { return a->firstVcn < b->firstVcn; });
    uint64_t vcn = 0;
    for (const OldNtfsExtension* e : data) {
      if (e->firstVcn < vcn) continue;  // met twice
      if (e->firstVcn > vcn) break;     // a gap: the extent between was not found
      if (e->firstVcn == 0 && e->size) j.size = e->size;
      const auto& runs = m_records.Runs();
      j.runs.insert(j.runs.end(), runs.begin() + e->firstRun, runs.begin() + e->firstRun + e->runCount);
      vcn += e->clusters;
      j.hasData = true;
    }
    if (j.hasData || r.nonResident) {
      const uint64_t needed = clusterSize ? (j.size + clusterSize - 1) / clusterSize : 0;
      j.whole = vcn >= needed;
    }
    return j;
  }

  // Where each extension record lies, by number: the first met of each.
  std::shared_ptr<const std::unordered_map<uint64_t, CNTFSVolume::RecordPlace>> Places() const {
    auto places = std::make_shared<std::unordered_map<uint64_t, CNTFSVolume::RecordPlace>>();
    for (const OldNtfsExtension& e : m_records.Extensions())
      if (e.number != e.base) places->emplace(e.number, CNTFSVolume::RecordPlace{e.position, e.recordSize});
    return places;
  }

 private:
  const OldNtfsRecords& m_records;
  std::unordered_multimap<uint64_t, size_t> m_byBase;
};

}  // namespace

uint64_t ListOldNtfsFiles(const OldNtfsRecords& records, const OldNtfsListing& how, ScanResults& results) {
  const auto& recs = records.Records();
  const ExtensionIndex extensions(records);
  // Attribute lists are followed to the extension records found (read
  // where they were found, each once; an extension record's own list is
  // never followed).
  if (how.geometry && !records.Extensions().empty() && !how.geometry->m_recordPlaces)
    how.geometry->m_recordPlaces = extensions.Places();
  // Folders by record number: the first met of each number stands (a later
  // generation's duplicate would only add a second, conflicting parent).
  std::unordered_map<uint64_t, size_t> dirs;
  for (size_t i = 0; i < recs.size(); ++i)
    if (recs[i].directory && recs[i].number != kRootRecord) dirs.emplace(recs[i].number, i);
  auto keyOf = [&](uint64_t number) {
    return number == kRootRecord ? how.root : FolderKey{how.space, number};
  };
  std::unordered_set<uint64_t> seen;  // number << 16 | sequence of listed files
  std::unordered_map<uint64_t, bool> used;  // folders on some file's chain
  uint32_t placeholders = 0;
  uint64_t added = 0;
  for (const OldNtfsRecord& r : recs) {
    if (r.directory || r.number < kFirstUserRecord) continue;
    if (r.inUse && !how.listInUse) continue;
    if (!seen.insert((r.number << 16) | r.sequence).second) continue;
    FoundFile f;
    f.modified = r.modified;
    f.kind = FileKind::kNtfs;
    uint64_t parent = r.parent;
    if (r.attrList) {
      JoinedFile j = extensions.Join(r, how.geometry ? how.geometry->m_clusterSize : 0);
      if (j.name.empty()) {
        // The extension record with its name is gone (emptied when it was
        // deleted, or written over): named by its record, at the old root.
        j.name = "record" + std::to_string(r.number);
        j.parent = kRootRecord;
      }
      parent = j.parent;
      f.name = std::move(j.name);
      f.size = j.size;
      OldNtfsRecord joined = r;
      joined.nonResident = r.nonResident || j.hasData;
      joined.firstRun = 0;
      joined.runCount = static_cast<uint32_t>(j.runs.size());
      // An extent not found: the file cannot come back whole, whatever
      // the clusters found say.
      f.state = !j.whole ? FileState::kUnknown : how.state ? how.state(joined, j.runs) : FileState::kUnknown;
      if (how.dataOnSource && !j.runs.empty()) f.firstByte = j.runs[0].lcn * uint64_t(how.geometry->m_clusterSize);
    } else {
      f.name = r.name;
      f.size = r.size;
      f.state = how.state ? how.state(r, records.Runs()) : FileState::kUnknown;
      if (how.dataOnSource && r.nonResident && r.runCount)
        f.firstByte = records.Runs()[r.firstRun].lcn * uint64_t(how.geometry->m_clusterSize);
    }
    f.folder = keyOf(parent);
    f.data = std::make_shared<OldNtfsFileData>(how.geometry, r, how.dataOnSource);
    results.AddFile(std::move(f));
    ++added;
    // The chain of folders up to the root; each step marks a new folder, so
    // a looping chain ends.
    for (uint64_t n = parent; n != kRootRecord;) {
      auto [it, fresh] = used.try_emplace(n, true);
      if (!fresh) break;
      auto d = dirs.find(n);
      if (d == dirs.end()) {
        results.AddFolder(FolderKey{how.space, n}, FolderInfo{how.root, "dir" + std::to_string(++placeholders), true});
        break;
      }
      const OldNtfsRecord& dir = recs[d->second];
      results.AddFolder(FolderKey{how.space, n}, FolderInfo{keyOf(dir.parent), dir.name, !dir.inUse});
      n = dir.parent;
    }
  }
  return added;
}

}  // namespace tavrin
