// The mode and drive dialogs: what a click, a double-click and Next do.
#include <gtest/gtest.h>

#include <QCheckBox>

#include <QCoreApplication>
#include <QProgressDialog>
#include <QTimer>
#include <chrono>
#include <thread>
#include <QDir>
#include <QToolButton>
#include <QTableWidget>
#include <QScrollBar>
#include <QTest>
#include <cstdlib>
#include <filesystem>

#include "ui/wizard/wizard_state.h"
#include "common/fixtures.h"
#include "gui_helpers.h"
#include "platform/drive_table.h"
#include "ui/wizard/sel_one_dlg.h"
#include "ui/wizard/select_dlg.h"
#include "ui/wizard/tavrin_app.h"

namespace tavrin {

// Writes a PNG of the widget only when TAVRIN_SCREENSHOT_DIR is set and not empty, creating the
// directory first; otherwise it returns without grabbing anything.
void test::SaveScreenshot(QWidget* w, const std::string& name) {
  const char* dir = std::getenv("TAVRIN_SCREENSHOT_DIR");
  if (!dir || !*dir) return;
  QDir().mkpath(QString::fromLocal8Bit(dir));
  w->grab().save(QString::fromLocal8Bit(dir) + "/" + QString::fromStdString(name), "PNG");
}

namespace {

// Lays the list out before reading the item's rect, so the centre returned matches the list's
// current geometry rather than whatever rect the item held before.
QPoint ItemCentre(CSelOneDlg& dlg, int id) {
  dlg.ModeList()->LayoutItems();
  return dlg.ModeList()->GetItem(id)->rect.center();
}

// The program's yes/no questions (the kept scan's offer, going on with it):
// Escape and Return give the answer that changes nothing; Y and N choose.
TEST(QuestionKeys, EscapeAndReturnAnswerNoYAndNChoose) {
  // Each call builds its own driver, which presses the given key in the question window once it
  // opens; the lambda returns what AskYesNo reports for that key.
  const auto answer = [](Qt::Key key) {
    test::ModalDriver driver([key](QWidget* w) { QTest::keyClick(w, key); });
    return AskYesNo(nullptr, QStringLiteral("Kelvorav1.6"), QStringLiteral("上次的万能恢复扫描没有完成。\n要打开它吗?"));
  };
  EXPECT_FALSE(answer(Qt::Key_Escape));
  EXPECT_FALSE(answer(Qt::Key_Return));
  EXPECT_FALSE(answer(Qt::Key_N));
  EXPECT_TRUE(answer(Qt::Key_Y));
}

TEST(ModeDialog, DoubleClickSecondEntryChoosesUniversal) {
  test::MessageRecorder boxes;
  // Any value other than kModeNone is set before construction, so the check below shows the
  // constructor's reset.
  g_recoveryMode = 7;
  CSelOneDlg dlg;
  EXPECT_EQ(g_recoveryMode, kModeNone);  // construction resets the mode
  dlg.show();
  // A double-click on entry 1 both chooses the mode and accepts, with no message box.
  test::UserDoubleClick(dlg.ModeList()->viewport(), ItemCentre(dlg, 1));
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(g_recoveryMode, kModeUniversal);
  EXPECT_TRUE(boxes.texts.empty());
}

// A click on an entry sets the mode at once, before Next; a click on empty space only clears the
// highlight.
TEST(ModeDialog, ClickFirstThenEmptySpaceThenNext) {
  test::MessageRecorder boxes;
  CSelOneDlg dlg;
  dlg.show();
  QTest::mouseClick(dlg.ModeList()->viewport(), Qt::LeftButton, {}, ItemCentre(dlg, 0));
  EXPECT_EQ(g_recoveryMode, kModeDeleted);
  // (50, 300) is taken to lie below every entry at the dialog's shown size; the GetSelected check
  // of -1 depends on that.
  QTest::mouseClick(dlg.ModeList()->viewport(), Qt::LeftButton, {}, QPoint(50, 300));
  EXPECT_EQ(dlg.ModeList()->GetSelected(), -1);  // highlight gone, mode kept
  EXPECT_EQ(g_recoveryMode, kModeDeleted);
  QTest::mouseClick(dlg.NextButton(), Qt::LeftButton);
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(g_recoveryMode, kModeDeleted);
  EXPECT_TRUE(boxes.texts.empty());
}

// With no mode chosen, a double-click on empty space and Next each show the same message (count 1,
// then 2), and the dialog stays open both times.
TEST(ModeDialog, NothingChosenShowsMessageAndStays) {
  test::MessageRecorder boxes;
  g_recoveryMode = kModeNone;  // the first time: no mode chosen before
  CSelOneDlg dlg;
  dlg.show();
  test::UserDoubleClick(dlg.ModeList()->viewport(), QPoint(50, 300));
  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_EQ(boxes.texts[0], QStringLiteral("请先选择最适合的恢复模式"));
  EXPECT_TRUE(dlg.isVisible());
  QTest::mouseClick(dlg.NextButton(), Qt::LeftButton);
  EXPECT_EQ(boxes.texts.size(), 2u);
  EXPECT_TRUE(dlg.isVisible());
  // Cancel (Escape) keeps whatever mode was chosen.
  QTest::mouseClick(dlg.ModeList()->viewport(), Qt::LeftButton, {}, ItemCentre(dlg, 1));
  QTest::keyClick(&dlg, Qt::Key_Escape);
  EXPECT_EQ(dlg.result(), QDialog::Rejected);
  EXPECT_EQ(g_recoveryMode, kModeUniversal);
}

// Growing the dialog by 100 by 50 grows the list by the same amounts. Next keeps its top-left
// corner and height, and its right edge moves by 100.
TEST(ModeDialog, ListFollowsResize) {
  CSelOneDlg dlg;
  dlg.show();
  const QRect list = dlg.ModeList()->geometry();
  const QRect next = dlg.NextButton()->geometry();
  dlg.resize(dlg.width() + 100, dlg.height() + 50);
  EXPECT_EQ(dlg.ModeList()->geometry(), list.adjusted(0, 0, 100, 50));
  EXPECT_EQ(dlg.NextButton()->geometry(), next.adjusted(0, 0, 100, 0));
}

// A volume of a given size with nothing on it.
class BlankSource : public ByteSource {
 public:
  explicit BlankSource(uint64_t size) : m_size(size) {}
  // Reads at or past the end give 0. Otherwise len is clamped to the bytes left and that many are
  // zero-filled; e.g. size 1000, off 900, len 512 gives n = 100.
  int64_t ReadAt(uint64_t off, void* buf, size_t len) override {
    if (off >= m_size) return 0;
    size_t n = static_cast<size_t>(std::min<uint64_t>(len, m_size - off));
    std::memset(buf, 0, n);
    return static_cast<int64_t>(n);
  }
  uint64_t Size() const override { return m_size; }
  // Fixed at 512 whatever the size, including the zero-size source.
  uint32_t SectorSize() const override { return 512; }
  std::string Describe() const override { return "<blank>"; }

