/*
 * Implements the scrolling list: items live in m_items in insertion order, with m_itemsById
 * mapping ids to them, and each item's height is measured from its text, style and the viewport
 * width, then summed into m_totalHeight, which sets the scroll bar range. Painting lays the items
 * out from the scroll position and draws each item that meets the dirty area through an off-screen
 * pixmap. Mouse, key and wheel handlers change the selection, the check state or the scroll
 * position and report to the owner through Send. Whatever changes the width or the style flags
 * must recalculate heights first and the scroll range after.
 */
#include "ui/controls/html_list_ctrl.h"

#include <QFontMetrics>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleOptionFocusRect>
#include <QWheelEvent>
#include <algorithm>

namespace tavrin {

// The pixmap is scaled by the device pixel ratio so the copy stays sharp on high-density screens,
// and the painter is shifted by the clip's top-left so callers keep drawing in viewport
// coordinates; e.g. a point at (10, 120) in a clip starting at (0, 100) lands at (10, 20) in the
// pixmap.
MyCMemDC::MyCMemDC(QPainter& target, const QRect& clip) : m_targetDC(target), m_rect(clip) {
  const qreal dpr = target.device() ? target.device()->devicePixelRatioF() : 1.0;
  m_bitmap = QPixmap(clip.size() * dpr);
  m_bitmap.setDevicePixelRatio(dpr);
  // White matches the unselected item background, so space below the last item shows as white.
  m_bitmap.fill(Qt::white);
  m_painter = std::make_unique<QPainter>(&m_bitmap);
  m_painter->translate(-clip.topLeft());
}

MyCMemDC::~MyCMemDC() {
  // The painter has to end before the pixmap is used as a source; the copy then goes to the clip's
  // top-left in the target.
  m_painter->end();
  m_targetDC.drawPixmap(m_rect.topLeft(), m_bitmap);
}

CHTMLListCtrl::CHTMLListCtrl(QWidget* parent) : QAbstractScrollArea(parent) {
  m_font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Sans")});
  m_font.setPixelSize(12);
  m_font.setWeight(QFont::Normal);
  // The strip's 16x16 pictures give index 0 for unchecked and 1 for checked, the order DrawItem
  // picks them in; magenta is the transparent colour.
  m_checkImages.AddStrip(LoadArt(QStringLiteral("checks.png"), QColor(255, 0, 255)), QColor(255, 0, 255));
  setFocusPolicy(Qt::StrongFocus);
  setFrameShape(QFrame::Box);
  setFrameShadow(QFrame::Sunken);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Every paint fills its whole dirty area through MyCMemDC, so Qt need not clear it first.
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  viewport()->setCursor(Qt::ArrowCursor);
  setObjectName(QStringLiteral("HTMLListCtrl"));
  // Arrow presses move 50 pixels; OnScrollAction makes page presses move the same.
  verticalScrollBar()->setSingleStep(50);
  connect(verticalScrollBar(), &QScrollBar::actionTriggered, this, &CHTMLListCtrl::OnScrollAction);
}

CHTMLListCtrl::~CHTMLListCtrl() { DeleteAllItems(); }

// Returns false without a parent. The viewport size read here is what item heights and the scroll
// range are measured against until the next resize.
bool CHTMLListCtrl::Create(QWidget* parent, const QRect& rect) {
  if (!parent) return false;
  setParent(parent);
  setWindowTitle(QStringLiteral("HTMLListCtrl"));
  setGeometry(rect);
  m_controlId = kControlId;
  m_width = viewport()->width();
  m_height = viewport()->height();
  m_totalHeight = 0;
  UpdateScrollRange();
  show();
  return true;
}

int CHTMLListCtrl::ScrollPos() const { return verticalScrollBar()->value(); }

// A height of 0 measures the text at the current viewport width; any other height is fixed and
// kept by RecalculateItems. Ids count up from 0 by one per insert, so with items only appended or
// all deleted together an item's id equals its position.
int CHTMLListCtrl::InsertItem(const QString& text, int image, int textStyle, int height) {
  auto item = std::make_unique<HTMLLIST_ITEM>();
  item->id = m_itemCount++;
  item->text = text;
  item->image = image;
  item->textStyle = textStyle;
  if (height != 0) {
    item->height = height;
    item->fixedHeight = true;
  } else {
    item->height = CalculateItemHeight(text, textStyle, image, m_width);
  }
  m_totalHeight += item->height;
  m_itemsById[item->id] = item.get();
  const int id = item->id;
  m_items.push_back(std::move(item));
  UpdateScrollRange();
  viewport()->update();
  return id;
}

HTMLLIST_ITEM* CHTMLListCtrl::GetItem(int id) {
  auto it = m_itemsById.find(id);
  return it == m_itemsById.end() ? nullptr : it->second;
}

// The check box and picture flags change the room left for text, so every measured height is
// redone before the range and the repaint.
void CHTMLListCtrl::SetExtendedStyle(int style) {
  m_style = style;
  RecalculateItems();
  UpdateScrollRange();
  viewport()->update();
}

void CHTMLListCtrl::DeleteAllItems() {
  m_items.clear();
  m_itemsById.clear();
  // Resetting the counter makes the next inserted item id 0 again.
  m_itemCount = 0;
  m_totalHeight = 0;
  m_selected = -1;
}

// Returns the text's height plus 10 pixels of padding, or 0 for an unknown style. The width for
// text loses 24 pixels with check boxes or 5 without, and the picture width plus 10 when pictures
// are on; e.g. width 300 with check boxes and 16-pixel pictures leaves 300 - 24 - 26 = 250.
int CHTMLListCtrl::CalculateItemHeight(const QString& text, int textStyle, int image, int width) const {
  const int margin = (m_style & StyleCheckBoxes) ? 24 : 5;
  int pictureWidth = 0;
  if ((m_style & StyleImages) && m_imageList && !m_imageList->Empty()) {
    (void)image;
    pictureWidth = m_imageList->ImageSize().width() + 10;
  }
  const int avail = std::max(0, width - margin - pictureWidth);
  // A 1x1 image gives a painter and metrics for measuring without a widget; DrawHtmlText needs a
  // painter even when it only measures.
  QImage scratch(1, 1, QImage::Format_RGB32);
  QPainter p(&scratch);
  p.setFont(m_font);
  QFontMetrics fm(m_font, &scratch);
  int measured = 0;
  switch (textStyle) {
    case TextPlain:
      // The huge height lets word wrapping run without limit; leading adds the space between
      // lines.
      measured = fm.boundingRect(QRect(0, 0, std::max(1, avail), 1 << 20), Qt::TextWordWrap, text).height() +
                 fm.leading();
      break;
    case TextHtml: {
      QRect r(0, 0, avail, 0);
      DrawHtmlText(p, text, -1, &r, kHtmlCalcRect | kHtmlWordBreak);
      measured = r.height();
      break;
    }
    // One line, as DrawItem shortens it instead of wrapping; e.g. a font height of 15 gives an
    // item of 25.
    case TextSingleLine: measured = fm.height(); break;
    default: return 0;
  }
  return measured + 10;
}

// Renumbers ids 0..n-1 in list order and rebuilds the id map and the total height; fixed-height
// items keep theirs.
void CHTMLListCtrl::RecalculateItems() {
  int id = 0;
  m_itemsById.clear();
  m_totalHeight = 0;
  for (auto& item : m_items) {
    item->id = id++;
    m_itemsById[item->id] = item.get();
    if (!item->fixedHeight) item->height = CalculateItemHeight(item->text, item->textStyle, item->image, m_width);
    m_totalHeight += item->height;
  }
  m_itemCount = id;
}

// The range stops one page short of the total so the last item can end at the bottom edge; e.g. a
// total of 500 in a 200-pixel viewport gives 0..300, and a list shorter than the viewport gives
// 0..0.
void CHTMLListCtrl::UpdateScrollRange() {
  QScrollBar* bar = verticalScrollBar();
  bar->setPageStep(std::max(1, m_height));
  bar->setRange(0, std::max(0, m_totalHeight - m_height));
}

void CHTMLListCtrl::OnScrollAction(int action) {
  // Page steps move as far as line steps; the page size only sets the thumb.
  QScrollBar* bar = verticalScrollBar();
  if (action == QAbstractSlider::SliderPageStepAdd)
    bar->setSliderPosition(std::min(bar->maximum(), bar->value() + 50));
  else if (action == QAbstractSlider::SliderPageStepSub)
    bar->setSliderPosition(std::max(0, bar->value() - 50));
}

// Items are placed from ScrollPos at paint time, so a scroll needs only a repaint.
void CHTMLListCtrl::scrollContentsBy(int, int) { viewport()->update(); }

void CHTMLListCtrl::SetSelected(int position) {
  if (position < -1 || position >= static_cast<int>(m_items.size())) return;
  m_selected = position;
  if (position >= 0) EnsureVisible(position);
  viewport()->update();
}

// Sums the heights before the item to get its top s, then scrolls as little as shows it; e.g.
// heights 30, 40, 50, position 2 and a 100-pixel viewport at 0: s = 70, h = 50, 120 > 100, so it
// scrolls to 20. An item taller than the viewport that lies below the view is aligned by its
// bottom edge.
void CHTMLListCtrl::EnsureVisible(int position) {
  int s = 0, h = 0, index = 0;
  bool found = false;
  for (auto& item : m_items) {
    if (index == position) {
      h = item->height;
      found = true;
      break;
    }
    s += item->height;
    ++index;
  }
  if (!found) return;
  const int pos = ScrollPos();
  int target = pos;
  if (s < pos)
    target = s;
  else if (s + h > pos + m_height)
    target = s + h - m_height;
  if (target != pos) {
    verticalScrollBar()->setValue(target);
    viewport()->update();
  }
}

void CHTMLListCtrl::LayoutItems() {
  int top = -ScrollPos();
  for (auto& item : m_items) {
    item->rect = QRect(0, top, viewport()->width(), item->height);
    top += item->height;
  }
}

// Every item is laid out and passed to DrawItem, which skips those outside the clip, so the
// drawing cost follows the visible items.
void CHTMLListCtrl::paintEvent(QPaintEvent* e) {
  QPainter target(viewport());
  MyCMemDC dc(target, e->rect());
  QPainter& p = dc.painter();
  p.setClipRect(e->rect());
  p.setFont(m_font);
  LayoutItems();
  int position = 0;
  for (auto& item : m_items) {
    DrawItem(p, item->rect, item.get(), position == m_selected);
    ++position;
  }
}

void CHTMLListCtrl::DrawItem(QPainter& dc, const QRect& r, HTMLLIST_ITEM* item, bool selected) {
  // The clip set in paintEvent is the dirty area, so items outside it are not redrawn.
  const QRect clip = dc.hasClipping() ? dc.clipBoundingRect().toAlignedRect() : viewport()->rect();
  if (!r.intersects(clip)) return;
  dc.fillRect(r, selected ? m_selectedColor : QColor(Qt::white));
  if (selected) {
    dc.setPen(m_selectedColor.darker(140));
    dc.setBrush(Qt::NoBrush);
    dc.drawRect(r.adjusted(0, 0, -1, -1));
  }
  if (m_style & StyleGridLines) {
    dc.setPen(QColor(160, 160, 160));
    dc.drawLine(r.left(), r.top(), r.left(), r.bottom());
    dc.drawLine(r.left(), r.bottom(), r.right(), r.bottom());
  }
  int left = r.left();
  const int middle = r.top() + r.height() / 2;
  if (m_style & StyleCheckBoxes) {
    // The 16x16 check picture is centred vertically, 3 pixels from the item's left edge.
    m_checkImages.Draw(dc, item->checked ? 1 : 0, QPoint(r.left() + 3, middle - 8));
    left += 19;
  }
  bool pictureTaken = false;
  int pictureWidth = 0;
  if ((m_style & StyleImages) && m_imageList && !m_imageList->Empty()) {
    const QSize size = m_imageList->ImageSize();
    m_imageList->Draw(dc, item->image, QPoint(left + 5, middle - size.height() / 2));
    pictureTaken = true;
    pictureWidth = size.width();
  }
  QRect textRect = r;
  // Text starts 5 pixels in, past the picture and its 10-pixel gap, and past the check box by 21
  // pixels for single-line items or 16 otherwise.
  int textLeft = r.left() + (pictureTaken ? pictureWidth + 10 : 0) + 5;
  if (m_style & StyleCheckBoxes) textLeft += (item->textStyle == TextSingleLine) ? 21 : 16;
  textRect.setLeft(textLeft);
  // Measured items keep 5 of their 10 padding pixels above the text; fixed-height items start at
  // the top.
  if (!item->fixedHeight) textRect.setTop(r.top() + 5);

  // The pen and font set for the text are undone before the focus frame is drawn.
  dc.save();
  dc.setPen(Qt::black);
  dc.setFont(m_font);
  switch (item->textStyle) {
    case TextPlain: dc.drawText(textRect, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, item->text); break;
    case TextHtml: DrawHtmlText(dc, item->text, -1, &textRect, kHtmlWordBreak); break;
    case TextSingleLine: {
      // Middle elision keeps both ends of a long text visible.
      const QString shown = QFontMetrics(m_font, dc.device()).elidedText(item->text, Qt::ElideMiddle, textRect.width());
      dc.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                  shown.isEmpty() ? item->text : shown);
      break;
    }
    default: break;
  }
  dc.restore();
  // The dotted frame marks the selection only while the control has focus.
  if (m_hasFocus && selected) {
    QPen pen(Qt::black, 1, Qt::DotLine);
    dc.setPen(pen);
    dc.setBrush(Qt::NoBrush);
    dc.drawRect(r.adjusted(0, 0, -1, -1));
  }
}

