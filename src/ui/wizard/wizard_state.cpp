#include "ui/wizard/wizard_state.h"

namespace tavrin {

char g_driveLetter = 0;
int g_recoveryMode = kModeNone;

std::shared_ptr<ScanContext>& CurrentScan() {
  static std::shared_ptr<ScanContext> scan;
  return scan;
}

ScanContext& StartNewScan() {
  CurrentScan() = std::make_shared<ScanContext>(g_driveLetter, g_recoveryMode);
  return *CurrentScan();
}

}  // namespace tavrin
