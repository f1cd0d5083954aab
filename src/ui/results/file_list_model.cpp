#include "ui/results/file_list_model.h"

#include "app/result_tree.h"
#include "core/found_file.h"
#include "platform/text.h"

namespace tavrin {

std::string LowerExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  return LowerAscii(dot == std::string::npos ? name : name.substr(dot + 1));
}

int ListImageFor(const std::string& name) {
  const std::string ext = LowerExtension(name);
  if (ext == "rar" || ext == "zip") return 2;
  if (ext == "jpg") return 3;
  if (ext == "bmp") return 4;
  return 0;
}

CFileListModel::CFileListModel(QObject* parent) : QAbstractTableModel(parent) {}

void CFileListModel::Clear() { SetRows({}); }

void CFileListModel::SetRows(std::vector<Row> rows) {
  beginResetModel();
  m_rows = std::move(rows);
  endResetModel();
}

void CFileListModel::AppendRows(std::vector<Row> rows) {
  if (rows.empty()) return;
  beginInsertRows({}, Count(), Count() + static_cast<int>(rows.size()) - 1);
  m_rows.insert(m_rows.end(), rows.begin(), rows.end());
  endInsertRows();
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

void CFileListModel::RefreshChecks() {
  if (m_rows.empty()) return;
  emit dataChanged(index(0, kName), index(Count() - 1, kName), {Qt::CheckStateRole});
}

int CFileListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : Count(); }
int CFileListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 3; }

QVariant CFileListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= Count()) return {};
  const Row& r = m_rows[static_cast<size_t>(index.row())];
  const FoundFile* f = FoundOf(index.row());
  if (!f) return {};
  if (role == Qt::CheckStateRole && index.column() == kName) return f->checked ? Qt::Checked : Qt::Unchecked;
  if (role == Qt::DecorationRole && index.column() == kName) {
    if (r.image < m_images.size()) return m_images[r.image];
    return {};
  }
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  switch (index.column()) {
    case kName: return QString::fromStdString(f->name);
    case kSize: return QString::fromStdString(FormatSize(f->size));
    case kTime: {
      if (f->modified == 0) return QString();  // carved files have no time
      CalendarTime c;
      if (!FileTimeToCalendar(f->modified, &c)) c = CalendarTime{};
      return QString::fromStdString(FormatListTime(c.year, c.month, c.day, c.hour, c.minute));
    }
  }
  return {};
}

bool CFileListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || index.column() != kName || role != Qt::CheckStateRole || index.row() >= Count())
    return false;
  const bool state = value.toInt() == Qt::Checked;
  if (m_onRowCheck) {
    m_onRowCheck(index.row(), state);
  } else if (FoundOf(index.row())) {
    (*m_files)[m_rows[static_cast<size_t>(index.row())].record].checked = state ? 1 : 0;
  }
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
    case kSize: return QStringLiteral("大小");
    case kTime: return QStringLiteral("时间");
  }
  return {};
}

}  // namespace tavrin
