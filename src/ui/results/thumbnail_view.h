// The thumbnail view of the results window's list: the pictures among the
// listed rows as a grid, each with its check box, name, size and state dot.
// It shows the list's own model through a filter that keeps the pictures, so
// ticks, the state/kind/size/time filters and the sort order are the list's.
// Pictures are made by a CThumbnailLoader for the cells on and near the
// screen only.
#pragma once

#include <QColor>
#include <QListView>
#include <QSortFilterProxyModel>
#include <QStyledItemDelegate>
#include <vector>

class QLabel;
class QTimer;

namespace tavrin {

class CFileListModel;
class CThumbnailLoader;

// The rows of the list whose names are pictures.
class CPictureRows : public QSortFilterProxyModel {
  Q_OBJECT
 public:
  explicit CPictureRows(CFileListModel* list, QObject* parent = nullptr);
  CFileListModel* List() const { return m_list; }
  // The list's row of a grid row (-1: none).
  int ListRow(int row) const;

 protected:
  bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;
  bool filterAcceptsColumn(int sourceColumn, const QModelIndex&) const override { return sourceColumn == 0; }

 private:
  CFileListModel* m_list;
};

class CThumbnailView : public QListView {
  Q_OBJECT
 public:
  static constexpr int kEdge = 128;  // the picture's box
  static const QColor kFocusFrame;   // around the cell the keys are on
  explicit CThumbnailView(CFileListModel* list, QWidget* parent = nullptr);
  ~CThumbnailView() override;

  CPictureRows* Rows() const { return m_rows; }
  CThumbnailLoader& Loader() const { return *m_loader; }
  // Where a cell's check box is drawn and clicked.
  static QRect CheckRect(const QRect& cell);
  // The list row shown in the current cell (-1: none).
  int CurrentListRow() const;

 signals:
  // The current cell moved to this list row (-1: none).
  void CurrentListRowChanged(int listRow);

 protected:
  void paintEvent(QPaintEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
  void hideEvent(QHideEvent* e) override;

 private:
  // Asks the loader for the cells on the screen, then those a screen below
  // and above, when that range changed.
  void RequestNearby();

  CPictureRows* m_rows = nullptr;
  CThumbnailLoader* m_loader = nullptr;
  QLabel* m_emptyNote = nullptr;
  QTimer* m_repaint = nullptr;  // pictures arrive in bursts: one repaint for each
  std::vector<size_t> m_requested;
};

// Draws a cell: the picture (or a grey box while it is made), its damage
// mark, the check box, the name, the size and the state dot.
class CThumbnailDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  CThumbnailDelegate(CPictureRows* rows, CThumbnailLoader* loader, QObject* parent);
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

 private:
  CPictureRows* m_rows;
  CThumbnailLoader* m_loader;
};

}  // namespace tavrin
