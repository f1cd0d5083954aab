/*
 * Finds files by name. NameMatches tests one lower-cased name against the query, and FindRows runs
 * it over every found file to build list rows. CFindDlg takes the text, passes it to its owner's
 * FindFiles, then reports whether nothing matched or the filter hides every match.
 */
#include "ui/results/find_dlg.h"

#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>

#include "app/result_tree.h"
#include "platform/text.h"
#include "ui/results/results_texts.h"
#include "ui/results/tavrin_dlg.h"
#include "ui/wizard/wizard_look.h"

namespace tavrin {

bool NameMatches(const std::string& lowerName, const std::string& lowerQuery) {
  // Without a wildcard the query need only occur somewhere in the name. An empty query occurs in
  // every name, so it matches all of them.
  if (lowerQuery.find_first_of("*?") == std::string::npos) return lowerName.find(lowerQuery) != std::string::npos;
  // A pattern: "*" any run, "?" one byte; the whole name must match. Greedy
  // with one back-track point, linear in practice and never exponential.
  size_t n = 0, p = 0, starP = std::string::npos, starN = 0;
  while (n < lowerName.size()) {
    if (p < lowerQuery.size() && (lowerQuery[p] == '?' || lowerQuery[p] == lowerName[n])) {
      ++n;
      ++p;
    } else if (p < lowerQuery.size() && lowerQuery[p] == '*') {
      // Remembers the last "*" and the name position it started at. On a later mismatch the star
      // takes one more byte and matching resumes. For "*.jpg" on "a.jpg", "." fails at "a", the
      // star takes "a", and the rest matches.
      starP = p++;
      starN = n;
    } else if (starP != std::string::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < lowerQuery.size() && lowerQuery[p] == '*') ++p;
  return p == lowerQuery.size();
}

std::vector<CFileListModel::Row> FindRows(const ResultTree& results, const QString& query) {
  // The query is trimmed and lower-cased once. Each file's name is lower-cased as it is visited.
  const std::string q = LowerAscii(query.trimmed().toStdString());
  std::vector<CFileListModel::Row> rows;
  // The one walk of every found file, of every kind, in tree order.
  results.ForEachFile([&](TreeItem*, size_t i) {
    const FoundFile& f = results.Files()[i];
    if (!NameMatches(LowerAscii(f.name), q)) return;
    rows.push_back(ListRowOf(f, i));
  });
  return rows;
}

CFindDlg::CFindDlg(CTavrinDlg& owner) : QDialog(&owner), m_owner(owner) {
  setObjectName(QStringLiteral("CFindDlg"));
  setWindowTitle(QStringLiteral("查找文件"));
  setFont(WizardFont());
  setFixedSize(DluX(290), DluY(145));
  // One line, wide enough for the whole label: a wrapped one broke words.
  auto* label = new QLabel(QStringLiteral("文件名或者文件扩展名:"), this);
  label->setObjectName(QStringLiteral("queryLabel"));
  label->setWordWrap(false);
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  label->setGeometry(QRect(DluX(8), DluY(40), DluX(95), DluY(14)));
  m_edit = new QLineEdit(this);
  m_edit->setObjectName(QStringLiteral("edit1007"));
  m_edit->setGeometry(DluRect(105, 40, 130, 14));
  auto* ok = new QPushButton(QStringLiteral("确定"), this);
  ok->setGeometry(DluRect(82, 90, 50, 14));
  ok->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("取消"), this);
  cancel->setGeometry(DluRect(166, 91, 50, 14));
  connect(ok, &QPushButton::clicked, this, &CFindDlg::OnOK);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void CFindDlg::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), kWizardBackground);
}

void CFindDlg::OnOK() {
  m_query = m_edit->text();
  const int found = m_owner.FindFiles(m_query);
  if (found == 0) ShowMessageBox(this, kAppCaption, kNothingFoundText);
  else if (m_owner.ListModel()->Count() == 0) ShowMessageBox(this, kAppCaption, kFoundButHiddenText);
  accept();
}

}  // namespace tavrin
