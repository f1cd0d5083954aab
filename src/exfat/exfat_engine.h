/*
 * Declares a function that returns the exFAT EngineInfo by const reference.
 */
#pragma once

#include "core/engine.h"

namespace tavrin {

const EngineInfo& ExfatEngine();

}  // namespace tavrin
