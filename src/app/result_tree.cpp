#include "app/result_tree.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "entries/fat_entries.h"

namespace tavrin {

const char* const kDeletedFilesText = "删除的文件";
const char* const kFoundFilesText = "找到的文件";
const char* const kByTypeText = "按类型分类的文件";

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

TreeItem* ResultTree::AddChild(TreeItem* parent, TreeItem::Kind kind, std::string text, uint32_t key, int image) {
  auto item = std::make_unique<TreeItem>();
  item->kind = kind;
  item->text = std::move(text);
  item->key = key;
  item->parent = parent;
  item->image = image;
  TreeItem* raw = item.get();
  parent->children.push_back(std::move(item));
  return raw;
}

void ResultTree::Build() {
  m_ntfsRecords.clear();
  m_carvedRecords.clear();
  for (size_t i = 0; i < g_foundFiles.size(); ++i) {
    const FoundFile& f = g_foundFiles[i];
    (f.kind == FoundKind::kCarved ? m_carvedRecords : m_ntfsRecords)[FolderKey(f.parentRef)].push_back(i);
  }

  m_root = std::make_unique<TreeItem>();
  m_root->kind = TreeItem::kDrive;
  m_root->text = std::string(1, g_driveLetter ? g_driveLetter : '?') + "盘";
  m_root->key = 0;
  m_root->image = 3;

  // Children of each parent key, in ascending key order (the map's order).
  std::unordered_map<uint32_t, std::vector<uint64_t>> children;
  for (const auto& [key, info] : g_folderMap) children[FolderKey(info.parentRef)].push_back(key);

  const bool fat = g_resultKind == kResultFat32;
  m_deleted = AddChild(m_root.get(), TreeItem::kCategory, kDeletedFilesText, kRootFolderKey, 0);
  if (fat) {
    m_deleted->kind = TreeItem::kEntryFolder;
    m_deleted->entry = g_rootFolder;
    if (g_rootFolder) {
      AddEntryFolders(g_rootFolder, m_deleted, 0);
    } else {
      m_deleted->kind = TreeItem::kCategory;
      m_deleted->key = 0;
    }
  } else {
    AddMapFolders(m_deleted, children);
  }
  m_found = AddChild(m_root.get(), TreeItem::kCategory, kFoundFilesText, kFoundFolderKey, 0);
  if (fat) {
    for (CFolderEntry* f : g_lostFolders) {
      TreeItem* child = AddChild(m_found, TreeItem::kEntryFolder, f->GetName(), 0, 2);
      child->entry = f;
      AddEntryFolders(f, child, 0);
    }
  } else {
    AddMapFolders(m_found, children);
  }
  m_byType = nullptr;
  if (g_resultKind == kResultFat32 || g_recoveryMode == kModeUniversal || g_resultKind == kResultOther) {
    m_byType = AddChild(m_root.get(), TreeItem::kCategory, kByTypeText, kTypeFolderParent, 0);
    AddMapFolders(m_byType, children);
  }
  // Folders whose parent chain loops never reach a category; they still hold
  // deleted files, so they are shown under the found files.
  if (!fat) {
    std::unordered_set<uint32_t> placed;
    ForEach([&](TreeItem* it) {
      if (it->kind == TreeItem::kMapFolder || it->kind == TreeItem::kTypeFolder) placed.insert(it->key);
    });
    for (const auto& [key, info] : g_folderMap) {
      uint32_t k = FolderKey(key);
      if (placed.count(k) || (info.parentRef & 0xFFFFFFFFu) == kTypeFolderParent) continue;
      TreeItem* child = AddChild(m_found, TreeItem::kMapFolder, info.name, k, 2);
      placed.insert(k);
      // Hang the rest of its loop below it.
      std::unordered_map<uint32_t, std::vector<uint64_t>> rest;
      for (const auto& [k2, i2] : g_folderMap)
        if (!placed.count(FolderKey(k2))) rest[FolderKey(i2.parentRef)].push_back(k2);
      AddMapFolders(child, rest);
      ForEach([&](TreeItem* it) {
        if (it->kind == TreeItem::kMapFolder) placed.insert(it->key);
      });
    }
  }
  g_folderMap.clear();
}

void ResultTree::AddMapFolders(TreeItem* item, std::unordered_map<uint32_t, std::vector<uint64_t>>& children) {
  // Depth-first with an explicit stack: a crafted volume can nest folders
  // deeper than the call stack allows. Each folder is placed once, so a
  // folder that is its own parent cannot repeat.
  std::unordered_set<uint64_t> seen;
  std::vector<TreeItem*> stack{item};
  while (!stack.empty()) {
    TreeItem* cur = stack.back();
    stack.pop_back();
    if (cur->kind == TreeItem::kTypeFolder) continue;
    auto it = children.find(cur->key);
    if (it == children.end()) continue;
    std::vector<TreeItem*> added;
    for (uint64_t key : it->second) {
      if (!seen.insert(key).second) continue;
      auto info = g_folderMap.find(key);
      if (info == g_folderMap.end()) continue;
      bool byType = cur == m_byType;
      added.push_back(AddChild(cur, byType ? TreeItem::kTypeFolder : TreeItem::kMapFolder, info->second.name,
                               FolderKey(key), 2));
    }
    for (auto r = added.rbegin(); r != added.rend(); ++r) stack.push_back(*r);
  }
}

void ResultTree::AddEntryFolders(CFolderEntry* folder, TreeItem* item, int depth) {
  if (depth > 256) return;
  for (CFolderEntry* s : folder->m_subfolders) {
    if (!s || !s->m_hasDeletedContent) continue;
    TreeItem* child = AddChild(item, TreeItem::kEntryFolder, s->GetName(), 0, 2);
    child->entry = s;
    AddEntryFolders(s, child, depth + 1);
  }
}

const std::vector<size_t>& ResultTree::Records(const TreeItem* item) const {
  if (!item || item->kind == TreeItem::kDrive || item->kind == TreeItem::kEntryFolder) return m_none;
  if (item == m_found || item == m_byType) return m_none;
  const auto& table = item->kind == TreeItem::kTypeFolder ? m_carvedRecords : m_ntfsRecords;
  auto it = table.find(item->key);
  return it == table.end() ? m_none : it->second;
}

const std::vector<CFileEntry*>* ResultTree::EntryFiles(const TreeItem* item) const {
  if (!item || item->kind != TreeItem::kEntryFolder || !item->entry) return nullptr;
  return &item->entry->m_files;
}

std::string ResultTree::PathOf(const TreeItem* item) {
  std::vector<const TreeItem*> chain;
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
    for (auto it = cur->children.rbegin(); it != cur->children.rend(); ++it) stack.push_back(it->get());
  }
}

