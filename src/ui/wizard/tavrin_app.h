// The application object: owns the settings and runs the wizard, one modal
// dialog after the other (mode, drive, scan, results). Cancel in any of them
// ends the program; "上一步" in the drive and progress dialogs goes back one
// step, and "扫描其他盘" in the results window back to the drive dialog.
#pragma once

#include <QString>

#include "app/settings.h"
#include "ui/wizard/progress_dlg.h"

namespace tavrin {

// Qt's own texts (file choosers, message box buttons) in Chinese, as the
// rest of the program: qtbase_zh_CN from Qt's translations folder. Returns
// false when that file is missing (the texts stay English).
bool InstallQtTranslations();

class CTavrinApp {
 public:
  // Binds the settings to the shared settings file and creates it on the
  // first run.
  CTavrinApp();

  // Runs the wizard. Returns false: nothing runs after it.
  bool InitInstance();

  QString ContactLine() const;

  CIniFile m_settings;

  // What the progress dialog runs (tests); the real scan when empty.
  CProgressDlg::ScanFunction m_scan;
  // A scan file to open first ("tavrin FILE"); the drive dialog's
  // "打开扫描结果" sets it too.
  QString m_openScanPath;

  // What the last run did, for whoever drives the wizard (tests).
  int m_modeResult = -1;
  int m_driveResult = -1;
  int m_progressResult = -1;
  bool m_resultsShown = false;
  int m_resultsRuns = 0;  // how often the results window was shown
};

}  // namespace tavrin
