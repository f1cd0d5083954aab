/*
 * A grid of found pictures: CPictureRows filters the file list down to rows whose name is a
 * picture, CThumbnailView lays them out as wrapping cells, and CThumbnailDelegate paints each cell
 * from the loader's cache. After each paint the view works out which records are on and near the
 * screen and hands them to the loader, whose Ready signals come back as throttled repaints. Row
 * numbers are translated to list rows through ListRow, and check boxes are toggled by Space or by
 * a click on a cell's corner.
 */
#include "ui/results/thumbnail_view.h"

#include <QApplication>
#include <algorithm>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleOptionButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/size_text.h"
#include "core/found_file.h"
#include "ui/results/file_list_model.h"
#include "ui/results/thumbnail_loader.h"
#include "ui/wizard/wizard_look.h"

namespace tavrin {

namespace {

// The 50 extra pixels of height hold the name line and the size line painted below the picture.
constexpr int kCellWidth = CThumbnailView::kEdge + 24;
constexpr int kCellHeight = CThumbnailView::kEdge + 50;
// Pictures kept made: a few screens of a large monitor, ~30 MB at most.
constexpr size_t kKeptPictures = 480;

}  // namespace

const QColor CThumbnailView::kFocusFrame(0x1f, 0x5f, 0xbf);

namespace {

}  // namespace

// ---------------------------------------------------------------------------

CPictureRows::CPictureRows(CFileListModel* list, QObject* parent) : QSortFilterProxyModel(parent), m_list(list) {
  setSourceModel(list);
  // Dynamic filtering re-runs filterAcceptsRow as the list model's rows change, so the grid
  // follows a scan that is still adding files.
  setDynamicSortFilter(true);
}

// Maps a grid row to its row in the list model, giving -1 for a row outside the grid, which
// callers skip.
int CPictureRows::ListRow(int row) const {
  if (row < 0 || row >= rowCount()) return -1;
  return mapToSource(index(row, 0)).row();
}

// Decided by the name alone, so a picture file is shown even when its bytes will not decode; a row
// without a found file is left out.
bool CPictureRows::filterAcceptsRow(int sourceRow, const QModelIndex&) const {
  const FoundFile* f = m_list->FoundOf(sourceRow);
  return f && IsPictureName(f->name);
}

// ---------------------------------------------------------------------------

CThumbnailView::CThumbnailView(CFileListModel* list, QWidget* parent) : QListView(parent) {
  setObjectName(QStringLiteral("thumbnails"));
  m_rows = new CPictureRows(list, this);
  m_loader = new CThumbnailLoader(kEdge, kKeptPictures, this);
  setModel(m_rows);
  setItemDelegate(new CThumbnailDelegate(m_rows, m_loader, this));
  // A grid that flows left to right and wraps: the list mode's layout, which
  // places cells of one size without measuring each.
  setViewMode(QListView::ListMode);
  // List mode flowing left to right with wrapping gives the grid; uniform sizes let Qt place every
  // cell from one size hint.
  setFlow(QListView::LeftToRight);
  setWrapping(true);
  setResizeMode(QListView::Adjust);
  setMovement(QListView::Static);
  setUniformItemSizes(true);
  setGridSize(QSize(kCellWidth, kCellHeight));
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  // Per-pixel scrolling by a quarter cell, so the top row is often only partly shown;
  // RequestNearby allows for that.
  verticalScrollBar()->setSingleStep(kCellHeight / 4);
  setContextMenuPolicy(Qt::CustomContextMenu);

  // Laid out on the viewport so it stays centred, and shown only while the filter leaves no rows.
  m_emptyNote = new QLabel(QStringLiteral("这里没有图片"), viewport());
  m_emptyNote->setObjectName(QStringLiteral("thumbnailsEmpty"));
  m_emptyNote->setAlignment(Qt::AlignCenter);
  m_emptyNote->setStyleSheet(QStringLiteral("QLabel { color: #5a6e80; }"));
  (new QVBoxLayout(viewport()))->addWidget(m_emptyNote);
  const auto updateNote = [this] { m_emptyNote->setVisible(m_rows->rowCount() == 0); };
  connect(m_rows, &QAbstractItemModel::modelReset, this, updateNote);
  connect(m_rows, &QAbstractItemModel::layoutChanged, this, updateNote);
  connect(m_rows, &QAbstractItemModel::rowsInserted, this, updateNote);
  connect(m_rows, &QAbstractItemModel::rowsRemoved, this, updateNote);
  // Called once here too, as the model may already be empty or full before any signal fires.
  updateNote();

  m_repaint = new QTimer(this);
  m_repaint->setSingleShot(true);
  m_repaint->setInterval(30);
  // Ready names one record, but the whole viewport is repainted: a burst of Ready signals within
  // 30 ms costs one repaint instead of one each.
  connect(m_repaint, &QTimer::timeout, viewport(), qOverload<>(&QWidget::update));
  connect(m_loader, &CThumbnailLoader::Ready, this, [this] {
    if (!m_repaint->isActive()) m_repaint->start();
  });
}

CThumbnailView::~CThumbnailView() {
  // The worker stops before the rows its jobs came from go.
  delete m_loader;
  // RequestNearby and hideEvent check for null, so any later paint or hide does nothing with the
  // loader.
  m_loader = nullptr;
}

void CThumbnailView::hideEvent(QHideEvent* e) {
  // Left for the list: what was still to make goes, a video's helper run
  // with it; shown again, the view asks anew.
  m_requested.clear();
  // Clearing m_requested is what makes the first paint after showing send a request again, since
  // RequestNearby drops a request equal to the last.
  if (m_loader) m_loader->Want({});
  QListView::hideEvent(e);
}

// An 18 by 18 box 8 pixels in from the cell's corner; editorEvent accepts clicks 2 pixels beyond
// it on each side, the white backing the delegate draws.
QRect CThumbnailView::CheckRect(const QRect& cell) { return QRect(cell.x() + 8, cell.y() + 8, 18, 18); }

int CThumbnailView::CurrentListRow() const {
  return currentIndex().isValid() ? m_rows->ListRow(currentIndex().row()) : -1;
}

void CThumbnailView::paintEvent(QPaintEvent* e) {
  QListView::paintEvent(e);
  // Each paint, including those made by Ready, works out the wanted records again; an unchanged
  // list returns early, so the loader's queue is not reset on every repaint.
  RequestNearby();
}

void CThumbnailView::RequestNearby() {
  if (!m_loader) return;
  const int count = m_rows->rowCount();
  const int perRow = std::max(1, viewport()->width() / kCellWidth);
  const int screen = perRow * (viewport()->height() / kCellHeight + 2);
  int first = 0;
  // Probes down the middle of the first column in 8-pixel steps to find the top visible cell,
  // rounded to the start of its row; if none is found, first stays 0.
  for (int y = 1; y < kCellHeight; y += 8) {
    const QModelIndex at = indexAt(QPoint(kCellWidth / 2, y));
    if (at.isValid()) {
      first = at.row() - at.row() % perRow;
      break;
    }
  }
  // On the screen first, then the screen below (scrolling down is the
  // usual way), then the one above.
  std::vector<size_t> records;
  std::vector<CThumbnailLoader::Job> jobs;
  const auto add = [&](int from, int to) {
    for (int r = std::max(0, from); r < std::min(count, to); ++r) {
      const int listRow = m_rows->ListRow(r);
      if (listRow < 0) continue;
      // Records are kept apart from the jobs so that an unchanged request can be spotted and
      // skipped; each Job leaves full false, and the loader's Want queues both passes itself.
      const size_t record = m_rows->List()->RowAt(listRow).record;
      records.push_back(record);
      jobs.push_back({record, m_rows->List()->FileOf(listRow)});
    }
  };
  // Example: 4 cells across and 3 whole rows visible give screen = 4 * (3 + 2) = 20; a top cell at
  // row 13 gives first = 12, so rows 12 to 31 are asked for, then 32 to 51, then 0 to 11 (clamped
  // from -8).
  add(first, first + screen);
  add(first + screen, first + 2 * screen);
  add(first - screen, first);
  if (records == m_requested) return;
  m_requested = std::move(records);
  m_loader->Want(std::move(jobs));
}

void CThumbnailView::keyPressEvent(QKeyEvent* e) {
  // Space toggles the current cell's check through the proxy, as a click on the check box does;
  // with any modifier the key goes to the list view.
  if (e->key() == Qt::Key_Space && e->modifiers() == Qt::NoModifier && currentIndex().isValid()) {
    const QModelIndex i = currentIndex();
    const bool checked = i.data(Qt::CheckStateRole).toInt() == Qt::Checked;
    m_rows->setData(i, checked ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
    e->accept();
    return;
  }
  if ((e->key() == Qt::Key_PageDown || e->key() == Qt::Key_PageUp) && e->modifiers() == Qt::NoModifier &&
      m_rows->rowCount() > 0) {
    // A screen of cells on, and the last (or first) cell where less than a
    // screen is left, as a file manager's grid does.
    const int perRow = std::max(1, viewport()->width() / kCellWidth);
    // Only whole rows count. Example: 4 across and 3 rows give a page of 12; PageDown from row 30
    // of 35 lands on 34, the last.
    const int page = perRow * std::max(1, viewport()->height() / kCellHeight);
    const int from = currentIndex().isValid() ? currentIndex().row() : 0;
    const int to = std::clamp(from + (e->key() == Qt::Key_PageDown ? page : -page), 0, m_rows->rowCount() - 1);
    setCurrentIndex(m_rows->index(to, 0));
    scrollTo(currentIndex());
    e->accept();
    return;
  }
  QListView::keyPressEvent(e);
}

void CThumbnailView::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  QListView::currentChanged(current, previous);
  // Other parts of the window work in list-model rows, so the grid row is translated, with -1 when
  // there is no current cell.
  emit CurrentListRowChanged(current.isValid() ? m_rows->ListRow(current.row()) : -1);
}

// ---------------------------------------------------------------------------

CThumbnailDelegate::CThumbnailDelegate(CPictureRows* rows, CThumbnailLoader* loader, QObject* parent)
    : QStyledItemDelegate(parent), m_rows(rows), m_loader(loader) {}

QSize CThumbnailDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  return QSize(kCellWidth, kCellHeight);
}

void CThumbnailDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const int listRow = m_rows->ListRow(index.row());
  const FoundFile* f = m_rows->List()->FoundOf(listRow);
  if (!f) return;
  // The record keys the cache; Find also moves the entry to the front of the use order, so cells
  // being painted are the last to be evicted.
  const size_t record = m_rows->List()->RowAt(listRow).record;
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  const QRect cell = option.rect.adjusted(2, 2, -2, -2);
  if (option.state & QStyle::State_Selected) {
    p->setPen(QColor(0x5b, 0x8d, 0xd6));
    p->setBrush(QColor(0xdb, 0xe8, 0xf7));
    p->drawRoundedRect(cell, 4, 4);
  }
  if (option.state & QStyle::State_HasFocus) {
    // Where the keys are, selected or not: a frame that shows on any picture.
    p->setPen(QPen(CThumbnailView::kFocusFrame, 2));
    p->setBrush(Qt::NoBrush);
    p->drawRoundedRect(cell.adjusted(1, 1, -1, -1), 4, 4);
  }
  const int edge = CThumbnailView::kEdge;
  const QRect box(cell.x() + (cell.width() - edge) / 2, cell.y() + 4, edge, edge);
  const CThumbnailLoader::Entry* entry = m_loader ? m_loader->Find(record) : nullptr;
  QRect drawn = box;
  if (entry && !entry->image.isNull()) {
    // Fits the box while keeping the aspect, and boundedTo keeps a small image from being
    // enlarged: a 100 by 50 image stays 100 by 50, centred.
    const QSize s = entry->image.size().scaled(box.size(), Qt::KeepAspectRatio).boundedTo(entry->image.size());
    drawn = QRect(box.x() + (box.width() - s.width()) / 2, box.y() + (box.height() - s.height()) / 2, s.width(),
                  s.height());
    p->drawImage(drawn, entry->image);
  } else {
    p->setPen(Qt::NoPen);
    p->setBrush(QColor(0xee, 0xf0, 0xf2));
    p->drawRect(box);
    p->setPen(QColor(0x8a, 0x95, 0xa0));
    p->setFont(WizardFont(11));
    const QString ext = QString::fromStdString(LowerExtension(f->name)).toUpper();
    // Without an entry the picture is still to come, so only the extension shows; an entry with a
    // null image means nothing decoded, which the second line says.
    p->drawText(box, Qt::AlignCenter, entry ? QStringLiteral("%1\n无法显示").arg(ext) : ext);
  }
  if (entry && entry->damaged) {
    // The mark: a red frame and a badge, over whatever decoded.
    p->setPen(QPen(QColor(0xd0, 0x30, 0x30), 2));
    p->setBrush(Qt::NoBrush);
    // Framed around what was drawn: the decoded image, or the whole placeholder box when nothing
    // decoded.
    p->drawRect(drawn.adjusted(1, 1, -1, -1));
    const QRect badge(drawn.x() + 4, drawn.bottom() - 20, 36, 16);
    p->setPen(Qt::NoPen);
    p->setBrush(QColor(0xd0, 0x30, 0x30));
    p->drawRoundedRect(badge, 3, 3);
    p->setPen(Qt::white);
    p->setFont(WizardFont(10));
    p->drawText(badge, Qt::AlignCenter, QStringLiteral("损坏"));
  }
  // The check box over the picture's corner, on white so it shows on any picture.
  const QRect check = CThumbnailView::CheckRect(option.rect);
  p->setPen(Qt::NoPen);
  p->setBrush(QColor(255, 255, 255, 220));
  p->drawRoundedRect(check.adjusted(-2, -2, 2, 2), 3, 3);
  QStyleOptionButton box2;
  box2.rect = check;
  box2.state = QStyle::State_Enabled | (f->checked ? QStyle::State_On : QStyle::State_Off);
  const QWidget* widget = option.widget;
  (widget ? widget->style() : QApplication::style())->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box2, p, widget);
  // Name, then the state dot and the size.
  p->setFont(option.font);
  p->setPen(option.palette.color(QPalette::Text));
  const QFontMetrics fm(option.font);
  const QRect nameRect(cell.x() + 2, box.bottom() + 4, cell.width() - 4, fm.height());
  p->drawText(nameRect, Qt::AlignHCenter | Qt::AlignVCenter,
              fm.elidedText(QString::fromStdString(f->name), Qt::ElideMiddle, nameRect.width()));
  const QString size = QString::fromStdString(SizeText(f->size));
  // 12 pixels for the state dot and its gap, then the size text, with the pair centred under the
  // name.
  const int lineWidth = 12 + fm.horizontalAdvance(size);
  const QRect sizeLine(cell.x() + (cell.width() - lineWidth) / 2, nameRect.bottom() + 2, lineWidth, fm.height());
  p->setPen(Qt::NoPen);
  p->setBrush(StateColor(f->state));
  p->drawEllipse(QPoint(sizeLine.x() + 4, sizeLine.center().y() + 1), 4, 4);
  p->setPen(QColor(0x5a, 0x6e, 0x80));
  p->drawText(sizeLine.adjusted(12, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, size);
  p->restore();
}

bool CThumbnailDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                     const QModelIndex& index) {
  const QEvent::Type t = event->type();
  // Only mouse button events are looked at; everything else is left to the view.
  if (t != QEvent::MouseButtonPress && t != QEvent::MouseButtonRelease && t != QEvent::MouseButtonDblClick)
    return false;
  const auto* mouse = static_cast<QMouseEvent*>(event);
  // Returning false for clicks outside the box leaves selection and other handling to the view;
  // press and double-click inside it are taken as well, so a click on the box does not also act as
  // a click on the cell.
  if (mouse->button() != Qt::LeftButton ||
      !CThumbnailView::CheckRect(option.rect).adjusted(-2, -2, 2, 2).contains(mouse->position().toPoint()))
    return false;
  // Ticked on release, as a check box is; press and double-click only taken.
  if (t == QEvent::MouseButtonRelease) {
    const bool checked = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
    model->setData(index, checked ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
  }
  return true;
}

}  // namespace tavrin
