/*
 * Saves a finished scan to a scan file and opens one again, each behind a progress dialog while
 * the work runs on a worker thread. Saving refuses a path on the scanned drive and records the
 * volume's identity. Opening loads the file and binds it to its source, asking the user where the
 * source is when it is missing. It then either hands the scan back to resume an unfinished
 * kModeUniversal scan or makes it the current scan. ResumeScanFunction builds the thread body that
 * goes on with a resumed scan, kept in the file when the keeper starts.
 */
#include "ui/results/scan_file_ui.h"

#include <QFile>
#include <QFileInfo>
#include <QProgressDialog>
#include <QTimer>
#include <atomic>
#include <mutex>
#include <thread>

#include "app/scan_file.h"
#include "app/scan_thread.h"
#include "platform/drive_table.h"
#include "ui/controls/file_dialogs.h"
#include "ui/results/recovery_runner.h"
#include "ui/results/thumbnail_loader.h"
#include "ui/wizard/wizard_look.h"
#include "ui/wizard/wizard_state.h"

namespace tavrin {

namespace {

const QString kCaption = QStringLiteral("扫描结果");

std::string Native(const QString& path) { return QFile::encodeName(path).toStdString(); }
QString FromNative(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }

// Runs work on a worker thread behind a progress dialog whose 取消 makes the
// work's progress answer false (it then stops and fails). False when the work
// failed or was cancelled (*cancelled says which).
bool RunWithProgress(QWidget* parent, const QString& label, const std::function<bool(const ScanFileProgress&)>& work,
                     bool* cancelled) {
  // The worker and the GUI thread share these. The worker writes done and total through the
  // progress callback, and the timer reads them.
  std::atomic<bool> stop{false}, finished{false};
  std::atomic<uint64_t> done{0}, total{0};
  bool ok = false;
  // The work reports its done and total counts; returning false tells it to stop.
  const ScanFileProgress progress = [&](uint64_t d, uint64_t t) {
    done = d;
    total = t;
    return !stop.load();
  };
  QProgressDialog dlg(label, QStringLiteral("取消"), 0, 1000, parent);
  dlg.setWindowTitle(kCaption);
  dlg.setFont(WizardFont());
  dlg.setMinimumDuration(300);  // a small file comes and goes without a flash
  // Without auto-close and auto-reset, reaching 1000 does not end exec. Only the timer's accept
  // after the work finishes, or 取消, ends it.
  dlg.setAutoClose(false);
  dlg.setAutoReset(false);
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &dlg, [&] {
    if (finished.load()) {
      dlg.accept();
      return;
    }
    // Scaled to 0..1000: 250 of 1000 done shows 250. A total of 0 leaves the bar as it is rather
    // than dividing by zero.
    if (total.load() > 0) dlg.setValue(int(std::min<uint64_t>(1000, done.load() * 1000 / total.load())));
  });
  std::thread worker([&] {
    ok = work(progress);
    // ok is written before finished is set, and it is read only after join.
    finished = true;
  });
  poll.start(50);
  dlg.exec();
  // Exec returning before the work finished means 取消. stop then makes the next progress call
  // return false, and join waits for the work to notice. A cancel that races with the end of the
  // work counts as finished.
  stop = !finished.load();
  worker.join();
  *cancelled = stop.load();
  return ok && !*cancelled;
}

}  // namespace

// A function-local static: the reason lasts for the rest of the run until OpenScanFile clears or
// replaces it.
QString& KeptScanUnreadable() {
  static QString why;
  return why;
}

