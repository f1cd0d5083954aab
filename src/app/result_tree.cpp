/*
 * Turns a scan's results into a display tree: a drive root, categories for deleted and found files
 * and, when a signature scan ran or the mode is universal, a category of files by type, with each
 * scanned folder placed under its parent. Build fills two maps keyed by folder key, one from key
 * to tree item and one from key to the indices of the files in that folder, and every query goes
 * through them, so Build must run first. Check marks flow both ways: an item passes its state to
 * its files and whole subtree, and ancestors follow as their children change.
 */
#include "app/result_tree.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>


namespace tavrin {

// These texts name the category items, so PathOf puts one at the start of every path beneath a
// category.
const char* const kDeletedFilesText = "删除的文件";
const char* const kFoundFilesText = "找到的文件";
const char* const kByTypeText = "按类型分类的文件";

// Siblings after this item in its parent's order; empty for the root.
std::vector<TreeItem*> TreeItem::LaterSiblings() const {
  std::vector<TreeItem*> out;
  if (!parent) return out;
  bool after = false;
  for (const auto& c : parent->children) {
    if (after) out.push_back(c.get());
    if (c.get() == this) after = true;
  }
  return out;
}

// The parent owns the new item; emplace keeps the first item for a key, so a duplicate key still
// maps to the earlier one.
TreeItem* ResultTree::AddChild(TreeItem* parent, TreeItem::Kind kind, std::string text, FolderKey key, int image) {
  auto item = std::make_unique<TreeItem>();
  item->kind = kind;
  item->text = std::move(text);
  item->key = key;
  item->parent = parent;
  item->image = image;
  TreeItem* raw = item.get();
  parent->children.push_back(std::move(item));
  m_items.emplace(key, raw);
  return raw;
}

void ResultTree::Build(ScanContext& scan) {
  m_scan = &scan;
  m_files = &scan.Files();
  // Both maps are rebuilt from scratch, so Build can run again on a new scan; m_records lists file
  // indices per folder in file order.
  m_records.clear();
  m_items.clear();
  const auto& files = *m_files;
  for (size_t i = 0; i < files.size(); ++i) m_records[files[i].folder].push_back(i);
  const auto& folders = scan.Results().Folders();

  m_root = std::make_unique<TreeItem>();
  m_root->kind = TreeItem::kDrive;
  m_root->text = std::string(1, scan.Letter() ? scan.Letter() : '?') + "盘";
  m_root->image = 3;
  m_root->key = FolderKey{FolderKey::kCategory, 99};

  m_deleted = AddChild(m_root.get(), TreeItem::kCategory, kDeletedFilesText, FolderKey::Deleted(), 0);
  m_found = AddChild(m_root.get(), TreeItem::kCategory, kFoundFilesText, FolderKey::Found(), 0);
  m_byType = nullptr;
  if (scan.Results().m_signatureScanRan || scan.Mode() == kModeUniversal)
    m_byType = AddChild(m_root.get(), TreeItem::kCategory, kByTypeText, FolderKey::ByType(), 0);

  // Children of each parent, in ascending key order (the map's order).
  std::unordered_map<FolderKey, std::vector<const std::pair<const FolderKey, FolderInfo>*>, FolderKeyHash> children;
  for (const auto& kv : folders) children[kv.second.parent].push_back(&kv);

  // Depth-first with an explicit stack: a crafted volume can nest folders
  // deeper than the call stack allows. Each folder is placed once, so a
  // folder that is its own parent cannot repeat, and the whole build is
  // linear in the number of folders.
  auto place = [&](TreeItem* top) {
    std::vector<TreeItem*> stack{top};
    while (!stack.empty()) {
      TreeItem* cur = stack.back();
      stack.pop_back();
      auto it = children.find(cur->key);
      if (it == children.end()) continue;
      std::vector<TreeItem*> added;
      for (const auto* kv : it->second) {
        if (m_items.count(kv->first)) continue;
        const bool byType = kv->first.space == FolderKey::kFormat;
        added.push_back(AddChild(cur, byType ? TreeItem::kTypeFolder : TreeItem::kMapFolder, kv->second.name,
                                 kv->first, 2));
        added.back()->writtenName = kv->second.writtenName;
      }
      // Pushed in reverse so the first folder added is expanded first, giving a depth-first walk
      // in key order.
      for (auto r = added.rbegin(); r != added.rend(); ++r) stack.push_back(*r);
    }
  };
  place(m_deleted);
  place(m_found);
  if (m_byType) place(m_byType);
  // Folders whose parent chain loops never reach a category; they still hold
  // deleted files, so they are shown under the found files.
  for (const auto& kv : folders) {
    // Folders in the format space are left to the by-type category and get no item here when it is
    // absent. Example: folders A and B, each the other's parent, reach no category; A is added
    // under the found files, then place adds B under A and skips A when B's children are read.
    if (m_items.count(kv.first) || kv.first.space == FolderKey::kFormat) continue;
    place(AddChild(m_found, TreeItem::kMapFolder, kv.second.name, kv.first, 2));
  }
}

// A folder with no files, and the drive, get m_none, so the returned reference stays valid.
const std::vector<size_t>& ResultTree::Records(const TreeItem* item) const {
  if (!item || item->kind == TreeItem::kDrive) return m_none;
  auto it = m_records.find(item->key);
  return it == m_records.end() ? m_none : it->second;
}

// Null before Build, for an index out of range, or for a file whose folder got no item.
TreeItem* ResultTree::ItemOf(size_t recordIndex) const {
  if (!m_files || recordIndex >= m_files->size()) return nullptr;
  auto it = m_items.find((*m_files)[recordIndex].folder);
  return it == m_items.end() ? nullptr : it->second;
}

std::string ResultTree::FilePath(size_t recordIndex) const {
  const TreeItem* item = ItemOf(recordIndex);
  // A file a.jpg in folder x under the deleted files yields the deleted category's text, then
  // /x/a.jpg; empty when the file has no item.
  return item ? PathOf(item) + "/" + (*m_files)[recordIndex].name : std::string();
}

std::string ResultTree::PathOf(const TreeItem* item) {
  std::vector<const TreeItem*> chain;
  // The walk stops at the drive, so the root's text never appears and the drive itself yields an
  // empty path.
  for (const TreeItem* i = item; i && i->kind != TreeItem::kDrive; i = i->parent) chain.push_back(i);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!out.empty()) out += '/';
    out += (*it)->text;
  }
  return out;
}

