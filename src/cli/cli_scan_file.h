// The command line's side of kept scans: --save while a scan runs, --from
// and --resume to read one back.
#pragma once

#include <chrono>
#include <string>

#include "app/scan_file.h"
#include "cli/cli_common.h"

namespace tavrin::cli {

// Reads FILE; non-zero (the exit status, after the message) when it cannot
// be used.
int LoadKeptScan(const std::string& file, LoadedScan* loaded);
// Puts the kept scan's source in the drive table (SOURCE, when given, is
// where it lies now; --letter names it) and binds the files to it after
// checking it is the scanned volume. Non-zero: the exit status.
int BindKeptScan(const Options& o, LoadedScan& loaded, char* letter);

// Keeps a scan in a file as it runs: a universal scan at every few seconds'
// stretch (each save costing at most a tenth of the time), every scan at its
// end.
class ScanKeeper {
 public:
  // Checks the place and reads the source's identity before the scan, and
  // hooks the stretches. Non-zero: the exit status.
  int Prepare(const std::string& path, char letter, bool deep, ScanContext& scan);
  // After the scan: the whole scan, complete unless interrupted. A stopped
  // universal scan keeps its last stretch (it resumes from there). Non-zero:
  // the exit status.
  int Finish(const ScanContext& scan, bool interrupted);

 private:
  void AtStretch(const ScanContext& scan, uint64_t unit, uint64_t units, const std::vector<uint64_t>& claimed);
  std::string m_path;
  ScanSourceIdentity m_source;
  std::chrono::steady_clock::time_point m_last;
  std::chrono::steady_clock::duration m_cost{};
  bool m_kept = false;    // a stretch was kept
  bool m_warned = false;  // a failed save was told
};

}  // namespace tavrin::cli
