/*
 * Runs the preview helper as a child process in two ways: RunPreviewHelper blocks its calling
 * thread in short waits, while CPreviewRun drives a QProcess through signals and a single-shot
 * timer and reports once through Finished. Both use SetUp for the child's limits, working folder
 * and arguments, and PictureOf to check and decode the answer. The test globals override the
 * helper path, its leading arguments and the time limit for both. In CPreviewRun, Fail and OnExit
 * call Cancel before emitting, and every later slot returns on a null m_process, so at most one
 * Finished follows each Start.
 */
#include "ui/results/preview_run.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <semaphore>

#include "preview/answer.h"

namespace tavrin {

namespace {

constexpr int kDefaultTimeoutMs = 15000;
// Header and the largest picture the window accepts.
constexpr qsizetype kMaxAnswer =
    qsizetype(preview::kHeaderSize) + qsizetype(preview::kMaxSide) * preview::kMaxSide * 4;

QString g_testProgram;
QStringList g_testArgs;
int g_timeoutMs = kDefaultTimeoutMs;
// When above zero, it also replaces the timeoutMs that callers pass to RunPreviewHelper.
int g_testTimeoutMs = 0;  // set: every run's limit, the grid's too

// The process, its limits and arguments, for either way of running it.
void SetUp(QProcess* process, CPreviewRun::Kind kind, QSize box, QStringList* args) {
  process->setProcessChannelMode(QProcess::SeparateChannels);
  process->setStandardErrorFile(QProcess::nullDevice());
  // A folder no one writes to: the helper makes nothing where it runs.
  process->setWorkingDirectory(QStringLiteral("/"));
  // Qt runs this in the child between fork and exec, so the limits and the parent-death signal
  // bind only the helper.
  process->setChildProcessModifier([] {
    preview::ApplyLimits();
    // Gone with the window, should the window go first.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  });
  *args = g_testProgram.isEmpty() ? QStringList() : g_testArgs;
  // Each side is clamped to 1..kMaxSide, so a 0 x 0 box asks for 1 x 1.
  const QSize side = box.boundedTo(QSize(int(preview::kMaxSide), int(preview::kMaxSide))).expandedTo(QSize(1, 1));
  // Any kind other than the two video kinds is sent as "pdf".
  const QString mode = kind == CPreviewRun::Kind::kVideo        ? QStringLiteral("video")
                       : kind == CPreviewRun::Kind::kVideoParts ? QStringLiteral("video-parts")
                                                                : QStringLiteral("pdf");
  *args << mode << QString::number(side.width()) << QString::number(side.height());
}

// The picture of a whole answer, or a null image.
QImage PictureOf(const QByteArray& answer, QSize* source) {
  preview::Picture pic;
  if (!preview::DecodeAnswer(reinterpret_cast<const uint8_t*>(answer.constData()), size_t(answer.size()), &pic))
    return {};
  if (source) *source = QSize(int(pic.sourceWidth), int(pic.sourceHeight));
  // The QImage only wraps pic.rgba; convertToFormat makes an image that owns its pixels, so the
  // result outlives pic.
  return QImage(pic.rgba.data(), int(pic.width), int(pic.height), int(pic.width) * 4, QImage::Format_RGBA8888)
      .convertToFormat(QImage::Format_RGB32);
}

}  // namespace

QImage RunPreviewHelper(CPreviewRun::Kind kind, std::span<const uint8_t> bytes, QSize box, int timeoutMs,
                        const std::function<bool()>& stop, bool* stopped) {
  // Static, so it is shared by every thread: a third caller waits here until one of the first two
  // releases.
  static std::counting_semaphore<2> running(2);
  // How often a stop is looked for: a closing window waits no longer.
  constexpr int kSliceMs = 20;
  // *stopped is set only when stop answers true, and never reset.
  const auto asked = [&] {
    if (!stop || !stop()) return false;
    if (stopped) *stopped = true;
    return true;
  };
  const QString program = CPreviewRun::HelperPath();
  // No helper or no bytes gives a null image at once, without taking a turn.
  if (program.isEmpty() || bytes.empty()) return {};
  if (g_testTimeoutMs > 0) timeoutMs = g_testTimeoutMs;
  while (!running.try_acquire_for(std::chrono::milliseconds(kSliceMs)))
    if (asked()) return {};
  QImage picture;
  {
    QProcess process;
    QStringList args;
    SetUp(&process, kind, box, &args);
    process.start(program, args);
    QElapsedTimer clock;
    clock.start();
    // The time left, clamped to 1..20 ms: with 14990 of 15000 ms gone it gives 10, and past the
    // limit it gives 1, since a negative wait would make Qt wait without limit.
    const auto slice = [&] { return int(std::clamp<qint64>(timeoutMs - clock.elapsed(), 1, kSliceMs)); };
    bool started = false;
    // Ends when the helper started, left the Starting state, ran out of time or was asked to stop.
    while (!(started = process.waitForStarted(slice())) && process.state() == QProcess::Starting &&
           clock.elapsed() < timeoutMs && !asked()) {
    }
    if (started) {
      process.write(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<qint64>(std::min(bytes.size(), preview::kMaxInput)));
      process.closeWriteChannel();
      QByteArray answer;
      bool tooMuch = false, gaveUp = false;
      // Read as it comes, so a helper that says too much is stopped early.
      while (process.state() != QProcess::NotRunning && clock.elapsed() < timeoutMs && !tooMuch &&
             !(gaveUp = asked())) {
        // Pending input is flushed first; only then does the loop wait for output.
        if (process.bytesToWrite() > 0) process.waitForBytesWritten(slice());
        else process.waitForReadyRead(slice());
        answer += process.readAllStandardOutput();
        tooMuch = answer.size() > kMaxAnswer;
      }
      // Still running here means a timeout, too much output or a stop: the helper is killed and no
      // picture is kept.
      if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(1000);
      } else if (!gaveUp) {
        answer += process.readAllStandardOutput();
        if (!tooMuch && answer.size() <= kMaxAnswer && process.exitStatus() == QProcess::NormalExit &&
            process.exitCode() == 0)
          picture = PictureOf(answer, nullptr);
      }
    } else if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(1000);
    }
  }
  // Reached on every path that acquired a turn.
  running.release();
  return picture;
}

CPreviewRun::CPreviewRun(QObject* parent) : QObject(parent) {}

CPreviewRun::~CPreviewRun() { Cancel(); }

QString CPreviewRun::HelperPath() {
  if (!g_testProgram.isEmpty()) return g_testProgram;
  // Never a path from outside: only where this program itself lies.
  const QString self = QCoreApplication::applicationDirPath();
  // Tried in order, so a helper beside the program wins; canonicalFilePath resolves links.
  for (const QString& candidate : {QDir(self).filePath(QStringLiteral("tavrin-preview")),
                                   QDir(self).filePath(QStringLiteral("../libexec/tavrin/tavrin-preview"))}) {
    const QFileInfo info(candidate);
    if (info.isFile() && info.isExecutable()) return info.canonicalFilePath();
  }
  return {};
}

void CPreviewRun::SetHelperForTests(const QString& program, const QStringList& leadingArgs) {
  g_testProgram = program;
  g_testArgs = leadingArgs;
}

void CPreviewRun::SetTimeoutForTests(int ms) {
  // Zero or less restores the default and clears the override.
  g_timeoutMs = ms > 0 ? ms : kDefaultTimeoutMs;
  g_testTimeoutMs = std::max(ms, 0);
}

bool CPreviewRun::Start(Kind kind, std::span<const uint8_t> bytes, QSize box) {
  // Ends any earlier run without a signal, so its answer can never be mixed with this one.
  Cancel();
  const QString program = HelperPath();
  if (program.isEmpty()) return false;
  m_answer.clear();
  m_overflow = false;
  m_process = new QProcess(this);
  QStringList args;
  SetUp(m_process, kind, box, &args);
  connect(m_process, &QProcess::readyReadStandardOutput, this, &CPreviewRun::OnOutput);
  connect(m_process, &QProcess::finished, this, &CPreviewRun::OnExit);
  connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
    if (e == QProcess::FailedToStart) Fail();
  });
  m_timer = new QTimer(this);
  m_timer->setSingleShot(true);
  connect(m_timer, &QTimer::timeout, this, &CPreviewRun::Fail);
  m_process->start(program, args);
  // A FailedToStart error raised inside start() has already reached Fail, which cleared m_process
  // and emitted a null image.
  if (!m_process) return true;  // it failed to start and said so already
  // Written as the helper reads; the end of input tells it the file ends.
  const size_t n = std::min(bytes.size(), preview::kMaxInput);
  m_process->write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(n));
  m_process->closeWriteChannel();
  // The limit counts from when the input has been handed over; expiry goes through Fail.
  m_timer->start(g_timeoutMs);
  return true;
}

