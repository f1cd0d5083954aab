// The file-system engines the scan frame picks from, in the order they are
// asked. Adding a file system: its folder, and one line in the .cpp.
#pragma once

#include <string>
#include <vector>

#include "core/engine.h"

namespace tavrin {

const std::vector<const EngineInfo*>& Engines();

// The first engine whose probe takes the volume; null when none does.
const EngineInfo* PickEngine(ByteSource& volume, const std::string& fsName);

}  // namespace tavrin
