// The first wizard step: the two recovery modes as rich-text entries of the
// HTML list. A click chooses a mode, Next (or a double-click) confirms it.
#pragma once

#include <QDialog>

#include "ui/controls/html_list_ctrl.h"
#include "ui/controls/image_list.h"
#include "ui/wizard/wizard_look.h"

class QToolButton;
class QKeyEvent;

namespace tavrin {

class CSelOneDlg : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kNextId = 1005;

  // contactLine: the customer-service line of the settings (may be empty).
  explicit CSelOneDlg(const QString& contactLine = {}, QWidget* parent = nullptr);

  CHTMLListCtrl* ModeList() const { return m_modeList; }
  QToolButton* NextButton() const { return m_nextButton; }

 public slots:
  void OnNext();

 protected:
  void paintEvent(QPaintEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void OnListNotify(const HtmlListNotify& n);

  CImageList m_itemImages{QSize(32, 32)};
  CHTMLListCtrl* m_modeList = nullptr;
  QToolButton* m_nextButton = nullptr;
  CAnchorHelper m_anchors;
  QString m_contactLine;
};

}  // namespace tavrin
