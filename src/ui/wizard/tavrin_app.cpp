#include "ui/wizard/tavrin_app.h"

#include <memory>

#include "ui/wizard/wizard_state.h"
#include "ui/results/results_entry.h"
#include "ui/wizard/progress_dlg.h"
#include "ui/wizard/sel_one_dlg.h"
#include "ui/wizard/select_dlg.h"

namespace tavrin {

CTavrinApp::CTavrinApp() { LoadSettings(m_settings); }

QString CTavrinApp::ContactLine() const {
  return QString::fromStdString(m_settings.ReadValue(kSettingsSection, kContactKey, "", false));
}

bool CTavrinApp::InitInstance() {
  m_modeResult = m_driveResult = m_progressResult = -1;
  m_resultsShown = false;
  // Each dialog is made just before it runs and all are destroyed, in
  // reverse order, when the wizard ends; the progress dialog's destructor
  // waits for the scan thread.
  std::unique_ptr<CSelOneDlg> modeDlg;
  std::unique_ptr<CSelectDlg> driveDlg;
  std::unique_ptr<CProgressDlg> progressDlg;
  auto finish = [&] {
    progressDlg.reset();
    driveDlg.reset();
    modeDlg.reset();
    return false;
  };

  modeDlg = std::make_unique<CSelOneDlg>(ContactLine());
  m_modeResult = modeDlg->exec();
  if (m_modeResult == QDialog::Rejected) return finish();

  driveDlg = std::make_unique<CSelectDlg>();
  m_driveResult = driveDlg->exec();
  if (m_driveResult == QDialog::Rejected) return finish();
  if (m_driveResult == QDialog::Accepted) {
    progressDlg = std::make_unique<CProgressDlg>();
    m_progressResult = progressDlg->exec();
    if (m_progressResult == QDialog::Rejected) return finish();
    progressDlg->JoinScan();
    const std::string error = CurrentScan() ? CurrentScan()->m_error : std::string();
    if (!error.empty())
      ShowMessageBox(nullptr, QStringLiteral("Kelvorav1.6"),
                     QStringLiteral("无法扫描 %1: 分区。\n%2")
                         .arg(QChar(g_driveLetter))
                         .arg(QString::fromStdString(error)));
  }
  m_resultsShown = true;
  RunResultsDialog();
  return finish();
}

}  // namespace tavrin
