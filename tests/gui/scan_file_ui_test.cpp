// Kept scans in the window: "保存扫描结果", the scan opened again with the same
// tree and no ticks and its files recovered byte for byte, a changed source
// refused with what differs, a moved one asked for, and the drive dialog's
// "打开扫描结果".
#include <gtest/gtest.h>

#include <QToolButton>
#include <filesystem>
#include <map>
#include <set>

#include "app/settings.h"
#include "common/fixtures.h"
#include "common/scan_helpers.h"
#include "gui_helpers.h"
#include "platform/drive_table.h"
#include "ui/results/recovery_runner.h"
#include "ui/results/results_model.h"
#include "ui/results/scan_file_ui.h"
#include "ui/results/tavrin_dlg.h"
#include "ui/wizard/select_dlg.h"
#include "ui/wizard/wizard_state.h"

namespace fs = std::filesystem;

namespace tavrin {
namespace {

// The tree as path, size and kind of every file, to compare two trees.
std::multiset<std::string> TreeLines(const ResultTree& tree) {
  // A multiset, so two files with the same path, size and kind both count, and comparing two trees
  // ignores the order in which ListTree yields them.
  std::multiset<std::string> lines;
  for (const auto& [path, e] : test::ListTree(tree)) lines.insert(path + " " + std::to_string(e.size) + " " + e.kind);
  return lines;
}

// Each test gets its own work folder named after the test, a settings file inside it, a private
// copy of the NTFS image, and a deleted-files scan of that copy as drive D.
class KeptScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_work = test::TempDir(std::string("keptscan-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    m_settings.SetPath(m_work + "/config.ini");
    // The process id in the copy's name keeps separate test processes from sharing one image file.
    m_image = test::FixtureCopy("ntfs/ntfs-basic.img", "keptscan-" + std::to_string(::getpid()) + ".img");
    m_scanFile = m_work + "/d.tavrin-scan";
    Drives().Clear();
    test::ScanImage(m_image, 'D', kModeDeleted);
  }
  void TearDown() override {
    // Clears the unreadable-source message and forgets the scans so the next test does not inherit
    // them.
    KeptScanUnreadable().clear();
    test::ForgetScans();
  }
  std::unique_ptr<CTavrinDlg> Window(const std::string& out) {
    auto dlg = test::RecoveringWindow(m_settings, out);
    // Every "where to keep the scan" prompt answers m_scanFile, so saving needs no user input.
    dlg->m_chooseScanFile = [this](const QString&) { return QString::fromStdString(m_scanFile); };
    return dlg;
  }
  // Saves the scan through the window's command; the paths of its tree.
  std::multiset<std::string> SaveFromWindow() {
    // The window shows whatever CurrentScan holds, so the last test scan is installed before the
    // window is made.
    CurrentScan() = test::LastScanShared();
    auto dlg = Window(m_work + "/unused");
    test::MessageRecorder boxes;
    EXPECT_TRUE(dlg->OnSaveScan());
    EXPECT_TRUE(fs::exists(m_scanFile));
    EXPECT_TRUE(boxes.texts.back().contains(QStringLiteral("扫描结果已保存到"))) << boxes.texts.back().toStdString();
    // Once the scan is saved, ConfirmClose returns true without asking.
    EXPECT_TRUE(dlg->ConfirmClose());  // saved: closing asks nothing
    return TreeLines(dlg->Results());
  }
  void RecoverAll(CTavrinDlg& dlg) {
    dlg.WidgetOf(dlg.Results().Root())->setCheckState(0, Qt::Checked);
    test::MessageRecorder boxes;
    dlg.OnStartRecovery();
  }
  std::string m_work, m_image, m_scanFile;
  CIniFile m_settings;
};

TEST_F(KeptScanTest, ReopensWithTheSameTreeNoTicksAndTheSameBytes) {
  const auto before = SaveFromWindow();
  {
    CurrentScan() = test::LastScanShared();
    auto dlg = Window(m_work + "/from-scan");
    RecoverAll(*dlg);
  }
  // The file count is read now because the scan is dropped next and is compared after reopening.
  const size_t files = test::LastScan().Files().size();
  // With the current scan, the last scan and the drives all cleared, the reopened results can come
  // only from the kept file.
  CurrentScan().reset();
  test::ResetLastScan();
  Drives().Clear();

  test::MessageRecorder boxes;
  const OpenedScan opened = OpenScanFile(nullptr, QString::fromStdString(m_scanFile));
  ASSERT_TRUE(opened.ok);
  EXPECT_TRUE(opened.bound);
  EXPECT_FALSE(opened.resume);
  EXPECT_TRUE(boxes.texts.empty());
  ASSERT_TRUE(CurrentScan());
  EXPECT_EQ(CurrentScan()->Files().size(), files);
  // Files read back from the kept file carry no tick, even though all of them were ticked before
  // saving.
  for (const FoundFile& f : CurrentScan()->Files()) EXPECT_EQ(f.checked, 0) << f.name;
  auto dlg = Window(m_work + "/from-file");
  EXPECT_EQ(TreeLines(dlg->Results()), before);
  RecoverAll(*dlg);
  // The check runs both ways: each file recovered from the live scan has the same hash from the
  // kept file, and the kept file yields no extra path.
  const auto a = test::WrittenFilesBelow(m_work + "/from-scan"), b = test::WrittenFilesBelow(m_work + "/from-file");
  EXPECT_FALSE(a.empty());
  for (const auto& [path, hash] : a) {
    auto it = b.find(path);
    EXPECT_TRUE(it != b.end() && it->second == hash) << path;
  }
  for (const auto& [path, hash] : b) EXPECT_TRUE(a.count(path)) << path;
}

TEST_F(KeptScanTest, AChangedSourceIsRefusedWithWhatDiffersAndAMovedOneAskedFor) {
  SaveFromWindow();
  CurrentScan().reset();
  Drives().Clear();
  // Moved: the user is asked, and the place given is checked like the old one.
  const std::string moved = m_work + "/moved.img";
  // Renaming leaves the stored path missing; the callback receives that path and answers with the
  // new place.
  fs::rename(m_image, moved);
  QString askedFor;
  test::MessageRecorder boxes;
  OpenedScan opened = OpenScanFile(nullptr, QString::fromStdString(m_scanFile), [&](const QString& missing) {
    askedFor = missing;
    return QString::fromStdString(moved);
  });
  EXPECT_EQ(askedFor.toStdString(), m_image);
  ASSERT_TRUE(opened.ok);
  EXPECT_TRUE(opened.bound) << (boxes.texts.empty() ? std::string() : boxes.texts.back().toStdString());

  // Changed: its boot sector's serial differs. The results open; preview
  // and recovery say why they cannot read.
  CurrentScan().reset();
  Drives().Clear();
  // Patching the copy keeps the scan openable (ok) but no longer bound to its source.
  test::PatchFile(moved, 0x48, {0x12, 0x34, 0x56, 0x78});
  opened = OpenScanFile(nullptr, QString::fromStdString(m_scanFile), [&](const QString&) {
    return QString::fromStdString(moved);
  });
  ASSERT_TRUE(opened.ok);
  EXPECT_FALSE(opened.bound);
  ASSERT_FALSE(boxes.texts.empty());
  EXPECT_TRUE(boxes.texts.back().contains(QStringLiteral("不是同一个卷"))) << boxes.texts.back().toStdString();
  EXPECT_FALSE(KeptScanUnreadable().isEmpty());
  auto dlg = Window(m_work + "/refused");
  // Counting the boxes first proves that the refusal checked below is a new message.
  const size_t shown = boxes.texts.size();
  RecoverAll(*dlg);
  // Recovery from an unbound source writes nothing into the output folder.
  EXPECT_TRUE(fs::is_empty(m_work + "/refused"));
  dlg->OnStartRecovery();
  ASSERT_GT(boxes.texts.size(), shown);
  EXPECT_TRUE(boxes.texts.back().contains(QStringLiteral("不能恢复"))) << boxes.texts.back().toStdString();

  // Not found at all: the scan opens for looking only.
  CurrentScan().reset();
  Drives().Clear();
  fs::remove(moved);
  // An empty answer stands for the user giving no place, so the source stays unread and the reason
  // mentions it was not found.
  opened = OpenScanFile(nullptr, QString::fromStdString(m_scanFile), [](const QString&) { return QString(); });
  ASSERT_TRUE(opened.ok);
  EXPECT_FALSE(opened.bound);
  EXPECT_TRUE(KeptScanUnreadable().contains(QStringLiteral("找不到"))) << KeptScanUnreadable().toStdString();
}

TEST_F(KeptScanTest, DamagedScanFileSaysWhyAndTheDriveDialogOpensOne) {
  // 100 bytes of 0x42 do not form a scan file; opening fails and shows exactly one box.
  test::WriteFileBytes(m_scanFile, std::vector<uint8_t>(100, 0x42));
  test::MessageRecorder boxes;
  EXPECT_FALSE(OpenScanFile(nullptr, QString::fromStdString(m_scanFile)).ok);
  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_TRUE(boxes.texts[0].startsWith(QStringLiteral("无法打开扫描结果"))) << boxes.texts[0].toStdString();

  CSelectDlg drives;
  // The chooser returns the damaged file's path, and the click ends the drive dialog with
  // kWizardOpenScan and that path.
  drives.m_chooseScanFile = [this] { return QString::fromStdString(m_scanFile); };
  drives.show();
  drives.OpenScanButton()->click();
  EXPECT_EQ(drives.result(), kWizardOpenScan);
  EXPECT_EQ(drives.ChosenScanFile().toStdString(), m_scanFile);
}

}  // namespace
}  // namespace tavrin
