#include "lost/old_fat.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "fat/fat_entries.h"
#include "fat/fat_scan.h"
#include "lost/allocation_now.h"
#include "lost/extent_file_data.h"
#include "platform/bytes.h"

namespace tavrin {

using namespace dirent;

namespace {

constexpr uint32_t kSector = 512;
constexpr uint64_t kFatFolderSpace = 2ull << 56;  // old FAT folders' keys, apart from NTFS and exFAT ones
constexpr uint64_t kPieceSpace = 1ull << 40;      // a folder piece no "." entry names
constexpr uint32_t kLastCluster = 0x0FFFFFF6;
constexpr size_t kMaxOpenFolders = 64;

ByteSpan Entry(const uint8_t* e) { return ByteSpan(e, kSize); }
uint32_t SizeOf(const uint8_t* e) { return Le32Or(Entry(e), kFileSize); }
uint32_t ClusterOf(const uint8_t* e) {
  return (uint32_t(Le16Or(Entry(e), kClusterHigh)) << 16) | Le16Or(Entry(e), kClusterLow);
}
bool IsSlot(const uint8_t* e) { return (e[kAttributes] & kLongNameMask) == kLongNameSlot; }

// "." or ".." (dots: 1 or 2) padded with spaces, attributes exactly
// "directory", size 0.
bool IsDot(const uint8_t* e, int dots) {
  for (int i = 0; i < 11; ++i)
    if (e[i] != (i < dots ? '.' : ' ')) return false;
  return e[kAttributes] == kAttrDirectory && SizeOf(e) == 0;
}

// A long-name slot as drivers write it: sequence 1 to 20 (or deleted), no
// cluster.
bool IsPlausibleSlot(const uint8_t* e) {
  if (e[26] != 0 || e[27] != 0) return false;
  if (e[0] == kDeletedMarker) return true;
  const uint8_t seq = e[0] & 0x1F;
  return (e[0] & 0xA0) == 0 && seq >= 1 && seq <= kMaxLongNameSlots;
}

// A short entry of a file or folder (not a label, not a dot entry).
bool IsPlausibleShort(const uint8_t* e, int maxYear) {
  const uint8_t a = e[kAttributes];
  if ((a & 0xC8) != 0 || (e[kReserved] & 0xE7) != 0 || e[0] == '.' || (e[0] < 0x20 && e[0] != kKanjiE5)) return false;
  if ((a & kAttrDirectory) && SizeOf(e) != 0) return false;
  return IsPlausibleEntry(e, maxYear);
}

// Entries from the start of data up to its end or the end marker: each a
// plausible slot or short entry. Returns the count of short entries, or -1
// when one entry is not plausible; *total gets every entry counted.
int CountEntries(const uint8_t* data, uint32_t size, int maxYear, uint32_t* total) {
  int shorts = 0;
  *total = 0;
  for (uint32_t i = 0; i + kSize <= size && data[i] != 0; i += kSize) {
    const uint8_t* e = data + i;
    ++*total;
    if (IsSlot(e)) {
      if (!IsPlausibleSlot(e)) return -1;
    } else if (IsPlausibleShort(e, maxYear)) {
      ++shorts;
    } else {
      return -1;
    }
  }
  return shorts;
}

// The checksum of a short name, as its long-name slots carry it.
uint8_t NameChecksum(const uint8_t* e) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + e[i]);
  return sum;
}

// The checksum of the name a cluster's first entry goes on with: its first
// short entry's when it starts with one, the checksum its slots carry when
// it starts inside a long name (a slot without the "first" mark); -1 when it
// starts a new name.
int LeadingChecksum(const uint8_t* data, uint32_t size) {
  if (size < kSize || data[0] == 0) return -1;
  if (!IsSlot(data)) return NameChecksum(data);
  return data[0] != kDeletedMarker && (data[0] & 0x40) == 0 ? data[13] : -1;
}

// One old folder: its entries (from its clusters in order) and where it sits.
struct Folder {
  uint32_t cluster = 0, parent = 0;
  bool piece = false;  // no "." entry names it: a later cluster of a folder whose start is gone
  bool ended = false;
  std::vector<uint8_t> data;
  uint32_t maxCluster = 0;  // the highest first cluster its entries name
  int tailSum = -1;         // the checksum of long-name slots left at its end, waiting for their entry
  // Adds one cluster of entries (from entry index `from`).
  void Append(const std::vector<uint8_t>& cluster, size_t from) {
    data.insert(data.end(), cluster.begin(), cluster.end());
    for (size_t i = data.size() - cluster.size() + from * kSize; i + kSize <= data.size(); i += kSize) {
      const uint8_t* e = data.data() + i;
      if (e[0] == 0) {
        ended = true;
        return;
      }
      if (IsSlot(e)) {
        tailSum = e[13];
        continue;
      }
      tailSum = -1;
      if (e[0] != kDeletedMarker) maxCluster = std::max(maxCluster, ClusterOf(e));
    }
  }
  // Filled while the entries are read.
  bool rootPiece = false;
  FolderKey key;
  bool needed = false;
  int parentIndex = -1;   // another folder, or -1: under the found files
  std::string name;       // empty: made up
  std::string writtenName;
  bool deleted = false;
};


}  // namespace

