// The folder and file choosers of the program. Qt's own (not the desktop's)
// dialog, with an icon provider that tells a file's type by its name alone:
// the stock provider reads a file's first bytes to guess its type, and a
// read of a file such as /proc/kmsg never returns, which froze the program
// as soon as a user typed /proc.
#pragma once

#include <QAbstractFileIconProvider>
#include <QString>

class QFileDialog;
class QWidget;

namespace tavrin {

// Icons and type names from the file's kind (folder, file, link) and the
// extension of its name; never opens the file.
class CNameOnlyIconProvider : public QAbstractFileIconProvider {
 public:
  QIcon icon(IconType type) const override;
  QIcon icon(const QFileInfo& info) const override;
  QString type(const QFileInfo& info) const override;
};

// Sets a dialog up as the program's choosers are: non-native, no custom
// folder icons, the name-only icon provider.
void MakeDialogSafe(QFileDialog& dialog);

// A folder to write into; empty when cancelled.
QString ChooseFolder(QWidget* parent, const QString& caption, const QString& startDir);
// A file to save as, starting with proposedName; empty when cancelled.
QString ChooseSaveFile(QWidget* parent, const QString& caption, const QString& proposedName,
                       const QString& startDir = QString());
// An existing file to open (filter: "名称 (*.ext)", empty for any); empty when cancelled.
QString ChooseOpenFile(QWidget* parent, const QString& caption, const QString& filter,
                       const QString& startDir = QString());

}  // namespace tavrin
