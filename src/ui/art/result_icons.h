// The results window's small pictures, drawn in code: tree items (category,
// folder, drive), list rows by file type, and the find button's picture.
#pragma once

#include <QColor>
#include <QIcon>
#include <QVector>

namespace tavrin {

// The seven tree pictures by index: 0 category, 2 folder, 3 drive (the
// others are folders too).
QVector<QIcon> TreeImages();
// The five list pictures: file, FAT32 file, archive, JPEG, BMP.
QVector<QIcon> ListImages();
// The 60 x 32 picture of the find button.
QIcon FindIcon();
// A 12 x 12 dot of one colour with a darker rim: a file state's mark in the
// list and the state filter.
QIcon DotIcon(const QColor& color);

}  // namespace tavrin