bool OldFatFolders::Claim(const uint8_t* data, uint32_t size, uint64_t offset) {
  if (m_maxYear == 0) m_maxYear = CurrentYear();
  bool claimed = false;
  for (uint32_t at = 0; at + kSector <= size; at += kSector) {
    const uint8_t* s = data + at;
    if (s[0] == '.') {
      if (!IsDot(s, 1) || !IsDot(s + kSize, 2)) continue;
      const uint32_t cluster = ClusterOf(s), parent = ClusterOf(s + kSize);
      if (cluster < 2 || cluster > kLastCluster || parent == cluster || parent > kLastCluster) continue;
      if (m_starts.size() >= kMaxStarts) {
        ++m_dropped;
        continue;
      }
      m_starts.push_back(Start{offset + at, cluster, parent});
      claimed |= at == 0;
      continue;
    }
    // Most sectors of free space fail on their first entry's attributes.
    const uint8_t a = s[kAttributes];
    if (s[0] == 0 || (a != kLongNameSlot && (a & 0xC8) != 0)) continue;
    uint32_t total = 0;
    if (CountEntries(s, kSector, m_maxYear, &total) < 1) continue;
    if (m_pieces.size() >= kMaxPieces) {
      ++m_dropped;
      continue;
    }
    m_pieces.push_back(offset + at);
  }
  return claimed;
}

OldFatFolders::Geometry OldFatFolders::Infer() const {
  // Two folder starts whose clusters are n apart and whose bytes are d apart
  // give the cluster size d / n; the size and base most pairs give win.
  std::vector<const Start*> byCluster;
  byCluster.reserve(m_starts.size());
  for (const Start& s : m_starts) byCluster.push_back(&s);
  std::sort(byCluster.begin(), byCluster.end(), [](const Start* a, const Start* b) {
    return a->cluster != b->cluster ? a->cluster < b->cluster : a->offset < b->offset;
  });
  std::map<std::pair<uint32_t, int64_t>, size_t> votes;
  for (size_t i = 0; i + 1 < byCluster.size(); ++i) {
    const Start& a = *byCluster[i];
    const Start& b = *byCluster[i + 1];
    if (b.cluster == a.cluster || b.offset <= a.offset) continue;
    const uint64_t d = b.offset - a.offset, n = b.cluster - a.cluster;
    if (d % n) continue;
    const uint64_t c = d / n;
    if (c < kSector || c > (256u << 10) || (c & (c - 1))) continue;
    ++votes[{static_cast<uint32_t>(c), static_cast<int64_t>(a.offset) - static_cast<int64_t>(a.cluster * c)}];
  }
  Geometry best;
  size_t bestVotes = 0;
  for (const auto& [g, n] : votes)
    if (n > bestVotes) {
      bestVotes = n;
      best = Geometry{g.first, g.second};
    }
  return best;
}

