// The preview of videos, PDF pages and Office documents: the helper process
// that decodes hostile bytes under limits, and the pane that shows its answer
// or the hex view with a note.
#include <gtest/gtest.h>
#include <signal.h>
#include <zlib.h>

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QLabel>
#include <QTextEdit>
#include <QTimer>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "common/fixtures.h"
#include "core/file_data.h"
#include "gui_helpers.h"
#include "preview/answer.h"
#include "preview/video_parts.h"
#include "ui/controls/hex_view.h"
#include "ui/results/ooxml_preview.h"
#include "ui/results/preview_pane.h"
#include "ui/results/preview_read.h"
#include "ui/results/preview_run.h"
#include "ui/results/file_list_model.h"
#include "ui/results/results_texts.h"
#include "ui/results/thumbnail_decode.h"
#include "ui/results/thumbnail_loader.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

class Bytes : public FileData {
 public:
  explicit Bytes(std::vector<uint8_t> b) : bytes(std::move(b)) {}
  Open Prepare(uint64_t* size) override {
    *size = bytes.size();
    return Open::kOk;
  }
  size_t Read(uint64_t offset, uint8_t* buf, size_t n) override {
    std::memcpy(buf, bytes.data() + offset, n);
    return n;
  }
  std::vector<uint8_t> bytes;
};

// A source whose reads wait until the test lets them go, as on a failing
// disk whose spots the rescue layer retries.
class HeldBytes : public Bytes {
 public:
  using Bytes::Bytes;
  size_t Read(uint64_t offset, uint8_t* buf, size_t n) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    entered = true;
    m_go.wait(lock, [&] { return m_released; });
    return Bytes::Read(offset, buf, n);
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_released = true;
    }
    m_go.notify_all();
  }
  std::atomic<bool> entered{false};

 private:
  std::mutex m_mutex;
  std::condition_variable m_go;
  bool m_released = false;
};

std::vector<uint8_t> PngBytes(QColor colour) {
  QImage img(64, 48, QImage::Format_RGB32);
  img.fill(colour);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  img.save(&buffer, "PNG");
  return {png.begin(), png.end()};
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<uint8_t> VideoBytes(const char* name = "bars.mp4") {
  return ReadAll(std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/preview/" + name);
}

// The fixture whose index (moov) follows its frames, grown past the pane's
// 32 MiB by a `free` box of padding put before the index: the frames do not
// move, so the index's offsets still hold, and the index now lies only in
// the file's last megabytes, as in a phone's long recording.
std::vector<uint8_t> LargeVideoWithItsIndexAtTheEnd(uint32_t padding) {
  std::vector<uint8_t> v = VideoBytes("bars_index_last.mp4");
  size_t at = 0;
  while (at + 8 <= v.size() && std::memcmp(v.data() + at + 4, "moov", 4) != 0) {
    const uint32_t box = uint32_t(v[at]) << 24 | uint32_t(v[at + 1]) << 16 | uint32_t(v[at + 2]) << 8 | v[at + 3];
    if (box < 8) return {};
    at += box;
  }
  if (at + 8 > v.size()) return {};
  std::vector<uint8_t> free = {uint8_t(padding >> 24), uint8_t(padding >> 16), uint8_t(padding >> 8), uint8_t(padding),
                               'f', 'r', 'e', 'e'};
  free.resize(padding, 0);
  v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), free.begin(), free.end());
  return v;
}

// A one-page PDF (200 × 100 points) with a red box in its left half.
std::vector<uint8_t> MakePdf() {
  const std::string stream = "1 0 0 rg 10 10 80 80 re f";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return {pdf.begin(), pdf.end()};
}

