#include <cstdint>

namespace tavrin {

// Process-wide counter behind the names of lost folders ("dir%d").
uint32_t g_rawFolderCount = 0;

void ResetEntryCounters() { g_rawFolderCount = 0; }

}  // namespace tavrin
