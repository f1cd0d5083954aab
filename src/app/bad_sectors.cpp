#include "app/bad_sectors.h"

#include <algorithm>

#include "platform/drive_table.h"
#include "platform/rescue_map.h"

namespace tavrin {

std::shared_ptr<RescueSource> PutRescueLayer(char letter, VolumeHandle volume, ScanResults& results) {
  auto rescue = std::make_shared<RescueSource>(std::move(volume));
  const DriveInfo* d = Drives().Find(letter);
  if (!d || !d->isImage || d->container != ContainerKind::kRaw) return rescue;
  const std::string mapPath = FindImageMap(d->path);
  if (mapPath.empty()) return rescue;
  const uint64_t offset = d->partition ? d->offset : 0;
  RescueMap map;
  bool exists = false;
  std::string error;
  if (!LoadRescueMap(mapPath, offset + rescue->Size(), &map, &exists, &error)) {
    results.AddProblem(ScanProblem{ScanProblem::kCorrupt, "map file", error, ScanProblem::kNoPosition});
    return rescue;
  }
  for (const ByteRange& r : map.Unread())
    if (r.end > offset) rescue->Map().Add(r.begin > offset ? r.begin - offset : 0, r.end - offset);
  return rescue;
}

namespace {
void AddRange(const ByteRange& r, uint64_t ss, const std::string& when, ScanResults& results) {
  const uint64_t first = r.begin / ss, last = (r.end - 1) / ss;
  const std::string where = "sector range " + std::to_string(first);
  const std::string what = "sectors " + std::to_string(first) + "-" + std::to_string(last) + " (" +
                           std::to_string(last - first + 1) + ") could not be read" + when;
  results.AddProblem(ScanProblem{ScanProblem::kReadError, where, what, r.begin});
}
}  // namespace

namespace {
constexpr uint64_t kSector = 512;

bool MayHoldOwnBytes(const FoundFile& f) {
  return f.kind != FileKind::kCarved && f.data && f.size && f.state != FileState::kOverwritten;
}

// False when a byte of the file could not be read. A file the source cannot
// prepare now is not judged here (the write-out says why).
bool ReadsWhole(FileData& data, std::vector<uint8_t>& buf, ScanReporter* dlg, uint64_t* done) {
  uint64_t size = 0;
  if (data.Prepare(&size) != FileData::Open::kOk) {
    data.Finish();
    return true;
  }
  bool whole = true;
  for (uint64_t at = 0; at < size && !dlg->StopRequested();) {
    // Holes hold no stored bytes to check.
    if (const uint64_t next = std::min(size, data.NextData(at)); next > at) {
      at = next;
      continue;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - at));
    const uint64_t badReads = UnreadableReadsOnThisThread();
    const size_t got = std::min(data.Read(at, buf.data(), want), want);
    *done += got;
    at += got;
    if (got == want) continue;
    // Only a read the source failed counts; a file that claims more than
    // the source holds is the write-out's to call partial.
    if (UnreadableReadsOnThisThread() == badReads) break;
    whole = false;
    // Read on past the bad sector, so every bad area under the file is
    // named by the scan (known bad sectors fail without a read).
    at = (at / kSector + 1) * kSector;
  }
  data.Finish();
  return whole;
}
}  // namespace

void CheckFoundBytes(ScanReporter* dlg, ScanResults& results, uint64_t sourceSize) {
  // Files that share clusters (or claim what a volume cannot hold) must not
  // make the check read the source over and over: at most twice its size
  // is read; files past that are not checked, and not called intact.
  const uint64_t budget = sourceSize > UINT64_MAX / 2 ? UINT64_MAX : sourceSize * 2;
  uint64_t total = 0, done = 0, spent = 0, unchecked = 0;
  for (const FoundFile& f : results.Files())
    if (MayHoldOwnBytes(f)) total = std::min(budget, total + std::min(f.size, budget));
  if (!total) return;
  dlg->SetCaption("正在校验找到的文件数据");
  dlg->SetProgressRange(0, 1000);
  std::vector<uint8_t> buf(1 << 20);
  // In the order the files lie on the source: reads go forward, and a
  // container's block (an E01 chunk) shared by neighbours is unpacked once.
  std::vector<size_t> order;
  for (size_t i = 0; i < results.Files().size(); ++i)
    if (MayHoldOwnBytes(results.Files()[i])) order.push_back(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return results.Files()[a].firstByte < results.Files()[b].firstByte; });
  for (size_t i : order) {
    if (dlg->StopRequested()) return;
    FoundFile& f = results.Files()[i];
    if (f.size > budget - spent) {
      ++unchecked;
      if (f.state == FileState::kIntact) f.state = FileState::kUnknown;
      continue;
    }
    spent += f.size;
    if (!ReadsWhole(*f.data, buf, dlg, &done) && !dlg->StopRequested()) {
      f.unreadAtScan = true;
      if (f.state == FileState::kIntact) f.state = FileState::kUnknown;
    }
    dlg->SetProgressPos(std::min<uint64_t>(1000, std::min(done, total) / std::max<uint64_t>(1, total / 1000)));
  }
  if (unchecked)
    results.AddProblem(ScanProblem{ScanProblem::kCorrupt, "file data",
                                   std::to_string(unchecked) +
                                       " files were not checked: the files found claim more than twice the bytes "
                                       "the source holds; their state is unknown",
                                   ScanProblem::kNoPosition});
}

void AddBadRangeProblems(std::shared_ptr<RescueSource> rescue, ScanContext& scan) {
  rescue->SetStop({});  // the scan's stop is the scan's only: later reads are the recovery's
  scan.m_rescue = std::move(rescue);
  scan.m_badRangesNamed.clear();
  AddBadRangesMetLater(scan, "");
}

void AddBadRangesMetLater(ScanContext& scan, const std::string& when) {
  if (!scan.m_rescue) return;
  const uint64_t ss = scan.m_rescue->SectorSize() ? scan.m_rescue->SectorSize() : 512;
  const std::vector<ByteRange> now = scan.m_rescue->Map().All();
  const std::vector<ByteRange>& before = scan.m_badRangesNamed;
  // Both lists are sorted and merged: what a range holds beyond the ranges
  // named before is new (a bad sector found beside a known area widens it).
  size_t k = 0;
  for (const ByteRange& r : now) {
    uint64_t at = r.begin;
    while (k < before.size() && before[k].end <= at) ++k;
    for (size_t j = k; j < before.size() && before[j].begin < r.end; ++j) {
      if (before[j].begin > at) AddRange({at, before[j].begin}, ss, when, scan.Results());
      at = std::max(at, before[j].end);
    }
    if (at < r.end) AddRange({at, r.end}, ss, when, scan.Results());
  }
  scan.m_badRangesNamed = now;
}

}  // namespace tavrin