// A real ZIP package: each member deflated (raw), with local headers, a
// central directory and its end record.
std::vector<uint8_t> MakePackage(const std::vector<std::pair<std::string, std::string>>& members) {
  std::vector<uint8_t> zip, central;
  auto put16 = [](std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
  };
  auto put32 = [&](std::vector<uint8_t>& v, uint32_t x) {
    put16(v, x & 0xFFFF);
    put16(v, x >> 16);
  };
  for (const auto& [name, body] : members) {
    const std::vector<uint8_t> packed = test::RawDeflate(body.data(), body.size());
    const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size())));
    const uint32_t at = uint32_t(zip.size());
    put32(zip, 0x04034B50);
    for (uint32_t v : {20u, 0u, 8u, 0u, 0u}) put16(zip, v);
    put32(zip, crc);
    put32(zip, uint32_t(packed.size()));
    put32(zip, uint32_t(body.size()));
    put16(zip, uint32_t(name.size()));
    put16(zip, 0);
    zip.insert(zip.end(), name.begin(), name.end());
    zip.insert(zip.end(), packed.begin(), packed.end());
    put32(central, 0x02014B50);
    for (uint32_t v : {20u, 20u, 0u, 8u, 0u, 0u}) put16(central, v);
    put32(central, crc);
    put32(central, uint32_t(packed.size()));
    put32(central, uint32_t(body.size()));
    for (uint32_t v : {uint32_t(name.size()), 0u, 0u, 0u, 0u}) put16(central, v);
    put32(central, 0);
    put32(central, at);
    central.insert(central.end(), name.begin(), name.end());
  }
  const uint32_t cdAt = uint32_t(zip.size());
  zip.insert(zip.end(), central.begin(), central.end());
  put32(zip, 0x06054B50);
  for (uint32_t v : {0u, 0u, uint32_t(members.size()), uint32_t(members.size())}) put16(zip, v);
  put32(zip, uint32_t(central.size()));
  put32(zip, cdAt);
  put16(zip, 0);
  return zip;
}

bool WaitFor(const std::function<bool()>& done, int ms = 60000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

// A file that reads short from a point on, as over an unreadable stretch.
class ShortBytes : public Bytes {
 public:
  ShortBytes(std::vector<uint8_t> b, uint64_t readable) : Bytes(std::move(b)), m_readable(readable) {}
  size_t Read(uint64_t offset, uint8_t* buf, size_t n) override {
    if (offset >= m_readable) return 0;
    return Bytes::Read(offset, buf, static_cast<size_t>(std::min<uint64_t>(n, m_readable - offset)));
  }

 private:
  uint64_t m_readable;
};

class PreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CPreviewRun::SetHelperForTests(TAVRIN_PREVIEW_HELPER);
    m_pane.resize(420, 320);
    m_pane.show();
  }
  void TearDown() override {
    CPreviewRun::SetHelperForTests({});
    CPreviewRun::SetTimeoutForTests(0);
  }
  // Shows the file and waits until the helper (if any) has answered.
  void Show(std::vector<uint8_t> bytes, const QString& name) {
    m_file = std::make_shared<Bytes>(std::move(bytes));
    m_pane.ShowPreview(m_file, name);
    ASSERT_TRUE(WaitFor([&] { return !m_pane.Busy(); }));
  }
  bool ShowsNote() const {
    return m_pane.tabText(0) == kHexTabText && m_pane.NoteLabel()->isVisible() &&
           m_pane.NoteLabel()->text() == kPreviewFailedText && m_pane.HexView()->DataSize() == m_file->bytes.size();
  }
  // The share of the canvas's pixels that are strongly of one colour.
  static int Count(const QImage& img, const std::function<bool(QColor)>& pick) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) n += pick(QColor(img.pixel(x, y)));
    return n;
  }

  // The colour bars: yellow, cyan, green, magenta, red and blue all present.
  void ExpectColourBars() {
    const QImage& canvas = m_pane.LastCanvas();
    const auto strong = [&](int r, int g, int b) {
      return Count(canvas, [&](QColor c) {
        return std::abs(c.red() - r) < 60 && std::abs(c.green() - g) < 60 && std::abs(c.blue() - b) < 60;
      });
    };
    for (auto [r, g, b] : {std::tuple{190, 190, 0}, {0, 190, 190}, {0, 190, 0}, {190, 0, 190}, {190, 0, 0}, {0, 0, 190}})
      EXPECT_GT(strong(r, g, b), 100) << r << "," << g << "," << b;
  }

  CPreviewPane m_pane;
  std::shared_ptr<Bytes> m_file;
};

