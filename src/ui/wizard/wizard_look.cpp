/*
 * Gives the wizard dialogs their shared font, background, step caption and button styles, plus
 * message and question boxes that a hook set at run time can answer instead. CAnchorHelper keeps
 * controls placed as a dialog resizes: Begin records the dialog's size, Add records each control's
 * geometry at that moment, and Apply, called on each resize, shifts those geometries by the
 * growth. Begin and Add must therefore run after the layout is set.
 */
#include "ui/wizard/wizard_look.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QMessageBox>
#include <QPainter>
#include <QToolButton>
#include <QWidget>
#include <vector>

#include "ui/controls/image_list.h"

namespace tavrin {
namespace {
// A function-local static is built on first use, so a hook can be set before any box is shown.
MessageBoxHook& Hook() {
  static MessageBoxHook hook;
  return hook;
}
QuestionHook& Question() {
  static QuestionHook hook;
  return hook;
}
}  // namespace

QFont WizardFont(int pixelSize) {
  QFont f;
  // Families are tried in order, so CJK text uses the first font installed.
  f.setFamilies({QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Sans"), QStringLiteral("DejaVu Sans")});
  f.setPixelSize(pixelSize);
  return f;
}

void PaintWizardBackground(QPainter& p, const QWidget* w) {
  p.fillRect(w->rect(), kWizardBackground);
  // Loaded once, on the first paint of any wizard dialog, and reused by all of them.
  static const QPixmap banner = LoadArt(QStringLiteral("banner.png"));
  p.drawPixmap(0, 0, banner);
}

void DrawStepCaption(QPainter& p, QPoint at, const QString& text) {
  p.save();
  p.setPen(kStepCaptionColor);
  p.setFont(WizardFont(13));
  // The rectangle is far larger than any caption, so single-line text is never clipped.
  p.drawText(QRect(at, QSize(4000, 100)), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
  p.restore();
}

void StyleWizardButton(QToolButton* button, const QString& caption, bool withArrow) {
  button->setText(caption);
  button->setToolButtonStyle(withArrow ? Qt::ToolButtonTextUnderIcon : Qt::ToolButtonTextOnly);
  button->setFont(WizardFont(13));
  button->setStyleSheet(QStringLiteral("QToolButton { color: #749719; background-color: rgb(243, 249, 255);"
                                       " border: 1px solid #b8cfe0; border-radius: 4px; padding: 2px; }"
                                       "QToolButton:hover { background-color: #e6f2d0; }"
                                       "QToolButton:pressed { background-color: #d5e8b4; }"
                                       "QToolButton:focus { border: 1px solid #749719; }"));
  if (withArrow) {
    button->setIcon(QIcon(LoadArt(QStringLiteral("next.png"))));
    button->setIconSize(QSize(60, 32));
  }
}

void StyleWizardBackButton(QToolButton* button, const QString& caption) {
  StyleWizardButton(button, caption, false);
  // The appended rule comes later in the sheet and so overrides the base style's green text
  // colour.
  button->setStyleSheet(button->styleSheet() + QStringLiteral("QToolButton { color: #5a6e80; }"));
}

void SetMessageBoxHook(MessageBoxHook hook) { Hook() = std::move(hook); }

void ShowMessageBox(QWidget* parent, const QString& caption, const QString& text) {
  if (Hook()) {
    Hook()(caption, text);
    return;
  }
  QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, parent);
  box.setFont(WizardFont(13));
  box.exec();
}

void SetQuestionHook(QuestionHook hook) { Question() = std::move(hook); }

bool AskYesNo(QWidget* parent, const QString& caption, const QString& text) {
  // With a hook set, no box appears; the hook's answer is returned as it is.
  if (Question()) return Question()(caption, text);
  QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No, parent);
  // Return and Escape give the answer that changes nothing; Y and N (or
  // the arrows and Space) choose as on any desktop question.
  box.setDefaultButton(QMessageBox::No);
  box.setEscapeButton(QMessageBox::No);
  box.button(QMessageBox::Yes)->setText(QStringLiteral("是(&Y)"));
  box.button(QMessageBox::No)->setText(QStringLiteral("否(&N)"));
  box.setFont(WizardFont(13));
  return box.exec() == QMessageBox::Yes;
}

int AskChoice(QWidget* parent, const QString& caption, const QString& text, const QStringList& buttons) {
  if (buttons.isEmpty()) return -1;
  // A hook's yes maps to the first button and its no to the last. For example, {A,B,C} gives 0 or
  // 2.
  if (Question()) return Question()(caption, text) ? 0 : int(buttons.size()) - 1;
  QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::NoButton, parent);
  box.setFont(WizardFont(13));
  std::vector<QAbstractButton*> made;
  for (const QString& b : buttons) made.push_back(box.addButton(b, QMessageBox::ActionRole));
  // The last button is both the Escape answer and the default. A box closed without a click also
  // returns its index.
  box.setEscapeButton(made.back());
  box.setDefaultButton(static_cast<QPushButton*>(made.back()));
  box.exec();
  for (size_t i = 0; i < made.size(); ++i)
    if (box.clickedButton() == made[i]) return int(i);
  return int(buttons.size()) - 1;
}

void CAnchorHelper::Begin(QWidget* dialog) {
  m_dialog = dialog;
  m_start = dialog->size();
  m_anchors.clear();
}

void CAnchorHelper::Add(QWidget* control, Edge left, Edge top, Edge right, Edge bottom) {
  m_anchors.push_back({control, control->geometry(), left, top, right, bottom});
}

void CAnchorHelper::Apply() {
  // Apply before Begin has nothing to measure against and does nothing.
  if (!m_dialog) return;
  const int dx = m_dialog->width() - m_start.width();
  const int dy = m_dialog->height() - m_start.height();
  for (const Anchor& a : m_anchors) {
    // Edges set to kFar follow the growth. If the dialog grows 100 px wider, a button with both
    // sides kFar moves 100 px right, while a list with kNear left and kFar right widens by 100 px.
    int l = a.start.left() + (a.left == kFar ? dx : 0);
    int t = a.start.top() + (a.top == kFar ? dy : 0);
    int r = a.start.left() + a.start.width() + (a.right == kFar ? dx : 0);
    int b = a.start.top() + a.start.height() + (a.bottom == kFar ? dy : 0);
    // When the dialog shrinks below its start size, the size is clamped to zero rather than going
    // negative.
    a.control->setGeometry(QRect(l, t, std::max(0, r - l), std::max(0, b - t)));
  }
}

}  // namespace tavrin
