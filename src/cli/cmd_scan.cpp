// tavrin-cli scan: the listing of every file found, from the volume or from a
// kept scan.
#include "cli/cli_common.h"

#include <cstdio>
#include <map>

#include "app/recovery_report.h"
#include "app/result_tree.h"
#include "cli/cli_output.h"
#include "cli/cli_scan_file.h"
#include "platform/drive_table.h"
#include "platform/text.h"

namespace tavrin::cli {

namespace {

// What the listing says of the scanned drive.
struct ListedDrive {
  char letter;
  std::string fileSystem;
  int partition;
};

int ListScan(const Options& o, ScanContext& scan, const ListedDrive& drive, bool interrupted) {
  ResultTree tree;
  tree.Build(scan);
  interrupted = interrupted || g_interrupted.load();
  static char buffer[1 << 20];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  size_t count;
  const auto chosen = Chooser(o);
  const std::map<size_t, std::string> sameAs = SameAsPaths(tree);
  auto sameAsOf = [&](const FoundFile& f) {
    auto it = f.sameAs == kNoFile ? sameAs.end() : sameAs.find(f.sameAs);
    return it == sameAs.end() ? std::string() : it->second;
  };
  if (o.json) {
    std::printf("{\"drive\": \"%c\", \"filesystem\": %s, \"partition\": %d, \"resultKind\": %d, \"complete\": %s, "
                "\"problems\": %s, \"encryptedFiles\": %llu, \"files\": [",
                drive.letter, JsonString(drive.fileSystem).c_str(), drive.partition, scan.m_resultKind,
                interrupted || scan.Results().ProblemCount() ? "false" : "true", ProblemsJson(scan).c_str(),
                static_cast<unsigned long long>(scan.Results().m_encryptedFiles));
    bool first = true;
    // Each folder named once, by id: a listing grows with its files, not
    // with depth x files.
    ReportFolders folders;
    std::vector<ReportFolder> fresh;
    count = ForEachListed(tree, chosen, [&](const Listed& l) {
      std::string line = first ? "\n  " : ",\n  ";
      first = false;
      fresh.clear();
      const ListedPlace place{l.dirWhole, folders.IdOf(l.item, &fresh), &fresh};
      line += ListedFileJson(*l.file, *l.dir + "/" + l.file->name, sameAsOf(*l.file), &place);
      std::fwrite(line.data(), 1, line.size(), stdout);
    });
    std::printf("\n]}\n");
  } else {
    // One folder's files come one after another: its path is made safe for
    // the terminal once.
    std::string dirText;
    count = ForEachListed(tree, chosen, [&](const Listed& l) {
      if (l.newDir) dirText = TerminalText(*l.dir);
      // Who took the clusters, or which deleted file a carved one is, after
      // the path: a person reads it, a script takes --json.
      std::string tail;
      // An unknown FAT file's run names another deleted file whose bytes it
      // may hold; an overwritten one, the live file that took its clusters.
      if (!l.file->overwrittenBy.empty())
        tail = std::string(l.file->kind == FileKind::kFat && l.file->state == FileState::kUnknown
                               ? "  (may hold bytes of "
                               : "  (overwritten by ") +
               TerminalText(l.file->overwrittenBy) + ")";
      if (const std::string twin = sameAsOf(*l.file); !twin.empty()) tail = "  (same as " + TerminalText(twin) + ")";
      const std::string modified = ListedTime(l.file->modified);
      std::printf("%12llu  %-19s  %-18s  %s/%s%s\n", static_cast<unsigned long long>(l.file->size),
                  modified.empty() ? "-" : modified.c_str(), ListedStateName(*l.file), dirText.c_str(),
                  TerminalText(l.file->name).c_str(), tail.c_str());
    });
  }
  std::fflush(stdout);
  if (!o.json) PrintProblemSummary(scan, o.verbose);
  if (!o.json)
    std::fprintf(stderr, "%zu files found on %c: (%s)%s\n", count, drive.letter, drive.fileSystem.c_str(),
                 interrupted ? ", scan stopped: the list is partial" : "");
  return interrupted ? kExitInterrupted : kExitOk;
}

// scan --from FILE: the kept scan's listing, the volume never read.
int ListKeptScan(const Options& o) {
  LoadedScan loaded;
  if (int rc = LoadKeptScan(o.from, &loaded)) return rc;
  if (o.verbose)
    for (const ScanProblem& p : loaded.scan->Results().Problems())
      std::fprintf(stderr, "%s: %s\n", TerminalText(p.where).c_str(), TerminalText(p.what).c_str());
  if (!loaded.progress.complete && !o.json) {
    const ScanProgressState& p = loaded.progress;
    const std::string where =
        p.checkpoint && p.unitsTotal
            ? " in its signature scan, at unit " + std::to_string(p.resumeUnit) + " of " + std::to_string(p.unitsTotal) +
                  " (" + std::to_string(p.resumeUnit * 100 / p.unitsTotal) + "%)"
            : "";
    std::fprintf(stderr, "tavrin-cli: %s: the kept scan was stopped before its end%s (tavrin-cli scan --resume goes "
                 "on with it)\n",
                 TerminalText(o.from).c_str(), where.c_str());
  }
  const int rc = ListScan(o, *loaded.scan,
                          {loaded.scan->Letter(), loaded.source.fileSystem, loaded.source.partition},
                          !loaded.progress.complete);
  // A stopped scan listed in full is not an interruption of this command.
  return rc == kExitInterrupted && !g_interrupted.load() ? kExitOk : rc;
}

// scan --resume FILE: the kept scan goes on where it stopped and is kept
// whole in FILE at its end.
int ResumeScan(const Options& o) {
  LoadedScan loaded;
  if (int rc = LoadKeptScan(o.resume, &loaded)) return rc;
  if (loaded.progress.complete) {
    std::fprintf(stderr, "tavrin-cli: %s: the kept scan is complete; nothing to go on with\n",
                 TerminalText(o.resume).c_str());
    return ListScan(o, *loaded.scan, {loaded.scan->Letter(), loaded.source.fileSystem, loaded.source.partition},
                    false);
  }
  char letter = 0;
  if (int rc = BindKeptScan(o, loaded, &letter)) return rc;
  ScanContext scan(letter, loaded.progress.mode);
  scan.m_resume = TakeResume(loaded);
  // Without a point to go on from (stopped before its first stretch, or a deleted-file scan)
  // the scan runs again from the start.
  Options run = o;
  run.mode = loaded.progress.mode;
  ScanFileKeeper keeper;
  if (int rc = StartKeeping(keeper, o.resume, letter, loaded.source.deepSearch, scan)) return rc;
  bool interrupted = false;
  if (int rc = RunScan(scan, run, &interrupted)) return rc;
  interrupted = interrupted || g_interrupted.load();
  if (int rc = FinishKeeping(keeper, o.resume, scan, interrupted)) return rc;
  return ListScan(o, scan, {letter, DriveFileSystem(letter), Drives().Find(letter)->partition}, interrupted);
}

}  // namespace

int CmdScan(const Options& o) {
  if (!o.from.empty()) return ListKeptScan(o);
  if (!o.resume.empty()) return ResumeScan(o);
  char letter = 0;
  if (int rc = PrepareSource(o, &letter)) return rc;
  bool interrupted = false;
  ScanContext scan(letter, o.mode);
  ScanFileKeeper keeper;
  if (!o.save.empty())
    if (int rc = StartKeeping(keeper, o.save, letter, o.deep, scan)) return rc;
  if (int rc = RunScan(scan, o, &interrupted)) return rc;
  interrupted = interrupted || g_interrupted.load();
  if (!o.save.empty())
    if (int rc = FinishKeeping(keeper, o.save, scan, interrupted)) return rc;
  return ListScan(o, scan, {letter, DriveFileSystem(letter), Drives().Find(letter)->partition}, interrupted);
}

}  // namespace tavrin::cli
