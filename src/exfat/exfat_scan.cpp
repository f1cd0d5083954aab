#include "exfat/exfat_scan.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "fat/folder_stretches.h"
#include "platform/bytes.h"
#include "platform/diag.h"
#include "platform/text.h"

namespace tavrin {

namespace {

constexpr uint32_t kEntry = 32;
constexpr uint32_t kMaxDepth = 64;
// The format's own limit on a directory's size.
constexpr uint64_t kMaxDirBytes = 256ull << 20;
constexpr uint32_t kMaxNameUnits = 255;
constexpr uint16_t kAttrDirectory = 0x10;

// Entry types with the in-use bit cleared.
constexpr uint8_t kFile = 0x05;
constexpr uint8_t kStream = 0x40;
constexpr uint8_t kName = 0x41;

bool IsKnownType(uint8_t t) {
  switch (t & 0x7F) {
    case 0x01: case 0x02: case 0x03: case 0x05: case 0x20: case 0x21: case 0x22:
    case 0x40: case 0x41: case 0x60: case 0x61:
      return true;
  }
  return false;
}

// One entry set, as read from directory data.
struct Set {
  bool inUse = false;
  bool directory = false;
  std::string name;
  uint16_t attributes = 0;
  uint32_t firstCluster = 0;
  uint64_t size = 0, validSize = 0;
  bool noFatChain = false;
  ExfatTime created, modified, accessed;
};

// Walks the sets of directory data. Sets whose checksum fails are passed over
// (the scan goes on with the next entry) and counted; the end marker ends it.
template <typename Fn>
void ForEachSet(const uint8_t* data, uint64_t count, uint64_t* bad, Fn fn) {
  for (uint64_t i = 0; i < count;) {
    const uint8_t* e = data + i * kEntry;
    if (e[0] == 0x00) return;
    if ((e[0] & 0x7F) != kFile) {
      ++i;
      continue;
    }
    const uint32_t secondaries = e[1];
    // A set cut off by the end of the data read (a folder's first cluster
    // only, or a directory whose last cluster is gone) is not counted as bad.
    if (i + secondaries >= count) {
      ++i;
      continue;
    }
    // A stream extension and 1 to 17 name entries, perhaps vendor entries.
    if (secondaries < 2 ||
        ExfatSetChecksum(e, secondaries + 1) != Le16Or(ByteSpan(e, kEntry), 2) ||
        (e[kEntry] & 0x7F) != kStream) {
      ++*bad;
      ++i;
      continue;
    }
    const uint8_t* stream = e + kEntry;
    ByteSpan f(e, kEntry), s(stream, kEntry);
    Set set;
    set.inUse = (e[0] & 0x80) != 0;
    set.attributes = Le16Or(f, 4);
    set.directory = (set.attributes & kAttrDirectory) != 0;
    set.created = {Le32Or(f, 8), e[20], e[22]};
    set.modified = {Le32Or(f, 12), e[21], e[23]};
    set.accessed = {Le32Or(f, 16), 0, e[24]};
    set.noFatChain = (stream[1] & 0x02) != 0;
    set.validSize = Le64Or(s, 8);
    set.firstCluster = Le32Or(s, 20);
    set.size = Le64Or(s, 24);
    // NameLength 0 with name entries present is a known writer's fault
    // (a 256-character name wrapped the byte): the name then runs to its NUL.
    const uint32_t nameLength = stream[3] ? stream[3] : kMaxNameUnits;
    std::vector<uint8_t> units;
    for (uint32_t k = 2; k <= secondaries && units.size() / 2 < nameLength; ++k) {
      const uint8_t* n = e + uint64_t(k) * kEntry;
      if ((n[0] & 0x7F) != kName) break;
      const uint32_t take = std::min<uint32_t>(15, nameLength - static_cast<uint32_t>(units.size() / 2));
      units.insert(units.end(), n + 2, n + 2 + 2 * take);
    }
    set.name = Utf16LeToUtf8(ByteSpan(units.data(), units.size()), true);
    fn(set);
    i += secondaries + 1;
  }
}

// A deleted folder's first cluster must still look like exFAT directory data:
// nothing but known entry types up to the end marker, and more sets that
// check out than sets that do not. An all-zero cluster is an empty folder.
bool HoldsEntrySets(const uint8_t* data, uint64_t count) {
  uint64_t good = 0, bad = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t t = data[i * kEntry];
    if (t == 0x00) break;
    if (!IsKnownType(t)) return false;
  }
  ForEachSet(data, count, &bad, [&](const Set&) { ++good; });
  return bad <= good;
}

struct Dir {
  int64_t folder;  // -1: root
  uint32_t firstCluster;
  uint64_t size;
  bool noFatChain;
  bool inDeletedTree;
  uint32_t depth;
};

class Walker {
 public:
  Walker(ExfatVolume& v, const ExfatScanOptions& o, ExfatScanResult& r) : m_v(v), m_opt(o), m_r(r) {}

