#include "ui/results/preview_run.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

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

}  // namespace

CPreviewRun::CPreviewRun(QObject* parent) : QObject(parent) {}

CPreviewRun::~CPreviewRun() { Cancel(); }

QString CPreviewRun::HelperPath() {
  if (!g_testProgram.isEmpty()) return g_testProgram;
  // Never a path from outside: only where this program itself lies.
  const QString self = QCoreApplication::applicationDirPath();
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

void CPreviewRun::SetTimeoutForTests(int ms) { g_timeoutMs = ms > 0 ? ms : kDefaultTimeoutMs; }

bool CPreviewRun::Start(Kind kind, std::span<const uint8_t> bytes, QSize box) {
  Cancel();
  const QString program = HelperPath();
  if (program.isEmpty()) return false;
  m_answer.clear();
  m_overflow = false;
  m_process = new QProcess(this);
  m_process->setProcessChannelMode(QProcess::SeparateChannels);
  m_process->setStandardErrorFile(QProcess::nullDevice());
  // A folder no one writes to: the helper makes nothing where it runs.
  m_process->setWorkingDirectory(QStringLiteral("/"));
  m_process->setChildProcessModifier([] {
    preview::ApplyLimits();
    // Gone with the window, should the window go first.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  });
  connect(m_process, &QProcess::readyReadStandardOutput, this, &CPreviewRun::OnOutput);
  connect(m_process, &QProcess::finished, this, &CPreviewRun::OnExit);
  connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
    if (e == QProcess::FailedToStart) Fail();
  });
  m_timer = new QTimer(this);
  m_timer->setSingleShot(true);
  connect(m_timer, &QTimer::timeout, this, &CPreviewRun::Fail);
  QStringList args = g_testProgram.isEmpty() ? QStringList() : g_testArgs;
  const QSize side = box.boundedTo(QSize(int(preview::kMaxSide), int(preview::kMaxSide))).expandedTo(QSize(1, 1));
  args << (kind == Kind::kVideo ? QStringLiteral("video") : QStringLiteral("pdf")) << QString::number(side.width())
       << QString::number(side.height());
  m_process->start(program, args);
  if (!m_process) return true;  // it failed to start and said so already
  // Written as the helper reads; the end of input tells it the file ends.
  const size_t n = std::min(bytes.size(), preview::kMaxInput);
  m_process->write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(n));
  m_process->closeWriteChannel();
  m_timer->start(g_timeoutMs);
  return true;
}

void CPreviewRun::Cancel() {
  if (!m_process) return;
  QProcess* p = m_process;
  m_process = nullptr;
  p->disconnect(this);
  if (p->state() != QProcess::NotRunning) {
    p->kill();
    p->waitForFinished(1000);  // a killed process ends at once; reaped here
  }
  p->deleteLater();
  delete m_timer;
  m_timer = nullptr;
}

qint64 CPreviewRun::ProcessId() const { return m_process ? m_process->processId() : 0; }

void CPreviewRun::OnOutput() {
  if (!m_process) return;
  const QByteArray chunk = m_process->readAllStandardOutput();
  if (m_answer.size() + chunk.size() > kMaxAnswer) {
    m_overflow = true;
    Fail();
    return;
  }
  m_answer += chunk;
}

void CPreviewRun::OnExit() {
  if (!m_process) return;
  OnOutput();
  if (!m_process) return;
  const bool clean = m_process->exitStatus() == QProcess::NormalExit && m_process->exitCode() == 0;
  preview::Picture pic;
  if (!clean || m_overflow ||
      !preview::DecodeAnswer(reinterpret_cast<const uint8_t*>(m_answer.constData()), size_t(m_answer.size()), &pic)) {
    Fail();
    return;
  }
  Cancel();
  m_answer.clear();
  const QImage image = QImage(pic.rgba.data(), int(pic.width), int(pic.height), int(pic.width) * 4,
                              QImage::Format_RGBA8888)
                           .convertToFormat(QImage::Format_RGB32);
  emit Finished(image, QSize(int(pic.sourceWidth), int(pic.sourceHeight)));
}

void CPreviewRun::Fail() {
  if (!m_process) return;
  Cancel();
  m_answer.clear();
  emit Finished(QImage(), QSize());
}

}  // namespace tavrin
