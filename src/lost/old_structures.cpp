#include "lost/old_structures.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "exfat/exfat_scan.h"
#include "lost/allocation_now.h"
#include "lost/extent_file_data.h"
#include "ntfs/layout.h"
#include "platform/text.h"

namespace tavrin {

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kEntry = 32;
constexpr uint64_t kExfatFolderSpace = 1ull << 56;  // old exFAT folders' keys, apart from record numbers

bool IsPowerOfTwo(uint64_t v) { return v && !(v & (v - 1)); }

// The cluster size an NTFS boot sector gives; 0 when it is none.
uint32_t NtfsBootClusterSize(ByteSpan boot) {
  if (boot.size() < 512 || std::memcmp(boot.data() + 3, "NTFS    ", 8) != 0) return 0;
  const uint32_t bps = Le16Or(boot, 0x0B);
  const uint8_t spc = boot[0x0D];
  const uint32_t sectors = spc <= 0x80 ? spc : (256 - spc < 24 ? 1u << (256 - spc) : 0);
  const uint64_t c = uint64_t(bps) * sectors;
  return IsPowerOfTwo(bps) && IsPowerOfTwo(c) && c >= 512 && c <= (2u << 20) ? static_cast<uint32_t>(c) : 0;
}

}  // namespace

OldStructureSearch::OldStructureSearch(VolumeHandle source, bool fatFolders) : m_source(std::move(source)) {
  if (fatFolders) m_fat = std::make_unique<OldFatFolders>();
  uint8_t boot[512];
  if (m_source && m_source->ReadExact(0, boot, sizeof boot) && std::memcmp(boot + 3, "EXFAT   ", 8) == 0) {
    const ByteSpan b(boot, sizeof boot);
    const unsigned ss = b[108], sc = b[109];
    if (ss >= 9 && ss <= 12 && ss + sc <= 25) {
      m_exfatClusterSize = 1u << (ss + sc);
      m_heapOffset = uint64_t(Le32Or(b, 88)) << ss;
    }
  }
}

OldStructureSearch::~OldStructureSearch() = default;

bool OldStructureSearch::ClaimUnitSlow(const uint8_t* data, uint32_t size, uint64_t offset) {
  bool claimed = false;
  ClaimRecords(data, size, offset, &claimed);
  ClaimExfatSets(data, size, offset, &claimed);
  if (m_fat && m_fat->Claim(data, size, offset)) claimed = true;
  return claimed;
}

void OldStructureSearch::ClaimRecords(const uint8_t* data, uint32_t size, uint64_t offset, bool* claimed) {
  uint32_t at = 0;
  if (m_carryWant) {
    if (offset == m_carryNext) {
      const uint32_t take = std::min<uint32_t>(size, m_carryWant - static_cast<uint32_t>(m_carry.size()));
      m_carry.insert(m_carry.end(), data, data + take);
      m_carryNext += take;
      *claimed = true;
      if (m_carry.size() < m_carryWant) return;
      m_ntfs.Add(m_carry, m_carryStart);
      at = (take + kSector - 1) / kSector * kSector;
    }
    m_carry.clear();
    m_carryWant = 0;
  }
  // Records start on sector boundaries (the MFT starts on a cluster); the
  // signature decides nearly every sector at once.
  for (; at + kSector <= size; at += kSector) {
    if (std::memcmp(data + at, "FILE", 4) != 0) continue;
    const uint32_t want = OldNtfsRecords::DeclaredSize(ByteSpan(data + at, size - at));
    if (want == 0) continue;
    if (at + want > size) {
      m_carry.assign(data + at, data + size);
      m_carryWant = want;
      m_carryStart = offset + at;
      m_carryNext = offset + size;
      *claimed = true;
      return;
    }
    if (m_ntfs.Add(ByteSpan(data + at, want), offset + at)) {
      *claimed = true;
      at += want - kSector;
    }
  }
}

