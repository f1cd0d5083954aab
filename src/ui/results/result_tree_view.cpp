#include "ui/results/result_tree_view.h"

#include <QLocale>

#include "ui/art/result_icons.h"
#include "ui/results/results_model.h"
#include "ui/results/results_texts.h"

namespace tavrin {

QString ItemText(const std::string& text, uint64_t files) {
  return QStringLiteral("%1 (%2)").arg(QString::fromStdString(text),
                                       QLocale(QLocale::English).toString(static_cast<qulonglong>(files)));
}

CResultTreeView::CResultTreeView(CResultsModel& model, QWidget* parent) : QTreeWidget(parent), m_model(model) {
  setObjectName(QStringLiteral("tree1003"));
  setHeaderHidden(true);
  setRootIsDecorated(true);
  setContextMenuPolicy(Qt::CustomContextMenu);

  TreeItem* root = model.Tree().Root();
  auto* top = new QTreeWidgetItem(this);
  m_widgets[root] = top;
  AddWidgets(root, top);
  // Texts, pictures and boxes, once every item exists. Never auto-tristate:
  // the boxes show the files' marks, which the tree's own rules set.
  const QVector<QIcon> images = TreeImages();
  const std::vector<TreeItem*> items = model.Items();
  m_syncing = true;
  for (TreeItem* item : items) {
    QTreeWidgetItem* w = WidgetOf(item);
    w->setText(0, ItemText(item->text, model.FilesBelow(item)));
    w->setIcon(0, images.value(item->image));
    w->setFlags(w->flags() | Qt::ItemIsUserCheckable);
    w->setCheckState(0, Qt::Unchecked);  // a box shows only once it has a state
  }
  m_syncing = false;
  ShowChecks(items);
  connect(&model, &CResultsModel::ShownChecksChanged, this, &CResultTreeView::ShowChecks);
  connect(this, &QTreeWidget::itemChanged, this, &CResultTreeView::OnItemChanged);
}

CResultTreeView::~CResultTreeView() {
  // Items removed as the base class goes must not reach the model.
  disconnect(this, &QTreeWidget::itemChanged, this, &CResultTreeView::OnItemChanged);
}

void CResultTreeView::AddWidgets(TreeItem* root, QTreeWidgetItem* rootWidget) {
  // Iterative: folder trees read from a damaged volume can be very deep.
  std::vector<std::pair<TreeItem*, QTreeWidgetItem*>> stack{{root, rootWidget}};
  while (!stack.empty()) {
    auto [item, w] = stack.back();
    stack.pop_back();
    w->setData(0, Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(item)));
    QList<QTreeWidgetItem*> kids;
    kids.reserve(static_cast<qsizetype>(item->children.size()));
    for (const auto& c : item->children) {
      auto* cw = new QTreeWidgetItem();
      m_widgets[c.get()] = cw;
      kids.push_back(cw);
      stack.emplace_back(c.get(), cw);
    }
    w->addChildren(kids);
  }
}

TreeItem* CResultTreeView::ItemOf(QTreeWidgetItem* w) const {
  return w ? reinterpret_cast<TreeItem*>(w->data(0, Qt::UserRole).value<quintptr>()) : nullptr;
}

QTreeWidgetItem* CResultTreeView::WidgetOf(const TreeItem* item) const {
  auto it = m_widgets.find(item);
  return it == m_widgets.end() ? nullptr : it->second;
}

void CResultTreeView::ShowChecks(const std::vector<TreeItem*>& items) {
  const bool was = m_syncing;
  m_syncing = true;
  for (TreeItem* item : items) {
    QTreeWidgetItem* w = WidgetOf(item);
    const Qt::CheckState s = m_model.ShownCheck(item);
    if (w && w->checkState(0) != s) w->setCheckState(0, s);
  }
  m_syncing = was;
}

void CResultTreeView::OnItemChanged(QTreeWidgetItem* widget, int column) {
  if (m_syncing || column != 0) return;
  TreeItem* item = ItemOf(widget);
  if (!item || !m_widgets.count(item) || widget->checkState(0) == m_model.ShownCheck(item)) return;
  // The box showed the files' marks, not the item's own: a click on a
  // partly ticked item (shown ticked now) ticks everything below it, and a
  // click on one shown empty ticks it even when its own mark was set.
  m_model.SetItemCheck(item, widget->checkState(0) == Qt::Checked);
}

}  // namespace tavrin