// Without an item, itemId stays -1 and the other item fields keep their defaults.
void CHTMLListCtrl::Send(int code, const HTMLLIST_ITEM* item) {
  HtmlListNotify n;
  n.code = code;
  n.idFrom = m_controlId;
  if (item) {
    n.itemId = item->id;
    n.itemText = item->text;
    n.itemData = item->data;
    n.checked = item->checked;
  }
  emit notify(n);
}

// A right click only notifies; a left click takes focus, clears the selection, then selects the
// item under the cursor or, on empty space, sends a selection change with no item.
void CHTMLListCtrl::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::RightButton) {
    Send(NotifyRightClick, nullptr);
    return;
  }
  if (e->button() != Qt::LeftButton) return;
  setFocus(Qt::MouseFocusReason);
  Send(NotifyButtonDown, nullptr);
  m_selected = -1;
  // Hit testing uses the rectangles the items are drawn at; lay them out
  // in case the list changed since the last paint.
  LayoutItems();
  const QPoint pt = e->position().toPoint();
  int position = 0;
  for (auto& item : m_items) {
    if (item->rect.contains(pt)) {
      if (m_style & StyleCheckBoxes) {
        const int middle = item->rect.top() + item->rect.height() / 2;
        // The hit area is 16 pixels wide from left+3 and 15 rows tall from middle-8, where
        // DrawItem puts the check picture.
        if (pt.x() >= item->rect.left() + 3 && pt.x() <= item->rect.left() + 18 && pt.y() >= middle - 8 &&
            pt.y() < middle - 8 + 15) {
          item->checked = !item->checked;
          // The check change goes out before the selection change.
          Send(NotifyCheckChange, item.get());
        }
      }
      Send(NotifySelChange, item.get());
      m_selected = position;
      viewport()->update();
      return;
    }
    ++position;
  }
  Send(NotifySelChange, nullptr);
  viewport()->update();
}

