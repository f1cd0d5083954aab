#include "ui/wizard/tavrin_app.h"

#include <QCoreApplication>
#include <QFile>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <memory>

#include "ui/wizard/wizard_state.h"
#include "ui/wizard/wizard_look.h"
#include "ui/results/results_entry.h"
#include "ui/results/scan_file_ui.h"
#include "ui/wizard/progress_dlg.h"
#include "ui/wizard/sel_one_dlg.h"
#include "ui/wizard/select_dlg.h"

namespace tavrin {

bool InstallQtTranslations() {
  static QTranslator* translator = nullptr;
  if (translator) return true;
  // Every Qt dialog writes dates and numbers as a Chinese desktop does
  // ("2024/1/31 23:59" fits the file dialog's column), whatever the
  // environment's locale.
  QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
  auto* t = new QTranslator(QCoreApplication::instance());
  if (!t->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete t;
    return false;
  }
  QCoreApplication::installTranslator(t);
  translator = t;
  return true;
}

CTavrinApp::CTavrinApp() { LoadSettings(m_settings); }

QString CTavrinApp::ContactLine() const {
  return QString::fromStdString(m_settings.ReadValue(kSettingsSection, kContactKey, "", false));
}

bool CTavrinApp::InitInstance() {
  m_modeResult = m_driveResult = m_progressResult = -1;
  m_resultsShown = false;
  m_resultsRuns = 0;
  // Each dialog is made just before it runs; going back destroys the later
  // ones first. The progress dialog's destructor waits for the scan thread,
  // so no scan is running when the scan state is emptied for the next one.
  std::unique_ptr<CSelOneDlg> modeDlg;
  std::unique_ptr<CSelectDlg> driveDlg;
  std::unique_ptr<CProgressDlg> progressDlg;
  auto finish = [&] {
    progressDlg.reset();
    driveDlg.reset();
    modeDlg.reset();
    return false;
  };

  enum Step { kMode, kDrive, kOpenScan, kScan, kResults } step = m_openScanPath.isEmpty() ? kMode : kOpenScan;
  // A universal scan the window kept and that did not end (closed, killed,
  // a pulled disk): offered first; opening it asks whether to go on with it.
  if (m_openScanPath.isEmpty() && HaveStoppedKeptScan() &&
      AskYesNo(nullptr, QStringLiteral("Kelvorav1.6"),
               QStringLiteral("上次的万能恢复扫描没有完成。\n要打开它吗? (选“否”开始新的扫描)"))) {
    m_openScanPath = QFile::decodeName(QByteArray::fromStdString(KeptScanPath()));
    step = kOpenScan;
  }
  CProgressDlg::ScanFunction resume;  // going on with a kept scan
  for (;;) {
    switch (step) {
      case kMode:
        driveDlg.reset();
        modeDlg = std::make_unique<CSelOneDlg>(ContactLine());
        m_modeResult = modeDlg->exec();
        if (m_modeResult == QDialog::Rejected) return finish();
        step = kDrive;
        break;
      case kDrive:
        progressDlg.reset();
        driveDlg = std::make_unique<CSelectDlg>();
        m_driveResult = driveDlg->exec();
        if (m_driveResult == QDialog::Rejected) return finish();
        if (m_driveResult == kWizardBack)
          step = kMode;
        else if (m_driveResult == kWizardOpenScan) {
          m_openScanPath = driveDlg->ChosenScanFile();
          step = kOpenScan;
        } else
          step = m_driveResult == QDialog::Accepted ? kScan : kResults;
        break;
      case kOpenScan: {
        const OpenedScan opened = OpenScanFile(nullptr, m_openScanPath);
        m_openScanPath.clear();
        if (!opened.ok) {
          step = kDrive;
        } else if (opened.resume) {
          resume = ResumeScanFunction(opened.loaded, opened.path);
          step = kScan;
        } else {
          step = kResults;
        }
        break;
      }
      case kScan:
        progressDlg = std::make_unique<CProgressDlg>(nullptr, resume ? resume : m_scan ? m_scan : KeptScanFunction());
        resume = nullptr;
        m_progressResult = progressDlg->exec();
        if (m_progressResult == QDialog::Rejected) return finish();
        if (m_progressResult == kWizardBack) {
          progressDlg.reset();
          CurrentScan().reset();
          g_driveLetter = 0;
          step = kDrive;
          break;
        }
        progressDlg->JoinScan();
        if (const std::string error = CurrentScan() ? CurrentScan()->m_error : std::string(); !error.empty())
          ShowMessageBox(nullptr, QStringLiteral("Kelvorav1.6"),
                         QStringLiteral("无法扫描 %1: 分区。\n%2")
                             .arg(QChar(g_driveLetter))
                             .arg(QString::fromStdString(error)));
        step = kResults;
        break;
      case kResults:
        m_resultsShown = true;
        ++m_resultsRuns;
        if (RunResultsDialog() != kWizardScanOther) return finish();
        // Another drive: a fresh scan of it, in the mode chosen before.
        progressDlg.reset();
        CurrentScan().reset();
        g_driveLetter = 0;
        step = kDrive;
        break;
    }
  }
}

}  // namespace tavrin
