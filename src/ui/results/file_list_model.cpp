#include "ui/results/file_list_model.h"

#include "app/result_tree.h"
#include "app/scan_state.h"
#include "entries/del_file.h"
#include "entries/fat_entries.h"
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
  m_ntfsFiles.clear();
  endResetModel();
}

void CFileListModel::AppendRows(std::vector<Row> rows) {
  if (rows.empty()) return;
  beginInsertRows({}, Count(), Count() + static_cast<int>(rows.size()) - 1);
  m_rows.insert(m_rows.end(), rows.begin(), rows.end());
  endInsertRows();
}

QString CFileListModel::NameOf(int row) const {
  if (row < 0 || row >= Count()) return {};
  const Row& r = m_rows[static_cast<size_t>(row)];
  if (r.entry) return QString::fromStdString(r.entry->GetName());
  if (r.record < g_foundFiles.size()) return QString::fromStdString(g_foundFiles[r.record].name);
  return {};
}

CDelFile* CFileListModel::FileOf(int row) {
  if (row < 0 || row >= Count()) return nullptr;
  const Row& r = m_rows[static_cast<size_t>(row)];
  if (r.entry) return r.entry;
  if (r.record >= g_foundFiles.size()) return nullptr;
  const FoundFile& f = g_foundFiles[r.record];
  if (f.kind == FoundKind::kCarved) return f.carved;
  auto& slot = m_ntfsFiles[r.record];
  if (!slot) slot = std::make_unique<CDelFile>(static_cast<uint32_t>(f.record), f.sequence);
  return slot.get();
}

void CFileListModel::SetAllChecked(bool state) {
  if (m_rows.empty()) return;
  for (Row& r : m_rows) r.checked = state;
  emit dataChanged(index(0, kName), index(Count() - 1, kName), {Qt::CheckStateRole});
}

void CFileListModel::SetRowChecked(int row, bool state) {
  if (row < 0 || row >= Count()) return;
  m_rows[static_cast<size_t>(row)].checked = state;
  emit dataChanged(index(row, kName), index(row, kName), {Qt::CheckStateRole});
}

int CFileListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : Count(); }
int CFileListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 3; }

QVariant CFileListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= Count()) return {};
  const Row& r = m_rows[static_cast<size_t>(index.row())];
  if (role == Qt::CheckStateRole && index.column() == kName) return r.checked ? Qt::Checked : Qt::Unchecked;
  if (role == Qt::DecorationRole && index.column() == kName) {
    if (r.image < m_images.size()) return m_images[r.image];
    return {};
  }
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  if (r.entry) {
    switch (index.column()) {
      case kName: return QString::fromStdString(r.entry->GetName());
      case kSize: return QString::fromStdString(FormatSize(r.entry->FileSize()));
      case kTime: {
        const uint16_t d = r.entry->WriteDate(), t = r.entry->WriteTime();
        return QString::fromStdString(
            FormatListTime((d >> 9) + 1980, (d >> 5) & 15, d & 31, t >> 11, (t >> 5) & 63));
      }
    }
    return {};
  }
  if (r.record >= g_foundFiles.size()) return {};
  const FoundFile& f = g_foundFiles[r.record];
  switch (index.column()) {
    case kName: return QString::fromStdString(f.name);
    case kSize: return QString::fromStdString(FormatSize(f.size));
    case kTime: {
      if ((f.modified >> 32) == 0) return QString();  // carved files have no time
      CalendarTime c;
      if (!FileTimeToCalendar(f.modified, &c)) c = CalendarTime{};
      return QString::fromStdString(FormatListTime(c.year, c.month, c.day, c.hour, c.minute));
    }
  }
  return {};
}

bool CFileListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || index.column() != kName || role != Qt::CheckStateRole || index.row() >= Count())
    return false;
  const bool state = value.toInt() == Qt::Checked;
  if (m_onRowCheck) m_onRowCheck(index.row(), state);
  SetRowChecked(index.row(), state);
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