TEST_F(PreviewTest, VideoShowsItsFirstFrame) {
#ifndef TAVRIN_HAVE_LIBAV
  GTEST_SKIP() << "built without FFmpeg's libraries";
#endif
  const std::vector<uint8_t> video = VideoBytes();
  ASSERT_GT(video.size(), 1000u);
  Show(video, QStringLiteral("clip.MP4"));
  ASSERT_EQ(m_pane.tabText(0), kPictureTabText);
  EXPECT_FALSE(m_pane.PictureView()->pixmap().isNull());
  ExpectColourBars();
}

TEST_F(PreviewTest, ALargeVideoWithItsIndexAtTheEndShowsItsFirstFrame) {
#ifndef TAVRIN_HAVE_LIBAV
  GTEST_SKIP() << "built without FFmpeg's libraries";
#endif
  std::vector<uint8_t> video = LargeVideoWithItsIndexAtTheEnd(40u << 20);
  ASSERT_GT(video.size(), 40u << 20);
  const size_t size = video.size();
  Show(video, QStringLiteral("VID_0001.mp4"));
  ASSERT_EQ(m_pane.tabText(0), kPictureTabText);
  ExpectColourBars();
  // The hex page, should it show, has the head alone, never the tail glued on.
  EXPECT_LT(m_pane.HexView()->DataSize(), 32u << 20);

  // Its tail unreadable: only the head goes, which holds no index.
  m_file = std::make_shared<ShortBytes>(std::move(video), size - (1u << 20));
  m_pane.ShowPreview(m_file, QStringLiteral("VID_0002.mp4"));
  ASSERT_TRUE(WaitFor([&] { return !m_pane.Busy(); }));
  EXPECT_EQ(m_pane.tabText(0), kHexTabText);
  EXPECT_EQ(m_pane.NoteLabel()->text(), kPreviewFailedText);
}

// The framing of a video's head and tail: a field out of place is refused
// before a byte is decoded.
TEST(PreviewVideoParts, EveryFieldIsChecked) {
  const std::vector<uint8_t> head(100, 1), tail(30, 2);
  const std::vector<uint8_t> good = preview::EncodeVideoParts(head, tail, 1000);
  preview::VideoParts parts;
  ASSERT_TRUE(preview::DecodeVideoParts(good, &parts));
  EXPECT_EQ(parts.head.size(), 100u);
  EXPECT_EQ(parts.tail.size(), 30u);
  EXPECT_EQ(parts.tailOffset, 970u);
  EXPECT_EQ(parts.size, 1000u);
  const auto with = [&](size_t at, uint64_t v) {
    std::vector<uint8_t> b = good;
    for (int i = 0; i < 8; ++i) b[at + i] = uint8_t(v >> (8 * i));
    return b;
  };
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> bad = {
      {"wrong tag", [&] { auto b = good; b[3] = '2'; return b; }()},
      {"header cut", std::vector<uint8_t>(good.begin(), good.begin() + 20)},
      {"bytes missing", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"bytes extra", [&] { auto b = good; b.push_back(0); return b; }()},
      {"size 0", with(4, 0)},
      {"size past belief", with(4, preview::kMaxPartsFileSize + 1)},
      {"size wraps", with(4, ~uint64_t(0))},
      {"no head", with(12, 0)},
      {"head longer than sent", with(12, ~uint64_t(0) - 10)},
      {"tail not at the end", with(20, 960)},
      {"tail longer than sent", with(28, ~uint64_t(0))},
  };
  for (const auto& [what, bytes] : bad) EXPECT_FALSE(preview::DecodeVideoParts(bytes, &parts)) << what;
  // A head that runs into the tail.
  EXPECT_FALSE(preview::DecodeVideoParts(preview::EncodeVideoParts(head, tail, 120), &parts));
  // Head and tail meeting exactly is a whole file.
  EXPECT_TRUE(preview::DecodeVideoParts(preview::EncodeVideoParts(head, tail, 130), &parts));
}

TEST_F(PreviewTest, PdfShowsItsFirstPage) {
#ifndef TAVRIN_HAVE_POPPLER
  GTEST_SKIP() << "built without poppler";
#endif
  Show(MakePdf(), QStringLiteral("report.pdf"));
  ASSERT_EQ(m_pane.tabText(0), kPictureTabText);
  const QImage& canvas = m_pane.LastCanvas();
  const int red = Count(canvas, [](QColor c) { return c.red() > 200 && c.green() < 60 && c.blue() < 60; });
  const int white = Count(canvas, [](QColor c) { return c.lightness() > 240; });
  EXPECT_GT(red, 1000);
  EXPECT_GT(white, red);
}

