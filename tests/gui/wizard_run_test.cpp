// The progress dialog's reporting and Cancel, and whole wizard runs on
// fixture images.
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QToolButton>
#include <QTableWidget>
#include <QTest>
#include <QPointer>
#include <QTreeWidget>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <filesystem>
#include <thread>

#include "ui/wizard/wizard_state.h"
#include "app/scan_thread.h"
#include "common/fixtures.h"
#include "gui_helpers.h"
#include "platform/drive_table.h"
#include "ui/results/results_texts.h"
#include "ui/results/tavrin_dlg.h"
#include "ui/wizard/progress_dlg.h"
#include "ui/wizard/sel_one_dlg.h"
#include "ui/wizard/select_dlg.h"
#include "ui/wizard/tavrin_app.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CurrentScan().reset();
    Drives().Clear();
    g_driveLetter = Drives().Add(test::Fixture("ntfs/ntfs-bigmft.img"));
    g_recoveryMode = kModeDeleted;
  }
  void TearDown() override { Drives().Clear(); }
};

TEST_F(ProgressTest, ReportsReachTheControls) {
  CProgressDlg dlg(nullptr, [](ScanReporter* r) {
    r->SetCaption("正在搜索X盘文件");
    r->SetProgressRange(0, 1ull << 40);  // wider than the bar's range
    r->SetProgressPos(1ull << 39);
    r->SetPercentText("50.0%");
    r->m_foundCount = 3;
    r->SetFoundText("找到3个文件");
    r->EndOk();
  });
  EXPECT_EQ(dlg.PercentText()->text(), QStringLiteral("百分比"));
  EXPECT_EQ(dlg.FoundText()->text(), QStringLiteral("    "));
  EXPECT_TRUE(dlg.windowTitle().startsWith(QStringLiteral("正在扫描")));
  EXPECT_EQ(dlg.exec(), QDialog::Accepted);
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("正在搜索X盘文件"));
  EXPECT_EQ(dlg.PercentText()->text(), QStringLiteral("50.0%"));
  EXPECT_EQ(dlg.FoundText()->text(), QStringLiteral("找到3个文件"));
  EXPECT_EQ(dlg.Progress()->value() * 2, dlg.Progress()->maximum());
}

TEST_F(ProgressTest, EnterDoesNotEndTheDialogWhileScanning) {
  std::atomic<bool> release{false};
  CProgressDlg dlg(nullptr, [&](ScanReporter* r) {
    while (!release && !r->StopRequested()) std::this_thread::sleep_for(1ms);
    if (!r->StopRequested()) r->EndOk();
  });
  test::ModalDriver driver([&](QWidget* w) {
    QTest::keyClick(w, Qt::Key_Return);
    QTimer::singleShot(50, [&] {
      EXPECT_TRUE(dlg.isVisible());
      release = true;
    });
  });
  EXPECT_EQ(dlg.exec(), QDialog::Accepted);
}

