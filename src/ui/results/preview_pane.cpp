#include "ui/results/preview_pane.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QEvent>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QTextEdit>
#include <QVBoxLayout>
#include <algorithm>

#include "core/write_out.h"
#include "platform/text.h"
#include "preview/video_parts.h"
#include "ui/controls/hex_view.h"
#include "ui/results/file_list_model.h"
#include "ui/results/ooxml_preview.h"
#include "ui/results/preview_read.h"
#include "ui/results/preview_run.h"
#include "ui/results/results_texts.h"
#include "ui/results/zip_listing.h"
#include "ui/wizard/wizard_look.h"

namespace tavrin {

namespace {

constexpr int kPreviewPageId = 1982;
// How much of a file the helper or the document reader gets: a video's first
// part (its first frame lies there, unless its index sits at the end), and a
// whole document up to 64 MiB (a PDF's table and a ZIP's directory end it).
constexpr uint64_t kVideoCap = 32u << 20;
// Of a larger video, the last bytes sent with the first kVideoCap - kVideoTail:
// phones and cameras write the index (which the first frame needs) at the end.
constexpr uint64_t kVideoTail = 8u << 20;
constexpr uint64_t kDocumentCap = 64u << 20;
// The helper draws at least this large, so a larger page needs no second run.
constexpr QSize kHelperBox(800, 600);

using PreviewKind = CPreviewPane::Kind;

PreviewKind KindOf(const std::string& ext) {
  if (ext == "jpg" || ext == "png" || ext == "bmp" || ext == "gif") return PreviewKind::kPicture;
  if (ext == "zip") return PreviewKind::kZip;
  if (ext == "pdf") return PreviewKind::kPdf;
  if (ext == "docx" || ext == "xlsx" || ext == "pptx") return PreviewKind::kOoxml;
  for (const char* v : {"mp4", "m4v", "mov", "3gp", "3g2", "avi", "mkv", "webm", "wmv", "asf", "flv", "mpg", "mpeg",
                        "ts", "mts", "m2ts", "vob", "ogv"})
    if (ext == v) return PreviewKind::kVideo;
  return PreviewKind::kHex;
}

// Writes bytes to a file of our private folder: never through a link, and a
// fresh file each time (the old one is removed first).
bool WritePrivateFile(const QString& path, const QByteArray& bytes) {
  const QByteArray native = QFile::encodeName(path);
  ::unlink(native.constData());
  int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  qint64 done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += n;
  }
  return ::close(fd) == 0;
}

bool ReadPrivateFile(const QString& path, QByteArray* bytes) {
  int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (64 << 20)) {
    ::close(fd);
    return false;
  }
  bytes->resize(static_cast<qsizetype>(st.st_size));
  qint64 done = 0;
  while (done < bytes->size()) {
    ssize_t n = ::read(fd, bytes->data() + done, static_cast<size_t>(bytes->size() - done));
    if (n <= 0) break;
    done += n;
  }
  ::close(fd);
  bytes->resize(static_cast<qsizetype>(done));
  return true;
}

}  // namespace

CPreviewPane::CPreviewPane(QWidget* parent) : QTabWidget(parent) {
  setObjectName(QStringLiteral("tabs1009"));
  // The hex page: the bytes, under a note when a preview failed.
  m_hexPage = new QWidget(this);
  auto* hexLayout = new QVBoxLayout(m_hexPage);
  hexLayout->setContentsMargins(0, 0, 0, 0);
  hexLayout->setSpacing(2);
  m_noteLabel = new QLabel(m_hexPage);
  m_noteLabel->setFont(WizardFont(13));
  m_noteLabel->setContentsMargins(6, 2, 6, 2);
  m_noteLabel->hide();
  hexLayout->addWidget(m_noteLabel);
  m_hexView = new CHexView(m_hexPage);
  hexLayout->addWidget(m_hexView, 1);
  m_hexPage->setFocusProxy(m_hexView);
  m_hexView->setProperty("controlId", kPreviewPageId);
  m_hexView->setFrameShape(QFrame::StyledPanel);
  m_hexView->setFrameShadow(QFrame::Sunken);
  // The picture page scrolls: at the window's design size the page is lower
  // than the 300-pixel canvas.
  m_pictureScroll = new QScrollArea(this);
  m_pictureScroll->setProperty("controlId", kPreviewPageId);
  m_pictureScroll->setFrameShape(QFrame::StyledPanel);
  m_pictureScroll->setFrameShadow(QFrame::Sunken);
  m_pictureScroll->setWidgetResizable(true);
  m_pictureView = new QLabel;
  m_pictureView->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  m_pictureView->setFont(WizardFont(13));
  m_pictureScroll->setWidget(m_pictureView);
  m_pictureScroll->viewport()->installEventFilter(this);
  m_pictureScroll->hide();
  m_textView = new QTextEdit(this);
  m_textView->setProperty("controlId", kPreviewPageId);
  m_textView->setReadOnly(true);
  m_textView->setLineWrapMode(QTextEdit::NoWrap);
  m_textView->setFont(WizardFont(13));
  m_textView->hide();
  addTab(m_hexPage, kHexTabText);
  m_run = new CPreviewRun(this);
  connect(m_run, &CPreviewRun::Finished, this, &CPreviewPane::OnHelperDone);
  m_read = new CPreviewRead([this](Preview preview) { OnRead(std::move(preview)); }, this);
}

