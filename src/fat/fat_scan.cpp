#include "fat/fat_scan.h"

#include <algorithm>
#include <set>
#include <string>

#include "fat/fat_entries.h"
#include "fat/fat32_volume_access.h"
#include "fat/live_owners.h"
#include "platform/bytes.h"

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
  const bool holds = folder->Load();
  const bool listed = holds && !(starts && PlaceNamed(*raw));
  if (listed) m_lostFolders.push_back(raw);
  if (!raw->Ended()) {
    if (m_openFolders.size() >= kMaxOpenFolders) m_openFolders.erase(m_openFolders.begin());
    m_openFolders.emplace_back(raw, listed);
  }
  return true;
}

void FatScan::NameLater(uint64_t first, CRawFolder* owner, const std::array<uint8_t, 32>& image,
                        const std::vector<uint8_t>& slots, uint16_t slotCount) {
  if (m_namedLater.size() >= kMaxNamedLater) return;
  m_namedLater.emplace(first, NamedLater{owner, image, slots, slotCount});
}

bool FatScan::PlaceNamed(CRawFolder& raw) {
  auto it = m_namedLater.find(raw.m_cluster);
  if (it == m_namedLater.end()) return false;
  CRawFolder* owner = it->second.owner;
  // Its ".." must name the owner; a later cluster of a folder has no "." to
  // tell its own number, so there the entry naming this cluster is the link.
  if (raw.m_placed || owner == &raw || (!owner->m_piece && raw.m_dotdot != owner->m_cluster)) return false;
  raw.PlaceUnder(*owner, it->second.image, it->second.slots, it->second.slotCount);
  m_namedLater.erase(it);
  if (raw.m_hasDeletedContent && !owner->m_hasDeletedContent) {
    owner->m_hasDeletedContent = 1;
    // The owner held nothing else: it is listed now.
    if (!owner->m_placed && std::find(m_lostFolders.begin(), m_lostFolders.end(), owner) == m_lostFolders.end())
      m_lostFolders.push_back(owner);
    for (auto& [open, listed] : m_openFolders)
      if (open == owner) listed = true;
  }
  return true;
}

