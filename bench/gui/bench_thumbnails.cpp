// Speed and memory of the thumbnail view on a folder of 5,000 photos (3000 x
// 2000 JPEGs of about 1 MB, read from memory, so the figures are decoding and
// drawing, not disk). Measures the first screen (the grid switched on until
// every cell on it has its picture), one page scrolled (drawn, without
// waiting for pictures), a scroll through the whole folder, and the pictures
// kept. Run offscreen:
//   QT_QPA_PLATFORM=offscreen ./bench_thumbnails [pictures]
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QToolButton>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "app/settings.h"
#include "ui/results/file_list_model.h"
#include "ui/results/tavrin_dlg.h"
#include "ui/results/thumbnail_decode.h"
#include "ui/results/thumbnail_loader.h"
#include "ui/results/thumbnail_view.h"
#include "ui/wizard/wizard_state.h"
#include "../../tests/gui/exif_maker.h"

using namespace tavrin;

namespace {

double Ms(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
}

class SharedBytes : public FileData {
 public:
  explicit SharedBytes(std::shared_ptr<const QByteArray> b) : m_bytes(std::move(b)) {}
  Open Prepare(uint64_t* size) override {
    *size = uint64_t(m_bytes->size());
    return Open::kOk;
  }
  size_t Read(uint64_t offset, uint8_t* buf, size_t n) override {
    std::memcpy(buf, m_bytes->constData() + offset, n);
    return n;
  }

 private:
  std::shared_ptr<const QByteArray> m_bytes;
};

long RssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  std::fflush(stdout);
  std::_Exit(0);  // no question on closing: the bench ends here
}

