// The file list of the results window as a model: one small record per row
// (an index into the scan's found files), texts made only when a row is shown,
// so a folder of 100,000 files lists at once. A row's check mark is its
// file's: the list never keeps a copy that could go stale.
//
// The model sorts and filters its own rows (no proxy in between), so a row
// number of the view is a row number here, and rows are bound to records:
// check marks, the current row and the preview follow the file, not the row.
#pragma once

#include <QAbstractTableModel>
#include <QColor>
#include <QIcon>
#include <QVector>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/found_file.h"

namespace tavrin {

class CResultsModel;
class ResultTree;

// "完好", "部分覆盖", "已覆盖", "未知": a state as the window names it.
QString StateText(FileState state);
// The state's colour: green intact, amber partly, red overwritten, grey unknown.
QColor StateColor(FileState state);
// A small dot of the state's colour, for the list and the filter.
QIcon StateDot(FileState state);
// The state column's text: the state, and for an overwritten file the name of
// the live file that overwrote it ("已覆盖 (被 new.pdf 覆盖)").
QString StateCellText(const FoundFile& file);
// The row's tooltip on the state column: what the state means, the whole path
// of the overwriting file.
QString StateToolTip(const FoundFile& file);

// The kinds the filter bar offers, by the name's extension.
enum FileGroup : int {
  kGroupPictures = 1,
  kGroupDocuments = 2,
  kGroupVideos = 4,
  kGroupArchives = 8,
  kGroupOther = 16,
  kAllGroups = 31,
};
FileGroup GroupOf(const std::string& name);
// Files the thumbnail view draws: pictures, and videos (their first frame).
bool IsPictureName(const std::string& name);

// What the list shows. Every part only hides rows: check marks stay, and a
// recovery writes every ticked file, shown or not.
struct ListFilter {
  std::optional<FileState> state;
  int groups = kAllGroups;
  uint64_t minSize = 0, maxSize = std::numeric_limits<uint64_t>::max();
  // Listed times (FILETIME ticks); a file without a time is hidden once a
  // time range is set.
  uint64_t minTime = 0, maxTime = std::numeric_limits<uint64_t>::max();

  bool HasTimeRange() const { return minTime != 0 || maxTime != std::numeric_limits<uint64_t>::max(); }
  bool Active() const {
    return state || groups != kAllGroups || minSize != 0 || maxSize != std::numeric_limits<uint64_t>::max() ||
           HasTimeRange();
  }
  bool Passes(const FoundFile& f) const;
  bool operator==(const ListFilter&) const = default;
};

class CFileListModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  static constexpr size_t kNoRecord = std::numeric_limits<size_t>::max();
  // kPath: the tree path of the file's folder, for find results, where two
  // files of one name may come from different folders.
  enum Column { kName = 0, kState = 1, kSize = 2, kTime = 3, kPath = 4, kColumnCount = 5 };

  struct Row {
    size_t record = kNoRecord;  // index into the found files
    uint8_t image = 0;
  };

  explicit CFileListModel(QObject* parent = nullptr);

  // The list's pictures by index (file, FAT32 file, archive, JPEG, BMP).
  void SetImages(QVector<QIcon> images) { m_images = std::move(images); }

  // The results the rows index, whose check marks the rows show and set;
  // must outlive the rows.
  void SetResults(CResultsModel* results);
  const FoundFile* FoundOf(int row) const;

  // The rows listed, in listing order; the model shows those the state
  // filter lets through, in the chosen sort order.
  void Clear();
  void SetRows(std::vector<Row> rows);
  void AppendRows(std::vector<Row> rows);
  const Row& RowAt(int row) const { return m_rows.at(static_cast<size_t>(row)); }
  int Count() const { return static_cast<int>(m_rows.size()); }
  // Rows listed but hidden by the filter.
  int HiddenCount() const { return static_cast<int>(m_all.size() - m_rows.size()); }
  // Ticked files among the hidden ones: the recovery writes them all the same.
  int HiddenChecked() const;
  // Ticked files the filter hides anywhere in the results, listed or not.
  uint64_t HiddenCheckedAnywhere() const;

  // Shows only files of one state (nullopt: all). Only hides rows: no check
  // mark changes.
  void SetStateFilter(std::optional<FileState> state);
  std::optional<FileState> StateFilter() const { return m_filter.state; }
  // The whole filter: state, kinds, size and time ranges.
  void SetFilter(const ListFilter& filter);
  const ListFilter& Filter() const { return m_filter; }

  // Sorts by a column (-1: back to listing order); the order stays for the
  // next rows listed. Ties keep listing order.
  void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;
  QString NameOf(int row) const;
  // The file data of a row, to write or preview; null when there is none.
  std::shared_ptr<FileData> FileOf(int row);

  // The files' check marks changed elsewhere: the rows show them again.
  void RefreshChecks();

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  // Rebuilds the shown rows from m_all (filter, then sort).
  std::vector<Row> ShownRows() const;
  // Replaces the shown rows keeping persistent indexes (current row,
  // selection) on their records; those of hidden records become invalid.
  void ChangeLayout(std::vector<Row> rows);
  QString SameAsText(const FoundFile& file) const;
  QString PathText(size_t record) const;

  std::vector<Row> m_all;   // as listed
  std::vector<Row> m_rows;  // as shown
  ListFilter m_filter;
  int m_sortColumn = -1;
  Qt::SortOrder m_sortOrder = Qt::AscendingOrder;
  CResultsModel* m_results = nullptr;
  std::vector<FoundFile>* m_files = nullptr;
  const ResultTree* m_tree = nullptr;  // names where a carved file's deleted twin is listed
  QVector<QIcon> m_images;
};

// The list row of a found file: its record and its picture (FAT32 files
// have their own).
CFileListModel::Row ListRowOf(const FoundFile& file, size_t record);
// Picture index of a found file by its name's extension: 2 rar/zip, 3 jpg,
// 4 bmp, else 0 (exact, after lower-casing A to Z).
int ListImageFor(const std::string& name);
// The extension rule of the list and the preview: the lower-case text after
// the last ".", or the whole lower-case name without one.
std::string LowerExtension(const std::string& name);

}  // namespace tavrin