TEST_F(ProgressTest, CancelWhileTheScanKeepsReporting) {
  // A scan that reports without pause and winds down slowly after the stop:
  // its late reports must neither block nor touch the ended dialog.
  std::atomic<int> reportsAfterStop{0};
  auto dlg = std::make_unique<CProgressDlg>(nullptr, [&](ScanReporter* r) {
    for (uint64_t i = 0; i < 100000000 && !r->StopRequested(); ++i) {
      r->SetProgressRange(0, 1000);
      r->SetProgressPos(i % 1000);
      r->SetPercentText(std::to_string(i));
    }
    for (int i = 0; i < 200; ++i) {
      r->SetPercentText("late");
      r->ShowMessage("扫描终止", "late");
      ++reportsAfterStop;
    }
  });
  test::ModalDriver driver([&](QWidget* w) {
    QTimer::singleShot(CProgressDlg::ClickGuardMs() + 100,
                       [w] { QTest::mouseClick(static_cast<CProgressDlg*>(w)->CancelButton(), Qt::LeftButton); });
  });
  test::MessageRecorder boxes;
  test::QuestionRecorder yes(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(dlg->exec(), QDialog::Rejected);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(dlg->m_stop.load(), 1);
  EXPECT_NE(dlg->PercentText()->text(), QStringLiteral("late"));
  dlg.reset();  // joins the scan thread
  EXPECT_EQ(reportsAfterStop.load(), 200);
  EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(ProgressTest, CancelDuringScanOfFixtureImage) {
  // The real scan, held at its start until Cancel has been pressed, so the
  // stop always comes while it runs.
  std::atomic<bool> stopped{false};
  auto dlg = std::make_unique<CProgressDlg>(nullptr, [&](ScanReporter* r) {
    while (!r->StopRequested()) std::this_thread::sleep_for(1ms);
    stopped = true;
    ScanThreadProc(r, *CurrentScan());
  });
  test::ModalDriver driver([](QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); });
  test::QuestionRecorder yes(true);
  EXPECT_EQ(dlg->exec(), QDialog::Rejected);
  dlg.reset();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(yes.texts.size(), 1u);
}

// A scan that runs until it is stopped or released.
struct HeldScan {
  std::atomic<bool> release{false};
  CProgressDlg::ScanFunction Function() {
    return [this](ScanReporter* r) {
      while (!release && !r->StopRequested()) std::this_thread::sleep_for(1ms);
      if (!r->StopRequested()) r->EndOk();
    };
  }
};

TEST_F(ProgressTest, EarlyClickIsNotCancelAndCancelAsksFirst) {
  // The second click of a double-click on the drive dialog's Next lands on
  // Cancel as the dialog appears: nothing happens, nothing is asked.
  HeldScan scan;
  CProgressDlg dlg(nullptr, scan.Function());
  test::QuestionRecorder no(false);
  std::vector<int> stopAfter;
  test::ModalDriver driver([&](QWidget* w) {
    auto* p = static_cast<CProgressDlg*>(w);
    QTest::mouseClick(p->CancelButton(), Qt::LeftButton);
    QTest::mouseClick(p->BackButton(), Qt::LeftButton);
    stopAfter.push_back(p->m_stop.load());
    // Later clicks ask; "No" keeps the scan running.
    QTimer::singleShot(CProgressDlg::ClickGuardMs() + 100, [&, p] {
      QTest::mouseClick(p->CancelButton(), Qt::LeftButton);
      QTest::keyClick(p, Qt::Key_Escape);
      stopAfter.push_back(p->m_stop.load());
      EXPECT_TRUE(p->isVisible());
      scan.release = true;
    });
  });
  EXPECT_EQ(dlg.exec(), QDialog::Accepted);
  EXPECT_EQ(stopAfter, (std::vector<int>{0, 0}));
  EXPECT_EQ(no.texts.size(), 2u);
}

TEST_F(ProgressTest, BackStopsTheScanAfterYes) {
  HeldScan scan;
  CProgressDlg dlg(nullptr, scan.Function());
  test::QuestionRecorder yes(true);
  test::ModalDriver driver([&](QWidget* w) {
    QTimer::singleShot(CProgressDlg::ClickGuardMs() + 100,
                       [w] { QTest::mouseClick(static_cast<CProgressDlg*>(w)->BackButton(), Qt::LeftButton); });
  });
  EXPECT_EQ(dlg.exec(), kWizardBack);
  EXPECT_EQ(dlg.m_stop.load(), 1);
  ASSERT_EQ(yes.texts.size(), 1u);
  dlg.JoinScan();
}

TEST_F(ProgressTest, ScanThatEndsWhileTheUserIsAskedEndsWithTheAnswer) {
  // The question is open when the scan finishes: "No" then shows the results.
  HeldScan scan;
  CProgressDlg dlg(nullptr, scan.Function());
  SetQuestionHook([&](const QString&, const QString&) {
    scan.release = true;
    QTest::qWait(200);  // the scan's OK arrives while the question is open
    return false;
  });
  test::ModalDriver driver([&](QWidget* w) {
    QTimer::singleShot(CProgressDlg::ClickGuardMs() + 100,
                       [w] { QTest::mouseClick(static_cast<CProgressDlg*>(w)->CancelButton(), Qt::LeftButton); });
  });
  EXPECT_EQ(dlg.exec(), QDialog::Accepted);
  SetQuestionHook({});
}

TEST_F(ProgressTest, ScanOfFixtureImageEndsWithOk) {
  CProgressDlg dlg;
  EXPECT_EQ(dlg.exec(), QDialog::Accepted);
  dlg.JoinScan();
  ASSERT_TRUE(CurrentScan());
  EXPECT_TRUE(CurrentScan()->m_error.empty()) << CurrentScan()->m_error;
  EXPECT_FALSE(CurrentScan()->Files().empty());
  EXPECT_EQ(dlg.Progress()->value(), dlg.Progress()->maximum());
}

// Drives the whole wizard: a mode by double-click, the first drive, the
// scan, then the results; returns the names the results dialog lists.
struct WizardRun {
  int mode = 1;
  int driveRow = 0;
  bool cancelScan = false;
  CProgressDlg::ScanFunction scan;  // empty: the real scan
  bool cancelDrive = false;
  std::set<std::string> names;
  int treeEntries = 0;  // files the results dialog lists
  std::vector<std::string> seen;  // dialog class names in order
};

// The steps a run went through, less the progress dialog: a quick scan may
// end before the driver has seen it (the scan never waits for the window).
std::vector<std::string> WithoutProgress(std::vector<std::string> steps) {
  std::erase(steps, std::string("CProgressDlg"));
  return steps;
}

void RunWizard(WizardRun& run, bool screenshots = false) {
  test::MessageRecorder boxes;
  test::QuestionRecorder yes(true);
  test::ModalDriver driver([&](QWidget* w) {
    const std::string name = w->objectName().toStdString();
    run.seen.push_back(name);
    if (auto* mode = qobject_cast<CSelOneDlg*>(w)) {
      mode->ModeList()->LayoutItems();
      if (screenshots) {
        QTest::mouseClick(mode->ModeList()->viewport(), Qt::LeftButton, {},
                          mode->ModeList()->GetItem(run.mode - 1)->rect.center());
        test::SaveScreenshot(w, "mode-dialog.png");
      }
      test::UserDoubleClick(mode->ModeList()->viewport(), mode->ModeList()->GetItem(run.mode - 1)->rect.center());
    } else if (auto* drive = qobject_cast<CSelectDlg*>(w)) {
      drive->DriveList()->selectRow(run.driveRow);
      if (screenshots) test::SaveScreenshot(w, "drive-dialog.png");
      if (run.cancelDrive)
        drive->reject();
      else
        QTest::mouseClick(drive->NextButton(), Qt::LeftButton);
    } else if (auto* progress = qobject_cast<CProgressDlg*>(w)) {
      // At once, as the second click of a double-click on Next would: not
      // taken as Cancel.
      QTest::mouseClick(progress->CancelButton(), Qt::LeftButton);
      if (run.cancelScan) {
        QPointer<CProgressDlg> p(progress);
        QTimer::singleShot(CProgressDlg::ClickGuardMs() + 50, [p] {
          if (p) QTest::mouseClick(p->CancelButton(), Qt::LeftButton);
        });
      }
    } else if (auto* results = qobject_cast<CTavrinDlg*>(w)) {
      // Every file the results hold, as the find command with an empty query lists them.
      run.treeEntries = results->FindFiles(QString());
      for (int i = 0; i < results->ListModel()->Count(); ++i)
        run.names.insert(results->ListModel()->NameOf(i).toStdString());
      results->reject();
    } else if (auto* other = qobject_cast<QDialog*>(w)) {
      other->reject();  // nothing else should come up
    }
  });
  CTavrinApp app;
  app.m_scan = run.scan;
  EXPECT_FALSE(app.InitInstance());
  for (const QString& t : boxes.texts) run.seen.push_back("message: " + t.toStdString());
}

class WizardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_docs = test::TempDir(std::string("wizard-docs-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    setenv("TAVRIN_COMMON_DOCS", m_docs.c_str(), 1);
    CurrentScan().reset();
    Drives().Clear();
    g_driveLetter = 0;
  }
  void TearDown() override {
    unsetenv("TAVRIN_COMMON_DOCS");
    Drives().Clear();
  }
  std::string m_docs;
};

TEST_F(WizardTest, WholeRunOnNtfsFixtureListsDeletedFiles) {
  const std::string image = test::Fixture("ntfs/ntfs-basic.img");
  Drives().Add(image);
  WizardRun run;
  RunWizard(run);
  EXPECT_EQ(WithoutProgress(run.seen), (std::vector<std::string>{"CSelOneDlg", "CSelectDlg", "CTavrinDlg"}));
  EXPECT_EQ(g_recoveryMode, kModeDeleted);
  // The settings file was made on this first run.
  EXPECT_TRUE(std::filesystem::exists(m_docs + "/tavrin/config.ini"));

  auto manifest = test::LoadJsonFile(std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/ntfs/ntfs-basic.manifest.json");
  size_t expected = 0;
  for (const auto& f : manifest["deleted_files"].arr) {
    if (f["expect"].str != "exact") continue;
    std::string path = f["path"].str;
    std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    EXPECT_TRUE(run.names.count(base)) << base;
    ++expected;
  }
  EXPECT_GT(expected, 0u);
}

TEST_F(WizardTest, WholeRunsOnFat32AndInUniversalMode) {
  Drives().Add(test::Fixture("fat/fat32-basic.img"));
  {
    WizardRun run;
    RunWizard(run);
    EXPECT_EQ(WithoutProgress(run.seen), (std::vector<std::string>{"CSelOneDlg", "CSelectDlg", "CTavrinDlg"}));
    ASSERT_TRUE(CurrentScan());
    EXPECT_EQ(CurrentScan()->m_resultKind, kResultFat32);
    EXPECT_GT(run.treeEntries, 0);
  }
  CurrentScan().reset();
  Drives().Clear();
  Drives().Add(test::Fixture("ntfs/ntfs-basic.img"));
  {
    WizardRun run;
    run.mode = kModeUniversal;
    RunWizard(run);
    EXPECT_EQ(g_recoveryMode, kModeUniversal);
    EXPECT_EQ(WithoutProgress(run.seen), (std::vector<std::string>{"CSelOneDlg", "CSelectDlg", "CTavrinDlg"}));
    EXPECT_TRUE(run.names.count("old.log"));
  }
}

TEST_F(WizardTest, CancelInEachStepEndsTheProgram) {
  Drives().Add(test::Fixture("ntfs/ntfs-basic.img"));
  {
    WizardRun run;
    run.cancelDrive = true;
    RunWizard(run);
    EXPECT_EQ(run.seen, (std::vector<std::string>{"CSelOneDlg", "CSelectDlg"}));
  }
  {
    WizardRun run;
    run.cancelScan = true;
    // Held until stopped, so Cancel always comes while it runs.
    run.scan = [](ScanReporter* r) {
      while (!r->StopRequested()) std::this_thread::sleep_for(1ms);
    };
    RunWizard(run);
    ASSERT_GE(run.seen.size(), 3u);
    EXPECT_EQ(run.seen[2], "CProgressDlg");
    EXPECT_EQ(std::count(run.seen.begin(), run.seen.end(), "CTavrinDlg"), 0);
  }
  {
    test::ModalDriver driver([](QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); });
    CTavrinApp app;
    app.InitInstance();
    EXPECT_EQ(app.m_modeResult, QDialog::Rejected);
    EXPECT_EQ(app.m_driveResult, -1);
  }
}

TEST_F(WizardTest, BackStepsAndScanningAnotherDrive) {
  Drives().Add(test::Fixture("ntfs/ntfs-basic.img"));
  Drives().Add(test::Fixture("fat/fat32-basic.img"));
  test::MessageRecorder boxes;
  test::QuestionRecorder yes(true);
  std::vector<std::string> seen;
  std::vector<int> resultKinds;
  std::vector<size_t> foundFiles;
  int drives = 0, results = 0;
  test::ModalDriver driver([&](QWidget* w) {
    seen.push_back(w->objectName().toStdString());
    if (auto* mode = qobject_cast<CSelOneDlg*>(w)) {
      mode->ModeList()->LayoutItems();
      test::UserDoubleClick(mode->ModeList()->viewport(), mode->ModeList()->GetItem(0)->rect.center());
    } else if (auto* drive = qobject_cast<CSelectDlg*>(w)) {
      ++drives;
      if (drives == 1) {
        QTest::mouseClick(drive->BackButton(), Qt::LeftButton);  // back to the mode
        return;
      }
      drive->DriveList()->selectRow(drives == 4 ? 1 : 0);
      QTest::mouseClick(drive->NextButton(), Qt::LeftButton);
    } else if (auto* progress = qobject_cast<CProgressDlg*>(w)) {
      if (drives == 2) {  // the first scan: back to the drives while it runs
        QPointer<CProgressDlg> p(progress);
        QTimer::singleShot(CProgressDlg::ClickGuardMs() + 50, [p] {
          if (p) QTest::mouseClick(p->BackButton(), Qt::LeftButton);
        });
      }
    } else if (auto* window = qobject_cast<CTavrinDlg*>(w)) {
      resultKinds.push_back(CurrentScan() ? CurrentScan()->m_resultKind : -1);
      foundFiles.push_back(static_cast<size_t>(window->FindFiles(QString())));
      if (++results == 1)
        QTest::mouseClick(window->ScanOtherButton(), Qt::LeftButton);
      else
        window->reject();
    } else if (auto* other = qobject_cast<QDialog*>(w)) {
      other->reject();
    }
  });
  std::atomic<int> scans{0};
  CTavrinApp app;
  app.m_scan = [&](ScanReporter* r) {
    if (scans++ == 0) {
      while (!r->StopRequested()) std::this_thread::sleep_for(1ms);
      return;
    }
    ScanThreadProc(r, *CurrentScan());
  };
  EXPECT_FALSE(app.InitInstance());
  // A scan may end before the driver sees its progress dialog: the scans
  // are counted instead.
  std::erase(seen, std::string("CProgressDlg"));
  EXPECT_EQ(seen, (std::vector<std::string>{"CSelOneDlg", "CSelectDlg", "CSelOneDlg", "CSelectDlg", "CSelectDlg",
                                            "CTavrinDlg", "CSelectDlg", "CTavrinDlg"}));
  EXPECT_EQ(scans.load(), 3);
  EXPECT_EQ(resultKinds, (std::vector<int>{kResultNtfs, kResultFat32}));
  ASSERT_EQ(foundFiles.size(), 2u);
  EXPECT_GT(foundFiles[0], 0u);
  EXPECT_GT(foundFiles[1], 0u);
  EXPECT_EQ(app.m_resultsRuns, 2);
  // The Back during the first scan, and closing the last window with
  // nothing recovered.
  ASSERT_EQ(yes.texts.size(), 2u);
  EXPECT_EQ(yes.texts[1], kCloseUnrecoveredText);
  EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(WizardTest, Screenshots) {
  if (!std::getenv("TAVRIN_SCREENSHOT_DIR")) GTEST_SKIP() << "TAVRIN_SCREENSHOT_DIR not set";
  Drives().AddSource(std::make_shared<MemoryByteSource>(std::vector<uint8_t>(1 << 20)), "", 'C');
  Drives().Add(test::Fixture("ntfs/ntfs-basic.img"), 'D');
  Drives().Add(test::Fixture("fat/fat32-basic.img"), 'E');
  WizardRun run;
  run.driveRow = 1;
  RunWizard(run, true);
  // The progress dialog part-way through, with reports of both kinds.
  CProgressDlg dlg(nullptr, [](ScanReporter* r) {
    r->SetCaption("正在搜索D盘文件");
    r->SetProgressRange(0, 1000);
    r->SetProgressPos(420);
    r->SetPercentText("42.0%");
    r->m_foundCount = 17;
    r->SetFoundText("找到17个文件");
    while (!r->StopRequested()) std::this_thread::sleep_for(1ms);
  });
  test::ModalDriver driver([&](QWidget* w) {
    QTimer::singleShot(200, [w] {
      test::SaveScreenshot(w, "progress-dialog.png");
      static_cast<QDialog*>(w)->reject();
    });
  });
  dlg.exec();
}

}  // namespace
}  // namespace tavrin