void CHTMLListCtrl::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) Send(NotifyDoubleClick, nullptr);
}

// Up with nothing selected picks the first item and Down the last; Home or PageUp and End or
// PageDown jump to the ends. Space toggles the selected item's check when check boxes are on,
// looking the item up by its id.
void CHTMLListCtrl::keyPressEvent(QKeyEvent* e) {
  const int count = static_cast<int>(m_items.size());
  bool moved = false;
  if (e->key() == Qt::Key_Up) {
    if (m_selected < 0)
      m_selected = 0;
    else if (m_selected > 0)
      --m_selected;
    moved = true;
  } else if (e->key() == Qt::Key_Down) {
    if (m_selected < 0)
      m_selected = count - 1;
    else if (m_selected < count - 1)
      ++m_selected;
    moved = true;
  } else if ((e->key() == Qt::Key_Home || e->key() == Qt::Key_PageUp) && count > 0) {
    m_selected = 0;
    moved = true;
  } else if ((e->key() == Qt::Key_End || e->key() == Qt::Key_PageDown) && count > 0) {
    m_selected = count - 1;
    moved = true;
  } else if (e->key() == Qt::Key_Space && (m_style & StyleCheckBoxes) && m_selected >= 0) {
    if (HTMLLIST_ITEM* item = GetItem(m_selected)) {
      item->checked = !item->checked;
      viewport()->update(item->rect);
      Send(NotifyCheckChange, item);
    }
  }
  // Only a move with items present scrolls, repaints and notifies.
  if (moved && count > 0) {
    EnsureVisible(m_selected);
    viewport()->update();
    Send(NotifySelChange, GetItem(m_selected));
  }
  // Keys go on to the owner (Enter and Escape reach the dialog).
  if (!moved && e->key() != Qt::Key_Space)
    QAbstractScrollArea::keyPressEvent(e);
  else
    e->accept();
}

