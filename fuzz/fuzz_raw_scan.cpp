// The signature scan over a row of sectors: every recogniser sees the input,
// FAT directory clusters among it become lost folders, and completed files are
// read back.
#include "carve/raw_scanner.h"
#include "fuzz_common.h"
#include "volume/volume_access.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 512) return 0;
  ResetScanState();
  g_resultKind = kResultOther;
  auto* access = MakeKept<CRawVolumeAccess>(fuzz::SourceOf(data, size));
  g_volumeAccess = access;
  CRawScanner scanner(access);
  fuzz::QuietReporter reporter;
  scanner.RunScan(&reporter);
  int previews = 0;
  for (CBaseFile* f : scanner.m_carve.m_completed)
    if (previews++ < 6) fuzz::Preview(*f);
  fuzz::BuildTree();
  ResetScanState();
  return 0;
}
