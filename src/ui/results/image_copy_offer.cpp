/*
 * Copies a source to an image file while a dialog shows progress. HasReadErrors tells whether the
 * scan met read errors. RunImageCopy asks for a target, runs ImageCopyFiles::Copy on a worker
 * thread, and reports how the copy ended.
 */
#include "ui/results/image_copy_offer.h"

#include <QFile>
#include <QFileDialog>
#include <QProgressDialog>
#include <QTimer>
#include <atomic>
#include <mutex>
#include <thread>

#include "app/disk_image.h"
#include "ui/wizard/wizard_look.h"
#include "ui/results/results_texts.h"

namespace tavrin {

namespace {

// One decimal place of mebibytes: 1572864 bytes gives "1.5".
QString MibText(uint64_t bytes) { return QString::number(static_cast<double>(bytes) / (1024.0 * 1024.0), 'f', 1); }

}  // namespace

bool HasReadErrors(const ScanResults& results) {
  for (const ScanProblem& p : results.Problems())
    if (p.status == ScanProblem::kReadError) return true;
  return false;
}

void RunImageCopy(QWidget* parent, const std::string& sourcePath) {
  const QString target = QFileDialog::getSaveFileName(parent, kImageCopyOfferText, QString(),
                                                      QStringLiteral("磁盘镜像 (*.img)"));
  if (target.isEmpty()) return;
  ImageCopyFiles files;
  std::string error;
  if (!files.Open(sourcePath, QFile::encodeName(target).toStdString(), "", &error)) {
    ShowMessageBox(parent, kAppCaption, QString::fromStdString(error));
    return;
  }
  // The worker only stores progress under the mutex. A 100 ms timer on the GUI thread copies it
  // out, updates the dialog, and closes it once done is set.
  std::atomic<bool> stop{false}, done{false};
  std::mutex mutex;
  ImageCopyProgress last;
  ImageCopyOptions options;
  options.stop = [&] { return stop.load(); };
  options.progress = [&](const ImageCopyProgress& p) {
    std::lock_guard<std::mutex> lock(mutex);
    last = p;
  };
  QProgressDialog progress(parent);
  progress.setWindowTitle(kAppCaption);
  progress.setCancelButtonText(QStringLiteral("停止"));
  progress.setRange(0, 1000);
  progress.setMinimumDuration(0);
  progress.setAutoClose(false);
  progress.setAutoReset(false);
  progress.setLabelText(QStringLiteral("正在复制..."));
  QObject::connect(&progress, &QProgressDialog::canceled, [&] { stop = true; });
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &progress, [&] {
    ImageCopyProgress p;
    {
      std::lock_guard<std::mutex> lock(mutex);
      p = last;
    }
    // Per mille of the size, counting unreadable bytes as handled: a 200 MiB source with 50 MiB
    // copied and 10 MiB unreadable shows 300.
    if (p.size) progress.setValue(static_cast<int>((p.copied + p.unreadable) * 1000 / p.size));
    progress.setLabelText(QStringLiteral("正在复制 (第 %1 遍): 已复制 %2 MB / %3 MB, 无法读取 %4 MB")
                              .arg(p.pass)
                              .arg(MibText(p.copied), MibText(p.size), MibText(p.unreadable)));
    if (done.load()) progress.accept();
  });
  ImageCopyResult result = ImageCopyResult::kFailed;
  std::thread worker([&] {
    result = files.Copy(options, &error);
    done = true;
  });
  poll.start(100);
  progress.exec();
  // Set again however the dialog closed, so the worker stops and join returns. result, error and
  // the map are read only after join.
  stop = true;
  worker.join();
  poll.stop();
  const uint64_t bad = files.map.BytesWith('-') + files.map.BytesWith('/') + files.map.BytesWith('*');
  const QString mapName = QFile::decodeName(QByteArray::fromStdString(files.mapPath));
  QString text;
  switch (result) {
    case ImageCopyResult::kDone:
      text = QStringLiteral("复制完成: %1 MB 无法读取 (见 %2)。请扫描镜像文件 %3。")
                 .arg(MibText(bad), mapName, target);
      break;
    case ImageCopyResult::kStopped:
      text = QStringLiteral("复制已停止; 再次复制到同一文件即可继续 (%1)。").arg(mapName);
      break;
    case ImageCopyResult::kFailed: text = QStringLiteral("复制失败: ") + QString::fromStdString(error); break;
  }
  ShowMessageBox(parent, kAppCaption, text);
}

}  // namespace tavrin
