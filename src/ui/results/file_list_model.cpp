/*
 * Turns the scan's found files into the results list. Free functions sort a file into a kind by
 * its name's extension and describe its state. CFileListModel keeps two row vectors: m_all as
 * listed and m_rows as shown. A change of rows, filter or sort order rebuilds m_rows through
 * ShownRows, and apart from a plain append and SetRows it is swapped in through ChangeLayout so
 * persistent indexes follow their records. Rows hold only a record index, and texts, check marks
 * and icons are read from the results' files on each request, so rows show nothing until
 * SetResults is called.
 */
#include "ui/results/file_list_model.h"

#include <algorithm>
#include <numeric>

#include "app/result_tree.h"
#include "app/size_text.h"
#include "core/found_file.h"
#include "platform/text.h"
#include "ui/art/result_icons.h"
#include "ui/results/results_model.h"

namespace tavrin {

// Only the text after the last dot counts: "archive.tar.gz" gives "gz" and ".bashrc" gives
// "bashrc". A name with no dot comes back whole and lower-cased.
std::string LowerExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  return LowerAscii(dot == std::string::npos ? name : name.substr(dot + 1));
}

// A FAT-kind file always gets picture 1 whatever its name. Any other file takes its extension's
// picture, so a FAT "photo.jpg" shows 1 and any other "photo.jpg" shows 3.
CFileListModel::Row ListRowOf(const FoundFile& file, size_t record) {
  return {record, static_cast<uint8_t>(file.kind == FileKind::kFat ? 1 : ListImageFor(file.name))};
}

// Only exact extensions match: "jpeg" gives 0, while "Photo.JPG" gives 3.
int ListImageFor(const std::string& name) {
  const std::string ext = LowerExtension(name);
  if (ext == "rar" || ext == "zip") return 2;
  if (ext == "jpg") return 3;
  if (ext == "bmp") return 4;
  return 0;
}

FileGroup GroupOf(const std::string& name) {
  static const char* const kPictures[] = {"jpg", "jpeg", "png", "gif", "bmp", "tif", "tiff", "webp", "heic", "heif",
                                          "ico", "psd", "cr2", "nef", "arw", "dng", "orf", "raf", "rw2", "svg"};
  static const char* const kDocuments[] = {"doc", "docx", "xls", "xlsx", "ppt", "pptx", "pdf", "txt", "rtf", "odt",
                                           "ods", "odp", "wps", "et", "dps", "csv", "htm", "html", "xml", "md"};
  static const char* const kVideos[] = {"mp4", "mov", "avi", "mkv", "wmv", "flv", "3gp", "m4v", "mpg", "mpeg",
                                        "ts", "mts", "webm", "rm", "rmvb", "vob"};
  static const char* const kArchives[] = {"zip", "rar", "7z", "gz", "tgz", "bz2", "xz", "tar", "cab", "iso", "zst"};
  const std::string ext = LowerExtension(name);
  // LowerExtension returns the whole name when there is no dot, so without this test a file named
  // just "zip" would count as an archive.
  if (ext.size() == name.size()) return kGroupOther;  // no extension
  const auto in = [&](const auto& list) { return std::find(std::begin(list), std::end(list), ext) != std::end(list); };
  // Each group is a single FileGroup bit, which Passes tests against its groups mask. The first
  // list holding the extension wins.
  if (in(kPictures)) return kGroupPictures;
  if (in(kDocuments)) return kGroupDocuments;
  if (in(kVideos)) return kGroupVideos;
  if (in(kArchives)) return kGroupArchives;
  return kGroupOther;
}

bool IsPictureName(const std::string& name) {
  // Videos and PDFs too: the preview helper draws their first frame or page.
  static const char* const kDecoded[] = {"jpg", "jpeg", "png", "gif", "bmp", "tif",  "tiff", "webp", "heic", "heif",
                                         "mp4", "m4v",  "mov", "3gp", "avi", "mkv", "webm", "wmv",  "flv",  "pdf"};
  const std::string ext = LowerExtension(name);
  return std::find(std::begin(kDecoded), std::end(kDecoded), ext) != std::end(kDecoded);
}

