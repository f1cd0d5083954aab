// The window's side of kept scans: "保存扫描结果" of the results window, a
// scan file opened ("tavrin FILE", the drive dialog's "打开扫描结果") with its
// source found and checked again, and "继续上次的扫描" of a stopped universal
// scan. Loading and saving run on a worker thread with their progress.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <string>

#include "core/reporter.h"

class QWidget;

namespace tavrin {

class ScanContext;
struct LoadedScan;
class ScanFileKeeper;

inline const QString kScanFileFilter = QStringLiteral("扫描结果 (*.tavrin-scan)");

// Saves scan into path; false with *error (in Chinese, with the cause).
bool SaveScanFile(QWidget* parent, const ScanContext& scan, const QString& path, QString* error);
// The command: asks where (choose: tests stand in; empty answer: cancelled),
// saves, says so. True when saved.
bool RunSaveScan(QWidget* parent, const ScanContext& scan, const std::function<QString(const QString&)>& choose = {});

// A scan file opened for the results window.
struct OpenedScan {
  bool ok = false;     // CurrentScan() holds it, every tick cleared
  bool bound = false;  // its files read from their source
  bool resume = false;  // a stopped universal scan the user wants to go on with
  std::shared_ptr<LoadedScan> loaded;  // for going on with it
  std::string path;
};
// Loads path (never reading the volume), finds its source (asking for a
// missing one through locate: tests stand in; empty answer: not found) and
// checks it is the scanned volume; a different one is refused with what
// differs, and the scan opens without it: preview and recovery then say why.
// A stopped universal scan asks whether to go on with it.
OpenedScan OpenScanFile(QWidget* parent, const QString& path,
                        const std::function<QString(const QString& missing)>& locate = {});

// Why the scan in the results window cannot read its files (a kept scan
// whose source is missing or different); empty when it can.
QString& KeptScanUnreadable();

// What the progress dialog runs to go on with a kept scan: the scan starts
// where it stopped and is kept in the same file as it goes.
std::function<void(ScanReporter*)> ResumeScanFunction(std::shared_ptr<LoadedScan> loaded, const std::string& path);

// Where the window keeps its running universal scan, so a closed window, a
// killed program or a pulled disk leave a scan to go on with: one file per
// user under $XDG_STATE_HOME (~/.local/state) /tavrin/scans, the folder made
// for the user alone. Empty when there is no home to put it in.
std::string KeptScanPath();
// A kept scan that did not run to its end (one that did is removed: its
// results were in the window, and "保存扫描结果" keeps them on purpose).
bool HaveStoppedKeptScan();
// What the progress dialog runs for a new scan: a universal scan is kept in
// KeptScanPath() as it goes (not when that lies on the scanned drive: the
// scan then says so and runs unkept). atStretch (tests) is called after each
// stretch the keeper saw.
// Ends keeping a scan in path; a whole one kept in KeptScanPath() is removed.
// Why the last state could not be kept; empty when it was (or need not be).
std::string FinishKeptScan(ScanFileKeeper& keeper, const std::string& path, const ScanContext& scan, bool interrupted);
using StretchHook = std::function<void(ScanReporter*, uint64_t unit, uint64_t units)>;
// Runs scan while keeper (started on path) keeps it, then ends keeping it.
// The first failure to keep it is said once by reporter->ShowNote (the scan
// goes on); atStretch as for KeptScanFunction.
void RunKeptScan(ScanReporter* reporter, ScanContext& scan, ScanFileKeeper& keeper, const std::string& path,
                 const StretchHook& atStretch = {});
// The note for a scan that could not be kept: why (the system's words), in a sentence.
std::string KeepFailedNote(const std::string& why);
std::function<void(ScanReporter*)> KeptScanFunction(StretchHook atStretch = {});

}  // namespace tavrin
