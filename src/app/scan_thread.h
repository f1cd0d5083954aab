// The scan thread's frame: decides what runs on the chosen drive (NTFS harvest,
// FAT32 tree, signature scan) and reports through a ScanReporter.
#pragma once

#include "app/progress.h"

namespace tavrin {

// Runs a whole scan of drive g_driveLetter in mode g_recoveryMode on the
// calling thread. Empties the result tables first. When it finishes and no
// stop was requested, calls dlg->EndOk(). Returns 0. A volume that cannot be
// opened at all leaves its reason in g_scanError.
int ScanThreadProc(ScanReporter* dlg);

// The part of the scan for volumes that are not opened as NTFS, and the
// signature scan of NTFS volumes in universal recovery.
int DispatchScan(ScanReporter* dlg);

}  // namespace tavrin
