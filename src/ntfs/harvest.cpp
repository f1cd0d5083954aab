#include "ntfs/harvest.h"

#include <cstdio>

#include "app/scan_state.h"
#include "ntfs/layout.h"
#include "ntfs/ntfs_volume.h"
#include "platform/diag.h"

namespace tavrin {

using namespace ntfs;

void HarvestNtfs(ScanReporter* dlg, CNTFSVolume* volume) {
  const uint64_t count = volume->RecordCount();
  dlg->SetProgressRange(0, count);
  auto recovery = std::make_shared<CFileRecord>(volume);
  recovery->m_bypassWindow = true;
  g_recoveryRecord = KeepAlive(recovery);
  CFileRecord rec(volume);
  rec.m_attrMask = kMaskScan;
  uint64_t last = 0, unreadable = 0;
  std::string name;
  char text[32];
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
      g_folderMap[i] = FolderInfo{static_cast<uint8_t>(inUse ? 0 : 1), rec.GetParentRef(), name, 0};
    } else {
      FoundFile f;
      f.record = i;
      f.parentRef = rec.GetParentRef();
      f.name = name;
      f.modified = rec.GetFileTime();
      f.size = rec.GetFileSize();
      if (f.size == 0)
        if (CAttrBase* d = rec.FindDataAttribute()) f.size = d->GetDataSize();
      f.kind = FoundKind::kNtfs;
      f.sequence = rec.SequenceNumber();
      g_foundFiles.push_back(std::move(f));
    }
  }
  if (unreadable)
    volume->m_problems.push_back(std::to_string(unreadable) +
                                 " MFT records could not be read (device errors, or past the end of an image cut short)");
  for (const FoundFile& f : g_foundFiles)
    if (f.kind == FoundKind::kNtfs) MarkFolderChain(f.parentRef);
  std::erase_if(g_folderMap, [](const auto& kv) { return kv.second.used == 0; });
}

void MarkFolderChain(uint64_t parentRef) {
  uint32_t key = FolderKey(parentRef);
  // Each step marks a new folder, so the walk ends even on a looping chain.
  for (;;) {
    if (key == kRootFolderKey) return;
    auto it = g_folderMap.find(key);
    if (it == g_folderMap.end()) {
      ++g_placeholderFolderCount;
      g_folderMap[key] = FolderInfo{0, 0, "dir" + std::to_string(g_placeholderFolderCount), 1};
      return;
    }
    if (it->second.used) return;
    it->second.used = 1;
    key = FolderKey(it->second.parentRef);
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
