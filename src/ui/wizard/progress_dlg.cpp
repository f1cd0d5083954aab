#include "ui/wizard/progress_dlg.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QThread>
#include <chrono>
#include <climits>
#include <exception>

#include "ui/wizard/wizard_state.h"
#include "app/scan_thread.h"

namespace tavrin {

CProgressDlg::CProgressDlg(QWidget* parent, ScanFunction scan) : QDialog(parent), m_scan(std::move(scan)) {
  // Each progress dialog runs a new scan, made here on the interface thread;
  // the scan thread fills it and nobody reads it before the thread has ended.
  ScanContext* context = &StartNewScan();
  if (!m_scan) m_scan = [context](ScanReporter* r) { ScanThreadProc(r, *context); };
  setObjectName(QStringLiteral("CProgressDlg"));
  setFont(WizardFont());
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(WizardClientSize());
  setWindowTitle(QStringLiteral("正在扫描%1盘......").arg(QChar(g_driveLetter ? g_driveLetter : ' ')));
  m_stop = 0;

  // The hidden default button carries OK; it does nothing until the scan
  // thread has finished (see done()).
  m_okButton = new QPushButton(QStringLiteral("确定"), this);
  m_okButton->setGeometry(DluRect(109, 244, 50, 14));
  m_okButton->setDefault(true);
  m_okButton->hide();
  connect(m_okButton, &QPushButton::clicked, this, &QDialog::accept);

  m_cancelButton = new QToolButton(this);
  m_cancelButton->setObjectName(QStringLiteral("cancel"));
  m_cancelButton->setGeometry(DluRect(227, 19, 50, 40));
  StyleWizardButton(m_cancelButton, QStringLiteral("取消"), false);
  connect(m_cancelButton, &QToolButton::clicked, this, [this] { OnStopClicked(QDialog::Rejected); });

  m_backButton = new QToolButton(this);
  m_backButton->setObjectName(QStringLiteral("back"));
  m_backButton->setGeometry(DluRect(172, 19, 50, 40));
  StyleWizardBackButton(m_backButton, QStringLiteral("上一步"));
  connect(m_backButton, &QToolButton::clicked, this, [this] { OnStopClicked(kWizardBack); });

  m_progress = new QProgressBar(this);
  m_progress->setObjectName(QStringLiteral("progress"));
  m_progress->setGeometry(DluRect(115, 197, 253, 14));
  m_progress->setRange(0, 100);
  m_progress->setValue(0);
  m_progress->setTextVisible(false);

  // Static texts sit on the white panel; they get the height of a line of
  // the font so Chinese glyphs are not cut.
  const int lineHeight = QFontMetrics(font()).height() + 2;
  m_percentText = new QLabel(QStringLiteral("百分比"), this);
  m_percentText->setObjectName(QStringLiteral("percent"));
  QRect r = DluRect(96, 162, 61, 8);
  r.setHeight(std::max(r.height(), lineHeight));
  m_percentText->setGeometry(r);
  m_foundText = new QLabel(QStringLiteral("    "), this);
  m_foundText->setObjectName(QStringLiteral("found"));
  r = DluRect(97, 134, 94, 8);
  r.setHeight(std::max(r.height(), lineHeight));
  m_foundText->setGeometry(r);
  m_noteText = new QLabel(this);
  m_noteText->setObjectName(QStringLiteral("note"));
  m_noteText->setWordWrap(true);
  m_noteText->setStyleSheet(QStringLiteral("QLabel { color: #b03020; }"));
  m_noteText->setGeometry(DluRect(96, 214, 272, 24));
  m_noteText->hide();

  m_progressTimer.setInterval(kProgressIntervalMs);
  connect(&m_progressTimer, &QTimer::timeout, this, &CProgressDlg::ApplyProgress);
}

CProgressDlg::~CProgressDlg() {
  m_ended = true;
  JoinScan();
}

int CProgressDlg::ClickGuardMs() { return QApplication::doubleClickInterval() + 300; }

void CProgressDlg::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  m_shownAt.start();
  if (!m_thread.joinable() && !m_threadDone) StartScan();
}

void CProgressDlg::StartScan() {
  m_progressTimer.start();
  try {
    m_thread = std::thread([this] {
      try {
        m_scan(this);
      } catch (const std::exception& ex) {
        // An engine that throws must not take the program down: the scan
        // ends as if nothing more could be read.
        if (CurrentScan() && CurrentScan()->m_error.empty()) CurrentScan()->m_error = ex.what();
        if (!StopRequested()) EndOk();
      } catch (...) {
        if (CurrentScan() && CurrentScan()->m_error.empty())
          CurrentScan()->m_error = "the scan stopped on an unexpected error";
        if (!StopRequested()) EndOk();
      }
      m_threadDone = true;
    });
  } catch (const std::system_error&) {
    // No thread: the dialog stays with its first texts until Cancel.
  }
}

