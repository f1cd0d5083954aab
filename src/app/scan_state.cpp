/*
 * Defines the global scan tables declared in the header, a set that rejects duplicate lost-folder
 * clusters, and the reset that empties all of them between scans. The cluster vector keeps
 * insertion order while the hidden set answers lookups.
 */
#include "app/scan_state.h"

#include "entries/del_file.h"

namespace tavrin {

char g_driveLetter = 0;
int g_recoveryMode = kModeNone;
int g_resultKind = kResultNtfs;
CVolumeAccess* g_volumeAccess = nullptr;
CRootFolder* g_rootFolder = nullptr;
CFileRecord* g_recoveryRecord = nullptr;
std::map<uint64_t, FolderInfo> g_folderMap;
std::vector<FoundFile> g_foundFiles;
uint32_t g_placeholderFolderCount = 0;
std::vector<CFolderEntry*> g_lostFolders;
std::vector<uint64_t> g_lostFolderClusters;
std::string g_scanError;
std::vector<std::shared_ptr<void>> g_scanObjects;

namespace {
// Mirrors g_lostFolderClusters so membership tests need no linear search; the two change together.
std::unordered_set<uint64_t> g_lostFolderClusterSet;
}

bool AddLostFolderCluster(uint64_t cluster) {
  // A duplicate cluster returns false and leaves the vector untouched.
  if (!g_lostFolderClusterSet.insert(cluster).second) return false;
  g_lostFolderClusters.push_back(cluster);
  return true;
}

bool IsLostFolderCluster(uint64_t cluster) { return g_lostFolderClusterSet.count(cluster) != 0; }

extern void ResetEntryCounters();  // lost-folder naming (entries)

void ResetScanState() {
  g_resultKind = kResultNtfs;
  g_volumeAccess = nullptr;
  g_rootFolder = nullptr;
  g_recoveryRecord = nullptr;
  g_folderMap.clear();
  g_foundFiles.clear();
  // shrink_to_fit also gives back the capacity a large scan left behind.
  g_foundFiles.shrink_to_fit();
  g_placeholderFolderCount = 0;
  g_lostFolders.clear();
  g_lostFolderClusters.clear();
  g_lostFolderClusterSet.clear();
  g_scanError.clear();
  // Newest first: later objects may refer to earlier ones (a reader to the
  // volume it was built on).
  while (!g_scanObjects.empty()) g_scanObjects.pop_back();
  // Runs last, once all entries that used the counters are released.
  ResetEntryCounters();
}

}  // namespace tavrin
