// Recovery from the results window: every ticked file to a folder the user
// picks, or one file to a path; never onto the scanned drive. The walk runs
// in a worker behind a progress window that cannot be closed but can stop
// the walk (停止); the done message counts what was written, by state, says
// whether the recovery was stopped and names what was not written whole.
#pragma once

#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "app/recovery.h"
#include "ui/results/results_texts.h"

class QWidget;

namespace tavrin {

class CResultsModel;
class FileData;
struct FoundFile;

class CRecoveryRunner {
 public:
  // Messages and the progress window are shown over window.
  CRecoveryRunner(CResultsModel& results, QWidget* window);

  // Where the runner asks the user. Tests replace these so that no native
  // dialog waits for input: a folder (empty: cancelled), a path for one file.
  std::function<QString()> m_chooseFolder;
  std::function<QString(const QString& proposedName)> m_chooseSaveFile;
  // Tests: told of each file of a recovery of ticked files as it is done,
  // on the walk's thread, with the flag the 停止 button sets.
  std::function<void(const RecoveredFile&, const std::atomic<bool>& stop)> m_fileDone;

  // Asks a folder and writes every ticked file below it.
  void RecoverTicked();
  // Asks a path and writes one file there; found gives its time, if any.
  void RecoverFile(std::shared_ptr<FileData> file, const QString& name, const FoundFile* found);

  const RecoverySummary& LastRecovery() const { return m_lastRecovery; }
  // A recovery of this window wrote at least one file.
  bool RecoveredAny() const { return m_recoveredAny; }

  // Where the choosers open: the last target of this program run, else the
  // home of the user running it (from the user database: $HOME may still
  // name root's under sudo).
  static QString StartFolder();
  static void RememberTarget(const QString& folder);

 private:
  bool RefuseTarget(const QString& path);
  // True (and says why) when the scan is a kept one that cannot read its source.
  bool RefuseUnreadableSource();
  // The folder or file checks before anything is written; false when the
  // user was told no (or chose not to go on).
  bool TargetUsable(const QString& path, bool isFile);
  void Run(const std::string& folder);

  CResultsModel& m_results;
  QWidget* m_window;
  RecoverySummary m_lastRecovery;
  bool m_recoveredAny = false;
};

// The done message of a recovery: its caption and text. A recovery where
// files failed says so in both, and gives each failure's reason (up to
// limit, then how many more).
struct RecoveryMessage {
  QString caption, text;
};
RecoveryMessage RecoveryResultMessage(const RecoverySummary& sum, const QString& folder, const WrittenStates& states,
                                      size_t limit = 10);
// Why one file was not written whole, in Chinese.
QString FailureReason(const RecoveredFile& f);

}  // namespace tavrin
