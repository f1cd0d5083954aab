#include "fat/fat_entries.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "fat/fat_scan.h"
#include "fat/folder_stretches.h"
#include "fat/fat32_volume_access.h"
#include "platform/bytes.h"
#include "platform/diag.h"
#include "platform/text.h"
#include "volume/volume_access.h"

namespace tavrin {

using namespace dirent;

namespace {

ByteSpan Entry(const uint8_t* e) { return ByteSpan(e, kSize); }

bool IsLongNameSlot(const uint8_t* e) { return (e[kAttributes] & kLongNameMask) == kLongNameSlot; }
bool IsDirectory(const uint8_t* e) { return (e[kAttributes] & kAttrDirectory) != 0; }
// A volume label entry, live or deleted: it names the volume, not a file,
// whatever its cluster and size fields hold.
bool IsLabel(const uint8_t* e) { return !IsLongNameSlot(e) && (e[kAttributes] & kAttrLabel) != 0; }
// A long-name slot whose attribute byte was cleared (some tools do on
// delete): attribute 0, and UTF-16 text in the name bytes, so a NUL among
// them, which no 8.3 name holds. Read as an entry it would be a file of up
// to 4 GiB named by two characters of the long name.
bool IsClearedLongNameSlot(const uint8_t* e) {
  if (e[kAttributes] != 0) return false;
  return std::memchr(e + 1, 0, 10) != nullptr;
}
uint32_t SizeOf(const uint8_t* e) { return Le32Or(Entry(e), kFileSize); }

// Bytes 2 to 10 (the rest of a dot entry's name) are spaces.
bool DotNamePadded(const uint8_t* e) {
  for (uint32_t i = 2; i <= 10; ++i)
    if (e[i] != ' ') return false;
  return true;
}

// A "." or ".." entry: size 0, attributes exactly "directory", name padded.
bool IsDotShape(const uint8_t* e) { return SizeOf(e) == 0 && e[kAttributes] == kAttrDirectory && DotNamePadded(e); }

// FAT operations run only on a FAT access; lost folders met on other volumes
// get none of them.
CFAT32VolumeAccess* FatOf(const FatScan* scan) { return scan ? scan->Fat() : nullptr; }

// FAT12 and FAT16 have 16-bit cluster numbers: the high word is another
// field there (and 0 as a rule), never part of the cluster.
bool NarrowClusters(const CVolumeAccess* volume) {
  return volume != nullptr && volume->IsFat32() && static_cast<const CFAT32VolumeAccess*>(volume)->HasFixedRoot();
}

uint32_t FirstCluster(const uint8_t* e, bool narrow) {
  const uint32_t low = Le16Or(Entry(e), kClusterLow);
  if (narrow) return low;
  return (uint32_t(Le16Or(Entry(e), kClusterHigh)) << 16) | low;
}

// Cluster numbers a directory entry may name on the volume.
bool IsClusterOnVolume(CVolumeAccess* volume, uint64_t cluster) {
  if (volume == nullptr) return false;
  if (volume->IsFat32()) return static_cast<CFAT32VolumeAccess*>(volume)->IsValidCluster(cluster);
  return cluster != 0 && cluster <= volume->GetClusterCount();
}

DirEntryImage ImageOf(const uint8_t* e) {
  DirEntryImage image;
  std::memcpy(image.data(), e, kSize);
  return image;
}

std::vector<uint8_t> SlotsOf(const uint8_t* block, uint32_t count) {
  if (block == nullptr || count == 0) return {};
  return std::vector<uint8_t>(block, block + uint64_t(count) * kSize);
}

}  // namespace

// ---------------------------------------------------------------- CEntry

CEntry::CEntry(const DirEntryImage& image, std::vector<uint8_t> longNameSlots, uint8_t inDeletedFolder)
    : m_dirEntry(image), m_longNameEntries(std::move(longNameSlots)), m_inDeletedFolder(inDeletedFolder) {
  uint64_t count = std::min<uint64_t>(m_longNameEntries.size() / kSize, kMaxLongNameSlots);
  // Keep the slots nearest the entry: they hold the start of the name.
  m_longNameEntries.erase(m_longNameEntries.begin(),
                          m_longNameEntries.begin() + static_cast<ptrdiff_t>(m_longNameEntries.size() - count * kSize));
  m_longNameCount = static_cast<uint16_t>(count);
}

std::string CEntry::StoredShortName() const {
  std::string raw;
  raw.reserve(12);
  raw.append(reinterpret_cast<const char*>(m_dirEntry.data()), 8);
  raw += '.';
  raw.append(reinterpret_cast<const char*>(m_dirEntry.data() + kExtension), 3);
  if (static_cast<uint8_t>(raw[0]) == kDeletedMarker) raw[0] = '#';
  size_t nul = raw.find('\0');
  if (nul != std::string::npos) raw.resize(nul);
  return AnsiToUtf8(raw);
}

namespace {

// One part of an 8.3 name: its bytes up to a NUL, trailing padding dropped,
// in UTF-8, and lower-cased when the entry's case flag says so. Letters are
// lowered after the conversion: a double-byte character of the code page may
// hold bytes in the range of A-Z, UTF-8 never does.
std::string ShortNamePart(std::string bytes, bool lower) {
  size_t nul = bytes.find('\0');
  if (nul != std::string::npos) bytes.resize(nul);
  while (!bytes.empty() && bytes.back() == ' ') bytes.pop_back();
  std::string text = AnsiToUtf8(bytes);
  if (lower)
    for (char& c : text)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

std::string CEntry::GetShortName() const {
  std::string base(reinterpret_cast<const char*>(m_dirEntry.data()), 8);
  std::string ext(reinterpret_cast<const char*>(m_dirEntry.data() + kExtension), 3);
  const uint8_t first = m_dirEntry[0];
  // 0x05 stands for a first byte of 0xE5 (a lead byte of some code pages),
  // which would otherwise read as the deleted marker.
  if (first == kKanjiE5) base[0] = static_cast<char>(kDeletedMarker);
  // The deleted marker took the first character: "#" stands in for it
  // alone and is not part of the text converted or cased.
  const bool deleted = first == kDeletedMarker;
  const uint8_t flags = m_dirEntry[kReserved];
  std::string name = deleted ? "#" + ShortNamePart(base.substr(1), flags & kLowerBase)
                             : ShortNamePart(base, flags & kLowerBase);
  // A NUL ends the whole name (the old reading of damaged entries).
  if (base.find('\0', deleted ? 1 : 0) != std::string::npos) return name;
  std::string extension = ShortNamePart(ext, flags & kLowerExtension);
  if (!extension.empty()) name += "." + extension;
  return name;
}

std::string CEntry::GetLongName() const {
  if (m_longNameCount == 0) return {};
  // A live name's first slot on disk holds its end and says so (0x40). When
  // it is gone (a cluster rewritten by a format, more slots than a name
  // takes), what is left is the name's start only: the short name is the
  // truer name then. Deleted slots lost that mark to the deleted marker.
  const uint8_t order = m_longNameEntries[0];
  if (order != kDeletedMarker && (order & kLastLongNameSlot) == 0) return {};
  // The slot last on disk holds the start of the name.
  std::vector<uint8_t> units;
  units.reserve(m_longNameCount * 26u);
  for (uint32_t i = m_longNameCount; i-- > 0;) {
    const uint8_t* slot = m_longNameEntries.data() + uint64_t(i) * kSize;
    units.insert(units.end(), slot + 1, slot + 11);
    units.insert(units.end(), slot + 14, slot + 26);
    units.insert(units.end(), slot + 28, slot + 32);
  }
  return Utf16LeToUtf8(ByteSpan(units.data(), units.size()), true);
}

std::string CEntry::GetName() const {
  std::string name = GetLongName();
  return name.empty() ? GetShortName() : name;
}

std::string CEntry::WrittenName() const { return WrittenNameOf(GetName()); }

std::string WrittenNameOf(std::string name) {
  // Windows drops trailing spaces and dots when it creates a name; a padded
  // 8.3 name ("WINDOWS .   ") is written as the name it stands for.
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
  return name.empty() ? "_" : name;
}

uint32_t CEntry::FileSize() const { return SizeOf(m_dirEntry.data()); }
uint16_t CEntry::WriteDate() const { return Le16Or(ByteSpan(m_dirEntry), kWriteDate); }
uint16_t CEntry::WriteTime() const { return Le16Or(ByteSpan(m_dirEntry), kWriteTime); }
uint32_t CEntry::FirstClusterOfImage() const { return FirstCluster(m_dirEntry.data(), m_narrowClusters != 0); }

// ---------------------------------------------------------------- folders

CFolderEntry::CFolderEntry(const DirEntryImage& image, std::vector<uint8_t> longNameSlots, uint32_t parentCluster,
                           uint8_t inDeletedFolder)
    : CEntry(image, std::move(longNameSlots), inDeletedFolder), m_parentCluster(parentCluster) {}

bool CFolderEntry::IsInDeletedTree() const { return m_dirEntry[0] == kDeletedMarker || m_inDeletedFolder == 1; }

bool CFolderEntry::Load() {
  m_hasDeletedContent = 0;
  CFAT32VolumeAccess* fat = FatOf(m_scan);
  if (fat == nullptr) return false;
  if (!m_walk) m_walk = std::make_shared<Walk>();
  // A deleted folder's number may carry a stale high word: LoadDeleted
  // decides which clusters to try.
  if (IsInDeletedTree()) return LoadDeleted(*this);
  const uint64_t first = GetFirstCluster();
  if (first > fat->GetClusterCount() + 1) return false;

  // FAT12/FAT16: the root is the fixed region before the data area.
  if (fat->HasFixedRoot() && dynamic_cast<const CRootFolder*>(this) != nullptr) {
    if (m_walk->loaded.count(0)) return false;
    std::vector<uint8_t> data = fat->ReadFixedRoot();
    m_walk->loaded.insert(0);
    if (data.empty()) {
      m_walk->problems.push_back(ScanProblem{ScanProblem::kReadError, "root folder",
                                             "unreadable: the files listed there are not found",
                                             ScanProblem::kNoPosition});
      return false;
    }
    AddEntries(data.data(), data.size() / kSize, IsDotOrLabelEntry(data.data()) ? 1 : 0, false);
    return m_hasDeletedContent != 0;
  }
  // A live folder at cluster 0 or 1 has no data of its own: nothing to list.
  if (!fat->IsValidCluster(first) || m_walk->loaded.count(first)) return false;
  uint64_t size = 0;
  fat->ReadClusterChain(first, &size, nullptr, kMaxDirectoryBytes);
  if (size == 0) {
    Diag("%lluThe folder \"%s\" is probably corrupted, because no data was found on this folder\n",
         static_cast<unsigned long long>(first), GetName().c_str());
    return false;
  }
  std::vector<uint8_t> data(size);
  // A cluster that cannot be read costs only the entries stored in it.
  std::vector<std::pair<uint64_t, uint64_t>> unreadable;
  if (!fat->ReadClusterChain(first, &size, data.data(), kMaxDirectoryBytes, &unreadable)) return false;
  m_walk->loaded.insert(first);
  // The root has no dot entries. Its entry 0 is usually the volume label;
  // on a volume without one it is a real file or folder, and is read.
  uint64_t start = 2;
  if (first == fat->GetRootCluster()) start = IsDotOrLabelEntry(data.data()) ? 1 : 0;
  std::vector<size_t> unreadableIndexes;
  for (const auto& [index, cluster] : unreadable) {
    unreadableIndexes.push_back(index);
    m_walk->problems.push_back(
        ScanProblem{ScanProblem::kReadError, "folder cluster " + std::to_string(cluster),
                    "unreadable: entries of the folder \"" + GetName() + "\" stored there are not found",
                    (fat->SectorBase() + fat->ClusterToSector(cluster)) * uint64_t(fat->GetSectorSize())});
  }
  WalkReadableStretches(data.data(), size / fat->GetClusterSize(), fat->GetClusterSize(), unreadableIndexes,
                        [&](const uint8_t* stretch, uint64_t entries, size_t firstCluster) {
                          AddEntries(stretch, entries, firstCluster == 0 ? start : 0, false);
                        });
  return m_hasDeletedContent != 0;
}

bool CFolderEntry::AddEntries(const uint8_t* data, uint64_t count, uint64_t start, bool validate) {
  if (validate) {
    // The whole folder goes when one entry in it is implausible; test them
    // all before adding anything.
    for (uint64_t i = start; i < count && data[i * kSize] != 0; ++i) {
      const uint8_t* e = data + i * kSize;
      if (!IsLongNameSlot(e) && !IsValidDeletedEntry(e, m_scan ? m_scan->Volume() : nullptr)) return false;
    }
  }
  uint32_t slots = 0;
  for (uint64_t i = start; i < count && data[i * kSize] != 0; ++i) {
    const uint8_t* e = data + i * kSize;
    if (IsLongNameSlot(e)) {
      ++slots;
      continue;
    }
    if (IsLabel(e) || IsClearedLongNameSlot(e)) {
      slots = 0;
      continue;
    }
    const uint32_t taken = std::min(slots, kMaxLongNameSlots);
    const uint8_t* block = e - uint64_t(taken) * kSize;
    bool kept = IsDirectory(e) ? AddSubfolder(*this, block, taken, GetFirstCluster(), e)
                               : AddFile(*this, block, taken, e);
    if (kept) m_hasDeletedContent = 1;
    slots = 0;
  }
  return true;
}

bool AddFile(CFolderEntry& folder, const uint8_t* longNameBlock, uint32_t longNameCount, const uint8_t* entry) {
  const uint8_t inDeleted = folder.IsInDeletedTree() ? 1 : 0;
  if (folder.m_scan == nullptr) return false;
  // A live folder keeps only its deleted files; a deleted one keeps all.
  if (entry[0] != kDeletedMarker && !inDeleted) {
    // Except a live file whose first cluster the FAT calls free: the FAT is
    // damaged or out of step with its copy, and nothing else reaches the
    // file's bytes. The scan lists it apart (FatScan::Emit).
    CFAT32VolumeAccess* fat = folder.m_scan->Fat();
    const uint32_t first = FirstCluster(entry, NarrowClusters(folder.m_scan->Volume()));
    if (fat == nullptr || SizeOf(entry) == 0 || !fat->IsValidCluster(first) || fat->IsClusterUsed(first)) return false;
    auto* file = folder.m_scan->Keep(std::make_shared<CFileEntry>(ImageOf(entry), SlotsOf(longNameBlock, longNameCount), 0));
    file->m_volume = fat;
    file->m_narrowClusters = NarrowClusters(folder.m_scan->Volume()) ? 1 : 0;
    folder.m_scan->m_liveOnFree.push_back(file);
    return false;
  }
  auto* file = folder.m_scan->Keep(
      std::make_shared<CFileEntry>(ImageOf(entry), SlotsOf(longNameBlock, longNameCount), inDeleted));
  file->m_volume = folder.m_scan->Fat();
  file->m_narrowClusters = NarrowClusters(folder.m_scan->Volume()) ? 1 : 0;
  folder.m_files.push_back(file);
  return true;
}

bool AddSubfolder(CFolderEntry& folder, const uint8_t* longNameBlock, uint32_t longNameCount, uint64_t parentCluster,
                  const uint8_t* entry) {
  const uint8_t inDeleted = folder.IsInDeletedTree() ? 1 : 0;
  if (folder.m_scan == nullptr) return false;
  auto sub = std::make_shared<CFolderEntry>(ImageOf(entry), SlotsOf(longNameBlock, longNameCount),
                                            static_cast<uint32_t>(parentCluster), inDeleted);
  sub->m_narrowClusters = NarrowClusters(folder.m_scan->Volume()) ? 1 : 0;
  const uint64_t first = sub->GetFirstCluster();
  // A lost folder found earlier turns out to live here: hang it in place of
  // a second copy. It was kept because it holds something.
  for (CFolderEntry* lost : folder.m_scan->m_lostFolders) {
    if (lost->GetFirstCluster() != first) continue;
    // It takes the name its entry gives it, and is listed here only: a
    // second entry naming it (a cross-link) does not list it twice.
    auto* raw = dynamic_cast<CRawFolder*>(lost);
    if (raw != nullptr) {
      if (raw->m_placed) return false;
      raw->PlaceUnder(folder, sub->m_dirEntry, sub->m_longNameEntries, sub->m_longNameCount);
      return lost->m_hasDeletedContent != 0;
    }
    folder.m_subfolders.push_back(lost);
    return lost->m_hasDeletedContent != 0;
  }
  if (folder.m_depth + 1 > kMaxFolderDepth) return false;
  sub->m_depth = folder.m_depth + 1;
  if (!folder.m_walk) folder.m_walk = std::make_shared<CFolderEntry::Walk>();
  sub->m_walk = folder.m_walk;
  sub->m_scan = folder.m_scan;
  if (!sub->Load()) {
    // A lost folder's entry may name a folder the signature scan meets
    // later (its first cluster lies further on): it is hung here then.
    if (auto* raw = dynamic_cast<CRawFolder*>(&folder); raw != nullptr && entry[0] != kDeletedMarker)
      folder.m_scan->NameLater(first, raw, sub->m_dirEntry, sub->m_longNameEntries, sub->m_longNameCount);
    return false;
  }
  folder.m_scan->AddLostCluster(sub->GetFirstCluster());
  folder.m_subfolders.push_back(folder.m_scan->Keep(sub));
  return true;
}

namespace {

// True when cluster still holds the folder: "." naming the cluster itself,
// ".." naming the parent (the root is stored as 0). data gets the cluster.
bool HoldsFolder(CFAT32VolumeAccess& fat, const CFolderEntry& folder, uint64_t cluster, std::vector<uint8_t>& data) {
  // Its chain is gone: only the first cluster can be trusted, and only while
  // nothing else has taken it.
  if (!fat.IsValidCluster(cluster) || fat.IsClusterUsed(cluster)) return false;
  if (folder.m_walk->loaded.count(cluster)) return false;
  if (!fat.ReadCluster(cluster, data.data())) return false;
  const uint8_t* dot = data.data();
  const uint8_t* dotdot = data.data() + kSize;
  if (!IsDotOrLabelEntry(dot) || !IsDotOrLabelEntry(dotdot)) return false;
  const bool narrow = fat.HasFixedRoot();
  if (!IsDotShape(dot) || FirstCluster(dot, narrow) != cluster) return false;
  const uint32_t parent = folder.m_parentCluster == fat.GetRootCluster() ? 0 : folder.m_parentCluster;
  return IsDotShape(dotdot) && FirstCluster(dotdot, narrow) == parent;
}

}  // namespace

bool LoadDeleted(CFolderEntry& folder) {
  folder.m_hasDeletedContent = 0;
  CFAT32VolumeAccess* fat = FatOf(folder.m_scan);
  if (fat == nullptr) return false;
  if (!folder.m_walk) folder.m_walk = std::make_shared<CFolderEntry::Walk>();
  const uint32_t clusterSize = fat->GetClusterSize();
  const uint64_t entries = clusterSize / kSize;
  if (entries <= 2) return false;
  std::vector<uint8_t> data(clusterSize);

  // Windows clears the high word of a deleted entry's cluster; Linux drivers
  // and mtools keep it. The full number is tried first, then the low word,
  // each under the same "."/".." test.
  const uint32_t full = folder.GetFirstCluster();
  uint32_t first = full;
  if (!HoldsFolder(*fat, folder, first, data)) {
    first = full & 0xFFFF;
    if (first == full || !HoldsFolder(*fat, folder, first, data)) return false;
  }
  folder.m_resolvedCluster = first;
  folder.m_walk->loaded.insert(first);
  if (!folder.AddEntries(data.data(), entries, 2, true)) return false;
  return folder.m_hasDeletedContent != 0;
}

uint32_t CRootFolder::GetFirstCluster() const {
  CFAT32VolumeAccess* fat = FatOf(m_scan);
  return fat ? fat->GetRootCluster() : 0;
}

CRawFolder::CRawFolder(FatScan* scan, const uint8_t* clusterData, uint64_t cluster)
    : m_clusterData(clusterData), m_cluster(cluster) {
  m_scan = scan;
  m_inDeletedFolder = 1;
}

std::string CRawFolder::GetName() const {
  if (m_placed) return CEntry::GetName();
  char name[24];
  std::snprintf(name, sizeof name, "dir%u", m_scan ? ++m_scan->m_rawFolderCount : 0u);
  return name;
}

bool CRawFolder::Load() {
  m_hasDeletedContent = 0;
  if (m_scan == nullptr || m_scan->Volume() == nullptr || m_clusterData == nullptr) return false;
  const uint32_t clusterSize = m_scan->Volume()->GetClusterSize();
  const uint64_t entries = clusterSize / kSize;
  if (entries == 0) return false;
  // The scan's buffer moves on after this call: work on a copy.
  std::vector<uint8_t> data(m_clusterData, m_clusterData + clusterSize);
  m_walk = std::make_shared<Walk>();
  m_walk->loaded.insert(m_cluster);
  const bool narrow = NarrowClusters(m_scan->Volume());
  m_piece = !IsDotOrLabelEntry(data.data());
  if (!m_piece && data.size() >= 2 * kSize && IsDotShape(data.data() + kSize))
    m_dotdot = FirstCluster(data.data() + kSize, narrow);
  ReadOnward(data);
  const uint64_t start = IsDotOrLabelEntry(data.data()) ? 2 : 0;
  AddOwnEntries(std::move(data), start);
  return m_hasDeletedContent != 0;
}

void CRawFolder::PlaceUnder(CFolderEntry& owner, const DirEntryImage& image, const std::vector<uint8_t>& slots,
                            uint16_t slotCount) {
  m_dirEntry = image;
  m_longNameEntries = slots;
  m_longNameCount = slotCount;
  m_placed = true;
  owner.m_subfolders.push_back(this);
}

bool CRawFolder::Append(const uint8_t* data, uint32_t size) {
  if (!m_ended && m_walk && size) AddOwnEntries(std::vector<uint8_t>(data, data + size / kSize * kSize), 0);
  return m_hasDeletedContent != 0;
}

void CRawFolder::AddOwnEntries(std::vector<uint8_t> data, uint64_t start) {
  if (!m_tail.empty()) {
    data.insert(data.begin(), m_tail.begin(), m_tail.end());
    start = 0;
  }
  const uint64_t count = data.size() / kSize;
  AddEntries(data.data(), count, start, false);
  // A long name cut by the cluster's end goes on in the next cluster.
  uint64_t i = start, afterLast = start;
  for (; i < count && data[i * kSize] != 0; ++i)
    if (!IsLongNameSlot(&data[i * kSize])) afterLast = i + 1;
  m_ended = i < count;
  const uint64_t slots = std::min<uint64_t>(m_ended ? 0 : count - afterLast, kMaxLongNameSlots);
  m_tail.assign(data.end() - static_cast<ptrdiff_t>(slots * kSize), data.end());
}

void CRawFolder::ReadOnward(std::vector<uint8_t>& data) {
  // The chain that went on from the first cluster is gone (a format cleared
  // the FAT): the folder is taken to go on in the clusters after it, as a
  // folder grows into the next free cluster, while each one is free and
  // holds nothing but folder entries, up to the format's 65,536 entries.
  CVolumeAccess* volume = m_scan->Volume();
  const uint32_t clusterSize = volume->GetClusterSize();
  auto ended = [&](const uint8_t* from, size_t bytes) {
    for (size_t i = 0; i + kSize <= bytes; i += kSize)
      if (from[i] == 0) return true;
    return false;
  };
  std::vector<uint8_t> next(clusterSize);
  for (uint64_t c = m_cluster + 1; !ended(data.data() + data.size() - clusterSize, clusterSize) &&
                                   data.size() + clusterSize <= kMaxFolderBytes && IsClusterOnVolume(volume, c) &&
                                   !volume->IsClusterUsed(c) && !m_scan->IsLostCluster(c);
       ++c) {
    if (!volume->ReadClusters(c, c, next.data()) || next[0] == 0) return;
    for (size_t i = 0; i < clusterSize && next[i] != 0; i += kSize)
      if (!IsLongNameSlot(&next[i]) && !IsValidDeletedEntry(&next[i], volume)) return;
    if (IsDotOrLabelEntry(next.data())) return;  // another folder's start
    m_walk->loaded.insert(c);
    m_scan->AddLostCluster(c);
    data.insert(data.end(), next.begin(), next.end());
  }
}

// ---------------------------------------------------------------- entry tests

bool IsFolderContinuation(const uint8_t* data, uint32_t clusterSize, CVolumeAccess* volume) {
  // Nothing but folder entries up to the end marker, and enough short
  // entries that file data passing by chance is not taken for a folder.
  constexpr uint32_t kMinEntries = 4;
  if (data == nullptr || volume == nullptr || clusterSize < kMinEntries * kSize || data[0] == 0) return false;
  if (IsDotOrLabelEntry(data)) return false;
  uint32_t entries = 0;
  for (uint32_t i = 0; i + kSize <= clusterSize && data[i] != 0; i += kSize) {
    if (IsLongNameSlot(data + i)) continue;
    if (!IsValidDeletedEntry(data + i, volume)) return false;
    ++entries;
  }
  return entries >= kMinEntries;
}

bool IsDotOrLabelEntry(const uint8_t* e) {
  if (IsLongNameSlot(e) || e[0] == kDeletedMarker) return false;
  const uint8_t kind = e[kAttributes] & (kAttrLabel | kAttrDirectory);
  return kind == kAttrLabel || (kind == kAttrDirectory && e[0] == '.');
}

int CurrentYear() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return 2100;
  return local.tm_year + 1900;
}

bool IsPlausibleEntry(const uint8_t* e) { return IsPlausibleEntry(e, CurrentYear()); }

bool IsPlausibleEntry(const uint8_t* e, int maxYear) {
  if (e[0] == 0x20 || e[0] == 0x00) return false;
  auto timeOk = [](uint16_t t) { return (t >> 11) <= 23 && ((t >> 5) & 0x3F) <= 59 && (t & 0x1F) <= 30; };
  const uint16_t created = Le16Or(Entry(e), kCreateDate);
  if ((created >> 9) + 1980 > maxYear || ((created >> 5) & 0x0F) > 12) return false;
  if (!timeOk(Le16Or(Entry(e), kCreateTime))) return false;
  if (!timeOk(Le16Or(Entry(e), kWriteTime))) return false;
  const uint16_t accessed = Le16Or(Entry(e), kAccessDate);
  if (((accessed >> 5) & 0x0F) > 12) return false;
  return accessed >= created;
}

bool IsValidDeletedEntry(const uint8_t* e, CVolumeAccess* volume) {
  // A deleted entry may keep its cluster's high word (Linux drivers and
  // mtools do): the full number must then name a cluster of the volume,
  // which the cluster test below checks.
  if (!IsPlausibleEntry(e)) return false;
  const uint8_t attributes = e[kAttributes];
  if (attributes == 0 || (attributes & 0xC0) != 0) return false;
  if (IsDirectory(e)) {
    // A folder's name has no extension: its bytes are padding, spaces as
    // every FAT driver writes them (or zeros).
    auto padding = [](uint8_t b) { return b == 0x00 || b == ' '; };
    if (SizeOf(e) != 0 || !padding(e[8]) || !padding(e[9])) return false;
  } else if (SizeOf(e) == 0) {
    // An empty file owns no cluster: FAT writes it with first cluster 0.
    // Anything else of size 0 is not a file entry.
    return FirstCluster(e, NarrowClusters(volume)) == 0 && (e[kReserved] & 0xE7) == 0;
  }
  if (!IsClusterOnVolume(volume, FirstCluster(e, NarrowClusters(volume)))) return false;
  return (e[kReserved] & 0xE7) == 0;
}

bool IsDirectoryCluster(const uint8_t* data, uint32_t clusterSize, uint64_t cluster) {
  if (data == nullptr || clusterSize < 2 * kSize) return false;
  // Called for every unit of free space: the "." name and the directory
  // attribute decide most units at once.
  if (data[0] != '.' || data[kAttributes] != kAttrDirectory) return false;
  const uint8_t* dot = data;
  const uint8_t* dotdot = data + kSize;
  if (!IsDotOrLabelEntry(dot) || !IsDotOrLabelEntry(dotdot)) return false;
  if (!IsDotShape(dot) || dot[kReserved] != 0 || FirstCluster(dot, false) != cluster) return false;
  return IsDotShape(dotdot) && dotdot[kReserved] == 0;
}

// ---------------------------------------------------------------- files

CFileEntry::CFileEntry(const DirEntryImage& image, std::vector<uint8_t> longNameSlots, uint8_t inDeletedFolder)
    : CEntry(image, std::move(longNameSlots), inDeletedFolder) {}


// A deleted file's chain is gone from the FAT: its data is read as the run of
// clusters that follows its first one.
FileData::Open CFileEntry::Prepare(uint64_t* size) {
  *size = FileSize();
  if (*size != 0 && m_volume == nullptr) return Open::kUnreadable;
  return Open::kOk;
}

size_t CFileEntry::Read(uint64_t offset, uint8_t* buf, size_t n) {
  if (m_volume == nullptr || n == 0) return 0;
  if (!m_chain.empty()) {
    // Cluster by cluster along the chain; it ends where the chain does.
    const uint64_t cs = m_volume->GetClusterSize();
    size_t done = 0;
    while (done < n) {
      const uint64_t at = offset + done;
      if (cs == 0 || at / cs >= m_chain.size()) break;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(cs - at % cs, n - done));
      const int64_t got = m_volume->ReadContiguous(m_chain[at / cs], at % cs, buf + done, want);
      if (got <= 0) break;
      done += static_cast<size_t>(got);
      if (static_cast<size_t>(got) < want) break;
    }
    return done;
  }
  const int64_t got = m_volume->ReadContiguous(GetFirstCluster(), offset, buf, n);
  if (got >= 0) return static_cast<size_t>(got);
  // The device failed somewhere in the piece: take what can be read, a
  // cluster at a time, up to the bad spot.
  const uint64_t step = std::max<uint32_t>(m_volume->GetClusterSize(), 512);
  size_t done = 0;
  while (done < n) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(step - (offset + done) % step, n - done));
    const int64_t part = m_volume->ReadContiguous(GetFirstCluster(), offset + done, buf + done, want);
    if (part <= 0) break;
    done += static_cast<size_t>(part);
    if (static_cast<size_t>(part) < want) break;
  }
  return done;
}

}  // namespace tavrin
