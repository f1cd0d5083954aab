// Kept scans on the command line: saving as the scan goes, loading, binding.
#include "cli/cli_scan_file.h"

#include <cstdio>

#include "app/scan_file.h"
#include "cli/cli_output.h"

namespace tavrin::cli {

// Counts the kept-scan options by adding bools, so at most one of --save, --from and --resume is
// allowed, each only with its commands. scan --from reads no volume and so takes no SOURCE, while
// recover --from may take one. A negative partition means --partition was not given; a kept scan
// carries its own partition.
int CheckScanFileOptions(const Options& o) {
  const int kept = !o.save.empty() + !o.from.empty() + !o.resume.empty();
  if (kept > 1) return Fail("--save, --from and --resume go one at a time", kExitUsage);
  if (!o.save.empty() && o.command != "scan") return Fail("--save goes with scan", kExitUsage);
  if (!o.resume.empty() && o.command != "scan") return Fail("--resume goes with scan", kExitUsage);
  if (!o.from.empty() && o.command != "scan" && o.command != "recover")
    return Fail("--from goes with scan or recover", kExitUsage);
  if (!o.from.empty() && o.command == "scan" && !o.source.empty())
    return Fail("scan --from reads no volume: no SOURCE", kExitUsage);
  if ((!o.from.empty() || !o.resume.empty()) && o.partition >= 0)
    return Fail("a kept scan names its partition: no --partition", kExitUsage);
  return 0;
}

// On failure Fail prints the error and its status is returned; 0 means loaded holds the scan.
int LoadKeptScan(const std::string& file, LoadedScan* loaded) {
  std::string error;
  if (!LoadScan(file, loaded, nullptr, &error)) return Fail(error);
  return 0;
}

// Works on a copy of the kept identity: SOURCE replaces only the path, and --letter overrides the
// recorded letter. The deep-search setting the scan was kept with is restored before the source is
// added, so the volume is searched as it was when scanned.
int BindKeptScan(const Options& o, LoadedScan& loaded, char* letter) {
  ScanSourceIdentity where = loaded.source;
  if (!o.source.empty()) where.path = o.source;
  std::string error;
  SetVolumeSearch(where.deepSearch);
  *letter = AddScanSource(where, o.letter ? o.letter : loaded.source.letter, &error);
  // The hint to name SOURCE appears only when none was given.
  if (!*letter) return Fail(error + (o.source.empty() ? " (name it after the options when it has moved)" : ""));
  if (!BindScan(loaded, *letter, &error)) return Fail(error);
  // Adding and binding read the volume, and a stop signal during that ends with the interrupted
  // status.
  if (g_interrupted.load()) return Fail("stopped before the volume was read", kExitInterrupted);
  return 0;
}

// The scan file is refused when it lies on the scanned drive. The source's identity is read before
// the scan starts, and the deep flag is stored with it; BindKeptScan later uses that flag for its
// volume search.
int StartKeeping(ScanFileKeeper& keeper, const std::string& path, char letter, bool deep, ScanContext& scan) {
  const DriveInfo* drive = Drives().Find(letter);
  if (!drive) return Fail(std::string("no drive ") + letter);
  std::string why;
  if (ScanFileOnScannedDrive(*drive, path, &why)) return Fail("scan file refused: " + why);
  std::string error;
  ScanSourceIdentity source;
  VolumeHandle volume = OpenDriveSource(*drive, &error);
  if (!volume || !ReadSourceIdentity(*drive, *volume, &source, &error)) return Fail(error);
  source.deepSearch = deep;
  if (!keeper.Start(path, source, scan, &error)) return Fail(error);
  return 0;
}

// A failed stretch is only a warning; Finish still tries to keep the whole scan. The resume hint
// appears only when the scan was stopped and the keeper reports it can be resumed.
int FinishKeeping(ScanFileKeeper& keeper, const std::string& path, const ScanContext& scan, bool interrupted) {
  if (!keeper.StretchError().empty())
    std::fprintf(stderr, "tavrin-cli: warning: the scan could not be kept as it went: %s\n",
                 TerminalText(keeper.StretchError()).c_str());
  std::string error;
  if (!keeper.Finish(scan, interrupted, &error)) return Fail(error);
  if (interrupted && keeper.Resumable())
    std::fprintf(stderr, "tavrin-cli: the scan is kept in %s; go on with: tavrin-cli scan --resume %s\n",
                 TerminalText(path).c_str(), TerminalText(path).c_str());
  return 0;
}

}  // namespace tavrin::cli
