#include "ui/results/recovery_runner.h"

#include <fcntl.h>

#include <QCloseEvent>
#include <QDir>
#include <QProgressDialog>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <thread>

#include "core/write_out.h"
#include "platform/drive_table.h"
#include "ui/controls/file_dialogs.h"
#include "ui/results/results_model.h"
#include "ui/results/results_texts.h"
#include "ui/wizard/wizard_look.h"

namespace tavrin {

namespace {

// The progress window of a recovery: it cannot be closed; it ends when the
// walk has ended.
class CRecoveryProgressDlg : public QProgressDialog {
 public:
  explicit CRecoveryProgressDlg(QWidget* parent) : QProgressDialog(parent) {
    setObjectName(QStringLiteral("CRecoveryProgressDlg"));
    setWindowTitle(kAppCaption);
    setCancelButton(nullptr);
    setRange(0, 0);
    setMinimumDuration(0);
    setAutoClose(false);
    setAutoReset(false);
    setFont(WizardFont(13));
    setLabelText(QStringLiteral("正在恢复文件..."));
  }
  void reject() override {}

 protected:
  void closeEvent(QCloseEvent* e) override { e->ignore(); }
};

}  // namespace

QString RecoveryDoneText(uint64_t files, uint64_t bytes, const QString& folder, const WrittenStates& states) {
  QString text = QStringLiteral("%1: 已恢复 %2 个文件 (%3 MB) 到 %4")
                     .arg(kRecoveryDoneText)
                     .arg(files)
                     .arg(QString::number(static_cast<double>(bytes) / (1024.0 * 1024.0), 'f', 1))
                     .arg(folder);
  QStringList parts;
  if (states.intact) parts << QStringLiteral("%1 个完好").arg(states.intact);
  if (states.overwritten) parts << QStringLiteral("%1 个部分或全部被覆盖").arg(states.overwritten);
  if (states.unknown) parts << QStringLiteral("%1 个状态未知").arg(states.unknown);
  if (!parts.isEmpty()) text += QStringLiteral("\n其中 ") + parts.join(QStringLiteral(", "));
  return text;
}

CRecoveryRunner::CRecoveryRunner(CResultsModel& results, QWidget* window) : m_results(results), m_window(window) {}

bool CRecoveryRunner::RefuseTarget(const QString& path) {
  const DriveInfo* drive = Drives().Find(m_results.Scan().Letter());
  std::string why;
  if (drive && TargetOnScannedDrive(*drive, QFile::encodeName(path).toStdString(), &why)) {
    ShowMessageBox(m_window, kAppCaption, kRefuseTargetText);
    return true;
  }
  return false;
}

void CRecoveryRunner::RecoverTicked() {
  // Nothing ticked: nothing to ask a folder for.
  const auto& files = m_results.Tree().Files();
  if (std::none_of(files.begin(), files.end(), [](const FoundFile& f) { return f.checked; })) {
    ShowMessageBox(m_window, kAppCaption, kNothingTickedText);
    return;
  }
  QString dir = m_chooseFolder ? m_chooseFolder() : ChooseFolder(m_window, QString(), QDir::homePath());
  if (dir.isEmpty()) return;
  if (RefuseTarget(dir)) return;
  const char letter = m_results.Scan().Letter();
  Run(RecoveryFolder(QFile::encodeName(dir).toStdString(), letter ? letter : '?'));
}

void CRecoveryRunner::Run(const std::string& folder) {
  // The walk runs in a worker so the window keeps painting; the progress
  // window is modal, so no other command can run until the walk has ended.
  RecoveryWalk walk(m_results.Tree(), folder);
  walk.m_keepAll = false;
  // The report names the source the files came from.
  if (const DriveInfo* drive = Drives().Find(m_results.Scan().Letter())) walk.m_source = SourceOf(*drive);
  std::atomic<uint64_t> files{0};
  std::atomic<bool> done{false};
  WrittenStates states;
  walk.m_onFile = [&](const RecoveredFile& rf) {
    files.fetch_add(1, std::memory_order_relaxed);
    if (!rf.report.ok() && rf.report.status != WriteReport::kDamaged) return true;  // not written
    if (rf.state == FileState::kIntact) ++states.intact;
    else if (rf.state == FileState::kUnknown) ++states.unknown;
    else ++states.overwritten;
    return true;
  };
  RecoverySummary summary;
  CRecoveryProgressDlg progress(m_window);
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &progress, [&] {
    progress.setLabelText(QStringLiteral("正在恢复文件... 已写入 %1 个文件").arg(files.load()));
    if (done.load()) progress.accept();
  });
  std::thread worker([&] {
    summary = walk.Run();
    done = true;
  });
  poll.start(50);
  progress.exec();
  worker.join();
  poll.stop();
  m_lastRecovery = std::move(summary);

  if (!m_lastRecovery.files.empty()) {
    // Files not written whole are named, a few of them: a partial file must
    // not pass for a recovered one.
    QString text = QStringLiteral("%1 个文件没有完整恢复:").arg(m_lastRecovery.failed);
    const size_t shown = std::min<size_t>(m_lastRecovery.files.size(), 10);
    for (size_t i = 0; i < shown; ++i) {
      const RecoveredFile& f = m_lastRecovery.files[i];
      text += QStringLiteral("\n%1 (%2)").arg(QString::fromStdString(f.treePath),
                                              QString::fromUtf8(WriteStatusText(f.report.status, f.kind)));
    }
    if (m_lastRecovery.files.size() > shown) text += QStringLiteral("\n...");
    ShowMessageBox(m_window, kAppCaption, text);
  }
  QString doneText = RecoveryDoneText(m_lastRecovery.written + m_lastRecovery.damaged, m_lastRecovery.bytes,
                                      QFile::decodeName(QByteArray::fromStdString(folder)), states);
  // Where the list of what was written lies, or why it could not be made.
  if (!m_lastRecovery.reportCsv.empty())
    doneText +=
        QStringLiteral("\n恢复报告: %1").arg(QFile::decodeName(QByteArray::fromStdString(m_lastRecovery.reportCsv)));
  else if (!m_lastRecovery.reportError.empty())
    doneText += QStringLiteral("\n恢复报告没有写成: %1").arg(QString::fromStdString(m_lastRecovery.reportError));
  ShowMessageBox(m_window, kAppCaption, doneText);
}

void CRecoveryRunner::RecoverFile(std::shared_ptr<FileData> file, const QString& name, const FoundFile* found) {
  const QString proposed = QString::fromStdString(SafeName(name.toStdString()));
  QString path = m_chooseSaveFile ? m_chooseSaveFile(proposed) : ChooseSaveFile(m_window, QString(), proposed);
  if (path.isEmpty()) return;
  if (RefuseTarget(path)) return;
  if (!file) return;
  const std::string target = QFile::encodeName(path).toStdString();
  const WriteReport report = WriteOut(*file, [&](OutputFile& out) { return out.Create(target); });
  if (found && (report.status == WriteReport::kOk || report.status == WriteReport::kDamaged))
    KeepModifiedTime(AT_FDCWD, target, found->modified);
  if (!report.ok())
    ShowMessageBox(m_window, kAppCaption,
                   QStringLiteral("文件没有完整恢复: %1 (%2)").arg(path, QString::fromUtf8(WriteStatusText(report.status, found ? found->kind : FileKind::kNtfs))));
}

}  // namespace tavrin
