// A bare copy of an MFT (as forensic tools export it): no volume, only the
// file records. Its deleted files are listed with their folder paths and
// sizes; their data lies on a volume that is not here, so only data stored
// inside a record can be read.
#pragma once

#include "core/engine.h"

namespace tavrin {

const EngineInfo& BareMftEngine();

}  // namespace tavrin
