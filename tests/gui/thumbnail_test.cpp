// The thumbnail view: pictures decoded from found files' bytes (whole, cut
// short, unreadable, hostile sizes), the bounded cache, and the grid in the
// results window sharing the list's rows, ticks and filters.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QtEndian>
#include <QComboBox>
#include <QLineEdit>
#include <QImage>
#include <QListView>
#include <QMenu>
#include <QStackedWidget>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <cstring>

#include <zlib.h>

#include "app/settings.h"
#include "common/fixtures.h"
#include "exif_maker.h"
#include "gui_helpers.h"
#include "platform/drive_table.h"
#include "ui/results/file_list_model.h"
#include "ui/results/find_dlg.h"
#include "ui/results/preview_pane.h"
#include "ui/results/results_model.h"
#include "ui/results/tavrin_dlg.h"
#include "ui/results/thumbnail_decode.h"
#include "ui/results/thumbnail_loader.h"
#include "ui/results/thumbnail_view.h"
#include "ui/wizard/wizard_state.h"

namespace tavrin {
namespace {

// Bytes from memory; a read past readable stops there, as at a bad sector.
class ByteFile : public FileData {
 public:
  explicit ByteFile(QByteArray b, size_t readable = SIZE_MAX) : bytes(std::move(b)), readable(readable) {}
  Open Prepare(uint64_t* size) override {
    *size = static_cast<uint64_t>(bytes.size());
    return Open::kOk;
  }
  size_t Read(uint64_t offset, uint8_t* buf, size_t n) override {
    const size_t end = std::min<size_t>(offset + n, std::min<size_t>(readable, size_t(bytes.size())));
    const size_t k = end > offset ? end - offset : 0;
    std::memcpy(buf, bytes.constData() + offset, k);
    return k;
  }
  QByteArray bytes;
  size_t readable;
};

// A picture with rows of colour, so a decoded top half is told from grey.
QImage Stripes(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image.setPixel(x, y, qRgb((x * 7) & 255, (y * 3) & 255, ((x + y) * 5) & 255));
  return image;
}

QByteArray Encoded(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(image.save(&buffer, format, 90)) << format;
  return bytes;
}

Thumbnail Decode(const QByteArray& bytes, bool cut = false) {
  return DecodeThumbnail(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size()), 128, cut);
}

TEST(ThumbnailDecode, FormatsCutFilesAndHostileSizes) {
  const QImage wide = Stripes(800, 400);
  const QByteArray jpg = Encoded(wide, "JPG"), png = Encoded(wide, "PNG"), bmp = Encoded(wide, "BMP");
  EXPECT_TRUE(ThumbnailDecodes("jpeg-scaled"));
  struct Case {
    const char* what;
    QByteArray bytes;
    bool cut, damaged, picture;
  };
  // A PNG whose header claims 100,000 x 100,000 pixels: refused before any allocation.
  QByteArray huge = png;
  const uint32_t big = qToBigEndian<uint32_t>(100000);
  std::memcpy(huge.data() + 16, &big, 4);
  std::memcpy(huge.data() + 20, &big, 4);
  const uint32_t crc = qToBigEndian<uint32_t>(uint32_t(crc32(0, reinterpret_cast<const Bytef*>(huge.constData() + 12), 17)));
  std::memcpy(huge.data() + 29, &crc, 4);  // a header that checks out: only its size is wrong
  const Case cases[] = {
      {"jpeg", jpg, false, false, true},
      {"png", png, false, false, true},
      {"bmp", bmp, false, false, true},
      {"jpeg cut short: what decodes, marked", jpg.left(jpg.size() / 2), false, true, true},
      {"jpeg start of a larger file: not damage", jpg.left(jpg.size() / 2), true, false, true},
      {"png cut short", png.left(png.size() * 2 / 3), false, true, false},
      {"noise", QByteArray(5000, '\x5a'), false, true, false},
      {"jpeg header alone", jpg.left(4), false, true, false},
      {"png of an impossible size", huge, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Thumbnail t = Decode(c.bytes, c.cut);
    EXPECT_EQ(t.damaged, c.damaged);
    if (c.picture) {
      ASSERT_FALSE(t.image.isNull());
      EXPECT_EQ(std::max(t.image.width(), t.image.height()), 128);
      EXPECT_NEAR(double(t.image.width()) / t.image.height(), 2.0, 0.05);  // aspect kept
    }
    else if (!t.image.isNull()) EXPECT_LE(std::max(t.image.width(), t.image.height()), 128);
  }
  // The cut JPEG's top rows decoded: not the grey of what is missing.
  const Thumbnail half = Decode(jpg.left(jpg.size() / 2));
  EXPECT_NE(half.image.pixelColor(10, 5), QColor(0x80, 0x80, 0x80));
}

TEST(ThumbnailDecode, UnreadableSpotsAndStructureChecksMarkThePicture) {
  const QByteArray jpg = Encoded(Stripes(640, 480), "JPG");
  ByteFile whole(jpg), bad(jpg, size_t(jpg.size()) / 2);
  EXPECT_FALSE(MakeThumbnail(whole, 96).damaged);
  const Thumbnail t = MakeThumbnail(bad, 96);
  EXPECT_TRUE(t.damaged);
  EXPECT_FALSE(t.image.isNull());  // the part before the bad spot shows

  struct Broken : ByteFile {
    using ByteFile::ByteFile;
    bool Damaged() override { return true; }
  } broken(jpg);
  EXPECT_TRUE(MakeThumbnail(broken, 96).damaged);
}

TEST(ThumbnailDecode, CamerasOwnSmallPictureFirst) {
  QImage red(160, 120, QImage::Format_RGB32), blue(640, 480, QImage::Format_RGB32);
  red.fill(Qt::red);
  blue.fill(Qt::blue);
  const QByteArray small = Encoded(red, "JPG"), main = Encoded(blue, "JPG");
  const QByteArray photo = test::WithExifThumbnail(main, small);
  const auto* p = reinterpret_cast<const uint8_t*>(photo.constData());
  const QImage quick = EmbeddedThumbnail(p, size_t(photo.size()), 128);
  ASSERT_FALSE(quick.isNull());
  EXPECT_EQ(quick.size(), QSize(128, 96));
  EXPECT_GT(quick.pixelColor(60, 40).red(), 200);
  // The segment cut anywhere, or a picture without one: nothing, no read past the bytes.
  for (qsizetype n : {qsizetype(3), qsizetype(20), qsizetype(60), qsizetype(small.size() / 2)})
    EXPECT_TRUE(EmbeddedThumbnail(p, size_t(n), 128).isNull()) << n;
  EXPECT_TRUE(EmbeddedThumbnail(reinterpret_cast<const uint8_t*>(main.constData()), size_t(main.size()), 128).isNull());

  // The loader shows the quick look, then the full decode replaces it and
  // finds what the small picture hid.
  CThumbnailLoader loader(128, 10, nullptr, 1);
  const QByteArray cut = photo.left(photo.size() - main.size() / 3);
  loader.Want({{1, std::make_shared<ByteFile>(photo)}, {2, std::make_shared<ByteFile>(cut)}});
  QTRY_VERIFY_WITH_TIMEOUT(loader.Find(1) && loader.Find(1)->final && loader.Find(2) && loader.Find(2)->final, 20000);
  EXPECT_GT(loader.Find(1)->image.pixelColor(60, 40).blue(), 200);
  EXPECT_FALSE(loader.Find(1)->damaged);
  EXPECT_TRUE(loader.Find(2)->damaged);
}

TEST(ThumbnailLoader, KeepsOnlyTheLatestPictures) {
  const QByteArray png = Encoded(Stripes(64, 48), "PNG");
  CThumbnailLoader loader(32, 5);
  std::vector<CThumbnailLoader::Job> jobs;
  for (size_t i = 0; i < 20; ++i) jobs.push_back({i, std::make_shared<ByteFile>(png)});
  loader.Want(jobs);
  QTRY_VERIFY_WITH_TIMEOUT(!loader.Busy() && loader.Find(19) && loader.Find(19)->final, 20000);
  EXPECT_LE(loader.Cached(), 5u);
  // Older pictures went to make room. Which ones is up to the decoding
  // threads' order (a slow first job may finish last), so count them.
  size_t kept = 0;
  for (size_t i = 0; i < 20; ++i) kept += loader.Find(i) ? 1 : 0;
  EXPECT_LE(kept, 5u);
  // A new request replaces the old: only what it names is made.
  loader.Want({{100, std::make_shared<ByteFile>(png)}});
  QTRY_VERIFY_WITH_TIMEOUT(loader.Find(100), 20000);
}

// --- The grid in the results window -----------------------------------------

class ThumbnailWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_settings.SetPath(test::TempDir("thumbs") + "/config.ini");
    Drives().Clear();
    const FolderKey del1{FolderKey::kNtfsRecord, 40};
    m_scan->m_engineName = "ntfs";
    m_scan->Results().AddFolder(del1, FolderInfo{FolderKey::Deleted(), "photos", true, ""});
    const QByteArray jpg = Encoded(Stripes(400, 300), "JPG");
    const QByteArray png = Encoded(Stripes(200, 200), "PNG");
    struct Entry {
      const char* name;
      QByteArray bytes;
      FileState state;
    };
    const Entry entries[] = {
        {"beach.jpg", jpg, FileState::kIntact},
        {"notes.txt", QByteArray(100, 'n'), FileState::kIntact},
        {"logo.png", png, FileState::kIntact},
        {"broken.jpg", jpg.left(jpg.size() / 2), FileState::kPartlyOverwritten},
    };
    for (const Entry& e : entries) {
      FoundFile f;
      f.name = e.name;
      f.folder = del1;
      f.size = uint64_t(e.bytes.size());
      f.state = e.state;
      f.data = std::make_shared<ByteFile>(e.bytes);
      m_scan->Results().AddFile(f);
    }
  }
  void TearDown() override {
    CurrentScan().reset();
    Drives().Clear();
  }
  std::unique_ptr<CTavrinDlg> Open() {
    CurrentScan() = m_scan;
    auto dlg = std::make_unique<CTavrinDlg>(m_settings);
    dlg->show();
    dlg->Results().ForEach([&](TreeItem* i) {
      if (ResultTree::PathOf(i) == "删除的文件/photos") dlg->Tree()->setCurrentItem(dlg->WidgetOf(i));
    });
    return dlg;
  }
  static QStringList GridNames(CTavrinDlg& dlg) {
    QStringList names;
    CPictureRows* rows = dlg.Thumbnails()->Rows();
    for (int r = 0; r < rows->rowCount(); ++r) names << dlg.ListModel()->NameOf(rows->ListRow(r));
    return names;
  }
  size_t RecordOf(CTavrinDlg& dlg, const QString& name) {
    for (int i = 0; i < dlg.ListModel()->Count(); ++i)
      if (dlg.ListModel()->NameOf(i) == name) return dlg.ListModel()->RowAt(i).record;
    ADD_FAILURE() << name.toStdString();
    return 0;
  }
  std::shared_ptr<ScanContext> m_scan = std::make_shared<ScanContext>('G', kModeDeleted);
  CIniFile m_settings;
};