TEST_F(PreviewTest, OfficeDocumentsShowTheirText) {
  struct Case {
    QString name;
    std::string part, xml, text;
  };
  const Case cases[] = {
      {"letter.docx", "word/document.xml",
       "<w:document><w:body><w:p><w:r><w:t>Dear &amp; dearest</w:t></w:r></w:p>"
       "<w:p><w:r><w:t xml:space=\"preserve\">恢复 </w:t></w:r><w:r><w:t>&#x6587;件</w:t></w:r></w:p></w:body></w:document>",
       "Dear & dearest\n恢复 文件\n"},
      {"book.xlsx", "xl/sharedStrings.xml", "<sst><si><t>Name</t></si><si><t>Size</t></si></sst>", "Name\nSize\n"},
      {"talk.pptx", "ppt/slides/slide1.xml", "<p:sld><a:p><a:r><a:t>Title</a:t></a:r></a:p></p:sld>", "Title\n"},
  };
  for (const Case& c : cases) {
    Show(MakePackage({{"[Content_Types].xml", "<Types/>"}, {c.part, c.xml}}), c.name);
    EXPECT_EQ(m_pane.tabText(0), kTextTabText) << c.name.toStdString();
    EXPECT_EQ(m_pane.TextView()->toPlainText().toStdString(), c.text) << c.name.toStdString();
  }
  // The stored thumbnail comes first.
  QImage thumb(64, 48, QImage::Format_RGB32);
  thumb.fill(QColor(0, 0, 200));
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(thumb.save(&buffer, "JPG"));
  Show(MakePackage({{"docProps/thumbnail.jpeg", jpeg.toStdString()}, {"word/document.xml", "<w:t>x</w:t>"}}),
       QStringLiteral("a.docx"));
  EXPECT_EQ(m_pane.tabText(0), kPictureTabText);
  EXPECT_GT(Count(m_pane.LastCanvas(), [](QColor c) { return c.blue() > 150 && c.red() < 50; }), 64 * 48 / 2);
  // A document cut off inside its text still shows what unpacked; one cut
  // before it shows the bytes with the note.
  std::vector<uint8_t> doc = MakePackage({{"word/document.xml", "<w:p><w:t>" + std::string(5000, 'a') + "</w:t></w:p>"}});
  std::vector<uint8_t> cut(doc.begin(), doc.begin() + 60);
  Show(cut, QStringLiteral("cut.docx"));
  EXPECT_TRUE(ShowsNote());
}

TEST_F(PreviewTest, DamagedVideosAndPdfsShowTheBytesWithANote) {
  const std::vector<uint8_t> video = VideoBytes();
  std::vector<uint8_t> pdf = MakePdf();
  std::vector<uint8_t> garbage(300000);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 2654435761u >> 13);
  const std::pair<std::vector<uint8_t>, QString> cases[] = {
      {{video.begin(), video.begin() + 200}, QStringLiteral("cut.mp4")},
      {garbage, QStringLiteral("noise.avi")},
      {std::vector<uint8_t>(5000, 0), QStringLiteral("zeros.mkv")},
      {{pdf.begin(), pdf.begin() + 40}, QStringLiteral("cut.pdf")},
      {garbage, QStringLiteral("noise.pdf")},
      {{}, QStringLiteral("empty.pdf")},
  };
  for (const auto& [bytes, name] : cases) {
    Show(bytes, name);
    EXPECT_TRUE(ShowsNote()) << name.toStdString() << " " << m_pane.tabText(0).toStdString();
  }
  // No helper installed at all: the same.
  CPreviewRun::SetHelperForTests(QStringLiteral("/nonexistent/tavrin-preview"));
  Show(video, QStringLiteral("clip.mp4"));
  EXPECT_TRUE(ShowsNote());
  // A helper that answers with garbage, or too much.
  for (const char* script : {"printf TPV1garbage", "head -c 20000000 /dev/zero"}) {
    CPreviewRun::SetHelperForTests(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QString::fromLatin1(script)});
    Show(video, QStringLiteral("clip.mp4"));
    EXPECT_TRUE(ShowsNote()) << script;
  }
}

