// Helpers of the wizard tests: message boxes recorded instead of shown, and
// a driver that acts on whichever modal dialog comes up.
#pragma once

#include <QApplication>
#include <QPointer>
#include <QString>
#include <QTest>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "ui/wizard/wizard_look.h"

namespace tavrin::test {

// Recorders nest: one made inside another's life (a helper's, in a test
// that keeps its own) hands the boxes back to the outer one when it ends,
// so that no box is shown for real and waits offscreen.
struct MessageRecorder {
  MessageRecorder() : m_outer(Active()) {
    Active() = this;
    Install();
  }
  ~MessageRecorder() {
    Active() = m_outer;
    if (m_outer) m_outer->Install();
    else SetMessageBoxHook({});
  }
  MessageRecorder(const MessageRecorder&) = delete;
  MessageRecorder& operator=(const MessageRecorder&) = delete;
  std::vector<QString> texts;

 private:
  static MessageRecorder*& Active() {
    static MessageRecorder* active = nullptr;
    return active;
  }
  void Install() {
    SetMessageBoxHook([this](const QString&, const QString& text) { texts.push_back(text); });
  }
  MessageRecorder* m_outer;
};

// Yes/No questions answered with a fixed answer and recorded; nests as
// MessageRecorder does.
struct QuestionRecorder {
  explicit QuestionRecorder(bool answer) : m_answer(answer), m_outer(Active()) {
    Active() = this;
    Install();
  }
  ~QuestionRecorder() {
    Active() = m_outer;
    if (m_outer) m_outer->Install();
    else SetQuestionHook({});
  }
  QuestionRecorder(const QuestionRecorder&) = delete;
  QuestionRecorder& operator=(const QuestionRecorder&) = delete;
  std::vector<QString> texts;

 private:
  static QuestionRecorder*& Active() {
    static QuestionRecorder* active = nullptr;
    return active;
  }
  void Install() {
    SetQuestionHook([this](const QString&, const QString& text) {
      texts.push_back(text);
      return m_answer;
    });
  }
  bool m_answer;
  QuestionRecorder* m_outer;
};

// Polls for the active modal dialog and hands each new one to act() once.
class ModalDriver {
 public:
  explicit ModalDriver(std::function<void(QWidget*)> act) : m_act(std::move(act)) {
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
      QWidget* w = QApplication::activeModalWidget();
      if (w && w != m_last.data() && w->isVisible()) {
        m_last = w;
        m_act(w);
      }
    });
    m_timer.start(10);
  }

 private:
  std::function<void(QWidget*)> m_act;
  QTimer m_timer;
  QPointer<QWidget> m_last;  // a dialog made later may take a freed one's address
};

// A double-click as a user makes it: press and release, then the second
// press that the system reports as a double-click (QTest sends only that).
inline void UserDoubleClick(QWidget* w, QPoint pos) {
  QTest::mouseClick(w, Qt::LeftButton, {}, pos);
  QTest::mouseDClick(w, Qt::LeftButton, {}, pos);
}

// Saves a picture of a widget when TAVRIN_SCREENSHOT_DIR is set.
void SaveScreenshot(QWidget* w, const std::string& name);

}  // namespace tavrin::test