uint64_t OldFatFolders::List(ScanResults& results, const AllocationNow& now, const VolumeHandle& source,
                             uint32_t* placeholders) {
  if (m_starts.empty() || !source) return 0;
  const Geometry g = Infer();
  if (g.clusterSize == 0) return 0;
  const uint32_t cs = g.clusterSize;
  const uint64_t sourceSize = source->Size();
  if (m_maxYear == 0) m_maxYear = CurrentYear();
  auto placeOf = [&](uint64_t cluster, uint64_t* at) {
    const int64_t off = g.base + static_cast<int64_t>(cluster * cs);
    if (off < 0) return false;
    *at = static_cast<uint64_t>(off);
    return true;
  };

  // Folder starts and later clusters in volume order, each where the
  // geometry puts a cluster; one start per cluster.
  struct Event {
    uint64_t offset;
    const Start* start;  // null: a later cluster
  };
  std::vector<Event> events;
  std::unordered_map<uint32_t, int> folderOfCluster;
  for (const Start& s : m_starts) {
    uint64_t at;
    if (placeOf(s.cluster, &at) && at == s.offset && folderOfCluster.emplace(s.cluster, -1).second)
      events.push_back(Event{s.offset, &s});
  }
  for (uint64_t p : m_pieces)
    if (p >= static_cast<uint64_t>(std::max<int64_t>(g.base, 0)) && (static_cast<int64_t>(p) - g.base) % cs == 0 &&
        !folderOfCluster.count(static_cast<uint32_t>((static_cast<int64_t>(p) - g.base) / cs)))
      events.push_back(Event{p, nullptr});
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.offset < b.offset; });

  std::vector<Folder> folders;
  std::vector<size_t> open;  // folders whose entries did not end, the last met last
  std::vector<uint8_t> buf(cs);
  auto keepOpen = [&](size_t index) {
    if (open.size() >= kMaxOpenFolders) open.erase(open.begin());
    open.push_back(index);
  };
  for (const Event& ev : events) {
    if (!source->ReadExact(ev.offset, buf.data(), cs)) continue;
    const uint32_t cluster = static_cast<uint32_t>((static_cast<int64_t>(ev.offset) - g.base) / cs);
    if (ev.start) {
      Folder f;
      f.cluster = ev.start->cluster;
      f.parent = ev.start->parent;
      f.Append(buf, 2);
      folderOfCluster[f.cluster] = static_cast<int>(folders.size());
      if (!f.ended) keepOpen(folders.size());
      folders.push_back(std::move(f));
      continue;
    }
    // A later cluster: nothing but folder entries, enough of them that file
    // data passing by chance is not taken for a folder.
    uint32_t total = 0;
    if (CountEntries(buf.data(), cs, m_maxYear, &total) < 1 || total < 4) continue;
    // Whose it is: the open folder whose last long name it completes; else
    // the last opened whose entries all name clusters before it (a folder
    // grows when an entry no longer fits, before that file's clusters are
    // taken, so its earlier entries name older clusters). Else a piece of
    // its own.
    const int lead = LeadingChecksum(buf.data(), cs);
    const bool startsName = IsSlot(buf.data()) ? lead < 0 : true;  // no slot of another cluster is needed
    size_t owner = open.size();
    for (size_t k = open.size(); k-- > 0 && owner == open.size() && lead >= 0;) {
      const Folder& f = folders[open[k]];
      if (f.tailSum == lead) owner = k;
    }
    for (size_t k = open.size(); k-- > 0 && owner == open.size() && startsName;) {
      const Folder& f = folders[open[k]];
      if (f.tailSum < 0 && f.maxCluster < cluster) owner = k;
    }
    if (owner < open.size()) {
      Folder& f = folders[open[owner]];
      if (f.data.size() + cs <= kMaxDirectoryBytes) f.Append(buf, 0);
      if (f.ended || f.data.size() + cs > kMaxDirectoryBytes) open.erase(open.begin() + static_cast<ptrdiff_t>(owner));
      continue;
    }
    Folder f;
    f.piece = true;
    f.cluster = cluster;
    f.Append(buf, 0);
    if (!f.ended) keepOpen(folders.size());
    folders.push_back(std::move(f));
  }
  for (size_t i = 0; i < folders.size(); ++i)
    folders[i].key = FolderKey{FolderKey::kOldFolder,
                               kFatFolderSpace | (folders[i].piece ? kPieceSpace : 0) | folders[i].cluster};

  // The entries of every folder: files listed, sub-folders naming the
  // folders found apart.
  struct Child {
    int folder;  // the folder whose entry it is
    std::string name, writtenName;
    bool deleted;
    int weight;  // how well it names the folder: in its parent, live
  };
  std::unordered_map<uint32_t, Child> named;  // folder cluster -> the entry naming it (its parent's first)
  std::vector<std::pair<size_t, FoundFile>> files;
  for (size_t fi = 0; fi < folders.size(); ++fi) {
    Folder& folder = folders[fi];
    const uint8_t* d = folder.data.data();
    const size_t count = folder.data.size() / kSize;
    uint32_t slots = 0;
    size_t rootChildren = 0, otherChildren = 0;
    for (size_t i = folder.piece ? 0 : 2; i < count && d[i * kSize] != 0; ++i) {
      const uint8_t* e = d + i * kSize;
      if (IsSlot(e)) {
        ++slots;
        continue;
      }
      // The slots just before the entry that carry its checksum: slots of
      // another name (left by a deleted entry, or a cluster wrongly joined)
      // are not read as part of this one.
      const uint8_t sum = NameChecksum(e);
      uint32_t taken = 0;
      while (taken < std::min(slots, kMaxLongNameSlots) && e[-int64_t(taken + 1) * kSize + 13] == sum) ++taken;
      // A name whose first slot is gone (it lay in a cluster that did not
      // survive) is not the file's name: the short name stands then.
      if (taken) {
        const uint8_t far = e[-int64_t(taken) * kSize];
        if (far != kDeletedMarker && far != (0x40 | taken)) taken = 0;
      }
      slots = 0;
      if (!IsPlausibleShort(e, m_maxYear)) continue;
      DirEntryImage image;
      std::memcpy(image.data(), e, kSize);
      const CEntry entry(image, std::vector<uint8_t>(e - uint64_t(taken) * kSize, e), 0);
      const uint32_t first = ClusterOf(e);
      if (e[kAttributes] & kAttrDirectory) {
        auto it = folderOfCluster.find(first);
        if (it == folderOfCluster.end() || it->second < 0) continue;
        const Folder& child = folders[static_cast<size_t>(it->second)];
        (child.parent == 0 ? rootChildren : otherChildren) += 1;
        // The entry in the folder its ".." names stands over any other, a
        // live one over a deleted one (a folder moved or made again leaves
        // a deleted entry behind).
        const bool inParent = folder.piece ? child.parent == 0 : child.parent == folder.cluster;
        Child c{static_cast<int>(fi), entry.GetName(), entry.WrittenName(), e[0] == kDeletedMarker,
                (inParent ? 2 : 0) + (e[0] == kDeletedMarker ? 0 : 1)};
        auto [at, fresh] = named.try_emplace(first, c);
        if (!fresh && c.weight > at->second.weight) at->second = c;
        continue;
      }
      FoundFile f;
      f.name = entry.GetName();
      f.writtenName = entry.WrittenName();
      if (f.writtenName == f.name) f.writtenName.clear();
      f.size = SizeOf(e);
      f.modified = FatTimeToTicks(entry.WriteDate(), entry.WriteTime());
      f.kind = FileKind::kFat;
      uint64_t off = 0;
      const bool onVolume = f.size == 0 || (first >= 2 && placeOf(first, &off) && off < sourceSize &&
                                            f.size <= sourceSize - off);
      if (f.size && onVolume) f.firstByte = off;
      f.state = onVolume ? now.StateOf(off, f.size) : FileState::kUnknown;
      f.data = std::make_shared<ExtentFileData>(source, onVolume ? off : kNoOffset, f.size, f.size);
      files.emplace_back(fi, std::move(f));
    }
    // A piece whose folders all had the root as parent is a later cluster
    // of the old root: its content goes straight under the found files.
    folder.rootPiece = folder.piece && rootChildren > 0 && otherChildren == 0;
  }

  // Each folder's place: under the folder its ".." names; a top folder (its
  // ".." names the root) under the found files; else under the folder whose
  // entry names it, else under the found files.
  for (size_t fi = 0; fi < folders.size(); ++fi) {
    Folder& f = folders[fi];
    auto n = named.find(f.cluster);
    if (!f.piece && n != named.end()) {
      f.name = n->second.name;
      f.writtenName = n->second.writtenName == n->second.name ? "" : n->second.writtenName;
      f.deleted = n->second.deleted;
    }
    if (f.piece) continue;
    auto p = folderOfCluster.find(f.parent);
    if (f.parent != 0 && p != folderOfCluster.end() && p->second >= 0 && static_cast<size_t>(p->second) != fi)
      f.parentIndex = p->second;
    else if (f.parent != 0 && n != named.end() && static_cast<size_t>(n->second.folder) != fi)
      f.parentIndex = n->second.folder;
  }
  // A chain of parents that comes back to itself (a damaged or hostile
  // folder) is cut: its first folder goes under the found files.
  for (size_t fi = 0; fi < folders.size(); ++fi) {
    size_t steps = 0;
    for (int at = folders[fi].parentIndex; at >= 0 && steps <= folders.size(); at = folders[at].parentIndex) ++steps;
    if (steps > folders.size()) folders[fi].parentIndex = -1;
  }
  auto keyOf = [&](int index) {
    if (index < 0 || folders[index].rootPiece) return FolderKey::Found();
    return folders[index].key;
  };

  // Hand over the files, and the folders up from each as they are needed.
  uint64_t added = 0;
  for (auto& [fi, f] : files) {
    f.folder = keyOf(static_cast<int>(fi));
    results.AddFile(std::move(f));
    ++added;
    for (int at = static_cast<int>(fi); at >= 0 && !folders[at].rootPiece && !folders[at].needed;
         at = folders[at].parentIndex) {
      Folder& d = folders[at];
      d.needed = true;
      FolderInfo info{keyOf(d.parentIndex), d.name, d.deleted, d.writtenName};
      if (info.name.empty()) {
        info.name = "dir" + std::to_string(++*placeholders);
        info.deleted = true;
      }
      results.AddFolder(d.key, std::move(info));
    }
  }
  if (m_dropped)
    results.AddProblem(ScanProblem{ScanProblem::kCorrupt, "old FAT folders",
                                   std::to_string(m_dropped) + " more folder clusters than are kept were not used", ScanProblem::kNoPosition});
  return added;
}

}  // namespace tavrin
