#include "ntfs/harvest.h"

#include <algorithm>
#include <cstdio>

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/cluster_bitmap.h"

#include "ntfs/ntfs_file_data.h"
#include "ntfs/layout.h"
#include "ntfs/ntfs_volume.h"
#include "platform/diag.h"
#include "platform/text.h"

namespace tavrin {

using namespace ntfs;

namespace {

constexpr uint64_t kRecordMask = 0xFFFFFFFFFFFFull;  // a reference's low 48 bits

struct Dir {
  uint64_t parentRef = 0;
  std::string name;
  bool deleted = false;
  bool used = false;
  bool placeholder = false;
};

FolderKey KeyOf(uint64_t ref) {
  uint64_t record = ref & kRecordMask;
  return record == kRootRecord ? FolderKey::Deleted() : FolderKey{FolderKey::kNtfsRecord, record};
}

// Which live record holds each cluster: the runs of every non-resident
// attribute of every record in use, kept as sorted extents.
class ClusterOwners {
 public:
  static constexpr size_t kMaxExtents = 2u << 20;  // 64 MiB with the index below
  // Adds the runs of rec's non-resident attributes, read straight from the
  // record's bytes (extension records included, under their base record), so
  // no attribute list needs to be followed.
  void AddRecord(const CFileRecord& rec, uint64_t owner, uint64_t clusters) {
    ByteSpan bytes = rec.Bytes();
    uint64_t off = Le16Or(bytes, kRecFirstAttr);
    std::vector<tagDataRun_Entry> runs;
    // Every attribute is at least 16 bytes: the walk ends within size/16 steps.
    for (;;) {
      auto type = Le32(bytes, off + kAttrType);
      auto len = Le32(bytes, off + kAttrLength);
      if (!type || *type == kAttrEnd || !len || *len < 0x10 || !InBounds(bytes, off, *len)) return;
      ByteSpan attr = bytes.subspan(off, *len);
      off += *len;
      if (U8Or(attr, kAttrNonResident) == 0 || attr.size() < kAttrNonResidentHeader) continue;
      const uint64_t first = Le64Or(attr, kAttrFirstVcn), last = Le64Or(attr, kAttrLastVcn);
      if (last < first) continue;
      runs.clear();
      DecodeDataRuns(attr.subspan(std::min<size_t>(Le16Or(attr, kAttrRunsOffset), attr.size())), last - first, &runs);
      for (const tagDataRun_Entry& r : runs) {
        if (r.lcn < 0 || static_cast<uint64_t>(r.lcn) >= clusters) continue;
        // A volume of crafted records cannot make the map grow without end:
        // past the cap, later clusters go unnamed.
        if (m_extents.size() >= kMaxExtents) return;
        const uint64_t lcn = static_cast<uint64_t>(r.lcn);
        m_extents.push_back(Extent{lcn, lcn + std::min(r.clusterCount, clusters - lcn), owner});
      }
    }
  }
  void Seal() {
    std::sort(m_extents.begin(), m_extents.end(), [](const Extent& a, const Extent& b) { return a.lcn < b.lcn; });
    // For each extent, the one among it and those before it that reaches
    // furthest: a cluster inside an earlier, longer extent is found in one
    // step, however many extents start between.
    m_furthest.resize(m_extents.size());
    size_t best = 0;
    for (size_t i = 0; i < m_extents.size(); ++i) {
      if (m_extents[i].end > m_extents[best].end) best = i;
      m_furthest[i] = best;
    }
  }
  // The record holding cluster c; kNoRecord when no live record names it.
  static constexpr uint64_t kNoRecord = ~uint64_t(0);
  uint64_t Owner(uint64_t c) const {
    auto it = std::upper_bound(m_extents.begin(), m_extents.end(), c,
                               [](uint64_t v, const Extent& e) { return v < e.lcn; });
    if (it == m_extents.begin()) return kNoRecord;
    // Every extent up to here starts at or before c: the furthest reaching
    // one holds c if any does.
    const Extent& e = m_extents[m_furthest[static_cast<size_t>(it - m_extents.begin()) - 1]];
    return c < e.end ? e.record : kNoRecord;
  }

