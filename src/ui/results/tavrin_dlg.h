// The results window: the tree of found folders and the list of the chosen
// folder's files, both with check marks; recovery of the checked files or of
// one file; the preview pages; the find command; the information band. It is
// the program's main window from the end of the scan until the user closes it.
// The parts are classes of their own (results_model.h, result_tree_view.h,
// preview_pane.h, recovery_runner.h, info_band.h, find_dlg.h); the window
// lays them out and wires their signals.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/result_tree.h"
#include "ui/results/file_list_model.h"
#include "ui/results/result_tree_view.h"
#include "ui/results/results_texts.h"
#include "ui/wizard/wizard_look.h"

class QAction;
class QStackedWidget;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QMenu;
class QSplitter;
class QTableView;
class QToolButton;

namespace tavrin {

class CIniFile;
class CInfoBand;
class CPreviewPane;
class CRecoveryRunner;
class CResultsModel;
class CThumbnailView;

class CTavrinDlg : public QDialog {
  Q_OBJECT
 public:
  // Reads the contact line and the information host from settings.
  explicit CTavrinDlg(const CIniFile& settings, QWidget* parent = nullptr);
  ~CTavrinDlg() override;

  // Where the window asks the user for a command from a menu. Tests replace
  // it so that no menu waits for input.
  std::function<QAction*(QMenu& menu, const QPoint& globalPos)> m_execMenu;

  // Tree and list.
  void OnTreeSelChanged(QTreeWidgetItem* item);
  void ListItemFiles(const TreeItem* item);
  // The search of the find dialog: fills the list with the matches of query
  // (any case), returns how many.
  int FindFiles(const QString& query);

  // Commands.
  void OnStartRecovery();
  void OnRecoverThisFile();
  void OnFindFile();
  void OnTreeRightClick(const QPoint& pos);
  void OnListRightClick(const QPoint& pos);
  void OnListClick(const QModelIndex& index);
  void OnThumbnailRightClick(const QPoint& pos);
  void ShowAbout();

  // Shows only files of one state in the list (nullopt: all), as the
  // filter box does.
  void SetStateFilter(std::optional<FileState> state);
  // The whole filter (state, kind, size, time): only hides rows.
  void SetFilter(const ListFilter& filter);
  // True when the window may close: nothing found, something recovered, or
  // the user says so.
  bool ConfirmClose();
  // Shows the preview of a list row (-1: none), unless it shows that file already.
  void PreviewRow(int row);

  // The parts, for the tests and the benchmark.
  CResultsModel& Model() const { return *m_model; }
  ResultTree& Results();
  CResultTreeView* Tree() const { return m_tree; }
  QTableView* List() const { return m_list; }
  CFileListModel* ListModel() const { return m_listModel; }
  QComboBox* StateFilterBox() const { return m_stateFilter; }
  QComboBox* KindFilterBox() const { return m_kindFilter; }
  QComboBox* SizeFilterBox() const { return m_sizeFilter; }
  QComboBox* TimeFilterBox() const { return m_timeFilter; }
  CThumbnailView* Thumbnails() const { return m_thumbs; }
  QToolButton* ThumbnailToggle() const { return m_thumbToggle; }
  // The grid of pictures in place of the list (false: the list), as the
  // "缩略图" button switches.
  void ShowThumbnails(bool shown);
  QLabel* EmptyNote() const { return m_emptyNote; }
  // Over the panes: the contact line, and the notice of a scan that could
  // not read deleted files (or of a volume that looks formatted).
  QLabel* ContactLabel() const { return m_contactLabel; }
  QLabel* NoticeLabel() const { return m_noticeLabel; }
  // The filter bar's widgets, in order; they wrap to a second row when the
  // list is too narrow for them side by side.
  const std::vector<QWidget*>& FilterBarWidgets() const { return m_filterWidgets; }
  QLabel* FilterNote() const { return m_filterNote; }
  QLabel* TickStatus() const { return m_tickStatus; }
  QLabel* ProblemNote() const { return m_problemNote; }
  CPreviewPane* Preview() const { return m_preview; }
  CInfoBand* InfoBand() const { return m_infoBand; }
  CRecoveryRunner& Recovery() const { return *m_recovery; }
  QToolButton* StartButton() const { return m_startButton; }
  QToolButton* FindButton() const { return m_findButton; }
  QToolButton* AboutButton() const { return m_aboutButton; }
  QToolButton* ScanOtherButton() const { return m_scanOtherButton; }
  QToolButton* SaveScanButton() const { return m_saveScanButton; }
  // "保存扫描结果": where to save (tests stand in; empty: cancelled).
  std::function<QString(const QString& proposed)> m_chooseScanFile;
  // Saves the scan as a scan file; true when saved.
  bool OnSaveScan();
  QSplitter* Splitter() const { return m_splitter; }            // tree | right side
  QSplitter* RightSplitter() const { return m_rightSplitter; }  // list / preview
  TreeItem* CurrentItem() const { return m_currentItem; }
  QTreeWidgetItem* WidgetOf(const TreeItem* item) const;

