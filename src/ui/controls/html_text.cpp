/*
 * Lays out the tokens of HtmlTokenizer word by word: x grows by each word's width, plus one
 * blank's width when the token has one, and y grows by one line at a wrap or by half lines at a
 * break token. The same pass serves drawing and measuring; with kHtmlCalcRect nothing is drawn and
 * the widest x and the final y go back into the rectangle.
 */
#include "ui/controls/html_text.h"

#include <QFontMetrics>
#include <QPainter>
#include <algorithm>
#include <array>
#include <optional>

#include "ui/controls/html_tokens.h"

namespace tavrin {
namespace {

// Weight, italic and underline come from the bits alone, overriding the base font; superscript and
// subscript shrink to 70%, e.g. 12 pixels to 8.
QFont StyledFont(const QFont& base, int bits) {
  QFont f = base;
  f.setWeight((bits & kHtmlBold) ? QFont::Bold : QFont::Normal);
  f.setItalic(bits & kHtmlItalic);
  f.setUnderline(bits & kHtmlUnderline);
  if (bits & (kHtmlSuperscript | kHtmlSubscript)) {
    if (base.pixelSize() > 0)
      f.setPixelSize(std::max(1, base.pixelSize() * 7 / 10));
    else
      f.setPointSizeF(base.pointSizeF() * 7 / 10);
  }
  return f;
}

}  // namespace

int DrawHtmlText(QPainter& p, const QString& text, int length, QRect* rect, unsigned format) {
  const int n = length < 0 ? static_cast<int>(text.size()) : std::min<int>(length, static_cast<int>(text.size()));
  const bool measure = (format & kHtmlCalcRect) != 0;
  const bool wordBreak = (format & kHtmlWordBreak) != 0;
  const std::u16string_view chars(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(n));
  HtmlTokenizer tokens(chars, (format & kHtmlSingleLine) != 0);

  p.save();
  const QFont entryFont = p.font();
  QPaintDevice* dev = p.device();
  // The font's full line height, ascent to descent.
  const int lineHeight = QFontMetrics(entryFont, dev).height();
  QRect r = rect ? *rect : QRect(0, 0, dev ? dev->width() : 0, dev ? dev->height() : 0);
  int avail = std::max(0, r.width());
  const QColor entryColor = p.pen().color();

  // Fonts are built once per style combination and reused, indexed by the bits.
  std::array<std::optional<QFont>, kHtmlStyleCount> fonts;
  int lastBits = -1;
  int blankWidth = 0;
  QFontMetrics fm(entryFont, dev);
  int x = 0, y = 0, maxX = 0;

  HtmlToken t;
  while (tokens.Next(&t)) {
    if (t.kind == HtmlToken::kBreak) {
      x = 0;
      // br moves down one line and p one and a half; e.g. a 14-pixel line height moves p by 21.
      y += lineHeight * t.halfLines / 2;
      continue;
    }
    const QString word = text.mid(static_cast<qsizetype>(t.begin), static_cast<qsizetype>(t.length));
    const int bits = t.bits & (kHtmlStyleCount - 1);
    if (bits != lastBits) {
      if (!fonts[bits]) fonts[bits] = StyledFont(entryFont, bits);
      p.setFont(*fonts[bits]);
      fm = QFontMetrics(*fonts[bits], dev);
      blankWidth = fm.horizontalAdvance(QLatin1Char(' '));
      lastBits = bits;
    }
    const int w = fm.horizontalAdvance(word);
    // A word wider than the whole width widens the line, so later words wrap against the wider
    // width.
    if (w > avail) avail = w;
    if (t.blankBefore) x += blankWidth;
    if (x + w > avail) {
      if (wordBreak) {
        x = 0;
        y += lineHeight;
      } else {
        avail = x + w;
      }
    }
    if (!measure) {
      p.setPen(t.color ? QColor(t.color->r, t.color->g, t.color->b) : entryColor);
      const int vAlign = (bits & kHtmlSubscript) ? Qt::AlignBottom : Qt::AlignTop;
      const int flags = Qt::AlignLeft | vAlign | Qt::TextSingleLine;
      // Under an underlined word the blank before it is drawn too, so the underline runs across
      // the gap.
      if ((bits & kHtmlUnderline) && t.blankBefore && x >= blankWidth)
        p.drawText(QRect(r.left() + x - blankWidth, r.top() + y, blankWidth, lineHeight), flags,
                   QStringLiteral(" "));
      p.drawText(QRect(r.left() + x, r.top() + y, std::max(w, avail - x), lineHeight), flags, word);
    }
    x += w;
    maxX = std::max(maxX, x);
  }

  p.restore();
  if (measure && rect) {
    rect->setWidth(maxX);
    // The height is the last line's top plus one line, e.g. two lines of 14 give 28.
    rect->setHeight(y + lineHeight);
  }
  return y;
}

}  // namespace tavrin
