// What the commands of tavrin-cli share: options, exit codes, errors, the
// source's preparation and the scan run.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "app/result_tree.h"
#include "app/scan_context.h"
#include "core/reporter.h"
#include "platform/drive_table.h"

namespace tavrin::cli {

constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitIncomplete = 3;
constexpr int kExitInterrupted = 130;

// The reporter a Ctrl-C stops, and whether one came.
extern std::atomic<ScanReporter*> g_reporter;
extern std::atomic<bool> g_interrupted;
// --json: an error is a JSON document on standard output too.
extern bool g_jsonErrors;
// Makes r the reporter a stop signal stops (null: none); a signal that came
// before it stops it at once.
void WatchForStop(ScanReporter* r);

// Says msg on stderr (and as JSON with --json); returns code.
int Fail(const std::string& msg, int code = kExitError);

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
  bool deep = false;    // search every sector for lost volumes, not only the usual partition starts
  std::string to;
  std::string map;  // image: the map file (default: the image's name + ".map")
  std::string save;    // scan: keep the scan in this file
  std::string from;    // scan, recover: a kept scan instead of a scan of SOURCE
  std::string resume;  // scan: go on with this kept scan
  std::string source;
};

// --state's value as a bit; 0 when it names no state.
unsigned StateBit(const std::string& text);
// The files --match and --state choose.
std::function<bool(const FoundFile&)> Chooser(const Options& o);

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

// How the drive table searches a source for lost volumes (--deep), with a
// percentage on a terminal and Ctrl-C to stop.
void SetVolumeSearch(bool deep);
// The partitions of a disk image, for the message that asks to choose one.
std::string PartitionList(const DriveInfo& d);
// Puts SOURCE in the drive table and checks that it can be read; *letter is
// the drive to scan. Non-zero: the exit status.
int PrepareSource(const Options& o, char* letter);
// Runs the scan with a progress bar; non-zero: the exit status.
int RunScan(ScanContext& scan, const Options& o, bool* interrupted);
// The problems met, on stderr.
void PrintProblemSummary(const ScanContext& scan, bool verbose);
std::string ProblemsJson(const ScanContext& scan);

// --save, --from and --resume: which commands take them, and not together.
// Non-zero: the exit status.
int CheckScanFileOptions(const Options& o);

int CmdDrives(const Options& o, const std::vector<std::string>& images);
int CmdScan(const Options& o);
int CmdRecover(const Options& o);
int CmdImage(const Options& o);

}  // namespace tavrin::cli
