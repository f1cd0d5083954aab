#include "ui/results/recovery_runner.h"

#include "ui/results/thumbnail_loader.h"

#include <fcntl.h>

#include <pwd.h>
#include <unistd.h>

#include <QCloseEvent>
#include <QFileInfo>
#include <QDir>
#include <QProgressDialog>
#include <QPushButton>
#include <QShortcut>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <ctime>
#include <atomic>
#include <mutex>
#include <thread>

#include "app/recovery_report.h"
#include "app/size_text.h"
#include "core/write_out.h"
#include "platform/drive_table.h"
#include "ui/controls/file_dialogs.h"
#include "ui/results/results_model.h"
#include "ui/results/results_texts.h"
#include "ui/results/scan_file_ui.h"
#include "ui/results/target_check.h"
#include "ui/results/thumbnail_loader.h"
#include "ui/wizard/wizard_look.h"

namespace tavrin {

namespace {

// The progress window of a recovery: it cannot be closed; its 停止 button
// asks the walk to stop, and it ends when the walk has ended.
class CRecoveryProgressDlg : public QProgressDialog {
 public:
  CRecoveryProgressDlg(QWidget* parent, std::atomic<bool>* stop) : QProgressDialog(parent) {
    setObjectName(QStringLiteral("CRecoveryProgressDlg"));
    setWindowTitle(kAppCaption);
    auto* button = new QPushButton(QStringLiteral("停止"), this);
    button->setObjectName(QStringLiteral("StopRecovery"));
    setCancelButton(button);
    // Each cancel button brings its own Escape shortcut and the first one's
    // stays: two make Escape ambiguous, and it did nothing. reject() below
    // takes Escape instead.
    for (QShortcut* shortcut : findChildren<QShortcut*>()) delete shortcut;
    // The dialog would hide itself at once; it stays up until the walk has
    // really stopped, so no other command runs while a file is written.
    QObject::disconnect(this, SIGNAL(canceled()), this, SLOT(cancel()));
    QObject::connect(this, &QProgressDialog::canceled, this, [this, stop, button] {
      stop->store(true);
      button->setEnabled(false);
      m_stopping = true;
      setLabelText(QStringLiteral("正在停止..."));
    });
    setRange(0, 0);
    setMinimumDuration(0);
    setAutoClose(false);
    setAutoReset(false);
    setFont(WizardFont(13));
    setLabelText(QStringLiteral("正在恢复文件..."));
  }
  // Escape is 停止, as in any desktop progress window; the window itself
  // stays until the walk has ended.
  void reject() override {
    if (!m_stopping) emit canceled();
  }
  bool Stopping() const { return m_stopping; }

 protected:
  void closeEvent(QCloseEvent* e) override { e->ignore(); }

