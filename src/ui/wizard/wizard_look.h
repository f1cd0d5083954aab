// The look every wizard dialog shares: the pale blue client area, the banner
// at the top left, the green step caption, the buttons with a green caption
// and an arrow picture, and the dialog-unit layout of the original dialogs.
#pragma once

#include <QColor>
#include <QFont>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

class QPainter;
class QToolButton;
class QWidget;

namespace tavrin {

inline const QColor kWizardBackground(243, 249, 255);
inline const QColor kStepCaptionColor(108, 145, 5);
inline const QColor kButtonCaptionColor(0x74, 0x97, 0x19);

// Dialog units of an 8-point dialog font to pixels (6 × 13 pixels for 4 × 8
// units), so the layouts keep their proportions.
inline int DluX(int x) { return x * 3 / 2; }
inline int DluY(int y) { return y * 13 / 8; }
inline QRect DluRect(int x, int y, int w, int h) { return QRect(DluX(x), DluY(y), DluX(w), DluY(h)); }

// The client size of the 490 × 346 wizard dialogs.
inline QSize WizardClientSize() { return QSize(DluX(490), DluY(346)); }

// The dialogs' font, with a CJK face so the Chinese texts render.
QFont WizardFont(int pixelSize = 12);

// Background colour, then the banner at 0,0 with white transparent.
void PaintWizardBackground(QPainter& p, const QWidget* w);
// Text at a pixel position (its top left) in the step-caption green.
void DrawStepCaption(QPainter& p, QPoint at, const QString& text);

// A push button with its caption in the wizard green, optionally with the
// 60 × 32 arrow picture.
void StyleWizardButton(QToolButton* button, const QString& caption, bool withArrow);

// Results of the wizard dialogs beyond OK and Cancel: "上一步" goes back one
// step; the results window's "扫描其他盘" goes back to the drive dialog.
constexpr int kWizardBack = 3;
constexpr int kWizardScanOther = 4;
constexpr int kWizardOpenScan = 5;  // the drive dialog's "打开扫描结果": a kept scan chosen

// The wizard's step buttons without an arrow ("上一步", "扫描其他盘").
void StyleWizardBackButton(QToolButton* button, const QString& caption);

// Message boxes with an OK button. Tests replace them with a recorder so no
// modal box waits for a click.
using MessageBoxHook = std::function<void(const QString& caption, const QString& text)>;
void SetMessageBoxHook(MessageBoxHook hook);
void ShowMessageBox(QWidget* parent, const QString& caption, const QString& text);
// A question with Yes and No (No is the default); true for Yes. Tests answer
// through a hook of their own.
using QuestionHook = std::function<bool(const QString& caption, const QString& text)>;
void SetQuestionHook(QuestionHook hook);
bool AskYesNo(QWidget* parent, const QString& caption, const QString& text);
// A question with buttons of its own; returns the index of the one clicked
// (the last one when the box is closed). A question hook answers it too: Yes
// is the first button, No the last.
int AskChoice(QWidget* parent, const QString& caption, const QString& text, const QStringList& buttons);

// Keeps controls attached to the dialog's edges as it is resized: each edge
// of a control follows either the near (left/top) or the far (right/bottom)
// edge of the dialog.
class CAnchorHelper {
 public:
  enum Edge { kNear = 0, kFar = 1 };
  void Begin(QWidget* dialog);
  void Add(QWidget* control, Edge left, Edge top, Edge right, Edge bottom);
  void Apply();

 private:
  struct Anchor {
    QWidget* control;
    QRect start;
    Edge left, top, right, bottom;
  };
  QWidget* m_dialog = nullptr;
  QSize m_start;
  std::vector<Anchor> m_anchors;
};

}  // namespace tavrin
