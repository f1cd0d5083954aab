// The file list of the results window as a model: one small record per row
// (an index into the scan's found files), texts made only when a row is shown,
// so a folder of 100,000 files lists at once. A row's check mark is its
// file's: the list never keeps a copy that could go stale.
#pragma once

#include <QAbstractTableModel>
#include <QIcon>
#include <QVector>
#include <functional>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

namespace tavrin {

class FileData;
struct FoundFile;

class CFileListModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  static constexpr size_t kNoRecord = std::numeric_limits<size_t>::max();
  enum Column { kName = 0, kSize = 1, kTime = 2 };

  struct Row {
    size_t record = kNoRecord;  // index into the found files
    uint8_t image = 0;
  };

  explicit CFileListModel(QObject* parent = nullptr);

  // The list's pictures by index (file, FAT32 file, archive, JPEG, BMP).
  void SetImages(QVector<QIcon> images) { m_images = std::move(images); }

  // The found files the rows index; must outlive the rows.
  void SetFiles(std::vector<FoundFile>* files) { m_files = files; }
  const FoundFile* FoundOf(int row) const;

  void Clear();
  void SetRows(std::vector<Row> rows);
  void AppendRows(std::vector<Row> rows);
  const Row& RowAt(int row) const { return m_rows.at(static_cast<size_t>(row)); }
  int Count() const { return static_cast<int>(m_rows.size()); }
  QString NameOf(int row) const;
  // The file data of a row, to write or preview; null when there is none.
  std::shared_ptr<FileData> FileOf(int row);

  // The files' check marks changed elsewhere: the rows show them again.
  void RefreshChecks();

  // Called when the user ticks a row's box, before the row shows the state.
  std::function<void(int row, bool newState)> m_onRowCheck;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  std::vector<Row> m_rows;
  std::vector<FoundFile>* m_files = nullptr;
  QVector<QIcon> m_images;
};

// Picture index of a found file by its name's extension: 2 rar/zip, 3 jpg,
// 4 bmp, else 0 (exact, after lower-casing A to Z).
int ListImageFor(const std::string& name);
// The extension rule of the list and the preview: the lower-case text after
// the last ".", or the whole lower-case name without one.
std::string LowerExtension(const std::string& name);

}  // namespace tavrin
