// The scan thread's frame: picks the engine of the chosen drive from the
// registry, runs its walk and, where the mode or the engine asks for it, the
// signature scan of free space; reports through a ScanReporter.
#pragma once

#include "app/scan_context.h"
#include "core/reporter.h"

namespace tavrin {

// Runs a whole scan of scan.Letter() in scan.Mode() on the calling thread,
// into scan (emptied first). When it finishes and no stop was requested,
// calls dlg->EndOk() -- also when the volume could not be read at all, in
// which case scan.m_error holds the reason for the user (show it after the
// dialog ends). Returns 0.
int ScanThreadProc(ScanReporter* dlg, ScanContext& scan);

// Points each carved file that starts at the first cluster of a file the
// file system listed at that file (FoundFile::sameAs), so the user sees which
// deleted file a carved one is.
void LinkCarvedToDeleted(ScanResults& results);

}  // namespace tavrin
