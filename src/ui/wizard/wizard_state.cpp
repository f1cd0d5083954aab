#include "ui/wizard/wizard_state.h"

#include "ui/results/scan_file_ui.h"

namespace tavrin {

char g_driveLetter = 0;
int g_recoveryMode = kModeNone;

std::shared_ptr<ScanContext>& CurrentScan() {
  static std::shared_ptr<ScanContext> scan;
  return scan;
}

ScanContext& StartNewScan() {
  KeptScanUnreadable().clear();  // a scan of the drive itself reads it
  CurrentScan() = std::make_shared<ScanContext>(g_driveLetter, g_recoveryMode);
  return *CurrentScan();
}

}  // namespace tavrin
