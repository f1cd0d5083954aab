/*
 * Saves a universal scan's progress to disk while it runs and turns a loaded save back into a
 * resume point. Start writes a first checkpoint and hooks the scan's stretch callback. AtStretch
 * writes a checkpoint on the scan thread and hands the slow commit to one background thread.
 * Settle joins that thread and Finish writes the final state. TakeResume moves a loaded
 * checkpoint's tables into a Resume object.
 */
#include <algorithm>

#include "app/scan_file.h"

namespace tavrin {

std::shared_ptr<ScanContext::Resume> TakeResume(LoadedScan& loaded) {
  // Only an unfinished checkpoint past unit 0 can be resumed; anything else returns null and the
  // scan starts afresh.
  if (!loaded.scan || loaded.progress.complete || !loaded.progress.checkpoint || loaded.progress.resumeUnit == 0)
    return nullptr;
  auto resume = std::make_shared<ScanContext::Resume>();
  resume->unit = loaded.progress.resumeUnit;
  resume->claimed = std::move(loaded.progress.claimedUnits);
  resume->folders = std::move(loaded.scan->Results().Folders());
  resume->files = std::move(loaded.scan->Results().Files());
  // The moved-from tables are cleared so the loaded scan keeps no entries in an unspecified state.
  loaded.scan->Results().Files().clear();
  loaded.scan->Results().Folders().clear();
  return resume;
}

bool ScanFileKeeper::Start(const std::string& path, const ScanSourceIdentity& source, ScanContext& scan,
                           std::string* error) {
  m_path = path;
  m_source = source;
  m_resumable = false;
  // Other modes get no stretch callback; Finish writes their file once at the end.
  if (scan.Mode() != kModeUniversal) return true;
  if (scan.m_resume) {
    // The kept file already says where the scan goes on from.
    m_resumable = true;
  } else {
    ScanProgressState start;
    start.mode = scan.Mode();
    start.checkpoint = true;
    ScanContext empty(scan.Letter(), scan.Mode());
    // Writing a checkpoint at once means an interrupted scan already has a file on disk, which
    // Finish then leaves as it stands.
    if (!SaveScan(path, empty, m_source, start, nullptr, error)) return false;
    m_resumable = true;
  }
  m_last = std::chrono::steady_clock::now();
  m_lastUnit = scan.m_resume ? scan.m_resume->unit : 0;
  // The callback holds this and scan by reference, so the keeper must outlive every stretch the
  // scan reports.
  scan.m_onStretch = [this, &scan](uint64_t unit, uint64_t units, const std::vector<uint64_t>& claimed) {
    AtStretch(scan, unit, units, claimed);
  };
  return true;
}

// Joins a running commit before the members its thread writes are destroyed.
ScanFileKeeper::~ScanFileKeeper() { Settle(); }

void ScanFileKeeper::Settle() {
  if (m_committer.joinable()) m_committer.join();
  // A commit error is kept only when no write error came first.
  if (!m_commitError.empty() && m_stretchError.empty()) m_stretchError = m_commitError;
}

void ScanFileKeeper::AtStretch(const ScanContext& scan, uint64_t unit, uint64_t units,
                               const std::vector<uint64_t>& claimed) {
  const auto now = std::chrono::steady_clock::now();
  // min keeps the difference at 0 when unit is behind m_lastUnit: 300 after 500 gives 0 rather
  // than a wrapped huge value.
  const bool due = now - m_last >= kKeepEvery || unit - std::min(unit, m_lastUnit) >= units / kKeepShare;
  // A file still on its way to the disk: this stretch is passed over rather
  // than the scan held up.
  if (!due || now - m_last < m_cost * kCostShare || m_committing.load()) return;
  m_lastUnit = unit;
  ScanProgressState p;
  p.mode = scan.Mode();
  p.resumeUnit = unit;
  p.unitsTotal = units;
  p.checkpoint = true;
  p.claimedUnits = claimed;
  // The file is written here, between stretches; flushing it to the disk
  // (the slow part) and the rename happen meanwhile on another thread, one
  // at a time.
  Settle();
  PendingScanFile pending;
  std::string error;
  if (!WriteScanFile(m_path, scan, m_source, p, nullptr, false, &pending, &error)) {
    if (m_stretchError.empty()) m_stretchError = error;
  } else {
    // Set before the thread starts, so a stretch arriving meanwhile already sees a commit in
    // flight.
    m_committing = true;
    m_committer = std::thread([this, pending]() mutable {
      std::string why;
      if (!CommitScanFile(pending, &why)) m_commitError = why;
      m_committing = false;
    });
  }
  m_last = std::chrono::steady_clock::now();
  // m_cost measures only the write done on this thread, not the commit.
  m_cost = m_last - now;
}

bool ScanFileKeeper::Finish(const ScanContext& scan, bool interrupted, std::string* error) {
  Settle();
  // The last checkpoint stays on disk unchanged so the next run can go on from it.
  if (interrupted && m_resumable) return true;
  ScanProgressState p;
  p.mode = scan.Mode();
  p.complete = !interrupted;
  return SaveScan(m_path, scan, m_source, p, nullptr, error);
}

}  // namespace tavrin
