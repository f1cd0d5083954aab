#include "app/bad_sectors.h"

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

void AddBadRangeProblems(const RescueSource& rescue, ScanResults& results) {
  const uint64_t ss = rescue.SectorSize() ? rescue.SectorSize() : 512;
  for (const ByteRange& r : rescue.Map().All()) {
    const uint64_t first = r.begin / ss, last = (r.end - 1) / ss;
    const std::string where = "sector range " + std::to_string(first);
    const std::string what = "sectors " + std::to_string(first) + "-" + std::to_string(last) + " (" +
                             std::to_string(last - first + 1) + ") could not be read";
    results.AddProblem(ScanProblem{ScanProblem::kReadError, where, what, r.begin});
  }
}

}  // namespace tavrin