TEST_F(ThumbnailWindowTest, GridShowsTheFoldersPicturesAndSharesTheListsTicks) {
  auto dlg = Open();
  ASSERT_EQ(dlg->ListModel()->Count(), 4);
  dlg->ThumbnailToggle()->click();
  CThumbnailView* grid = dlg->Thumbnails();
  ASSERT_TRUE(grid->isVisible());
  EXPECT_EQ(GridNames(*dlg), (QStringList{"beach.jpg", "logo.png", "broken.jpg"}));

  // Every picture made; the damaged one shows what decoded, with the mark.
  CThumbnailLoader& loader = grid->Loader();
  for (const char* name : {"beach.jpg", "logo.png", "broken.jpg"})
    QTRY_VERIFY2_WITH_TIMEOUT(loader.Find(RecordOf(*dlg, name)) && loader.Find(RecordOf(*dlg, name))->final, name, 20000);
  EXPECT_FALSE(loader.Find(RecordOf(*dlg, "beach.jpg"))->damaged);
  EXPECT_EQ(loader.Find(RecordOf(*dlg, "beach.jpg"))->image.size(), QSize(128, 96));
  EXPECT_FALSE(loader.Find(RecordOf(*dlg, "logo.png"))->damaged);
  const CThumbnailLoader::Entry* broken = loader.Find(RecordOf(*dlg, "broken.jpg"));
  EXPECT_TRUE(broken->damaged);
  EXPECT_FALSE(broken->image.isNull());

  // A click on logo.png's box ticks the same file in the list and the totals.
  const QModelIndex logo = grid->model()->index(1, 0);
  grid->scrollTo(logo);
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, CThumbnailView::CheckRect(grid->visualRect(logo)).center());
  const auto listChecked = [&](const QString& name) {
    for (int i = 0; i < dlg->ListModel()->Count(); ++i)
      if (dlg->ListModel()->NameOf(i) == name)
        return dlg->ListModel()->index(i, CFileListModel::kName).data(Qt::CheckStateRole).toInt() == Qt::Checked;
    return false;
  };
  EXPECT_TRUE(listChecked("logo.png"));
  EXPECT_FALSE(listChecked("beach.jpg"));
  EXPECT_EQ(dlg->Model().TickedFiles(), 1u);
  // A click on the picture itself makes it current (and previewed), not ticked.
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(grid->model()->index(0, 0)).center());
  EXPECT_FALSE(listChecked("beach.jpg"));
  EXPECT_EQ(dlg->Preview()->Record(), RecordOf(*dlg, "beach.jpg"));
  // Space in the grid ticks the current cell; the list's ticks show in the grid.
  QTest::keyClick(grid, Qt::Key_Space);
  EXPECT_TRUE(listChecked("beach.jpg"));
  const int brokenRow = dlg->ListModel()->index(3, 0).data().toString() == "broken.jpg" ? 3 : -1;
  ASSERT_EQ(brokenRow, 3);
  dlg->ListModel()->setData(dlg->ListModel()->index(3, CFileListModel::kName), Qt::Checked, Qt::CheckStateRole);
  EXPECT_EQ(grid->model()->index(2, 0).data(Qt::CheckStateRole).toInt(), Qt::Checked);

  // The list's filter hides cells the same way, ticks stay.
  dlg->SetStateFilter(FileState::kIntact);
  EXPECT_EQ(GridNames(*dlg), (QStringList{"beach.jpg", "logo.png"}));
  EXPECT_EQ(dlg->Model().TickedFiles(), 3u);
  test::SaveScreenshot(dlg.get(), "results-thumbnails.png");
  dlg->SetStateFilter(std::nullopt);
  // Back to the list: the same rows.
  dlg->ThumbnailToggle()->click();
  EXPECT_TRUE(dlg->List()->isVisible());
  dlg->Model().SetItemCheck(dlg->CurrentItem(), false);  // the window may close without asking
}

}  // namespace
}  // namespace tavrin
namespace tavrin {
namespace {

// --- Keys alone ---------------------------------------------------------------

// The focus moved by Tab (or Shift+Tab) from where it is.
QWidget* TabFrom(bool forward = true) {
  QTest::keyClick(QApplication::focusWidget(), forward ? Qt::Key_Tab : Qt::Key_Backtab,
                  forward ? Qt::NoModifier : Qt::ShiftModifier);
  return QApplication::focusWidget();
}

TEST_F(ThumbnailWindowTest, TabReachesEveryControlInReadingOrder) {
  auto dlg = Open();
  QApplication::setActiveWindow(dlg.get());
  QApplication::processEvents();
  const auto round = [&](bool forward) {
    dlg->Tree()->setFocus();
    QStringList names{dlg->Tree()->objectName()};
    for (int i = 0; i < 40; ++i) {
      QWidget* w = TabFrom(forward);
      if (w == dlg->Tree()) break;
      if (!dlg->Preview()->isAncestorOf(w)) names << w->objectName();
      else if (names.back() != "preview") names << "preview";
    }
    return names;
  };
  const QStringList forward{"tree1003", "stateFilter", "kindFilter", "sizeFilter", "timeFilter", "thumbnailToggle",
                            "list1000", "preview",     "button1005", "button1013", "scanOther",  "saveScan",
                            "about",    "browser1004"};
  EXPECT_EQ(round(true), forward);
  QStringList backward = forward.mid(1);
  std::reverse(backward.begin(), backward.end());
  backward.prepend("tree1003");
  EXPECT_EQ(round(false), backward);
  // With the grid shown, Tab goes through it in the list's place.
  dlg->ThumbnailToggle()->click();
  QStringList withGrid = forward;
  withGrid[withGrid.indexOf("list1000")] = "thumbnails";
  EXPECT_EQ(round(true), withGrid);
  dlg->Model().SetItemCheck(dlg->CurrentItem(), false);
}

TEST_F(ThumbnailWindowTest, GridIsDrivenByKeysAlone) {
  auto dlg = Open();
  QApplication::setActiveWindow(dlg.get());
  QApplication::processEvents();
  // The list on logo.png; from the tree to the switch by Tab, on with Space:
  // the grid takes the keys, on the same file.
  dlg->List()->setCurrentIndex(dlg->ListModel()->index(2, 0));
  ASSERT_EQ(dlg->ListModel()->NameOf(2), "logo.png");
  dlg->Tree()->setFocus();
  while (QApplication::focusWidget() != dlg->ThumbnailToggle()) ASSERT_NE(TabFrom(), dlg->Tree());
  QTest::keyClick(dlg->ThumbnailToggle(), Qt::Key_Space);
  CThumbnailView* grid = dlg->Thumbnails();
  ASSERT_TRUE(grid->isVisible());
  ASSERT_TRUE(grid->hasFocus());
  QApplication::processEvents();
  const auto at = [&] { return dlg->ListModel()->NameOf(grid->CurrentListRow()); };
  EXPECT_EQ(at(), "logo.png");
  QTest::keyClick(grid, Qt::Key_Home);
  EXPECT_EQ(at(), "beach.jpg");
  // Where the keys are shows, on the picture's cell.
  grid->viewport()->repaint();
  const QImage shot = grid->viewport()->grab().toImage();
  const QRect cell = grid->visualRect(grid->currentIndex());
  int framed = 0;
  for (int y = cell.top(); y <= cell.bottom(); ++y)
    for (int x = cell.left(); x < cell.left() + 6; ++x)
      framed += shot.pixelColor(x * shot.width() / grid->viewport()->width(), y * shot.height() / grid->viewport()->height()) ==
                CThumbnailView::kFocusFrame;
  EXPECT_GT(framed, cell.height() / 2);

  // Arrows, End, Home and the page keys move; the preview follows.
  QTest::keyClick(grid, Qt::Key_Right);
  EXPECT_EQ(at(), "logo.png");
  EXPECT_EQ(dlg->Preview()->Record(), RecordOf(*dlg, "logo.png"));
  QTest::keyClick(grid, Qt::Key_End);
  EXPECT_EQ(at(), "broken.jpg");
  QTest::keyClick(grid, Qt::Key_Home);
  EXPECT_EQ(at(), "beach.jpg");
  QTest::keyClick(grid, Qt::Key_PageDown);
  EXPECT_EQ(at(), "broken.jpg");
  QTest::keyClick(grid, Qt::Key_PageUp);
  EXPECT_EQ(at(), "beach.jpg");
  // Space ticks, Return previews, Return and Escape keep the window.
  QTest::keyClick(grid, Qt::Key_Space);
  EXPECT_EQ(dlg->Model().TickedFiles(), 1u);
  dlg->Preview()->Clear();
  QTest::keyClick(grid, Qt::Key_Return);
  EXPECT_EQ(dlg->Preview()->Record(), RecordOf(*dlg, "beach.jpg"));
  QTest::keyClick(grid, Qt::Key_Escape);
  EXPECT_TRUE(dlg->isVisible());
  // The menu key and Shift+F10 open the cell's menu.
  QStringList menus;
  dlg->m_execMenu = [&](QMenu& menu, const QPoint&) {
    menus << (menu.actions().isEmpty() ? QString() : menu.actions().front()->text());
    return nullptr;
  };
  QTest::keyClick(grid, Qt::Key_Menu);
  QTest::keyClick(grid, Qt::Key_F10, Qt::ShiftModifier);
  EXPECT_EQ(menus, (QStringList{"恢复此文件", "恢复此文件"}));
  EXPECT_TRUE(dlg->isVisible());
  dlg->Model().SetItemCheck(dlg->CurrentItem(), false);
}

TEST_F(ThumbnailWindowTest, FilterBarAndFindByKeys) {
  auto dlg = Open();
  QApplication::setActiveWindow(dlg.get());
  QApplication::processEvents();
  ASSERT_EQ(dlg->ListModel()->Count(), 4);
  // The kind box reached by Tab; Down chooses its next entry (pictures), as
  // any desktop drop-down does, and the list keeps only them.
  dlg->Tree()->setFocus();
  QWidget* kind = nullptr;
  for (int i = 0; i < 3 && !kind; ++i)
    if (QWidget* w = TabFrom(); w->objectName() == "kindFilter") kind = w;
  ASSERT_TRUE(kind);
  QTest::keyClick(kind, Qt::Key_Down);
  EXPECT_EQ(qobject_cast<QComboBox*>(kind)->currentText(), QStringLiteral("图片"));
  int shown = 0;
  for (int r = 0; r < dlg->ListModel()->Count(); ++r) shown += !dlg->List()->isRowHidden(r);
  EXPECT_EQ(shown, 3);
  QTest::keyClick(kind, Qt::Key_Up);
  // The size and time boxes the same way.
  for (const char* name : {"sizeFilter", "timeFilter"}) {
    QWidget* box = TabFrom();
    ASSERT_EQ(box->objectName(), name);
    QTest::keyClick(box, Qt::Key_Down);
    EXPECT_EQ(qobject_cast<QComboBox*>(box)->currentIndex(), 1) << name;
    QTest::keyClick(box, Qt::Key_Up);
  }

  // 查找文件 by Tab and Space; a pattern typed and Return lists what matches.
  while (QApplication::focusWidget() != dlg->FindButton()) ASSERT_NE(TabFrom(), dlg->Tree());
  QTimer typing;
  QObject::connect(&typing, &QTimer::timeout, [&] {
    auto* find = qobject_cast<CFindDlg*>(QApplication::activeModalWidget());
    if (!find) return;
    typing.stop();
    QTest::keyClicks(find->QueryEdit(), QStringLiteral("*.jpg"));
    QTest::keyClick(find->QueryEdit(), Qt::Key_Return);
  });
  typing.start(10);
  QTest::keyClick(dlg->FindButton(), Qt::Key_Space);
  QStringList found;
  for (int r = 0; r < dlg->ListModel()->Count(); ++r) found << dlg->ListModel()->NameOf(r);
  found.sort();
  EXPECT_EQ(found, (QStringList{"beach.jpg", "broken.jpg"}));
  EXPECT_TRUE(dlg->isVisible());
  dlg->Model().SetItemCheck(dlg->CurrentItem(), false);
}

}  // namespace
}  // namespace tavrin
