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
    results.AddProblem(ScanProblem{ScanProblem::kCorrupt, "map file", error, 0});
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
