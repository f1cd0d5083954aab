// tavrin-cli recover: the scan, then every chosen file written out with its report.
#include "cli/cli_common.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <system_error>

#include "app/recovery.h"
#include "app/recovery_report.h"
#include "app/result_tree.h"
#include "app/size_text.h"
#include "cli/cli_output.h"
#include "cli/cli_scan_file.h"
#include "platform/drive_table.h"
#include "platform/output_file.h"
#include "platform/target_guard.h"

namespace tavrin::cli {

namespace fs = std::filesystem;

// Ticks the chosen files; each ticked file's folder chain follows.
void CheckChosen(ResultTree& tree, const std::function<bool(const FoundFile&)>& chosen) {
  tree.ForEachFile([&](TreeItem*, size_t i) { tree.ClickRowCheck(i, chosen(tree.Files()[i])); });
}

// "337 files written, 3 of them damaged, 2 not written: 300 intact, 34 partly
// or wholly overwritten, 3 of unknown state". Every file whose bytes were all
// written counts as written, damaged ones included; the states are theirs.
std::string StateLine(const RecoverySummary& sum) {
  const uint64_t written = sum.written + sum.damaged;
  std::string line = std::to_string(written) + " files written";
  if (sum.damaged) line += ", " + std::to_string(sum.damaged) + " of them damaged";
  if (sum.failed) line += ", " + std::to_string(sum.failed) + " not written";
  if (!written) return line;
  line += ": " + std::to_string(sum.WrittenIn(FileState::kIntact)) + " intact, " +
          std::to_string(sum.WrittenIn(FileState::kPartlyOverwritten) + sum.WrittenIn(FileState::kOverwritten)) +
          " partly or wholly overwritten";
  if (uint64_t unknown = sum.WrittenIn(FileState::kUnknown)) line += ", " + std::to_string(unknown) + " of unknown state";
  return line;
}

namespace {

// The target folder: refused on the scanned drive, made when missing.
int PrepareTarget(const Options& o, const DriveInfo& drive) {
  std::string why;
  if (TargetOnScannedDrive(drive, o.to, &why)) return Fail("target refused: " + why);
  std::error_code ec;
  fs::create_directories(o.to, ec);
  if (!fs::is_directory(o.to, ec)) return Fail(o.to + ": cannot create the target folder");
  if (::access(o.to.c_str(), W_OK | X_OK) != 0) return Fail(o.to + ": target folder not writable: " + std::strerror(errno));
  return 0;
}

// Writes the chosen files of a scan of drive `letter`; scanStopped: a kept
// scan that did not run to its end (the result is then not complete).
int RecoverScan(const Options& o, ScanContext& scan, char letter, bool scanStopped);

}  // namespace

int CmdRecover(const Options& o) {
  if (o.to.empty()) return Fail("recover needs --to DIR", kExitUsage);
  // The writing thread is made while the source is looked at and scanned
  // (or, when no thread can be started now, at the first file).
  std::future<void> writerReady;
  try {
    writerReady = std::async(std::launch::async, OutputFile::ReadyLaterWrites);
  } catch (const std::system_error&) {
  }
  char letter = 0;
  if (!o.from.empty()) {
    // A kept scan: its source is read again once it is known to be the
    // scanned volume.
    LoadedScan loaded;
    if (int rc = LoadKeptScan(o.from, &loaded)) return rc;
    if (!loaded.progress.complete)
      std::fprintf(stderr, "tavrin-cli: %s: the kept scan was stopped before its end: only what it found is "
                   "recovered\n",
                   TerminalText(o.from).c_str());
    if (int rc = BindKeptScan(o, loaded, &letter)) return rc;
    if (int rc = PrepareTarget(o, *Drives().Find(letter))) return rc;
    return RecoverScan(o, *loaded.scan, letter, !loaded.progress.complete);
  }
  if (int rc = PrepareSource(o, &letter)) return rc;
  const DriveInfo* drive = Drives().Find(letter);
  if (!drive) return Fail("no drive " + std::string(1, letter));
  if (int rc = PrepareTarget(o, *drive)) return rc;
  bool interrupted = false;
  ScanContext scan(letter, o.mode);
  // The recovery reads every chosen file and names what it cannot read.
  scan.m_checkFoundBytes = false;
  if (int rc = RunScan(scan, o, &interrupted)) return rc;
  if (interrupted) return Fail("scan stopped: nothing recovered", kExitInterrupted);
  return RecoverScan(o, scan, letter, false);
}

namespace {

int RecoverScan(const Options& o, ScanContext& scan, char letter, bool scanStopped) {
  const DriveInfo* drive = Drives().Find(letter);
  const TargetGuard guard = GuardFor(*drive);
  ResultTree tree;
  tree.Build(scan);
  CheckChosen(tree, Chooser(o));
  if (g_interrupted.load()) return Fail("stopped before the recovery began: nothing recovered", kExitInterrupted);

  std::string folder = RecoveryFolder(o.to, letter);
  RecoveryWalk walk(tree, folder);
  walk.m_guard = &guard;
  walk.m_source = SourceOf(*drive);
  // Bad areas met while writing become problems of the scan, after it.
  walk.m_scan = &scan;
  // Only files not written whole are kept; the JSON report is streamed.
  walk.m_keepAll = false;
  walk.m_digestsLater = true;  // stopped through m_stop
  cli::TerminalProgress progress(!o.json && isatty(STDERR_FILENO));
  WatchForStop(&progress);
  static char buffer[1 << 20];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  if (o.json)
    std::printf("{\"drive\": \"%c\", \"filesystem\": %s, \"partition\": %d, \"resultKind\": %d, "
                "\"encryptedFiles\": %llu, \"recoveryFolder\": %s, \"files\": [",
                letter, JsonString(DriveFileSystem(letter)).c_str(), Drives().Find(letter)->partition, scan.m_resultKind,
                static_cast<unsigned long long>(scan.Results().m_encryptedFiles), JsonString(folder).c_str());
  size_t done = 0;
  walk.m_onFile = [&](const RecoveredFile& f) {
    ++done;
    if (done % 256 == 0) {
      progress.SetProgressRange(0, 0);
      progress.SetPercentText(std::to_string(done) + " files");
    }
    if (o.json) {
      WriteReport::Status st = f.report.status;
      // The digest of the bytes this run wrote, not of what the file holds
      // now: another writer may share the folder.
      const std::string& digest = f.sha256;
      // Paths as the report gives them: a row too deep names its folder.
      std::printf("%s\n  {%s, \"size\": %llu, \"expected\": %llu, "
                  "\"sha256\": %s, \"status\": \"%s\", \"state\": \"%s\"%s}",
                  done > 1 ? "," : "", RowPlaceJson(f, f.path).c_str(), static_cast<unsigned long long>(f.report.written),
                  static_cast<unsigned long long>(f.report.expected ? f.report.expected : f.size),
                  digest.empty() ? "null" : JsonString(digest).c_str(), WriteStatusText(st, f.kind),
                  f.report.unreadBytes ? "damaged" : FileStateName(f.state),
                  f.report.unreadBytes ? (", \"unread\": " + UnreadRangesJson(f.report)).c_str() : "");
    }
    return !progress.StopRequested() && !g_interrupted.load();
  };
  // Seen between the reads of one file too: a file of many gigabytes does
  // not hold a Ctrl-C up.
  walk.m_stop = [&] { return progress.StopRequested() || g_interrupted.load(); };
  if (!o.json) PrintProblemSummary(scan, o.verbose);
  // Where the problems met while writing begin in the kept list (they are
  // listed one by one; the summary counts them).
  const size_t problemsBefore = scan.Results().Problems().size();
  RecoverySummary sum = walk.Run();
  WatchForStop(nullptr);
  progress.Finish();
  // Both the stop and the bad areas met are the walk's word: the summary.
  const bool stopped = sum.stopped;

  if (o.json) {
    std::string refused;
    for (const RefusedFolder& r : sum.refusedFolders)
      refused += std::string(refused.empty() ? "" : ", ") + "{\"path\": " + JsonString(r.path) +
                 ", \"why\": " + JsonString(r.why) + "}";
    // The problems last: those met while writing are among them.
    std::printf("\n], \"written\": %llu, \"failed\": %llu, \"damaged\": %llu, \"states\": %s, "
                "\"refusedFolders\": [%s], \"report\": {\"csv\": %s, \"json\": %s, \"error\": %s}, "
                "\"problems\": %s, \"complete\": %s}\n",
                static_cast<unsigned long long>(sum.written), static_cast<unsigned long long>(sum.failed),
                static_cast<unsigned long long>(sum.damaged), StatesJson(sum).c_str(), refused.c_str(),
                sum.reportCsv.empty() ? "null" : JsonString(sum.reportCsv).c_str(),
                sum.reportJson.empty() ? "null" : JsonString(sum.reportJson).c_str(),
                sum.reportError.empty() ? "null" : JsonString(sum.reportError).c_str(), ProblemsJson(scan).c_str(),
                // Problems met by the scan (unreadable sectors) make the result not whole.
                stopped || scanStopped || scan.Results().ProblemCount() ? "false" : "true");
  } else {
    for (const RefusedFolder& r : sum.refusedFolders)
      std::printf("folder refused, its files not created: %s: %s\n", TerminalText(r.path).c_str(),
                  TerminalText(r.why).c_str());
    for (const RecoveredFile& f : sum.files) {
      const std::string unread =
          f.report.unreadBytes ? ", " + std::to_string(f.report.unreadBytes) + " unreadable, written as zeros" : "";
      std::printf("not recovered whole: %s (%s, %llu of %llu bytes written%s)%s%s\n", TerminalText(f.treePath).c_str(),
                  WriteStatusText(f.report.status, f.kind), static_cast<unsigned long long>(f.report.written),
                  static_cast<unsigned long long>(f.report.expected ? f.report.expected : f.size), unread.c_str(),
                  f.report.error || !f.refusal.empty() ? ": " : "",
                  f.refusal.empty() ? (f.report.error ? std::strerror(f.report.error) : "")
                                    : TerminalText(f.refusal).c_str());
    }
    std::printf("%llu of %llu files written (%s) into %s\n", static_cast<unsigned long long>(sum.written + sum.damaged),
                static_cast<unsigned long long>(sum.written + sum.failed + sum.damaged),
                SizeTextEnglish(sum.bytes).c_str(), TerminalText(folder).c_str());
    if (sum.failed)
      std::printf("%llu files could not be recovered whole (see above)\n", static_cast<unsigned long long>(sum.failed));
    if (sum.damaged)
      std::printf("%llu files were written whole but are damaged (see above)\n",
                  static_cast<unsigned long long>(sum.damaged));
    if (stopped) std::printf("recovery stopped before the end\n");
    if (!sum.reportCsv.empty() || !sum.reportJson.empty())
      std::printf("report: %s%s%s\n", TerminalText(sum.reportCsv).c_str(),
                  sum.reportCsv.empty() || sum.reportJson.empty() ? "" : ", ", TerminalText(sum.reportJson).c_str());
    if (!sum.reportError.empty()) std::printf("report not written whole: %s\n", TerminalText(sum.reportError).c_str());
    std::printf("%s\n", StateLine(sum).c_str());
    // Bad areas met only while writing: named like the scan's, and the
    // result is not whole.
    const ScanResults& r = scan.Results();
    for (size_t i = problemsBefore; i < r.Problems().size(); ++i)
      std::fprintf(stderr, "tavrin-cli: %s: %s\n", TerminalText(r.Problems()[i].where).c_str(),
                   TerminalText(r.Problems()[i].what).c_str());
    if (sum.problemsMet)
      std::printf("%llu more unreadable areas met while recovering: the recovery is not complete\n",
                  static_cast<unsigned long long>(sum.problemsMet));
  }
  std::fflush(stdout);
  if (stopped) return kExitInterrupted;
  return sum.failed || sum.damaged ? kExitIncomplete : kExitOk;
}

}  // namespace

}  // namespace tavrin::cli