void OldStructureSearch::ClaimExfatSets(const uint8_t* data, uint32_t size, uint64_t offset, bool* claimed) {
  const uint32_t count = size / kEntry;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = data + uint64_t(i) * kEntry;
    // An allocation bitmap entry (first cluster, size) marks a root folder.
    if (e[0] == 0x81 && m_exfatRoots.size() < kMaxExfatRoots && Le32Or(ByteSpan(e, kEntry), 20) >= 2 &&
        Le64Or(ByteSpan(e, kEntry), 24) != 0)
      m_exfatRoots.push_back(offset + uint64_t(i) * kEntry);
    if ((e[0] & 0x7F) != 0x05) continue;
    const uint32_t secondaries = e[1];
    if (secondaries < 2 || secondaries > 18 || i + secondaries >= count) continue;
    const uint8_t* s = e + kEntry;
    if ((s[0] & 0x7F) != 0x40 || (e[0] & 0x80) != (s[0] & 0x80)) continue;
    if (ExfatSetChecksum(e, secondaries + 1) != Le16Or(ByteSpan(e, kEntry), 2)) continue;
    const ByteSpan f(e, kEntry), st(s, kEntry);
    OldExfatSet set;
    set.offset = offset + uint64_t(i) * kEntry;
    set.entries = secondaries + 1;
    set.inUse = e[0] & 0x80;
    set.directory = Le16Or(f, 4) & 0x10;
    set.modified = ExfatTime{Le32Or(f, 12), e[21], e[23]}.LocalFiletime();
    set.validSize = Le64Or(st, 8);
    set.firstCluster = Le32Or(st, 20);
    set.size = Le64Or(st, 24);
    const uint32_t nameLength = s[3] ? s[3] : 255;
    std::vector<uint8_t> units;
    for (uint32_t k = 2; k <= secondaries && units.size() / 2 < nameLength; ++k) {
      const uint8_t* n = e + uint64_t(k) * kEntry;
      if ((n[0] & 0x7F) != 0x41) break;
      const uint32_t take = std::min<uint32_t>(15, nameLength - static_cast<uint32_t>(units.size() / 2));
      units.insert(units.end(), n + 2, n + 2 + 2 * take);
    }
    set.name = Utf16LeToUtf8(ByteSpan(units.data(), units.size()), true);
    i += secondaries;
    *claimed = true;
    if (set.name.empty()) continue;
    if (m_exfatSets.size() >= kMaxExfatSets) {
      ++m_exfatDropped;
      continue;
    }
    m_exfatSets.push_back(std::move(set));
  }
}

void OldStructureSearch::SearchMftTail(ScanReporter* reporter) {
  if (!m_source) return;
  uint8_t boot[512];
  if (!m_source->ReadExact(0, boot, sizeof boot)) return;
  const uint32_t c = NtfsBootClusterSize(ByteSpan(boot, sizeof boot));
  if (c == 0) return;
  uint64_t mftOffset;
  if (__builtin_mul_overflow(Le64Or(ByteSpan(boot, sizeof boot), 0x30), uint64_t(c), &mftOffset)) return;
  uint8_t head[OldNtfsRecords::kMaxRecordSize];
  if (!m_source->ReadExact(mftOffset, head, sizeof head)) return;
  const uint32_t recordSize = OldNtfsRecords::DeclaredSize(ByteSpan(head, sizeof head));
  if (recordSize == 0 || ApplyUpdateSequence(head, recordSize) != RecordRead::kOk) return;
  auto geometry = MakeOldNtfsGeometry(m_source, c, recordSize);
  CFileRecord rec(geometry.get());
  rec.m_record.assign(head, head + recordSize);
  rec.m_hasRecord = true;
  rec.m_attrMask = 0x80;
  if (!rec.ParseAttributes()) return;
  auto* data = dynamic_cast<CAttrNonResident*>(rec.FindDataAttribute());
  if (!data || !data->HasValidRuns()) return;
  uint64_t alloc = 0;
  data->GetDataSize(&alloc);
  // From the first record past the initialized ones to the end of the
  // allocation, cluster by cluster through the runs.
  const uint64_t init = (data->GetInitializedSize() + recordSize - 1) / recordSize * recordSize;
  std::vector<uint8_t> buf(recordSize);
  // Where MFT byte `at` lies on the volume; kNoOffset when no run maps it.
  auto place = [&](uint64_t at) {
    const uint64_t vcn = at / c;
    const size_t r = data->RunOf(vcn);
    if (r == data->m_runs.size() || data->m_runs[r].lcn < 0) return kNoOffset;
    uint64_t pos;
    if (__builtin_mul_overflow(static_cast<uint64_t>(data->m_runs[r].lcn) + (vcn - data->m_runs[r].firstVcn), c, &pos))
      return kNoOffset;
    return pos + at % c;
  };
  for (uint64_t at = init; at + recordSize <= alloc && !reporter->StopRequested(); at += recordSize) {
    // A record larger than a cluster may lie in two runs: read it a cluster
    // at a time.
    bool whole = true;
    for (uint64_t done = 0; done < recordSize && whole;) {
      const uint64_t piece = std::min<uint64_t>(recordSize - done, c - (at + done) % c);
      const uint64_t pos = place(at + done);
      whole = pos != kNoOffset && m_source->ReadExact(pos, buf.data() + done, piece);
      done += piece;
    }
    if (whole) m_ntfs.Add(ByteSpan(buf.data(), recordSize), place(at));
  }
}

