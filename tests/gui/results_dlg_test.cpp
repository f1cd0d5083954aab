// The results window on real scans of the fixture images: tree and list,
// check marks, recovery to a folder (checked against the manifests), one-file
// recovery, preview pages, find, the information band and the window itself.
#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include <QBuffer>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QTabWidget>
#include <QTableView>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextBrowser>
#include <QTextEdit>
#include <QToolButton>
#include <QTreeWidget>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "ui/wizard/wizard_state.h"
#include "app/settings.h"
#include "common/fixtures.h"
#include "common/scan_helpers.h"
#include "core/write_out.h"
#include "gui_helpers.h"
#include "platform/drive_table.h"
#include "platform/text.h"
#include "ui/controls/hex_view.h"
#include "ui/results/find_dlg.h"
#include "ui/results/image_copy_offer.h"
#include "ui/results/info_band.h"
#include "ui/results/preview_pane.h"
#include "ui/results/recovery_runner.h"
#include "ui/results/result_tree_view.h"
#include "ui/results/results_model.h"
#include "ui/results/image_copy_offer.h"
#include "ui/results/tavrin_dlg.h"
#include "zip_maker.h"

namespace fs = std::filesystem;

namespace tavrin {
namespace {

// A file served from memory, for the preview pages.
class MemoryFile : public FileData {
 public:
  explicit MemoryFile(std::vector<uint8_t> b) : bytes(std::move(b)) {}
  Open Prepare(uint64_t* size) override {
    *size = bytes.size();
    return fail ? Open::kUnreadable : Open::kOk;
  }
  size_t Read(uint64_t offset, uint8_t* buf, size_t n) override {
    std::memcpy(buf, bytes.data() + offset, n);
    return n;
  }
  std::vector<uint8_t> bytes;
  bool fail = false;
};

std::vector<uint8_t> Bytes(const QByteArray& a) { return {a.begin(), a.end()}; }

// Waits until the pane has read its file (on its worker) and shown it.
void Settle(CPreviewPane* pane) { ASSERT_TRUE(QTest::qWaitFor([&] { return !pane->Busy(); }, 60000)); }

// Shows a file that the test owns and waits for it.
void ShowIn(CPreviewPane* pane, FileData& file, const QString& name) {
  pane->ShowPreview(std::shared_ptr<FileData>(&file, [](FileData*) {}), name);
  Settle(pane);
}

class ResultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    m_work = test::TempDir("results-" + name);
    m_out = m_work + "/out";
    fs::create_directories(m_out);
    m_settings.SetPath(m_work + "/config.ini");
    Drives().Clear();
  }
  void TearDown() override {
    Drives().Clear();
    CurrentScan().reset();
    test::ResetLastScan();
  }

  std::unique_ptr<CTavrinDlg> Open() {
    // The window shows the scan the test ran last, as the wizard hands it on.
    CurrentScan() = test::LastScanShared();
    auto dlg = std::make_unique<CTavrinDlg>(m_settings);
    dlg->Recovery().m_chooseFolder = [this] { return QString::fromStdString(m_out); };
    dlg->show();
    return dlg;
  }

  TreeItem* Find(CTavrinDlg& dlg, const std::string& path) {
    TreeItem* found = nullptr;
    dlg.Results().ForEach([&](TreeItem* i) {
      if (ResultTree::PathOf(i) == path) found = i;
    });
    EXPECT_TRUE(found) << path;
    return found;
  }
  // Ticks an item's box as a click does (through the tree's model).
  void Tick(CTavrinDlg& dlg, TreeItem* item, bool state = true) {
    dlg.WidgetOf(item)->setCheckState(0, state ? Qt::Checked : Qt::Unchecked);
  }
  int RowNamed(CTavrinDlg& dlg, const QString& name) {
    for (int i = 0; i < dlg.ListModel()->Count(); ++i)
      if (dlg.ListModel()->NameOf(i) == name) return i;
    return -1;
  }
  void ClickRow(CTavrinDlg& dlg, int row, int column = 0) {
    QTableView* list = dlg.List();
    list->scrollTo(dlg.ListModel()->index(row, column));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(dlg.ListModel()->index(row, column)).center());
    Settle(dlg.Preview());
  }

  std::string m_work, m_out;
  CIniFile m_settings;
};

// --- Recovery on each kind of image ---------------------------------------