bool SaveScanFile(QWidget* parent, const ScanContext& scan, const QString& path, QString* error) {
  const DriveInfo* drive = Drives().Find(scan.Letter());
  if (!drive) {
    *error = QStringLiteral("找不到扫描的盘 %1:").arg(QChar(scan.Letter()));
    return false;
  }
  std::string why;
  // A scan file on the drive it describes is refused; why gives the reason.
  if (ScanFileOnScannedDrive(*drive, Native(path), &why)) {
    *error = QStringLiteral("不能保存到扫描的盘上 (%1)").arg(FromNative(why));
    return false;
  }
  // The volume's identity (its first sector), so that opening the file
  // later finds the same volume.
  ScanSourceIdentity source;
  std::string err;
  {
    // The source is opened and read while holding SourceReadGate, which is released at the end of
    // this block.
    std::lock_guard<std::mutex> gate(SourceReadGate());
    VolumeHandle volume = OpenDriveSource(*drive, &err);
    if (!volume || !ReadSourceIdentity(*drive, *volume, &source, &err)) {
      *error = QStringLiteral("读不出源盘: %1").arg(FromNative(err));
      return false;
    }
  }
  // The deep-search setting is stored with the identity, so OpenScanFile can turn it on again
  // before it looks for the source.
  source.deepSearch = Drives().DeepSearch();
  ScanProgressState state;
  state.mode = scan.Mode();
  state.complete = true;  // the results window shows scans that ran to their end
  bool cancelled = false;
  const std::string target = Native(path);
  const bool ok = RunWithProgress(
      parent, QStringLiteral("正在保存扫描结果..."),
      [&](const ScanFileProgress& progress) { return SaveScan(target, scan, source, state, progress, &err); },
      &cancelled);
  if (!ok) *error = cancelled ? QStringLiteral("已取消") : FromNative(err);
  return ok;
}

bool RunSaveScan(QWidget* parent, const ScanContext& scan, const std::function<QString(const QString&)>& choose) {
  // A scan with no letter gets '_' in the proposed name.
  const QString proposed =
      QStringLiteral("%1盘的扫描结果%2").arg(QChar(scan.Letter() ? scan.Letter() : '_')).arg(kScanFileExtension);
  // choose takes the place of the native dialog. An empty path means the user cancelled.
  QString path = choose ? choose(proposed)
                        : ChooseSaveFile(parent, QStringLiteral("保存扫描结果"), proposed, CRecoveryRunner::StartFolder());
  if (path.isEmpty()) return false;
  // A path typed without the extension still gets it.
  if (!path.endsWith(QLatin1String(kScanFileExtension))) path += QLatin1String(kScanFileExtension);
  QString error;
  if (!SaveScanFile(parent, scan, path, &error)) {
    ShowMessageBox(parent, kCaption, QStringLiteral("扫描结果没有保存: %1").arg(error));
    return false;
  }
  // The folder becomes where later choosers open.
  CRecoveryRunner::RememberTarget(QFileInfo(path).absolutePath());
  ShowMessageBox(parent, kCaption,
                 QStringLiteral("扫描结果已保存到 %1\n以后可以用“打开扫描结果”再次打开, 不必重新扫描。").arg(path));
  return true;
}

