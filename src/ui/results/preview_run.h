// Runs tavrin-preview, the helper that decodes a video's first frame or a
// PDF's first page, for the preview pane: the found bytes go to its standard
// input, a picture comes back on its standard output. The helper runs under
// tight limits (preview/answer.h) and is killed when it takes too long or
// says too much; its answer is checked before it is believed. Nothing here
// waits: the answer arrives as a signal.
#pragma once

#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <span>

class QProcess;
class QTimer;

namespace tavrin {

class CPreviewRun : public QObject {
  Q_OBJECT
 public:
  // kVideoParts: a large video's head and tail (preview/video_parts.h).
  enum class Kind { kVideo, kVideoParts, kPdf };

  explicit CPreviewRun(QObject* parent = nullptr);
  ~CPreviewRun() override;

  // Starts the helper on bytes, ending a run still under way (its answer is
  // never reported). False when no helper is installed: no signal follows.
  bool Start(Kind kind, std::span<const uint8_t> bytes, QSize box);
  // Ends a run under way; no signal follows.
  void Cancel();
  bool Running() const { return m_process != nullptr; }
  // The helper's process id while it runs, else 0.
  qint64 ProcessId() const;

  // The helper beside this program or in its libexec folder; empty when
  // neither holds one.
  static QString HelperPath();
  // Tests: another program (with leading arguments) and a shorter time.
  static void SetHelperForTests(const QString& program, const QStringList& leadingArgs = {});
  static void SetTimeoutForTests(int ms);

 signals:
  // The picture, or a null image when the helper failed, crashed, timed out
  // or gave no valid answer. source is the frame's or page's own size.
  void Finished(const QImage& picture, QSize source);

 private:
  void OnOutput();
  void OnExit();
  void Fail();

  QProcess* m_process = nullptr;
  QTimer* m_timer = nullptr;
  QByteArray m_answer;
  bool m_overflow = false;
};

// Runs the helper to its end on the calling thread (a thumbnail worker's),
// at most two at a time in the whole program; the picture, fitted to box,
// or a null image when the helper failed in any way or took longer than
// timeoutMs. stop, when given, is asked every few milliseconds, while the
// run waits its turn too: a stop kills the helper at once (*stopped is then
// set and the image is null).
QImage RunPreviewHelper(CPreviewRun::Kind kind, std::span<const uint8_t> bytes, QSize box, int timeoutMs,
                        const std::function<bool()>& stop = {}, bool* stopped = nullptr);

}  // namespace tavrin