TEST_F(PreviewTest, AHelperThatHangsIsKilledAndTheWindowGoesOn) {
  CPreviewRun::SetHelperForTests(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exec sleep 600")});
  CPreviewRun::SetTimeoutForTests(1500);
  m_file = std::make_shared<Bytes>(VideoBytes());
  m_pane.ShowPreview(m_file, QStringLiteral("clip.mp4"));
  ASSERT_TRUE(WaitFor([&] { return m_pane.Run()->Running(); }));
  const qint64 pid = m_pane.Run()->ProcessId();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(m_pane.PictureView()->text(), kPreviewWorkingText);
  // The window's events go on while the helper sleeps.
  int ticks = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
  tick.start(50);
  ASSERT_TRUE(WaitFor([&] { return !m_pane.Run()->Running(); }));
  EXPECT_GT(ticks, 5);
  EXPECT_TRUE(ShowsNote());
  EXPECT_NE(::kill(pid_t(pid), 0), 0);  // killed and reaped

  // Another file chosen while a helper runs ends that run; its answer never lands.
  m_pane.ShowPreview(m_file, QStringLiteral("clip.mp4"));
  ASSERT_TRUE(WaitFor([&] { return m_pane.Run()->Running(); }));
  const qint64 second = m_pane.Run()->ProcessId();
  m_pane.ShowPreview(std::make_shared<Bytes>(std::vector<uint8_t>{'h', 'i'}), QStringLiteral("note.txt"));
  EXPECT_FALSE(m_pane.Run()->Running());
  EXPECT_NE(::kill(pid_t(second), 0), 0);
  ASSERT_TRUE(WaitFor([&] { return !m_pane.Busy(); }));
  EXPECT_EQ(m_pane.tabText(0), kHexTabText);
  EXPECT_FALSE(m_pane.NoteLabel()->isVisible());
}

TEST_F(PreviewTest, ASlowReadKeepsTheWindowGoingAndTheFileChosenLastWins) {
  const auto red = [](QColor c) { return c.red() > 200 && c.green() < 60 && c.blue() < 60; };
  const auto blue = [](QColor c) { return c.blue() > 200 && c.red() < 60 && c.green() < 60; };
  int ticks = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
  tick.start(20);
  // A picture whose read hangs: the pane says it reads; the events go on.
  auto held = std::make_shared<HeldBytes>(PngBytes(Qt::red));
  m_pane.ShowPreview(held, QStringLiteral("red.png"));
  ASSERT_EQ(m_pane.tabText(0), kPictureTabText);
  EXPECT_TRUE(m_pane.PictureView()->text().contains(kPreviewReadingText));
  ASSERT_TRUE(WaitFor([&] { return held->entered && ticks > 10; }));
  EXPECT_TRUE(m_pane.Busy());
  test::SaveScreenshot(&m_pane, "preview-reading-x11.png");  // with TAVRIN_SCREENSHOT_DIR
  // Another file chosen meanwhile shows once the stuck read gives up; the
  // first file's picture never shows.
  m_file = std::make_shared<Bytes>(PngBytes(Qt::blue));
  m_pane.ShowPreview(m_file, QStringLiteral("blue.png"));
  EXPECT_TRUE(m_pane.PictureView()->text().contains(kPreviewReadingText));
  held->Release();
  ASSERT_TRUE(WaitFor([&] { return !m_pane.Busy(); }));
  WaitFor([] { return false; }, 200);  // a late answer would land now
  ASSERT_EQ(m_pane.tabText(0), kPictureTabText);
  EXPECT_GT(Count(m_pane.LastCanvas(), blue), 64 * 48 / 2);
  EXPECT_EQ(Count(m_pane.LastCanvas(), red), 0);

  // Held by a recovery (the gate): the read waits without holding the window.
  {
    std::lock_guard<std::mutex> gate(SourceReadGate());
    m_pane.ShowPreview(std::make_shared<Bytes>(PngBytes(Qt::red)), QStringLiteral("red.png"));
    const int before = ticks;
    ASSERT_TRUE(WaitFor([&] { return ticks > before + 10; }));
    EXPECT_TRUE(m_pane.Busy());
    EXPECT_TRUE(m_pane.PictureView()->pixmap().isNull());
  }
  ASSERT_TRUE(WaitFor([&] { return !m_pane.Busy(); }));
  EXPECT_GT(Count(m_pane.LastCanvas(), red), 64 * 48 / 2);

  // Cleared while the read hangs (no row chosen): nothing lands afterwards.
  held = std::make_shared<HeldBytes>(std::vector<uint8_t>(5000, 'x'));
  m_pane.ShowRecord(7, held, QStringLiteral("x.bin"));
  EXPECT_EQ(m_pane.NoteLabel()->text(), kPreviewReadingText);
  ASSERT_TRUE(WaitFor([&] { return bool(held->entered); }));
  m_pane.Clear();
  EXPECT_FALSE(m_pane.Busy());
  held->Release();
  WaitFor([] { return false; }, 200);
  EXPECT_EQ(m_pane.tabText(0), kHexTabText);
  EXPECT_EQ(m_pane.HexView()->DataSize(), 0u);
  EXPECT_FALSE(m_pane.NoteLabel()->isVisible());

  // A pane closed while its read hangs goes once the read's chunk ends.
  held = std::make_shared<HeldBytes>(std::vector<uint8_t>(5000, 'x'));
  auto pane = std::make_unique<CPreviewPane>();
  pane->ShowPreview(held, QStringLiteral("x.bin"));
  ASSERT_TRUE(WaitFor([&] { return bool(held->entered); }));
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held->Release();
  });
  pane.reset();
  later.join();
}