OpenedScan OpenScanFile(QWidget* parent, const QString& path, const std::function<QString(const QString&)>& locate) {
  OpenedScan opened;
  opened.path = Native(path);
  auto loaded = std::make_shared<LoadedScan>();
  std::string err;
  bool cancelled = false;
  if (!RunWithProgress(
          parent, QStringLiteral("正在打开扫描结果..."),
          [&](const ScanFileProgress& progress) { return LoadScan(opened.path, loaded.get(), progress, &err); },
          &cancelled)) {
    // A cancelled load shows no message.
    if (!cancelled) ShowMessageBox(parent, kCaption, QStringLiteral("无法打开扫描结果 %1:\n%2").arg(path, FromNative(err)));
    return opened;
  }
  // The source: where it was, or where the user says it is now.
  ScanSourceIdentity where = loaded->source;
  // The saved deep-search setting holds only while the source is being added; it is set back to
  // false afterwards, whatever the outcome.
  Drives().SetSearch(where.deepSearch);
  char letter = AddScanSource(where, 0, &err);
  // Asks again until a source is added or no path is given. locate takes the place of both the
  // question and the chooser.
  while (!letter) {
    const QString missing = FromNative(where.path);
    QString again;
    if (locate) {
      again = locate(missing);
    } else if (AskYesNo(parent, kCaption,
                        QStringLiteral("找不到扫描时的源 %1 (%2)。\n要指定它现在的位置吗?").arg(missing, FromNative(err)))) {
      again = ChooseOpenFile(parent, QStringLiteral("扫描时的源"), QString(), QFileInfo(missing).absolutePath());
    }
    if (again.isEmpty()) break;
    where.path = Native(again);
    letter = AddScanSource(where, 0, &err);
  }
  Drives().SetSearch(false);
  QString unreadable;
  // With no letter, the source was not found. With a letter that BindScan rejects, the volume
  // differs. In both cases the results stay viewable, but their files cannot be previewed or
  // recovered.
  if (!letter) {
    unreadable = QStringLiteral("找不到扫描时的源 %1").arg(FromNative(where.path));
  } else if (!BindScan(*loaded, letter, &err)) {
    unreadable = QStringLiteral("现在的源与扫描时的不是同一个卷: %1").arg(FromNative(err));
  }
  opened.bound = unreadable.isEmpty();
  if (!opened.bound)
    ShowMessageBox(parent, kCaption, unreadable + QStringLiteral("\n\n扫描结果仍可查看, 但不能预览或恢复其中的文件。"));
  const ScanProgressState& state = loaded->progress;
  // Resuming is offered only when the source is bound. The percentage is where the scan stopped:
  // unit 30 of 120 shows 25%.
  if (opened.bound && !state.complete && state.mode == kModeUniversal) {
    const QString where2 = state.unitsTotal ? QStringLiteral("在 %1% 处").arg(state.resumeUnit * 100 / state.unitsTotal)
                                            : QString();
    opened.resume = AskYesNo(parent, kCaption,
                             QStringLiteral("这次万能恢复的扫描%1停止了。\n继续上次的扫描吗? (选“否”只查看已找到的文件)")
                                 .arg(where2));
  }
  g_recoveryMode = state.mode;
  // A resumed scan keeps loaded for ResumeScanFunction instead of becoming current here. Its
  // source was bound, so the unreadable reason is cleared.
  if (opened.resume) {
    g_driveLetter = letter;
    opened.loaded = loaded;
    KeptScanUnreadable().clear();
    opened.ok = true;
    return opened;
  }
  for (FoundFile& f : loaded->scan->Files()) f.checked = 0;  // ticks are not kept
  // The letter saved in the scan wins; only when it is zero does the added source's letter take
  // its place.
  g_driveLetter = loaded->scan->Letter() ? loaded->scan->Letter() : letter;
  CurrentScan() = std::shared_ptr<ScanContext>(std::move(loaded->scan));
  // An empty reason clears one left from an earlier scan.
  KeptScanUnreadable() = unreadable;
  opened.ok = true;
  return opened;
}

std::function<void(ScanReporter*)> ResumeScanFunction(std::shared_ptr<LoadedScan> loaded, const std::string& path) {
  // The lambda holds loaded by shared pointer, so the loaded data lives until the thread body
  // runs.
  return [loaded, path](ScanReporter* reporter) {
    // The progress dialog made the new scan current before its thread started.
    ScanContext& scan = *CurrentScan();
    scan.m_resume = TakeResume(*loaded);
    // The count goes on from the files found before the stop; the scanner
    // counts on from them as it finds more.
    if (scan.m_resume && !scan.m_resume->files.empty()) {
      reporter->m_foundCount = static_cast<int>(scan.m_resume->files.size());
      reporter->SetFoundText("找到" + std::to_string(scan.m_resume->files.size()) + "个文件");
    }
    ScanFileKeeper keeper;
    std::string error;
    // When the keeper cannot start on the file, a note says why and the scan still runs, without
    // being kept.
    if (keeper.Start(path, loaded->source, scan, &error)) {
      RunKeptScan(reporter, scan, keeper, path);
    } else {
      reporter->ShowNote(KeepFailedNote(error));
      ScanThreadProc(reporter, scan);
    }
  };
}

}  // namespace tavrin
