// tavrin-cli: the scans and the recovery of the desktop program, for scripts,
// servers and tests.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/recovery.h"
#include "app/recovery_report.h"
#include "app/result_tree.h"
#include "app/scan_context.h"
#include "app/scan_thread.h"
#include "app/settings.h"
#include "cli/cli_output.h"
#include "platform/diag.h"
#include "platform/device_access.h"
#include "platform/drive_table.h"
#include "platform/sha256.h"
#include "platform/text.h"

namespace fs = std::filesystem;
using namespace tavrin;
using tavrin::cli::JsonString;
using tavrin::cli::TerminalText;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitIncomplete = 3;
constexpr int kExitInterrupted = 130;

std::atomic<ScanReporter*> g_reporter{nullptr};
std::atomic<bool> g_interrupted{false};
// --json: an error is a JSON document on standard output too.
bool g_jsonErrors = false;

void OnSigint(int) {
  if (g_interrupted.exchange(true)) {
    signal(SIGINT, SIG_DFL);
    raise(SIGINT);
    return;
  }
  if (ScanReporter* r = g_reporter.load()) r->m_stop.store(1);
}

void Usage(FILE* f) {
  std::fputs(
      "Usage:\n"
      "  tavrin-cli drives [--json] [IMAGE...]\n"
      "  tavrin-cli scan [--mode deleted|universal] [--letter X] [--partition N] [--match TEXT] [--state S]\n"
      "                  [--json] [--verbose] SOURCE\n"
      "  tavrin-cli recover [--mode deleted|universal] [--letter X] [--partition N] [--match TEXT] [--state S]\n"
      "                     [--json] [--verbose] --to DIR SOURCE\n"
      "\n"
      "SOURCE is a block device (/dev/sdb1) or an image file (raw, E01, qcow2, VHD/VHDX, VMDK);\n"
      "it is only ever read.\n"
      "  drives     list the drive table: letter, file system, size, path; with the partitions\n"
      "             of each IMAGE named\n"
      "  scan       list every deleted or lost file found, with its path in the result tree and\n"
      "             its state: intact, partly overwritten, overwritten or unknown\n"
      "  recover    write the files found into DIR/<X>盘恢复的文件/<tree path>, with a report of\n"
      "             every file beside them (恢复报告.csv, 恢复报告.json; an earlier one is kept\n"
      "             as 恢复报告 (1).csv, ...)\n"
      "Options:\n"
      "  --mode M      deleted (default): deleted-file recovery; universal: also carve free space\n"
      "  --letter X    drive letter used in names and paths (default: the drive table's)\n"
      "  --partition N scan partition N of a disk image (numbers as 'drives IMAGE' lists them;\n"
      "                0: the whole image, signature scan only)\n"
      "  --match TEXT  only files whose name contains TEXT (A-Z compared as a-z)\n"
      "  --state S     only files in state S: intact, partly (overwritten), overwritten or unknown;\n"
      "                give it again for more than one state\n"
      "  --owners      name the live file that overwrote each NTFS file also on volumes of a\n"
      "                million MFT records or more (below that it is always done)\n"
      "  --to DIR      target folder; refused when it lies on the scanned drive\n"
      "  --json        one JSON document on standard output\n"
      "  --verbose     every problem met on the volume, and the readers' diagnostic lines, on standard error\n"
      "  --codepage CP code page of FAT short names (default CP936)\n"
      "Exit status: 0 done, 1 error, 2 usage, 3 some files not recovered whole, 130 interrupted.\n",
      f);
}