 private:
  bool m_stopping = false;
};

}  // namespace

namespace {
// "其中 N 个完好, ..." on its own line; empty when nothing was written.
QString StatesLine(const WrittenStates& states) {
  QStringList parts;
  if (states.intact) parts << QStringLiteral("%1 个完好").arg(states.intact);
  if (states.overwritten) parts << QStringLiteral("%1 个部分或全部被覆盖").arg(states.overwritten);
  if (states.unknown) parts << QStringLiteral("%1 个状态未知").arg(states.unknown);
  return parts.isEmpty() ? QString() : QStringLiteral("\n其中 ") + parts.join(QStringLiteral(", "));
}

QString CountsText(const QString& heading, uint64_t files, uint64_t bytes, const QString& folder) {
  return QStringLiteral("%1: 已恢复 %2 个文件 (%3) 到 %4")
      .arg(heading)
      .arg(files)
      .arg(QString::fromStdString(SizeText(bytes)))
      .arg(folder);
}
}  // namespace

QString RecoveryDoneText(uint64_t files, uint64_t bytes, const QString& folder, const WrittenStates& states) {
  return CountsText(kRecoveryDoneText, files, bytes, folder) + StatesLine(states);
}

QString FailureReason(const RecoveredFile& f) {
  const WriteReport& r = f.report;
  switch (r.status) {
    case WriteReport::kOk: return QStringLiteral("已恢复");
    case WriteReport::kNotCreated:
      if (!f.refusal.empty()) return QStringLiteral("目标位置不安全, 没有写入 (%1)").arg(QString::fromStdString(f.refusal));
      return QStringLiteral("无法创建文件: %1").arg(QString::fromStdString(ErrnoText(r.error)));
    case WriteReport::kUnreadable: return QStringLiteral("无法读取源盘上的数据");
    case WriteReport::kPartial:
      if (r.stopped)
        return QStringLiteral("恢复被停止, 只写入了一部分 (%1 / %2)")
            .arg(QString::fromStdString(SizeText(r.written)), QString::fromStdString(SizeText(r.expected)));
      return QStringLiteral("源盘只读出了一部分 (%1 / %2)")
          .arg(QString::fromStdString(SizeText(r.written)), QString::fromStdString(SizeText(r.expected)));
    case WriteReport::kTargetFailed:
      return QStringLiteral("写入目标失败: %1").arg(QString::fromStdString(ErrnoText(r.error)));
    case WriteReport::kReused: return QStringLiteral("文件记录已被其他文件占用, 没有写入");
    case WriteReport::kDamaged: return QStringLiteral("已写入, 但文件结构已损坏");
  }
  return QStringLiteral("未知原因");
}

RecoveryMessage RecoveryResultMessage(const RecoverySummary& sum, const QString& folder, const WrittenStates& states,
                                      size_t limit) {
  RecoveryMessage m;
  const uint64_t written = sum.written + sum.damaged;
  QString text;
  // The title and the first line say it: a stopped or partial result is
  // never "完成".
  if (sum.stopped) {
    m.caption = QStringLiteral("恢复已停止");
    text = CountsText(m.caption, written, sum.bytes, folder) + StatesLine(states) +
           QStringLiteral("\n其余勾选的文件没有恢复");
    if (sum.failed > 0) text += QStringLiteral("; 有 %1 个文件没有完整恢复").arg(sum.failed);
  } else if (sum.failed > 0) {
    m.caption = QStringLiteral("恢复未全部完成");
    text = QStringLiteral("有 %1 个文件没有恢复, 已恢复 %2 个文件 (%3) 到 %4")
               .arg(sum.failed)
               .arg(written)
               .arg(QString::fromStdString(SizeText(sum.bytes)))
               .arg(folder) +
           StatesLine(states);
  } else if (sum.problemsMet > 0) {
    m.caption = QStringLiteral("恢复未全部完成");
    text = CountsText(m.caption, written, sum.bytes, folder) + StatesLine(states);
  } else {
    m.caption = kRecoveryDoneText;
    text = RecoveryDoneText(written, sum.bytes, folder, states);
  }
  // Bad areas met only while writing: their files hold zeros there.
  if (sum.problemsMet > 0)
    text += QStringLiteral("\n恢复时又遇到 %1 处无法读取的区域, 恢复结果不完整 (见恢复报告)").arg(sum.problemsMet);
  // Files not written whole are named with their reason: a partial file must
  // not pass for a recovered one.
  size_t shown = 0, notWhole = 0;
  QString lines;
  for (const RecoveredFile& f : sum.files) {
    if (f.report.ok()) continue;
    ++notWhole;
    if (shown == limit) continue;
    ++shown;
    lines += QStringLiteral("\n%1: %2").arg(QString::fromStdString(f.treePath), FailureReason(f));
  }
  for (const RefusedFolder& r : sum.refusedFolders)
    if (shown < limit) {
      ++shown;
      lines += QStringLiteral("\n%1: 文件夹不能创建 (%2)").arg(QString::fromStdString(r.path), QString::fromStdString(r.why));
    }
  if (!lines.isEmpty()) {
    text += QStringLiteral("\n\n没有完整恢复的文件:") + lines;
    if (notWhole > shown) text += QStringLiteral("\n... 另有 %1 个, 见恢复报告").arg(notWhole - shown);
  }
  if (!sum.reportCsv.empty())
    text += QStringLiteral("\n\n恢复报告: %1").arg(QFile::decodeName(QByteArray::fromStdString(sum.reportCsv)));
  else if (!sum.reportError.empty())
    text += QStringLiteral("\n\n恢复报告没有写成: %1").arg(QString::fromStdString(sum.reportError));
  m.text = text;
  return m;
}

namespace {
QString& LastTarget() {
  static QString folder;
  return folder;
}
}  // namespace

QString CRecoveryRunner::StartFolder() {
  if (!LastTarget().isEmpty() && QFileInfo(LastTarget()).isDir()) return LastTarget();
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && QFileInfo(QString::fromLocal8Bit(pw->pw_dir)).isDir())
    return QString::fromLocal8Bit(pw->pw_dir);
  return QDir::homePath();
}