uint32_t OldStructureSearch::OldNtfsClusterSize() const {
  // The old $MFT record placed where its own runs say the MFT starts gives
  // the old cluster size outright; else a boot sector of the volume (now, or
  // the backup in the last sector), else the size NTFS takes most often.
  if (m_ntfs.m_mftRecordPosition != kNoOffset && m_ntfs.m_mftFirstLcn &&
      m_ntfs.m_mftRecordPosition % m_ntfs.m_mftFirstLcn == 0) {
    const uint64_t c = m_ntfs.m_mftRecordPosition / m_ntfs.m_mftFirstLcn;
    if (IsPowerOfTwo(c) && c >= 512 && c <= (2u << 20)) return static_cast<uint32_t>(c);
  }
  uint32_t fromBoot = 0;
  uint8_t boot[512];
  if (m_source->ReadExact(0, boot, sizeof boot)) fromBoot = NtfsBootClusterSize(ByteSpan(boot, sizeof boot));
  const uint64_t size = m_source->Size();
  if (!fromBoot && size >= 1024 && m_source->ReadExact(size / 512 * 512 - 512, boot, sizeof boot))
    fromBoot = NtfsBootClusterSize(ByteSpan(boot, sizeof boot));
  // The old folders' index blocks must start where their runs say: the size
  // under which most do wins (a quick format with another cluster size
  // leaves a boot sector that does not fit the old records).
  uint32_t best = 0;
  size_t bestHits = 0;
  for (uint32_t c = 512; c <= (64u << 10); c *= 2) {
    size_t hits = 0;
    for (uint64_t lcn : m_ntfs.m_indexLcns) {
      uint8_t sig[4];
      uint64_t off;
      if (!__builtin_mul_overflow(lcn, uint64_t(c), &off) && m_source->ReadExact(off, sig, 4) &&
          std::memcmp(sig, "INDX", 4) == 0)
        ++hits;
    }
    if (hits > bestHits || (hits == bestHits && hits && c == fromBoot)) {
      best = c;
      bestHits = hits;
    }
  }
  if (best) return best;
  return fromBoot ? fromBoot : 4096;
}

uint64_t OldStructureSearch::ListFiles(ScanResults& results, CVolumeAccess* access) {
  if (m_ntfs.Records().empty() && m_exfatSets.empty() && (!m_fat || m_fat->Starts() == 0)) return 0;
  const AllocationNow now(access);
  uint64_t added = 0;
  if (!m_ntfs.Records().empty()) {
    OldNtfsListing how;
    const uint32_t c = OldNtfsClusterSize();
    how.geometry = MakeOldNtfsGeometry(m_source, c, OldNtfsRecords::kMaxRecordSize);
    const uint64_t sourceSize = m_source->Size();
    if (now.Known())
      how.state = [&now, c, sourceSize](const OldNtfsRecord& r, const std::vector<OldNtfsRun>& runs) {
        if (!r.nonResident) return FileState::kIntact;  // the record itself lies in free space
        if (r.runCount == 0) return r.size ? FileState::kUnknown : FileState::kIntact;
        uint64_t inUse = 0, total = 0;
        for (uint32_t i = 0; i < r.runCount; ++i) {
          const OldNtfsRun& run = runs[r.firstRun + i];
          uint64_t off, len, end;
          if (__builtin_mul_overflow(run.lcn, uint64_t(c), &off) || __builtin_mul_overflow(run.count, uint64_t(c), &len) ||
              __builtin_add_overflow(off, len, &end) || (sourceSize && end > sourceSize))
            return FileState::kUnknown;  // runs past the volume: nothing there to judge
          now.Count(off, len, &inUse, &total);
        }
        return StateOfCounts(inUse, total);
      };
    added += ListOldNtfsFiles(m_ntfs, how, results);
    if (m_ntfs.Dropped())
      results.AddProblem(ScanProblem{ScanProblem::kCorrupt, "old MFT records",
                                     std::to_string(m_ntfs.Dropped()) + " more records than are kept were not used", ScanProblem::kNoPosition});
  }
  added += ListExfatFiles(results, now);
  if (m_fat) added += m_fat->List(results, now, m_source, &m_placeholders);
  return added;
}

