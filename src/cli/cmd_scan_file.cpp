// Kept scans on the command line: saving as the scan goes, loading, binding.
#include "cli/cli_scan_file.h"

#include <cstdio>

#include "app/scan_file.h"
#include "cli/cli_output.h"

namespace tavrin::cli {

namespace {

// Between two saves at least this long, and ten times what the last one took.
constexpr auto kStretchEvery = std::chrono::seconds(3);
constexpr int kCostShare = 10;

}  // namespace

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

int LoadKeptScan(const std::string& file, LoadedScan* loaded) {
  std::string error;
  if (!LoadScan(file, loaded, nullptr, &error)) return Fail(error);
  return 0;
}

int BindKeptScan(const Options& o, LoadedScan& loaded, char* letter) {
  ScanSourceIdentity where = loaded.source;
  if (!o.source.empty()) where.path = o.source;
  std::string error;
  SetVolumeSearch(where.deepSearch);
  *letter = AddScanSource(where, o.letter ? o.letter : loaded.source.letter, &error);
  if (!*letter) return Fail(error + (o.source.empty() ? " (name it after the options when it has moved)" : ""));
  if (!BindScan(loaded, *letter, &error)) return Fail(error);
  if (g_interrupted.load()) return Fail("stopped before the volume was read", kExitInterrupted);
  return 0;
}

int ScanKeeper::Prepare(const std::string& path, char letter, bool deep, ScanContext& scan) {
  m_path = path;
  const DriveInfo* drive = Drives().Find(letter);
  if (!drive) return Fail(std::string("no drive ") + letter);
  std::string why;
  if (ScanFileOnScannedDrive(*drive, path, &why)) return Fail("scan file refused: " + why);
  std::string error;
  VolumeHandle volume = OpenDriveSource(*drive, &error);
  if (!volume || !ReadSourceIdentity(*drive, *volume, &m_source, &error)) return Fail(error);
  m_source.deepSearch = deep;
  if (scan.Mode() != kModeUniversal) return 0;
  // Kept from the first moment: a scan killed before its first stretch
  // starts again from the beginning.
  ScanProgressState start;
  start.mode = scan.Mode();
  start.checkpoint = true;
  if (scan.m_resume) {
    // A resumed scan's file already says where it goes on from.
    m_kept = true;
  } else {
    ScanContext empty(letter, scan.Mode());
    if (!SaveScan(path, empty, m_source, start, nullptr, &error)) return Fail(error);
    m_kept = true;
  }
  m_last = std::chrono::steady_clock::now();
  scan.m_onStretch = [this, &scan](uint64_t unit, uint64_t units, const std::vector<uint64_t>& claimed) {
    AtStretch(scan, unit, units, claimed);
  };
  return 0;
}

void ScanKeeper::AtStretch(const ScanContext& scan, uint64_t unit, uint64_t units,
                           const std::vector<uint64_t>& claimed) {
  const auto now = std::chrono::steady_clock::now();
  if (now - m_last < std::max<std::chrono::steady_clock::duration>(kStretchEvery, m_cost * kCostShare)) return;
  ScanProgressState p;
  p.mode = scan.Mode();
  p.resumeUnit = unit;
  p.unitsTotal = units;
  p.checkpoint = true;
  p.claimedUnits = claimed;
  std::string error;
  if (!SaveScan(m_path, scan, m_source, p, nullptr, &error) && !m_warned) {
    m_warned = true;
    std::fprintf(stderr, "tavrin-cli: warning: the scan could not be kept as it went: %s\n", TerminalText(error).c_str());
  }
  m_last = std::chrono::steady_clock::now();
  m_cost = m_last - now;
}

int ScanKeeper::Finish(const ScanContext& scan, bool interrupted) {
  if (interrupted && m_kept) {
    std::fprintf(stderr, "tavrin-cli: the scan is kept in %s; go on with: tavrin-cli scan --resume %s\n",
                 TerminalText(m_path).c_str(), TerminalText(m_path).c_str());
    return 0;
  }
  ScanProgressState p;
  p.mode = scan.Mode();
  p.complete = !interrupted;
  std::string error;
  if (!SaveScan(m_path, scan, m_source, p, nullptr, &error)) return Fail(error);
  return 0;
}

}  // namespace tavrin::cli