TEST_F(ResultsTest, NtfsRecoveryWritesExactlyTheCheckedFiles) {
  test::ScanImage(test::Fixture("ntfs/ntfs-basic.img"), 'D', kModeDeleted);
  auto dlg = Open();
  // At start the deleted files are selected and listed with sizes and times.
  ASSERT_EQ(dlg->CurrentItem(), dlg->Results().DeletedItem());
  EXPECT_EQ(dlg->ListModel()->Count(), static_cast<int>(dlg->Results().Records(dlg->CurrentItem()).size()));
  const int cafe = RowNamed(*dlg, QStringLiteral("Café Résumé.txt"));
  ASSERT_GE(cafe, 0);
  EXPECT_EQ(dlg->ListModel()->index(cafe, CFileListModel::kSize).data().toString(), QStringLiteral("2.9 KB"));  // 3,000 bytes, as the status line says
  EXPECT_EQ(dlg->ListModel()->index(cafe, CFileListModel::kTime).data().toString().size(), 17);  // "yyyy-mm-dd  hh:mm"

  TreeItem* docs = Find(*dlg, "删除的文件/Docs");
  TreeItem* media = Find(*dlg, "删除的文件/Media");
  ASSERT_TRUE(docs && media);
  Tick(*dlg, docs);
  Tick(*dlg, media);
  EXPECT_TRUE(dlg->Results().Root()->checked);
  // Deleted files outside Docs and Media stay unticked.
  EXPECT_EQ(dlg->WidgetOf(dlg->Results().DeletedItem())->checkState(0), Qt::PartiallyChecked);
  // One row of Docs unchecked by its box: that file stays behind.
  dlg->Tree()->setCurrentItem(dlg->WidgetOf(docs));
  const int pdf = RowNamed(*dlg, QStringLiteral("download.pdf"));
  ASSERT_GE(pdf, 0);
  EXPECT_EQ(dlg->ListModel()->index(pdf, 0).data(Qt::CheckStateRole).toInt(), Qt::Checked);
  dlg->ListModel()->setData(dlg->ListModel()->index(pdf, 0), Qt::Unchecked, Qt::CheckStateRole);

  test::MessageRecorder boxes;
  QTest::mouseClick(dlg->StartButton(), Qt::LeftButton);
  ASSERT_FALSE(boxes.texts.empty());
  EXPECT_TRUE(boxes.texts.back().startsWith(kRecoveryDoneText + ": ")) << boxes.texts.back().toStdString();
  EXPECT_EQ(boxes.texts.size(), 1u) << boxes.texts.front().toStdString();

  auto manifest = test::LoadJsonFile(std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/ntfs/ntfs-basic.manifest.json");
  std::map<std::string, std::string> expected;
  for (const auto& f : manifest["deleted_files"].arr) {
    const std::string& p = f["path"].str;
    if (f["expect"].str != "exact" || p == "Docs/download.pdf") continue;
    if (p.rfind("Docs/", 0) == 0 || p.rfind("Media/", 0) == 0) expected["删除的文件/" + p] = f["sha256"].str;
  }
  // A named stream is a row of its own: unticking its file leaves it ticked.
  for (const auto& f : manifest["deleted_streams"].arr)
    if (f["path"].str.rfind("Docs/", 0) == 0) expected["删除的文件/" + f["path"].str] = f["sha256"].str;
  ASSERT_GE(expected.size(), 8u);
  EXPECT_EQ(test::WrittenFilesBelow(m_out + "/D盘恢复的文件"), expected);
  EXPECT_EQ(dlg->Recovery().LastRecovery().written, expected.size());
  // The report beside the tree names the image the files came from.
  const std::vector<uint8_t> bytes = test::ReadFileBytes(m_out + "/D盘恢复的文件/恢复报告.csv");
  const std::string report(bytes.begin(), bytes.end());
  EXPECT_NE(report.find("ntfs-basic.img"), std::string::npos);
}

TEST_F(ResultsTest, Fat32RecoveryWritesTheWholeCheckedFolder) {
  test::ScanImage(test::Fixture("fat/fat32-basic.img"), 'E', kModeDeleted);
  ASSERT_EQ(test::LastScan().m_resultKind, kResultFat32);
  auto dlg = Open();
  TreeItem* old = Find(*dlg, "删除的文件/Old Projects");
  ASSERT_TRUE(old);
  dlg->Tree()->setCurrentItem(dlg->WidgetOf(old));
  ASSERT_GT(dlg->ListModel()->Count(), 0);
  EXPECT_EQ(dlg->ListModel()->index(0, 0).data(Qt::DecorationRole).isNull(), false);
  // A FAT32 row's box checks its folder chain, as any other row's does.
  dlg->ListModel()->setData(dlg->ListModel()->index(0, 0), Qt::Checked, Qt::CheckStateRole);
  EXPECT_TRUE(old->checked);
  EXPECT_TRUE(dlg->Results().DeletedItem()->checked);
  dlg->ListModel()->setData(dlg->ListModel()->index(0, 0), Qt::Unchecked, Qt::CheckStateRole);
  EXPECT_TRUE(old->checked);  // unchecking a row never unchecks the folder

  // The folder's box: its whole branch is checked; its ancestors are checked
  // too, but of their own files only those ticked are written (none here).
  Tick(*dlg, old, false);
  Tick(*dlg, old);
  test::MessageRecorder boxes;
  dlg->OnStartRecovery();
  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_TRUE(boxes.texts.back().startsWith(kRecoveryDoneText + ": ")) << boxes.texts.back().toStdString();

  // Deleted short names keep their marker ("#OGO    .BMP"), so files are
  // matched by folder and content.
  auto manifest = test::LoadJsonFile(std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/fat/fat32-basic.manifest.json");
  std::multiset<std::string> expected;
  for (const auto& f : manifest["deleted_files"].arr) {
    const std::string& p = f["path"].str;
    const std::string dir = fs::path(p).parent_path().string();
    if (p.rfind("Old Projects/", 0) == 0) expected.insert("删除的文件/" + dir + "/" + f["sha256"].str);
  }
  std::multiset<std::string> written;
  for (const auto& [p, sha] : test::WrittenFilesBelow(m_out + "/E盘恢复的文件")) {
    const std::string dir = fs::path(p).parent_path().string();
    written.insert(dir + "/" + sha);
  }
  ASSERT_GE(expected.size(), 5u);
  EXPECT_EQ(written, expected);
}

TEST_F(ResultsTest, CarvedRecoveryInUniversalMode) {
  test::ScanImage(test::Fixture("carve/carve-ntfs.img"), 'F', kModeUniversal);
  auto dlg = Open();
  ASSERT_TRUE(dlg->Results().TypeItem());
  Tick(*dlg, dlg->Results().TypeItem());
  test::MessageRecorder boxes;
  dlg->OnStartRecovery();
  ASSERT_FALSE(boxes.texts.empty());
  EXPECT_TRUE(boxes.texts.back().startsWith(kRecoveryDoneText + ": ")) << boxes.texts.back().toStdString();

  std::map<std::string, std::string> expected;  // every carved record, by tree path
  for (const auto& [path, entry] : test::ListTree(dlg->Results()))
    if (entry.kind == "carved") expected[path] = "";
  const auto written = test::WrittenFilesBelow(m_out + "/F盘恢复的文件");
  std::map<std::string, std::string> writtenPaths;
  for (const auto& [p, sha] : written) writtenPaths[p] = "";
  EXPECT_EQ(writtenPaths, expected);
  auto manifest = test::LoadJsonFile(std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/carve/carve-ntfs.img.manifest.json");
  for (const auto& f : manifest["files"].arr) {
    bool found = false;
    for (const auto& [p, sha] : written)
      if (fs::path(p).filename() == f["name_hint"].str) {
        found = true;
        EXPECT_EQ(sha, f["sha256"].str) << p;
        EXPECT_EQ(p.rfind("按类型分类的文件/", 0), 0u) << p;
      }
    EXPECT_TRUE(found) << f["name_hint"].str;
  }
}

TEST_F(ResultsTest, NothingCheckedAndTargetsOnTheScannedDrive) {
  test::ScanImage(test::Fixture("ntfs/ntfs-basic.img"), 'D', kModeDeleted);
  auto dlg = Open();
  {
    // Nothing ticked: said at once, no folder asked for, nothing made.
    bool asked = false;
    dlg->Recovery().m_chooseFolder = [&] {
      asked = true;
      return QString::fromStdString(m_out);
    };
    test::MessageRecorder boxes;
    dlg->OnStartRecovery();
    EXPECT_EQ(boxes.texts, std::vector<QString>{kNothingTickedText});
    EXPECT_FALSE(asked);
    EXPECT_FALSE(fs::exists(m_out + "/D盘恢复的文件"));
  }
  {
    Tick(*dlg, dlg->Results().DeletedItem());
    dlg->Recovery().m_chooseFolder = [] { return QString(); };  // cancelled: nothing at all
    test::MessageRecorder boxes;
    dlg->OnStartRecovery();
    EXPECT_TRUE(boxes.texts.empty());
  }
  // The scanned drive as a block device holding the target folder.
  struct stat st {};
  ASSERT_EQ(::stat(m_out.c_str(), &st), 0);
  auto* drive = const_cast<DriveInfo*>(Drives().Find('D'));
  ASSERT_TRUE(drive);
  drive->isImage = false;
  drive->device = st.st_dev;
  Tick(*dlg, dlg->Results().DeletedItem());
  dlg->Recovery().m_chooseFolder = [this] { return QString::fromStdString(m_out); };
  dlg->Recovery().m_chooseSaveFile = [this](const QString& name) { return QString::fromStdString(m_out) + "/" + name; };
  test::MessageRecorder boxes;
  dlg->OnStartRecovery();
  dlg->List()->selectRow(0);
  dlg->OnRecoverThisFile();
  EXPECT_EQ(boxes.texts, (std::vector<QString>{kRefuseTargetText, kRefuseTargetText}));
  EXPECT_TRUE(test::WrittenFilesBelow(m_out).empty());
}

// A carved file whose source gives out part-way: 3 of its 10 bytes are read.
class PartialFile : public FileData {
 public:
  Open Prepare(uint64_t* size) override {
    *size = 10;
    return Open::kOk;
  }
  size_t Read(uint64_t offset, uint8_t* buf, size_t n) override {
    size_t got = offset < 3 ? std::min<size_t>(n, 3 - offset) : 0;
    std::memset(buf, 1, got);
    return got;
  }
};

TEST_F(ResultsTest, FilesNotWrittenWholeAreNamed) {
  auto scan = std::make_shared<ScanContext>('G', kModeUniversal);
  const FolderKey jpg{FolderKey::kFormat, 1};
  scan->Results().AddFolder(jpg, FolderInfo{FolderKey::ByType(), "JPG", false, ""});
  scan->Results().m_signatureScanRan = true;
  FoundFile f;
  f.kind = FileKind::kCarved;
  f.folder = jpg;
  f.name = "pic1.jpg";
  f.data = std::make_shared<PartialFile>();
  scan->Results().AddFile(f);
  f.name = "pic2.jpg";
  f.data = std::make_shared<MemoryFile>(std::vector<uint8_t>{});
  scan->Results().AddFile(f);
  auto dlg = (CurrentScan() = scan, std::make_unique<CTavrinDlg>(m_settings));
  dlg->Recovery().m_chooseFolder = [this] { return QString::fromStdString(m_out); };
  dlg->show();
  Tick(*dlg, dlg->Results().TypeItem());
  test::MessageRecorder boxes;
  dlg->OnStartRecovery();
  // One message: not "done", with the file that failed and why.
  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_TRUE(boxes.texts[0].contains(QStringLiteral("按类型分类的文件/JPG/pic1.jpg: "))) << boxes.texts[0].toStdString();
  EXPECT_TRUE(boxes.texts[0].startsWith(QStringLiteral("有 1 个文件没有恢复"))) << boxes.texts[0].toStdString();
  EXPECT_EQ(dlg->Recovery().LastRecovery().failed + dlg->Recovery().LastRecovery().written, 2u);
}

// A scan that met damage says so under the panes, with the places in the
// tooltip; a clean scan shows nothing there.
TEST_F(ResultsTest, DamageTheScanMetIsShownUnderThePanes) {
  test::ScanImage(test::Fixture("ntfs/ntfs-basic.img"), 'D', kModeDeleted);
  EXPECT_FALSE(Open()->ProblemNote()->isVisible());

  const std::string torn = test::FixtureCopy("ntfs/ntfs-basic.img", "window-torn.img");
  const uint64_t mft = 4 * 4096;  // record 0 of this fixture: cluster 4 of 4 KiB
  for (uint64_t r = 20; r < 23; ++r) test::PatchFile(torn, mft + r * 1024 + 510, {0xAB, 0xCD});
  test::ScanImage(torn, 'D', kModeDeleted);
  auto dlg = Open();
  EXPECT_TRUE(dlg->ProblemNote()->isVisible());
  EXPECT_EQ(dlg->ProblemNote()->text(), ProblemNoteText(3));
  EXPECT_TRUE(dlg->ProblemNote()->toolTip().contains(QStringLiteral("MFT record 21: torn record (fixup mismatch)")))
      << dlg->ProblemNote()->toolTip().toStdString();
}

// A drive that failed reads: the note offers to copy it to an image first.
TEST_F(ResultsTest, UnreadableSectorsOfferACopyOfTheDrive) {
  const std::string copy = test::FixtureCopy("ntfs/ntfs-basic.img", "window-bad.img");
  std::ofstream(copy + ".map") << "0x0 + 1\n0x0 0x100000 +\n0x100000 0x400 -\n";
  test::ScanImage(copy, 'D', kModeDeleted);
  auto dlg = Open();
  EXPECT_TRUE(dlg->ProblemNote()->isVisible());
  EXPECT_TRUE(dlg->ProblemNote()->text().contains(kImageCopyOfferText)) << dlg->ProblemNote()->text().toStdString();
  EXPECT_TRUE(dlg->ProblemNote()->toolTip().contains(QStringLiteral("sector range 2048")))
      << dlg->ProblemNote()->toolTip().toStdString();
}

TEST_F(ResultsTest, RecoverThisFileFromTheContextMenu) {
  test::ScanImage(test::Fixture("ntfs/ntfs-basic.img"), 'D', kModeDeleted);
  auto dlg = Open();
  const int row = RowNamed(*dlg, QStringLiteral("Café Résumé.txt"));
  ASSERT_GE(row, 0);
  QString proposed;
  dlg->Recovery().m_chooseSaveFile = [&](const QString& name) {
    proposed = name;
    return QString::fromStdString(m_out) + "/saved.txt";
  };
  QStringList menuTexts;
  dlg->m_execMenu = [&](QMenu& menu, const QPoint&) -> QAction* {
    for (QAction* a : menu.actions()) menuTexts << a->text();
    return menu.actions().value(0);
  };
  // Right click on empty list space: no menu.
  dlg->List()->resize(dlg->List()->width(), 2000);
  dlg->OnListRightClick(QPoint(5, dlg->List()->viewport()->height() - 3));
  EXPECT_TRUE(menuTexts.isEmpty());
  // Nothing selected: the command does nothing.
  dlg->List()->clearSelection();
  dlg->OnRecoverThisFile();
  EXPECT_TRUE(proposed.isEmpty());

  test::MessageRecorder boxes;
  dlg->OnListRightClick(dlg->List()->visualRect(dlg->ListModel()->index(row, 1)).center());
  EXPECT_EQ(menuTexts, QStringList{QStringLiteral("恢复此文件")});
  EXPECT_EQ(proposed, QStringLiteral("Café Résumé.txt"));
  // Confirmed as a recovery of ticked files is, with the same report beside it.
  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_TRUE(boxes.texts[0].startsWith(kRecoveryDoneText + QStringLiteral(": 已恢复 1 个文件 (2.9 KB) 到 ") +
                                        QString::fromStdString(m_out)))
      << boxes.texts[0].toStdString();
  EXPECT_TRUE(boxes.texts[0].contains(QStringLiteral("恢复报告: ")));
  ASSERT_TRUE(fs::exists(m_out + "/恢复报告.csv"));
  const std::vector<uint8_t> csv = test::ReadFileBytes(m_out + "/恢复报告.csv");
  const std::string csvText(csv.begin(), csv.end());
  EXPECT_NE(csvText.find("Café Résumé.txt"), std::string::npos);
  EXPECT_TRUE(dlg->Recovery().RecoveredAny());
  EXPECT_EQ(test::Sha256File(m_out + "/saved.txt"), "4b5c241a9c39343ec4a4b4632d1851bc1aab4893675fe99789b05e2f18a90065");

  // A right click on a tree item selects it and offers "------", which does nothing.
  menuTexts.clear();
  QTreeWidgetItem* found = dlg->WidgetOf(dlg->Results().FoundItem());
  dlg->OnTreeRightClick(dlg->Tree()->visualItemRect(found).center());
  EXPECT_EQ(menuTexts, QStringList{QStringLiteral("------")});
  EXPECT_EQ(dlg->CurrentItem(), dlg->Results().FoundItem());
}

// --- Check marks through the widgets ---------------------------------------

TEST_F(ResultsTest, CheckMarksMoveBetweenTreeListAndRecords) {
  test::ScanImage(test::Fixture("ntfs/ntfs-basic.img"), 'D', kModeDeleted);
  auto dlg = Open();
  TreeItem* deleted = dlg->Results().DeletedItem();
  // Checking the current item checks every row shown.
  Tick(*dlg, deleted);
  for (int i = 0; i < dlg->ListModel()->Count(); ++i)
    EXPECT_EQ(dlg->ListModel()->index(i, 0).data(Qt::CheckStateRole).toInt(), Qt::Checked);
  Tick(*dlg, deleted, false);
  EXPECT_FALSE(dlg->Results().Root()->checked);
  // A row ticked in an unchecked folder checks the folder and its ancestors;
  // a click on the box also shows the preview.
  TreeItem* archive = Find(*dlg, "删除的文件/Docs/Reports/2023/Archive");
  ASSERT_TRUE(archive);
  dlg->Tree()->setCurrentItem(dlg->WidgetOf(archive));
  ASSERT_GT(dlg->ListModel()->Count(), 0);
  QTableView* list = dlg->List();
  const QRect cell = list->visualRect(dlg->ListModel()->index(0, 0));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(cell.left() + 10, cell.center().y()));
  EXPECT_EQ(dlg->ListModel()->index(0, 0).data(Qt::CheckStateRole).toInt(), Qt::Checked);
  EXPECT_EQ(test::LastScan().Files()[dlg->ListModel()->RowAt(0).record].checked, 1);
  // The boxes show the files below: the deleted files, and so the drive,
  // hold more than this one.
  for (TreeItem* i = archive; i; i = i->parent) {
    EXPECT_TRUE(i->checked) << i->text;
    EXPECT_NE(dlg->WidgetOf(i)->checkState(0), Qt::Unchecked) << i->text;
  }
  EXPECT_EQ(dlg->WidgetOf(dlg->Results().Root())->checkState(0), Qt::PartiallyChecked);
  EXPECT_EQ(dlg->WidgetOf(dlg->Results().DeletedItem())->checkState(0), Qt::PartiallyChecked);
  EXPECT_EQ(dlg->TickStatus()->text().left(11), QStringLiteral("已勾选 1 个文件, "));
  // Every item counts the files listed below it.
  const auto listed = test::ListTree(dlg->Results());
  dlg->Results().ForEach([&](TreeItem* item) {
    const std::string prefix = item == dlg->Results().Root() ? "" : ResultTree::PathOf(item) + "/";
    uint64_t below = 0;
    for (const auto& entry : listed) below += entry.first.rfind(prefix, 0) == 0;
    EXPECT_EQ(dlg->WidgetOf(item)->text(0), ItemText(item->text, below)) << prefix;
  });
  Settle(dlg->Preview());
  EXPECT_EQ(dlg->Preview()->tabText(0), kHexTabText);
  EXPECT_GT(dlg->Preview()->HexView()->DataSize(), 0u);
  // Selecting the drive item or the found files shows their own rows: none.
  dlg->Tree()->setCurrentItem(dlg->WidgetOf(dlg->Results().Root()));
  EXPECT_EQ(dlg->ListModel()->Count(), 0);
  dlg->Tree()->setCurrentItem(dlg->WidgetOf(dlg->Results().FoundItem()));
  EXPECT_EQ(dlg->ListModel()->Count(), 0);
}

// --- Preview ----------------------------------------------------------------

TEST_F(ResultsTest, PreviewPages) {
  auto dlg = Open();
  EXPECT_EQ(dlg->Preview()->count(), 1);
  EXPECT_EQ(dlg->Preview()->tabText(0), kHexTabText);

  // A 3000 × 1500 JPEG: fitted into the page at its own 2:1 shape, with its
  // size written in white along the bottom.
  QImage photo(3000, 1500, QImage::Format_RGB32);
  photo.fill(QColor(20, 30, 90));
  QByteArray jpeg;
  {
    QBuffer b(&jpeg);
    b.open(QIODevice::WriteOnly);
    ASSERT_TRUE(photo.save(&b, "JPG"));
  }
  MemoryFile jpg(Bytes(jpeg));
  ShowIn(dlg->Preview(), jpg, QStringLiteral("photo.JPG"));
  ASSERT_EQ(dlg->Preview()->count(), 1);
  EXPECT_EQ(dlg->Preview()->tabText(0), kPictureTabText);
  const QImage& canvas = dlg->Preview()->LastCanvas();
  EXPECT_GE(canvas.width(), 160);
  EXPECT_GE(canvas.height(), 120);
  int white = 0;
  for (int y = canvas.height() - 30; y < canvas.height() - 8; ++y)
    for (int x = 20; x < 200; ++x) white += QColor(canvas.pixel(x, y)).lightness() > 200;
  EXPECT_GT(white, 50);
  // The picture's dark blue, measured above the caption: twice as wide as high.
  QRect blue;
  for (int y = 0; y < canvas.height() - 40; ++y)
    for (int x = 0; x < canvas.width(); ++x)
      if (QColor(canvas.pixel(x, y)).blue() > 60 && QColor(canvas.pixel(x, y)).red() < 60) blue |= QRect(x, y, 1, 1);
  ASSERT_FALSE(blue.isEmpty());
  if (blue.bottom() < canvas.height() - 42)  // wholly above the caption band
    EXPECT_NEAR(double(blue.width()) / blue.height(), 2.0, 0.05) << blue.width() << "x" << blue.height();
  EXPECT_NEAR(blue.center().x(), canvas.width() / 2, 2);  // in the middle
  // Sized to the page and drawn again when the page changes size.
  dlg->Preview()->resize(dlg->Preview()->width() + 100, dlg->Preview()->height() + 60);
  QApplication::processEvents();
  EXPECT_EQ(dlg->Preview()->LastCanvas().width(), std::max(160, dlg->Preview()->PictureView()->parentWidget()->width()));
  ASSERT_FALSE(dlg->Preview()->PictureView()->pixmap().isNull());
  EXPECT_EQ(dlg->Preview()->PictureView()->pixmap().size(), dlg->Preview()->LastCanvas().size());
  // temp.jpg lives in a folder of the program's own, closed to others.
  const std::string temp = dlg->Preview()->TempJpgPath().toStdString();
  EXPECT_EQ(fs::path(temp).filename(), "temp.jpg");
  struct stat st {};
  ASSERT_EQ(::stat(fs::path(temp).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A link planted in its place is replaced, never followed.
  const std::string victim = m_work + "/victim";
  test::WriteFileBytes(victim, {1, 2, 3});
  fs::remove(temp);
  fs::create_symlink(victim, temp);
  ShowIn(dlg->Preview(), jpg, QStringLiteral("again.jpg"));
  EXPECT_EQ(test::ReadFileBytes(victim), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(fs::is_symlink(temp));

  // Bytes that are no picture.
  MemoryFile junk(std::vector<uint8_t>(500, 0x33));
  ShowIn(dlg->Preview(), junk, QStringLiteral("image.PNG"));
  EXPECT_EQ(dlg->Preview()->tabText(0), kPictureTabText);
  EXPECT_EQ(dlg->Preview()->PictureView()->text(), kPictureDamagedText);

  // A ZIP listing: folder members alone, sizes, comments stepped over.
  MemoryFile zip(test::MakeZip({{"a/", 0}, {"a/b.txt", 2000, "", "a comment"}, {"c.txt", 5, "x", "more"}}));
  ShowIn(dlg->Preview(), zip, QStringLiteral("Zip20520.ZIP"));
  EXPECT_EQ(dlg->Preview()->tabText(0), kTextTabText);
  EXPECT_EQ(dlg->Preview()->TextView()->toPlainText(), QStringLiteral("a/\na/b.txt   [3.9 KB]\nc.txt   [10 字节]\n"));
  // docx is a ZIP too, but only "zip" selects the listing.
  ShowIn(dlg->Preview(), zip, QStringLiteral("doc.docx"));
  EXPECT_EQ(dlg->Preview()->tabText(0), kHexTabText);
  EXPECT_EQ(dlg->Preview()->HexView()->DataSize(), zip.bytes.size());

  // A 0-byte file on each page.
  MemoryFile empty({});
  ShowIn(dlg->Preview(), empty, QStringLiteral("e.bin"));
  EXPECT_EQ(dlg->Preview()->HexView()->DataSize(), 0u);
  ShowIn(dlg->Preview(), empty, QStringLiteral("e.gif"));
  EXPECT_EQ(dlg->Preview()->PictureView()->text(), kPictureDamagedText);
  ShowIn(dlg->Preview(), empty, QStringLiteral("e.zip"));
  EXPECT_EQ(dlg->Preview()->TextView()->toPlainText(), kZipDamagedText);

  // A read that fails says so, and shows nothing of the file before.
  MemoryFile unreadable({1, 2});
  unreadable.fail = true;
  ShowIn(dlg->Preview(), unreadable, QStringLiteral("x.bin"));
  EXPECT_EQ(dlg->Preview()->tabText(0), kHexTabText);
  EXPECT_EQ(dlg->Preview()->NoteLabel()->text(), kPreviewUnreadableText);
  EXPECT_EQ(dlg->Preview()->HexView()->DataSize(), 0u);
}

TEST_F(ResultsTest, CaptionsReadWholeAndTempFilesStayWithTheUser) {
  auto dlg = Open();
  // The picture size over a white picture: white letters on a dark band.
  QImage photo(240, 160, QImage::Format_RGB32);
  photo.fill(Qt::white);
  QByteArray png;
  {
    QBuffer b(&png);
    b.open(QIODevice::WriteOnly);
    ASSERT_TRUE(photo.save(&b, "PNG"));
  }
  MemoryFile file(Bytes(png));
  // Its temporary file goes to the user's runtime folder.
  const std::string runtime = test::TempDir("results-runtime");
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ShowIn(dlg->Preview(), file, QStringLiteral("white.png"));
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(dlg->Preview()->TempJpgPath().toStdString().rfind(runtime + "/tavrin-", 0), 0u) << dlg->Preview()->TempJpgPath().toStdString();
  int dark = 0, light = 0;
  const int bottom = dlg->Preview()->LastCanvas().height();
  for (int y = bottom - 30; y < bottom - 10; ++y)
    for (int x = 20; x < 150; ++x) {
      const int l = QColor(dlg->Preview()->LastCanvas().pixel(x, y)).lightness();
      dark += l < 110;
      light += l > 230;
    }
  EXPECT_GT(dark, 500);
  EXPECT_GT(light, 50);

  // The find dialog's label on one line, whole.
  CFindDlg find(*dlg);
  auto* label = find.findChild<QLabel*>(QStringLiteral("queryLabel"));
  ASSERT_TRUE(label);
  EXPECT_FALSE(label->wordWrap());
  EXPECT_LE(label->sizeHint().width(), label->width());
  EXPECT_LE(label->geometry().right(), find.QueryEdit()->geometry().left());
}

TEST_F(ResultsTest, PreviewOfLargeAndEmptyNtfsFiles) {
  test::ScanImage(test::Fixture("ntfs/ntfs-basic.img"), 'D', kModeDeleted);
  auto dlg = Open();
  TreeItem* media = Find(*dlg, "删除的文件/Media");
  ASSERT_TRUE(media);
  dlg->Tree()->setCurrentItem(dlg->WidgetOf(media));
  const int big = RowNamed(*dlg, QStringLiteral("large-video.bin"));
  ASSERT_GE(big, 0);
  ClickRow(*dlg, big, CFileListModel::kTime);
  EXPECT_EQ(dlg->Preview()->tabText(0), kHexTabText);
  ASSERT_EQ(dlg->Preview()->HexView()->DataSize(), kPreviewCap);
  // The shown bytes are the file's first 10 MiB.
  dlg->List()->selectRow(big);
  dlg->Recovery().m_chooseSaveFile = [this](const QString&) { return QString::fromStdString(m_out) + "/big.bin"; };
  {
    test::MessageRecorder boxes;
    dlg->OnRecoverThisFile();
  }
  std::vector<uint8_t> whole = test::ReadFileBytes(m_out + "/big.bin");
  ASSERT_EQ(whole.size(), 17826569u);
  EXPECT_TRUE(std::equal(dlg->Preview()->HexView()->Data().begin(), dlg->Preview()->HexView()->Data().end(), whole.begin()));

  TreeItem* deeper = Find(*dlg, "删除的文件/Old/Sub/Deeper");
  ASSERT_TRUE(deeper);
  dlg->Tree()->setCurrentItem(dlg->WidgetOf(deeper));
  const int empty = RowNamed(*dlg, QStringLiteral("empty.dat"));
  ASSERT_GE(empty, 0);
  ClickRow(*dlg, empty);
  EXPECT_EQ(dlg->Preview()->HexView()->DataSize(), 0u);
}

// --- Find -------------------------------------------------------------------

// Runs the find dialog with a query typed into its field and Enter.
void RunFind(const QString& query, const std::function<void()>& open) {
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    if (auto* find = qobject_cast<CFindDlg*>(QApplication::activeModalWidget())) {
      timer.stop();
      find->QueryEdit()->setText(query);
      QTest::keyClick(find->QueryEdit(), Qt::Key_Return);
    }
  });
  timer.start(10);
  open();
}

TEST_F(ResultsTest, FindInNtfsResults) {
  test::ScanImage(test::Fixture("ntfs/ntfs-basic.img"), 'D', kModeUniversal);
  auto dlg = Open();
  test::MessageRecorder boxes;
  RunFind(QString(), [&] { QTest::mouseClick(dlg->FindButton(), Qt::LeftButton); });
  EXPECT_EQ(dlg->ListModel()->Count(), static_cast<int>(test::LastScan().Files().size()));
  EXPECT_TRUE(boxes.texts.empty());

  size_t expected = 0;
  for (const FoundFile& f : test::LastScan().Files()) expected += LowerAscii(f.name).find("txt") != std::string::npos;
  ASSERT_GT(expected, 3u);
  RunFind(QStringLiteral("TxT"), [&] { dlg->OnFindFile(); });
  EXPECT_EQ(dlg->ListModel()->Count(), static_cast<int>(expected));
  for (int i = 0; i < dlg->ListModel()->Count(); ++i) {
    EXPECT_TRUE(dlg->ListModel()->NameOf(i).toLower().contains(QStringLiteral("txt")));
    EXPECT_EQ(dlg->ListModel()->RowAt(i).image, 0);
  }
  // Only A to Z fold: "É" does not match the "é" of "Café Résumé.txt".
  RunFind(QStringLiteral("CAFÉ"), [&] { dlg->OnFindFile(); });
  EXPECT_EQ(dlg->ListModel()->Count(), 0);
  RunFind(QStringLiteral("CaFé"), [&] { dlg->OnFindFile(); });
  EXPECT_EQ(dlg->ListModel()->Count(), 1);

  RunFind(QStringLiteral("no-such-name"), [&] { dlg->OnFindFile(); });
  EXPECT_EQ(dlg->ListModel()->Count(), 0);
  EXPECT_EQ(boxes.texts.back(), kNothingFoundText);
}

TEST_F(ResultsTest, FindInFat32Results) {
  test::ScanImage(test::Fixture("fat/fat32-basic.img"), 'E', kModeDeleted);
  auto dlg = Open();
  // Find walks every found file, of every kind: the FAT entries and the
  // files the signature scan carved.
  const size_t entries = test::ListTree(dlg->Results()).size();
  EXPECT_EQ(dlg->FindFiles(QString()), static_cast<int>(entries));
  EXPECT_EQ(dlg->ListModel()->Count(), static_cast<int>(entries));
  EXPECT_GE(dlg->FindFiles(QStringLiteral("xLsX")), 2);
  // A found row can be previewed and checked like any other.
  ClickRow(*dlg, 0);
  EXPECT_EQ(dlg->Preview()->count(), 1);
}

// --- The window -------------------------------------------------------------

TEST_F(ResultsTest, WindowLayoutKeysAndAbout) {
  test::ScanImage(test::Fixture("ntfs/ntfs-basic.img"), 'D', kModeDeleted);
  auto dlg = Open();
  QApplication::processEvents();
  EXPECT_TRUE(dlg->windowState() & Qt::WindowMaximized);
  EXPECT_EQ(dlg->minimumSize(), WizardClientSize());
  dlg->showNormal();
  // Tree, list and preview are split by handles the user can drag.
  ASSERT_TRUE(dlg->Splitter() && dlg->RightSplitter());
  EXPECT_EQ(dlg->Splitter()->widget(0), dlg->Tree());
  EXPECT_TRUE(dlg->RightSplitter()->widget(0)->isAncestorOf(dlg->List()));  // under the state filter
  EXPECT_EQ(dlg->RightSplitter()->widget(1), dlg->Preview());

  // The first layout at 1280 x 800: at least 15 rows, every column whole,
  // the preview gets the rest.
  dlg->resize(1280, 800);
  QApplication::processEvents();
  QTableView* list = dlg->List();
  const int rowsShown = list->viewport()->height() / list->verticalHeader()->defaultSectionSize();
  EXPECT_GE(rowsShown, 15);
  QHeaderView* header = list->horizontalHeader();
  for (int c = 0; c < dlg->ListModel()->columnCount(); ++c) {
    EXPECT_GE(header->sectionViewportPosition(c), 0) << c;
    EXPECT_LE(header->sectionViewportPosition(c) + header->sectionSize(c), list->viewport()->width()) << c;
  }
  EXPECT_GE(dlg->Preview()->height(), 250);
  EXPECT_EQ(header->sectionSize(0), 320);

  // At the design size every pane keeps a usable size.
  dlg->resize(WizardClientSize());
  QApplication::processEvents();
  EXPECT_GE(dlg->Tree()->width(), 140);
  EXPECT_GE(list->height(), 100);
  EXPECT_GE(dlg->Preview()->height(), 120);
  // The name column gives way so that the state reads beside it; a width the
  // user sets stays.
  EXPECT_LE(header->sectionViewportPosition(CFileListModel::kState) + 180, list->viewport()->width());
  header->resizeSection(CFileListModel::kName, 260);
  dlg->resize(dlg->width() + 1, dlg->height());
  QApplication::processEvents();
  EXPECT_EQ(header->sectionSize(CFileListModel::kName), 260);

  // Once the user has dragged a handle, a resize keeps the tree's width and
  // the preview's height; the list takes the rest.
  dlg->Splitter()->setSizes({300, dlg->Splitter()->width() - 300});
  emit dlg->Splitter()->splitterMoved(300, 1);
  QApplication::processEvents();
  QWidget* listPane = list->parentWidget()->parentWidget();  // the list under its filter bar
  const QRect tree = dlg->Tree()->geometry(), listRect = listPane->geometry(), tabs = dlg->Preview()->geometry(),
              start = dlg->StartButton()->geometry();
  dlg->resize(dlg->width() + 200, dlg->height() + 100);
  QApplication::processEvents();
  EXPECT_EQ(dlg->Tree()->width(), tree.width());
  EXPECT_EQ(dlg->Tree()->height(), tree.height() + 100);
  EXPECT_EQ(listPane->width(), listRect.width() + 200);
  EXPECT_EQ(listPane->height(), listRect.height() + 100);  // the list's rows: more when the bar fits one row
  EXPECT_EQ(dlg->Preview()->height(), tabs.height());
  EXPECT_EQ(dlg->StartButton()->geometry(), start.translated(200, 0));

  // The about box.
  QString aboutTitle;
  {
    test::ModalDriver driver([&](QWidget* w) {
      aboutTitle = w->windowTitle();
      static_cast<QDialog*>(w)->accept();
    });
    QTest::mouseClick(dlg->AboutButton(), Qt::LeftButton);
  }
  EXPECT_EQ(aboutTitle, QStringLiteral("关于 Tavrin"));
}

TEST_F(ResultsTest, KeysNeverLoseTheScanAndClosingAsksFirst) {
  test::ScanImage(test::Fixture("ntfs/ntfs-basic.img"), 'D', kModeDeleted);
  auto dlg = Open();
  QApplication::processEvents();
  ClickRow(*dlg, 0);
  // Enter and Escape anywhere, the preview included, leave the window open.
  for (QWidget* w : {static_cast<QWidget*>(dlg->List()), static_cast<QWidget*>(dlg->Tree()),
                     static_cast<QWidget*>(dlg->Preview()->currentWidget())})
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
      QTest::keyClick(w, key);
      EXPECT_TRUE(dlg->isVisible()) << w->metaObject()->className() << " " << key;
    }
  // Space ticks the current row; the menu key opens the row's menu.
  const bool ticked = dlg->ListModel()->FoundOf(0)->checked;
  dlg->List()->setFocus();
  QTest::keyClick(dlg->List(), Qt::Key_Space);
  EXPECT_NE(dlg->ListModel()->FoundOf(0)->checked != 0, ticked);
  QString menuName;
  dlg->m_execMenu = [&](QMenu& menu, const QPoint&) {
    menuName = menu.objectName();
    return nullptr;
  };
  QTest::keyClick(dlg->List(), Qt::Key_Menu);
  EXPECT_EQ(menuName, QStringLiteral("menu135"));

  // The title bar's close asks while nothing was recovered; No keeps it.
  {
    test::QuestionRecorder no(false);
    EXPECT_FALSE(dlg->close());
    EXPECT_TRUE(dlg->isVisible());
    ASSERT_EQ(no.texts.size(), 1u);
    EXPECT_EQ(no.texts[0], kCloseUnrecoveredText);
  }
  // After a recovery it closes without a question.
  Tick(*dlg, Find(*dlg, "删除的文件"));
  {
    test::MessageRecorder boxes;
    dlg->OnStartRecovery();
  }
  test::QuestionRecorder asked(false);
  EXPECT_TRUE(dlg->close());
  EXPECT_TRUE(asked.texts.empty());
}

// --- Recoverability states ---------------------------------------------------

// A hand-made scan: deleted files of every state in "删除的文件/del1", a
// file that fails to read, and a carved file that is one of the deleted ones.
struct StateScan {
  struct Deleted {
    const char* name;
    uint64_t size;
    FileState state;
    const char* overwrittenBy;
  };
  static constexpr Deleted kFiles[] = {
      {"b.txt", 300, FileState::kIntact, ""},
      {"a.dat", 100, FileState::kOverwritten, "\\Docs\\new.pdf"},
      {"C.doc", 200, FileState::kPartlyOverwritten, ""},
      {"d.bin", 50, FileState::kUnknown, ""},
      {"file6.jpg", 400, FileState::kIntact, ""},
  };
  std::shared_ptr<ScanContext> scan = std::make_shared<ScanContext>('G', kModeUniversal);
  size_t carved = 0;  // the carved file's record

  StateScan() {
    scan->m_engineName = "ntfs";
    const FolderKey del1{FolderKey::kNtfsRecord, 40}, jpg{FolderKey::kFormat, 1};
    scan->Results().AddFolder(del1, FolderInfo{FolderKey::Deleted(), "del1", true, ""});
    scan->Results().AddFolder(jpg, FolderInfo{FolderKey::ByType(), "JPG", false, ""});
    scan->Results().m_signatureScanRan = true;
    uint64_t time = 133000000000000000ull;
    for (const Deleted& d : kFiles) {
      FoundFile f;
      f.name = d.name;
      f.folder = del1;
      f.size = d.size;
      f.modified = time -= 1000000000ull;  // listed newest first
      f.state = d.state;
      f.overwrittenBy = d.overwrittenBy;
      f.data = std::make_shared<MemoryFile>(std::vector<uint8_t>(d.size, static_cast<uint8_t>(d.name[0])));
      scan->Results().AddFile(f);
    }
    FoundFile c;
    c.kind = FileKind::kCarved;
    c.folder = jpg;
    c.name = "pic20480.jpg";
    c.size = 400;
    c.state = FileState::kIntact;
    c.sameAs = 4;  // file6.jpg
    c.data = std::make_shared<MemoryFile>(std::vector<uint8_t>(400, 'f'));
    carved = scan->Files().size();
    scan->Results().AddFile(c);
  }
};

class StatesTest : public ResultsTest {
 protected:
  std::unique_ptr<CTavrinDlg> OpenStates() {
    CurrentScan() = m_states.scan;
    auto dlg = std::make_unique<CTavrinDlg>(m_settings);
    dlg->Recovery().m_chooseFolder = [this] { return QString::fromStdString(m_out); };
    dlg->show();
    dlg->Tree()->setCurrentItem(dlg->WidgetOf(Find(*dlg, "删除的文件/del1")));
    return dlg;
  }
  static QStringList Names(CTavrinDlg& dlg) {
    QStringList names;
    for (int i = 0; i < dlg.ListModel()->Count(); ++i) names << dlg.ListModel()->NameOf(i);
    return names;
  }
  static QString Cell(CTavrinDlg& dlg, const QString& name, int column, int role = Qt::DisplayRole) {
    for (int i = 0; i < dlg.ListModel()->Count(); ++i)
      if (dlg.ListModel()->NameOf(i) == name) return dlg.ListModel()->index(i, column).data(role).toString();
    return QStringLiteral("<not listed>");
  }
  // The preview shows the file whose bytes all are its name's first letter.
  static char PreviewLetter(CTavrinDlg& dlg) {
    Settle(dlg.Preview());
    const auto& bytes = dlg.Preview()->HexView()->Data();
    return bytes.empty() ? 0 : static_cast<char>(bytes[0]);
  }
  StateScan m_states;
};

TEST_F(StatesTest, StateColumnNamesEachFilesState) {
  auto dlg = OpenStates();
  CFileListModel* model = dlg->ListModel();
  EXPECT_EQ(model->headerData(CFileListModel::kState, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("状态"));
  struct Case {
    QString name, text, tipHas;
  };
  const Case cases[] = {
      {"b.txt", "完好", "没有被其他文件占用"},
      {"a.dat", "已覆盖 (被 new.pdf 覆盖)", "被 \\Docs\\new.pdf 覆盖"},
      {"C.doc", "部分覆盖", "可能不完整"},
      {"d.bin", "未知", "无法判断"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Cell(*dlg, c.name, CFileListModel::kState), c.text) << c.name.toStdString();
    EXPECT_TRUE(Cell(*dlg, c.name, CFileListModel::kState, Qt::ToolTipRole).contains(c.tipHas)) << c.name.toStdString();
    const int row = RowNamed(*dlg, c.name);
    EXPECT_FALSE(model->index(row, CFileListModel::kState).data(Qt::DecorationRole).value<QIcon>().isNull());
  }
  // Dots of four different colours.
  std::set<QRgb> colours;
  for (FileState s : {FileState::kUnknown, FileState::kIntact, FileState::kPartlyOverwritten, FileState::kOverwritten})
    colours.insert(StateColor(s).rgb());
  EXPECT_EQ(colours.size(), 4u);

  // The carved file that is a deleted file's data names it, on every cell.
  dlg->Tree()->setCurrentItem(dlg->WidgetOf(Find(*dlg, "按类型分类的文件/JPG")));
  ASSERT_EQ(model->Count(), 1);
  const QString same = QStringLiteral("即 删除的文件/del1/file6.jpg");
  for (int column : {CFileListModel::kName, CFileListModel::kState, CFileListModel::kSize})
    EXPECT_TRUE(model->index(0, column).data(Qt::ToolTipRole).toString().contains(same)) << column;
  EXPECT_TRUE(model->index(0, CFileListModel::kName).data(Qt::ToolTipRole).toString().startsWith("pic20480.jpg\n"));
  // The find results share the model: the same column and tooltips.
  EXPECT_EQ(dlg->FindFiles(QStringLiteral("a.dat")), 1);
  EXPECT_EQ(Cell(*dlg, "a.dat", CFileListModel::kState), QStringLiteral("已覆盖 (被 new.pdf 覆盖)"));
  EXPECT_EQ(dlg->FindFiles(QStringLiteral("pic")), 1);
  EXPECT_TRUE(model->index(0, CFileListModel::kTime).data(Qt::ToolTipRole).toString().contains(same));
}

// The states the NTFS engine finds, as the list shows them, on an image
// whose deleted files were partly reused by a live one.
TEST_F(ResultsTest, StateColumnOnAScanWithReusedClusters) {
  test::ScanImage(test::Fixture("ntfs/ntfs-reuse.img"), 'D', kModeDeleted);
  auto dlg = Open();
  dlg->Tree()->setCurrentItem(dlg->WidgetOf(Find(*dlg, "删除的文件/del")));
  const std::map<std::string, QString> texts = {
      {"intact", "完好"}, {"overwritten", "已覆盖"}, {"partly overwritten", "部分覆盖"}};
  auto manifest = test::LoadJsonFile(std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/ntfs/ntfs-reuse.manifest.json");
  int overwritten = 0;
  for (const auto& f : manifest["deleted_files"].arr) {
    const QString name = QString::fromStdString(fs::path(f["path"].str).filename().string());
    QString text = texts.at(f["state"].str);
    if (f.Has("overwritten_by")) text += QStringLiteral(" (被 new.pdf 覆盖)");
    const int row = RowNamed(*dlg, name);
    ASSERT_GE(row, 0) << name.toStdString();
    EXPECT_EQ(dlg->ListModel()->index(row, CFileListModel::kState).data().toString(), text) << name.toStdString();
    overwritten += f["state"].str == "overwritten";
  }
  ASSERT_GT(overwritten, 0);
  dlg->SetStateFilter(FileState::kOverwritten);
  EXPECT_EQ(dlg->ListModel()->Count(), overwritten);
}

TEST_F(StatesTest, SortingKeepsTicksAndPreviewOnTheirFiles) {
  auto dlg = OpenStates();
  const QStringList listed{"b.txt", "a.dat", "C.doc", "d.bin", "file6.jpg"};
  ASSERT_EQ(Names(*dlg), listed);
  // C.doc ticked, a.dat current and previewed.
  dlg->ListModel()->setData(dlg->ListModel()->index(RowNamed(*dlg, "C.doc"), 0), Qt::Checked, Qt::CheckStateRole);
  ClickRow(*dlg, RowNamed(*dlg, "a.dat"), CFileListModel::kSize);
  ASSERT_EQ(PreviewLetter(*dlg), 'a');
  struct Case {
    int column;
    Qt::SortOrder order;
    QStringList names;
  };
  const Case cases[] = {
      {CFileListModel::kState, Qt::AscendingOrder, {"b.txt", "file6.jpg", "C.doc", "a.dat", "d.bin"}},
      {CFileListModel::kState, Qt::DescendingOrder, {"d.bin", "a.dat", "C.doc", "b.txt", "file6.jpg"}},
      {CFileListModel::kSize, Qt::AscendingOrder, {"d.bin", "a.dat", "C.doc", "b.txt", "file6.jpg"}},
      {CFileListModel::kSize, Qt::DescendingOrder, {"file6.jpg", "b.txt", "C.doc", "a.dat", "d.bin"}},
      {CFileListModel::kName, Qt::AscendingOrder, {"a.dat", "b.txt", "C.doc", "d.bin", "file6.jpg"}},
      {CFileListModel::kTime, Qt::AscendingOrder, {"file6.jpg", "d.bin", "C.doc", "a.dat", "b.txt"}},
      {-1, Qt::AscendingOrder, listed},
  };
  for (const Case& c : cases) {
    dlg->List()->sortByColumn(c.column, c.order);
    EXPECT_EQ(Names(*dlg), c.names) << c.column << " " << c.order;
    for (int i = 0; i < dlg->ListModel()->Count(); ++i)
      EXPECT_EQ(dlg->ListModel()->index(i, 0).data(Qt::CheckStateRole).toInt() == Qt::Checked,
                dlg->ListModel()->NameOf(i) == "C.doc") << dlg->ListModel()->NameOf(i).toStdString();
    EXPECT_EQ(dlg->ListModel()->NameOf(dlg->List()->currentIndex().row()), QStringLiteral("a.dat"));
    EXPECT_TRUE(dlg->List()->selectionModel()->isRowSelected(dlg->List()->currentIndex().row()));
    EXPECT_EQ(PreviewLetter(*dlg), 'a');
  }
  // A click on the state header sorts; a row's box then ticks its own file,
  // and a click on a row previews that row's file.
  QHeaderView* header = dlg->List()->horizontalHeader();
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                    QPoint(header->sectionViewportPosition(CFileListModel::kState) + 10, header->height() / 2));
  EXPECT_EQ(Names(*dlg).front(), QStringLiteral("b.txt"));
  const int d = RowNamed(*dlg, "d.bin");
  ASSERT_EQ(d, 4);
  const QRect box = dlg->List()->visualRect(dlg->ListModel()->index(d, 0));
  QTest::mouseClick(dlg->List()->viewport(), Qt::LeftButton, {}, QPoint(box.left() + 10, box.center().y()));
  EXPECT_EQ(m_states.scan->Files()[3].checked, 1);  // d.bin
  EXPECT_EQ(PreviewLetter(*dlg), 'd');
  // Another folder listed keeps the order chosen.
  dlg->List()->sortByColumn(CFileListModel::kSize, Qt::AscendingOrder);
  EXPECT_EQ(dlg->FindFiles(QStringLiteral(".")), 6);
  EXPECT_EQ(Names(*dlg).front(), QStringLiteral("d.bin"));
  EXPECT_EQ(Names(*dlg).back(), QStringLiteral("pic20480.jpg"));  // 400 bytes as file6.jpg, listed after it
}

TEST_F(StatesTest, FilterHidesRowsButNotTheirTicks) {
  auto dlg = OpenStates();
  CFileListModel* model = dlg->ListModel();
  EXPECT_EQ(dlg->StateFilterBox()->currentText(), kAllStatesText);
  EXPECT_EQ(dlg->StateFilterBox()->count(), 5);
  EXPECT_TRUE(dlg->StateFilterBox()->toolTip().contains(QStringLiteral("不论是否显示都会恢复")));
  // d.bin ticked; b.txt current.
  model->setData(model->index(RowNamed(*dlg, "d.bin"), 0), Qt::Checked, Qt::CheckStateRole);
  ClickRow(*dlg, RowNamed(*dlg, "b.txt"));
  ASSERT_EQ(PreviewLetter(*dlg), 'b');
  struct Case {
    std::optional<FileState> state;
    QStringList names;
    QString note;
    char preview;
  };
  const Case cases[] = {
      {FileState::kIntact, {"b.txt", "file6.jpg"}, "此处隐藏了 3 个文件; 全盘有 1 个已勾选的文件被隐藏, 仍会恢复", 'b'},
      {FileState::kOverwritten, {"a.dat"}, "此处隐藏了 4 个文件; 全盘有 1 个已勾选的文件被隐藏, 仍会恢复", 0},
      {FileState::kUnknown, {"d.bin"}, "此处隐藏了 4 个文件", 0},
      {std::nullopt, {"b.txt", "a.dat", "C.doc", "d.bin", "file6.jpg"}, "", 0},
  };
  for (const Case& c : cases) {
    const int index = dlg->StateFilterBox()->findData(c.state ? static_cast<int>(*c.state) : -1);
    dlg->StateFilterBox()->setCurrentIndex(index);  // as the user picks it
    EXPECT_EQ(Names(*dlg), c.names) << index;
    EXPECT_EQ(dlg->List()->verticalHeader()->count(), c.names.size());
    EXPECT_EQ(dlg->FilterNote()->text(), c.note) << index;
    EXPECT_EQ(PreviewLetter(*dlg), c.preview) << index;  // a hidden current row previews nothing
    EXPECT_EQ(m_states.scan->Files()[3].checked, 1);
  }
  // Find results are filtered alike; matches all hidden are said to be.
  dlg->SetStateFilter(FileState::kPartlyOverwritten);
  EXPECT_EQ(dlg->FindFiles(QStringLiteral(".")), 6);
  EXPECT_EQ(Names(*dlg), QStringList{"C.doc"});
  test::MessageRecorder boxes;
  RunFind(QStringLiteral("b.txt"), [&] { dlg->OnFindFile(); });
  EXPECT_EQ(boxes.texts, std::vector<QString>{kFoundButHiddenText});

  // What is ticked is written, shown or not.
  dlg->OnStartRecovery();
  EXPECT_TRUE(fs::exists(m_out + "/G盘恢复的文件/删除的文件/del1/d.bin"));
  EXPECT_EQ(dlg->Recovery().LastRecovery().written, 1u);
}

TEST_F(StatesTest, FiltersCountTicksHiddenAnywhereAndFindTakesPatterns) {
  auto dlg = OpenStates();
  // A ticked file in another folder (the carved JPG) is hidden by "documents"
  // as well, though not listed here.
  m_states.scan->Files()[m_states.carved].checked = 1;
  dlg->Model().Recount();
  dlg->KindFilterBox()->setCurrentIndex(dlg->KindFilterBox()->findData(int(kGroupDocuments)));
  EXPECT_EQ(Names(*dlg), (QStringList{"b.txt", "C.doc"}));
  EXPECT_EQ(dlg->FilterNote()->text(),
            QStringLiteral("此处隐藏了 3 个文件; 全盘有 1 个已勾选的文件被隐藏, 仍会恢复"));
  // Size: 300 bytes and more among the documents and pictures.
  dlg->KindFilterBox()->setCurrentIndex(0);
  dlg->SizeFilterBox()->setCurrentIndex(1);  // below 100 KB: all
  EXPECT_EQ(Names(*dlg).size(), 5);
  dlg->SizeFilterBox()->setCurrentIndex(2);  // 100 KB - 1 MB: none
  EXPECT_TRUE(Names(*dlg).isEmpty());
  dlg->SizeFilterBox()->setCurrentIndex(0);
  // Listed times of 2022: "more than a year ago" keeps them all.
  dlg->TimeFilterBox()->setCurrentIndex(4);
  EXPECT_EQ(Names(*dlg).size(), 5);
  dlg->TimeFilterBox()->setCurrentIndex(1);
  EXPECT_TRUE(Names(*dlg).isEmpty());
  dlg->TimeFilterBox()->setCurrentIndex(0);
  EXPECT_EQ(Names(*dlg).size(), 5);
  // Find with a pattern: whole names only.
  EXPECT_EQ(dlg->FindFiles(QStringLiteral("*.jpg")), 2);  // file6.jpg and the carved picture
  EXPECT_EQ(dlg->FindFiles(QStringLiteral("?.txt")), 1);
}

// The information band, the contact line, the whole-disk notice, the step
// caption, the buttons and the filter bar: none over another, none cut, at
// the design size and larger.
TEST_F(ResultsTest, HeaderAndFilterBarNeverOverlapAtAnySize) {
  auto scan = std::make_shared<ScanContext>('G', kModeDeleted);
  scan->m_fileSystem = "unknown";  // a whole disk: only the signature scan ran
  const FolderKey jpg{FolderKey::kFormat, 1};
  scan->Results().AddFolder(jpg, FolderInfo{FolderKey::ByType(), "JPG", false, ""});
  scan->Results().m_signatureScanRan = true;
  FoundFile f;
  f.kind = FileKind::kCarved;
  f.folder = jpg;
  f.name = "pic1.jpg";
  f.state = FileState::kPartlyOverwritten;
  f.data = std::make_shared<MemoryFile>(std::vector<uint8_t>(10, 1));
  scan->Results().AddFile(f);
  m_settings.WriteValue(kSettingsSection, kContactKey, "客服电话: 400-000-0000", false);
  auto dlg = (CurrentScan() = scan, std::make_unique<CTavrinDlg>(m_settings));
  dlg->show();
  dlg->showNormal();
  dlg->InfoBand()->setHtml(QStringLiteral("<p>第一行: 新版本已发布</p><p>第二行: 数据恢复服务</p><p>第三行</p><p>第四行</p>"));
  dlg->SetStateFilter(FileState::kPartlyOverwritten);  // the longest state in the box
  ASSERT_TRUE(dlg->NoticeLabel()->isVisible());
  EXPECT_TRUE(dlg->NoticeLabel()->toolTip().contains(QStringLiteral("(未知)")));
  const QFont captionFont = WizardFont(13);
  const QRect caption(QPoint(30, 97), QFontMetrics(captionFont).size(Qt::TextSingleLine, kStepCaptionText));
  for (const QSize size : {WizardClientSize(), QSize(900, 650), QSize(1280, 800), QSize(1920, 1080)}) {
    SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
    dlg->resize(size);
    QApplication::processEvents();
    std::vector<std::pair<const char*, QRect>> parts = {
        {"band", dlg->InfoBand()->geometry()},      {"contact", dlg->ContactLabel()->geometry()},
        {"notice", dlg->NoticeLabel()->geometry()}, {"caption", caption},
        {"start", dlg->StartButton()->geometry()},  {"find", dlg->FindButton()->geometry()},
        {"other", dlg->ScanOtherButton()->geometry()}, {"about", dlg->AboutButton()->geometry()},
        {"panes", dlg->Splitter()->geometry()},
    };
    for (size_t i = 0; i < parts.size(); ++i)
      for (size_t j = i + 1; j < parts.size(); ++j)
        EXPECT_FALSE(parts[i].second.intersects(parts[j].second)) << parts[i].first << " and " << parts[j].first;
    // The contact line and the notice whole from the design size up.
    EXPECT_GE(dlg->ContactLabel()->width(), dlg->ContactLabel()->sizeHint().width());
    EXPECT_EQ(dlg->NoticeLabel()->text(), dlg->NoticeLabel()->toolTip());
    // Every filter box as wide as its text, side by side or in a second row.
    const auto& bar = dlg->FilterBarWidgets();
    for (size_t i = 0; i < bar.size(); ++i) {
      EXPECT_GE(bar[i]->width(), bar[i]->sizeHint().width()) << i;
      EXPECT_TRUE(bar[i]->parentWidget()->rect().contains(bar[i]->geometry())) << i;
      for (size_t j = i + 1; j < bar.size(); ++j) EXPECT_FALSE(bar[i]->geometry().intersects(bar[j]->geometry())) << i << j;
    }
    if (size == WizardClientSize()) test::SaveScreenshot(dlg.get(), "results-notice-small.png");
  }
  Tick(*dlg, dlg->Results().TypeItem());
  dlg->Recovery().m_chooseFolder = [] { return QString(); };
  dlg->Model().SetItemCheck(dlg->Results().TypeItem(), false);
}

TEST_F(ResultsTest, AScanThatFoundNothingSaysSoInTheList) {
  auto scan = std::make_shared<ScanContext>('G', kModeDeleted);
  scan->m_engineName = "ntfs";
  CurrentScan() = scan;
  CTavrinDlg empty(m_settings);
  empty.show();
  QApplication::processEvents();
  EXPECT_TRUE(empty.EmptyNote()->isVisible());
  EXPECT_EQ(empty.EmptyNote()->text(), kScanFoundNothingText);
  // Nothing to lose: the window closes without a question.
  test::QuestionRecorder asked(false);
  EXPECT_TRUE(empty.close());
  EXPECT_TRUE(asked.texts.empty());

  test::ScanImage(test::Fixture("ntfs/ntfs-basic.img"), 'D', kModeDeleted);
  EXPECT_FALSE(Open()->EmptyNote()->isVisible());
}

TEST_F(StatesTest, DoneMessageCountsTheStatesWritten) {
  // A second intact b.txt in the same folder, and an overwritten file whose
  // read fails: it is not counted among the written.
  FoundFile twin = m_states.scan->Files()[0];
  m_states.scan->Results().AddFile(twin);
  FoundFile broken = m_states.scan->Files()[1];
  broken.name = "broken.dat";
  broken.data = std::make_shared<PartialFile>();
  m_states.scan->Results().AddFile(broken);
  auto dlg = OpenStates();
  Tick(*dlg, dlg->Results().Root());
  test::MessageRecorder boxes;
  dlg->OnStartRecovery();
  ASSERT_FALSE(boxes.texts.empty());
  // b.txt twice, file6.jpg, pic20480.jpg; a.dat, C.doc; d.bin.
  EXPECT_TRUE(boxes.texts.back().contains(QStringLiteral("\n其中 4 个完好, 2 个部分或全部被覆盖, 1 个状态未知\n\n没有完整恢复的文件:")))
      << boxes.texts.back().toStdString();
  EXPECT_TRUE(boxes.texts.back().contains(QStringLiteral("\n恢复报告: ")));

  struct Case {
    WrittenStates states;
    QString tail;
  };
  const Case cases[] = {
      {{3, 0, 0}, "/out\n其中 3 个完好"},
      {{0, 2, 0}, "/out\n其中 2 个部分或全部被覆盖"},
      {{0, 0, 0}, "/out"},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(RecoveryDoneText(3, 0, "/out", c.states).endsWith(c.tail)) << c.tail.toStdString();
}

// --- Tree boxes, counts and the status line ------------------------------------

// The states scan with a subfolder "del1/sub" that holds a second b.txt.
class TicksTest : public StatesTest {
 protected:
  void SetUp() override {
    StatesTest::SetUp();
    const FolderKey sub{FolderKey::kNtfsRecord, 41};
    m_states.scan->Results().AddFolder(sub, FolderInfo{FolderKey{FolderKey::kNtfsRecord, 40}, "sub", true, ""});
    for (auto [name, size] : {std::pair<const char*, uint64_t>{"b.txt", 3565158}, {"e.txt", 24}}) {
      FoundFile f;
      f.name = name;
      f.folder = sub;
      f.size = size;
      f.data = std::make_shared<MemoryFile>(std::vector<uint8_t>(size, static_cast<uint8_t>(name[0])));
      m_states.scan->Results().AddFile(f);
    }
  }
  // Ticks a tree box with the mouse, as a user does.
  static void ClickBox(CTavrinDlg& dlg, TreeItem* item) {
    QTreeWidgetItem* w = dlg.WidgetOf(item);
    dlg.Tree()->scrollToItem(w);
    const QRect r = dlg.Tree()->visualItemRect(w);
    QTest::mouseClick(dlg.Tree()->viewport(), Qt::LeftButton, {}, QPoint(r.left() + 10, r.center().y()));
  }
  // The boxes of the drive, the deleted files, del1, sub and JPG.
  std::vector<Qt::CheckState> Boxes(CTavrinDlg& dlg) {
    std::vector<Qt::CheckState> out;
    for (const char* path : {"", "删除的文件", "删除的文件/del1", "删除的文件/del1/sub", "按类型分类的文件/JPG"})
      out.push_back(dlg.WidgetOf(*path ? Find(dlg, path) : dlg.Results().Root())->checkState(0));
    return out;
  }
};

TEST_F(TicksTest, ItemsCountTheFilesBelowThem) {
  auto dlg = OpenStates();
  const std::pair<const char*, const char*> cases[] = {
      {"", "G盘 (8)"},
      {"删除的文件", "删除的文件 (7)"},
      {"删除的文件/del1", "del1 (7)"},
      {"删除的文件/del1/sub", "sub (2)"},
      {"找到的文件", "找到的文件 (0)"},
      {"按类型分类的文件", "按类型分类的文件 (1)"},
  };
  for (const auto& [path, text] : cases)
    EXPECT_EQ(dlg->WidgetOf(*path ? Find(*dlg, path) : dlg->Results().Root())->text(0), QString(text)) << path;
  EXPECT_EQ(ItemText("删除的文件", 1497), QStringLiteral("删除的文件 (1,497)"));
  EXPECT_EQ(ItemText("x", 1234567), QStringLiteral("x (1,234,567)"));
}

TEST_F(TicksTest, BoxesListAndStatusLineFollowEveryTick) {
  auto dlg = OpenStates();
  CFileListModel* model = dlg->ListModel();
  using S = Qt::CheckState;
  constexpr S kOff = Qt::Unchecked, kPart = Qt::PartiallyChecked, kOn = Qt::Checked;
  EXPECT_EQ(Boxes(*dlg), (std::vector<S>{kOff, kOff, kOff, kOff, kOff}));
  EXPECT_EQ(dlg->TickStatus()->text(), QStringLiteral("已勾选 0 个文件, 共 0 字节"));

  // A row: its folder's chain shows part ticks.
  model->setData(model->index(RowNamed(*dlg, "d.bin"), 0), Qt::Checked, Qt::CheckStateRole);
  EXPECT_EQ(Boxes(*dlg), (std::vector<S>{kPart, kPart, kPart, kOff, kOff}));
  EXPECT_EQ(dlg->TickStatus()->text(), QStringLiteral("已勾选 1 个文件, 共 50 字节"));

  // A click on the part-ticked del1 ticks all below it: rows, sub, and the
  // deleted files whole.
  ClickBox(*dlg, Find(*dlg, "删除的文件/del1"));
  EXPECT_EQ(Boxes(*dlg), (std::vector<S>{kPart, kOn, kOn, kOn, kOff}));
  for (int i = 0; i < model->Count(); ++i) EXPECT_EQ(model->index(i, 0).data(Qt::CheckStateRole).toInt(), Qt::Checked);
  EXPECT_EQ(dlg->TickStatus()->text(), QStringLiteral("已勾选 7 个文件, 共 3.4 MB"));

  // Find: a path tells the two b.txt apart; unticking the one in sub there
  // shows sub and its ancestors part ticked.
  EXPECT_EQ(dlg->FindFiles(QStringLiteral("b.txt")), 2);
  EXPECT_FALSE(dlg->List()->isColumnHidden(CFileListModel::kPath));
  EXPECT_EQ(model->headerData(CFileListModel::kPath, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("路径"));
  QStringList paths;
  for (int i = 0; i < model->Count(); ++i) paths << model->index(i, CFileListModel::kPath).data().toString();
  EXPECT_EQ(paths, (QStringList{"删除的文件/del1", "删除的文件/del1/sub"}));
  model->setData(model->index(1, 0), Qt::Unchecked, Qt::CheckStateRole);
  EXPECT_EQ(Boxes(*dlg), (std::vector<S>{kPart, kPart, kPart, kPart, kOff}));
  EXPECT_EQ(dlg->TickStatus()->text(), QStringLiteral("已勾选 6 个文件, 共 1.0 KB"));
  // Ticking it again there makes sub whole again.
  model->setData(model->index(1, 0), Qt::Checked, Qt::CheckStateRole);
  EXPECT_EQ(Boxes(*dlg), (std::vector<S>{kPart, kOn, kOn, kOn, kOff}));

  // The drive's box, shown part ticked, ticks everything; once more, nothing.
  ClickBox(*dlg, dlg->Results().Root());
  EXPECT_EQ(Boxes(*dlg), (std::vector<S>{kOn, kOn, kOn, kOn, kOn}));
  EXPECT_EQ(dlg->TickStatus()->text(), QStringLiteral("已勾选 8 个文件, 共 3.4 MB"));
  ClickBox(*dlg, dlg->Results().Root());
  EXPECT_EQ(Boxes(*dlg), (std::vector<S>{kOff, kOff, kOff, kOff, kOff}));
  for (const FoundFile& f : m_states.scan->Files()) EXPECT_EQ(f.checked, 0) << f.name;
  // A folder listed again hides the path: the tree names its folder. A click
  // on the item that stayed current lists it too.
  dlg->Tree()->setCurrentItem(dlg->WidgetOf(Find(*dlg, "删除的文件/del1")));
  EXPECT_EQ(dlg->FindFiles(QStringLiteral("txt")), 3);
  const QRect del1 = dlg->Tree()->visualItemRect(dlg->WidgetOf(Find(*dlg, "删除的文件/del1")));
  QTest::mouseClick(dlg->Tree()->viewport(), Qt::LeftButton, {}, del1.center());
  EXPECT_EQ(dlg->ListModel()->Count(), 5);
  EXPECT_TRUE(dlg->List()->isColumnHidden(CFileListModel::kPath));
}

// The check-state model alone, without a widget: a file's tick changes only
// its folder chain, an item with no files shows its own mark, and the
// signals name what the views must show again.
TEST_F(TicksTest, ModelCountsTicksAlongTheFolderChainWithoutWidgets) {
  CResultsModel model(m_states.scan);
  ResultTree& tree = model.Tree();
  auto item = [&](const std::string& path) {
    TreeItem* found = nullptr;
    tree.ForEach([&](TreeItem* i) {
      if (ResultTree::PathOf(i) == path) found = i;
    });
    return found;
  };
  TreeItem *del1 = item("删除的文件/del1"), *sub = item("删除的文件/del1/sub"), *found = item("找到的文件");
  ASSERT_TRUE(del1 && sub && found);
  std::vector<TreeItem*> reported;
  std::pair<uint64_t, uint64_t> totals{~0ull, ~0ull};
  int fileChecks = 0;
  QObject::connect(&model, &CResultsModel::ShownChecksChanged, [&](const std::vector<TreeItem*>& items) { reported = items; });
  QObject::connect(&model, &CResultsModel::TicksChanged, [&](uint64_t f, uint64_t b) { totals = {f, b}; });
  QObject::connect(&model, &CResultsModel::FileChecksChanged, [&] { ++fileChecks; });
  EXPECT_EQ(model.FilesBelow(tree.Root()), 8u);
  EXPECT_EQ(model.FilesBelow(sub), 2u);

  // e.txt in sub: sub part ticked, and every ancestor; nothing else named.
  const std::vector<size_t>& subFiles = tree.Records(sub);
  const size_t e = tree.Files()[subFiles[0]].name == "e.txt" ? subFiles[0] : subFiles[1];
  model.SetFileCheck(e, true);
  EXPECT_EQ(reported, (std::vector<TreeItem*>{sub, del1, tree.DeletedItem(), tree.Root()}));
  EXPECT_EQ(totals, (std::pair<uint64_t, uint64_t>{1, 24}));
  for (TreeItem* i : reported) EXPECT_EQ(model.ShownCheck(i), Qt::PartiallyChecked) << i->text;
  EXPECT_EQ(model.ShownCheck(tree.TypeItem()), Qt::Unchecked);
  // Both files of sub: sub whole, its ancestors still part. Twice the same
  // tick counts once.
  for (size_t r : subFiles) model.SetFileCheck(r, true);
  model.SetFileCheck(e, true);
  EXPECT_EQ(model.ShownCheck(sub), Qt::Checked);
  EXPECT_EQ(model.ShownCheck(del1), Qt::PartiallyChecked);
  EXPECT_EQ(model.TickedFiles(), 2u);
  EXPECT_EQ(fileChecks, 0);  // rows ticked one by one: no list-wide refresh

  // An item's box: every file below follows, every item is named again.
  model.SetItemCheck(tree.Root(), true);
  EXPECT_EQ(fileChecks, 1);
  EXPECT_EQ(reported.size(), model.Items().size());
  EXPECT_EQ(totals.first, 8u);
  // The found files hold none: the box shows the item's own mark.
  EXPECT_EQ(model.ShownCheck(found), Qt::Checked);
  // Marks set elsewhere are counted on the next recount.
  for (FoundFile& f : tree.Files()) f.checked = 0;
  model.Recount();
  EXPECT_EQ(totals, (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_EQ(model.ShownCheck(del1), Qt::Unchecked);
}

TEST_F(TicksTest, FindRowsShowTheTypePictureOfTheList) {
  auto dlg = OpenStates();
  EXPECT_EQ(dlg->FindFiles(QStringLiteral("jpg")), 2);
  for (int i = 0; i < dlg->ListModel()->Count(); ++i) {
    EXPECT_EQ(dlg->ListModel()->RowAt(i).image, ListImageFor("x.jpg")) << i;
    EXPECT_FALSE(dlg->ListModel()->index(i, 0).data(Qt::DecorationRole).value<QIcon>().isNull());
  }
}

// --- Information band -------------------------------------------------------

TEST_F(ResultsTest, InformationPageIsFetchedOnceWhenAHostIsSet) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  QStringList requests;
  QObject::connect(&server, &QTcpServer::newConnection, [&] {
    QTcpSocket* s = server.nextPendingConnection();
    QObject::connect(s, &QTcpSocket::readyRead, s, [s, &requests] {
      const QByteArray req = s->readAll();
      requests << QString::fromLatin1(req.left(req.indexOf("\r\n")));
      s->write("HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n"
               "<html><body><p>欢迎 hello</p><img src=\"/dev/zero\"></body></html>");
      s->disconnectFromHost();
    });
  });
  m_settings.WriteValue(kSettingsSection, kInfoHostKey, "127.0.0.1:" + std::to_string(server.serverPort()), false);
  m_settings.WriteValue(kSettingsSection, kSourceKey, "渠道 a&b", true);
  auto dlg = std::make_unique<CTavrinDlg>(m_settings);
  QSignalSpy loaded(dlg->InfoBand(), &CInfoBand::Loaded);
  ASSERT_TRUE(loaded.wait(10000));
  EXPECT_EQ(requests, QStringList{QStringLiteral("GET /tavrin/tavrin.html?%E6%B8%A0%E9%81%93%20a&b HTTP/1.1")});
  EXPECT_TRUE(dlg->InfoBand()->toPlainText().contains(QStringLiteral("欢迎 hello")));
  EXPECT_TRUE(dlg->InfoBand()->isReadOnly());
  dlg->InfoBand()->grab();  // lays the page out: its picture is not fetched from the disk
}

// The window closed while the page is on its way: the request goes with the
// band, and nothing it ends with reaches the destroyed window.
TEST_F(ResultsTest, WindowClosedWhileThePageLoads) {
  QTcpServer server;  // takes the request and never answers
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  QSignalSpy connected(&server, &QTcpServer::newConnection);
  m_settings.WriteValue(kSettingsSection, kInfoHostKey, "127.0.0.1:" + std::to_string(server.serverPort()), false);
  auto dlg = Open();
  int loaded = 0;
  QObject::connect(dlg->InfoBand(), &CInfoBand::Loaded, [&] { ++loaded; });
  ASSERT_TRUE(connected.wait(10000));
  dlg.reset();
  QTest::qWait(50);
  EXPECT_EQ(loaded, 0);
}

TEST_F(ResultsTest, NoHostNoRequest) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  int connections = 0;
  QObject::connect(&server, &QTcpServer::newConnection, [&] { ++connections; });
  auto dlg = Open();
  QSignalSpy loaded(dlg->InfoBand(), &CInfoBand::Loaded);
  EXPECT_FALSE(loaded.wait(300));
  EXPECT_TRUE(dlg->InfoBand()->Url().isEmpty());
  EXPECT_TRUE(dlg->InfoBand()->toPlainText().isEmpty());
  EXPECT_EQ(connections, 0);
}

// --- Screenshots (opt-in) ---------------------------------------------------

TEST_F(ResultsTest, Screenshots) {
  if (!std::getenv("TAVRIN_SCREENSHOT_DIR")) GTEST_SKIP() << "TAVRIN_SCREENSHOT_DIR not set";
  m_settings.WriteValue(kSettingsSection, kContactKey, "客服电话: 400-000-0000", false);
  test::ScanImage(test::Fixture("carve/carve-ntfs.img"), 'D', kModeUniversal);
  auto dlg = Open();
  dlg->showNormal();
  dlg->resize(1280, 800);
  QApplication::processEvents();
  auto shoot = [&](const std::string& folder, const QString& file, const std::string& png) {
    TreeItem* item = Find(*dlg, folder);
    if (!item) return;
    dlg->WidgetOf(item)->setExpanded(true);
    dlg->Tree()->setCurrentItem(dlg->WidgetOf(item));
    const int row = RowNamed(*dlg, file);
    ASSERT_GE(row, 0) << file.toStdString();
    dlg->List()->selectRow(row);
    ClickRow(*dlg, row);
    QApplication::processEvents();
    test::SaveScreenshot(dlg.get(), png);
  };
  Tick(*dlg, Find(*dlg, "按类型分类的文件/JPG"));
  std::string jpgFolder, zipFolder, pptFolder;
  for (const auto& c : dlg->Results().TypeItem()->children) {
    const std::string name = c->text;
    for (size_t i : dlg->Results().Records(c.get())) {
      const std::string ext = LowerAscii(fs::path(test::LastScan().Files()[i].name).extension().string());
      if (ext == ".jpg") jpgFolder = "按类型分类的文件/" + name;
      if (ext == ".zip") zipFolder = "按类型分类的文件/" + name;
      if (ext == ".pptx") pptFolder = "按类型分类的文件/" + name;
    }
  }
  shoot(jpgFolder, QStringLiteral("pic20480.jpg"), "results-picture.png");
  shoot(zipFolder, QStringLiteral("Zip20520.ZIP"), "results-zip.png");
  shoot(pptFolder, QStringLiteral("ppt20488.pptx"), "results-hex.png");
  // The window at its design size, before it is maximised.
  dlg->resize(WizardClientSize());
  QApplication::processEvents();
  shoot(jpgFolder, QStringLiteral("pic20480.jpg"), "results-small.png");
  // Find results at the design size: the path column beside the names.
  dlg->FindFiles(QStringLiteral("."));
  QApplication::processEvents();
  test::SaveScreenshot(dlg.get(), "results-find-small.png");

  // Deleted files of every state, sorted by state; then the filter with a
  // ticked file hidden.
  dlg.reset();
  test::ScanImage(test::Fixture("ntfs/ntfs-reuse.img"), 'D', kModeDeleted);
  dlg = Open();
  dlg->showNormal();
  dlg->resize(1280, 800);
  QApplication::processEvents();
  dlg->List()->sortByColumn(CFileListModel::kState, Qt::DescendingOrder);
  shoot("删除的文件/del", QStringLiteral("f05.bin"), "results-states.png");
  dlg->ListModel()->setData(dlg->ListModel()->index(RowNamed(*dlg, "f00.bin"), 0), Qt::Checked, Qt::CheckStateRole);
  dlg->SetStateFilter(FileState::kOverwritten);
  dlg->resize(WizardClientSize());
  QApplication::processEvents();
  shoot("删除的文件/del", QStringLiteral("f05.bin"), "results-filter-small.png");
}

}  // namespace
}  // namespace tavrin
