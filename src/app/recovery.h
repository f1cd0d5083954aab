// Writing checked results to a folder on another volume: the folder layout
// mirrors the result tree below "<target>/<X>盘恢复的文件/", every name read
// from the volume is made safe for a path, and two files of one folder with
// the same name both survive ("a (2).txt").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/result_tree.h"
#include "entries/del_file.h"
#include "platform/drive_table.h"

namespace tavrin {

// A name from the volume as one path component: "/" and NUL become "_", "."
// and ".." are prefixed with "_", an empty name becomes "_", and a name longer
// than the target allows (255 bytes) is shortened, keeping its extension.
std::string SafeName(const std::string& name);

// "%s/%c盘恢复的文件"
std::string RecoveryFolder(const std::string& chosen, char driveLetter);

// True when a folder lies on the scanned drive: on the same block device (or
// a partition of the same disk), or inside a file system mounted from the
// scanned image. *why says which.
bool TargetOnScannedDrive(const DriveInfo& drive, const std::string& target, std::string* why);

struct RecoveredFile {
  std::string path;     // where it was written
  std::string treePath;  // "删除的文件/Docs/a.txt", display names
  std::string name;
  uint64_t size = 0;    // listed size
  WriteReport report;
};

struct RecoverySummary {
  uint64_t written = 0, failed = 0, bytes = 0;
  // Written whole but failing their own structure check (carved files): not
  // among the written ones, nor the failed ones.
  uint64_t damaged = 0;
  std::vector<RecoveredFile> files;
};

class RecoveryWalk {
 public:
  RecoveryWalk(const ResultTree& tree, std::string recoveryFolder)
      : m_tree(tree), m_folder(std::move(recoveryFolder)) {}

  // FAT32 folders write every file they hold; this narrows it (the command
  // line's --match). Null: all.
  std::function<bool(const std::string& name)> m_entryFilter;
  // Keep every written file in the summary (false: only those not written
  // whole, to bound memory on very large recoveries).
  bool m_keepAll = true;
  // Called after each file; return false to stop the walk.
  std::function<bool(const RecoveredFile&)> m_onFile;

  // Visits the checked items from the drive item in the recovery order and
  // writes their files.
  RecoverySummary Run();

 private:
  void Node(TreeItem* item);
  std::string ItemDir(TreeItem* item);
  std::string UniquePath(const std::string& dir, const std::string& name);
  void WriteOne(CDelFile* file, const std::string& dir, const std::string& name, const std::string& treeDir,
                uint64_t size);

  const ResultTree& m_tree;
  std::string m_folder;
  std::map<const TreeItem*, std::string> m_dirs;
  std::map<std::string, std::set<std::string>> m_usedNames;  // per folder, in this run
  RecoverySummary m_summary;
  bool m_stopped = false;
};

}  // namespace tavrin
