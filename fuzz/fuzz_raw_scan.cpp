// The signature scan over a row of sectors: every recogniser sees the input,
// and completed files are listed and read back. Most inputs are fed sector by
// sector straight to the scanner's feed (the whole scan allocates a buffer
// sized for devices, slow per input); one in eight takes the whole scan, where
// FAT directory clusters among the sectors also become lost folders.
#include "carve/raw_scanner.h"
#include "fuzz_common.h"
#include "volume/volume_access.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr uint32_t kSector = 512;
  if (size < kSector) return 0;
  ResetScanState();
  g_resultKind = kResultOther;
  auto* access = MakeKept<CRawVolumeAccess>(fuzz::SourceOf(data, size));
  g_volumeAccess = access;
  std::vector<CBaseFile*> completed;
  if ((data[size - 1] & 7) == 5) {
    CRawScanner scanner(access);
    fuzz::QuietReporter reporter;
    scanner.RunScan(&reporter);
  } else {
    // As the scan does with one buffered run: unit 0 is never scanned, and
    // each sector sees the bytes from its start to the end of the run.
    CRawScanner scanner(nullptr);
    scanner.m_sectorSize = kSector;
    const uint64_t sectors = size / kSector;
    CarveState carve(kSector);
    carve.m_lastBufferedSector = sectors - 1;
    for (uint64_t s = 1; s < sectors; ++s)
      scanner.FeedSector(ByteSpan(data + s * kSector, sectors * kSector - s * kSector), carve, s);
    carve.EndPending();  // the end of the input cuts the pending file off
    for (CBaseFile* f : carve.m_completed) scanner.ClassifyCarvedFile(f);
  }
  int previews = 0;
  for (const FoundFile& f : g_foundFiles)
    if (f.carved && previews++ < 6) fuzz::Preview(*f.carved);
  fuzz::BuildTree();
  ResetScanState();
  return 0;
}