 private:
  uint64_t m_size;
};

// Each test starts from a fresh table in letter order C, E, F: a blank 500107862016-byte source
// named NTFS, an empty source with no file system, and the NTFS fixture image. g_driveLetter is 0
// so tests can tell that nothing was chosen.
class DriveDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Drives().Clear();
    g_driveLetter = 0;
    Drives().AddSource(std::make_shared<BlankSource>(500107862016ull), "NTFS", 'C');
    Drives().AddSource(std::make_shared<BlankSource>(0), "", 'E');  // reader without a medium
    Drives().Add(test::Fixture("ntfs/ntfs-basic.img"), 'F');
  }
  // Empties the table so later tests do not inherit these drives.
  void TearDown() override { Drives().Clear(); }
  QString Cell(CSelectDlg& d, int row, int col) {
    auto* item = d.DriveList()->item(row, col);
    return item ? item->text() : QStringLiteral("<none>");
  }
};

// 500107862016 / 1024^3 = 465.76, shown as "465.8 GB". 41943040 = 40 * 1024^2, shown in MB. Zero
// gives an empty string, which is what the E row's size cell shows.
TEST(DriveSizeText, HumanUnits) {
  EXPECT_EQ(FormatDriveSize(500107862016ull), QStringLiteral("465.8 GB"));
  EXPECT_EQ(FormatDriveSize(41943040ull), QStringLiteral("40.0 MB"));  // not "0.04G"
  EXPECT_EQ(FormatDriveSize(0), QString());
}