bool OldStructureSearch::InferExfatGeometry() {
  // A sub-folder's first cluster starts with a set (exFAT folders have no
  // dot entries): the folder sets' first clusters, put where sets start a
  // run of entries, agree on one cluster size and heap offset. Each size is
  // tried; the heap most folders land on wins.
  std::vector<uint64_t> runStarts;
  constexpr size_t kMaxRunStarts = 1 << 16, kMaxFolders = 32;
  for (size_t i = 0; i < m_exfatSets.size() && runStarts.size() < kMaxRunStarts; ++i) {
    const OldExfatSet& s = m_exfatSets[i];
    if (i == 0 || m_exfatSets[i - 1].offset + uint64_t(m_exfatSets[i - 1].entries) * kEntry != s.offset)
      runStarts.push_back(s.offset);
  }
  std::vector<uint64_t> firsts;
  for (const OldExfatSet& s : m_exfatSets)
    if (s.directory && s.firstCluster >= 2) firsts.push_back(s.firstCluster);
  std::sort(firsts.begin(), firsts.end());
  firsts.erase(std::unique(firsts.begin(), firsts.end()), firsts.end());
  if (firsts.size() < 2) return false;
  if (firsts.size() > kMaxFolders) {  // spread over the volume
    std::vector<uint64_t> some;
    for (size_t k = 0; k < kMaxFolders; ++k) some.push_back(firsts[k * firsts.size() / kMaxFolders]);
    firsts.swap(some);
  }
  size_t bestHits = 1;
  for (uint32_t shift = 9; shift <= 25; ++shift) {
    const uint64_t cs = 1ull << shift;
    std::unordered_map<uint64_t, size_t> heaps;
    for (uint64_t first : firsts) {
      uint64_t before;
      if (__builtin_mul_overflow(first - 2, cs, &before)) continue;
      for (uint64_t x : runStarts)
        if (x >= before) ++heaps[x - before];
    }
    for (const auto& [heap, hits] : heaps)
      if (hits > bestHits) {
        bestHits = hits;
        m_exfatClusterSize = static_cast<uint32_t>(cs);
        m_heapOffset = heap;
      }
  }
  return m_exfatClusterSize != 0;
}

