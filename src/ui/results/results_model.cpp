/*
 * Keeps, for each item of the scan's result tree, a node in pre-order holding its parent's index,
 * the files it and its descendants list, and how many of those are ticked. The constructor sums
 * the file counts bottom-up once. Count redoes the ticked counts from every file's mark, while
 * SetFileCheck adjusts only the ticked file's ancestor chain. Each change ends with
 * ShownChecksChanged and TicksChanged, so the tree's boxes and the status line follow.
 */
#include "ui/results/results_model.h"

namespace tavrin {

CResultsModel::CResultsModel(std::shared_ptr<ScanContext> scan, QObject* parent)
    : QObject(parent), m_scan(std::move(scan)) {
  m_tree.Build(*m_scan);
  // The items in pre-order; the files below each counted bottom-up.
  m_tree.ForEach([&](TreeItem* item) {
    Node n;
    n.item = item;
    // Pre-order reaches a parent before its children, so the parent's index is already in m_nodeOf
    // here.
    if (item->parent) n.parent = m_nodeOf.at(item->parent);
    n.files = m_tree.Records(item).size();
    m_nodeOf.emplace(item, m_nodes.size());
    m_nodes.push_back(n);
  });
  // Walking back from the end adds each node's total to its parent only after its own descendants
  // have been added to it. For example, a folder listing 2 files with one child listing 3 ends
  // with 5.
  for (size_t i = m_nodes.size(); i-- > 0;)
    if (m_nodes[i].parent != SIZE_MAX) m_nodes[m_nodes[i].parent].files += m_nodes[i].files;
  Count();
}

std::vector<TreeItem*> CResultsModel::Items() const {
  std::vector<TreeItem*> items;
  items.reserve(m_nodes.size());
  for (const Node& n : m_nodes) items.push_back(n.item);
  return items;
}

uint64_t CResultsModel::FilesBelow(const TreeItem* item) const {
  auto node = m_nodeOf.find(item);
  return node == m_nodeOf.end() ? 0 : m_nodes[node->second].files;
}

Qt::CheckState CResultsModel::ShownCheck(const TreeItem* item) const {
  auto node = m_nodeOf.find(item);
  if (node == m_nodeOf.end()) return Qt::Unchecked;
  const Node& n = m_nodes[node->second];
  if (n.files == 0) return n.item->checked ? Qt::Checked : Qt::Unchecked;
  if (n.ticked == 0) return Qt::Unchecked;
  return n.ticked == n.files ? Qt::Checked : Qt::PartiallyChecked;
}

void CResultsModel::Count() {
  const auto& files = m_tree.Files();
  m_tickedFiles = m_tickedBytes = 0;
  for (Node& n : m_nodes) n.ticked = 0;
  // Reverse pre-order: every item's descendants are counted before it.
  for (size_t i = m_nodes.size(); i-- > 0;) {
    Node& n = m_nodes[i];
    // Each item adds only the records it lists itself, then passes its sum up to its parent.
    for (size_t r : m_tree.Records(n.item))
      if (files[r].checked) {
        ++n.ticked;
        ++m_tickedFiles;
        m_tickedBytes += files[r].size;
      }
    if (n.parent != SIZE_MAX) m_nodes[n.parent].ticked += n.ticked;
  }
}

void CResultsModel::Recount() {
  Count();
  emit ShownChecksChanged(Items());
  emit TicksChanged(m_tickedFiles, m_tickedBytes);
}

void CResultsModel::SetItemCheck(TreeItem* item, bool state) {
  if (!m_nodeOf.count(item)) return;
  m_tree.SetItemCheck(item, state);
  Count();
  emit FileChecksChanged();  // a folder's box ticks its files, listed or hidden
  emit ShownChecksChanged(Items());
  emit TicksChanged(m_tickedFiles, m_tickedBytes);
}

void CResultsModel::SetFileCheck(size_t record, bool state) {
  if (record >= m_tree.Files().size()) return;
  const FoundFile& f = m_tree.Files()[record];
  const bool was = f.checked != 0;
  // Items whose own mark the tick sets: the file's folder and its ancestors.
  std::vector<size_t> chain;
  auto node = m_nodeOf.find(m_tree.ItemOf(record));
  // The walk follows parent indices up to the root, whose parent is SIZE_MAX. A record with no
  // node leaves the chain empty, so no count changes.
  for (size_t i = node == m_nodeOf.end() ? SIZE_MAX : node->second; i != SIZE_MAX; i = m_nodes[i].parent)
    chain.push_back(i);
  m_tree.ClickRowCheck(record, state);
  const bool now = f.checked != 0;
  // ClickRowCheck may leave the mark as it was, so counts move only when it actually flipped. For
  // example, ticking a 4096-byte file adds 1 to each ancestor's ticked count and 4096 to
  // m_tickedBytes.
  if (now != was && !chain.empty()) {
    // Only the counts along the file's ancestor chain change.
    for (size_t i : chain) now ? ++m_nodes[i].ticked : --m_nodes[i].ticked;
    now ? ++m_tickedFiles : --m_tickedFiles;
    now ? m_tickedBytes += f.size : m_tickedBytes -= f.size;
  }
  std::vector<TreeItem*> items;
  items.reserve(chain.size());
  for (size_t i : chain) items.push_back(m_nodes[i].item);
  // Only the boxes along the chain can show another state, so only those items are sent.
  emit ShownChecksChanged(items);
  emit TicksChanged(m_tickedFiles, m_tickedBytes);
}

}  // namespace tavrin
