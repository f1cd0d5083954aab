// The result tree: what a scan found, as the results window and the command
// line show it. Built once from the shared scan state. A drive item holds the
// categories "删除的文件" (deleted files), "找到的文件" (found files) and, after
// a signature scan, "按类型分类的文件" (files by type); folders hang below them
// by their parent keys, or, for FAT32 results, as the entry tree.
//
// Check marks live here, so their rules are testable without widgets.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/scan_context.h"

namespace tavrin {

extern const char* const kDeletedFilesText;  // "删除的文件"
extern const char* const kFoundFilesText;    // "找到的文件"
extern const char* const kByTypeText;        // "按类型分类的文件"

struct TreeItem {
  enum Kind { kDrive, kCategory, kMapFolder, kTypeFolder };
  Kind kind = kMapFolder;
  std::string text;
  std::string writtenName;         // the folder's name on disk when it differs from text
  FolderKey key;                   // the folder (or category) it stands for
  TreeItem* parent = nullptr;
  std::vector<std::unique_ptr<TreeItem>> children;
  bool checked = false;
  int image = 2;  // 0 category, 2 folder, 3 drive

  TreeItem* FirstChild() const { return children.empty() ? nullptr : children.front().get(); }
  // The later siblings of this item, in tree order.
  std::vector<TreeItem*> LaterSiblings() const;
};

class ResultTree {
 public:
  // Builds the tree of a finished scan. The scan stays the owner of the
  // files, whose check marks the tree sets; it must outlive the tree.
  void Build(ScanContext& scan);
  // The scan the tree was built from (null before Build).
  ScanContext* Scan() const { return m_scan; }

  TreeItem* Root() const { return m_root.get(); }
  TreeItem* DeletedItem() const { return m_deleted; }
  TreeItem* FoundItem() const { return m_found; }
  TreeItem* TypeItem() const { return m_byType; }

  std::vector<FoundFile>& Files() const { return *m_files; }
  // Indices into Files() of the files an item lists (its own, not its
  // subfolders').
  const std::vector<size_t>& Records(const TreeItem* item) const;
  // The item that lists a file.
  TreeItem* ItemOf(size_t recordIndex) const;

  // The item's path below the drive item ("删除的文件/Docs"), display texts.
  static std::string PathOf(const TreeItem* item);
  // A file's path below the drive item ("删除的文件/Docs/a.txt"); empty when
  // the tree does not list it.
  std::string FilePath(size_t recordIndex) const;

  // Every item in pre-order (parent before children, children in order).
  void ForEach(const std::function<void(TreeItem*)>& fn) const;
  // Every file in tree order, with the item that lists it. This is the one
  // walk of the found files: listing, find, filters and recovery use it.
  void ForEachFile(const std::function<void(TreeItem*, size_t)>& fn) const;

  // Check marks. Ticking an item's box: its records follow, its ancestors are
  // checked (or unchecked when no sibling stays checked), its whole branch
  // follows.
  void ClickItemCheck(TreeItem* item, const std::function<void(TreeItem*, bool)>& onItemChanged = {});
  void SetItemCheck(TreeItem* item, bool state, const std::function<void(TreeItem*, bool)>& onItemChanged = {});
  // A file's row was ticked, wherever it is shown (its folder's list, find
  // results): the file follows; checking it checks its own folder and that
  // folder's ancestors, unchecking never unchecks them.
  void ClickRowCheck(size_t recordIndex, bool newState);
  void SetBranchCheck(TreeItem* first, bool state, const std::function<void(TreeItem*, bool)>& onItemChanged);
  void UpdateAncestorChecks(TreeItem* item, bool wasChecked);

 private:
  TreeItem* AddChild(TreeItem* parent, TreeItem::Kind kind, std::string text, FolderKey key, int image);
  void ApplyCheck(TreeItem* item, bool state, const std::function<void(TreeItem*, bool)>& onItemChanged);

  std::unique_ptr<TreeItem> m_root;
  TreeItem* m_deleted = nullptr;
  TreeItem* m_found = nullptr;
  TreeItem* m_byType = nullptr;
  std::vector<FoundFile>* m_files = nullptr;
  ScanContext* m_scan = nullptr;
  std::unordered_map<FolderKey, std::vector<size_t>, FolderKeyHash> m_records;
  std::unordered_map<FolderKey, TreeItem*, FolderKeyHash> m_items;
  std::vector<size_t> m_none;
};

// "%llubyte", "%lluKB", "%lluM".
std::string FormatSize(uint64_t n);
// "%04d-%02d-%02d  %02d:%02d".
std::string FormatListTime(int year, int month, int day, int hour, int minute);

}  // namespace tavrin
