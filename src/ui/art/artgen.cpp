// Draws the program's own artwork at build time: the wizard banner, the Next
// button picture, the mode and drive pictures, the check-box strip and the
// window icon. Output: PNG files in the folder given as the first argument.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cstdio>

namespace {

// Colours shared by the pictures below.
const QColor kGreen(108, 145, 5);
const QColor kLeaf(116, 151, 25);
const QColor kBlue(40, 110, 200);

// A w×h ARGB32 image filled with one colour; a transparent fill keeps the alpha channel, which
// AppIcon relies on.
QImage Canvas(int w, int h, const QColor& fill) {
  QImage img(w, h, QImage::Format_ARGB32);
  img.fill(fill);
  return img;
}

// A magnifying glass over a sheet of paper.
void DrawFinder(QPainter& p, QRectF box) {
  // save/restore keeps the pen, brush and antialias hint set here from leaking into the caller's
  // later drawing.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  // The sheet takes the left 62% of the box's width and the middle 84% of its height.
  QRectF sheet(box.left(), box.top() + box.height() * 0.08, box.width() * 0.62, box.height() * 0.84);
  QPainterPath page;
  // The fold is 30% of the sheet's width; the path cuts the top-right corner diagonally by that
  // much.
  qreal fold = sheet.width() * 0.3;
  page.moveTo(sheet.topLeft());
  page.lineTo(sheet.right() - fold, sheet.top());
  page.lineTo(sheet.right(), sheet.top() + fold);
  page.lineTo(sheet.bottomRight());
  page.lineTo(sheet.bottomLeft());
  page.closeSubpath();
  p.setPen(QPen(QColor(90, 120, 160), 1.2));
  p.setBrush(QColor(250, 252, 255));
  p.drawPath(page);
  p.setPen(QPen(QColor(170, 190, 215), 1.0));
  for (int i = 1; i <= 4; ++i) {
    // Four ruled lines below the fold, a sixth of the remaining height apart; i runs 1..4 so no
    // line sits on the fold or the bottom edge.
    qreal y = sheet.top() + fold + i * (sheet.height() - fold) / 6.0;
    p.drawLine(QPointF(sheet.left() + 4, y), QPointF(sheet.right() - 4, y));
  }
  // Radius and centre scale with the box, so the same drawing serves the 30 px and 92 px boxes; a
  // centre at 62% of the width overlaps the sheet's right edge.
  qreal r = box.width() * 0.22;
  QPointF c(box.left() + box.width() * 0.62, box.top() + box.height() * 0.5);
  p.setPen(QPen(QColor(60, 70, 80), r * 0.35, Qt::SolidLine, Qt::RoundCap));
  // The handle is drawn before the lens so the lens covers its inner end; it runs down-right from
  // 0.7r to 1.6r off the centre.
  p.drawLine(c + QPointF(r * 0.7, r * 0.7), c + QPointF(r * 1.6, r * 1.6));
  QRadialGradient lens(c, r);
  lens.setColorAt(0, QColor(210, 240, 255, 220));
  lens.setColorAt(1, QColor(120, 190, 240, 220));
  p.setBrush(lens);
  p.setPen(QPen(kLeaf, r * 0.25));
  p.drawEllipse(c, r, r);
  p.restore();
}

// Gradient panel with the finder at the left and two lines of text to its right.
QImage Banner() {
  QImage img = Canvas(187, 73, Qt::white);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, 187, 0);
  g.setColorAt(0, QColor(206, 232, 160));
  g.setColorAt(1, QColor(246, 251, 236));
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  p.drawRoundedRect(QRectF(4, 6, 179, 60), 12, 12);
  DrawFinder(p, QRectF(10, 12, 48, 48));
  QFont f;
  // Families in order of preference; Qt substitutes a font when neither is installed.
  f.setFamilies({"DejaVu Sans", "Noto Sans"});
  f.setPixelSize(26);
  f.setBold(true);
  p.setFont(f);
  p.setPen(kGreen);
  p.drawText(QRectF(64, 10, 118, 34), Qt::AlignLeft | Qt::AlignVCenter, "Tavrin");
  f.setPixelSize(11);
  f.setBold(false);
  p.setFont(f);
  p.setPen(QColor(70, 90, 60));
  p.drawText(QRectF(66, 42, 118, 18), Qt::AlignLeft | Qt::AlignVCenter, "file recovery");
  return img;
}

