// The window's universal scan kept as it goes: stopped part-way it leaves a
// scan file in the user's state folder, the next start offers it, and going
// on with it from the window ends with the files of an uninterrupted scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "app/scan_file.h"
#include "common/fixtures.h"
#include "common/scan_helpers.h"
#include "gui_helpers.h"
#include "platform/drive_table.h"
#include "ui/results/scan_file_ui.h"
#include "ui/results/tavrin_dlg.h"
#include "ui/wizard/progress_dlg.h"
#include "ui/wizard/sel_one_dlg.h"
#include "ui/wizard/select_dlg.h"
#include "ui/wizard/tavrin_app.h"
#include "ui/wizard/wizard_state.h"

namespace fs = std::filesystem;

namespace tavrin {
namespace {

// Every file of the scan's tree: path, size, state and the SHA-256 of the
// bytes it reads back.
std::multimap<std::string, std::string> FilesOf(ScanContext& scan, const std::string& dir) {
  ResultTree tree;
  tree.Build(scan);
  std::multimap<std::string, std::string> out;
  const auto paths = test::ListTree(tree);
  int n = 0;
  tree.ForEachFile([&](TreeItem*, size_t i) {
    FoundFile& f = tree.Files()[i];
    std::string row = std::to_string(f.size) + " " + FileStateName(f.state);
    if (f.data) {
      const std::string target = dir + "/" + std::to_string(n++);
      test::WriteFileTo(*f.data, target);
      row += " " + test::Sha256File(target);
    }
    out.emplace(f.name, row);
  });
  EXPECT_EQ(out.size(), paths.size());
  return out;
}

class KeptWindowScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_work = test::TempDir(std::string("keptwin-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    m_state = m_work + "/state";
    setenv("XDG_STATE_HOME", m_state.c_str(), 1);
    setenv("TAVRIN_COMMON_DOCS", (m_work + "/docs").c_str(), 1);
    m_image = test::FixtureCopy("carve/carve-fat32.img", "keptwin-" + std::to_string(::getpid()) + ".img");
    Drives().Clear();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove(KeptScanPath(), ec);
    unsetenv("TAVRIN_COMMON_DOCS");
    CurrentScan().reset();
    test::ResetLastScan();
    Drives().Clear();
    g_driveLetter = 0;
  }
  std::string m_work, m_state, m_image;
};

TEST_F(KeptWindowScanTest, StoppedScanIsKeptOfferedAtStartAndResumesToTheSameFiles) {
  // The files of a scan that ran through.
  fs::create_directories(m_work + "/whole");
  const auto whole = FilesOf(test::ScanImage(m_image, 'R', kModeUniversal), m_work + "/whole");
  ASSERT_FALSE(whole.empty());
  test::ResetLastScan();

  // The window's scan, stopped (as 取消 does) once half of it is done.
  ASSERT_EQ(KeptScanPath(), m_state + "/tavrin/scans/last.tavrin-scan");
  g_driveLetter = 'R';
  g_recoveryMode = kModeUniversal;
  {
    test::MessageRecorder boxes;
    CProgressDlg dlg(nullptr, KeptScanFunction([](ScanReporter* r, uint64_t unit, uint64_t units) {
                       if (unit * 2 >= units) r->m_stop = 1;
                     }));
    dlg.show();
    dlg.JoinScan();
    for (const QString& t : boxes.texts) EXPECT_FALSE(t.contains(QStringLiteral("不会边扫边保存"))) << t.toStdString();
  }
  CurrentScan().reset();
  ASSERT_TRUE(HaveStoppedKeptScan());
  EXPECT_EQ(fs::status(m_state + "/tavrin/scans").permissions() & fs::perms::all, fs::perms::owner_all);
  {
    LoadedScan kept;
    std::string error;
    ASSERT_TRUE(LoadScan(KeptScanPath(), &kept, nullptr, &error)) << error;
    EXPECT_FALSE(kept.progress.complete);
    EXPECT_TRUE(kept.progress.checkpoint);
    EXPECT_GT(kept.progress.resumeUnit, 0u);  // part-way, not from the start
    EXPECT_LT(kept.progress.resumeUnit, kept.progress.unitsTotal);
  }

  // Declined at the start: a new scan's steps, the kept scan left alone.
  Drives().Clear();
  {
    test::QuestionRecorder no(false);
    test::MessageRecorder boxes;
    test::ModalDriver driver([](QWidget* w) {
      if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
    });
    CTavrinApp app;
    EXPECT_FALSE(app.InitInstance());
    ASSERT_FALSE(no.texts.empty());
    EXPECT_TRUE(no.texts.front().contains(QStringLiteral("上次的万能恢复扫描没有完成"))) << no.texts.front().toStdString();
    EXPECT_EQ(app.m_modeResult, QDialog::Rejected);
    EXPECT_TRUE(HaveStoppedKeptScan());
  }

  // Taken: the kept scan opens, goes on (继续上次的扫描) and ends in the
  // results window with the files of the uninterrupted scan.
  std::shared_ptr<ScanContext> resumed;
  {
    test::QuestionRecorder yes(true);
    test::MessageRecorder boxes;
    std::vector<std::string> seen;
    test::ModalDriver driver([&](QWidget* w) {
      seen.push_back(w->objectName().toStdString());
      if (auto* results = qobject_cast<CTavrinDlg*>(w)) {
        resumed = CurrentScan();
        results->reject();
      } else if (qobject_cast<CSelOneDlg*>(w) || qobject_cast<CSelectDlg*>(w)) {
        qobject_cast<QDialog*>(w)->reject();  // a new scan's steps: the kept one was not taken
      }  // the loading box and the progress dialog end by themselves
    });
    CTavrinApp app;
    EXPECT_FALSE(app.InitInstance());
    ASSERT_GE(yes.texts.size(), 2u);
    EXPECT_TRUE(yes.texts[1].contains(QStringLiteral("继续上次的扫描"))) << yes.texts[1].toStdString();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "CSelOneDlg"), 0);
  }
  ASSERT_TRUE(resumed);
  fs::create_directories(m_work + "/resumed");
  EXPECT_EQ(FilesOf(*resumed, m_work + "/resumed"), whole);
  // It ran to its end: nothing is offered at the next start.
  EXPECT_FALSE(HaveStoppedKeptScan());
}

TEST_F(KeptWindowScanTest, KeepingPlaceOnTheScannedDriveIsRefusedWithANote) {
  // The kept file's place made a link to the scanned image, as an adversary
  // would: the scan runs unkept, says so, and the image is left as it was.
  const std::string before = test::Sha256File(m_image);
  fs::create_directories(m_state + "/tavrin/scans");
  fs::create_symlink(m_image, KeptScanPath());
  Drives().Add(m_image, 'R');
  g_driveLetter = 'R';
  g_recoveryMode = kModeUniversal;
  test::MessageRecorder boxes;
  {
    CProgressDlg dlg(nullptr, KeptScanFunction());
    dlg.show();
    dlg.JoinScan();
  }
  EXPECT_FALSE(HaveStoppedKeptScan());  // a link is never offered
  ASSERT_FALSE(boxes.texts.empty());
  EXPECT_TRUE(boxes.texts.front().contains(QStringLiteral("不会边扫边保存"))) << boxes.texts.front().toStdString();
  ASSERT_TRUE(CurrentScan());
  EXPECT_FALSE(CurrentScan()->Files().empty());
  EXPECT_EQ(test::Sha256File(m_image), before);
}

}  // namespace
}  // namespace tavrin
