#include "ntfs/harvest.h"

#include <cstdio>

#include <string>
#include <unordered_map>

#include "ntfs/ntfs_file_data.h"
#include "ntfs/layout.h"
#include "ntfs/ntfs_volume.h"
#include "platform/diag.h"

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

}  // namespace

void HarvestNtfs(ScanReporter* dlg, CNTFSVolume* volume, ScanResults& results) {
  const uint64_t count = volume->RecordCount();
  dlg->SetProgressRange(0, count);
  CFileRecord rec(volume);
  rec.m_attrMask = kMaskScan;
  uint64_t last = 0, unreadable = 0;
  std::string name;
  char text[32];
  std::unordered_map<uint64_t, Dir> dirs;
  const size_t firstFile = results.Files().size();
  for (uint64_t i = kFirstUserRecord; i < count && !dlg->StopRequested(); ++i) {
    uint64_t p = (i + 1) * 1000 / count;
    if (p != last) {
      last = p;
      std::snprintf(text, sizeof text, "%.1f%%", static_cast<double>(p) / 10.0);
      dlg->SetPercentText(text);
      dlg->SetProgressPos(i + 1);
    }
    if (!rec.ReadRecord(i)) {
      // No bytes at all (not merely a record that is not in use): say so.
      if (rec.m_recordNumber == ~uint64_t(0)) ++unreadable;
      continue;
    }
    // An extension record holds attributes of another file; that file is
    // listed through its base record, so this one would be a duplicate.
    if (rec.BaseRecord() != 0) continue;
    uint16_t flags = rec.Flags();
    bool inUse = flags & kRecFlagInUse, dir = flags & kRecFlagDirectory;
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
      f.data = std::make_shared<NtfsFileData>(volume, i, rec.SequenceNumber());
      results.AddFile(std::move(f));
    }
  }
  if (unreadable)
    volume->m_problems.push_back(std::to_string(unreadable) +
                                 " MFT records could not be read (device errors, or past the end of an image cut short)");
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
  uint64_t clusters = volume->m_sectorsPerCluster ? volume->m_totalSectors / volume->m_sectorsPerCluster : 0;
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