// Shaft from x 8 to 30, head from 30 to 52 with its point at y 16, mid-height of the 32 px canvas.
QImage NextArrow() {
  QImage img = Canvas(60, 32, Qt::white);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath arrow;
  arrow.moveTo(8, 11);
  arrow.lineTo(30, 11);
  arrow.lineTo(30, 3);
  arrow.lineTo(52, 16);
  arrow.lineTo(30, 29);
  arrow.lineTo(30, 21);
  arrow.lineTo(8, 21);
  arrow.closeSubpath();
  // The vertical gradient spans exactly the arrow's top and bottom, y 3 to 29.
  QLinearGradient g(0, 3, 0, 29);
  g.setColorAt(0, QColor(160, 200, 60));
  g.setColorAt(1, kGreen);
  p.setBrush(g);
  p.setPen(QPen(QColor(80, 110, 0), 1.2));
  p.drawPath(arrow);
  return img;
}

QImage ModePicture() {
  QImage img = Canvas(32, 32, Qt::white);
  QPainter p(&img);
  DrawFinder(p, QRectF(1, 1, 30, 30));
  return img;
}

QImage DrivePicture() {
  QImage img = Canvas(32, 32, Qt::white);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 8, 0, 26);
  g.setColorAt(0, QColor(225, 230, 236));
  g.setColorAt(1, QColor(150, 160, 172));
  p.setBrush(g);
  p.setPen(QPen(QColor(90, 100, 110), 1));
  // Half-pixel coordinates put the 1 px pen on whole pixels, so the edges stay sharp.
  p.drawRoundedRect(QRectF(2.5, 9.5, 27, 14), 3, 3);
  p.setPen(QPen(QColor(110, 120, 130), 1));
  p.drawLine(QPointF(4, 19.5), QPointF(28, 19.5));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(60, 200, 60));
  p.drawEllipse(QPointF(25, 21.5), 1.3, 1.3);
  return img;
}

// Eight 16 × 16 boxes on magenta: empty, ticked, then the same pair greyed,
// hot and pressed for styles that want them.
QImage CheckStrip() {
  QImage img = Canvas(128, 16, QColor(255, 0, 255));
  QPainter p(&img);
  for (int i = 0; i < 8; ++i) {
    // Cell i holds state i/2, ticked when i is odd: cell 5 is hot and ticked.
    bool ticked = i % 2 == 1;
    int state = i / 2;  // 0 normal, 1 disabled, 2 hot, 3 pressed
    QColor frame = state == 1 ? QColor(160, 160, 160) : QColor(28, 81, 128);
    QColor fill = state == 1 ? QColor(235, 235, 235) : state == 3 ? QColor(220, 230, 245) : Qt::white;
    // A 13×13 rectangle 1 px in from the cell; a 1 px pen draws one pixel past it, so the outline
    // spans 14 px of the 16 px cell.
    QRect box(i * 16 + 1, 1, 13, 13);
    p.setPen(frame);
    p.setBrush(fill);
    p.drawRect(box);
    if (ticked) {
      // Antialiasing only for the tick, turned off again so the next box outline stays
      // pixel-sharp.
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(QPen(state == 1 ? QColor(140, 140, 140) : QColor(33, 161, 33), 2));
      p.drawPolyline(QPolygonF({QPointF(box.left() + 3, box.top() + 7), QPointF(box.left() + 6, box.top() + 10),
                                QPointF(box.left() + 11, box.top() + 3)}));
      p.setRenderHint(QPainter::Antialiasing, false);
    }
  }
  return img;
}

QImage AppIcon() {
  // A transparent canvas lets the rounded corners show whatever lies behind the icon.
  QImage img = Canvas(128, 128, Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, 0, 128);
  g.setColorAt(0, QColor(190, 225, 120));
  g.setColorAt(1, kGreen);
  p.setBrush(g);
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRectF(4, 4, 120, 120), 24, 24);
  DrawFinder(p, QRectF(18, 18, 92, 92));
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  // Falls back to the offscreen platform so the tool runs without a display; a platform set in the
  // environment is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: artgen OUTPUT_DIR\n");
    return 2;
  }
  QDir dir(QString::fromLocal8Bit(argv[1]));
  // Makes the folder and its parents; the result is not checked, and a folder that cannot be made
  // shows up as a failed save below.
  dir.mkpath(".");
  struct Item {
    const char* name;
    QImage image;
  } items[] = {{"banner.png", Banner()},   {"next.png", NextArrow()},    {"mode.png", ModePicture()},
               {"drive.png", DrivePicture()}, {"checks.png", CheckStrip()}, {"tavrin.png", AppIcon()}};
  // Stops at the first file that cannot be written and exits 1; a missing argument exits 2.
  for (const Item& it : items) {
    if (!it.image.save(dir.filePath(it.name), "PNG")) {
      std::fprintf(stderr, "artgen: cannot write %s\n", it.name);
      return 1;
    }
  }
  return 0;
}
