/*
 * Declares the accessor for the FAT engine's description, with its probe and volume factory.
 */
#pragma once

#include "core/engine.h"

namespace tavrin {

// Returns one static record, built on first call and shared by all callers.
const EngineInfo& FatEngine();

}  // namespace tavrin
