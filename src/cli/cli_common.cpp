#include "cli/cli_common.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/recovery_report.h"
#include "app/scan_thread.h"
#include "app/size_text.h"
#include "cli/cli_output.h"
#include "platform/device_access.h"
#include "platform/text.h"

namespace tavrin::cli {

std::atomic<ScanReporter*> g_reporter{nullptr};
std::atomic<bool> g_interrupted{false};
// --json: an error is a JSON document on standard output too.
bool g_jsonErrors = false;

void WatchForStop(ScanReporter* r) {
  // Set before g_interrupted is read: a signal in between sees the reporter.
  g_reporter = r;
  if (r && g_interrupted.load()) r->m_stop.store(1);
}

int Fail(const std::string& msg, int code) {
  // Line by line: the breaks of a message with a list are ours to keep, and
  // each line is made safe for the terminal.
  std::string shown;
  for (size_t at = 0; at <= msg.size();) {
    size_t end = std::min(msg.find('\n', at), msg.size());
    shown += (at ? "\n" : "") + TerminalText(msg.substr(at, end - at));
    at = end + 1;
  }
  std::fprintf(stderr, "tavrin-cli: %s\n", shown.c_str());
  if (g_jsonErrors) {
    std::fflush(stdout);
    std::printf("{\"error\": %s}\n", JsonString(msg).c_str());
    std::fflush(stdout);
  }
  return code;
}

// --state's value as a bit; 0 when it names no state.
unsigned StateBit(const std::string& text) {
  if (text == "partly") return 1u << static_cast<unsigned>(FileState::kPartlyOverwritten);
  for (FileState s : kFileStates)
    if (text == FileStateName(s)) return 1u << static_cast<unsigned>(s);
  return 0;
}

// The files --match and --state choose.
std::function<bool(const FoundFile&)> Chooser(const Options& o) {
  std::string query = o.match ? LowerAscii(*o.match) : std::string();
  return [&o, query](const FoundFile& f) {
    if (o.states && !(o.states & (1u << static_cast<unsigned>(f.state)))) return false;
    return !o.match || LowerAscii(f.name).find(query) != std::string::npos;
  };
}

// The partitions of a disk image, for the message that asks to choose one.
std::string PartitionList(const DriveInfo& d) {
  std::string text;
  for (const PartitionEntry& e : d.partitions) {
    char line[160];
    std::snprintf(line, sizeof line, "  %3d  start %14llu  size %14llu (%s)  %s", e.number,
                  static_cast<unsigned long long>(e.start), static_cast<unsigned long long>(e.size),
                  SizeTextEnglish(e.size).c_str(), e.fsName.c_str());
    text += line;
    if (!e.label.empty()) text += "  " + TerminalText(e.label);
    if (e.found) text += "  (" + e.note + ")";
    text += "\n";
  }
  if (d.partitions.empty()) text = "  (the table lists no partitions)\n";
  return text;
}

void SetVolumeSearch(bool deep) {
  // A percentage on a terminal: the search of a large disk takes a while.
  std::function<void(uint64_t, uint64_t)> progress;
  if (isatty(STDERR_FILENO))
    progress = [last = -1](uint64_t done, uint64_t total) mutable {
      const int percent = total ? static_cast<int>(done * 100 / total) : 100;
      if (percent == last) return;
      last = percent;
      std::fprintf(stderr, "\rsearching for lost volumes: %3d%%\033[K", percent);
      if (percent >= 100) std::fprintf(stderr, "\r\033[K");
    };
  Drives().SetSearch(deep, &g_interrupted, std::move(progress));
}

// Puts SOURCE in the drive table, after the block devices so that it gets the
// letter `drives` gives it, and checks that it can be read.
int PrepareSource(const Options& o, char* letter) {
  int err = 0;
  VolumeHandle src = FdByteSource::Open(o.source, &err);
  VolumeHandle authorised;
  if (!src) {
    std::string msg = o.source + ": " + (err == ENODEV ? "not a block device or image file" : std::strerror(err));
    // A disk this user may not read: the system's disk service opens it
    // read-only once polkit has the user's consent, as in the window.
    DriveInfo asked;
    asked.path = o.source;
    if (NeedsAuthorisation(asked)) {
      std::fprintf(stderr, "tavrin-cli: %s: asking the disk service (UDisks2) to open it read-only...\n",
                   TerminalText(o.source).c_str());
      std::string why;
      authorised = OpenThroughHelper(o.source, &why);
      if (!authorised) return Fail(msg + "; the disk service did not open it either: " + why);
    }
    if (!authorised) {
      if (err == EACCES || err == EPERM) msg += " (reading a disk device needs root rights)";
      return Fail(msg);
    }
    src = authorised;
  }
  // A VMDK descriptor is a small text file; its size is checked once opened.
  if (src->Size() < 512 && DetectContainer(o.source) == ContainerKind::kRaw)
    return Fail(o.source + ": too small to hold a volume (" + std::to_string(src->Size()) + " bytes)");
  src.reset();
  const auto stopped = [] { return g_interrupted.load() ? Fail("stopped before the scan began", kExitInterrupted) : 0; };
  if (int rc = stopped()) return rc;
  Drives().AddBlockDevices();
  if (int rc = stopped()) return rc;
  SetVolumeSearch(o.deep);
  *letter = Drives().Add(o.source, o.partition > 0 ? 0 : o.letter);
  if (g_interrupted) return Fail("interrupted while searching " + o.source + " for volumes", kExitInterrupted);
  if (!*letter) return Fail("no free drive letter for " + o.source + " (name one with --letter)");
  if (authorised) Drives().SetSource(*letter, authorised);
  const DriveInfo* whole = Drives().Find(*letter);
  std::string error;
  if (!OpenDriveSource(*whole, &error)) return Fail(error);  // a damaged container, before its partitions
  // A table that lists partitions, or volumes found in a source that has no
  // file system of its own at its start: one of them is to be chosen.
  const bool choose = !whole->partitions.empty() && (!whole->partitionTable.empty() || whole->fsName == "unknown");
  if (o.partition > 0) {
    if (!Drives().FindPath(o.source, o.partition)) {
      return Fail(o.source + " has no partition " + std::to_string(o.partition) + ". Its partitions:\n" +
                      PartitionList(*whole),
                  kExitUsage);
    }
    // Its number reaches it whatever letters are left; --letter only names it.
    *letter = Drives().GiveLetter(o.source, o.partition, o.letter);
    if (!*letter) return Fail("no drive letter for partition " + std::to_string(o.partition) + " of " + o.source);
  } else if (o.partition < 0 && choose) {
    const std::string what = whole->partitionTable.empty()
                                 ? std::string("holds no partition table, but volumes were found inside it")
                                 : "is a whole disk with a partition table (" + whole->fsName + ")";
    return Fail(o.source + " " + what + "; choose a partition with --partition N:\n" + PartitionList(*whole) +
                    "(--partition 0 scans the whole disk for file signatures only)",
                kExitUsage);
  }
  const DriveInfo* d = Drives().Find(*letter);
  VolumeHandle volume = OpenDriveSource(*d, &error);
  if (!volume) return Fail(error);
  if (volume->Size() < 512) return Fail(volume->Describe() + ": too small to hold a volume (" + std::to_string(volume->Size()) + " bytes)");
  if (!d->warning.empty()) std::fprintf(stderr, "tavrin-cli: warning: %s\n", TerminalText(d->warning).c_str());
  return stopped();
}

int RunScan(ScanContext& scan, const Options& o, bool* interrupted) {
  cli::TerminalProgress progress(!o.json && isatty(STDERR_FILENO));
  WatchForStop(&progress);
  scan.m_findOwners = o.owners;
  ScanThreadProc(&progress, scan);
  WatchForStop(nullptr);
  progress.Finish();
  // A Ctrl-C between the reporter's phases (opening, building the tree)
  // counts as well: g_interrupted keeps it.
  *interrupted = progress.StopRequested() || g_interrupted.load();
  if (!scan.m_error.empty()) return Fail(scan.m_error);
  if (o.verbose) {
    for (const ScanProblem& p : scan.Results().Problems())
      std::fprintf(stderr, "%s: %s\n", TerminalText(p.where).c_str(), TerminalText(p.what).c_str());
  }
  if (o.mode == kModeDeleted && scan.m_engineName.empty())
    std::fprintf(stderr, "tavrin-cli: %c: no deleted-file reader for this volume (file system: %s): only the "
                 "signature scan ran\n",
                 scan.Letter(), TerminalText(DriveFileSystem(scan.Letter())).c_str());
  if (scan.m_looksFormatted)
    std::fprintf(stderr, "tavrin-cli: %c: the volume looks freshly formatted (next to nothing allocated, no deleted "
                 "files): universal recovery (--mode universal) searches its free space for the files it held "
                 "before\n",
                 scan.Letter());
  return kExitOk;
}

// What the scan found wrong with the volume, and what it holds but cannot
// recover: the result is then not complete, whatever was listed.
void PrintProblemSummary(const ScanContext& scan, bool verbose) {
  const ScanResults& r = scan.Results();
  // --verbose listed every one already; otherwise the first few, then the counts.
  constexpr size_t kListed = 10;
  if (!verbose) {
    for (size_t i = 0; i < r.Problems().size() && i < kListed; ++i)
      std::fprintf(stderr, "tavrin-cli: %s: %s\n", TerminalText(r.Problems()[i].where).c_str(),
                   TerminalText(r.Problems()[i].what).c_str());
    if (r.ProblemCount() > kListed)
      std::fprintf(stderr, "tavrin-cli: ... %llu more (--verbose lists them)\n",
                   static_cast<unsigned long long>(r.ProblemCount() - kListed));
  }
  if (r.ProblemCount() > 1 || verbose)
    for (const std::string& line : r.ProblemSummary()) std::fprintf(stderr, "tavrin-cli: %s\n", TerminalText(line).c_str());
  if (uint64_t n = scan.Results().m_encryptedFiles)
    std::fprintf(stderr, "tavrin-cli: %llu encrypted files not recovered\n", static_cast<unsigned long long>(n));
}

std::string ProblemsJson(const ScanContext& scan) { return ProblemsJson(scan.Results()); }

}  // namespace tavrin::cli
