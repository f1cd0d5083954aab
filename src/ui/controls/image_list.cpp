/*
 * Keeps pictures of one nominal size, addressed by the index they were added at. Add scales a
 * picture of another size to fit while keeping its aspect ratio; AddStrip cuts a horizontal strip
 * into tiles of that width and drops a narrower remainder, e.g. 40 pixels at width 16 give 2. Draw
 * ignores indexes out of range, and LoadArt reads from the :/art/ resources with one colour masked
 * out.
 */
#include "ui/controls/image_list.h"

#include <QBitmap>
#include <QPainter>

namespace tavrin {

int CImageList::Add(const QPixmap& picture) {
  if (picture.size() != m_size && !picture.isNull())
    m_pictures.push_back(picture.scaled(m_size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  else
    m_pictures.push_back(picture);
  return Count() - 1;
}

void CImageList::AddStrip(const QPixmap& strip, const QColor& transparent) {
  if (strip.isNull() || m_size.width() <= 0) return;
  QPixmap masked = strip;
  masked.setMask(strip.createMaskFromColor(transparent, Qt::MaskInColor));
  for (int x = 0; x + m_size.width() <= strip.width(); x += m_size.width())
    m_pictures.push_back(masked.copy(x, 0, m_size.width(), m_size.height()));
}

void CImageList::Draw(QPainter& p, int index, QPoint at) const {
  if (index < 0 || index >= Count()) return;
  p.drawPixmap(at, m_pictures[static_cast<size_t>(index)]);
}

QPixmap LoadArt(const QString& name, const QColor& transparent) {
  QPixmap pm(QStringLiteral(":/art/") + name);
  if (pm.isNull()) return pm;
  pm.setMask(pm.createMaskFromColor(transparent, Qt::MaskInColor));
  return pm;
}

}  // namespace tavrin
