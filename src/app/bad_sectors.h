// The rescue layer of one scan: every scan reads its volume through a
// RescueSource, and what stayed unreadable becomes the scan's problems.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/scan_context.h"
#include "core/reporter.h"
#include "core/scan_results.h"
#include "platform/rescue_source.h"

namespace tavrin {

// Puts the rescue layer over the volume of drive `letter`. When the drive is
// a raw image copied from a failing disk with its map file beside it
// ("<image>.map"), the areas the map says were not copied count as
// unreadable from the start. A map that cannot be read is a problem, not a
// failure.
std::shared_ptr<RescueSource> PutRescueLayer(char letter, VolumeHandle volume, ScanResults& results);

// One problem of the scan per unreadable range the layer met ("sector
// range 2048"). The layer stays with the scan: its files are read through it.
void AddBadRangeProblems(std::shared_ptr<RescueSource> rescue, ScanContext& scan);

// Reads the bytes of every file the scan found whose bytes may still be its
// own (not carved, not wholly overwritten), so a source that can fail a read
// the scan never made (an E01 chunk whose checksum fails) names the bad area
// among the problems and no such file is called intact: a file met unread
// is marked unreadAtScan and its state becomes unknown. Stops with dlg.
// Reads at most twice sourceSize bytes in all.
void CheckFoundBytes(ScanReporter* dlg, ScanResults& results, uint64_t sourceSize);

// Bad areas met after the scan (while its files were written out) are
// problems of the scan too: one per range not named before, its text ending
// in `when` (" while recovering").
void AddBadRangesMetLater(ScanContext& scan, const std::string& when);

}  // namespace tavrin
