// The results window: the tree of found folders and the list of the chosen
// folder's files, both with check marks; recovery of the checked files or of
// one file; the preview pages; the find command; the information band. It is
// the program's main window from the end of the scan until the user closes it.
#pragma once

#include <QDialog>
#include <QImage>
#include <QPointer>
#include <QTemporaryDir>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "app/recovery.h"
#include "app/result_tree.h"
#include "ui/results/file_list_model.h"
#include "ui/wizard/wizard_look.h"

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QNetworkAccessManager;
class QScrollArea;
class QSplitter;
class QTabWidget;
class QTableView;
class QTextBrowser;
class QTextEdit;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace tavrin {

class FileData;
class ScanContext;
class CHexView;
class CIniFile;

// Texts of the window, used by the code and the tests alike.
inline const QString kRefuseTargetText = QStringLiteral("不能保存到此盘,请选择另外一个盘保存数据!");
inline const QString kRecoveryDoneText = QStringLiteral("恢复完成");
inline const QString kNothingTickedText = QStringLiteral("请先选择要恢复的文件");
// The states of the files a recovery wrote.
struct WrittenStates {
  uint64_t intact = 0, overwritten = 0, unknown = 0;  // overwritten: partly or wholly
};
// "恢复完成: 已恢复 N 个文件 (X MB) 到 <folder>", then "其中 A 个完好, B 个部分或
// 全部被覆盖, C 个状态未知" (parts of zero left out).
QString RecoveryDoneText(uint64_t files, uint64_t bytes, const QString& folder, const WrittenStates& states = {});
inline const QString kAllStatesText = QStringLiteral("全部状态");
// The filter only hides rows; the recovery writes what is ticked, shown or not.
inline const QString kFilterHidesText =
    QStringLiteral("只在列表中隐藏其他状态的文件, 不改变勾选; 开始恢复时, 已勾选的文件不论是否显示都会恢复");
inline const QString kFoundButHiddenText = QStringLiteral("找到的文件都被状态筛选隐藏了, 请选择“全部状态”");
inline const QString kNothingFoundText = QStringLiteral("没有找到文件");
inline const QString kPictureDamagedText = QStringLiteral("\n      文件已损坏");
inline const QString kZipDamagedText = QStringLiteral("文件已经损坏");
inline const QString kHexTabCreated = QStringLiteral("十六进程显示");
inline const QString kHexTabText = QStringLiteral("十六进制显示");
inline const QString kPictureTabText = QStringLiteral("图片预览");
inline const QString kTextTabText = QStringLiteral("文字");
// "已勾选 12 个文件, 共 3.4 MB": the status line under the panes.
QString TickedText(uint64_t files, uint64_t bytes);
// "删除的文件 (1,497)": a tree item's text with the number of files below it.
QString ItemText(const std::string& text, uint64_t files);
inline const QString kStepCaptionText =
    QStringLiteral("3.请选择要恢复的文件,单击图片文件可以预览内容,点鼠标右键可以恢复文件");

class CTavrinDlg : public QDialog {
  Q_OBJECT
 public:
  // Reads the contact line and the information host from settings.
  explicit CTavrinDlg(const CIniFile& settings, QWidget* parent = nullptr);
  ~CTavrinDlg() override;

  // Where the window asks the user something. Tests replace these so that
  // no native dialog waits for input: a folder for the recovery (empty:
  // cancelled), a file path for one file, the command chosen from a menu.
  std::function<QString()> m_chooseFolder;
  std::function<QString(const QString& proposedName)> m_chooseSaveFile;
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
  void ShowAbout();

  // Shows only files of one state in the list (nullopt: all), as the
  // filter box does.
  void SetStateFilter(std::optional<FileState> state);

  // Preview.
  void ShowPreview(FileData* file, const QString& name);
  // Shows the preview of a list row (-1: none), unless it shows that file already.
  void PreviewRow(int row);
  void ShowPicture(uint32_t size, const uint8_t* data);
  bool ShowZipListing(uint32_t size, const uint8_t* data);