TEST_F(DriveDialogTest, RowsInLetterOrderWithSizes) {
  CSelectDlg dlg;
  ASSERT_EQ(dlg.DriveList()->rowCount(), 3);
  EXPECT_EQ(dlg.DriveList()->horizontalHeaderItem(0)->text(), QStringLiteral("盘符"));
  EXPECT_EQ(dlg.DriveList()->horizontalHeaderItem(1)->text(), QStringLiteral("文件系统"));
  EXPECT_EQ(dlg.DriveList()->horizontalHeaderItem(2)->text(), QStringLiteral("大小"));
  EXPECT_EQ(Cell(dlg, 0, 0), QStringLiteral("C:"));
  EXPECT_EQ(Cell(dlg, 0, 1), QStringLiteral("NTFS"));
  EXPECT_EQ(Cell(dlg, 0, 2), QStringLiteral("465.8 GB"));
  EXPECT_EQ(Cell(dlg, 1, 0), QStringLiteral("E:"));
  EXPECT_EQ(Cell(dlg, 1, 1), QString());
  EXPECT_EQ(Cell(dlg, 1, 2), QString());
  EXPECT_EQ(Cell(dlg, 2, 0), QStringLiteral("F:"));
  EXPECT_EQ(Cell(dlg, 2, 1), QStringLiteral("NTFS"));
  EXPECT_EQ(Cell(dlg, 2, 2), QStringLiteral("40.0 MB"));
  // Label and place tell drives apart: an image by its path.
  EXPECT_EQ(dlg.DriveList()->horizontalHeaderItem(3)->text(), QStringLiteral("卷标"));
  EXPECT_EQ(dlg.DriveList()->horizontalHeaderItem(4)->text(), QStringLiteral("位置"));
  EXPECT_TRUE(Cell(dlg, 2, 4).endsWith(QStringLiteral("ntfs-basic.img"))) << Cell(dlg, 2, 4).toStdString();
  // Columns 0 and 1 are set to 120 and 90 pixels.
  EXPECT_EQ(dlg.DriveList()->columnWidth(0), 120);
  EXPECT_EQ(dlg.DriveList()->columnWidth(1), 90);
}

// A disk image whose table is gone: the volumes the search finds are rows of
// their own, and the check box searches every sector again.
TEST_F(DriveDialogTest, FoundVolumesAreRowsAndTheBoxSearchesEverySector) {
  // On a GPT disk the first 34 sectors hold the protective MBR, the header and the 32 entry
  // sectors, and the last 33 hold the backup entries and header. Zeroing both leaves no partition
  // table, so only the search can find the volumes.
  std::string copy = test::FixtureCopy("disk/gpt-disk.img", "gui-wiped.img");
  test::PatchFile(copy, 0, std::vector<uint8_t>(34 * 512, 0));
  test::PatchFile(copy, std::filesystem::file_size(copy) - 33 * 512, std::vector<uint8_t>(33 * 512, 0));
  Drives().Add(copy, 'G');
  CSelectDlg dlg;
  // Counts rows whose file-system cell ends with the marker for volumes the search found.
  auto foundRows = [&] {
    int n = 0;
    for (int r = 0; r < dlg.DriveList()->rowCount(); ++r)
      n += Cell(dlg, r, 1).endsWith(QStringLiteral("(搜索找到)"));
    return n;
  };
  EXPECT_EQ(foundRows(), 2);
  ASSERT_TRUE(dlg.DeepSearchBox());
  dlg.DeepSearchBox()->setChecked(true);
  // Searching every sector finds the same two volumes, so the count stays at two.
  EXPECT_EQ(foundRows(), 2);
  QStringList rows;
  for (int r = 0; r < dlg.DriveList()->rowCount(); ++r) rows << Cell(dlg, r, 0) + Cell(dlg, r, 1);
  // The first free letters: D for the NTFS volume, H for the FAT32 one.
  EXPECT_TRUE(rows.contains(QStringLiteral("D:NTFS (搜索找到)"))) << rows.join(QStringLiteral(", ")).toStdString();
  EXPECT_TRUE(rows.contains(QStringLiteral("H:FAT32 (搜索找到)"))) << rows.join(QStringLiteral(", ")).toStdString();
  // Turns the table's search setting off again so later tests do not inherit it.
  Drives().SetSearch(false);
}

