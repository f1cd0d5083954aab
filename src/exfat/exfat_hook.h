// Temporary: lists an exFAT volume's deleted files in the shared scan state
// (g_folderMap / g_foundFiles, as the NTFS harvest fills them) and leaves a
// free-cluster access for the signature scan. To be replaced by the engine
// interface; nothing else depends on it.
#pragma once

#include "app/progress.h"

namespace tavrin {

// Throws VolumeOpenError when the drive is no usable exFAT volume.
void HarvestExfatIntoScanState(ScanReporter* dlg, char letter);

}  // namespace tavrin