// All bounds are inclusive. groups is a mask: kGroupPictures | kGroupVideos (5) lets ".mov"
// through and hides ".pdf". An unset state lets every state through.
bool ListFilter::Passes(const FoundFile& f) const {
  if (state && f.state != *state) return false;
  if (!(groups & GroupOf(f.name))) return false;
  if (f.size < minSize || f.size > maxSize) return false;
  // Once a range is set, a file with no time (0) is hidden even when the range starts at 0.
  if (HasTimeRange() && (f.modified == 0 || f.modified < minTime || f.modified > maxTime)) return false;
  return true;
}

QString StateText(FileState state) {
  switch (state) {
    case FileState::kIntact: return QStringLiteral("完好");
    case FileState::kPartlyOverwritten: return QStringLiteral("部分覆盖");
    case FileState::kOverwritten: return QStringLiteral("已覆盖");
    case FileState::kUnknown: break;
  }
  return QStringLiteral("未知");
}

QColor StateColor(FileState state) {
  switch (state) {
    case FileState::kIntact: return QColor(0x2e, 0x9d, 0x3a);
    case FileState::kPartlyOverwritten: return QColor(0xe8, 0xa0, 0x00);
    case FileState::kOverwritten: return QColor(0xd0, 0x30, 0x30);
    case FileState::kUnknown: break;
  }
  return QColor(0x9a, 0x9a, 0x9a);
}

QIcon StateDot(FileState state) { return DotIcon(StateColor(state)); }

namespace {

// An unknown FAT file names no overwriter: its name is another deleted file
// whose first cluster its run reaches (see StateToolTip).
bool HasOverwriter(const FoundFile& f) {
  return !f.overwrittenBy.empty() &&
         (f.state == FileState::kPartlyOverwritten || f.state == FileState::kOverwritten);
}

// Ascending order of states in the list: the most recoverable first.
int StateRank(FileState state) {
  switch (state) {
    case FileState::kIntact: return 0;
    case FileState::kPartlyOverwritten: return 1;
    case FileState::kOverwritten: return 2;
    case FileState::kUnknown: break;
  }
  return 3;
}

}  // namespace

QString StateCellText(const FoundFile& f) {
  if (!HasOverwriter(f)) return StateText(f.state);
  // The cell names the file alone; the tooltip gives its whole path.
  const size_t slash = f.overwrittenBy.find_last_of("\\/");
  // Both separators are accepted: "D:\docs\new.pdf" and "docs/new.pdf" both give "new.pdf". A text
  // without a separator is used whole.
  const std::string last = slash == std::string::npos ? f.overwrittenBy : f.overwrittenBy.substr(slash + 1);
  return QStringLiteral("%1 (被 %2 覆盖)").arg(StateText(f.state), QString::fromStdString(last));
}

QString StateToolTip(const FoundFile& f) {
  QString text;
  switch (f.state) {
    case FileState::kIntact:
      text = QStringLiteral("完好: 文件数据所在的位置没有被其他文件占用");
      break;
    case FileState::kPartlyOverwritten:
      text = QStringLiteral("部分覆盖: 文件的部分数据已被其他文件占用, 恢复出的文件可能不完整");
      break;
    case FileState::kOverwritten:
      text = QStringLiteral("已覆盖: 文件的数据已被其他文件占用, 恢复出的内容多半不是原来的文件");
      break;
    case FileState::kUnknown:
      text = QStringLiteral("未知: 无法判断文件的数据是否已被覆盖");
      break;
  }
  if (HasOverwriter(f)) text += QStringLiteral("\n被 %1 覆盖").arg(QString::fromStdString(f.overwrittenBy));
  // A deleted FAT file read as a run that reaches another one's first cluster.
  else if (!f.overwrittenBy.empty())
    text += QStringLiteral("\n可能含有 %1 的数据").arg(QString::fromStdString(f.overwrittenBy));
  return text;
}

