/*
 * Draws a read-only hex dump of its own copy of some bytes in a scroll area. Each row is an
 * 8-digit hex offset, kBytesPerRow byte pairs and their printable characters. paintEvent formats
 * only the visible rows, starting at the vertical scroll value, which counts rows. UpdateScrollBar
 * recomputes both ranges after SetData and on every resize, since they depend on the row count,
 * font and viewport size.
 */
#include "ui/controls/hex_view.h"

#include <QFontDatabase>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>

namespace tavrin {

CHexView::CHexView(QWidget* parent) : QAbstractScrollArea(parent) {
  // A fixed-width system font keeps the columns aligned; the 13 px size sets the row height
  // through RowHeight.
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(13);
  setFont(mono);
  viewport()->setAutoFillBackground(true);
  viewport()->setBackgroundRole(QPalette::Base);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

// Copies the bytes, so the caller's buffer may go away afterwards; null or zero size empties the
// view, and the scroll returns to the top.
void CHexView::SetData(const uint8_t* data, size_t size) {
  if (data && size)
    m_data.assign(data, data + size);
  else
    m_data.clear();
  verticalScrollBar()->setValue(0);
  UpdateScrollBar();
  viewport()->update();
}

int CHexView::RowHeight() const { return std::max(1, fontMetrics().height()); }

// Whole rows only and at least one: a 400 px viewport with 16 px rows shows 25.
int CHexView::VisibleRows() const { return std::max(1, viewport()->height() / RowHeight()); }

void CHexView::UpdateScrollBar() {
  const uint64_t rows = RowCount();
  const int visible = VisibleRows();
  // 10 MiB of preview is 1.3 million rows: well inside an int.
  const int64_t max = std::max<int64_t>(0, static_cast<int64_t>(rows) - visible);
  // The range runs to the rows beyond one page: 100 rows with 25 visible gives 0..75.
  verticalScrollBar()->setRange(0, static_cast<int>(std::min<int64_t>(max, INT32_MAX)));
  verticalScrollBar()->setPageStep(visible);
  // Horizontal extent from the first row's width, the same for every row in a fixed font, or 40
  // zeros when empty, plus a margin.
  const int width = fontMetrics().horizontalAdvance(RowText(0).isEmpty() ? QString(40, '0') : RowText(0)) + 16;
  horizontalScrollBar()->setRange(0, std::max(0, width - viewport()->width()));
  horizontalScrollBar()->setPageStep(viewport()->width());
}

QString CHexView::RowText(uint64_t row) const {
  const uint64_t start = row * kBytesPerRow;
  if (start >= m_data.size()) return {};
  const size_t end = static_cast<size_t>(std::min<uint64_t>(start + kBytesPerRow, m_data.size()));
  static const char* kHex = "0123456789ABCDEF";
  // toUpper covers the whole offset prefix, so the hex digits are uppercase.
  QString text = QStringLiteral("%1  ").arg(start, 8, 16, QLatin1Char('0')).toUpper();
  QString chars;
  for (size_t i = start; i < start + kBytesPerRow; ++i) {
    if (i < end) {
      const uint8_t b = m_data[i];
      text += QLatin1Char(kHex[b >> 4]);
      text += QLatin1Char(kHex[b & 15]);
      text += QLatin1Char(' ');
      chars += (b >= 0x20 && b < 0x7F) ? QLatin1Char(static_cast<char>(b)) : QLatin1Char('.');
    } else {
      // A short last row is padded with blanks so its character column lines up with full rows.
      text += QStringLiteral("   ");
    }
  }
  return text + QLatin1Char(' ') + chars;
}

void CHexView::paintEvent(QPaintEvent*) {
  QPainter p(viewport());
  p.setFont(font());
  p.setPen(palette().color(QPalette::Text));
  const int h = RowHeight();
  const uint64_t first = static_cast<uint64_t>(verticalScrollBar()->value());
  const int x = 4 - horizontalScrollBar()->value();
  const int ascent = fontMetrics().ascent();
  m_lastPainted = 0;
  // The <= draws one extra row, so a partly visible bottom row still shows.
  for (int i = 0; i <= VisibleRows() && first + i < RowCount(); ++i) {
    // Baseline at the row's top plus the ascent and a 2 px margin.
    p.drawText(x, i * h + ascent + 2, RowText(first + i));
    ++m_lastPainted;
  }
}

void CHexView::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  UpdateScrollBar();
}

}  // namespace tavrin
