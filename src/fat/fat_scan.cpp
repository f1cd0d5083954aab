#include "fat/fat_scan.h"

#include <algorithm>

#include "fat/fat_entries.h"
#include "fat/fat32_volume_access.h"

namespace tavrin {

CFAT32VolumeAccess* FatScan::Fat() const {
  if (m_volume == nullptr || !m_volume->IsFat32()) return nullptr;
  return static_cast<CFAT32VolumeAccess*>(m_volume);
}

CRootFolder* FatScan::LoadRoot() {
  m_root = Keep(std::make_shared<CRootFolder>(this));
  m_root->Load();
  return m_root;
}

bool FatScan::ClaimUnit(const uint8_t* data, uint32_t size, uint64_t unit) {
  // A folder's later cluster, apart from its first one, holds entries but no
  // "." entry: it goes on the folder still open, else it is a lost folder of
  // its own.
  const bool starts = IsDirectoryCluster(data, size, unit);
  if (!starts && !IsFolderContinuation(data, size, m_volume)) return false;
  // Every cluster in the tree was recorded through AddLostCluster, whose set
  // answers at once; false means it is already there.
  if (!AddLostCluster(unit)) return true;
  if (!starts && !m_openFolders.empty()) {
    auto& [open, listed] = m_openFolders.back();
    if (open->Append(data, size) && !listed) {
      m_lostFolders.push_back(open);
      listed = true;
    }
    if (open->Ended()) m_openFolders.pop_back();
    return true;
  }
  auto folder = std::make_shared<CRawFolder>(this, data, unit);
  folder->m_inDeletedFolder = 1;
  CRawFolder* raw = Keep(folder);
  const bool listed = folder->Load();
  if (listed) m_lostFolders.push_back(raw);
  if (!raw->Ended()) {
    if (m_openFolders.size() >= kMaxOpenFolders) m_openFolders.erase(m_openFolders.begin());
    m_openFolders.emplace_back(raw, listed);
  }
  return true;
}

namespace {

struct Emitter {
  std::shared_ptr<FatScan> owner;
  ScanResults& results;
  uint64_t next = 0;

  void Files(CFolderEntry* folder, const FolderKey& key) {
    for (CFileEntry* e : folder->m_files) {
      FoundFile f;
      f.name = e->GetName();
      f.writtenName = e->WrittenName();
      if (f.writtenName == f.name) f.writtenName.clear();
      f.folder = key;
      f.size = e->FileSize();
      f.modified = FatTimeToTicks(e->WriteDate(), e->WriteTime());
      f.kind = FileKind::kFat;
      f.state = owner->StateOf(*e);
      f.firstByte = owner->FirstByteOf(*e);
      // Shares the scan's ownership: the entry lives as long as the scan.
      f.data = std::shared_ptr<FileData>(owner, static_cast<FileData*>(e));
      results.AddFile(std::move(f));
    }
  }

  // Pre-order with an explicit stack: keys then ascend in tree order.
  void Tree(CFolderEntry* top, const FolderKey& topKey) {
    struct Item {
      CFolderEntry* folder;
      FolderKey key;
      int depth;
    };
    std::vector<Item> stack{{top, topKey, 0}};
    while (!stack.empty()) {
      Item it = stack.back();
      stack.pop_back();
      Files(it.folder, it.key);
      if (it.depth > 256) continue;
      std::vector<Item> children;
      for (CFolderEntry* s : it.folder->m_subfolders) {
        if (!s || !s->m_hasDeletedContent) continue;
        FolderKey key{FolderKey::kFatFolder, ++next};
        FolderInfo info{it.key, s->GetName(), s->IsInDeletedTree(), s->WrittenName()};
        if (info.writtenName == info.name) info.writtenName.clear();
        results.AddFolder(key, std::move(info));
        children.push_back({s, key, it.depth + 1});
      }
      for (auto c = children.rbegin(); c != children.rend(); ++c) stack.push_back(*c);
    }
  }
};

}  // namespace

void FatScan::Emit(ScanResults& results) {
  Emitter e{shared_from_this(), results};
  if (m_root) e.Tree(m_root, FolderKey::Deleted());
  for (CFolderEntry* lost : m_lostFolders) {
    FolderKey key{FolderKey::kFatFolder, ++e.next};
    results.AddFolder(key, FolderInfo{FolderKey::Found(), lost->GetName(), true});
    e.Tree(lost, key);
  }
  // What could not be read on the way, once per walk (folders of one tree
  // share theirs).
  std::vector<const CFolderEntry::Walk*> seen;
  auto take = [&](const CFolderEntry* folder) {
    const CFolderEntry::Walk* w = folder ? folder->m_walk.get() : nullptr;
    if (!w || std::find(seen.begin(), seen.end(), w) != seen.end()) return;
    seen.push_back(w);
    for (const ScanProblem& p : w->problems) results.AddProblem(p);
  };
  take(m_root);
  for (CFolderEntry* lost : m_lostFolders) take(lost);
}

FileState FatScan::StateOf(const CFileEntry& file) {
  // A file read through another access (a lost folder met on a volume that
  // is not FAT) names clusters of no FAT this scan has.
  CFAT32VolumeAccess* fat = Fat();
  if (fat == nullptr || file.m_volume != fat) return file.FileSize() == 0 ? FileState::kIntact : FileState::kUnknown;
  if (!m_useTaken) {
    // The FAT the access loaded at open, read once more here as one bit a
    // cluster: non-zero (a chain, an end marker, a bad cluster) is in use.
    m_use = ClusterUse(fat->GetClusterCount(), [fat](uint64_t c) { return fat->IsClusterUsed(c); });
    m_useTaken = true;
  }
  return m_use.StateOfRun(file.GetFirstCluster(), file.FileSize(), fat->GetClusterSize());
}

uint64_t FatScan::FirstByteOf(const CFileEntry& file) {
  CFAT32VolumeAccess* fat = Fat();
  const uint64_t first = file.GetFirstCluster();
  if (fat == nullptr || file.m_volume != fat || file.FileSize() == 0 || !fat->IsValidCluster(first)) return kNoOffset;
  return (fat->SectorBase() + fat->ClusterToSector(first)) * uint64_t(fat->GetSectorSize());
}

uint64_t FatTimeToTicks(uint16_t date, uint16_t time) {
  const int year = 1980 + (date >> 9), month = (date >> 5) & 0x0F, day = date & 0x1F;
  const int hour = time >> 11, minute = (time >> 5) & 0x3F, second = (time & 0x1F) * 2;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return 0;
  // Days from 1601-01-01 to the date (proleptic Gregorian calendar).
  const int y = month <= 2 ? year - 1 : year;
  const int era = y / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t daysFrom0000 = int64_t{era} * 146097 + doe;  // from 0000-03-01
  constexpr int64_t k1601 = 584694;  // 1601-01-01 counted the same way
  const int64_t days = daysFrom0000 - k1601;
  const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  return static_cast<uint64_t>(seconds) * 10000000ull;
}

}  // namespace tavrin