void CPreviewRun::Cancel() {
  if (!m_process) return;
  QProcess* p = m_process;
  m_process = nullptr;
  // Its finished or error signals from the kill must not reach OnExit or Fail again.
  p->disconnect(this);
  if (p->state() != QProcess::NotRunning) {
    p->kill();
    p->waitForFinished(1000);  // a killed process ends at once; reaped here
  }
  // Deferred, since Cancel may run inside one of p's own signals.
  p->deleteLater();
  delete m_timer;
  m_timer = nullptr;
}

qint64 CPreviewRun::ProcessId() const { return m_process ? m_process->processId() : 0; }

void CPreviewRun::OnOutput() {
  if (!m_process) return;
  const QByteArray chunk = m_process->readAllStandardOutput();
  // The whole answer is checked before it grows: one chunk over kMaxAnswer ends the run with a
  // null image.
  if (m_answer.size() + chunk.size() > kMaxAnswer) {
    m_overflow = true;
    Fail();
    return;
  }
  m_answer += chunk;
}

void CPreviewRun::OnExit() {
  if (!m_process) return;
  // Output still buffered at exit is collected first; it may overflow and fail, hence the second
  // check.
  OnOutput();
  if (!m_process) return;
  const bool clean = m_process->exitStatus() == QProcess::NormalExit && m_process->exitCode() == 0;
  QSize source;
  const QImage image = clean && !m_overflow ? PictureOf(m_answer, &source) : QImage();
  if (image.isNull()) {
    Fail();
    return;
  }
  Cancel();
  m_answer.clear();
  emit Finished(image, source);
}

void CPreviewRun::Fail() {
  if (!m_process) return;
  Cancel();
  m_answer.clear();
  emit Finished(QImage(), QSize());
}

}  // namespace tavrin
