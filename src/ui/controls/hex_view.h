// A read-only hexadecimal view: 8 bytes a row, each row with its offset, the
// bytes in hexadecimal and the same bytes as characters. It keeps its own
// copy of the bytes and paints only the rows on screen, so a preview of
// several megabytes scrolls as fast as a small one.
#pragma once

#include <QAbstractScrollArea>
#include <QString>
#include <cstdint>
#include <vector>

namespace tavrin {

class CHexView : public QAbstractScrollArea {
  Q_OBJECT
 public:
  static constexpr int kBytesPerRow = 8;

  explicit CHexView(QWidget* parent = nullptr);

  // Copies size bytes from data (none when data is null).
  void SetData(const uint8_t* data, size_t size);
  size_t DataSize() const { return m_data.size(); }
  const std::vector<uint8_t>& Data() const { return m_data; }
  uint64_t RowCount() const { return (m_data.size() + kBytesPerRow - 1) / kBytesPerRow; }
  // The text of one row: "00000010  41 42 ...  AB......".
  QString RowText(uint64_t row) const;
  // Rows drawn by the last paint (for checks that only visible rows are).
  int LastPaintedRows() const { return m_lastPainted; }
  int VisibleRows() const;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void UpdateScrollBar();
  int RowHeight() const;

  std::vector<uint8_t> m_data;
  int m_lastPainted = 0;
};

}  // namespace tavrin
