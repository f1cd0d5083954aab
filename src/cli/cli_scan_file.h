// The command line's side of kept scans: --save while a scan runs, --from
// and --resume to read one back.
#pragma once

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

// --save and --resume: checks the place and reads the source's identity
// before the scan, and keeps the scan as it goes (ScanFileKeeper). Non-zero:
// the exit status.
int StartKeeping(ScanFileKeeper& keeper, const std::string& path, char letter, bool deep, ScanContext& scan);
// After the scan: kept whole, or at its last stretch when stopped.
int FinishKeeping(ScanFileKeeper& keeper, const std::string& path, const ScanContext& scan, bool interrupted);

}  // namespace tavrin::cli