int Fail(const std::string& msg, int code = kExitError) {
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

struct Options {
  std::string command;
  int mode = kModeDeleted;
  char letter = 0;
  int partition = -1;  // -1: not given
  bool json = false;
  bool verbose = false;
  std::optional<std::string> match;
  unsigned states = 0;  // bit per FileState; 0: every state
  bool owners = false;  // name overwriting files also on volumes of a million records or more
  std::string to;
  std::string source;
};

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

struct Listed {
  const std::string* dir;
  const FoundFile* file;
  bool newDir;  // the first file listed from *dir
};

// Calls fn for every chosen file of the tree, in tree order, without copying
// names.
template <typename Fn>
size_t ForEachListed(const ResultTree& tree, const std::function<bool(const FoundFile&)>& chosen, Fn fn) {
  size_t count = 0;
  const TreeItem* lastItem = nullptr;
  std::string dir;
  tree.ForEachFile([&](TreeItem* item, size_t i) {
    const FoundFile& f = tree.Files()[i];
    if (!chosen(f)) return;
    const bool newDir = item != lastItem;
    if (newDir) {
      dir = ResultTree::PathOf(item);
      lastItem = item;
    }
    fn(Listed{&dir, &f, newDir});
    ++count;
  });
  return count;
}

int CmdDrives(const Options& o, const std::vector<std::string>& images) {
  Drives().AddBlockDevices();
  for (const std::string& path : images) {
    int err = 0;
    if (!FdByteSource::Open(path, &err))
      return Fail(path + ": " + (err == ENODEV ? "not a block device or image file" : std::strerror(err)));
    if (!Drives().Add(path)) return Fail("no free drive letter for " + path);
  }
  if (o.json) {
    std::printf("[");
    bool first = true;
    for (const auto& d : Drives().All()) {
      std::printf("%s\n  {\"letter\": \"%c\", \"filesystem\": %s, \"size\": %llu, \"path\": %s, \"label\": %s, "
                  "\"removable\": %s, \"partition\": %d, \"offset\": %llu, \"container\": \"%s\"}",
                  first ? "" : ",", d.letter, JsonString(d.fsName).c_str(), static_cast<unsigned long long>(d.size),
                  JsonString(d.path).c_str(), JsonString(d.label).c_str(), d.removable ? "true" : "false", d.partition,
                  static_cast<unsigned long long>(d.offset), ContainerName(d.container));
      first = false;
    }
    std::printf("\n]\n");
    return kExitOk;
  }
  for (const auto& d : Drives().All()) {
    std::string where = d.path;
    if (d.partition) where += "  partition " + std::to_string(d.partition) + " at " + std::to_string(d.offset);
    else if (d.container != ContainerKind::kRaw) where += std::string("  (") + ContainerName(d.container) + ")";
    std::printf("%c:  %-8s %14llu  %s%s%s\n", d.letter, d.fsName.empty() ? "-" : TerminalText(d.fsName).c_str(),
                static_cast<unsigned long long>(d.size), TerminalText(where).c_str(), d.label.empty() ? "" : "  ",
                TerminalText(d.label).c_str());
  }
  for (const auto& d : Drives().All())
    if (!d.warning.empty()) std::fprintf(stderr, "tavrin-cli: %c: %s\n", d.letter, TerminalText(d.warning).c_str());
  return kExitOk;
}

// The partitions of a disk image, for the message that asks to choose one.
std::string PartitionList(const DriveInfo& d) {
  std::string text;
  for (const PartitionEntry& e : d.partitions) {
    char line[160];
    std::snprintf(line, sizeof line, "  %3d  start %14llu  size %14llu (%s)  %s\n", e.number,
                  static_cast<unsigned long long>(e.start), static_cast<unsigned long long>(e.size),
                  HumanSize(e.size).c_str(), e.fsName.c_str());
    text += line;
  }
  if (d.partitions.empty()) text = "  (the table lists no partitions)\n";
  return text;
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
  Drives().AddBlockDevices();
  *letter = Drives().Add(o.source, o.partition > 0 ? 0 : o.letter);
  if (!*letter) return Fail("no free drive letter for " + o.source + " (name one with --letter)");
  if (authorised) Drives().SetSource(*letter, authorised);
  const DriveInfo* whole = Drives().Find(*letter);
  std::string error;
  if (!OpenDriveSource(*whole, &error)) return Fail(error);  // a damaged container, before its partitions
  if (!whole->isImage && o.partition != 0) {
    // A whole disk device: its partitions are devices of their own.
    DriveInfo disk = *whole;
    PartitionTable table;
    VolumeHandle dev = OpenDriveSource(disk, &error);
    if (dev && ReadPartitionTable(dev, &table, &error) && !table.partitions.empty() && whole->fsName == "unknown") {
      disk.partitions = table.partitions;
      return Fail(o.source + " is a whole disk with a partition table; scan the device of one of its partitions " +
                      "(as 'tavrin-cli drives' lists them):\n" + PartitionList(disk) +
                      "(--partition 0 scans the whole disk for file signatures only)",
                  kExitUsage);
    }
    if (o.partition > 0) return Fail("--partition works on image files; name the partition's device instead", kExitUsage);
  }
  if (o.partition > 0) {
    const DriveInfo* part = Drives().FindPath(o.source, o.partition);
    if (!part) {
      return Fail(o.source + " has no partition " + std::to_string(o.partition) + ". Its partitions:\n" +
                      PartitionList(*whole),
                  kExitUsage);
    }
    *letter = o.letter ? Drives().Reletter(part->letter, o.letter) : part->letter;
  } else if (o.partition < 0 && !whole->partitionTable.empty()) {
    return Fail(o.source + " is a whole disk with a partition table (" + whole->fsName +
                    "); choose a partition with --partition N:\n" + PartitionList(*whole) +
                    "(--partition 0 scans the whole disk for file signatures only)",
                kExitUsage);
  }
  const DriveInfo* d = Drives().Find(*letter);
  VolumeHandle volume = OpenDriveSource(*d, &error);
  if (!volume) return Fail(error);
  if (volume->Size() < 512) return Fail(volume->Describe() + ": too small to hold a volume (" + std::to_string(volume->Size()) + " bytes)");
  if (!d->warning.empty()) std::fprintf(stderr, "tavrin-cli: warning: %s\n", TerminalText(d->warning).c_str());
  return kExitOk;
}

int RunScan(ScanContext& scan, const Options& o, bool* interrupted) {
  cli::TerminalProgress progress(!o.json && isatty(STDERR_FILENO));
  g_reporter = &progress;
  scan.m_findOwners = o.owners;
  ScanThreadProc(&progress, scan);
  g_reporter = nullptr;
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

std::string ProblemsJson(const ScanContext& scan) {
  std::string out = "[";
  for (const ScanProblem& p : scan.Results().Problems()) {
    if (out.size() > 1) out += ", ";
    out += "{\"where\": " + JsonString(p.where) + ", \"problem\": " + JsonString(p.what) + ", \"status\": \"" +
           (p.status == ScanProblem::kReadError ? "read error" : "corrupt") +
           "\", \"position\": " + (p.position ? std::to_string(p.position) : std::string("null")) + "}";
  }
  return out + "]";
}

int CmdScan(const Options& o) {
  char letter = 0;
  if (int rc = PrepareSource(o, &letter)) return rc;
  bool interrupted = false;
  ScanContext scan(letter, o.mode);
  if (int rc = RunScan(scan, o, &interrupted)) return rc;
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
                letter, JsonString(DriveFileSystem(letter)).c_str(), Drives().Find(letter)->partition, scan.m_resultKind,
                interrupted || scan.Results().ProblemCount() ? "false" : "true", ProblemsJson(scan).c_str(),
                static_cast<unsigned long long>(scan.Results().m_encryptedFiles));
    bool first = true;
    count = ForEachListed(tree, chosen, [&](const Listed& l) {
      std::string line = first ? "\n  " : ",\n  ";
      first = false;
      line += ListedFileJson(*l.file, *l.dir + "/" + l.file->name, sameAsOf(*l.file));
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
      if (!l.file->overwrittenBy.empty()) tail = "  (overwritten by " + TerminalText(l.file->overwrittenBy) + ")";
      if (const std::string twin = sameAsOf(*l.file); !twin.empty()) tail = "  (same as " + TerminalText(twin) + ")";
      const std::string modified = ListedTime(l.file->modified);
      std::printf("%12llu  %-19s  %-18s  %s/%s%s\n", static_cast<unsigned long long>(l.file->size),
                  modified.empty() ? "-" : modified.c_str(), FileStateName(l.file->state), dirText.c_str(),
                  TerminalText(l.file->name).c_str(), tail.c_str());
    });
  }
  std::fflush(stdout);
  if (!o.json) PrintProblemSummary(scan, o.verbose);
  if (!o.json)
    std::fprintf(stderr, "%zu files found on %c: (%s)%s\n", count, letter, DriveFileSystem(letter).c_str(),
                 interrupted ? ", scan stopped: the list is partial" : "");
  return interrupted ? kExitInterrupted : kExitOk;
}

