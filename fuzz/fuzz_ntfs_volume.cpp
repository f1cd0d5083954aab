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
  ResetScanState();
  Drives().AddSource(fuzz::SourceOf(data, size), "NTFS", 'F');
  g_driveLetter = 'F';
  // Universal mode adds the signature scan, slow per input: one in a few.
  g_recoveryMode = (data[size - 1] & 7) == 5 ? kModeUniversal : kModeDeleted;
  fuzz::QuietReporter reporter;
  ScanThreadProc(&reporter);
  size_t shown = 0;
  for (const FoundFile& f : g_foundFiles) {
    if (shown++ == 6) break;
    if (f.kind == FoundKind::kCarved && f.carved) {
      fuzz::Preview(*f.carved);
    } else {
      CDelFile file(static_cast<uint32_t>(f.record), f.sequence);
      fuzz::Preview(file);
      // The read-back through the file data, over the scan's volume.
      if (g_recoveryRecord) {
        NtfsFileData data(g_recoveryRecord->m_volume, f.record, f.sequence);
        uint64_t n = 0;
        if (data.Prepare(&n) == FileData::Open::kOk) {
          static std::vector<uint8_t> buf(65536);
          data.Read(0, buf.data(), static_cast<size_t>(std::min<uint64_t>(n, buf.size())));
        }
      }
    }
  }
  fuzz::BuildTree();
  ResetScanState();
  return 0;
}