// The search runs on a worker with its progress shown; 停止 ends it at once
// and leaves the list and the box as they were.
TEST_F(DriveDialogTest, SectorSearchRunsOnAWorkerAndItsStopChangesNothing) {
  std::string copy = test::FixtureCopy("disk/gpt-disk.img", "gui-wiped-stop.img");
  // Here only the primary table is wiped.
  test::PatchFile(copy, 0, std::vector<uint8_t>(34 * 512, 0));
  Drives().Add(copy, 'G');
  CSelectDlg dlg;
  dlg.show();
  QStringList before;
  for (int r = 0; r < dlg.DriveList()->rowCount(); ++r) before << Cell(dlg, r, 0) + Cell(dlg, r, 1);
  std::thread::id searchThread;
  bool stopSeen = false;
  // Stands in for the search. It reports 1 GiB of 4 GiB, then polls the stop flag every 5 ms for
  // at most 60 s so the test cannot hang. It then empties the table it was given, which the list
  // must not show once the search is stopped.
  dlg.m_search = [&](DriveTable& table, const std::atomic<bool>& stop,
                     const std::function<void(uint64_t, uint64_t)>& progress) {
    searchThread = std::this_thread::get_id();
    progress(uint64_t(1) << 30, uint64_t(4) << 30);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stop.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stopSeen = stop.load();
    table.Clear();  // what a half-done search left: must not reach the list
  };
  QString shown;
  // Acts only on the progress window; any other modal window gets no input.
  test::ModalDriver driver([&](QWidget* w) {
    auto* progress = qobject_cast<QProgressDialog*>(w);
    if (!progress) return;
    // Stopped by Escape (停止 by keys) once the window has shown where the search is.
    QTimer::singleShot(200, progress, [&shown, progress] {
      shown = progress->labelText();
      QTest::keyClick(progress, Qt::Key_Escape);
    });
  });
  // The box ticked by keys.
  dlg.DeepSearchBox()->setFocus();
  // Space ticks the focused box and starts the search. The checks below run once this returns, so
  // by then the search has been stopped.
  QTest::keyClick(dlg.DeepSearchBox(), Qt::Key_Space);
  EXPECT_NE(searchThread, std::this_thread::get_id());
  EXPECT_TRUE(stopSeen);
  EXPECT_TRUE(shown.contains(QStringLiteral("已查看 1.0 GB / 4.0 GB"))) << shown.toStdString();
  // A stopped search leaves the box unticked, the rows as they were and G still in the table.
  EXPECT_FALSE(dlg.DeepSearchBox()->isChecked());
  QStringList after;
  for (int r = 0; r < dlg.DriveList()->rowCount(); ++r) after << Cell(dlg, r, 0) + Cell(dlg, r, 1);
  EXPECT_EQ(after, before);
  EXPECT_TRUE(Drives().Find('G'));
}

TEST_F(DriveDialogTest, NextTakesTopmostSelectedRow) {
  test::MessageRecorder boxes;
  CSelectDlg dlg;
  dlg.show();
  QTest::mouseClick(dlg.NextButton(), Qt::LeftButton);
  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_EQ(boxes.texts[0], QStringLiteral("请先选择要扫描的分区!"));
  EXPECT_TRUE(dlg.isVisible());

  dlg.DriveList()->selectRow(2);
  // With MultiSelection, selecting row 0 adds to row 2 instead of replacing it. Next then takes
  // the topmost row, C, not the one selected last.
  dlg.DriveList()->setSelectionMode(QAbstractItemView::MultiSelection);
  dlg.DriveList()->selectRow(0);
  QTest::mouseClick(dlg.NextButton(), Qt::LeftButton);
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(g_driveLetter, 'C');
}

