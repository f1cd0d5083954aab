// Find: the files of every folder whose names hold a text, in tree order, and
// the dialog that asks for the text.
#pragma once

#include <QDialog>
#include <vector>

#include "ui/results/file_list_model.h"

class QLineEdit;

namespace tavrin {

class ResultTree;
class CTavrinDlg;

// The list rows of the files whose names hold query (ASCII letters in any
// case), in tree order, of every kind.
std::vector<CFileListModel::Row> FindRows(const ResultTree& results, const QString& query);

// The find dialog: one field; OK searches and fills the results list.
class CFindDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CFindDlg(CTavrinDlg& owner);
  QLineEdit* QueryEdit() const { return m_edit; }
  QString m_query;

 public slots:
  void OnOK();

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  CTavrinDlg& m_owner;
  QLineEdit* m_edit = nullptr;
};

}  // namespace tavrin
