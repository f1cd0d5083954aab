// The rescue layer of one scan: every scan reads its volume through a
// RescueSource, and what stayed unreadable becomes the scan's problems.
#pragma once

#include <memory>

#include "core/scan_results.h"
#include "platform/rescue_source.h"

namespace tavrin {

// Puts the rescue layer over the volume of drive `letter`. When the drive is
// a raw image copied from a failing disk with its map file beside it
// ("<image>.map"), the areas the map says were not copied count as
// unreadable from the start. A map that cannot be read is a problem, not a
// failure.
std::shared_ptr<RescueSource> PutRescueLayer(char letter, VolumeHandle volume, ScanResults& results);

// One problem per unreadable range the layer met ("sector range 2048").
void AddBadRangeProblems(const RescueSource& rescue, ScanResults& results);

}  // namespace tavrin