  void reject() override;

 signals:
  // The rows of the list changed (another folder, find, a filter).
  void ListChanged();

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  bool focusNextPrevChild(bool next) override;
  void closeEvent(QCloseEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void ApplyFilterBoxes();
  // The information band, the contact line and the notice between the
  // banner and the buttons, none over another at any width.
  void PlaceHeader();
  // The filter bar in one row, or two when the list is narrow.
  void LayoutFilterBar();
  void OpenMenuFromKeyboard();
  // The widgets Tab goes through, in order (hidden ones are passed over).
  std::vector<QWidget*> TabOrder() const;
  // Heights of list and preview until the user drags a splitter.
  void ApplyFirstLayout();
  void UpdateFilterNote();
  void ShowListPathColumn(bool shown);
  QAction* ExecMenu(QMenu& menu, const QPoint& globalPos);

  // Declared before the widgets that read it; the widgets go first (see the
  // destructor).
  std::unique_ptr<CResultsModel> m_model;
  std::unique_ptr<CRecoveryRunner> m_recovery;
  TreeItem* m_currentItem = nullptr;

  CResultTreeView* m_tree = nullptr;
  QTableView* m_list = nullptr;
  CFileListModel* m_listModel = nullptr;
  QWidget* m_listPane = nullptr;  // the filter bar over the list
  QComboBox* m_stateFilter = nullptr;
  QComboBox* m_kindFilter = nullptr;
  QComboBox* m_sizeFilter = nullptr;
  QComboBox* m_timeFilter = nullptr;
  QStackedWidget* m_listStack = nullptr;  // the list, or its pictures as a grid
  CThumbnailView* m_thumbs = nullptr;
  QToolButton* m_thumbToggle = nullptr;
  QLabel* m_emptyNote = nullptr;          // in the list when the scan found nothing
  QLabel* m_contactLabel = nullptr;
  QLabel* m_noticeLabel = nullptr;
  QHBoxLayout* m_filterRows[2] = {nullptr, nullptr};
  std::vector<QWidget*> m_filterWidgets;
  int m_filterRowCount = 0;
  QLabel* m_filterNote = nullptr;
  QLabel* m_tickStatus = nullptr;
  QLabel* m_problemNote = nullptr;  // shown when the scan met damage
  CInfoBand* m_infoBand = nullptr;
  CPreviewPane* m_preview = nullptr;
  QToolButton* m_startButton = nullptr;
  QToolButton* m_findButton = nullptr;
  QToolButton* m_aboutButton = nullptr;
  QToolButton* m_scanOtherButton = nullptr;
  QToolButton* m_saveScanButton = nullptr;
  bool m_scanSaved = false;
  QSplitter* m_splitter = nullptr;
  QSplitter* m_rightSplitter = nullptr;
  bool m_userLayout = false;  // a splitter was dragged: sizes are the user's
  bool m_userColumns = false;  // a column was sized: widths are the user's
  bool m_settingColumns = false;
  CAnchorHelper m_anchors;
  QString m_contactLine;
};

}  // namespace tavrin