void CProgressDlg::JoinScan() {
  if (!m_thread.joinable()) return;
  // The scan thread may be waiting in a report; carry those out (they are
  // no-ops once the dialog has ended) until it returns.
  while (!m_threadDone.load()) {
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  m_thread.join();
}

template <typename F>
void CProgressDlg::Report(F f) {
  if (m_ended.load()) return;
  if (QThread::currentThread() == thread()) {
    f();
    return;
  }
  QMetaObject::invokeMethod(
      this,
      [this, f] {
        if (!m_ended.load()) f();
      },
      Qt::BlockingQueuedConnection);
}

template <typename F>
void CProgressDlg::Note(F f) {
  if (m_ended.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard<std::mutex> lock(m_pendingLock);
    f(m_pending);
  }
  if (QThread::currentThread() == thread()) ApplyProgress();
}

void CProgressDlg::ApplyProgress() {
  PendingProgress p;
  {
    std::lock_guard<std::mutex> lock(m_pendingLock);
    p = std::move(m_pending);
    m_pending = PendingProgress{};
  }
  if (p.caption) setWindowTitle(QString::fromStdString(p.captionText));
  if (p.range) {
    m_rangeShift = 0;
    while ((p.high >> m_rangeShift) > static_cast<uint64_t>(INT_MAX)) ++m_rangeShift;
    m_progress->setRange(static_cast<int>(p.low >> m_rangeShift), static_cast<int>(p.high >> m_rangeShift));
  }
  if (p.pos) {
    const uint64_t v = p.position >> m_rangeShift;
    m_progress->setValue(static_cast<int>(std::min<uint64_t>(v, static_cast<uint64_t>(m_progress->maximum()))));
  }
  if (p.percent) m_percentText->setText(QString::fromStdString(p.percentText));
  if (p.found) m_foundText->setText(QString::fromStdString(p.foundText));
  if (p.note) {
    m_noteText->setText(QString::fromStdString(p.noteText));
    m_noteText->show();
  }
}

void CProgressDlg::SetCaption(const std::string& text) {
  Note([&](PendingProgress& p) {
    p.caption = true;
    p.captionText = text;
  });
}

void CProgressDlg::SetProgressRange(uint64_t low, uint64_t high) {
  Note([&](PendingProgress& p) {
    // A new range starts the bar again: an older position does not apply.
    p.range = true;
    p.low = low;
    p.high = high;
    p.pos = false;
  });
}

void CProgressDlg::SetProgressPos(uint64_t pos) {
  Note([&](PendingProgress& p) {
    p.pos = true;
    p.position = pos;
  });
}

void CProgressDlg::SetPercentText(const std::string& text) {
  Note([&](PendingProgress& p) {
    p.percent = true;
    p.percentText = text;
  });
}

void CProgressDlg::SetFoundText(const std::string& text) {
  Note([&](PendingProgress& p) {
    p.found = true;
    p.foundText = text;
  });
}

void CProgressDlg::ShowNote(const std::string& text) {
  Note([&](PendingProgress& p) {
    p.note = true;
    p.noteText = text;
  });
}

void CProgressDlg::ShowMessage(const std::string& caption, const std::string& text) {
  Report([this, c = QString::fromStdString(caption), t = QString::fromStdString(text)] {
    ApplyProgress();  // what led up to the message shows with it
    ShowMessageBox(this, c, t);
  });
}

void CProgressDlg::EndOk() {
  Report([this] {
    ApplyProgress();
    m_finishedOk = true;
    accept();
  });
}

void CProgressDlg::done(int r) {
  // OK (Enter, the hidden default button) means nothing until the scan
  // thread has finished writing the results.
  if (r == QDialog::Accepted && !m_finishedOk) return;
  // The scan ended while the user is being asked whether to stop it: the
  // answer decides.
  if (m_asking) {
    if (r == QDialog::Accepted) m_okWhileAsking = true;
    return;
  }
  m_ended = true;
  m_progressTimer.stop();
  QDialog::done(r);
}

void CProgressDlg::reject() {
  // Escape and the close box.
  StopAndEnd(QDialog::Rejected, QStringLiteral("确定要停止扫描并退出吗?"));
}

void CProgressDlg::OnStopClicked(int result) {
  if (m_shownAt.isValid() && m_shownAt.elapsed() < ClickGuardMs()) return;
  if (result == kWizardBack)
    StopAndEnd(kWizardBack, QStringLiteral("确定要停止扫描并返回选择分区吗?"));
  else
    reject();
}

void CProgressDlg::StopAndEnd(int result, const QString& question) {
  if (m_asking || m_ended.load()) return;
  // Nothing to lose when no scan runs (it has finished, or never started).
  if (m_thread.joinable() && !m_threadDone.load()) {
    m_asking = true;
    const bool yes = AskYesNo(this, windowTitle(), question);
    m_asking = false;
    if (!yes) {
      if (m_okWhileAsking) done(QDialog::Accepted);
      return;
    }
  }
  m_stop = 1;
  done(result);
}

void CProgressDlg::paintEvent(QPaintEvent*) {
  QPainter p(this);
  PaintWizardBackground(p, this);
  p.fillRect(QRect(26, 146, 680, 390), Qt::white);
  DrawStepCaption(p, QPoint(30, 112), QStringLiteral("3.正在扫描,请耐心等待"));
}

}  // namespace tavrin
