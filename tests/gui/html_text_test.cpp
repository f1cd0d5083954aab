// The HTML tokenizer and DrawHtmlText: measuring, the tag rules, line
// breaking and colours.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QImage>
#include <QPainter>

#include "ui/controls/html_text.h"
#include "ui/controls/html_tokens.h"

namespace tavrin {
namespace {

class HtmlTextTest : public ::testing::Test {
 protected:
  HtmlTextTest() : m_image(800, 200, QImage::Format_RGB32), m_painter(&m_image) {
    m_font.setFamily(QStringLiteral("DejaVu Sans"));
    m_font.setPixelSize(20);
    m_painter.setFont(m_font);
    m_image.fill(Qt::white);
  }
  // Measured extent of text at a rectangle of the given width.
  QRect Measure(const QString& text, int width = 800, unsigned flags = kHtmlWordBreak) {
    QRect r(0, 0, width, 0);
    DrawHtmlText(m_painter, text, -1, &r, flags | kHtmlCalcRect);
    return r;
  }
  int Width(const QString& s, bool bold = false) {
    QFont f = m_font;
    f.setBold(bold);
    return QFontMetrics(f, &m_image).horizontalAdvance(s);
  }
  int LineHeight() { return QFontMetrics(m_font, &m_image).height(); }

