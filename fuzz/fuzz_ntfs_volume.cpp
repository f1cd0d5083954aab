// A whole NTFS image: the scan thread over it (deleted mode, or universal
// when the last byte is 5 mod 8), the result tree, and the preview and the
// file-data read-back of a few files.
#include "app/scan_thread.h"
#include "fuzz_common.h"
#include "ntfs/ntfs_file_data.h"
#include "ntfs/ntfs_volume.h"
#include "platform/drive_table.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 512) return 0;
  Drives().AddSource(fuzz::SourceOf(data, size), "NTFS", 'F');
  // Universal mode adds the signature scan, slow per input: one in a few.
  ScanContext scan('F', (data[size - 1] & 7) == 5 ? kModeUniversal : kModeDeleted);
  fuzz::QuietReporter reporter;
  ScanThreadProc(&reporter, scan);
  size_t shown = 0;
  for (const FoundFile& f : scan.Files()) {
    if (shown++ == 6) break;
    if (f.data) fuzz::ReadBack(*f.data);
  }
  fuzz::BuildTree(scan);
  return 0;
}
