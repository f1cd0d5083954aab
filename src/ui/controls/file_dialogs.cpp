/*
 * Builds the program's folder and file choosers on Qt's own QFileDialog with
 * CNameOnlyIconProvider, which gives icons and type names from a file's kind and name alone. The
 * icons are the current style's stock icons, and the type names come from an extension-only MIME
 * lookup. Each chooser makes a dialog on the stack and applies MakeDialogSafe before anything
 * else. It then sets its mode, runs it modally and returns the first selected path, or an empty
 * string.
 */
#include "ui/controls/file_dialogs.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QStyle>

namespace tavrin {

QIcon CNameOnlyIconProvider::icon(IconType type) const {
  QStyle* style = QApplication::style();
  // With no style yet, an empty icon comes back instead of dereferencing null.
  if (!style) return {};
  switch (type) {
    case Computer: return style->standardIcon(QStyle::SP_ComputerIcon);
    case Desktop: return style->standardIcon(QStyle::SP_DesktopIcon);
    case Trashcan: return style->standardIcon(QStyle::SP_TrashIcon);
    case Network: return style->standardIcon(QStyle::SP_DriveNetIcon);
    case Drive: return style->standardIcon(QStyle::SP_DriveHDIcon);
    case Folder: return style->standardIcon(QStyle::SP_DirIcon);
    case File: return style->standardIcon(QStyle::SP_FileIcon);
  }
  // Reached for any type value the switch does not list.
  return {};
}

QIcon CNameOnlyIconProvider::icon(const QFileInfo& info) const {
  QStyle* style = QApplication::style();
  if (!style) return {};
  // Roots are tested first because a root is also a directory.
  if (info.isRoot()) return style->standardIcon(QStyle::SP_DriveHDIcon);
  // A link keeps its kind but gets the link variant of the icon.
  if (info.isDir()) return style->standardIcon(info.isSymLink() ? QStyle::SP_DirLinkIcon : QStyle::SP_DirIcon);
  return style->standardIcon(info.isSymLink() ? QStyle::SP_FileLinkIcon : QStyle::SP_FileIcon);
}

QString CNameOnlyIconProvider::type(const QFileInfo& info) const {
  // Qt's own words, so they follow its translation.
  auto tr = [](const char* text) { return QCoreApplication::translate("QAbstractFileIconProvider", text); };
  if (info.isRoot()) return tr("Drive");
  if (info.isDir()) return tr("Folder");
  // By the name's extension only: this lookup reads nothing.
  static const QMimeDatabase db;
  // Matches on the name alone; an unknown extension gives the default type, handled below.
  const QMimeType mime = db.mimeTypeForFile(info.fileName(), QMimeDatabase::MatchExtension);
  // The default type is the generic binary one and says nothing, so the suffix is used instead:
  // "data.foo" becomes "foo File".
  if (mime.isValid() && !mime.isDefault()) return mime.comment();
  const QString suffix = info.suffix();
  return suffix.isEmpty() ? tr("File") : tr("%1 File").arg(suffix);
}

void MakeDialogSafe(QFileDialog& dialog) {
  // The provider is shared by every dialog and lives as long as the program.
  static CNameOnlyIconProvider* provider = new CNameOnlyIconProvider;
  // Non-native, so the provider set below is the one in use; the desktop's dialog would not ask
  // it.
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  // Every folder gets the provider's folder icon; no per-folder custom icon is looked up.
  dialog.setOption(QFileDialog::DontUseCustomDirectoryIcons, true);
  dialog.setIconProvider(provider);
}

QString ChooseFolder(QWidget* parent, const QString& caption, const QString& startDir) {
  QFileDialog dialog(parent, caption, startDir);
  MakeDialogSafe(dialog);
  dialog.setObjectName(QStringLiteral("ChooseFolder"));
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  // An accepted dialog with no selection also counts as cancelled.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().first();
}

QString ChooseSaveFile(QWidget* parent, const QString& caption, const QString& proposedName, const QString& startDir) {
  QFileDialog dialog(parent, caption, startDir);
  MakeDialogSafe(dialog);
  dialog.setObjectName(QStringLiteral("ChooseSaveFile"));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  // Pre-fills the name field; the folder shown stays startDir.
  dialog.selectFile(proposedName);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().first();
}

QString ChooseOpenFile(QWidget* parent, const QString& caption, const QString& filter, const QString& startDir) {
  QFileDialog dialog(parent, caption, startDir);
  MakeDialogSafe(dialog);
  dialog.setObjectName(QStringLiteral("ChooseOpenFile"));
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);
  // The caller's filter comes first, so it starts selected; "All Files (*)" is offered after it.
  if (!filter.isEmpty()) dialog.setNameFilters({filter, QObject::tr("All Files (*)")});
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().first();
}

}  // namespace tavrin
