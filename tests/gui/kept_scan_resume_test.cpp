// The window's universal scan kept as it goes: stopped part-way it leaves a
// scan file in the user's state folder, the next start offers it, and going
// on with it from the window ends with the files of an uninterrupted scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <QLabel>
#include <QtTest/QTest>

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


// What a scan says to its dialog, for the tests below.
struct SaidToDialog : ScanReporter {
  std::vector<std::string> found, notes;
  void SetFoundText(const std::string& text) override { found.push_back(text); }
  void ShowNote(const std::string& text) override { notes.push_back(text); }
};

// Runs the window's kept universal scan of drive R until half of it is done.
void StopKeptScanAtHalf() {
  CurrentScan() = std::make_shared<ScanContext>('R', kModeUniversal);
  SaidToDialog said;
  KeptScanFunction([](ScanReporter* r, uint64_t unit, uint64_t units) {
    if (unit * 2 >= units) r->m_stop = 1;
  })(&said);
  CurrentScan().reset();
}

TEST_F(KeptWindowScanTest, KeptScanRecordsTheVolumeSearchAndResumeCountsOnFromTheFilesFound) {
  // Drives listed with the search of every sector, as the drive dialog's box
  // asks: the kept scan says so, so that opening it searches the same way.
  Drives().SetSearch(true);
  Drives().Add(m_image, 'R');
  g_driveLetter = 'R';
  StopKeptScanAtHalf();
  Drives().SetSearch(false);
  auto loaded = std::make_shared<LoadedScan>();
  std::string error;
  ASSERT_TRUE(LoadScan(KeptScanPath(), loaded.get(), nullptr, &error)) << error;
  EXPECT_TRUE(loaded->source.deepSearch);
  const size_t before = loaded->scan->Files().size();
  ASSERT_GT(before, 0u);
  ASSERT_TRUE(BindScan(*loaded, 'R', &error)) << error;

  // Going on with it: the count starts from the files already found and
  // never goes below them; the file kept again still says how it was searched.
  CurrentScan() = std::make_shared<ScanContext>('R', kModeUniversal);
  SaidToDialog said;
  ResumeScanFunction(loaded, KeptScanPath())(&said);
  ASSERT_FALSE(said.found.empty());
  EXPECT_EQ(said.found.front(), "找到" + std::to_string(before) + "个文件");
  for (const std::string& text : said.found) {
    const int n = std::atoi(text.c_str() + std::string("找到").size());
    EXPECT_GE(n, int(before)) << text;
  }
  EXPECT_TRUE(said.notes.empty());
  EXPECT_GE(CurrentScan()->Files().size(), before);
  // Ran to its end: removed, nothing to offer.
  EXPECT_FALSE(HaveStoppedKeptScan());
}

TEST_F(KeptWindowScanTest, KeptScanWithoutTheVolumeSearchSaysSo) {
  Drives().Add(m_image, 'R');
  g_driveLetter = 'R';
  StopKeptScanAtHalf();
  LoadedScan loaded;
  std::string error;
  ASSERT_TRUE(LoadScan(KeptScanPath(), &loaded, nullptr, &error)) << error;
  EXPECT_FALSE(loaded.source.deepSearch);
}

TEST_F(KeptWindowScanTest, FailedKeepingIsSaidOnceAndTheScanGoesOn) {
  // After the first stretch the folder of kept scans becomes a plain file
  // (root writes anywhere, so no permission stands in): every later stretch
  // fails to be kept.
  Drives().Add(m_image, 'R');
  g_driveLetter = 'R';
  const std::string folder = m_state + "/tavrin/scans";
  CurrentScan() = std::make_shared<ScanContext>('R', kModeUniversal);
  SaidToDialog said;
  int stretches = 0;
  KeptScanFunction([&](ScanReporter*, uint64_t, uint64_t) {
    if (++stretches != 1) return;
    std::error_code ec;
    fs::remove_all(folder, ec);
    std::ofstream(folder) << "x";
  })(&said);
  ASSERT_GT(stretches, 1);
  ASSERT_EQ(said.notes.size(), 1u);
  EXPECT_NE(said.notes.front().find("扫描进度没能保存"), std::string::npos) << said.notes.front();
  // The scan itself ran to its end with its files.
  EXPECT_FALSE(CurrentScan()->Files().empty());
  fs::remove(folder);
}

TEST(ProgressDialogNote, ANoteShowsInTheDialogWithoutABox) {
  test::MessageRecorder boxes;
  CProgressDlg dlg(nullptr, [](ScanReporter* r) {
    r->ShowNote(KeepFailedNote("No space left on device"));
    while (!r->StopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  EXPECT_FALSE(dlg.NoteText()->isVisibleTo(&dlg));
  dlg.show();
  QTRY_VERIFY(dlg.NoteText()->isVisible());
  EXPECT_TRUE(dlg.NoteText()->text().startsWith(QStringLiteral("扫描进度没能保存")));
  // The system's English reason is said in Chinese.
  EXPECT_TRUE(dlg.NoteText()->text().contains(QStringLiteral("磁盘已满"))) << dlg.NoteText()->text().toStdString();
  EXPECT_TRUE(boxes.texts.empty());
  test::SaveScreenshot(&dlg, "progress-note.png");
  dlg.m_stop = 1;
  dlg.JoinScan();
  CurrentScan().reset();
}

}  // namespace
}  // namespace tavrin