// The read stops before the files it reads go (the window deletes the pane
// while its results live).
CPreviewPane::~CPreviewPane() { delete m_read; }

bool CPreviewPane::Busy() const { return m_read->Running() || m_run->Running(); }

void CPreviewPane::Clear() {
  if (m_record == kNoRecord) return;
  m_record = kNoRecord;
  m_read->Cancel();
  m_run->Cancel();
  m_bytes.clear();
  m_picture = QImage();
  removeTab(0);
  m_hexView->SetData(nullptr, 0);
  ShowHex();
}

void CPreviewPane::ShowRecord(size_t record, std::shared_ptr<FileData> file, const QString& name) {
  if (record == m_record) return;
  m_record = record;
  ShowPreview(std::move(file), name);
}

void CPreviewPane::ShowPreview(std::shared_ptr<FileData> file, const QString& name) {
  if (!file) return;
  m_kind = KindOf(LowerExtension(name.toStdString()));
  const uint64_t cap = m_kind == PreviewKind::kVideo ? kVideoCap
                       : m_kind == PreviewKind::kPdf || m_kind == PreviewKind::kOoxml ? kDocumentCap
                                                                                     : kPreviewCap;
  // What showed belongs to another file: it goes now, not when the bytes come.
  m_run->Cancel();
  m_read->Start(std::move(file), cap, m_kind == PreviewKind::kVideo ? kVideoTail : 0);
  m_bytes.clear();
  m_picture = QImage();
  removeTab(0);
  m_hexView->SetData(nullptr, 0);
  if (m_kind == PreviewKind::kPicture || m_kind == PreviewKind::kVideo || m_kind == PreviewKind::kPdf) {
    addTab(m_pictureScroll, kPictureTabText);
    m_pictureView->setPixmap(QPixmap());
    m_pictureView->setText(QStringLiteral("\n      ") + kPreviewReadingText);
  } else {
    ShowHex(kPreviewReadingText);
  }
}

void CPreviewPane::OnRead(Preview preview) {
  removeTab(0);
  m_hexView->SetData(nullptr, 0);
  if (!preview.ok) {
    ShowHex(kPreviewUnreadableText);
    return;
  }
  // An owned buffer: the page keeps what it shows however files are read later.
  m_bytes = std::move(preview.bytes);
  const uint32_t size = static_cast<uint32_t>(m_bytes.size());
  const uint8_t* data = m_bytes.data();
  switch (m_kind) {
    case PreviewKind::kPicture:
      ShowPicture(size, data);
      break;
    case PreviewKind::kZip:
      addTab(m_textView, kTextTabText);
      ShowZipListing(size, data);
      break;
    case PreviewKind::kOoxml:
      ShowOoxml();
      break;
    case PreviewKind::kVideo:
    case PreviewKind::kPdf: {
      // The picture page says it is at work; the helper's answer replaces it.
      addTab(m_pictureScroll, kPictureTabText);
      m_picture = QImage();
      m_pictureView->setPixmap(QPixmap());
      m_pictureView->setText(kPreviewWorkingText);
      m_caption = m_kind == PreviewKind::kVideo ? QStringLiteral("第一帧，原始大小%1×%2像素")
                                              : QStringLiteral("第1页，页面大小%1×%2点");
      const QSize box = (m_pictureScroll->viewport()->size() * devicePixelRatioF()).expandedTo(kHelperBox);
      // A large video goes as its head and tail; the hex page shows the head alone.
      const bool parts = m_kind == PreviewKind::kVideo && !preview.tail.empty();
      const std::vector<uint8_t> framed =
          parts ? preview::EncodeVideoParts(m_bytes, preview.tail, preview.size) : std::vector<uint8_t>();
      const auto kind = parts                            ? CPreviewRun::Kind::kVideoParts
                        : m_kind == PreviewKind::kVideo ? CPreviewRun::Kind::kVideo
                                                        : CPreviewRun::Kind::kPdf;
      if (m_bytes.empty() || !m_run->Start(kind, parts ? framed : m_bytes, box)) ShowHex(kPreviewFailedText);
      break;
    }
    case PreviewKind::kHex:
      ShowHex();
      break;
  }
}

void CPreviewPane::ShowHex(const QString& note) {
  if (count() > 0 && widget(0) != m_hexPage) removeTab(0);
  if (count() == 0) addTab(m_hexPage, kHexTabText);
  m_noteLabel->setText(note);
  m_noteLabel->setVisible(!note.isEmpty());
  m_hexView->SetData(m_bytes.data(), static_cast<uint32_t>(m_bytes.size()));
}

void CPreviewPane::OnHelperDone(const QImage& picture, QSize source) {
  if (picture.isNull()) {
    m_picture = QImage();
    ShowHex(kPreviewFailedText);
    return;
  }
  m_picture = picture;
  m_caption = m_caption.arg(source.width()).arg(source.height());
  RenderPicture();
}

