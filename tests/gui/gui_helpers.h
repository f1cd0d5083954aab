// Helpers of the wizard tests: message boxes recorded instead of shown, and
// a driver that acts on whichever modal dialog comes up.
#pragma once

#include <QApplication>
#include <QPointer>
#include <QString>
#include <QTest>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/wizard/wizard_look.h"

namespace tavrin {
class CIniFile;
class CTavrinDlg;
}  // namespace tavrin

namespace tavrin::test {

// Recorders nest: one made inside another's life (a helper's, in a test
// that keeps its own) hands the hook back to the outer one when it ends,
// so that no box is shown for real and waits offscreen.
template <class T>
class NestedHook {
 protected:
  NestedHook() : m_outer(Active()) { Active() = static_cast<T*>(this); }
  // Puts the outer recorder's hook back, or none.
  void Leave() {
    Active() = m_outer;
    if (m_outer) m_outer->Install();
    else T::Uninstall();
  }
  NestedHook(const NestedHook&) = delete;
  NestedHook& operator=(const NestedHook&) = delete;

 private:
  static T*& Active() {
    static T* active = nullptr;
    return active;
  }
  T* m_outer;
};

struct MessageRecorder : NestedHook<MessageRecorder> {
  MessageRecorder() { Install(); }
  ~MessageRecorder() { Leave(); }
  void Install() {
    SetMessageBoxHook([this](const QString&, const QString& text) { texts.push_back(text); });
  }
  static void Uninstall() { SetMessageBoxHook({}); }
  std::vector<QString> texts;
};

// Yes/No questions answered with a fixed answer and recorded.
struct QuestionRecorder : NestedHook<QuestionRecorder> {
  explicit QuestionRecorder(bool answer) : m_answer(answer) { Install(); }
  ~QuestionRecorder() { Leave(); }
  void Install() {
    SetQuestionHook([this](const QString&, const QString& text) {
      texts.push_back(text);
      return m_answer;
    });
  }
  static void Uninstall() { SetQuestionHook({}); }
  std::vector<QString> texts;

 private:
  bool m_answer;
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

// The files a recovery wrote below dir, by relative path, with their
// SHA-256; the reports (恢复报告*, named by their time) left out. Empty when dir does not exist.
std::map<std::string, std::string> WrittenFilesBelow(const std::string& dir);

// The results window over the current scan, shown, recovering below out
// (made if missing) without asking.
std::unique_ptr<CTavrinDlg> RecoveringWindow(CIniFile& settings, const std::string& out);
// No scan current, none last and no drives: as before the next test.
void ForgetScans();

}  // namespace tavrin::test
