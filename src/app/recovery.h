// Writing checked results to a folder on another volume: the folder layout
// mirrors the result tree below "<target>/<X>盘恢复的文件/", every name read
// from the volume is made safe for a path, and two files of one folder with
// the same name both survive ("a (2).txt").
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/result_tree.h"
#include "core/found_file.h"
#include "core/write_report.h"
#include "platform/drive_table.h"
#include "platform/output_file.h"
#include "platform/target_guard.h"

namespace tavrin {

class RecoveryReport;
class ScanContext;

// A name from the volume as one path component: "/" and NUL become "_", "."
// and ".." are prefixed with "_", an empty name becomes "_", and a name longer
// than the target allows (255 bytes) is shortened, keeping its extension.
std::string SafeName(const std::string& name);

// Gives a written file the modification time it had on the volume (FILETIME
// ticks in local time; 0: none known, nothing is changed). The name is taken
// relative to dirfd and never followed if it is a link.
void KeepModifiedTime(int dirfd, const std::string& name, uint64_t localTicks);
// The same time as the file is to be given it; false when none is known.
bool ModifiedTimeOf(uint64_t localTicks, struct timespec* t);

// "%s/%c盘恢复的文件"
std::string RecoveryFolder(const std::string& chosen, char driveLetter);

// What a recovery from this drive must never write to (see TargetGuard).
TargetGuard GuardFor(const DriveInfo& drive);

// True when a target folder or file would write to the scanned drive: the
// image itself (by identity, any name or link), the scanned device or any
// device at all, a folder on the scanned disk, or inside a file system built
// on the drive (loop devices however stacked, device-mapper, FUSE). *why says
// which.
bool TargetOnScannedDrive(const DriveInfo& drive, const std::string& target, std::string* why);

// Paths longer than this are not written whole into a report's or a
// listing's row: the row names its folder by id instead, and each folder is
// named once, by its parent's id and its own name. A deep folder chain thus
// makes a report that grows with its files, not with depth x files.
constexpr size_t kRowPathCap = 1024;

// item's path below the drive item, as ResultTree::PathOf, when it is at
// most cap bytes long; otherwise "…/" and the last folders that fit, with
// *whole false. Costs at most the cap, however deep the item lies.
std::string CappedPathOf(const TreeItem* item, size_t cap, bool* whole);

// A folder as a report or listing names it the first time a row lies in it.
struct ReportFolder {
  uint64_t id = 0;
  uint64_t parent = 0;      // 0: the drive item (the recovery folder)
  std::string name;         // its name in the tree
  std::string writtenName;  // its name on the target; empty in a listing
};

// Numbers the folders of the tree as rows meet them.
class ReportFolders {
 public:
  // The id of item's folder (0 for the drive item); the folders on its
  // chain not named before go to *fresh, top first. written gives a folder's
  // name on the target, when there is one.
  uint64_t IdOf(const TreeItem* item, std::vector<ReportFolder>* fresh,
                const std::function<std::string(const TreeItem*)>& written = {});

 private:
  std::map<const TreeItem*, uint64_t> m_ids;
};

// Where the recovered files were read from, as the recovery report names it.
struct RecoverySource {
  std::string path;   // the device or image file
  int partition = 0;  // the partition of a disk image that was chosen; 0: none
  std::string label;  // the volume's label, as the drive table read it; empty: none
};

// The source of a drive of the drive table.
RecoverySource SourceOf(const DriveInfo& drive);

struct RecoveredFile {
  std::string path;     // where it was written
  std::string treePath;  // "删除的文件/Docs/a.txt", display names
  // False when the paths were longer than kRowPathCap: they then hold "…/"
  // and their ends only, and the report names the file by folder and name.
  bool pathsWhole = true;
  uint64_t folder = 0;                 // its folder's id in the report
  std::vector<ReportFolder> newFolders;  // folders the report names first with this file
  std::string writtenName;             // its name in that folder on the target
  std::string name;
  uint64_t size = 0;    // listed size
  WriteReport report;
  std::string sha256;   // of the bytes this run wrote; empty when no file was made
  std::string refusal;  // why the target refused the file or its folder, when it did
  FileState state = FileState::kUnknown;  // what the volume said of its clusters at scan time
  FileKind kind = FileKind::kNtfs;        // the file system (or carving) that found it
  uint64_t modified = 0;  // as listed (FILETIME ticks in local time; 0: unknown)
  std::string overwrittenBy;  // the live file that took its first reused cluster, when known
  std::string sameAs;         // carved: the tree path of the deleted file it starts at
};

// A folder of the tree that could not be made or entered (a symbolic link at
// its name, a file system built on the source): none of its files is written.
struct RefusedFolder {
  std::string path;
  std::string why;
};

struct RecoverySummary {
  uint64_t written = 0, failed = 0, bytes = 0;
  // Written whole but failing their own structure check (carved files): not
  // among the written ones, nor the failed ones.
  uint64_t damaged = 0;
  std::vector<RecoveredFile> files;
  std::vector<RefusedFolder> refusedFolders;
  // The written files by state (indexed by FileState), damaged ones included.
  uint64_t states[4] = {};
  uint64_t WrittenIn(FileState s) const { return states[static_cast<size_t>(s) & 3]; }
  // The walk ended at its stop, before every checked file was visited.
  bool stopped = false;
  // Bad areas met while writing, added to the scan's problems after it.
  uint64_t problemsMet = 0;
  // The report written beside the recovered tree (full paths), empty when
  // none was; reportError says why, or what went wrong while writing it.
  std::string reportCsv, reportJson;
  std::string reportError;
};

class RecoveryWalk {
 public:
  RecoveryWalk(const ResultTree& tree, std::string recoveryFolder);
  ~RecoveryWalk();
  RecoveryWalk(const RecoveryWalk&) = delete;
  RecoveryWalk& operator=(const RecoveryWalk&) = delete;