TEST_F(DriveDialogTest, DoubleClickOnRowAndBelowRows) {
  test::MessageRecorder boxes;
  CSelectDlg dlg;
  dlg.show();
  QWidget* vp = dlg.DriveList()->viewport();
  // A point 5 px above the viewport's bottom is taken to lie below the three rows; it chooses
  // nothing.
  test::UserDoubleClick(vp, QPoint(50, vp->height() - 5));
  EXPECT_TRUE(dlg.isVisible());
  EXPECT_EQ(g_driveLetter, 0);
  const QRect row2 = dlg.DriveList()->visualItemRect(dlg.DriveList()->item(2, 1));
  test::UserDoubleClick(vp, row2.center());
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(g_driveLetter, 'F');
  EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(DriveDialogTest, UnreadableDriveIsExplained) {
  test::MessageRecorder boxes;
  // This entry becomes row 3, after C, E and F. Its path does not exist, so Next explains that it
  // cannot be read and leaves g_driveLetter at 0.
  Drives().Add("/nonexistent/volume.img", 'G');
  CSelectDlg dlg;
  dlg.show();
  dlg.DriveList()->selectRow(3);
  QTest::mouseClick(dlg.NextButton(), Qt::LeftButton);
  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_TRUE(boxes.texts[0].startsWith(QStringLiteral("无法读取 G: 分区")));
  EXPECT_TRUE(dlg.isVisible());
  EXPECT_EQ(g_driveLetter, 0);
}

TEST(QtDialogs, SpeakChinese) {
  // A second call still returns true. The check is that translated strings differ from the English
  // source strings.
  ASSERT_TRUE(InstallQtTranslations());
  EXPECT_TRUE(InstallQtTranslations());  // once is enough
  const QString lookIn = QCoreApplication::translate("QFileDialog", "Look in:");
  EXPECT_NE(lookIn, QStringLiteral("Look in:"));
  EXPECT_NE(QCoreApplication::translate("QFileDialog", "&Open"), QStringLiteral("&Open"));
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// The wizard by keys alone: the lists take the keys, Home/End reach the
// ends, Return goes on with what they chose.
TEST_F(DriveDialogTest, KeysAloneChooseTheLastDrive) {
  test::MessageRecorder boxes;
  CSelectDlg dlg;
  dlg.show();
  // Activating the window and focusing the dialog hands focus to the drive list, so the keys below
  // reach it.
  QApplication::setActiveWindow(&dlg);
  dlg.setFocus();
  EXPECT_EQ(QApplication::focusWidget(), dlg.DriveList());
  QTest::keyClick(dlg.DriveList(), Qt::Key_End);
  EXPECT_EQ(dlg.DriveList()->currentRow(), 2);
  QTest::keyClick(dlg.DriveList(), Qt::Key_Home);
  EXPECT_EQ(dlg.DriveList()->currentRow(), 0);
  QTest::keyClick(dlg.DriveList(), Qt::Key_End);
  QTest::keyClick(dlg.DriveList(), Qt::Key_Return);
  // On failure, the first message box's text is printed to show why Return did not accept.
  EXPECT_EQ(g_driveLetter, 'F') << (boxes.texts.empty() ? std::string() : boxes.texts[0].toStdString());
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
}

TEST(ModeDialog, KeysAloneAndTheModeSurvivesGoingBack) {
  test::MessageRecorder boxes;
  g_recoveryMode = kModeNone;
  {
    CSelOneDlg dlg;
    dlg.show();
    // End moves to the last entry, kModeUniversal, and sets the mode; Return then accepts with it.
    QTest::keyClick(dlg.ModeList(), Qt::Key_End);
    QTest::keyClick(dlg.ModeList(), Qt::Key_Return);
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(g_recoveryMode, kModeUniversal);
  }
  // Back from the drive dialog: a new mode dialog shows the same choice.
  CSelOneDlg again;
  EXPECT_EQ(g_recoveryMode, kModeUniversal);
  EXPECT_EQ(again.ModeList()->GetSelected(), 1);
  again.show();
  QTest::keyClick(again.ModeList(), Qt::Key_Home);
  EXPECT_EQ(g_recoveryMode, kModeDeleted);
  EXPECT_TRUE(boxes.texts.empty());
}

}  // namespace
}  // namespace tavrin
