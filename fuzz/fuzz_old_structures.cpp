// Old file-system structures in free space: the input is a volume whose
// units are all free, offered to the search one by one (units of one sector
// or of eight, so records cut by a unit's end are joined), then the MFT tail
// search, the listing with its rebuilt tree, and a read-back of a few files.
// A bare MFT copy of the input goes through its own engine.
#include "fuzz_common.h"
#include "lost/bare_mft.h"
#include "lost/old_structures.h"
#include "volume/volume_access.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr uint32_t kSector = 512;
  if (size < kSector) return 0;
  auto source = fuzz::SourceOf(data, size);
  ScanContext scan('O', kModeUniversal);
  fuzz::QuietReporter reporter;
  {
    OldStructureSearch search(source, true);
    const uint32_t unit = (data[0] & 1) ? kSector : 8 * kSector;
    for (uint64_t at = 0; at + unit <= size; at += unit) search.ClaimUnit(data + at, unit, at);
    search.SearchMftTail(&reporter);
    CRawVolumeAccess access(source);
    search.ListFiles(scan.Results(), &access);
  }
  int previews = 0;
  for (const FoundFile& f : scan.Files())
    if (f.data && previews++ < 6) fuzz::ReadBack(*f.data);
  fuzz::BuildTree(scan);
  if (BareMftEngine().probe(*source, "")) {
    ScanContext mft('M', kModeDeleted);
    auto engine = BareMftEngine().make(source);
    std::string error;
    if (engine->Open(&error) == VolumeEngine::Opened::kYes) engine->Harvest(&reporter, mft.Results());
    for (const FoundFile& f : mft.Files())
      if (f.data && previews++ < 12) fuzz::ReadBack(*f.data);
    fuzz::BuildTree(mft);
  }
  return 0;
}