void CRecoveryRunner::RememberTarget(const QString& folder) { LastTarget() = folder; }

CRecoveryRunner::CRecoveryRunner(CResultsModel& results, QWidget* window) : m_results(results), m_window(window) {}

bool CRecoveryRunner::TargetUsable(const QString& path, bool isFile) {
  const std::string native = QFile::encodeName(path).toStdString();
  const TargetVerdict v = isFile ? CheckTargetFile(native) : CheckTargetFolder(native);
  if (v.kind == TargetVerdict::kRefuse) {
    ShowMessageBox(m_window, kAppCaption, QString::fromStdString(v.text));
    return false;
  }
  if (v.kind == TargetVerdict::kWarn)
    return AskYesNo(m_window, kAppCaption, QString::fromStdString(v.text) + QStringLiteral("\n\n仍要保存到这里吗?"));
  return true;
}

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
  if (RefuseUnreadableSource()) return;
  QString dir = m_chooseFolder ? m_chooseFolder() : ChooseFolder(m_window, QString(), StartFolder());
  if (dir.isEmpty()) return;
  if (!TargetUsable(dir, false)) return;
  if (RefuseTarget(dir)) return;
  RememberTarget(dir);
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
  std::atomic<bool> stop{false};
  // Seen before each file and between the reads of one: a large file does
  // not hold the stop up.
  walk.m_stop = [&] { return stop.load(); };
  if (m_fileDone) {
    auto told = walk.m_onFile;
    walk.m_onFile = [&, told](const RecoveredFile& rf) {
      const bool more = told(rf);
      m_fileDone(rf, stop);
      return more;
    };
  }
  RecoverySummary summary;
  CRecoveryProgressDlg progress(m_window, &stop);
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &progress, [&] {
    if (!progress.Stopping())
      progress.setLabelText(QStringLiteral("正在恢复文件... 已写入 %1 个文件").arg(files.load()));
    if (done.load()) progress.accept();
  });
  // The thumbnail worker reads no found file while the walk does.
  std::lock_guard<std::mutex> gate(SourceReadGate());
  std::thread worker([&] {
    summary = walk.Run();
    done = true;
  });
  poll.start(50);
  progress.exec();
  worker.join();
  poll.stop();
  m_lastRecovery = std::move(summary);
  if (m_lastRecovery.written + m_lastRecovery.damaged > 0) m_recoveredAny = true;
  const RecoveryMessage m =
      RecoveryResultMessage(m_lastRecovery, QFile::decodeName(QByteArray::fromStdString(folder)), states);
  ShowMessageBox(m_window, m.caption, m.text);
}

bool CRecoveryRunner::RefuseUnreadableSource() {
  // A kept scan whose source is missing or another volume: nothing is read.
  if (KeptScanUnreadable().isEmpty()) return false;
  ShowMessageBox(m_window, kAppCaption, KeptScanUnreadable() + QStringLiteral("\n不能恢复其中的文件。"));
  return true;
}