TEST_F(PreviewTest, TheHelperCannotWriteFiles) {
  const std::string dir = test::TempDir("preview-write");
  const std::string target = dir + "/written";
  // The shell runs under the helper's limits: its write is refused.
  CPreviewRun::SetHelperForTests(QStringLiteral("/bin/sh"),
                                 {QStringLiteral("-c"), QStringLiteral("printf abc > '%1'").arg(QString::fromStdString(target))});
  Show(VideoBytes(), QStringLiteral("clip.mp4"));
  EXPECT_TRUE(ShowsNote());
  EXPECT_EQ(fs::exists(target) ? fs::file_size(target) : 0u, 0u);
  // Without the limits the same script writes (the test would prove nothing otherwise).
  ASSERT_EQ(std::system(("sh -c \"printf abc > '" + target + "'\"").c_str()), 0);
  EXPECT_EQ(fs::file_size(target), 3u);
}

TEST_F(PreviewTest, VideosInTheThumbnailGridShowTheirFirstFrame) {
#ifndef TAVRIN_HAVE_LIBAV
  GTEST_SKIP() << "built without FFmpeg's libraries";
#endif
  EXPECT_TRUE(IsPictureName("Clip.MP4"));
  const std::vector<uint8_t> video = VideoBytes();
  const Thumbnail t = DecodeThumbnail(video.data(), video.size(), 48);
  ASSERT_FALSE(t.image.isNull());
  EXPECT_EQ(t.image.size(), QSize(48, 32));  // 96 × 64 fitted
  EXPECT_FALSE(t.damaged);
  // A video the helper cannot read: no picture, and not called damaged for it.
  std::vector<uint8_t> avi = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '};
  avi.resize(4000, 0x5A);
  const Thumbnail none = DecodeThumbnail(avi.data(), avi.size(), 48);
  EXPECT_TRUE(none.image.isNull());
  EXPECT_FALSE(none.damaged);
  // A large one with its index at the end, as a phone writes it.
  Bytes large(LargeVideoWithItsIndexAtTheEnd(40u << 20));
  const Thumbnail phone = MakeThumbnail(large, 48);
  EXPECT_EQ(phone.image.size(), QSize(48, 32));
  EXPECT_FALSE(phone.damaged);
}

TEST_F(PreviewTest, PdfsInTheThumbnailGridShowTheirFirstPage) {
#ifndef TAVRIN_HAVE_POPPLER
  GTEST_SKIP() << "built without poppler";
#endif
  EXPECT_TRUE(IsPictureName("Report.PDF"));
  const std::vector<uint8_t> pdf = MakePdf();
  const Thumbnail t = DecodeThumbnail(pdf.data(), pdf.size(), 48);
  ASSERT_FALSE(t.image.isNull());
  EXPECT_EQ(t.image.size(), QSize(48, 24));  // 200 × 100 points fitted
  EXPECT_FALSE(t.damaged);
  // The red box in the page's left half.
  EXPECT_GT(Count(t.image.copy(0, 0, 24, 24), [](QColor c) { return c.red() > 200 && c.green() < 80; }), 100);
  // A PDF the helper cannot read: no picture, and not called damaged for it.
  std::vector<uint8_t> cut(pdf.begin(), pdf.begin() + 40);
  const Thumbnail none = DecodeThumbnail(cut.data(), cut.size(), 48);
  EXPECT_TRUE(none.image.isNull());
  EXPECT_FALSE(none.damaged);
}

