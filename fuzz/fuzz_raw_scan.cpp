// The signature scan over a row of sectors: every recogniser sees the input,
// and completed files are listed and read back. Most inputs are fed sector by
// sector straight to the scanner's feed (the whole scan allocates a buffer
// sized for devices, slow per input); one in eight takes the whole scan, where
// FAT directory clusters among the sectors also become lost folders.
#include "carve/raw_scanner.h"
#include "fat/fat_entries.h"
#include "fuzz_common.h"
#include "volume/volume_access.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr uint32_t kSector = 512;
  if (size < kSector) return 0;
  ScanContext scan('R', kModeUniversal);
  scan.Results().m_signatureScanRan = true;
  auto* access = scan.Results().Keep(std::make_shared<CRawVolumeAccess>(fuzz::SourceOf(data, size)));
  if ((data[size - 1] & 7) == 5) {
    CRawScanner scanner(access, scan.Results());
    scanner.m_claimUnit = [](const uint8_t* d, uint32_t n, uint64_t u) { return IsDirectoryCluster(d, n, u); };
    fuzz::QuietReporter reporter;
    scanner.RunScan(&reporter);
  } else {
    // As the scan does with one buffered run: unit 0 is never scanned, and
    // each sector sees the bytes from its start to the end of the run.
    CRawScanner scanner(access, scan.Results());
    scanner.m_sectorSize = kSector;
    const uint64_t sectors = size / kSector;
    CarveState carve(kSector);
    carve.m_lastBufferedSector = sectors - 1;
    for (uint64_t s = 1; s < sectors; ++s)
      scanner.FeedSector(ByteSpan(data + s * kSector, sectors * kSector - s * kSector), carve, s);
    carve.EndPending();  // the end of the input cuts the pending file off
    for (auto& f : carve.m_completed) scanner.ClassifyCarvedFile(std::move(f));
  }
  int previews = 0;
  for (const FoundFile& f : scan.Files())
    if (f.data && previews++ < 6) fuzz::ReadBack(*f.data);
  fuzz::BuildTree(scan);
  return 0;
}
