/*
 * Exposes the NTFS engine's probe and volume factory as one shared description.
 */
#pragma once

#include "core/engine.h"

namespace tavrin {

const EngineInfo& NtfsEngine();

}  // namespace tavrin