  void Run() {
    m_r.usedBackupBoot = m_v.UsedBackupBoot();
    std::vector<Dir> live{{-1, m_v.RootCluster(), 0, false, false, 0}};
    // The live tree first, so that a deleted folder whose cluster a live
    // folder has taken again is known as such before it is read.
    for (size_t k = 0; k < live.size(); ++k) {
      if (Stopped()) return;
      Dir d = live[k];
      std::vector<uint32_t> clusters = ClustersOf(d, true);
      for (uint32_t c : clusters) m_liveDirClusters.insert(c);
      ReadAndParse(d, clusters, &live);
    }
    while (!m_deleted.empty()) {
      if (Stopped()) return;
      Dir d = m_deleted.back();
      m_deleted.pop_back();
      if (m_liveDirClusters.count(d.firstCluster) || !m_visited.insert(d.firstCluster).second) continue;
      std::vector<uint32_t> clusters = ClustersOf(d, false);
      if (clusters.empty()) continue;
      std::vector<uint8_t> first(m_v.ClusterSize());
      if (!m_v.ReadClusters({clusters[0]}, first.size(), first.data())) continue;
      if (!HoldsEntrySets(first.data(), first.size() / kEntry)) continue;
      ++m_r.deletedFolders;
      ReadDeleted(d, clusters);
    }
  }

  void Finish() {
    // Keep deleted folders and the live folders above anything found.
    std::vector<char> keep(m_folders.size(), 0);
    auto mark = [&](int64_t f) {
      for (uint32_t steps = 0; f >= 0 && !keep[f] && steps <= m_folders.size(); ++steps) {
        keep[f] = 1;
        f = m_folders[f].parent;
      }
    };
    for (const ExfatFile& f : m_r.files) mark(f.folder);
    for (size_t i = 0; i < m_folders.size(); ++i)
      if (m_folders[i].deleted) mark(static_cast<int64_t>(i));
    std::vector<int64_t> index(m_folders.size(), -1);
    for (size_t i = 0; i < m_folders.size(); ++i)
      if (keep[i]) {
        index[i] = static_cast<int64_t>(m_r.folders.size());
        m_r.folders.push_back(m_folders[i]);
      }
    for (ExfatFolder& f : m_r.folders)
      if (f.parent >= 0) f.parent = index[f.parent];
    for (ExfatFile& f : m_r.files)
      if (f.folder >= 0) f.folder = index[f.folder];
  }

 private:
  bool Stopped() {
    if (m_opt.stop && m_opt.stop->load()) {
      m_r.stopped = true;
      return true;
    }
    return false;
  }

  // The clusters of a directory: the root and live folders by their chain
  // (or run, for NoFatChain); a deleted folder by its run, or by its chain
  // when that still adds up.
  std::vector<uint32_t> ClustersOf(const Dir& d, bool live) {
    const uint64_t cs = m_v.ClusterSize();
    if (d.folder < 0) return m_v.Chain(d.firstCluster, kMaxDirBytes / cs);
    uint64_t n = (std::min(d.size, kMaxDirBytes) + cs - 1) / cs;
    if (n == 0) n = 1;
    std::vector<uint32_t> out;
    if (!d.noFatChain) {
      out = m_v.Chain(d.firstCluster, n);
      if (live || out.size() == n) return out;
    }
    out.clear();
    for (uint64_t k = 0; k < n && m_v.IsValidCluster(uint64_t(d.firstCluster) + k); ++k)
      out.push_back(static_cast<uint32_t>(d.firstCluster + k));
    return out;
  }

