// Find: the files of every folder whose names hold a text, in tree order, and
// the dialog that asks for the text.
#pragma once

#include <QDialog>
#include <string>
#include <vector>

#include "ui/results/file_list_model.h"

class QLineEdit;

namespace tavrin {

class ResultTree;
class CTavrinDlg;

// A lower-case name against a lower-case query: the query held anywhere in
// the name, or, when it holds "*" or "?", the whole name matching it as a
// pattern ("*.jpg", "img_00??.*").
bool NameMatches(const std::string& lowerName, const std::string& lowerQuery);
// The list rows of the files whose names match query (ASCII letters in any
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