  // For the tests and the benchmark.
  QTreeWidget* Tree() const { return m_tree; }
  QTableView* List() const { return m_list; }
  CFileListModel* ListModel() const { return m_listModel; }
  QComboBox* StateFilterBox() const { return m_stateFilter; }
  QLabel* FilterNote() const { return m_filterNote; }
  QLabel* TickStatus() const { return m_tickStatus; }
  QTabWidget* PreviewTabs() const { return m_previewTabs; }
  CHexView* HexView() const { return m_hexView; }
  QLabel* PictureView() const { return m_pictureView; }
  QTextEdit* TextView() const { return m_textView; }
  QTextBrowser* Browser() const { return m_browser; }
  QToolButton* StartButton() const { return m_startButton; }
  QToolButton* FindButton() const { return m_findButton; }
  QToolButton* AboutButton() const { return m_aboutButton; }
  QToolButton* ScanOtherButton() const { return m_scanOtherButton; }
  QSplitter* Splitter() const { return m_splitter; }            // tree | right side
  QSplitter* RightSplitter() const { return m_rightSplitter; }  // list / preview
  ResultTree& Results() { return m_results; }
  TreeItem* CurrentItem() const { return m_currentItem; }
  TreeItem* ItemOf(QTreeWidgetItem* w) const;
  QTreeWidgetItem* WidgetOf(const TreeItem* item) const;
  QString InfoUrl() const { return m_infoUrl; }
  const QImage& LastCanvas() const { return m_canvas; }
  QString TempJpgPath() const;
  const RecoverySummary& LastRecovery() const { return m_lastRecovery; }
  // Brings the tree's boxes and the status line in line with the files'
  // check marks: one bottom-up pass over every item.
  void SyncTreeChecks();

 signals:
  void InfoPageLoaded();

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void BuildTree();
  // Heights of list and preview until the user drags a splitter.
  void ApplyFirstLayout();
  void AddWidgets(TreeItem* item, QTreeWidgetItem* widget);
  void OnTreeItemChanged(QTreeWidgetItem* item, int column);
  void OnRowCheck(int row, bool newState);
  void UpdateFilterNote();
  void UpdateTickStatus();
  // A box shows the files below its item: all ticked, some, none. An item
  // with no files below shows its own mark.
  Qt::CheckState ShownCheck(size_t node) const;
  void ShowCheck(size_t node);
  CFileListModel::Row RowOf(size_t record) const;
  void RunRecovery(const std::string& folder);
  bool RefuseTarget(const QString& path);
  void StartInfoPage(const std::string& host, const std::string& source);
  QAction* ExecMenu(QMenu& menu, const QPoint& globalPos);

  std::shared_ptr<ScanContext> m_scan;  // the scan shown; outlives m_results
  ResultTree m_results;
  std::vector<uint8_t> m_previewBytes;
  size_t m_previewRecord = CFileListModel::kNoRecord;  // the file the preview shows
  std::unordered_map<const TreeItem*, QTreeWidgetItem*> m_widgets;
  // The items in pre-order, and per item its parent's place there and the
  // files below it: all of them, and those ticked.
  struct Node {
    TreeItem* item = nullptr;
    QTreeWidgetItem* widget = nullptr;
    size_t parent = SIZE_MAX;
    uint64_t files = 0, ticked = 0;
  };
  std::vector<Node> m_nodes;
  std::unordered_map<const TreeItem*, size_t> m_nodeOf;
  uint64_t m_tickedFiles = 0, m_tickedBytes = 0;
  TreeItem* m_currentItem = nullptr;
  bool m_syncing = false;

  QTreeWidget* m_tree = nullptr;
  QTableView* m_list = nullptr;
  CFileListModel* m_listModel = nullptr;
  QWidget* m_listPane = nullptr;  // the filter bar over the list
  QComboBox* m_stateFilter = nullptr;
  QLabel* m_filterNote = nullptr;
  QLabel* m_tickStatus = nullptr;
  QTextBrowser* m_browser = nullptr;
  QTabWidget* m_previewTabs = nullptr;
  CHexView* m_hexView = nullptr;
  QScrollArea* m_pictureScroll = nullptr;
  QLabel* m_pictureView = nullptr;
  QTextEdit* m_textView = nullptr;
  QToolButton* m_startButton = nullptr;
  QToolButton* m_findButton = nullptr;
  QToolButton* m_aboutButton = nullptr;
  QToolButton* m_scanOtherButton = nullptr;
  QSplitter* m_splitter = nullptr;
  QSplitter* m_rightSplitter = nullptr;
  bool m_userLayout = false;  // a splitter was dragged: sizes are the user's
  bool m_userColumns = false;  // a column was sized: widths are the user's
  bool m_settingColumns = false;
  CAnchorHelper m_anchors;
  QString m_contactLine;
  QString m_infoUrl;
  QNetworkAccessManager* m_net = nullptr;
  QImage m_canvas;
  std::unique_ptr<QTemporaryDir> m_tempDir;
  RecoverySummary m_lastRecovery;
};

// The find dialog: one field; OK searches and fills the results list.
class CFindDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CFindDlg(CTavrinDlg& owner);
  QLineEdit* QueryEdit() const { return m_edit; }
  QString m_query;

 public slots:
  void OnOK();

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  CTavrinDlg& m_owner;
  QLineEdit* m_edit = nullptr;
};

}  // namespace tavrin