CFileListModel::CFileListModel(QObject* parent) : QAbstractTableModel(parent) {}

void CFileListModel::Clear() { SetRows({}); }

// A reset, not a layout change, so all persistent indexes are dropped. The filter and sort order
// already in force are applied to the new rows.
void CFileListModel::SetRows(std::vector<Row> rows) {
  beginResetModel();
  m_all = std::move(rows);
  m_rows = ShownRows();
  endResetModel();
}

void CFileListModel::AppendRows(std::vector<Row> rows) {
  if (rows.empty()) return;
  m_all.insert(m_all.end(), rows.begin(), rows.end());
  // With a filter or a sort order, new rows may belong anywhere among the shown ones, so the whole
  // shown list is rebuilt. m_all is extended first so that ShownRows sees them.
  if (m_filter.Active() || m_sortColumn >= 0) {
    ChangeLayout(ShownRows());
    return;
  }
  // In listing order the new rows go after the shown ones: with 10 shown and 3 appended, rows 10
  // to 12 are inserted.
  beginInsertRows({}, Count(), Count() + static_cast<int>(rows.size()) - 1);
  m_rows.insert(m_rows.end(), rows.begin(), rows.end());
  endInsertRows();
}

// Only listed rows are walked, so a hidden ticked file in a folder not listed is not counted.
// Records past the found files are skipped.
int CFileListModel::HiddenChecked() const {
  if (!m_filter.Active() || !m_files) return 0;
  int n = 0;
  for (const Row& r : m_all)
    if (r.record < m_files->size()) {
      const FoundFile& f = (*m_files)[r.record];
      n += f.checked && !m_filter.Passes(f);
    }
  return n;
}

uint64_t CFileListModel::HiddenCheckedAnywhere() const {
  if (!m_filter.Active() || !m_files) return 0;
  uint64_t n = 0;
  for (const FoundFile& f : *m_files) n += f.checked && !m_filter.Passes(f);
  return n;
}

// The whole filter is copied so its kind, size and time parts stay. SetFilter then returns at once
// if the state is unchanged.
void CFileListModel::SetStateFilter(std::optional<FileState> state) {
  ListFilter filter = m_filter;
  filter.state = state;
  SetFilter(filter);
}

void CFileListModel::SetFilter(const ListFilter& filter) {
  if (filter == m_filter) return;
  m_filter = filter;
  ChangeLayout(ShownRows());
}

void CFileListModel::sort(int column, Qt::SortOrder order) {
  // Columns past the last fall back to listing order, as does any negative column through the
  // m_sortColumn < 0 test in ShownRows.
  if (column >= kColumnCount) column = -1;
  m_sortColumn = column;
  m_sortOrder = order;
  ChangeLayout(ShownRows());
}

