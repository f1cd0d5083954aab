// The found files as the results window shows them: the result tree of one
// scan and the check marks as its boxes show them. Per item it counts the
// files below it and those ticked, so a box shows all, some or none of them
// and a file's tick touches only its folder chain. No widget in here: the
// tree, the file list and find read from it; the window wires its signals.
#pragma once

#include <QObject>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "app/result_tree.h"

namespace tavrin {

class CResultsModel : public QObject {
  Q_OBJECT
 public:
  // Builds the tree of the scan, which the model keeps alive.
  explicit CResultsModel(std::shared_ptr<ScanContext> scan, QObject* parent = nullptr);

  ScanContext& Scan() const { return *m_scan; }
  ResultTree& Tree() { return m_tree; }
  const ResultTree& Tree() const { return m_tree; }

  // Every item, in pre-order.
  std::vector<TreeItem*> Items() const;
  // The files the item and every item below it list.
  uint64_t FilesBelow(const TreeItem* item) const;
  // An item's box: the files below it all ticked, some, none. An item with
  // no files below shows its own mark.
  Qt::CheckState ShownCheck(const TreeItem* item) const;
  uint64_t TickedFiles() const { return m_tickedFiles; }
  uint64_t TickedBytes() const { return m_tickedBytes; }

  // An item's box set to a state: the tree's rules decide what follows.
  void SetItemCheck(TreeItem* item, bool state);
  // A file's row ticked, in its folder's list or in find results.
  void SetFileCheck(size_t record, bool state);
  // Counts every item again from the files' marks: one bottom-up pass.
  void Recount();

 signals:
  // The boxes of these items may show another state.
  void ShownChecksChanged(const std::vector<TreeItem*>& items);
  // Marks of many files changed at once: lists show them again.
  void FileChecksChanged();
  // The totals of the status line.
  void TicksChanged(uint64_t files, uint64_t bytes);

 private:
  void Count();

  std::shared_ptr<ScanContext> m_scan;  // outlives m_tree
  ResultTree m_tree;
  // The items in pre-order, and per item its parent's place there and the
  // files below it: all of them, and those ticked.
  struct Node {
    TreeItem* item = nullptr;
    size_t parent = SIZE_MAX;
    uint64_t files = 0, ticked = 0;
  };
  std::vector<Node> m_nodes;
  std::unordered_map<const TreeItem*, size_t> m_nodeOf;
  uint64_t m_tickedFiles = 0, m_tickedBytes = 0;
};

}  // namespace tavrin