void ResultTree::ApplyCheck(TreeItem* item, bool state, const std::function<void(TreeItem*, bool)>& onItemChanged) {
  if (onItemChanged) onItemChanged(item, state);
  item->checked = state;
  for (size_t i : Records(item)) g_foundFiles[i].checked = state ? 1 : 0;
}

void ResultTree::SetBranchCheck(TreeItem* first, bool state, const std::function<void(TreeItem*, bool)>& onItemChanged) {
  if (!first) return;
  std::vector<TreeItem*> stack;
  std::vector<TreeItem*> tops = first->LaterSiblings();
  tops.insert(tops.begin(), first);
  for (auto it = tops.rbegin(); it != tops.rend(); ++it) stack.push_back(*it);
  while (!stack.empty()) {
    TreeItem* cur = stack.back();
    stack.pop_back();
    ApplyCheck(cur, state, onItemChanged);
    for (auto it = cur->children.rbegin(); it != cur->children.rend(); ++it) stack.push_back(it->get());
  }
}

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
  if (old != state) UpdateAncestorChecks(item, old);
  if (TreeItem* c = item->FirstChild()) SetBranchCheck(c, state, onItemChanged);
}

void ResultTree::ClickRowCheck(TreeItem* current, size_t recordIndex, bool newState) {
  if (newState && current) {
    current->checked = true;
    UpdateAncestorChecks(current, false);
  }
  if (recordIndex < g_foundFiles.size()) g_foundFiles[recordIndex].checked = newState ? 1 : 0;
}

void ResultTree::ClickEntryRowCheck(TreeItem* current, bool newState) {
  if (newState && current) {
    current->checked = true;
    UpdateAncestorChecks(current, false);
  }
}

std::string FormatSize(uint64_t n) {
  char buf[32];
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