std::vector<CFileListModel::Row> CFileListModel::ShownRows() const {
  std::vector<Row> shown;
  shown.reserve(m_all.size());
  for (const Row& r : m_all) {
    if (m_filter.Active()) {
      const FoundFile* f = m_files && r.record < m_files->size() ? &(*m_files)[r.record] : nullptr;
      // A row whose record has no file (no results set, or an index past the files) is hidden
      // rather than shown blank.
      if (!f || !m_filter.Passes(*f)) continue;
    }
    shown.push_back(r);
  }
  if (m_sortColumn < 0 || !m_files) return shown;
  // Keys made once, not in each comparison: lists run to 100,000 rows.
  const auto file = [&](size_t i) -> const FoundFile* {
    return shown[i].record < m_files->size() ? &(*m_files)[shown[i].record] : nullptr;
  };
  std::vector<size_t> order(shown.size());
  std::iota(order.begin(), order.end(), size_t{0});
  const bool descending = m_sortOrder == Qt::DescendingOrder;
  const auto sortBy = [&](const auto& keys) {
    // Ties keep listing order in both directions because descending swaps the arguments instead of
    // reversing the result. Keys 5, 3, 5 give positions 1, 0, 2 ascending and 0, 2, 1 descending.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return descending ? keys[b] < keys[a] : keys[a] < keys[b]; });
  };
  if (m_sortColumn == kName || m_sortColumn == kPath) {
    std::vector<std::string> keys(shown.size());
    for (size_t i = 0; i < shown.size(); ++i) {
      // Path keys keep their case, while names are ASCII lower-cased. A row without a file keeps
      // an empty key and sorts first when ascending.
      if (m_sortColumn == kPath) keys[i] = PathText(shown[i].record).toStdString();
      else if (const FoundFile* f = file(i)) keys[i] = LowerAscii(f->name);
    }
    sortBy(keys);
  } else {
    std::vector<uint64_t> keys(shown.size());
    for (size_t i = 0; i < shown.size(); ++i) {
      const FoundFile* f = file(i);
      if (!f) continue;
      // Size and time use raw values, so files with no time (0) come first when ascending. The
      // remaining column, state, uses StateRank. A row without a file keeps key 0.
      keys[i] = m_sortColumn == kSize ? f->size
                : m_sortColumn == kTime ? f->modified
                                        : static_cast<uint64_t>(StateRank(f->state));
    }
    sortBy(keys);
  }
  std::vector<Row> sorted;
  sorted.reserve(shown.size());
  for (size_t i : order) sorted.push_back(shown[i]);
  return sorted;
}

void CFileListModel::ChangeLayout(std::vector<Row> rows) {
  // Qt expects layoutAboutToBeChanged before persistent indexes are read and moved, and
  // layoutChanged after.
  emit layoutAboutToBeChanged();
  const QModelIndexList before = persistentIndexList();
  std::vector<size_t> records;
  records.reserve(static_cast<size_t>(before.size()));
  for (const QModelIndex& i : before)
    records.push_back(i.row() >= 0 && i.row() < Count() ? m_rows[static_cast<size_t>(i.row())].record : kNoRecord);
  m_rows = std::move(rows);
  if (!before.isEmpty()) {
    std::unordered_map<size_t, int> rowOf;
    rowOf.reserve(m_rows.size());
    for (size_t i = 0; i < m_rows.size(); ++i) rowOf.emplace(m_rows[i].record, static_cast<int>(i));
    QModelIndexList after;
    after.reserve(before.size());
    for (qsizetype k = 0; k < before.size(); ++k) {
      auto it = rowOf.find(records[static_cast<size_t>(k)]);
      // A record the new rows no longer hold, for example one now filtered out, maps to an invalid
      // index. A found record keeps its index's column.
      after.push_back(it == rowOf.end() ? QModelIndex() : index(it->second, before[k].column()));
    }
    changePersistentIndexList(before, after);
  }
  emit layoutChanged();
}

const FoundFile* CFileListModel::FoundOf(int row) const {
  if (row < 0 || row >= Count() || !m_files) return nullptr;
  const size_t i = m_rows[static_cast<size_t>(row)].record;
  return i < m_files->size() ? &(*m_files)[i] : nullptr;
}

QString CFileListModel::NameOf(int row) const {
  const FoundFile* f = FoundOf(row);
  return f ? QString::fromStdString(f->name) : QString();
}

std::shared_ptr<FileData> CFileListModel::FileOf(int row) {
  const FoundFile* f = FoundOf(row);
  return f ? f->data : nullptr;
}

void CFileListModel::SetResults(CResultsModel* results) {
  // All connections from the old results to this model are dropped, so their check changes no
  // longer refresh this list.
  if (m_results) disconnect(m_results, nullptr, this, nullptr);
  m_results = results;
  // Pointers into the results' tree are taken once and read on every data call, which is why the
  // results must outlive the rows.
  m_files = results ? &results->Tree().Files() : nullptr;
  m_tree = results ? &results->Tree() : nullptr;
  if (results) connect(results, &CResultsModel::FileChecksChanged, this, &CFileListModel::RefreshChecks);
}