  void ReadAndParse(const Dir& d, const std::vector<uint32_t>& clusters, std::vector<Dir>* live) {
    if (clusters.empty()) return;
    if (live) m_visited.insert(d.firstCluster);
    const uint64_t cs = m_v.ClusterSize();
    std::vector<uint8_t> data(clusters.size() * cs);
    // A cluster that cannot be read costs only the entry sets stored in it:
    // the readable stretches around it are walked on their own.
    std::vector<size_t> unreadable;
    if (!m_v.ReadClusters(clusters, data.size(), data.data(), &unreadable))
      Diag("exFAT: directory at cluster %u not wholly readable\n", d.firstCluster);
    for (uint32_t c : clusters) m_dirData.insert(c);
    Parse(d, clusters, data, unreadable, live);
  }

  // A deleted folder may claim up to 256 MiB from its first cluster, but
  // what it still holds ends at its end marker. Its clusters are read a few
  // at a time up to the one holding the marker, and never into a cluster
  // another folder's walk read: each cluster is read as folder data once,
  // however many deleted folders claim it.
  void ReadDeleted(const Dir& d, const std::vector<uint32_t>& claimed) {
    constexpr size_t kBatch = 16;
    const uint64_t cs = m_v.ClusterSize();
    std::vector<uint32_t> clusters;
    std::vector<uint8_t> data;
    std::vector<size_t> unreadable;
    for (size_t at = 0; at < claimed.size();) {
      size_t n = 0;
      while (n < kBatch && at + n < claimed.size() && !m_dirData.count(claimed[at + n]) &&
             !m_liveDirClusters.count(claimed[at + n]))
        ++n;
      if (n == 0) break;
      const std::vector<uint32_t> batch(claimed.begin() + static_cast<ptrdiff_t>(at),
                                        claimed.begin() + static_cast<ptrdiff_t>(at + n));
      const size_t base = clusters.size();
      clusters.insert(clusters.end(), batch.begin(), batch.end());
      data.resize(clusters.size() * cs);
      std::vector<size_t> bad;
      if (!m_v.ReadClusters(batch, n * cs, data.data() + base * cs, &bad))
        Diag("exFAT: directory at cluster %u not wholly readable\n", d.firstCluster);
      for (uint32_t c : batch) m_dirData.insert(c);
      bool ended = false;
      for (size_t k = 0; k < n && !ended; ++k) {
        if (std::find(bad.begin(), bad.end(), k) != bad.end()) continue;
        const uint8_t* p = data.data() + (base + k) * cs;
        for (uint64_t e = 0; e < cs / kEntry && !ended; ++e) ended = p[e * kEntry] == 0x00;
      }
      for (size_t b : bad) unreadable.push_back(base + b);
      at += n;
      if (ended || n < kBatch) break;
    }
    Parse(d, clusters, data, unreadable, nullptr);
  }

  void Parse(const Dir& d, const std::vector<uint32_t>& clusters, const std::vector<uint8_t>& data,
             const std::vector<size_t>& unreadable, std::vector<Dir>* live) {
    if (clusters.empty()) return;
    const uint64_t cs = m_v.ClusterSize();
    if (m_opt.progress) m_opt.progress(++m_dirsRead);
    for (size_t k : unreadable) {
      ++m_r.unreadableDirClusterCount;
      if (m_r.unreadableDirClusters.size() < ExfatScanResult::kMaxUnreadableKept)
        m_r.unreadableDirClusters.push_back(clusters[k]);
    }
    WalkReadableStretches(data.data(), clusters.size(), cs, unreadable,
                          [&](const uint8_t* stretch, uint64_t entries, size_t) { ParseSets(d, stretch, entries, live); });
  }