void CRecoveryRunner::RecoverFile(std::shared_ptr<FileData> file, const QString& name, const FoundFile* found) {
  if (RefuseUnreadableSource()) return;
  const QString proposed = QString::fromStdString(SafeName(name.toStdString()));
  QString path =
      m_chooseSaveFile ? m_chooseSaveFile(proposed) : ChooseSaveFile(m_window, QString(), proposed, StartFolder());
  if (path.isEmpty()) return;
  if (!TargetUsable(path, true)) return;
  if (RefuseTarget(path)) return;
  if (!file) return;
  const QFileInfo info(path);
  RememberTarget(info.absolutePath());
  const std::string target = QFile::encodeName(path).toStdString();
  const std::string folder = QFile::encodeName(info.absolutePath()).toStdString();

  // One file, told and reported as a whole recovery is.
  RecoveredFile rf;
  rf.path = target;
  rf.name = name.toStdString();
  const auto& files = m_results.Tree().Files();
  if (found) {
    rf.size = found->size;
    rf.state = found->state;
    rf.modified = found->modified;
    rf.overwrittenBy = found->overwrittenBy;
    if (!files.empty() && found >= &files.front() && found <= &files.back()) {
      const size_t record = static_cast<size_t>(found - &files.front());
      rf.treePath = m_results.Tree().FilePath(record);
      if (found->sameAs != kNoFile) rf.sameAs = m_results.Tree().FilePath(found->sameAs);
    }
  }
  if (rf.treePath.empty()) rf.treePath = rf.name;
  std::string refusal;
  std::unique_lock<std::mutex> gate(SourceReadGate());  // as in a whole recovery
  rf.report = WriteOut(
      *file,
      [&](OutputFile& out) {
        const bool created = out.Create(target);
        if (!created) refusal = out.Refusal();
        return created;
      },
      [&](const OutputFile& out) { rf.sha256 = out.Sha256Hex(); });
  gate.unlock();
  rf.refusal = refusal;
  if (found && (rf.report.status == WriteReport::kOk || rf.report.status == WriteReport::kDamaged))
    KeepModifiedTime(AT_FDCWD, target, found->modified);

  RecoverySummary sum;
  WrittenStates states;
  if (rf.report.ok()) {
    ++sum.written;
    ++sum.states[static_cast<size_t>(rf.state) & 3];
  } else if (rf.report.status == WriteReport::kDamaged) {
    ++sum.damaged;
  } else {
    ++sum.failed;
  }
  if (rf.report.ok() || rf.report.status == WriteReport::kDamaged) {
    if (rf.state == FileState::kIntact) ++states.intact;
    else if (rf.state == FileState::kUnknown) ++states.unknown;
    else ++states.overwritten;
  }
  sum.bytes = rf.report.written;
  // The report beside the file, as a recovery of ticked files leaves one.
  const int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd >= 0) {
    TargetGuard guard;
    RecoverySource source;
    if (const DriveInfo* drive = Drives().Find(m_results.Scan().Letter())) {
      guard = GuardFor(*drive);
      source = SourceOf(*drive);
    }
    RecoveryReport report;
    if (report.Open(dirfd, folder, guard, source, std::time(nullptr))) {
      report.Add(rf);
      report.Finish(sum, true);
      sum.reportCsv = report.CsvPath();
      sum.reportJson = report.JsonPath();
    }
    if (sum.reportError.empty()) sum.reportError = report.Error();
    ::close(dirfd);
  } else {
    sum.reportError = ErrnoText(errno);
  }
  sum.files.push_back(std::move(rf));
  m_lastRecovery = std::move(sum);
  if (m_lastRecovery.written + m_lastRecovery.damaged > 0) m_recoveredAny = true;
  const RecoveryMessage m = RecoveryResultMessage(m_lastRecovery, info.absolutePath(), states);
  ShowMessageBox(m_window, m.caption, m.text);
}

}  // namespace tavrin