void CFileListModel::RefreshChecks() {
  if (m_rows.empty()) return;
  // Only the check role of the name column is refreshed, over every shown row, since a change
  // elsewhere may touch any of them.
  emit dataChanged(index(0, kName), index(Count() - 1, kName), {Qt::CheckStateRole});
}

int CFileListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : Count(); }
int CFileListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumnCount; }

QString CFileListModel::SameAsText(const FoundFile& f) const {
  const std::string twin = m_tree && f.sameAs != kNoFile ? m_tree->FilePath(f.sameAs) : std::string();
  return twin.empty() ? QString() : QStringLiteral("即 %1").arg(QString::fromStdString(twin));
}

QString CFileListModel::PathText(size_t record) const {
  const TreeItem* item = m_tree ? m_tree->ItemOf(record) : nullptr;
  return item ? QString::fromStdString(ResultTree::PathOf(item)) : QString();
}

QVariant CFileListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= Count()) return {};
  const Row& r = m_rows[static_cast<size_t>(index.row())];
  const FoundFile* f = FoundOf(index.row());
  if (!f) return {};
  if (role == Qt::CheckStateRole && index.column() == kName) return f->checked ? Qt::Checked : Qt::Unchecked;
  if (role == Qt::DecorationRole && index.column() == kName) {
    // r.image indexes the icons given to SetImages. An index past them shows no picture.
    if (r.image < m_images.size()) return m_images[r.image];
    return {};
  }
  if (role == Qt::DecorationRole && index.column() == kState) {
    static const QIcon dots[] = {StateDot(FileState::kUnknown), StateDot(FileState::kIntact),
                                 StateDot(FileState::kPartlyOverwritten), StateDot(FileState::kOverwritten)};
    // The dots are indexed by the state's underlying value, and any value past the four falls back
    // to the first entry.
    const size_t s = static_cast<size_t>(f->state);
    return s < std::size(dots) ? dots[s] : dots[0];
  }
  if (role == Qt::ToolTipRole) {
    // Every cell of a carved file that is a deleted file's data says which.
    QString tip = index.column() == kState ? StateToolTip(*f) : data(index, Qt::DisplayRole).toString();
    const QString same = SameAsText(*f);
    if (!same.isEmpty()) tip += (tip.isEmpty() ? QString() : QStringLiteral("\n")) + same;
    return tip;
  }
  if (role != Qt::DisplayRole) return {};
  switch (index.column()) {
    case kName: return QString::fromStdString(f->name);
    case kState: return StateCellText(*f);
    case kSize: return QString::fromStdString(SizeText(f->size));
    case kTime: {
      if (f->modified == 0) return QString();  // carved files have no time
      CalendarTime c;
      if (!FileTimeToCalendar(f->modified, &c)) c = CalendarTime{};
      return QString::fromStdString(FormatListTime(c.year, c.month, c.day, c.hour, c.minute));
    }
    case kPath: return PathText(r.record);
  }
  return {};
}

bool CFileListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || index.column() != kName || role != Qt::CheckStateRole || index.row() >= Count())
    return false;
  const bool state = value.toInt() == Qt::Checked;
  // The mark is stored in the results by record, not in the row, so every row showing that file
  // reads the same mark.
  if (m_results) m_results->SetFileCheck(m_rows[static_cast<size_t>(index.row())].record, state);
  emit dataChanged(index, index, {Qt::CheckStateRole});
  return true;
}

Qt::ItemFlags CFileListModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
  if (index.column() == kName) f |= Qt::ItemIsUserCheckable;
  return f;
}

QVariant CFileListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
    case kName: return QStringLiteral("文件名");
    case kState: return QStringLiteral("状态");
    case kSize: return QStringLiteral("大小");
    case kTime: return QStringLiteral("时间");
    case kPath: return QStringLiteral("路径");
  }
  return {};
}

}  // namespace tavrin
