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
// volume no longer has.
constexpr uint32_t kMaskOld = 0x285;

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
  if (rec.BaseRecord() != 0) return true;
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
  if (rec.GetFileName(&o.name) <= 0) return true;
  if (m_records.size() >= kMaxRecords) {
    ++m_dropped;
    return true;
  }
  o.parent = rec.GetParentRef() & kRecordMask;
  o.modified = rec.GetFileTime();
  o.size = data ? data->GetDataSize() : rec.GetFileSize();
  if (auto* nr = dynamic_cast<CAttrNonResident*>(data)) {
    o.nonResident = true;
    o.firstRun = static_cast<uint32_t>(std::min<size_t>(m_runs.size(), UINT32_MAX));
    if (nr->HasValidRuns() && m_runs.size() + nr->m_runs.size() <= kMaxRuns) {
      for (const tagDataRun_Entry& run : nr->m_runs)
        if (run.lcn >= 0) m_runs.push_back(OldNtfsRun{static_cast<uint64_t>(run.lcn), run.clusterCount});
      o.runCount = static_cast<uint32_t>(m_runs.size() - o.firstRun);
    }
  }
  m_records.push_back(std::move(o));
  return true;
}

uint64_t ListOldNtfsFiles(const OldNtfsRecords& records, const OldNtfsListing& how, ScanResults& results) {
  const auto& recs = records.Records();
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
    f.folder = keyOf(r.parent);
    f.name = r.name;
    f.size = r.size;
    f.modified = r.modified;
    f.kind = FileKind::kNtfs;
    f.state = how.state ? how.state(r, records.Runs()) : FileState::kUnknown;
    if (how.dataOnSource && r.nonResident && r.runCount)
      f.firstByte = records.Runs()[r.firstRun].lcn * uint64_t(how.geometry->m_clusterSize);
    f.data = std::make_shared<OldNtfsFileData>(how.geometry, r, how.dataOnSource);
    results.AddFile(std::move(f));
    ++added;
    // The chain of folders up to the root; each step marks a new folder, so
    // a looping chain ends.
    for (uint64_t n = r.parent; n != kRootRecord;) {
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