  QImage m_image;
  QPainter m_painter;
  QFont m_font;
};

TEST_F(HtmlTextTest, BreakTagStartsNextLineAtZero) {
  QRect r = Measure(QStringLiteral("first <br> second"));
  EXPECT_EQ(r.height(), 2 * LineHeight());
  // The second word starts at x 0: the widest line is the longer word alone.
  EXPECT_EQ(r.width(), std::max(Width("first"), Width("second")));
  // Single-line: "br" does not break.
  QRect one = Measure(QStringLiteral("first<br>second"), 800, kHtmlSingleLine);
  EXPECT_EQ(one.height(), LineHeight());
}

TEST_F(HtmlTextTest, ParagraphAtStartAddsNoSpace) {
  EXPECT_EQ(Measure(QStringLiteral("<p>word")).height(), LineHeight());
  EXPECT_EQ(Measure(QStringLiteral("a<p>word")).height(), LineHeight() + LineHeight() * 3 / 2);
}

TEST_F(HtmlTextTest, TagNamesMatchByFirstPrefix) {
  // "big" starts with "b": bold.
  EXPECT_EQ(Measure(QStringLiteral("<big>Hello</big>")).width(), Width("Hello", true));
  EXPECT_EQ(Measure(QStringLiteral("<B>Hello</b>")).width(), Width("Hello", true));
  // "b" with an attribute is no tag: drawn as text.
  EXPECT_EQ(Measure(QStringLiteral("<b x>Hi")).width(), Width("<b") + Width(" ") + Width("x>Hi"));
  // An unknown name is drawn as a word.
  EXPECT_EQ(Measure(QStringLiteral("<zz>")).width(), Width("<zz>"));
}

TEST_F(HtmlTextTest, WideWordWidensRectangle) {
  QRect r = Measure(QStringLiteral("Supercalifragilistic"), 30);
  EXPECT_EQ(r.width(), Width("Supercalifragilistic"));
  EXPECT_EQ(r.height(), LineHeight());
  // Word breaking at blanks when the next word does not fit.
  QRect wrapped = Measure(QStringLiteral("aaaa bbbb cccc"), Width("aaaa bbbb") + 2);
  EXPECT_EQ(wrapped.height(), 2 * LineHeight());
  // Without word breaking the line simply grows.
  QRect grown = Measure(QStringLiteral("aaaa bbbb cccc"), Width("aaaa"), 0);
  EXPECT_EQ(grown.height(), LineHeight());
  EXPECT_EQ(grown.width(), Width("aaaa") + 2 * Width(" ") + Width("bbbb") + Width("cccc"));
}

TEST_F(HtmlTextTest, BlanksAroundTags) {
  // Blanks after a tag with blanks before it are swallowed, the blank before
  // it is kept: one blank between the words either way, measured in the
  // font of the word that follows.
  EXPECT_EQ(Measure(QStringLiteral("aa <b> bb")).width(), Width("aa") + Width(" ", true) + Width("bb", true));
  EXPECT_EQ(Measure(QStringLiteral("aa<b> bb")).width(), Width("aa") + Width(" ", true) + Width("bb", true));
  EXPECT_EQ(Measure(QStringLiteral("aa<b>bb")).width(), Width("aa") + Width("bb", true));
}

// Columns holding a pixel close to the colour.
std::pair<int, int> ColumnsOf(const QImage& img, QColor c) {
  int lo = -1, hi = -1;
  for (int x = 0; x < img.width(); ++x)
    for (int y = 0; y < img.height(); ++y) {
      QColor p = img.pixelColor(x, y);
      if (std::abs(p.red() - c.red()) < 8 && std::abs(p.green() - c.green()) < 8 && std::abs(p.blue() - c.blue()) < 8) {
        if (lo < 0) lo = x;
        hi = x;
        break;
      }
    }
  return {lo, hi};
}

TEST_F(HtmlTextTest, FontColorAndStack) {
  QFont big = m_font;
  big.setPixelSize(40);
  big.setBold(true);
  m_painter.setFont(big);
  m_painter.setPen(Qt::black);
  QRect r(0, 0, 800, 200);
  DrawHtmlText(m_painter, QStringLiteral("<font color=#6464E6>XXXX</font> <font color='FF0000'>MMM</font>"), -1, &r,
               kHtmlWordBreak);
  auto blue = ColumnsOf(m_image, QColor(100, 100, 230));
  auto red = ColumnsOf(m_image, QColor(255, 0, 0));
  ASSERT_GE(blue.first, 0);
  ASSERT_GE(red.first, 0);
  EXPECT_LT(blue.second, red.first);

  // A font tag without color= pushes nothing, yet its closing tag pops: the
  // word after it is drawn in the colour from before the red one.
  m_image.fill(Qt::white);
  DrawHtmlText(m_painter, QStringLiteral("<font color=#FF0000>AAA <font size=3>BBB</font> CCC</font>"), -1, &r,
               kHtmlWordBreak);
  auto red2 = ColumnsOf(m_image, QColor(255, 0, 0));
  auto black = ColumnsOf(m_image, QColor(0, 0, 0));
  QFontMetrics fm(big, &m_image);
  const int cccStart = fm.horizontalAdvance("AAA BBB ");
  ASSERT_GE(red2.first, 0);
  EXPECT_LT(red2.second, cccStart);
  EXPECT_GE(black.second, cccStart);
}

// Tokens as text: words as "[text]" (with "_" for a blank before, "b"/"i"/
// "u"/"^"/"v" for the style bits, "#rrggbb" for a colour), breaks as "/2"
// or "/3".
std::string Tokens(const std::u16string& text, bool singleLine = false) {
  HtmlTokenizer tokens(text, singleLine);
  HtmlToken t;
  std::string out;
  while (tokens.Next(&t)) {
    if (t.kind == HtmlToken::kBreak) {
      out += "/" + std::to_string(t.halfLines);
      continue;
    }
    out += "[";
    if (t.blankBefore) out += "_";
    out += QString::fromStdU16String(text.substr(t.begin, t.length)).toStdString();
    const char* styles = "biu^v";
    for (int k = 0; k < 5; ++k)
      if (t.bits & (1 << k)) out += std::string(" ") + styles[k];
    if (t.color) out += QString::asprintf(" #%02x%02x%02x", t.color->r, t.color->g, t.color->b).toStdString();
    out += "]";
  }
  return out;
}

TEST(HtmlTokens, TagRulesTable) {
  const struct {
    std::u16string text;
    bool singleLine;
    std::string tokens;
  } cases[] = {
      {u"plain  words", false, "[plain][_words]"},
      {u"<b>bold</b> <I>it</i>", false, "[bold b][_it i]"},
      {u"<big>x</big><STRONG>y", false, "[x b][y b]"},          // first prefix wins
      {u"<b x>Hi", false, "[<b][_x>Hi]"},                       // attribute: no tag
      {u"<zz>", false, "[<zz>]"},
      {u"<u><sup>a</sup><sub>b", false, "[a u ^][b u v]"},
      {u"a<br>b<p>c", false, "[a]/2[b]/3[c]"},
      {u"<p>a <br>  b", false, "[a]/2[b]"},                     // no space before the first, blanks after a break go
      {u"a<br>b<p>c", true, "[a][b][c]"},
      {u"a</br>b", false, "[a][b]"},
      {u"<font color=#6464E6>x</font>y", false, "[x #6464e6][y]"},
      {u"<font color='FF0000'>r", false, "[r #ff0000]"},
      {u"<font color=#12>s", false, "[s #120000]"},             // missing digits count as 0
      {u"<font  color=#FF0000>t", false, "[t]"},                // two blanks: no colour
      {u"<font size=3>a</font>b", false, "[a][b]"},
      {u"<font color=#FF0000>a<font color=#00FF00>b</font>c</font>d", false,
       "[a #ff0000][b #00ff00][c #ff0000][d]"},
      {u"x<", false, "[x][<]"},
      {u"<b", false, "[<b]"},
      {u"a\u3000b", false, "[a][_b]"},                          // ideographic space is a blank
      {u"", false, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Tokens(c.text, c.singleLine), c.tokens) << QString::fromStdU16String(c.text).toStdString();
}

TEST_F(HtmlTextTest, EachCallStartsWithItsOwnColours) {
  // A first call leaves colours saved; a stray closing tag in the next call
  // goes back to that call's own pen colour, not to one left behind.
  QFont big = m_font;
  big.setPixelSize(40);
  big.setBold(true);
  m_painter.setFont(big);
  m_painter.setPen(Qt::black);
  QRect r(0, 0, 800, 200);
  DrawHtmlText(m_painter, QStringLiteral("<font color=#FF0000>A <font color=#00FF00>B"), -1, &r, kHtmlWordBreak);
  m_image.fill(Qt::white);
  m_painter.setPen(QColor(0, 0, 255));
  DrawHtmlText(m_painter, QStringLiteral("</font>XXXX"), -1, &r, kHtmlWordBreak);
  EXPECT_GE(ColumnsOf(m_image, QColor(0, 0, 255)).first, 0);
  EXPECT_EQ(ColumnsOf(m_image, QColor(0, 0, 0)).first, -1);
}

TEST_F(HtmlTextTest, NothingDrawnWhenMeasuring) {
  QRect r(0, 0, 800, 0);
  DrawHtmlText(m_painter, QStringLiteral("<b>Hello</b> world"), -1, &r, kHtmlCalcRect | kHtmlWordBreak);
  EXPECT_EQ(ColumnsOf(m_image, Qt::black).first, -1);
}

TEST_F(HtmlTextTest, ReturnsOffsetOfLastLine) {
  QRect r(0, 0, 800, 200);
  EXPECT_EQ(DrawHtmlText(m_painter, QStringLiteral("a<br>b<br>c"), -1, &r, kHtmlWordBreak), 2 * LineHeight());
  // Only the first length characters count.
  EXPECT_EQ(DrawHtmlText(m_painter, QStringLiteral("a<br>b<br>c"), 6, &r, kHtmlWordBreak), LineHeight());
}

}  // namespace
}  // namespace tavrin