 private:
  struct Extent {
    uint64_t lcn, end, record;
  };
  std::vector<Extent> m_extents;
  std::vector<size_t> m_furthest;
};

// The state of a deleted file's data stream d against the bitmap;
// *firstByte gets the volume offset of its first cluster, *firstReused its
// first cluster in use.
FileState StateOfStream(CAttrBase* d, const ClusterBitmap* bitmap, uint32_t clusterSize, uint64_t* firstByte,
                        uint64_t* firstReused) {
  *firstByte = kNoOffset;
  *firstReused = ClusterBitmap::kNone;
  // No data, or data inside the record: the record is free, so is the data.
  if (!d || d->m_header[kAttrNonResident] == 0) return FileState::kIntact;
  auto* nr = static_cast<CAttrNonResident*>(d);
  if (nr->FirstVcn() == 0 && !nr->m_runs.empty() && nr->m_runs.front().lcn >= 0)
    *firstByte = static_cast<uint64_t>(nr->m_runs.front().lcn) * clusterSize;
  if (!bitmap || !nr->HasValidRuns()) return FileState::kUnknown;
  uint64_t total = 0, used = 0;
  for (const tagDataRun_Entry& r : nr->m_runs) {
    if (r.lcn < 0) continue;  // sparse: no clusters
    const uint64_t lcn = static_cast<uint64_t>(r.lcn);
    // A run past the volume's end: its bytes cannot be read, nothing tells.
    if (lcn >= bitmap->Clusters() || r.clusterCount > bitmap->Clusters() - lcn) return FileState::kUnknown;
    total += r.clusterCount;
    const uint64_t inUse = bitmap->CountInUse(lcn, r.clusterCount);
    if (inUse && *firstReused == ClusterBitmap::kNone) *firstReused = bitmap->FirstInUse(lcn, r.clusterCount);
    used += inUse;
  }
  return StateOfCounts(used, total);
}

// The names of the record's named data streams, each once, in record order.
// A record is at most a few KiB, so it holds few attributes.
std::vector<std::u16string> StreamNames(CFileRecord& rec) {
  std::vector<std::u16string> names;
  for (CAttrBase* a : rec.Attrs(kTypeData)) {
    if (a->NameLength() == 0) continue;
    std::u16string n = a->StreamName();
    if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
  }
  return names;
}

// "\Docs\new.pdf": a live record's path from its names and its parents'.
class OwnerPaths {
 public:
  explicit OwnerPaths(CNTFSVolume* volume) : m_rec(volume) { m_rec.m_attrMask = 1u << 2; }  // $FILE_NAME only
  const std::string& PathOf(uint64_t record) {
    auto [it, added] = m_paths.try_emplace(record);
    if (!added) return it->second;
    std::string path;
    std::unordered_set<uint64_t> seen;
    // A looping or deep chain ends the path where it stops making sense.
    for (uint64_t r = record; r != kRootRecord && seen.size() < 256 && seen.insert(r).second;) {
      std::string name;
      if (!m_rec.ReadRecord(r) || !m_rec.ParseAttributes() || m_rec.GetFileName(&name) <= 0) {
        path.insert(0, "\\?");
        break;
      }
      path.insert(0, "\\" + name);
      r = m_rec.GetParentRef() & kRecordMask;
    }
    it->second = path.empty() ? "\\" : path;
    return it->second;
  }

