#include <algorithm>

#include "app/scan_file.h"

namespace tavrin {

bool ScanFileKeeper::Start(const std::string& path, const ScanSourceIdentity& source, ScanContext& scan,
                           std::string* error) {
  m_path = path;
  m_source = source;
  m_resumable = false;
  if (scan.Mode() != kModeUniversal) return true;
  if (scan.m_resume) {
    // The kept file already says where the scan goes on from.
    m_resumable = true;
  } else {
    ScanProgressState start;
    start.mode = scan.Mode();
    start.checkpoint = true;
    ScanContext empty(scan.Letter(), scan.Mode());
    if (!SaveScan(path, empty, m_source, start, nullptr, error)) return false;
    m_resumable = true;
  }
  m_last = std::chrono::steady_clock::now();
  scan.m_onStretch = [this, &scan](uint64_t unit, uint64_t units, const std::vector<uint64_t>& claimed) {
    AtStretch(scan, unit, units, claimed);
  };
  return true;
}

void ScanFileKeeper::AtStretch(const ScanContext& scan, uint64_t unit, uint64_t units,
                               const std::vector<uint64_t>& claimed) {
  const auto now = std::chrono::steady_clock::now();
  const std::chrono::steady_clock::duration wait = std::max<std::chrono::steady_clock::duration>(kKeepEvery, m_cost * kCostShare);
  if (now - m_last < wait) return;
  ScanProgressState p;
  p.mode = scan.Mode();
  p.resumeUnit = unit;
  p.unitsTotal = units;
  p.checkpoint = true;
  p.claimedUnits = claimed;
  std::string error;
  if (!SaveScan(m_path, scan, m_source, p, nullptr, &error) && m_stretchError.empty()) m_stretchError = error;
  m_last = std::chrono::steady_clock::now();
  m_cost = m_last - now;
}

bool ScanFileKeeper::Finish(const ScanContext& scan, bool interrupted, std::string* error) {
  if (interrupted && m_resumable) return true;
  ScanProgressState p;
  p.mode = scan.Mode();
  p.complete = !interrupted;
  return SaveScan(m_path, scan, m_source, p, nullptr, error);
}

}  // namespace tavrin