// Ticks the chosen files; each ticked file's folder chain follows.
void CheckChosen(ResultTree& tree, const std::function<bool(const FoundFile&)>& chosen) {
  tree.ForEachFile([&](TreeItem*, size_t i) { tree.ClickRowCheck(i, chosen(tree.Files()[i])); });
}

// "120 files written: 100 intact, 20 partly or wholly overwritten, 3 of unknown state"
std::string StateLine(const RecoverySummary& sum) {
  std::string line = std::to_string(sum.written) + " files written";
  if (!sum.written) return line;
  line += ": " + std::to_string(sum.WrittenIn(FileState::kIntact)) + " intact, " +
          std::to_string(sum.WrittenIn(FileState::kPartlyOverwritten) + sum.WrittenIn(FileState::kOverwritten)) +
          " partly or wholly overwritten";
  if (uint64_t unknown = sum.WrittenIn(FileState::kUnknown)) line += ", " + std::to_string(unknown) + " of unknown state";
  return line;
}

int CmdRecover(const Options& o) {
  if (o.to.empty()) return Fail("recover needs --to DIR", kExitUsage);
  char letter = 0;
  if (int rc = PrepareSource(o, &letter)) return rc;
  std::string why;
  const DriveInfo* drive = Drives().Find(letter);
  if (!drive) return Fail("no drive " + std::string(1, letter));
  if (TargetOnScannedDrive(*drive, o.to, &why)) return Fail("target refused: " + why);
  const TargetGuard guard = GuardFor(*drive);
  std::error_code ec;
  fs::create_directories(o.to, ec);
  if (!fs::is_directory(o.to, ec)) return Fail(o.to + ": cannot create the target folder");
  if (::access(o.to.c_str(), W_OK | X_OK) != 0) return Fail(o.to + ": target folder not writable: " + std::strerror(errno));

  bool interrupted = false;
  ScanContext scan(letter, o.mode);
  if (int rc = RunScan(scan, o, &interrupted)) return rc;
  if (interrupted) return Fail("scan stopped: nothing recovered", kExitInterrupted);
  ResultTree tree;
  tree.Build(scan);
  CheckChosen(tree, Chooser(o));
  if (g_interrupted.load()) return Fail("stopped before the recovery began: nothing recovered", kExitInterrupted);

  std::string folder = RecoveryFolder(o.to, letter);
  RecoveryWalk walk(tree, folder);
  walk.m_guard = &guard;
  walk.m_source = SourceOf(*drive);
  // Only files not written whole are kept; the JSON report is streamed.
  walk.m_keepAll = false;
  cli::TerminalProgress progress(!o.json && isatty(STDERR_FILENO));
  g_reporter = &progress;
  static char buffer[1 << 20];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  if (o.json)
    std::printf("{\"drive\": \"%c\", \"filesystem\": %s, \"partition\": %d, \"resultKind\": %d, "
                "\"problems\": %s, \"encryptedFiles\": %llu, \"recoveryFolder\": %s, \"files\": [",
                letter, JsonString(DriveFileSystem(letter)).c_str(), Drives().Find(letter)->partition, scan.m_resultKind,
                ProblemsJson(scan).c_str(), static_cast<unsigned long long>(scan.Results().m_encryptedFiles),
                JsonString(folder).c_str());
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
      std::printf("%s\n  {\"path\": %s, \"treePath\": %s, \"name\": %s, \"size\": %llu, \"expected\": %llu, "
                  "\"sha256\": %s, \"status\": \"%s\", \"state\": \"%s\"}",
                  done > 1 ? "," : "", JsonString(f.path).c_str(), JsonString(f.treePath).c_str(),
                  JsonString(f.name).c_str(), static_cast<unsigned long long>(f.report.written),
                  static_cast<unsigned long long>(f.report.expected ? f.report.expected : f.size),
                  digest.empty() ? "null" : JsonString(digest).c_str(), WriteStatusText(st), FileStateName(f.state));
    }
    return !progress.StopRequested() && !g_interrupted.load();
  };
  if (!o.json) PrintProblemSummary(scan, o.verbose);
  RecoverySummary sum = walk.Run();
  g_reporter = nullptr;
  progress.Finish();
  bool stopped = progress.StopRequested() || g_interrupted.load();

  if (o.json) {
    std::string refused;
    for (const RefusedFolder& r : sum.refusedFolders)
      refused += std::string(refused.empty() ? "" : ", ") + "{\"path\": " + JsonString(r.path) +
                 ", \"why\": " + JsonString(r.why) + "}";
    std::printf("\n], \"written\": %llu, \"failed\": %llu, \"damaged\": %llu, \"states\": %s, "
                "\"refusedFolders\": [%s], \"report\": {\"csv\": %s, \"json\": %s, \"error\": %s}, "
                "\"complete\": %s}\n",
                static_cast<unsigned long long>(sum.written), static_cast<unsigned long long>(sum.failed),
                static_cast<unsigned long long>(sum.damaged), StatesJson(sum).c_str(), refused.c_str(),
                sum.reportCsv.empty() ? "null" : JsonString(sum.reportCsv).c_str(),
                sum.reportJson.empty() ? "null" : JsonString(sum.reportJson).c_str(),
                sum.reportError.empty() ? "null" : JsonString(sum.reportError).c_str(), stopped ? "false" : "true");
  } else {
    for (const RefusedFolder& r : sum.refusedFolders)
      std::printf("folder refused, its files not created: %s: %s\n", TerminalText(r.path).c_str(),
                  TerminalText(r.why).c_str());
    for (const RecoveredFile& f : sum.files) {
      std::printf("not recovered whole: %s (%s, %llu of %llu bytes written)%s%s\n", TerminalText(f.treePath).c_str(),
                  WriteStatusText(f.report.status), static_cast<unsigned long long>(f.report.written),
                  static_cast<unsigned long long>(f.report.expected ? f.report.expected : f.size),
                  f.report.error || !f.refusal.empty() ? ": " : "",
                  f.refusal.empty() ? (f.report.error ? std::strerror(f.report.error) : "")
                                    : TerminalText(f.refusal).c_str());
    }
    std::printf("recovered %llu of %llu files (%llu bytes) into %s\n", static_cast<unsigned long long>(sum.written),
                static_cast<unsigned long long>(sum.written + sum.failed + sum.damaged),
                static_cast<unsigned long long>(sum.bytes), TerminalText(folder).c_str());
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
  }
  std::fflush(stdout);
  if (stopped) return kExitInterrupted;
  return sum.failed || sum.damaged ? kExitIncomplete : kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (argc < 2) {
    Usage(stderr);
    return kExitUsage;
  }
  o.command = argv[1];
  if (o.command == "--help" || o.command == "-h" || o.command == "help") {
    Usage(stdout);
    return kExitOk;
  }
  if (o.command == "--version") {
    std::printf("tavrin-cli 0.1.0\n");
    return kExitOk;
  }
  static const option kLong[] = {{"mode", required_argument, nullptr, 'm'},  {"letter", required_argument, nullptr, 'l'},
                                 {"json", no_argument, nullptr, 'j'},        {"verbose", no_argument, nullptr, 'v'},
                                 {"match", required_argument, nullptr, 'x'}, {"to", required_argument, nullptr, 't'},
                                 {"codepage", required_argument, nullptr, 'c'}, {"help", no_argument, nullptr, 'h'},
                                 {"partition", required_argument, nullptr, 'p'}, {"state", required_argument, nullptr, 's'},
                                 {"owners", no_argument, nullptr, 'o'}, {nullptr, 0, nullptr, 0}};
  // The desktop program's code page of FAT short names; --codepage overrides.
  SetAnsiCodePage(CodePageSetting());
  // Known before the options are read, so a usage error is JSON as well.
  for (int i = 2; i < argc; ++i) g_jsonErrors |= std::strcmp(argv[i], "--json") == 0;
  optind = 2;
  int c;
  while ((c = getopt_long(argc, argv, "", kLong, nullptr)) != -1) {
    switch (c) {
      case 'm':
        if (std::strcmp(optarg, "deleted") == 0) o.mode = kModeDeleted;
        else if (std::strcmp(optarg, "universal") == 0) o.mode = kModeUniversal;
        else return Fail(std::string("unknown mode '") + optarg + "' (deleted or universal)", kExitUsage);
        break;
      case 'l':
        if (std::strlen(optarg) != 1 || !std::isalpha(static_cast<unsigned char>(optarg[0])))
          return Fail("--letter takes one letter", kExitUsage);
        o.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(optarg[0])));
        break;
      case 'j': o.json = true; break;
      case 'o': o.owners = true; break;
      case 'v': o.verbose = true; break;
      case 'x': o.match = optarg; break;
      case 's': {
        unsigned bit = StateBit(optarg);
        if (!bit)
          return Fail(std::string("unknown state '") + optarg +
                          "' (intact, partly overwritten, overwritten or unknown; 'partly' is short for "
                          "partly overwritten)",
                      kExitUsage);
        o.states |= bit;
        break;
      }
      case 't': o.to = optarg; break;
      case 'c': SetAnsiCodePage(optarg); break;
      case 'p': {
        char* end = nullptr;
        errno = 0;
        long n = std::strtol(optarg, &end, 10);
        if (errno || !end || *end || end == optarg || n < 0 || n > 4096)
          return Fail(std::string("--partition takes a partition number as 'drives IMAGE' lists it, not '") + optarg + "'",
                      kExitUsage);
        o.partition = static_cast<int>(n);
        break;
      }
      case 'h': Usage(stdout); return kExitOk;
      default:
        Usage(stderr);
        return g_jsonErrors ? Fail("unknown option", kExitUsage) : kExitUsage;
    }
  }
  g_jsonErrors = o.json;
  if (o.verbose) SetDiagStream(stderr);
  signal(SIGINT, OnSigint);
  if (o.command == "drives") return CmdDrives(o, std::vector<std::string>(argv + optind, argv + argc));
  if (optind != argc - 1) {
    Usage(stderr);
    return kExitUsage;
  }
  o.source = argv[optind];
  if (o.command == "scan") return CmdScan(o);
  if (o.command == "recover") return CmdRecover(o);
  Usage(stderr);
  return kExitUsage;
}
