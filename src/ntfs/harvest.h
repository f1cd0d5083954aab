// The NTFS deleted-file harvest: every MFT record from 16 on, directories kept
// as folders, records not in use kept as deleted files, then each file tied to
// its chain of folders.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "app/progress.h"

namespace tavrin {

class CNTFSVolume;

void HarvestNtfs(ScanReporter* dlg, CNTFSVolume* volume);
void MarkFolderChain(uint64_t parentRef);
// The volume's cluster allocation bitmap (the unnamed data of record 6);
// nothing when it cannot be read whole.
std::optional<std::vector<uint8_t>> LoadClusterBitmap(CNTFSVolume* volume);

}  // namespace tavrin
