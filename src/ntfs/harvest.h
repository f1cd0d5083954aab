// The NTFS deleted-file harvest: every MFT record from 16 on, directories kept
// as folders, records not in use kept as deleted files, then each file tied to
// its chain of folders.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/reporter.h"
#include "core/scan_results.h"

namespace tavrin {

class CNTFSVolume;

// Lists the deleted files of the volume, with the folders that lead to them,
// into results. The volume must outlive the results (keep it there).
void HarvestNtfs(ScanReporter* dlg, CNTFSVolume* volume, ScanResults& results);
// The volume's cluster allocation bitmap (the unnamed data of record 6);
// nothing when it cannot be read whole.
std::optional<std::vector<uint8_t>> LoadClusterBitmap(CNTFSVolume* volume);

}  // namespace tavrin