  // What the files must never land on. Null: every source open in this
  // process (the scanned one is, while its files are read).
  const TargetGuard* m_guard = nullptr;

  // Keep every written file in the summary (false: only those not written
  // whole, to bound memory on very large recoveries).
  bool m_keepAll = true;
  // Called after each file; return false to stop the walk.
  std::function<bool(const RecoveredFile&)> m_onFile;
  // The files are written, hashed and closed on another thread while the
  // next ones are read: m_onFile and the report's row then come up to a few
  // hundred files after their file, in order, all before Run returns. For a
  // caller that stops the walk through m_stop rather than m_onFile.
  bool m_digestsLater = false;
  // Asked between the reads of a file and before each file: true stops the
  // walk there, a file part-written is reported partial ("stopped").
  std::function<bool()> m_stop;
  // Named in the report written into the recovery folder (恢复报告.csv and
  // 恢复报告.json, every file a row, as it is written).
  RecoverySource m_source;
  // The scan the files came from (null: the tree's): bad areas met while
  // writing are added to its problems, and the report ends with its
  // problems (a recovery over any is not complete).
  ScanContext* m_scan = nullptr;

  // Visits the checked items from the drive item in the recovery order and
  // writes their files.
  RecoverySummary Run();

 private:
  // A folder of the tree as made on the target: its own name below its
  // parent's, and whether it could be made and entered.
  struct Dir {
    const TreeItem* parent = nullptr;  // null for the recovery folder
    std::string name;                  // the whole folder path for the recovery folder
    int error = 0;                     // errno when refused or not made
    std::string why;
    dev_t device = 0;                  // as the guard passed it
  };

  void Node(TreeItem* item);
  const Dir& ItemDir(TreeItem* item);
  void MakeDir(TreeItem* item, Dir* d);
  void MakeRoot(Dir* d);
  // A descriptor of the item's folder, entered again from the nearest open
  // ancestor without following links; -1 when it cannot be.
  int DirFd(const TreeItem* item);
  void CacheFd(const TreeItem* item, int fd);
  std::string DirPath(const TreeItem* item);
  std::string UniqueName(const TreeItem* folder, const std::string& name);
  void WriteOne(FoundFile& file, TreeItem* item, const std::string& treeDir, bool treeWhole);
  // Counts a written file, gives it its report row and tells the caller.
  void Done(RecoveredFile rf);
  // Finishes the files whose digests are made, in the order written; all:
  // waits for every one.
  void DoneWhenHashed(bool all);
  void OpenReport();

  const ResultTree& m_tree;
  std::string m_folder;
  std::map<const TreeItem*, Dir> m_dirs;
  std::map<const TreeItem*, std::set<std::string>> m_usedNames;  // per folder, in this run
  // Open folder descriptors, most recent first, a bounded few: folder trees
  // can be far deeper than a process may hold descriptors.
  std::list<std::pair<const TreeItem*, int>> m_fds;
  std::map<const TreeItem*, std::list<std::pair<const TreeItem*, int>>::iterator> m_fdOf;
  const TreeItem* m_rootItem = nullptr;
  int m_rootFd = -1;
  std::unique_ptr<TargetGuard> m_ownGuard;
  const TargetGuard* m_activeGuard = nullptr;
  const TreeItem* m_pathItem = nullptr;  // DirPath's last answer, reused by files of one folder
  std::string m_path;
  bool m_pathWhole = true;
  ReportFolders m_folderIds;
  RecoverySummary m_summary;
  std::unique_ptr<RecoveryReport> m_report;
  bool m_stopped = false;
  // Written files whose digests are still being made.
  struct Hashing {
    RecoveredFile file;
    std::shared_ptr<const LaterWrite> later;
  };
  std::deque<Hashing> m_hashing;
};

}  // namespace tavrin
