// The window's recovery stopped by its 停止 button: the walk ends after the
// file being written, the done message and the report say it was stopped,
// and what lies on disk is what the report lists.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "app/settings.h"
#include "common/fixtures.h"
#include "common/scan_helpers.h"
#include "gui_helpers.h"
#include "platform/drive_table.h"
#include "ui/results/recovery_runner.h"
#include "ui/results/results_model.h"
#include "ui/results/tavrin_dlg.h"
#include "ui/wizard/wizard_state.h"

namespace fs = std::filesystem;

namespace tavrin {
namespace {

}  // namespace

std::map<std::string, std::string> test::WrittenFilesBelow(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_regular_file() && e.path().filename().string().rfind("恢复报告", 0) != 0) out[rel] = test::Sha256File(e.path().string());
  }
  return out;
}

std::unique_ptr<CTavrinDlg> test::RecoveringWindow(CIniFile& settings, const std::string& out) {
  fs::create_directories(out);
  auto dlg = std::make_unique<CTavrinDlg>(settings);
  dlg->Recovery().m_chooseFolder = [out] { return QString::fromStdString(out); };
  dlg->show();
  return dlg;
}

void test::ForgetScans() {
  CurrentScan().reset();
  test::ResetLastScan();
  Drives().Clear();
}

namespace {

class RecoveryStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_work = test::TempDir("recovery-stop");
    m_settings.SetPath(m_work + "/config.ini");
    Drives().Clear();
    test::ScanImage(test::Fixture("ntfs/ntfs-basic.img"), 'D', kModeDeleted);
    CurrentScan() = test::LastScanShared();
  }
  void TearDown() override { test::ForgetScans(); }
  // Every found file ticked, recovered below out.
  std::unique_ptr<CTavrinDlg> Window(const std::string& out) {
    auto dlg = test::RecoveringWindow(m_settings, out);
    dlg->WidgetOf(dlg->Results().Root())->setCheckState(0, Qt::Checked);
    return dlg;
  }
  std::string m_work;
  CIniFile m_settings;
};

TEST_F(RecoveryStopTest, StoppedPartWayWritesFewerFilesSaysSoAndTheReportAgrees) {
  uint64_t all = 0;
  {
    auto dlg = Window(m_work + "/all");
    test::MessageRecorder boxes;
    dlg->OnStartRecovery();
    all = dlg->Recovery().LastRecovery().written + dlg->Recovery().LastRecovery().damaged;
    EXPECT_FALSE(dlg->Recovery().LastRecovery().stopped);
  }
  ASSERT_GE(all, 3u);

  auto dlg = Window(m_work + "/stopped");
  // The progress window's 停止 is pressed once the first file is done; the
  // walk waits there until the press has reached it.
  std::atomic<int> told{0};
  dlg->Recovery().m_fileDone = [&](const RecoveredFile&, const std::atomic<bool>& stop) {
    if (told++ > 0) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stop.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  bool pressed = false;
  QTimer press;
  QObject::connect(&press, &QTimer::timeout, [&] {
    QWidget* w = QApplication::activeModalWidget();
    if (pressed || told.load() == 0 || !w || w->objectName() != QStringLiteral("CRecoveryProgressDlg")) return;
    auto* stop = w->findChild<QPushButton*>(QStringLiteral("StopRecovery"));
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->text(), QStringLiteral("停止"));
    if (std::getenv("TAVRIN_SCREENSHOT_DIR")) test::SaveScreenshot(w, "recovery-stop.png");
    pressed = true;
    // By keys: the button is all that takes the focus (Space presses it),
    // and Escape is 停止 too.
    int focusable = 0;
    for (QWidget* c : w->findChildren<QWidget*>()) focusable += c->isVisible() && (c->focusPolicy() & Qt::TabFocus);
    EXPECT_EQ(focusable, 1);
    EXPECT_TRUE(stop->focusPolicy() & Qt::TabFocus);
    QTest::keyClick(w, Qt::Key_Escape);
    EXPECT_FALSE(stop->isEnabled());
    QTest::keyClick(w, Qt::Key_Escape);  // once is enough; the window stays until the walk ends
    EXPECT_TRUE(w->isVisible());
  });
  press.start(10);
  test::MessageRecorder boxes;
  dlg->OnStartRecovery();

  const RecoverySummary& sum = dlg->Recovery().LastRecovery();
  EXPECT_TRUE(sum.stopped);
  EXPECT_TRUE(pressed);
  EXPECT_EQ(told.load(), 1);  // no file after the stop
  EXPECT_LT(sum.written + sum.damaged, all);
  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_TRUE(boxes.texts[0].startsWith(QStringLiteral("恢复已停止: 已恢复 %1 个文件").arg(sum.written + sum.damaged)))
      << boxes.texts[0].toStdString();
  EXPECT_TRUE(boxes.texts[0].contains(QStringLiteral("其余勾选的文件没有恢复"))) << boxes.texts[0].toStdString();

  // The report lists exactly the files on disk, with their digests, and
  // says the recovery was stopped and is not complete.
  const std::string folder = m_work + "/stopped/D盘恢复的文件";
  const test::Json report = test::LoadJsonFile(folder + "/恢复报告.json");
  EXPECT_TRUE(report["stopped"].b);
  EXPECT_FALSE(report["complete"].b);
  std::map<std::string, std::string> listed;
  for (const test::Json& row : report["files"].arr)
    if (!row["sha256"].str.empty()) listed[fs::relative(row["path"].str, folder).string()] = row["sha256"].str;
  EXPECT_EQ(listed, test::WrittenFilesBelow(folder));
  EXPECT_EQ(listed.size(), sum.written + sum.damaged);
}

}  // namespace
}  // namespace tavrin