 private:
  CFileRecord m_rec;
  std::unordered_map<uint64_t, std::string> m_paths;
};

}  // namespace

void HarvestNtfs(ScanReporter* dlg, CNTFSVolume* volume, ScanResults& results, const NtfsHarvestOptions& options) {
  const uint64_t count = volume->RecordCount();
  const ClusterBitmap* bitmap = options.bitmap;
  const bool findOwners = options.findOwners && bitmap;
  ClusterOwners owners;
  // Deleted files whose data lies partly or wholly in live clusters, with the
  // first such cluster: named once the owners are known.
  std::vector<std::pair<size_t, uint64_t>> reused;
  dlg->SetProgressRange(0, count);
  CFileRecord rec(volume);
  rec.m_attrMask = kMaskScan;
  uint64_t last = 0;
  std::string name;
  char text[32];
  std::unordered_map<uint64_t, Dir> dirs;
  const size_t firstFile = results.Files().size();
  // The system records (the MFT, the log, the root's index) hold clusters too:
  // with owners wanted, the walk starts at record 0.
  for (uint64_t i = findOwners ? 0 : kFirstUserRecord; i < count && !dlg->StopRequested(); ++i) {
    uint64_t p = (i + 1) * 1000 / count;
    if (p != last) {
      last = p;
      std::snprintf(text, sizeof text, "%.1f%%", static_cast<double>(p) / 10.0);
      dlg->SetPercentText(text);
      dlg->SetProgressPos(i + 1);
    }
    if (!rec.ReadRecord(i)) {
      // No bytes, or bytes that are not a whole record (not merely a record
      // never used): each one named with its place, for the user.
      if (const char* what = RecordProblemText(rec.m_readStatus); what && i >= kFirstUserRecord)
        results.AddProblem(ScanProblem{
            rec.m_readStatus == RecordRead::kUnreadable ? ScanProblem::kReadError : ScanProblem::kCorrupt,
            "MFT record " + std::to_string(i), what, volume->RecordPosition(i)});
      continue;
    }
    uint16_t flags = rec.Flags();
    bool inUse = flags & kRecFlagInUse, dir = flags & kRecFlagDirectory;
    if (findOwners && inUse)
      owners.AddRecord(rec, rec.BaseRecord() != 0 ? rec.BaseRecord() : i, bitmap->Clusters());
    if (i < kFirstUserRecord) continue;
    // An extension record holds attributes of another file; that file is
    // listed through its base record, so this one would be a duplicate.
    if (rec.BaseRecord() != 0) continue;
    if (inUse && !dir) continue;
    if (!rec.ParseAttributes()) {
      if (rec.m_encrypted && !inUse) ++volume->m_encryptedFiles;
      continue;
    }
    if (rec.GetFileName(&name) <= 0) continue;
    if (dir) {
      dirs[i] = Dir{rec.GetParentRef(), name, !inUse, false};
    } else {
      FoundFile f;
      f.folder = KeyOf(rec.GetParentRef());
      f.name = name;
      f.modified = rec.GetFileTime();
      f.size = rec.GetFileSize();
      if (f.size == 0)
        if (CAttrBase* d = rec.FindDataAttribute()) f.size = d->GetDataSize();
      f.kind = FileKind::kNtfs;
      uint64_t firstReused;
      f.state = StateOfStream(rec.FindDataAttribute(), bitmap, volume->m_clusterSize, &f.firstByte, &firstReused);
      if (findOwners && firstReused != ClusterBitmap::kNone) reused.emplace_back(results.Files().size(), firstReused);
      f.data = std::make_shared<NtfsFileData>(volume, i, rec.SequenceNumber());
      // Named streams are listed beside the file as "name:stream", each
      // read back on its own.
      const std::vector<std::u16string> streams = StreamNames(rec);
      FoundFile main = streams.empty() ? FoundFile{} : f;
      results.AddFile(std::move(f));
      for (const std::u16string& stream : streams) {
        CAttrBase* d = rec.FindDataAttribute(stream);
        if (!d) continue;
        FoundFile sf = main;
        sf.name = main.name + ":" + Utf16ToUtf8(stream);
        sf.size = d->GetDataSize();
        sf.state = StateOfStream(d, bitmap, volume->m_clusterSize, &sf.firstByte, &firstReused);
        if (findOwners && firstReused != ClusterBitmap::kNone)
          reused.emplace_back(results.Files().size(), firstReused);
        sf.data = std::make_shared<NtfsFileData>(volume, i, rec.SequenceNumber(), stream);
        results.AddFile(std::move(sf));
      }
    }
  }
  if (!reused.empty()) {
    owners.Seal();
    OwnerPaths paths(volume);
    for (const auto& [index, cluster] : reused)
      if (uint64_t owner = owners.Owner(cluster); owner != ClusterOwners::kNoRecord)
        results.Files()[index].overwrittenBy = paths.PathOf(owner);
  }
  // Each file's chain of folders up to the root is kept; a folder met on no
  // chain is dropped. A record number that names no folder record becomes a
  // placeholder under the found files. Each step marks a new folder, so the
  // walk ends even on a looping chain.
  uint32_t placeholders = 0;
  auto& files = results.Files();
  for (size_t i = firstFile; i < files.size(); ++i) {
    FolderKey key = files[i].folder;
    while (key.space == FolderKey::kNtfsRecord) {
      auto it = dirs.find(key.id);
      if (it == dirs.end()) {
        ++placeholders;
        Dir d;
        d.parentRef = 0;
        d.name = "dir" + std::to_string(placeholders);
        d.used = true;
        d.placeholder = true;
        dirs.emplace(key.id, std::move(d));
        break;
      }
      if (it->second.used) break;
      it->second.used = true;
      key = KeyOf(it->second.parentRef);
    }
  }
  for (auto& [record, d] : dirs) {
    if (!d.used) continue;
    FolderInfo info;
    info.parent = d.placeholder ? FolderKey::Found() : KeyOf(d.parentRef);
    info.name = std::move(d.name);
    info.deleted = d.deleted;
    results.AddFolder(FolderKey{FolderKey::kNtfsRecord, record}, std::move(info));
  }
}

std::optional<std::vector<uint8_t>> LoadClusterBitmap(CNTFSVolume* volume) {
  CFileRecord rec(volume);
  if (!rec.ReadRecord(kBitmapRecord)) return std::nullopt;
  rec.m_attrMask = kMaskData;
  if (!rec.ParseAttributes()) return std::nullopt;
  CAttrBase* d = rec.FindDataAttribute();
  if (!d) {
    Diag("record 6 has no unnamed data stream: no cluster bitmap\n");
    return std::nullopt;
  }
  uint64_t size = d->GetDataSize();
  // One bit per cluster: anything much larger than the volume is not a bitmap.
  // The sector count is already bounded by the device, so a bitmap that
  // claims more than that is read only as far as the device has clusters.
  const uint64_t clusters = volume->ClusterCount();
  if (size > clusters / 8 + 2ull * volume->m_clusterSize + 8) {
    Diag("cluster bitmap of %llu bytes is larger than the volume\n", static_cast<unsigned long long>(size));
    size = (clusters + 7) / 8;
  }
  std::vector<uint8_t> bitmap(size);
  for (uint64_t off = 0; off < size; off += kChunkSize) {
    uint32_t got = 0;
    uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kChunkSize, size - off));
    if (!d->ReadAttrData(off, bitmap.data() + off, want, &got) || got != want) return std::nullopt;
  }
  return bitmap;
}

}  // namespace tavrin
