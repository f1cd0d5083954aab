// The scan thread's frame: decides what runs on the chosen drive (NTFS harvest,
// FAT32 tree, signature scan) and reports through a ScanReporter.
#pragma once

#include "app/progress.h"

namespace tavrin {

// Runs a whole scan of drive g_driveLetter in mode g_recoveryMode on the
// calling thread. Empties the result tables first. When it finishes and no
// stop was requested, calls dlg->EndOk() -- also when the volume could not be
// read at all, in which case g_scanError holds the reason for the user (show
// it after the dialog ends). Returns 0.
int ScanThreadProc(ScanReporter* dlg);

// The part of the scan for volumes that are not opened as NTFS, and the
// signature scan of NTFS volumes in universal recovery.
int DispatchScan(ScanReporter* dlg);

}  // namespace tavrin