// Each 120 units of wheel delta scroll 40 pixels, with at least one step for smaller deltas from
// fine-grained devices; e.g. -240 scrolls down 80. The value is clamped to the scroll range.
void CHTMLListCtrl::wheelEvent(QWheelEvent* e) {
  const int delta = e->angleDelta().y();
  if (delta == 0) return;
  QScrollBar* bar = verticalScrollBar();
  const int steps = std::max(1, std::abs(delta) / 120);
  const int pos = delta < 0 ? std::min(bar->maximum(), bar->value() + 40 * steps) : std::max(0, bar->value() - 40 * steps);
  bar->setValue(pos);
  viewport()->update();
  e->accept();
}

// A new width re-wraps every measured item, so heights are recalculated before the range.
void CHTMLListCtrl::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  m_width = viewport()->width();
  m_height = viewport()->height();
  RecalculateItems();
  UpdateScrollRange();
  viewport()->update();
}

void CHTMLListCtrl::focusInEvent(QFocusEvent* e) {
  // m_hasFocus drives the dotted frame in DrawItem, so each focus change repaints.
  m_hasFocus = true;
  QAbstractScrollArea::focusInEvent(e);
  viewport()->update();
}

void CHTMLListCtrl::focusOutEvent(QFocusEvent* e) {
  m_hasFocus = false;
  QAbstractScrollArea::focusOutEvent(e);
  viewport()->update();
}

}  // namespace tavrin
