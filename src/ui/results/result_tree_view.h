// The tree of the results window: an item per folder and category of the
// results model, its box showing the model's check state of the files below
// it. A box the user clicks goes to the model; the model's changes come back
// as the boxes' states.
#pragma once

#include <QTreeWidget>
#include <unordered_map>
#include <vector>

namespace tavrin {

struct TreeItem;
class CResultsModel;

class CResultTreeView : public QTreeWidget {
  Q_OBJECT
 public:
  CResultTreeView(CResultsModel& model, QWidget* parent = nullptr);
  ~CResultTreeView() override;

  TreeItem* ItemOf(QTreeWidgetItem* widget) const;
  QTreeWidgetItem* WidgetOf(const TreeItem* item) const;

 private:
  void AddWidgets(TreeItem* root, QTreeWidgetItem* rootWidget);
  void ShowChecks(const std::vector<TreeItem*>& items);
  void OnItemChanged(QTreeWidgetItem* widget, int column);

  CResultsModel& m_model;
  std::unordered_map<const TreeItem*, QTreeWidgetItem*> m_widgets;
  bool m_syncing = false;  // boxes set from the model, not by the user
};

}  // namespace tavrin