// The helper processes this test process runs as `sleep` (a hanging helper).
std::vector<pid_t> SleepingHelpers() {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state;
    pid_t parent = 0;
    if (stat >> pid >> comm >> state >> parent && parent == ::getpid() && comm == "(sleep)")
      found.push_back(pid_t(std::stoi(pid)));
  }
  return found;
}

TEST_F(PreviewTest, GridHelperRunsAreKilledWhenTheGridLeavesOrCloses) {
  // A helper that would hang far longer than any test: only a kill ends it.
  CPreviewRun::SetHelperForTests(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exec sleep 600")});
  CPreviewRun::SetTimeoutForTests(600000);
  auto video = std::make_shared<Bytes>(VideoBytes());
  auto loader = std::make_unique<CThumbnailLoader>(48, 16, nullptr, 1);
  loader->Want({{1, video}});
  ASSERT_TRUE(WaitFor([] { return SleepingHelpers().size() == 1; }));
  pid_t pid = SleepingHelpers()[0];
  // The grid left: the run is killed, and no picture (nor "none") is kept.
  loader->Want({});
  ASSERT_TRUE(WaitFor([&] { return !loader->Busy(); }));
  EXPECT_NE(::kill(pid, 0), 0);
  QApplication::processEvents();
  EXPECT_EQ(loader->Find(1), nullptr);
  // Back in the grid, then the window closes: the run is killed at once.
  loader->Want({{1, video}});
  ASSERT_TRUE(WaitFor([] { return SleepingHelpers().size() == 1; }));
  pid = SleepingHelpers()[0];
  QElapsedTimer clock;
  clock.start();
  loader.reset();
  EXPECT_LT(clock.elapsed(), 60000);
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_TRUE(SleepingHelpers().empty());
}

TEST(OoxmlPreview, RunsTextAndBounds) {
  EXPECT_EQ(XmlRunsText("<w:p><w:t>a&lt;b&#65;&#x4E2D;&bogus;&#xD800;</w:t><w:tab/><w:t>c</w:t></w:p>", 100), "a<bA中\tc\n");
  EXPECT_EQ(XmlRunsText("<w:t>unclosed", 100), "unclosed\n");
  EXPECT_EQ(XmlRunsText("no runs at all", 100), "");
  // The cap cuts at a character's start.
  EXPECT_EQ(XmlRunsText("<t>中文中文</t>", 7), "中文\n");
  std::vector<uint8_t> member;
  const std::vector<uint8_t> pkg = MakePackage({{"a.xml", std::string(100000, 'x')}});
  ASSERT_TRUE(ReadZipMember(pkg, "a.xml", 1000, &member));
  EXPECT_EQ(member.size(), 1000u);
  EXPECT_FALSE(ReadZipMember(pkg, "b.xml", 1000, &member));
  // The answer's framing: a picture of the size it says, nothing else.
  preview::Picture pic{2, 1, 2, 1, std::vector<uint8_t>(8, 7)};
  const std::string answer = preview::EncodeAnswer(pic);
  preview::Picture back;
  EXPECT_TRUE(preview::DecodeAnswer(reinterpret_cast<const uint8_t*>(answer.data()), answer.size(), &back));
  EXPECT_EQ(back.rgba, pic.rgba);
  EXPECT_FALSE(preview::DecodeAnswer(reinterpret_cast<const uint8_t*>(answer.data()), answer.size() - 1, &back));
  std::string huge = answer;
  huge[4] = 0;
  huge[5] = 0x10;  // 4096 wide
  EXPECT_FALSE(preview::DecodeAnswer(reinterpret_cast<const uint8_t*>(huge.data()), huge.size(), &back));
}

}  // namespace
}  // namespace tavrin