  void ParseSets(const Dir& d, const uint8_t* data, uint64_t count, std::vector<Dir>* live) {
    ForEachSet(data, count, &m_r.badChecksumSets, [&](const Set& s) {
      const bool deleted = !s.inUse || d.inDeletedTree;
      if (s.directory) {
        if (!deleted && (live == nullptr || m_visited.count(s.firstCluster))) return;
        if (d.depth + 1 > kMaxDepth) return;
        ExfatFolder folder{s.name, d.folder, deleted, s.firstCluster, s.size, s.noFatChain};
        m_folders.push_back(folder);
        Dir sub{static_cast<int64_t>(m_folders.size() - 1), s.firstCluster, s.size, s.noFatChain, deleted, d.depth + 1};
        if (!m_v.IsValidCluster(s.firstCluster)) return;
        if (deleted) {
          m_deleted.push_back(sub);
        } else {
          m_visited.insert(s.firstCluster);
          live->push_back(sub);
        }
        return;
      }
      if (!deleted) return;
      ExfatFile f;
      f.name = s.name;
      f.folder = d.folder;
      f.deleted = !s.inUse;
      f.inDeletedFolder = d.inDeletedTree;
      f.attributes = s.attributes;
      f.size = s.size;
      f.validSize = std::min(s.validSize, s.size);
      f.firstCluster = s.firstCluster;
      f.noFatChain = s.noFatChain;
      f.read = s.noFatChain ? ExfatFile::Read::kNoFatChain : ExfatFile::Read::kContiguous;
      if (!s.noFatChain && s.size > 0 && ChainAddsUp(s.firstCluster, s.size)) f.read = ExfatFile::Read::kFatChain;
      f.firstClusterInUse = m_v.IsValidCluster(s.firstCluster) && m_v.IsClusterUsed(s.firstCluster);
      f.created = s.created;
      f.modified = s.modified;
      f.accessed = s.accessed;
      m_r.files.push_back(std::move(f));
    });
  }

  // A deleted file's FAT chain is trusted only when it still has exactly the
  // file's length, ends with the end marker, and none of it is allocated.
  bool ChainAddsUp(uint32_t first, uint64_t size) {
    const uint64_t cs = m_v.ClusterSize();
    const uint64_t n = (size + cs - 1) / cs;
    if (n > m_v.ClusterCount()) return false;
    std::vector<uint32_t> chain = m_v.Chain(first, n);
    if (chain.size() != n || m_v.FatEntry(chain.back()) != exfat::kEndOfChain) return false;
    for (uint32_t c : chain)
      if (m_v.IsClusterUsed(c)) return false;
    return true;
  }

  ExfatVolume& m_v;
  const ExfatScanOptions& m_opt;
  ExfatScanResult& m_r;
  std::vector<ExfatFolder> m_folders;
  std::vector<Dir> m_deleted;
  std::unordered_set<uint32_t> m_visited;
  std::unordered_set<uint32_t> m_dirData;  // clusters read as folder data
  std::unordered_set<uint32_t> m_liveDirClusters;
  uint64_t m_dirsRead = 0;
};

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

uint16_t ExfatSetChecksum(const uint8_t* entries, uint32_t count) {
  uint16_t sum = 0;
  const uint64_t n = uint64_t(count) * kEntry;
  for (uint64_t i = 0; i < n; ++i) {
    if (i == 2 || i == 3) continue;
    uint8_t b = entries[i];
    if (i % kEntry == 0) b |= 0x80;  // deleting cleared it after the sum was made
    sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + b);
  }
  return sum;
}

uint64_t ExfatTime::LocalFiletime() const {
  const unsigned sec = (stamp & 0x1F) * 2, min = (stamp >> 5) & 0x3F, hour = (stamp >> 11) & 0x1F;
  const unsigned day = (stamp >> 16) & 0x1F, month = (stamp >> 21) & 0x0F;
  const int year = 1980 + static_cast<int>(stamp >> 25);
  if (month < 1 || month > 12 || day < 1 || hour > 23 || min > 59 || sec > 59 || tenMs > 199) return 0;
  const int64_t days = DaysFromCivil(year, month, day) - DaysFromCivil(1601, 1, 1);
  const uint64_t seconds = uint64_t(days) * 86400 + hour * 3600u + min * 60u + sec;
  return seconds * 10000000ull + uint64_t(tenMs) * 100000ull;
}

