/*
 * The first wizard step: a list of two recovery modes whose choice lives in the shared
 * g_recoveryMode. The constructor clears that value and restores it only when it holds one of the
 * two listed modes, reselecting that item. Selection notices keep it updated, and Next, a double
 * click or Return accept the dialog only once a mode is set. Anchors keep the list and the button
 * fitted as the dialog is resized.
 */
#include "ui/wizard/sel_one_dlg.h"

#include <QKeyEvent>
#include <QPainter>
#include <QToolButton>

#include "ui/wizard/wizard_state.h"

namespace tavrin {

CSelOneDlg::CSelOneDlg(const QString& contactLine, QWidget* parent) : QDialog(parent), m_contactLine(contactLine) {
  // A mode chosen before (the user came back with 上一步) stays chosen.
  const int earlier = g_recoveryMode;
  // Cleared first, so any value other than the two listed modes is not carried on.
  g_recoveryMode = kModeNone;
  setWindowTitle(QStringLiteral("Kelvorav1.6"));
  setObjectName(QStringLiteral("CSelOneDlg"));
  setFont(WizardFont());
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                 Qt::WindowCloseButtonHint);
  resize(WizardClientSize());

  m_itemImages.Add(LoadArt(QStringLiteral("mode.png")));

  m_modeList = new CHTMLListCtrl(this);
  // A QRect from two points includes the bottom-right point, hence the - 1: 28..709 by 118..539 is
  // 682 by 422.
  m_modeList->Create(this, QRect(QPoint(28, 118), QPoint(710 - 1, 540 - 1)));
  m_modeList->SetImageList(&m_itemImages);
  m_modeList->SetExtendedStyle(StyleGridLines | StyleImages);
  const int first = m_modeList->InsertItem(
      QStringLiteral("<br><b>●删除文件恢复</b><br><font color=#6464E6>★适用于被直接删除。或从回收站里删除的文件</font>"
                     "<br><font color=#6464E6>★适用于装卸软件或病毒删除的文件</font>"),
      0, TextHtml, 108);
  const int second = m_modeList->InsertItem(
      QStringLiteral("<br><b>●万能恢复</b><br><font color=#6464E6>★深度扫描丢失文件盘符</font>"
                     "<br><font color=#6464E6>★适用于文件名被破坏,方式一无法恢复的文件</font>"),
      0, TextHtml, 108);
  // The item data is the mode that a selection notice copies into g_recoveryMode.
  m_modeList->GetItem(first)->data = kModeDeleted;
  m_modeList->GetItem(second)->data = kModeUniversal;
  connect(m_modeList, &CHTMLListCtrl::notify, this, &CSelOneDlg::OnListNotify);
  if (earlier == kModeDeleted || earlier == kModeUniversal) {
    m_modeList->SetSelected(earlier == kModeDeleted ? first : second);
    // Set again directly, so the mode holds whether or not SetSelected sends a selection notice.
    g_recoveryMode = earlier;
  }
  // Keys reach the list first: arrows choose, Return goes on.
  setFocusProxy(m_modeList);

  m_nextButton = new QToolButton(this);
  m_nextButton->setObjectName(QStringLiteral("next"));
  m_nextButton->setGeometry(DluRect(217, 14, 50, 41));
  StyleWizardButton(m_nextButton, QStringLiteral("下一步"), true);
  connect(m_nextButton, &QToolButton::clicked, this, &CSelOneDlg::OnNext);

  // The list grows with the dialog; the button keeps its left edge and
  // grows with the width.
  m_anchors.Begin(this);
  m_anchors.Add(m_modeList, CAnchorHelper::kNear, CAnchorHelper::kNear, CAnchorHelper::kFar, CAnchorHelper::kFar);
  m_anchors.Add(m_nextButton, CAnchorHelper::kNear, CAnchorHelper::kNear, CAnchorHelper::kFar, CAnchorHelper::kNear);
}

void CSelOneDlg::OnListNotify(const HtmlListNotify& n) {
  if (n.code == NotifySelChange) {
    // A notice with item -1 (nothing selected) keeps the earlier mode.
    if (n.itemId != -1) g_recoveryMode = n.itemData;
  } else if (n.code == NotifyDoubleClick) {
    OnNext();
  }
}

void CSelOneDlg::OnNext() {
  // The one guard shared by the button, a double click and Return.
  if (g_recoveryMode == kModeNone) {
    ShowMessageBox(this, windowTitle(), QStringLiteral("请先选择最适合的恢复模式"));
    return;
  }
  accept();
}

void CSelOneDlg::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    // A button reached with Tab does its own job.
    if (auto* button = qobject_cast<QToolButton*>(focusWidget())) {
      button->click();
      return;
    }
    OnNext();
    return;
  }
  // Other keys, Escape among them, keep the dialog's default handling.
  QDialog::keyPressEvent(e);
}

void CSelOneDlg::paintEvent(QPaintEvent*) {
  QPainter p(this);
  PaintWizardBackground(p, this);
  if (!m_contactLine.isEmpty()) DrawStepCaption(p, QPoint(200, 50), m_contactLine);
  DrawStepCaption(p, QPoint(30, 100), QStringLiteral("1.请用鼠标双击选择最适合的恢复模式"));
}

void CSelOneDlg::resizeEvent(QResizeEvent* e) {
  QDialog::resizeEvent(e);
  // Runs after the base handler, so the anchors place the widgets against the new size.
  m_anchors.Apply();
}

}  // namespace tavrin
