/*
 * Paints the results window's small icons at run time on transparent pixmaps with QPainter.
 * FolderIcon, DriveIcon and PageIcon are private builders that TreeImages and ListImages call with
 * fixed colours and labels, while FindIcon and DotIcon draw single pictures. Each call paints
 * fresh pixmaps, and each vector's order is the index its callers use.
 */
#include "ui/art/result_icons.h"

#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace tavrin {
namespace {

// Tab and body in the body colour with a darker rim; the default, invalid badge colour skips the
// round mark at the bottom right.
QIcon FolderIcon(const QColor& body, const QColor& badge = QColor()) {
  QPixmap pm(16, 16);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(body.darker(150));
  p.setBrush(body.lighter(115));
  p.drawRoundedRect(QRectF(1.5, 2.5, 6, 3), 1, 1);
  p.setBrush(body);
  p.drawRoundedRect(QRectF(1.5, 4.5, 13, 9), 1.5, 1.5);
  if (badge.isValid()) {
    p.setPen(Qt::NoPen);
    p.setBrush(badge);
    p.drawEllipse(QRectF(8.5, 8.5, 6, 6));
  }
  return QIcon(pm);
}

QIcon DriveIcon() {
  QPixmap pm(16, 16);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QColor(90, 90, 100));
  p.setBrush(QColor(200, 205, 215));
  p.drawRoundedRect(QRectF(1.5, 5.5, 13, 6), 1.5, 1.5);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(108, 145, 5));
  p.drawEllipse(QRectF(11, 7.5, 2, 2));
  return QIcon(pm);
}

// Dog-eared page; a valid band colour adds a strip across y 8..14, and a non-empty label is
// written in it in 6 px bold white.
QIcon PageIcon(const QColor& band, const QString& label) {
  QPixmap pm(16, 16);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath page;
  page.moveTo(2.5, 0.5);
  page.lineTo(10.5, 0.5);
  page.lineTo(13.5, 3.5);
  page.lineTo(13.5, 15.5);
  page.lineTo(2.5, 15.5);
  page.closeSubpath();
  p.setPen(QColor(120, 130, 145));
  p.setBrush(Qt::white);
  p.drawPath(page);
  if (band.isValid()) {
    p.setPen(Qt::NoPen);
    p.setBrush(band);
    // The band spans the full 16 px, past the page's edges at 2.5 and 13.5.
    p.drawRect(QRectF(0, 8, 16, 6));
    if (!label.isEmpty()) {
      QFont f;
      f.setPixelSize(6);
      f.setBold(true);
      p.setFont(f);
      p.setPen(Qt::white);
      p.drawText(QRectF(0, 8, 16, 6), Qt::AlignCenter, label);
    }
  }
  return QIcon(pm);
}

}  // namespace

QVector<QIcon> TreeImages() {
  const QColor folder(240, 200, 80);
  // Seven entries: index 0 carries the blue badge, index 1 is a lighter folder, index 3 is the
  // drive.
  return {FolderIcon(folder, QColor(70, 130, 200)), FolderIcon(folder.lighter(110)), FolderIcon(folder), DriveIcon(),
          FolderIcon(folder), FolderIcon(folder), FolderIcon(folder)};
}

// The five list pictures: file, FAT32 file, archive, JPEG, BMP.
QVector<QIcon> ListImages() {
  // The plain file passes an invalid colour, so its page has no band.
  return {PageIcon(QColor(), {}), PageIcon(QColor(108, 145, 5), {}), PageIcon(QColor(150, 90, 40), QStringLiteral("ZIP")),
          PageIcon(QColor(40, 120, 200), QStringLiteral("JPG")), PageIcon(QColor(160, 60, 160), QStringLiteral("BMP"))};
}

QIcon FindIcon() {
  QPixmap pm(60, 32);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  // Lens outline and handle share this pen; the brush fills only the lens, since a line takes no
  // brush.
  p.setPen(QPen(QColor(0x74, 0x97, 0x19), 3));
  p.setBrush(QColor(230, 242, 208));
  p.drawEllipse(QRectF(20, 4, 16, 16));
  p.drawLine(QPointF(34, 18), QPointF(42, 27));
  return QIcon(pm);
}

// A 9 px disc inset 1.5 px in the 12 px square, its rim 30% darker than the fill.
QIcon DotIcon(const QColor& color) {
  QPixmap dot(12, 12);
  dot.fill(Qt::transparent);
  QPainter p(&dot);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(color.darker(130));
  p.setBrush(color);
  p.drawEllipse(QRectF(1.5, 1.5, 9, 9));
  return QIcon(dot);
}

}  // namespace tavrin