namespace {

// A later cluster of the old root: a piece whose folders all name the root
// as their parent (".." 0). Its content goes straight under the found files.
bool IsRootPiece(const CFolderEntry& folder) {
  auto* raw = dynamic_cast<const CRawFolder*>(&folder);
  if (raw == nullptr || !raw->m_piece || folder.m_subfolders.empty()) return false;
  for (const CFolderEntry* s : folder.m_subfolders) {
    auto* sub = dynamic_cast<const CRawFolder*>(s);
    if (sub == nullptr || sub->m_dotdot != 0) return false;
  }
  return true;
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool IsMadeUp(const CFolderEntry& folder) {
  auto* raw = dynamic_cast<const CRawFolder*>(&folder);
  return raw != nullptr && !raw->m_placed;
}

// A folder's name among its siblings (taken: their names in lower case, as
// FAT compares them). A lost folder's made-up name skips every name a real
// folder beside it has, so that "dir1" never names two folders.
std::string SiblingName(const CFolderEntry& folder, std::set<std::string>& taken) {
  std::string name = folder.GetName();
  if (IsMadeUp(folder)) {
    // Each call gives a new number; at most taken.size() of them are taken.
    for (size_t tries = 0; taken.count(Lower(name)) && tries <= taken.size(); ++tries) name = folder.GetName();
  }
  taken.insert(Lower(name));
  return name;
}

struct Emitter {
  std::shared_ptr<FatScan> owner;
  ScanResults& results;
  uint64_t next = 0;
  // Every file handed over, with its index in the results and its path as
  // the volume would name it ("\\Docs\\a.txt"; a lost folder's files from
  // its made-up name: "dir1\\a.txt").
  struct Listed {
    const CFileEntry* entry;
    size_t index;
    std::string path;
  };
  std::vector<Listed> listed;

  void Files(CFolderEntry* folder, const FolderKey& key, const std::string& path) {
    for (CFileEntry* e : folder->m_files) File(e, key, path);
  }

  void File(CFileEntry* e, const FolderKey& key, const std::string& path) {
    {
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
      listed.push_back({e, results.Files().size(), path + "\\" + f.name});
      results.AddFile(std::move(f));
    }
  }

  // Pre-order with an explicit stack: keys then ascend in tree order.
  void Tree(CFolderEntry* top, const FolderKey& topKey, const std::string& topPath) {
    struct Item {
      CFolderEntry* folder;
      FolderKey key;
      int depth;
      std::string path;
    };
    std::vector<Item> stack{{top, topKey, 0, topPath}};
    while (!stack.empty()) {
      Item it = std::move(stack.back());
      stack.pop_back();
      Files(it.folder, it.key, it.path);
      if (it.depth > 256) continue;
      std::vector<CFolderEntry*> shown;
      for (CFolderEntry* s : it.folder->m_subfolders)
        if (s && s->m_hasDeletedContent) shown.push_back(s);
      // Real names first: a made-up one must avoid them all.
      std::set<std::string> taken;
      std::vector<std::string> names(shown.size());
      for (size_t i = 0; i < shown.size(); ++i)
        if (!IsMadeUp(*shown[i])) names[i] = SiblingName(*shown[i], taken);
      for (size_t i = 0; i < shown.size(); ++i)
        if (names[i].empty()) names[i] = SiblingName(*shown[i], taken);
      std::vector<Item> children;
      for (size_t i = 0; i < shown.size(); ++i) {
        CFolderEntry* s = shown[i];
        FolderKey key{FolderKey::kFatFolder, ++next};
        // A made-up name is written as shown (and asking a lost folder for
        // its name again would give a new one).
        FolderInfo info{it.key, names[i], s->IsInDeletedTree(), IsMadeUp(*s) ? "" : s->WrittenName()};
        if (info.writtenName == info.name) info.writtenName.clear();
        results.AddFolder(key, std::move(info));
        children.push_back({s, key, it.depth + 1, it.path + "\\" + names[i]});
      }
      for (auto c = children.rbegin(); c != children.rend(); ++c) stack.push_back(std::move(*c));
    }
  }
};

// Files whose run from the first cluster reaches the first cluster of
// another listed file: an intact one becomes unknown, and the other file is
// named.
void MarkSharedRuns(CFAT32VolumeAccess* fat, const std::vector<Emitter::Listed>& listed, ScanResults& results) {
  if (fat == nullptr || fat->GetClusterSize() == 0) return;
  // A deleted file is read as the run from its first cluster. Where that run
  // reaches the first cluster of another deleted file, its bytes from there
  // on may be that file's: the run cannot be trusted as the file's own.
  std::vector<std::pair<uint64_t, size_t>> starts;  // first cluster, index in listed
  auto readable = [&](const CFileEntry& f) {
    return f.m_volume == fat && f.FileSize() != 0 && fat->IsValidCluster(f.GetFirstCluster());
  };
  for (size_t i = 0; i < listed.size(); ++i)
    if (readable(*listed[i].entry)) starts.emplace_back(listed[i].entry->GetFirstCluster(), i);
  std::sort(starts.begin(), starts.end());
  const uint64_t clusterSize = fat->GetClusterSize();
  for (const auto& [first, i] : starts) {
    const uint64_t size = listed[i].entry->FileSize();
    const uint64_t end = first + size / clusterSize + (size % clusterSize != 0);  // one past the run
    auto other = std::lower_bound(starts.begin(), starts.end(), std::make_pair(first, size_t{0}));
    for (; other != starts.end() && other->first < end; ++other) {
      if (other->second == i || listed[other->second].entry == listed[i].entry) continue;
      FoundFile& f = results.Files()[listed[i].index];
      if (f.state == FileState::kIntact) f.state = FileState::kUnknown;
      // A run with clusters in use names the live file that took them
      // (NameLiveOwners), not a deleted one whose bytes it may hold.
      if (f.state == FileState::kUnknown && f.overwrittenBy.empty()) f.overwrittenBy = listed[other->second].path;
      break;
    }
  }
}

// The entries of FAT copy `copy` (0: the first), widened as the access
// widens the first FAT's; empty when the volume has no such copy or it
// cannot be read.
std::vector<uint32_t> ReadFatCopy(CFAT32VolumeAccess& fat, uint32_t copy, uint64_t* start) {
  if (copy >= fat.FatCount()) return {};
  const uint64_t entries = fat.GetClusterCount() + 2;
  const FatType type = fat.Type();
  const uint64_t rawBytes = type == FatType::kFat32 ? entries * 4 : type == FatType::kFat16 ? entries * 2 : (entries * 3 + 1) / 2;
  *start = (uint64_t(fat.ReservedSectors()) + uint64_t(copy) * fat.SectorsPerFat()) * fat.GetSectorSize();
  std::vector<uint8_t> raw(rawBytes + 1, 0);
  if (!fat.m_hVolume->ReadExact(*start, raw.data(), rawBytes)) return {};
  std::vector<uint32_t> out(entries);
  for (uint64_t c = 0; c < entries; ++c) {
    if (type == FatType::kFat32) {
      out[c] = Le32Or(ByteSpan(raw.data(), rawBytes), 4 * c);
      continue;
    }
    uint32_t v;
    if (type == FatType::kFat12) {
      const uint64_t off = c + c / 2;
      const uint32_t pair = raw[off] | (uint32_t(raw[off + 1]) << 8);
      v = (c & 1) ? pair >> 4 : pair & 0xFFF;
    } else {
      v = raw[2 * c] | (uint32_t(raw[2 * c + 1]) << 8);
    }
    const bool fat12 = type == FatType::kFat12;
    if (v >= (fat12 ? 0xFF8u : 0xFFF8u)) v = fat32::kEndOfChain;
    else if (v == (fat12 ? 0xFF7u : 0xFFF7u)) v = 0x0FFFFFF7;
    out[c] = v;
  }
  return out;
}

uint64_t FatEntryOffset(FatType type, uint64_t cluster) {
  return type == FatType::kFat32 ? 4 * cluster : type == FatType::kFat16 ? 2 * cluster : cluster + cluster / 2;
}

// Live files whose first cluster the first FAT calls free. When a copy of
// the FAT holds a chain from there, the file is read along it; else from its
// first cluster on, as a deleted file is.
void TakeChainsFromCopies(CFAT32VolumeAccess& fat, const std::vector<CFileEntry*>& files, ScanResults& results) {
  if (files.empty()) return;
  for (uint32_t copy = 1; copy < fat.FatCount(); ++copy) {
    uint64_t start = 0;
    const std::vector<uint32_t> entries = ReadFatCopy(fat, copy, &start);
    if (entries.empty()) {
      results.AddProblem(ScanProblem{ScanProblem::kReadError, "FAT copy " + std::to_string(copy + 1),
                                     "unreadable: the chains it may hold are not used", start});
      continue;
    }
    uint64_t differing = 0, firstDiffering = 0;
    for (uint64_t c = 2; c < entries.size(); ++c)
      if (entries[c] != fat.FatEntry(c) && differing++ == 0) firstDiffering = c;
    if (differing == 0) continue;
    results.AddProblem(ScanProblem{
        ScanProblem::kCorrupt, "FAT copy " + std::to_string(copy + 1),
        "differs from the first FAT in " + std::to_string(differing) + " cluster entries (first: cluster " +
            std::to_string(firstDiffering) + "); files it holds chains for are read along them",
        start + FatEntryOffset(fat.Type(), firstDiffering)});
    const uint64_t cs = fat.GetClusterSize();
    for (CFileEntry* f : files) {
      const uint64_t first = f->GetFirstCluster();
      if (!f->m_chain.empty() || entries[first] == fat32::kFreeCluster) continue;
      const uint64_t wanted = f->FileSize() / cs + (f->FileSize() % cs != 0);
      // At most as many clusters as the file needs: a chain may loop.
      for (uint64_t c = first; fat.IsValidCluster(c) && f->m_chain.size() < wanted; c = entries[c]) {
        f->m_chain.push_back(static_cast<uint32_t>(c));
        if (entries[c] == fat32::kEndOfChain) break;
      }
    }
  }
}

// Each partly or wholly overwritten file names the live file or folder
// that holds the first of its run's clusters in use, as NTFS names the
// file that took its first reused cluster.
void NameLiveOwners(CFAT32VolumeAccess* fat, const ClusterUse* use, const std::vector<Emitter::Listed>& listed,
                    ScanResults& results) {
  if (fat == nullptr || use == nullptr) return;
  std::vector<std::pair<size_t, uint32_t>> asked;  // index in results, cluster
  for (const Emitter::Listed& l : listed) {
    const FoundFile& f = results.Files()[l.index];
    if (l.entry->m_volume != fat || !l.entry->m_chain.empty() ||
        (f.state != FileState::kPartlyOverwritten && f.state != FileState::kOverwritten))
      continue;
    if (const uint64_t c = use->FirstUsedOfRun(l.entry->GetFirstCluster(), l.entry->FileSize(), fat->GetClusterSize()))
      asked.emplace_back(l.index, static_cast<uint32_t>(c));
  }
  if (asked.empty()) return;
  std::vector<uint32_t> clusters;
  for (const auto& [index, cluster] : asked) clusters.push_back(cluster);
  const std::map<uint32_t, std::string> owners = FatLiveOwners(*fat, std::move(clusters));
  for (const auto& [index, cluster] : asked)
    if (auto it = owners.find(cluster); it != owners.end()) results.Files()[index].overwrittenBy = it->second;
}

}  // namespace

void FatScan::Emit(ScanResults& results) {
  Emitter e{shared_from_this(), results, 0, {}};
  if (m_root) e.Tree(m_root, FolderKey::Deleted(), "");
  // Lost folders sit beside whatever else the scan put under the found
  // files; their made-up names avoid those.
  std::set<std::string> taken;
  for (const auto& [key, info] : results.Folders())
    if (info.parent == FolderKey::Found()) taken.insert(Lower(info.name));
  for (CFolderEntry* lost : m_lostFolders) {
    if (auto* raw = dynamic_cast<const CRawFolder*>(lost); raw != nullptr && raw->m_placed) continue;
    if (IsRootPiece(*lost)) {
      e.Tree(lost, FolderKey::Found(), "");
      continue;
    }
    FolderKey key{FolderKey::kFatFolder, ++e.next};
    const std::string name = SiblingName(*lost, taken);
    results.AddFolder(key, FolderInfo{FolderKey::Found(), name, true, {}});
    e.Tree(lost, key, name);
  }
  if (CFAT32VolumeAccess* fat = Fat(); fat != nullptr && !m_liveOnFree.empty()) {
    TakeChainsFromCopies(*fat, m_liveOnFree, results);
    for (CFileEntry* f : m_liveOnFree) e.File(f, FolderKey::Found(), "");
    results.AddProblem(ScanProblem{
        ScanProblem::kCorrupt, "FAT",
        std::to_string(m_liveOnFree.size()) +
            " files have live entries but clusters the FAT calls free: listed under the found files",
        ScanProblem::kNoPosition});
  }
  NameLiveOwners(Fat(), m_useTaken ? &m_use : nullptr, e.listed, results);
  MarkSharedRuns(Fat(), e.listed, results);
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
