// The third wizard step: runs the scan on its own thread and shows what the
// scan reports. Progress (range, position, texts, caption) is only noted by
// the scan thread, which never waits for the window; the window shows the
// latest note at most every 50 ms. Messages and the end are blocking calls
// carried out on the interface thread; once the dialog has ended, reports are
// dropped at once so a scan that is still winding down after Cancel never
// waits on a dialog that is gone.
//
// Cancel (and "上一步", which goes back to the drive dialog) stop the scan only
// after the user has said yes; a click in the first moment after the dialog
// appears is the second half of a double-click on the drive dialog's Next and
// is not taken.
#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QTimer>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/reporter.h"
#include "ui/wizard/wizard_look.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;
class QKeyEvent;

namespace tavrin {

class CProgressDlg : public QDialog, public ScanReporter {
  Q_OBJECT
 public:
  using ScanFunction = std::function<void(ScanReporter*)>;

  // scan: what the scan thread runs; ScanThreadProc when empty.
  explicit CProgressDlg(QWidget* parent = nullptr, ScanFunction scan = {});
  // Waits for the scan thread, so the stop flag and this reporter stay valid
  // for as long as the thread may use them.
  ~CProgressDlg() override;

  // Waits until the scan thread has returned, carrying out (as no-ops) the
  // reports it sends meanwhile.
  void JoinScan();
  bool ScanFinished() const { return m_threadDone.load(); }

  QProgressBar* Progress() const { return m_progress; }
  QLabel* PercentText() const { return m_percentText; }
  QLabel* FoundText() const { return m_foundText; }
  QLabel* NoteText() const { return m_noteText; }
  QToolButton* CancelButton() const { return m_cancelButton; }
  QToolButton* BackButton() const { return m_backButton; }

  // How long after the dialog appears clicks on its buttons are ignored.
  static int ClickGuardMs();
  // How often noted progress reaches the window.
  static constexpr int kProgressIntervalMs = 50;
  // Shows the progress noted since the last time (the timer does it).
  void ApplyProgress();

  // ScanReporter, called from the scan thread.
  void SetCaption(const std::string& text) override;
  void SetProgressRange(uint64_t low, uint64_t high) override;
  void SetProgressPos(uint64_t pos) override;
  void SetPercentText(const std::string& text) override;
  void SetFoundText(const std::string& text) override;
  void ShowMessage(const std::string& caption, const std::string& text) override;
  void ShowNote(const std::string& text) override;
  void EndOk() override;

  void done(int r) override;
  void reject() override;

 protected:
  void showEvent(QShowEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  void StartScan();
  // A click on Cancel or Back: ignored in the first moment; otherwise asks
  // (while the scan runs) and ends the dialog with result.
  void OnStopClicked(int result);
  // Stops the scan and ends the dialog with result once the user agrees.
  void StopAndEnd(int result, const QString& question);
  template <typename F>
  void Report(F f);
  // Notes progress for the window; carried out at once on its own thread.
  template <typename F>
  void Note(F f);

  // The latest progress the scan thread noted, not yet shown.
  struct PendingProgress {
    bool range = false, pos = false, percent = false, found = false, caption = false, note = false;
    uint64_t low = 0, high = 0, position = 0;
    std::string percentText, foundText, captionText, noteText;
  };
  std::mutex m_pendingLock;
  PendingProgress m_pending;
  QTimer m_progressTimer;

  QProgressBar* m_progress = nullptr;
  QToolButton* m_cancelButton = nullptr;
  QToolButton* m_backButton = nullptr;
  QPushButton* m_okButton = nullptr;
  QLabel* m_percentText = nullptr;
  QLabel* m_foundText = nullptr;
  QLabel* m_noteText = nullptr;  // hidden until the scan has something to say

  ScanFunction m_scan;
  std::thread m_thread;
  std::atomic<bool> m_ended{false};       // the dialog has ended: reports are dropped
  std::atomic<bool> m_threadDone{false};  // the scan function has returned
  bool m_finishedOk = false;              // the scan thread asked for OK
  int m_rangeShift = 0;                   // positions are shifted to fit the bar's int range
  QElapsedTimer m_shownAt;                // since the dialog appeared
  bool m_asking = false;                  // a stop question is open
  bool m_okWhileAsking = false;           // the scan asked for OK meanwhile
};

}  // namespace tavrin
