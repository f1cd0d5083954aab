// The window's offer for a drive that failed reads: copy it once to an image
// file (with its map) and recover from the copy.
#pragma once

#include <QString>
#include <string>

#include "core/scan_results.h"

class QWidget;

namespace tavrin {

inline const QString kImageCopyOfferText = QStringLiteral("先复制此盘到镜像文件");

// True when the scan met sectors it could not read.
bool HasReadErrors(const ScanResults& results);

// Asks where the image goes, then copies sourcePath there with a progress
// window that can stop it (the map lets a later copy go on); says the
// outcome in a message box.
void RunImageCopy(QWidget* parent, const std::string& sourcePath);

}  // namespace tavrin