uint64_t OldStructureSearch::ListExfatFiles(ScanResults& results, const AllocationNow& now) {
  if (m_exfatSets.empty()) return 0;
  if (!m_exfatClusterSize && !InferExfatGeometry()) return 0;
  const uint64_t cs = m_exfatClusterSize;
  // Each set in its old cluster; sets before the heap are none of it.
  m_exfatSets.erase(std::remove_if(m_exfatSets.begin(), m_exfatSets.end(),
                                   [&](const OldExfatSet& s) { return s.offset < m_heapOffset; }),
                    m_exfatSets.end());
  for (OldExfatSet& s : m_exfatSets) s.cluster = 2 + (s.offset - m_heapOffset) / cs;
  // Each old folder's clusters, as the run from its first cluster (the FAT
  // that chained them is gone): a set lies in the folder whose run holds its
  // cluster. Folders by first cluster; the first met of each stands.
  std::map<uint64_t, size_t> folders;  // first cluster -> set index
  for (size_t i = 0; i < m_exfatSets.size(); ++i) {
    const OldExfatSet& s = m_exfatSets[i];
    if (s.directory && s.firstCluster >= 2) folders.emplace(s.firstCluster, i);
  }
  auto folderOf = [&](uint64_t cluster) -> const OldExfatSet* {
    auto it = folders.upper_bound(cluster);
    if (it == folders.begin()) return nullptr;
    --it;
    const OldExfatSet& d = m_exfatSets[it->second];
    const uint64_t clusters = std::max<uint64_t>(1, (std::min<uint64_t>(d.size, 256ull << 20) + cs - 1) / cs);
    return cluster - it->first < clusters ? &d : nullptr;
  };
  // Sets met in a cluster no known folder holds are grouped by that run of
  // clusters under a made-up name.
  // The old root is the folder that holds the allocation bitmap's entry: its
  // run of clusters is the found files' top.
  constexpr uint64_t kRootGroup = ~0ull;
  std::map<uint64_t, uint64_t> lostGroups;  // cluster -> key id
  for (uint64_t at : m_exfatRoots)
    if (at >= m_heapOffset) lostGroups.emplace(2 + (at - m_heapOffset) / cs, kRootGroup);
  auto keyOfCluster = [&](uint64_t cluster) -> FolderKey {
    if (const OldExfatSet* d = folderOf(cluster))
      return FolderKey{FolderKey::kOldFolder, kExfatFolderSpace | d->firstCluster};
    auto [it, fresh] = lostGroups.try_emplace(cluster, kExfatFolderSpace | (1ull << 40) | cluster);
    if (it->second == kRootGroup) return FolderKey::Found();
    if (fresh) {
      auto prev = lostGroups.find(cluster - 1);
      if (prev != lostGroups.end()) {
        it->second = prev->second;
        if (it->second == kRootGroup) return FolderKey::Found();
      } else {
        results.AddFolder(FolderKey{FolderKey::kOldFolder, it->second},
                          FolderInfo{FolderKey::Found(), "dir" + std::to_string(++m_placeholders), true});
      }
    }
    return FolderKey{FolderKey::kOldFolder, it->second};
  };
  std::unordered_set<uint64_t> placed;  // folders already added
  std::unordered_set<std::string> seen;  // the same set met twice
  uint64_t added = 0;
  for (const OldExfatSet& s : m_exfatSets) {
    if (s.directory) continue;
    const std::string dedupe = std::to_string(s.cluster) + "/" + std::to_string(s.firstCluster) + "/" + s.name;
    if (!seen.insert(dedupe).second) continue;
    FoundFile f;
    f.folder = keyOfCluster(s.cluster);
    f.name = s.name;
    f.size = s.size;
    f.modified = s.modified;
    f.kind = FileKind::kExfat;
    uint64_t off = 0;
    const bool onVolume = s.size == 0 || (s.firstCluster >= 2 &&
                                          !__builtin_mul_overflow(s.firstCluster - 2, cs, &off) &&
                                          !__builtin_add_overflow(off, m_heapOffset, &off) &&
                                          off < m_source->Size() && s.size <= m_source->Size() - off);
    if (s.size && onVolume) f.firstByte = off;
    f.state = onVolume ? now.StateOf(off, s.size) : FileState::kUnknown;
    f.data = std::make_shared<ExtentFileData>(m_source, onVolume ? off : kNoOffset, s.size,
                                              std::min(s.validSize, s.size));
    results.AddFile(std::move(f));
    ++added;
    // The folders up to one no set names; each step a new folder.
    for (const OldExfatSet* d = folderOf(s.cluster); d && placed.insert(d->firstCluster).second;) {
      const OldExfatSet* up = folderOf(d->cluster);
      const FolderKey parent = up ? FolderKey{FolderKey::kOldFolder, kExfatFolderSpace | up->firstCluster}
                                  : keyOfCluster(d->cluster);
      results.AddFolder(FolderKey{FolderKey::kOldFolder, kExfatFolderSpace | d->firstCluster},
                        FolderInfo{parent, d->name, !d->inUse});
      d = up;
    }
  }
  if (m_exfatDropped)
    results.AddProblem(ScanProblem{ScanProblem::kCorrupt, "old exFAT entry sets",
                                   std::to_string(m_exfatDropped) + " more sets than are kept were not used", ScanProblem::kNoPosition});
  return added;
}

}  // namespace tavrin
