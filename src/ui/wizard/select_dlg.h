// The second wizard step: the drives (block devices and image files of the
// drive table) with their file system and size. The chosen drive's letter
// goes into g_driveLetter. "上一步" ends the dialog with kWizardBack.
#pragma once

#include <QDialog>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>

#include "ui/controls/image_list.h"
#include "ui/wizard/wizard_look.h"

class QCheckBox;
class QToolButton;
class QKeyEvent;
class QTableWidget;

namespace tavrin {

// A drive size as every size of the program is written ("465.8 GB"); empty
// for an unknown size (0).
QString FormatDriveSize(uint64_t bytes);

struct DriveInfo;
class DriveTable;

inline const QString kNeedAdminText = QStringLiteral("需要管理员权限才能读取此盘");

class CSelectDlg : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kListId = 1000;

  explicit CSelectDlg(QWidget* parent = nullptr);

  QTableWidget* DriveList() const { return m_driveList; }
  QToolButton* NextButton() const { return m_nextButton; }
  QToolButton* BackButton() const { return m_backButton; }
  QCheckBox* DeepSearchBox() const { return m_deepSearch; }
  QToolButton* OpenScanButton() const { return m_openScan; }
  // The scan file "打开扫描结果" chose (the dialog then ends with
  // kWizardOpenScan); tests stand in for the chooser.
  QString ChosenScanFile() const { return m_chosenScanFile; }
  std::function<QString()> m_chooseScanFile;

  // Whether a drive goes through the disk service (NeedsAuthorisation when
  // empty); tests stand in for a user without rights.
  std::function<bool(const DriveInfo&)> m_needsAuthorisation;
  // The volume search of the box, run on a worker thread over a copy of the
  // drive table (tests stand in a search of their own). It reports through
  // progress(done, total) and ends early once stop is set.
  std::function<void(DriveTable& table, const std::atomic<bool>& stop,
                     const std::function<void(uint64_t, uint64_t)>& progress)>
      m_search;

 public slots:
  void OnNext();

 protected:
  void paintEvent(QPaintEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void ListDrives();
  // Searches the images and disks named again, every sector when deep, on a
  // worker thread with progress and a stop. A stopped search changes nothing:
  // the list and the box stay as they were.
  void SearchAgain(bool deep);
  void OnDoubleClick(int row, int column);
  // Takes the drive of a row when it can be read; otherwise tells the user why.
  bool Choose(int row);

  QTableWidget* m_driveList = nullptr;
  CImageList m_driveImages{QSize(32, 32)};
  QToolButton* m_nextButton = nullptr;
  QToolButton* m_backButton = nullptr;
  QCheckBox* m_deepSearch = nullptr;
  QToolButton* m_openScan = nullptr;
  QString m_chosenScanFile;
  CAnchorHelper m_anchors;
};

}  // namespace tavrin
