// The preview pane of the results window: one page at a time, chosen by the
// file's extension: a picture (drawn on a 400 x 300 canvas with its size), a
// video's first frame or a PDF's first page (made by the preview helper, in a
// process of its own), an Office document's thumbnail or first text, a zip
// file's listing, or the bytes in hex. The pane owns what it shows.
#pragma once

#include <QImage>
#include <QTabWidget>
#include <QTemporaryDir>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

class QLabel;
class QScrollArea;
class QTextEdit;

namespace tavrin {

class FileData;
class CHexView;
class CPreviewRead;
class CPreviewRun;
struct Preview;

inline const QString kPreviewFailedText = QStringLiteral("无法预览此文件");
inline const QString kPreviewWorkingText = QStringLiteral("\n      正在生成预览…");
inline const QString kPreviewReadingText = QStringLiteral("正在读取…");
inline const QString kPreviewUnreadableText = QStringLiteral("无法读取此文件");

// A picture's size shrunk to fit box, keeping its aspect ratio; never enlarged.
QSize FittedSize(QSize picture, QSize box);

class CPreviewPane : public QTabWidget {
  Q_OBJECT
 public:
  static constexpr size_t kNoRecord = std::numeric_limits<size_t>::max();
  // How a file is shown, by its extension.
  enum class Kind { kHex, kPicture, kZip, kVideo, kPdf, kOoxml };

  explicit CPreviewPane(QWidget* parent = nullptr);
  ~CPreviewPane() override;

  // Shows a file by its name's extension. Its bytes are read on a worker
  // (the pane says so meanwhile); a file chosen later wins over this one.
  void ShowPreview(std::shared_ptr<FileData> file, const QString& name);
  // Shows the file of a found-file record, unless it shows that one already.
  void ShowRecord(size_t record, std::shared_ptr<FileData> file, const QString& name);
  // Shows nothing rather than another file.
  void Clear();
  size_t Record() const { return m_record; }
  // True while the file's bytes are read or the helper works on them.
  bool Busy() const;

  CHexView* HexView() const { return m_hexView; }
  QLabel* PictureView() const { return m_pictureView; }
  QTextEdit* TextView() const { return m_textView; }
  // The note above the hex view when a preview failed; hidden otherwise.
  QLabel* NoteLabel() const { return m_noteLabel; }
  CPreviewRun* Run() const { return m_run; }
  CPreviewRead* Reader() const { return m_read; }
  const QImage& LastCanvas() const { return m_canvas; }
  QString TempJpgPath() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  // The read's bytes arrived: the page for their kind.
  void OnRead(Preview preview);
  void ShowPicture(uint32_t size, const uint8_t* data);
  // The hex page, with a note above it when note is not empty.
  void ShowHex(const QString& note = {});
  void ShowOoxml();
  void OnHelperDone(const QImage& picture, QSize source);
  // Draws the decoded picture fitted into the page, with its size.
  void RenderPicture();
  bool ShowZipListing(uint32_t size, const uint8_t* data);

  std::vector<uint8_t> m_bytes;
  size_t m_record = kNoRecord;  // the file shown
  QWidget* m_hexPage = nullptr;
  QLabel* m_noteLabel = nullptr;
  CHexView* m_hexView = nullptr;
  CPreviewRun* m_run = nullptr;
  CPreviewRead* m_read = nullptr;
  Kind m_kind = Kind::kHex;  // of the file being read or shown
  QString m_caption;  // drawn along the picture's bottom
  QScrollArea* m_pictureScroll = nullptr;
  QLabel* m_pictureView = nullptr;
  QTextEdit* m_textView = nullptr;
  QImage m_picture;  // decoded, drawn again when the page is resized
  QImage m_canvas;
  std::unique_ptr<QTemporaryDir> m_tempDir;
};

}  // namespace tavrin
