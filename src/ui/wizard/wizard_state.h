// What the wizard's dialogs chose, and the scan it runs: the desktop program's
// own state. The engines never see it; they get the scan context handed in.
#pragma once

#include <memory>

#include "app/scan_context.h"

namespace tavrin {

extern char g_driveLetter;   // the drive dialog's choice, 0 until chosen
extern int g_recoveryMode;   // the mode dialog's choice

// The scan the progress dialog runs and the results window shows; null until
// a scan starts.
std::shared_ptr<ScanContext>& CurrentScan();
// A new scan of the chosen drive in the chosen mode, made current.
ScanContext& StartNewScan();

}  // namespace tavrin
