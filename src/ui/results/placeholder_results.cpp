// A plain stand-in for the results dialog: lists what the scan left in the
// shared scan state so a whole wizard run can be seen and tested. The full
// results dialog replaces this file.
#include <QDialog>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/scan_state.h"
#include "entries/fat_entries.h"
#include "ui/results/results_entry.h"
#include "ui/wizard/wizard_look.h"

namespace tavrin {
namespace {

// Files and folders of a FAT32 tree, bounded by the folder depth limit.
void CountTree(const CFolderEntry* folder, uint32_t depth, uint64_t* folders, uint64_t* files) {
  // The depth limit bounds the recursion, even in a tree whose subfolders lead back to a folder
  // above.
  if (!folder || depth > kMaxFolderDepth) return;
  *files += folder->m_files.size();
  for (const CFolderEntry* sub : folder->m_subfolders) {
    // Only subfolders are counted here; callers count a top folder themselves (a lost folder is,
    // the root is not).
    ++*folders;
    CountTree(sub, depth + 1, folders, files);
  }
}

void AddTree(QTreeWidgetItem* parent, const CFolderEntry* folder, uint32_t depth) {
  if (!folder || depth > kMaxFolderDepth) return;
  // Subfolders come before files; a folder's size column stays empty.
  for (const CFolderEntry* sub : folder->m_subfolders) {
    auto* item = new QTreeWidgetItem(parent, {QString::fromStdString(sub->GetName()), QString()});
    AddTree(item, sub, depth + 1);
  }
  for (const CFileEntry* file : folder->m_files) {
    auto* item = new QTreeWidgetItem(parent, {QString::fromStdString(file->GetName()),
                                              QString::number(file->FileSize())});
    // The size is also stored as a number under Qt::UserRole of column 1, next to its text.
    item->setData(1, Qt::UserRole, QVariant::fromValue<qulonglong>(file->FileSize()));
  }
}

}  // namespace

// Builds a modal dialog from the shared globals g_foundFiles, g_rootFolder, g_lostFolders and
// g_driveLetter, and returns what exec returns.
int RunResultsDialog(QWidget* parent) {
  QDialog dlg(parent);
  dlg.setObjectName(QStringLiteral("PlaceholderResults"));
  dlg.setWindowTitle(QStringLiteral("Kelvorav1.6"));
  dlg.setFont(WizardFont());
  dlg.resize(WizardClientSize());
  auto* layout = new QVBoxLayout(&dlg);
  auto* summary = new QLabel(&dlg);
  summary->setObjectName(QStringLiteral("summary"));
  auto* tree = new QTreeWidget(&dlg);
  tree->setObjectName(QStringLiteral("files"));
  tree->setHeaderLabels({QStringLiteral("名称"), QStringLiteral("大小")});
  tree->header()->setSectionResizeMode(0, QHeaderView::Stretch);

  // Found files are listed flat at the top level, before the FAT32 tree.
  for (const FoundFile& f : g_foundFiles) {
    auto* item = new QTreeWidgetItem(tree, {QString::fromStdString(f.name), QString::number(f.size)});
    item->setData(1, Qt::UserRole, QVariant::fromValue<qulonglong>(f.size));
  }
  uint64_t folders = 0, files = 0;
  if (g_rootFolder) {
    CountTree(g_rootFolder, 0, &folders, &files);
    // The root item is the drive letter and a colon, e.g. "E:".
    auto* root = new QTreeWidgetItem(tree, {QStringLiteral("%1:").arg(QChar(g_driveLetter)), QString()});
    AddTree(root, g_rootFolder, 0);
  }
  // Lost folders enter the counts only; no items are made for them.
  for (const CFolderEntry* lost : g_lostFolders) {
    ++folders;
    CountTree(lost, 0, &folders, &files);
  }
  summary->setText(QStringLiteral("找到 %1 个文件; FAT32 树: %2 个文件夹, %3 个文件")
                       .arg(g_foundFiles.size())
                       .arg(folders)
                       .arg(files));
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dlg);
  // Close has the reject role, so the dialog ends with QDialog::Rejected.
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dlg, &QDialog::reject);
  layout->addWidget(summary);
  layout->addWidget(tree);
  layout->addWidget(buttons);
  return dlg.exec();
}

}  // namespace tavrin
