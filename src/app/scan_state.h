// The shared scan state: what the wizard, the scan thread, the engines and the
// results hand each other. The scan thread writes it without locks while a
// scan runs; everyone else reads it only after the scan thread has finished.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace tavrin {

class CVolumeAccess;
class CRootFolder;
class CFolderEntry;
class CFileRecord;
class CDelFile;

enum RecoveryMode { kModeNone = 0, kModeDeleted = 1, kModeUniversal = 2 };
enum ResultKind { kResultNtfs = 0, kResultFat32 = 1, kResultOther = 2 };

// Folder keys of the result tables.
constexpr uint32_t kRootFolderKey = 5;            // NTFS root, and the deleted-files item
constexpr uint32_t kFoundFolderKey = 0;           // parent of placeholder folders
constexpr uint32_t kTypeFolderParent = 0xFFFFFFFFu;  // parent key of the by-type folders
inline uint32_t FolderKey(uint64_t ref) { return static_cast<uint32_t>(ref); }

struct FolderInfo {
  uint8_t deleted = 0;
  uint64_t parentRef = 0;
  std::string name;  // UTF-8
  uint8_t used = 0;
};

enum class FoundKind : uint8_t { kNtfs, kCarved, kExfat };

struct FoundFile {
  uint64_t record = 0;     // MFT record number; the start sector of a carved file
  uint64_t parentRef = 0;  // folder key in the low 32 bits
  std::string name;        // UTF-8, as read from the volume
  uint64_t modified = 0;   // FILETIME in local time; 0 for a carved file
  uint64_t size = 0;
  uint8_t checked = 0;
  FoundKind kind = FoundKind::kNtfs;
  uint16_t sequence = 0;          // NTFS: the record's sequence number when listed
  CDelFile* carved = nullptr;     // carved: the file object (owned by the state)
};

extern char g_driveLetter;  // the chosen drive's letter, 0 until chosen
extern int g_recoveryMode;
extern int g_resultKind;
extern CVolumeAccess* g_volumeAccess;
extern CRootFolder* g_rootFolder;
extern CFileRecord* g_recoveryRecord;
extern std::map<uint64_t, FolderInfo> g_folderMap;
extern std::vector<FoundFile> g_foundFiles;
extern uint32_t g_placeholderFolderCount;
extern std::vector<CFolderEntry*> g_lostFolders;
extern std::vector<uint64_t> g_lostFolderClusters;
// Why the scan could not run at all (volume missing or unreadable); empty when
// it ran. The command line turns it into an error and a non-zero exit.
extern std::string g_scanError;

// Keeps an object made during a scan alive until the state is reset: entries,
// lost folders, carved files, readers and the NTFS volume are referred to by
// plain pointers from the tables above.
template <typename T>
T* KeepAlive(std::shared_ptr<T> p) {
  extern std::vector<std::shared_ptr<void>> g_scanObjects;
  g_scanObjects.push_back(p);
  return p.get();
}
template <typename T, typename... Args>
T* MakeKept(Args&&... args) {
  return KeepAlive(std::make_shared<T>(std::forward<Args>(args)...));
}

// Marks a lost-folder cluster as represented; true when it was new.
bool AddLostFolderCluster(uint64_t cluster);
bool IsLostFolderCluster(uint64_t cluster);

// Empties every table and releases every object of earlier scans. The program
// runs one scan per process; tests and the command line call this between
// scans. Counters that name things (dir%u) start again at 0.
void ResetScanState();

}  // namespace tavrin
