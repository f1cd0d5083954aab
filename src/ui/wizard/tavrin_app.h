// The application object: owns the settings and runs the wizard, one modal
// dialog after the other (mode, drive, scan, results). Cancel in any of them
// ends the program; there is no way back to an earlier step.
#pragma once

#include <QString>

#include "app/settings.h"

namespace tavrin {

class CTavrinApp {
 public:
  // Binds the settings to the shared settings file and creates it on the
  // first run.
  CTavrinApp();

  // Runs the wizard. Returns false: nothing runs after it.
  bool InitInstance();

  QString ContactLine() const;

  CIniFile m_settings;

  // What the last run did, for whoever drives the wizard (tests).
  int m_modeResult = -1;
  int m_driveResult = -1;
  int m_progressResult = -1;
  bool m_resultsShown = false;
};

}  // namespace tavrin