void CPreviewPane::ShowOoxml() {
  OoxmlPreview doc;
  if (!ReadOoxmlPreview(m_bytes, &doc)) {
    ShowHex(kPreviewFailedText);
    return;
  }
  if (!doc.text.empty()) {
    addTab(m_textView, kTextTabText);
    m_textView->setPlainText(QString::fromUtf8(doc.text.data(), static_cast<qsizetype>(doc.text.size())));
    return;
  }
  // The thumbnail the writing program stored; a damaged one falls back to hex.
  QImage thumb;
  if (!thumb.loadFromData(doc.thumbnail.data(), static_cast<int>(doc.thumbnail.size()), "JPG")) {
    ShowHex(kPreviewFailedText);
    return;
  }
  addTab(m_pictureScroll, kPictureTabText);
  m_picture = thumb;
  m_caption = QStringLiteral("文档缩略图");
  RenderPicture();
}

QString CPreviewPane::TempJpgPath() const {
  return m_tempDir ? m_tempDir->filePath(QStringLiteral("temp.jpg")) : QString();
}

void CPreviewPane::ShowPicture(uint32_t size, const uint8_t* data) {
  addTab(m_pictureScroll, kPictureTabText);
  m_picture = QImage();
  m_caption = QString();
  if (size == 0 || !m_picture.loadFromData(data, static_cast<int>(std::min<uint32_t>(size, INT32_MAX)))) {
    m_picture = QImage();
    m_pictureView->setPixmap(QPixmap());
    m_pictureView->setText(kPictureDamagedText);
    return;
  }
  RenderPicture();
}

QSize FittedSize(QSize picture, QSize box) {
  if (picture.isEmpty() || box.isEmpty()) return {};
  // Shrunk to fit, never enlarged: a small picture stays sharp.
  if (picture.width() <= box.width() && picture.height() <= box.height()) return picture;
  return picture.scaled(box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

void CPreviewPane::RenderPicture() {
  if (m_picture.isNull()) return;
  const int w = m_picture.width(), h = m_picture.height();
  // The canvas fills the page; the picture keeps its shape in the middle.
  const QSize page = m_pictureScroll->viewport()->size();
  QImage canvas(std::max(page.width(), 160), std::max(page.height(), 120), QImage::Format_RGB32);
  canvas.fill(Qt::white);
  {
    QPainter p(&canvas);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QSize fitted = FittedSize(m_picture.size(), canvas.size());
    const QRect target(QPoint((canvas.width() - fitted.width()) / 2, (canvas.height() - fitted.height()) / 2), fitted);
    p.drawImage(target, m_picture);
    // White on a dark band, so the size reads on light pictures too.
    const QString caption = m_caption.isEmpty() ? QStringLiteral("原图大小%1×%2像素").arg(w).arg(h) : m_caption;
    const QFont font = WizardFont(13);
    p.setFont(font);
    const QRect line(10, canvas.height() - 34, canvas.width() - 20, 28);
    const QRect text = QFontMetrics(font).boundingRect(line, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, caption);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 150));
    p.drawRoundedRect(text.adjusted(-6, -3, 6, 3), 4, 4);
    p.setPen(Qt::white);
    p.drawText(line, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, caption);
  }
  m_canvas = canvas;
  // The canvas goes through temp.jpg in a folder of our own (mode 0700), so
  // no other user can swap the file or plant a link there.
  if (!m_tempDir) {
    // The user's runtime folder (private to the user) when the session has
    // one, else the temporary folder.
    QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (base.isEmpty() || !QDir::isAbsolutePath(base) || !QFileInfo(base).isDir()) base = QDir::tempPath();
    m_tempDir = std::make_unique<QTemporaryDir>(QDir(base).filePath(QStringLiteral("tavrin-XXXXXX")));
    if (!m_tempDir->isValid()) m_tempDir.reset();
  }
  QImage shown = canvas;
  if (m_tempDir) {
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QByteArray back;
    QImage read;
    if (canvas.save(&buffer, "JPG", 90) && WritePrivateFile(TempJpgPath(), jpeg) && ReadPrivateFile(TempJpgPath(), &back) &&
        read.loadFromData(back, "JPG"))
      shown = read;
  }
  m_pictureView->setText(QString());
  m_pictureView->setPixmap(QPixmap::fromImage(shown));
}

bool CPreviewPane::eventFilter(QObject* watched, QEvent* e) {
  if (watched == m_pictureScroll->viewport() && e->type() == QEvent::Resize && !m_picture.isNull() &&
      m_pictureScroll->viewport()->size() != m_canvas.size())
    RenderPicture();
  return QTabWidget::eventFilter(watched, e);
}

bool CPreviewPane::ShowZipListing(uint32_t size, const uint8_t* data) {
  m_textView->clear();
  std::string text;
  const bool ok = MakeZipListing(std::span<const uint8_t>(data, size),
                                 [](std::string_view raw) { return AnsiToUtf8(raw); }, &text);
  m_textView->setPlainText(ok ? QString::fromStdString(text) : kZipDamagedText);
  return ok;
}

}  // namespace tavrin