bool ExfatTime::UtcOffsetMinutes(int* minutes) const {
  if ((utcOffset & 0x80) == 0) return false;
  int q = utcOffset & 0x7F;
  if (q & 0x40) q -= 0x80;
  *minutes = q * 15;
  return true;
}

ExfatScanResult ScanExfat(ExfatVolume& volume, const ExfatScanOptions& options) {
  ExfatScanResult result;
  Walker w(volume, options, result);
  w.Run();
  w.Finish();
  return result;
}

std::map<uint32_t, std::string> ExfatLiveOwners(ExfatVolume& v, std::vector<uint32_t> clusters) {
  std::map<uint32_t, std::string> owners;
  std::sort(clusters.begin(), clusters.end());
  clusters.erase(std::unique(clusters.begin(), clusters.end()), clusters.end());
  const uint64_t cs = v.ClusterSize();
  if (clusters.empty() || cs == 0) return owners;
  // Names every wanted cluster among n clusters of a file or folder stored
  // from first (as one run, or along its chain).
  auto claim = [&](uint32_t first, uint64_t n, bool run, const std::string& path) {
    if (run) {
      for (auto it = std::lower_bound(clusters.begin(), clusters.end(), first);
           it != clusters.end() && *it - uint64_t{first} < n; ++it)
        owners.emplace(*it, path);
      return;
    }
    uint64_t k = 0;
    for (uint64_t c = first; k < n && v.IsValidCluster(c); c = v.FatEntry(c), ++k)
      if (std::binary_search(clusters.begin(), clusters.end(), static_cast<uint32_t>(c)))
        owners.emplace(static_cast<uint32_t>(c), path);
  };
  struct Folder {
    uint32_t first;
    uint64_t size;
    bool run;
    std::string path;
    uint32_t depth;
  };
  std::vector<Folder> stack{{v.RootCluster(), 0, false, "", 0}};
  std::unordered_set<uint32_t> loaded;
  while (!stack.empty() && owners.size() < clusters.size()) {
    Folder folder = std::move(stack.back());
    stack.pop_back();
    if (!loaded.insert(folder.first).second) continue;
    std::vector<uint32_t> dir;
    if (folder.depth == 0) {
      dir = v.Chain(folder.first, kMaxDirBytes / cs);
      claim(folder.first, dir.size(), false, "\\");
    } else {
      const uint64_t n = std::max<uint64_t>(1, (std::min(folder.size, kMaxDirBytes) + cs - 1) / cs);
      if (folder.run) {
        for (uint64_t k = 0; k < n && v.IsValidCluster(uint64_t{folder.first} + k); ++k)
          dir.push_back(static_cast<uint32_t>(folder.first + k));
      } else {
        dir = v.Chain(folder.first, n);
      }
    }
    if (dir.empty()) continue;
    std::vector<uint8_t> data(dir.size() * cs);
    std::vector<size_t> unreadable;
    v.ReadClusters(dir, data.size(), data.data(), &unreadable);
    uint64_t bad = 0;
    WalkReadableStretches(data.data(), dir.size(), cs, unreadable, [&](const uint8_t* p, uint64_t count, size_t) {
      ForEachSet(p, count, &bad, [&](const Set& set) {
        if (!set.inUse || set.size == 0 || !v.IsValidCluster(set.firstCluster)) return;
        const std::string path = folder.path + "\\" + set.name;
        claim(set.firstCluster, (set.size + cs - 1) / cs, set.noFatChain, path);
        if (set.directory && folder.depth < kMaxDepth)
          stack.push_back({set.firstCluster, set.size, set.noFatChain, path, folder.depth + 1});
      });
    });
  }
  return owners;
}

}  // namespace tavrin
