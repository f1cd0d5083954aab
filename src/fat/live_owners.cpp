/*
 * Names, for a set of clusters, the live file or folder whose chain holds each one. ChainHeads
 * makes one pass over the FAT and maps each wanted cluster to the first cluster of the chain it
 * lies on. FatLiveOwners then walks the live folder tree depth-first from the root, reading each
 * folder once, and records the path of any entry whose first cluster is one of those heads. The
 * walk stops once every head has a path, and each wanted cluster then takes its head's path.
 */
#include "fat/live_owners.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "fat/fat32_volume_access.h"
#include "fat/fat_entries.h"
#include "fat/folder_stretches.h"
#include "platform/bytes.h"

namespace tavrin {

namespace {

using namespace dirent;

// The first cluster of the chain each wanted cluster lies on. A chain's
// first cluster is one in use that no FAT entry points at; each chain is
// followed once, so the walk is one pass over the FAT whatever it holds
// (loops and cross-links included).
std::unordered_map<uint32_t, uint32_t> ChainHeads(CFAT32VolumeAccess& fat, const std::vector<uint32_t>& wanted) {
  const uint64_t end = fat.GetClusterCount() + 2;
  // One bit per cluster, indexed by cluster number. pointed marks clusters that some FAT entry
  // links to, so they cannot begin a chain; seen marks clusters already walked. For example, end =
  // 10 gives (10 + 7) / 8 = 2 bytes for each bitset.
  std::vector<uint8_t> pointed((end + 7) / 8, 0), seen((end + 7) / 8, 0);
  auto bit = [](const std::vector<uint8_t>& v, uint64_t c) { return (v[c / 8] >> (c % 8)) & 1; };
  auto set = [](std::vector<uint8_t>& v, uint64_t c) { v[c / 8] |= static_cast<uint8_t>(1u << (c % 8)); };
  for (uint64_t c = 2; c < end; ++c)
    if (const uint32_t next = fat.FatEntry(c); fat.IsValidCluster(next)) set(pointed, next);
  std::unordered_map<uint32_t, uint32_t> heads;
  // A chain begins at an in-use cluster that nothing points to and that has not been walked yet.
  // The loop stops early once every wanted cluster has a head, which works because the caller
  // passes wanted sorted and without repeats.
  for (uint64_t c = 2; c < end && heads.size() < wanted.size(); ++c) {
    if (fat.FatEntry(c) == fat32::kFreeCluster || bit(pointed, c) || bit(seen, c)) continue;
    // The walk ends at a value that is not a valid cluster or at a cluster already seen. A loop
    // ends there, and so does a chain that runs into one already walked; a cross-linked cluster
    // keeps the head that reached it first. A chain that is a pure loop has no cluster nothing
    // points to, so it never gets a head.
    for (uint64_t x = c; fat.IsValidCluster(x) && !bit(seen, x); x = fat.FatEntry(x)) {
      set(seen, x);
      // binary_search needs wanted sorted. emplace keeps the first head found for a cluster.
      if (std::binary_search(wanted.begin(), wanted.end(), static_cast<uint32_t>(x)))
        heads.emplace(static_cast<uint32_t>(x), static_cast<uint32_t>(c));
    }
  }
  return heads;
}

}  // namespace

std::map<uint32_t, std::string> FatLiveOwners(CFAT32VolumeAccess& fat, std::vector<uint32_t> clusters) {
  std::map<uint32_t, std::string> owners;
  // Sorting serves ChainHeads' binary search. Removing repeats makes its count of heads comparable
  // with the count of clusters, so its early stop works.
  std::sort(clusters.begin(), clusters.end());
  clusters.erase(std::unique(clusters.begin(), clusters.end()), clusters.end());
  // A cluster size of 0 would divide by zero where clusterCount is computed below.
  if (clusters.empty() || fat.GetClusterSize() == 0) return owners;
  const std::unordered_map<uint32_t, uint32_t> heads = ChainHeads(fat, clusters);
  if (heads.empty()) return owners;
  std::unordered_map<uint32_t, std::string> named;  // chain head -> path
  std::unordered_set<uint32_t> wantedHeads;
  for (const auto& [cluster, head] : heads) wantedHeads.insert(head);
  // With a fixed root (FAT12/16), the root is not a chain and entries carry only the low 16 bits
  // of their first cluster.
  const bool narrow = fat.HasFixedRoot();
  // On FAT32 the root is a chain itself, so a wanted cluster on it belongs to the root, named
  // "\\".
  if (!narrow && wantedHeads.count(fat.GetRootCluster())) named[fat.GetRootCluster()] = "\\";

  struct Folder {
    uint32_t first;  // 0: the fixed root of FAT12/16
    std::string path;
    uint32_t depth;
  };
  std::vector<Folder> stack{{narrow ? 0u : fat.GetRootCluster(), "", 0}};
  std::unordered_set<uint32_t> loaded;
  const uint64_t cs = fat.GetClusterSize();
  // The search stops as soon as every wanted head has a path, even if folders remain on the stack.
  while (!stack.empty() && named.size() < wantedHeads.size()) {
    Folder folder = std::move(stack.back());
    stack.pop_back();
    // A folder is read at most once, even when two entries or a loop of entries name the same
    // first cluster.
    if (!loaded.insert(folder.first).second) continue;
    std::vector<uint8_t> data;
    std::vector<size_t> unreadable;
    size_t clusterCount = 0;
    if (folder.first == 0) {
      data = fat.ReadFixedRoot();
      clusterCount = 1;
    } else {
      uint64_t size = 0;
      // The first call, given no buffer, only measures the chain up to kMaxDirectoryBytes. The
      // second call reads it and lists unreadable clusters in bad; the first member of each pair
      // is taken as the cluster's index in the chain.
      fat.ReadClusterChain(folder.first, &size, nullptr, kMaxDirectoryBytes);
      data.resize(size);
      std::vector<std::pair<uint64_t, uint64_t>> bad;
      if (size == 0 || !fat.ReadClusterChain(folder.first, &size, data.data(), kMaxDirectoryBytes, &bad)) continue;
      for (const auto& [index, cluster] : bad) unreadable.push_back(index);
      clusterCount = size / cs;
    }
    if (data.empty()) continue;
    // The fixed root goes to the walker as one unit of its whole size, with no unreadable parts.
    const uint64_t unit = folder.first == 0 ? data.size() : cs;
    WalkReadableStretches(data.data(), clusterCount, unit, unreadable, [&](const uint8_t* p, uint64_t count, size_t) {
      uint32_t slots = 0;
      for (uint64_t i = 0; i < count && p[i * kSize] != 0; ++i) {
        const uint8_t* e = p + i * kSize;
        const uint8_t attributes = e[kAttributes];
        if ((attributes & kLongNameMask) == kLongNameSlot) {
          ++slots;
          continue;
        }
        // At most kMaxLongNameSlots preceding slots form the name. The counter resets at every
        // short entry, including the deleted ones skipped just below. It also starts at zero in
        // each stretch, so the slots always lie within p.
        const uint32_t taken = std::min(slots, kMaxLongNameSlots);
        slots = 0;
        // Deleted entries, "." and ".." (which would lead back up the tree), and volume labels are
        // not live content.
        if (e[0] == kDeletedMarker || e[0] == '.' || (attributes & kAttrLabel) != 0) continue;
        const uint32_t low = Le16Or(ByteSpan(e, kSize), kClusterLow);
        const uint32_t first = narrow ? low : (uint32_t(Le16Or(ByteSpan(e, kSize), kClusterHigh)) << 16) | low;
        if (!fat.IsValidCluster(first)) continue;
        const bool isFolder = (attributes & kAttrDirectory) != 0;
        // Only the first path found for a head is kept.
        const bool wantedHere = wantedHeads.count(first) != 0 && !named.count(first);
        if (!wantedHere && !(isFolder && folder.depth < kMaxFolderDepth)) continue;
        DirEntryImage image;
        std::memcpy(image.data(), e, kSize);
        CEntry entry(image, std::vector<uint8_t>(e - uint64_t(taken) * kSize, e), 0);
        entry.m_narrowClusters = narrow ? 1 : 0;
        const std::string path = folder.path + "\\" + entry.GetName();
        if (wantedHere) named[first] = path;
        // The depth limit bounds descent through folders whose entries nest without end.
        if (isFolder && folder.depth < kMaxFolderDepth) stack.push_back({first, path, folder.depth + 1});
      }
    });
  }
  // Clusters whose head was never reached get no entry in owners.
  for (const auto& [cluster, head] : heads)
    if (auto it = named.find(head); it != named.end()) owners[cluster] = it->second;
  return owners;
}

}  // namespace tavrin