void ResultTree::ForEach(const std::function<void(TreeItem*)>& fn) const {
  if (!m_root) return;
  std::vector<TreeItem*> stack{m_root.get()};
  while (!stack.empty()) {
    TreeItem* cur = stack.back();
    stack.pop_back();
    fn(cur);
    // Children are pushed in reverse so they are visited in their own order, parent before
    // children.
    for (auto it = cur->children.rbegin(); it != cur->children.rend(); ++it) stack.push_back(it->get());
  }
}

void ResultTree::ForEachFile(const std::function<void(TreeItem*, size_t)>& fn) const {
  ForEach([&](TreeItem* item) {
    for (size_t i : Records(item)) fn(item, i);
  });
}

void ResultTree::ApplyCheck(TreeItem* item, bool state, const std::function<void(TreeItem*, bool)>& onItemChanged) {
  // The callback runs before the item's state changes, so it can still read the old one.
  if (onItemChanged) onItemChanged(item, state);
  item->checked = state;
  for (size_t i : Records(item)) (*m_files)[i].checked = state ? 1 : 0;
}

void ResultTree::SetBranchCheck(TreeItem* first, bool state, const std::function<void(TreeItem*, bool)>& onItemChanged) {
  if (!first) return;
  std::vector<TreeItem*> stack;
  std::vector<TreeItem*> tops = first->LaterSiblings();
  tops.insert(tops.begin(), first);
  // The first item and its later siblings are handled in order, each with its full subtree; given
  // a first child, this covers every descendant.
  for (auto it = tops.rbegin(); it != tops.rend(); ++it) stack.push_back(*it);
  while (!stack.empty()) {
    TreeItem* cur = stack.back();
    stack.pop_back();
    ApplyCheck(cur, state, onItemChanged);
    for (auto it = cur->children.rbegin(); it != cur->children.rend(); ++it) stack.push_back(it->get());
  }
}

// Checking an item checks every ancestor up to the root. Unchecking climbs only while the item has
// no other checked sibling: a parent with one still-checked child stays checked.
void ResultTree::UpdateAncestorChecks(TreeItem* item, bool wasChecked) {
  while (item) {
    TreeItem* p = item->parent;
    if (wasChecked && p) {
      for (const auto& c : p->children)
        if (c.get() != item && c->checked) return;
    }
    if (!p) return;
    p->checked = !wasChecked;
    item = p;
  }
}

void ResultTree::ClickItemCheck(TreeItem* item, const std::function<void(TreeItem*, bool)>& onItemChanged) {
  SetItemCheck(item, !item->checked, onItemChanged);
}

void ResultTree::SetItemCheck(TreeItem* item, bool state, const std::function<void(TreeItem*, bool)>& onItemChanged) {
  bool old = item->checked;
  ApplyCheck(item, state, onItemChanged);
  // Ancestors change only when the state really changed.
  if (old != state) UpdateAncestorChecks(item, old);
  if (TreeItem* c = item->FirstChild()) SetBranchCheck(c, state, onItemChanged);
}

void ResultTree::ClickRowCheck(size_t recordIndex, bool newState) {
  if (!m_files || recordIndex >= m_files->size()) return;
  TreeItem* item = ItemOf(recordIndex);
  // Checking a row checks its folder and all ancestors without touching the folder's other files;
  // unchecking clears only the row.
  if (newState && item) {
    item->checked = true;
    UpdateAncestorChecks(item, false);
  }
  (*m_files)[recordIndex].checked = newState ? 1 : 0;
}

std::string FormatSize(uint64_t n) {
  char buf[32];
  // Bounds are inclusive and shifts truncate: 1024 gives 1024byte, 1025 gives 1KB, 1048576 gives
  // 1024KB, 1048577 gives 1M.
  if (n <= 1024)
    std::snprintf(buf, sizeof buf, "%llubyte", static_cast<unsigned long long>(n));
  else if (n <= 1048576)
    std::snprintf(buf, sizeof buf, "%lluKB", static_cast<unsigned long long>(n >> 10));
  else
    std::snprintf(buf, sizeof buf, "%lluM", static_cast<unsigned long long>(n >> 20));
  return buf;
}

std::string FormatListTime(int year, int month, int day, int hour, int minute) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d  %02d:%02d", year, month, day, hour, minute);
  return buf;
}

}  // namespace tavrin
