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

#include "app/scan_state.h"

namespace tavrin {

class CFileEntry;

extern const char* const kDeletedFilesText;  // "删除的文件"
extern const char* const kFoundFilesText;    // "找到的文件"
extern const char* const kByTypeText;        // "按类型分类的文件"

struct TreeItem {
  enum Kind { kDrive, kCategory, kMapFolder, kTypeFolder, kEntryFolder };
  Kind kind = kMapFolder;
  std::string text;
  uint32_t key = 0;                // folder key (not used for entry folders)
  CFolderEntry* entry = nullptr;   // FAT32 results: the folder it stands for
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
  // Builds the tree from the shared scan state and empties g_folderMap, whose
  // only use is this.
  void Build();

  TreeItem* Root() const { return m_root.get(); }
  TreeItem* DeletedItem() const { return m_deleted; }
  TreeItem* FoundItem() const { return m_found; }
  TreeItem* TypeItem() const { return m_byType; }

  // Indices into g_foundFiles of the records of an item: carved records for a
  // by-type folder, NTFS records for every other folder key.
  const std::vector<size_t>& Records(const TreeItem* item) const;
  // FAT32 files of an entry-folder item.
  const std::vector<CFileEntry*>* EntryFiles(const TreeItem* item) const;

  // The item's path below the drive item ("删除的文件/Docs"), display texts.
  static std::string PathOf(const TreeItem* item);

  // Every item in pre-order (parent before children, children in order).
  void ForEach(const std::function<void(TreeItem*)>& fn) const;

  // Check marks. Ticking an item's box: its records follow, its ancestors are
  // checked (or unchecked when no sibling stays checked), its whole branch
  // follows. rowsOfCurrent is called for each item whose rows a view shows.
  void ClickItemCheck(TreeItem* item, const std::function<void(TreeItem*, bool)>& onItemChanged = {});
  void SetItemCheck(TreeItem* item, bool state, const std::function<void(TreeItem*, bool)>& onItemChanged = {});
  // A file row of `current` was ticked: the record follows; checking a row
  // checks the folder and its ancestors, unchecking never unchecks them.
  void ClickRowCheck(TreeItem* current, size_t recordIndex, bool newState);
  void ClickEntryRowCheck(TreeItem* current, bool newState);
  void SetBranchCheck(TreeItem* first, bool state, const std::function<void(TreeItem*, bool)>& onItemChanged);
  void UpdateAncestorChecks(TreeItem* item, bool wasChecked);

 private:
  void AddMapFolders(TreeItem* item, std::unordered_map<uint32_t, std::vector<uint64_t>>& children);
  void AddEntryFolders(CFolderEntry* folder, TreeItem* item, int depth);
  TreeItem* AddChild(TreeItem* parent, TreeItem::Kind kind, std::string text, uint32_t key, int image);
  void ApplyCheck(TreeItem* item, bool state, const std::function<void(TreeItem*, bool)>& onItemChanged);

  std::unique_ptr<TreeItem> m_root;
  TreeItem* m_deleted = nullptr;
  TreeItem* m_found = nullptr;
  TreeItem* m_byType = nullptr;
  std::unordered_map<uint32_t, std::vector<size_t>> m_ntfsRecords;
  std::unordered_map<uint32_t, std::vector<size_t>> m_carvedRecords;
  std::vector<size_t> m_none;
};

// "%llubyte", "%lluKB", "%lluM".
std::string FormatSize(uint64_t n);
// "%04d-%02d-%02d  %02d:%02d".
std::string FormatListTime(int year, int month, int day, int hour, int minute);

}  // namespace tavrin
