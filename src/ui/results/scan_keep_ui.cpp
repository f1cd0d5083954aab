// The window's universal scan kept as it goes (scan_file_ui.h).
#include <sys/stat.h>

#include <QString>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "app/scan_file.h"
#include "app/scan_thread.h"
#include "platform/drive_table.h"
#include "ui/results/scan_file_ui.h"
#include "ui/results/target_check.h"
#include "ui/results/thumbnail_loader.h"
#include "ui/wizard/wizard_state.h"

namespace tavrin {

namespace {

// The folder of kept scans; made (and narrowed) for the user alone, since a
// scan file lists the names of every deleted file found.
std::string KeptScanFolder() {
  std::string base;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/') {
    base = state;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    base = std::string(home) + "/.local/state";
  } else {
    return {};
  }
  return base + "/tavrin/scans";
}

bool MakePrivateFolder(const std::string& dir, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    *error = dir + ": " + ec.message();
    return false;
  }
  if (::chmod(dir.c_str(), 0700) != 0) {
    *error = dir + ": cannot be made private";
    return false;
  }
  return true;
}

// Starts keeping a new universal scan in path; a sentence for the user when
// it cannot be kept there.
bool StartKeepingNew(ScanFileKeeper& keeper, const std::string& path, ScanContext& scan, std::string* why) {
  const DriveInfo* drive = Drives().Find(scan.Letter());
  if (!drive) return false;
  std::string err;
  if (ScanFileOnScannedDrive(*drive, path, &err)) {
    *why = "保存位置 " + path + " 在扫描的盘上 (" + err + ")";
    return false;
  }
  if (!MakePrivateFolder(std::filesystem::path(path).parent_path().string(), &err)) {
    *why = err;
    return false;
  }
  ScanSourceIdentity source;
  {
    std::lock_guard<std::mutex> gate(SourceReadGate());
    VolumeHandle volume = OpenDriveSource(*drive, &err);
    if (!volume || !ReadSourceIdentity(*drive, *volume, &source, &err)) {
      *why = err;
      return false;
    }
  }
  // The drive may be a volume only the search of every sector found: the
  // same search finds it again when the scan is opened.
  source.deepSearch = Drives().DeepSearch();
  if (!keeper.Start(path, source, scan, &err)) {
    *why = err;
    return false;
  }
  return true;
}

}  // namespace

std::string KeptScanPath() {
  const std::string dir = KeptScanFolder();
  // The name is the program's own: nothing of the volume decides it.
  return dir.empty() ? std::string() : dir + "/last" + kScanFileExtension;
}

bool HaveStoppedKeptScan() {
  const std::string path = KeptScanPath();
  std::error_code ec;
  // A real file only: a link there is not the program's own.
  return !path.empty() && std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec));
}

std::string FinishKeptScan(ScanFileKeeper& keeper, const std::string& path, const ScanContext& scan, bool interrupted) {
  std::string error;
  const bool kept = keeper.Finish(scan, interrupted, &error);
  // A scan that ran to its end was in the window whole: keeping it too
  // would offer it again at every start and hold its size on the disk
  // unasked ("保存扫描结果" keeps one on purpose). Only a stopped one stays;
  // a last stretch left behind by a failed save is no stopped scan either.
  if (!interrupted && path == KeptScanPath()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return {};
  }
  return kept ? std::string() : error;
}

std::string KeepFailedNote(const std::string& why) {
  // The keeper's reasons end in the system's English words; the common ones
  // are said in the window's own language.
  std::string reason = why;
  for (int e : {EACCES, EPERM, EROFS, ENOSPC, EDQUOT, ENAMETOOLONG, ENOENT, ENOTDIR, EIO, EFBIG}) {
    const std::string text = std::strerror(e);
    if (reason.size() >= text.size() && reason.compare(reason.size() - text.size(), text.size(), text) == 0) {
      reason = ErrnoText(e);
      break;
    }
  }
  return "扫描进度没能保存 (" + reason + "), 中途停止后可能不能从停下的地方继续";
}

void RunKeptScan(ScanReporter* reporter, ScanContext& scan, ScanFileKeeper& keeper, const std::string& path,
                 const StretchHook& atStretch) {
  // The first failure to keep the scan is said once, in the dialog's note
  // line: the scan itself goes on.
  auto said = std::make_shared<bool>(false);
  const auto say = [reporter, said](const std::string& why) {
    if (*said || why.empty()) return;
    *said = true;
    reporter->ShowNote(KeepFailedNote(why));
  };
  auto keep = std::move(scan.m_onStretch);
  scan.m_onStretch = [keep, atStretch, reporter, say, &keeper](uint64_t unit, uint64_t units,
                                                              const std::vector<uint64_t>& claimed) {
    if (keep) keep(unit, units, claimed);
    say(keeper.StretchError());
    if (atStretch) atStretch(reporter, unit, units);
  };
  ScanThreadProc(reporter, scan);
  const std::string failed = FinishKeptScan(keeper, path, scan, reporter->StopRequested());
  say(keeper.StretchError());
  say(failed);
}

std::function<void(ScanReporter*)> KeptScanFunction(StretchHook atStretch) {
  return [atStretch](ScanReporter* reporter) {
    // The progress dialog made the new scan current before its thread started.
    ScanContext& scan = *CurrentScan();
    const std::string path = KeptScanPath();
    if (scan.Mode() != kModeUniversal || path.empty()) {
      ScanThreadProc(reporter, scan);
      return;
    }
    ScanFileKeeper keeper;
    std::string why;
    const bool kept = StartKeepingNew(keeper, path, scan, &why);
    if (!kept && !why.empty())
      reporter->ShowMessage("Kelvorav1.6", "这次扫描不会边扫边保存, 中途停止后不能继续:\n" + why);
    if (kept)
      RunKeptScan(reporter, scan, keeper, path, atStretch);
    else
      ScanThreadProc(reporter, scan);
  };
}

}  // namespace tavrin
