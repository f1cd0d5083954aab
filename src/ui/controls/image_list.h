// A list of equally sized pictures drawn by index, as the list controls use
// them: item pictures, check boxes, drive icons.
#pragma once

#include <QColor>
#include <QPixmap>
#include <QSize>
#include <vector>

class QPainter;

namespace tavrin {

class CImageList {
 public:
  CImageList() = default;
  explicit CImageList(QSize size) : m_size(size) {}

  // Adds one picture; it is scaled to the list's size when it differs.
  int Add(const QPixmap& picture);
  // Cuts a strip into pictures of the list's size, with one colour made
  // transparent (magenta for the check boxes).
  void AddStrip(const QPixmap& strip, const QColor& transparent);

  int Count() const { return static_cast<int>(m_pictures.size()); }
  bool Empty() const { return m_pictures.empty(); }
  QSize ImageSize() const { return m_size; }
  const QPixmap& At(int index) const { return m_pictures.at(static_cast<size_t>(index)); }
  void Draw(QPainter& p, int index, QPoint at) const;

 private:
  QSize m_size{16, 16};
  std::vector<QPixmap> m_pictures;
};

// A picture of the program's own artwork with one colour made transparent.
QPixmap LoadArt(const QString& name, const QColor& transparent = Qt::white);

}  // namespace tavrin
