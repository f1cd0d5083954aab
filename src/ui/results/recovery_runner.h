// Recovery from the results window: every ticked file to a folder the user
// picks, or one file to a path; never onto the scanned drive. The walk runs
// in a worker behind a progress window that cannot be closed; the done
// message counts what was written, by state, and names what was not.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <string>

#include "app/recovery.h"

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

  // Asks a folder and writes every ticked file below it.
  void RecoverTicked();
  // Asks a path and writes one file there; found gives its time, if any.
  void RecoverFile(std::shared_ptr<FileData> file, const QString& name, const FoundFile* found);

  const RecoverySummary& LastRecovery() const { return m_lastRecovery; }

 private:
  bool RefuseTarget(const QString& path);
  void Run(const std::string& folder);

  CResultsModel& m_results;
  QWidget* m_window;
  RecoverySummary m_lastRecovery;
};

}  // namespace tavrin