// Every cell on the screen has its picture.
bool ScreenDone(CThumbnailView& grid, CFileListModel& list, bool final = false) {
  for (int r = 0; r < grid.model()->rowCount(); ++r) {
    const QModelIndex i = grid.model()->index(r, 0);
    if (!grid.viewport()->rect().intersects(grid.visualRect(i))) continue;
    const CThumbnailLoader::Entry* e = grid.Loader().Find(list.RowAt(grid.Rows()->ListRow(r)).record);
    if (!e || (final && !e->final)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const size_t pictures = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 5000;
  // "exif": the photos carry their small picture, as a camera's do.
  const bool withExif = argc > 2 && std::string(argv[2]) == "exif";

  // Eight different photos, shared by the files: a camera's size, noisy enough to be ~1 MB.
  std::vector<std::shared_ptr<const QByteArray>> photos;
  for (int k = 0; k < 8; ++k) {
    QImage image(3000, 2000, QImage::Format_RGB32);
    uint32_t seed = 1234567u + k;
    for (int y = 0; y < image.height(); ++y) {
      auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
      for (int x = 0; x < image.width(); ++x) {
        seed = seed * 1664525u + 1013904223u;
        line[x] = qRgb((x / 12 + k * 40) & 255, (y / 8) & 255, (seed >> 24) & 63);
      }
    }
    auto bytes = std::make_shared<QByteArray>();
    QBuffer buffer(bytes.get());
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 90);
    if (withExif) {
      // As cameras write them: a 160 x 107 picture in the Exif segment.
      QByteArray small;
      QBuffer smallBuffer(&small);
      smallBuffer.open(QIODevice::WriteOnly);
      image.scaled(160, 107).save(&smallBuffer, "JPG", 80);
      *bytes = test::WithExifThumbnail(*bytes, small);
    }
    photos.push_back(bytes);
  }

  auto& scan = CurrentScan() = std::make_shared<ScanContext>('D', kModeDeleted);
  scan->m_resultKind = kResultNtfs;
  const FolderKey folder{FolderKey::kNtfsRecord, 100};
  FolderInfo info;
  info.name = "DCIM";
  info.parent = FolderKey::Deleted();
  scan->Results().AddFolder(folder, info);
  for (size_t n = 0; n < pictures; ++n) {
    FoundFile f;
    f.folder = folder;
    f.name = "IMG_" + std::to_string(1000 + n) + ".jpg";
    const auto& bytes = photos[n % photos.size()];
    f.size = uint64_t(bytes->size());
    f.data = std::make_shared<SharedBytes>(bytes);
    scan->Results().AddFile(f);
  }
  CIniFile settings;
  settings.SetPath(QDir::tempPath().toStdString() + "/tavrin-bench-config.ini");
  CTavrinDlg dlg(settings);
  dlg.setWindowState(Qt::WindowNoState);
  dlg.resize(1600, 1000);
  dlg.show();
  dlg.Results().ForEach([&](TreeItem* i) {
    if (i->kind == TreeItem::kMapFolder && i->key == folder) dlg.Tree()->setCurrentItem(dlg.WidgetOf(i));
  });
  QApplication::processEvents();
  const long rssBefore = RssKb();

  // One picture's decode for the grid, alone on one thread (median of 9).
  std::vector<double> decodes;
  for (int k = 0; k < 9; ++k) {
    const auto d = std::chrono::steady_clock::now();
    const Thumbnail one = DecodeThumbnail(reinterpret_cast<const uint8_t*>(photos[k % photos.size()]->constData()),
                                          size_t(photos[k % photos.size()]->size()), CThumbnailView::kEdge);
    decodes.push_back(Ms(d));
    if (one.image.isNull()) std::printf("decode failed\n");
  }
  std::nth_element(decodes.begin(), decodes.begin() + 4, decodes.end());

  auto t = std::chrono::steady_clock::now();
  dlg.ThumbnailToggle()->click();
  CThumbnailView& grid = *dlg.Thumbnails();
  grid.viewport()->repaint();
  const double gridShown = Ms(t);
  // The window as a user has it: idle between the pictures' arrivals (a
  // loop that repaints all the time would take a core from the decoders).
  // Done when the last picture of the screen is drawn.
  const auto waitFor = [&](bool final) {
    while (!ScreenDone(grid, *dlg.ListModel(), final) && Ms(t) < 60000)
      QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    grid.viewport()->repaint();
    return Ms(t);
  };
  const double firstScreen = waitFor(false);
  const double firstScreenFull = waitFor(true);
  int onScreen = 0;
  for (int r = 0; r < grid.model()->rowCount(); ++r)
    onScreen += grid.viewport()->rect().intersects(grid.visualRect(grid.model()->index(r, 0)));

  // Scrolling: each page step drawn at once (pictures follow).
  QScrollBar* bar = grid.verticalScrollBar();
  double worstFrame = 0, frames = 0, total = 0;
  t = std::chrono::steady_clock::now();
  while (bar->value() < bar->maximum()) {
    const auto f = std::chrono::steady_clock::now();
    bar->setValue(bar->value() + bar->pageStep() / 3);
    grid.viewport()->repaint();
    QApplication::processEvents();
    const double ms = Ms(f);
    worstFrame = std::max(worstFrame, ms);
    total += ms;
    ++frames;
  }
  const double scrolled = Ms(t);
  const double lastScreen = waitFor(false) - scrolled;

  std::printf("pictures %zu (JPEG 3000 x 2000, %.1f MB each, %s), window 1600 x 1000, %d decoding threads\n",
              pictures, photos[0]->size() / 1048576.0, withExif ? "with a camera's small picture" : "no small picture",
              grid.Loader().Workers());
  std::printf("one picture decoded for the grid %8.1f ms (one thread)\n", decodes[4]);
  std::printf("grid switched on and drawn       %8.1f ms\n", gridShown);
  std::printf("first screen, %3d pictures shown %8.1f ms (full decodes done %.1f ms)\n", onScreen, firstScreen,
              firstScreenFull);
  std::printf("scroll to the end: %4.0f frames, mean %.1f ms, worst %.1f ms\n", frames, total / std::max(1.0, frames),
              worstFrame);
  std::printf("last screen's pictures after the scroll %8.1f ms\n", lastScreen);
  std::printf("pictures kept %zu (at most %zu); memory %+ld MB\n", grid.Loader().Cached(), grid.Loader().Capacity(),
              (RssKb() - rssBefore) / 1024);
  std::fflush(stdout);
  std::_Exit(0);  // no question on closing: the bench ends here
}
