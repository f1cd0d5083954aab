// Drawing and measuring the list control's rich text: the tokens of
// html_tokens.h laid out in lines with QPainter and QFontMetrics.
#pragma once

#include <QRect>
#include <QString>

class QPainter;

namespace tavrin {

// Flags of DrawHtmlText.
enum HtmlDrawFlags : unsigned {
  kHtmlCalcRect = 0x1,    // measure only; the rectangle receives the extent
  kHtmlWordBreak = 0x2,   // break lines at blanks when a word does not fit
  kHtmlSingleLine = 0x4,  // "br" and "p" do not break
};

// Draws (or with kHtmlCalcRect measures) text with the tags b, strong, i, em,
// u, sub, sup, font color=, br and p, breaking lines at blanks. Returns the y
// offset of the last line. With kHtmlCalcRect the rectangle's right and
// bottom are set to the extent of the text. Words are drawn in the painter's
// pen colour unless a font tag names another.
int DrawHtmlText(QPainter& p, const QString& text, int length, QRect* rect, unsigned format);

}  // namespace tavrin
