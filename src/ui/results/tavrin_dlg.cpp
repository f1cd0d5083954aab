#include "ui/results/tavrin_dlg.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QStackedWidget>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QSplitter>
#include <QTabBar>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <ctime>

#include "app/settings.h"
#include "app/size_text.h"
#include "platform/drive_table.h"
#include "ui/art/result_icons.h"
#include "ui/controls/image_list.h"
#include "ui/results/find_dlg.h"
#include "ui/results/image_copy_offer.h"
#include "ui/results/info_band.h"
#include "ui/results/preview_pane.h"
#include "ui/results/recovery_runner.h"
#include "ui/results/result_tree_view.h"
#include "ui/results/results_entry.h"
#include "ui/results/results_model.h"
#include "ui/results/scan_file_ui.h"
#include "ui/results/thumbnail_view.h"
#include "ui/wizard/wizard_state.h"

namespace tavrin {

// ---------------------------------------------------------------------------
// Construction and layout

CTavrinDlg::CTavrinDlg(const CIniFile& settings, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("CTavrinDlg"));
  setWindowTitle(kAppCaption);
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                 Qt::WindowCloseButtonHint);
  setWindowIcon(QIcon(LoadArt(QStringLiteral("tavrin.png"))));
  setFont(WizardFont());
  resize(WizardClientSize());
  m_contactLine = QString::fromStdString(settings.ReadValue(kSettingsSection, kContactKey, "", false));

  std::shared_ptr<ScanContext> scan = CurrentScan();
  if (!scan) scan = std::make_shared<ScanContext>(g_driveLetter, g_recoveryMode);
  m_model = std::make_unique<CResultsModel>(std::move(scan));
  m_recovery = std::make_unique<CRecoveryRunner>(*m_model, this);

  m_tree = new CResultTreeView(*m_model, this);
  m_tree->setGeometry(DluRect(21, 73, 181, 255));

  m_list = new QTableView(this);
  m_list->setObjectName(QStringLiteral("list1000"));
  m_list->setGeometry(DluRect(205, 73, 271, 71));
  m_listModel = new CFileListModel(this);
  m_listModel->SetImages(ListImages());
  m_listModel->SetResults(m_model.get());
  // The list: grid lines, whole-row selection, columns reordered by dragging
  // their headers; rows of one fixed height so 100,000 of them list at once.
  m_list->setModel(m_listModel);
  m_list->setShowGrid(true);
  m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_list->setSelectionMode(QAbstractItemView::SingleSelection);
  m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_list->setWordWrap(false);
  m_list->setContextMenuPolicy(Qt::CustomContextMenu);
  m_list->verticalHeader()->hide();
  m_list->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  m_list->verticalHeader()->setDefaultSectionSize(20);
  m_list->horizontalHeader()->setSectionsMovable(true);
  m_list->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  m_list->horizontalHeader()->setStretchLastSection(true);
  m_list->setColumnWidth(CFileListModel::kName, 320);
  m_list->setColumnWidth(CFileListModel::kState, 200);  // "部分覆盖 (被 name.ext 覆盖)"
  m_list->setColumnWidth(CFileListModel::kSize, 80);
  m_list->setColumnWidth(CFileListModel::kTime, 130);  // "2024-01-31  23:59" whole
  // Find results show the folder beside the name, where two files of one
  // name are told apart; a folder's own list hides it.
  m_list->horizontalHeader()->moveSection(m_list->horizontalHeader()->visualIndex(CFileListModel::kPath), 1);
  m_list->setColumnWidth(CFileListModel::kPath, 180);
  m_list->setTextElideMode(Qt::ElideMiddle);
  // The last section stretches with the list: only other sections' sizes
  // are the user's.
  connect(m_list->horizontalHeader(), &QHeaderView::sectionResized, this, [this](int logical) {
    QHeaderView* header = m_list->horizontalHeader();
    int last = header->count() - 1;  // the last shown, as a user may hide or move any
    while (last > 0 && header->isSectionHidden(header->logicalIndex(last))) --last;
    if (!m_settingColumns && logical != header->logicalIndex(last) && !header->isSectionHidden(logical))
      m_userColumns = true;
  });
  // A click on a header sorts by it; a third click goes back to the listing
  // order, which is the order the model starts in.
  m_list->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
  m_list->horizontalHeader()->setSortIndicatorClearable(true);
  m_list->setSortingEnabled(true);

  // The state filter over the list.
  m_listPane = new QWidget(this);
  m_listPane->setObjectName(QStringLiteral("listPane"));
  auto* paneLayout = new QVBoxLayout(m_listPane);
  paneLayout->setContentsMargins(0, 0, 0, 0);
  paneLayout->setSpacing(3);
  m_stateFilter = new QComboBox(m_listPane);
  m_stateFilter->setObjectName(QStringLiteral("stateFilter"));
  m_stateFilter->addItem(kAllStatesText, -1);
  for (FileState state : kFileStates)
    m_stateFilter->addItem(StateDot(state), StateText(state), static_cast<int>(state));
  m_stateFilter->setToolTip(kFilterHidesText);
  m_stateFilter->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  // Kind, size and time beside the state: each only hides, as the state does.
  m_kindFilter = new QComboBox(m_listPane);
  m_kindFilter->setObjectName(QStringLiteral("kindFilter"));
  for (const KindChoice& k : kKindChoices) m_kindFilter->addItem(k.text, k.groups);
  m_sizeFilter = new QComboBox(m_listPane);
  m_sizeFilter->setObjectName(QStringLiteral("sizeFilter"));
  for (size_t i = 0; i < std::size(kSizeChoices); ++i) m_sizeFilter->addItem(kSizeChoices[i].text, int(i));
  m_timeFilter = new QComboBox(m_listPane);
  m_timeFilter->setObjectName(QStringLiteral("timeFilter"));
  for (size_t i = 0; i < std::size(kTimeChoices); ++i) m_timeFilter->addItem(kTimeChoices[i].text, int(i));
  // Each box as wide as its longest choice, never cut: a narrow list puts
  // the bar in two rows instead (LayoutFilterBar).
  for (QComboBox* box : {m_stateFilter, m_kindFilter, m_sizeFilter, m_timeFilter}) {
    box->setToolTip(kFilterHidesText);
    box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    box->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  m_listPane->setMinimumWidth(DluX(140));
  m_filterNote = new QLabel(m_listPane);
  m_filterNote->setObjectName(QStringLiteral("filterNote"));
  m_filterNote->setToolTip(kFilterHidesText);
  m_filterNote->setStyleSheet(QStringLiteral("QLabel { color: #8a5a00; }"));
  m_filterNote->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  m_filterNote->hide();
  // The pictures of the same rows as a grid.
  m_thumbToggle = new QToolButton(m_listPane);
  m_thumbToggle->setObjectName(QStringLiteral("thumbnailToggle"));
  m_thumbToggle->setText(QStringLiteral("缩略图"));
  m_thumbToggle->setToolTip(QStringLiteral("以缩略图显示此处的图片"));
  m_thumbToggle->setCheckable(true);
  m_filterWidgets = {m_stateFilter, m_kindFilter, m_sizeFilter, m_timeFilter, m_thumbToggle};
  for (QHBoxLayout*& row : m_filterRows) {
    row = new QHBoxLayout;
    row->setSpacing(6);
    paneLayout->addLayout(row);
  }
  m_listPane->installEventFilter(this);  // the bar wraps as the pane's width changes
  LayoutFilterBar();
  paneLayout->addWidget(m_filterNote);
  m_listStack = new QStackedWidget(m_listPane);
  m_listStack->addWidget(m_list);
  m_thumbs = new CThumbnailView(m_listModel, m_listStack);
  m_listStack->addWidget(m_thumbs);
  paneLayout->addWidget(m_listStack, 1);
  // A scan that found nothing says so in the list itself.
  m_emptyNote = new QLabel(kScanFoundNothingText, m_list->viewport());
  m_emptyNote->setObjectName(QStringLiteral("emptyNote"));
  m_emptyNote->setAlignment(Qt::AlignCenter);
  m_emptyNote->setWordWrap(true);
  m_emptyNote->setStyleSheet(QStringLiteral("QLabel { color: #5a6e80; }"));
  (new QVBoxLayout(m_list->viewport()))->addWidget(m_emptyNote);
  m_emptyNote->setVisible(m_model->Tree().Files().empty());

  m_infoBand = new CInfoBand(this);
  m_infoBand->setGeometry(DluRect(128, 20, 129, 26));
  m_contactLabel = new QLabel(m_contactLine, this);
  m_contactLabel->setObjectName(QStringLiteral("contactLine"));
  m_contactLabel->setFont(WizardFont(13));
  m_contactLabel->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(kStepCaptionColor.name()));
  m_contactLabel->setVisible(!m_contactLine.isEmpty());
  m_noticeLabel = new QLabel(this);
  m_noticeLabel->setObjectName(QStringLiteral("scanNotice"));
  m_noticeLabel->setFont(WizardFont(11));
  m_noticeLabel->setStyleSheet(QStringLiteral("QLabel { color: #b03020; }"));
  m_noticeLabel->setText(ScanNoticeText(m_model->Scan()));
  m_noticeLabel->setToolTip(m_noticeLabel->text());
  m_noticeLabel->setVisible(!m_noticeLabel->text().isEmpty());

  m_startButton = new QToolButton(this);
  m_startButton->setObjectName(QStringLiteral("button1005"));
  m_startButton->setGeometry(DluRect(314, 16, 50, 40));
  m_startButton->setText(QStringLiteral("开始恢复"));
  m_findButton = new QToolButton(this);
  m_findButton->setObjectName(QStringLiteral("button1013"));
  m_findButton->setGeometry(DluRect(370, 15, 49, 40));
  m_findButton->setText(QStringLiteral("查找文件"));
  // Back to the drive dialog for another scan (kWizardScanOther).
  m_scanOtherButton = new QToolButton(this);
  m_scanOtherButton->setObjectName(QStringLiteral("scanOther"));
  m_scanOtherButton->setGeometry(DluRect(425, 15, 50, 40));
  // The about box: the window menu of other systems; a small button here.
  m_aboutButton = new QToolButton(this);
  m_aboutButton->setObjectName(QStringLiteral("about"));
  m_aboutButton->setText(QStringLiteral("关于 Tavrin(&A)..."));
  m_aboutButton->setAutoRaise(true);
  m_aboutButton->setGeometry(width() - 118, 2, 112, 20);
  // The scan kept in a file, to be opened again without reading the drive.
  m_saveScanButton = new QToolButton(this);
  m_saveScanButton->setObjectName(QStringLiteral("saveScan"));
  m_saveScanButton->setText(QStringLiteral("保存扫描结果(&S)..."));
  m_saveScanButton->setToolTip(QStringLiteral("把扫描结果保存到文件, 以后用“打开扫描结果”打开, 不必重新扫描"));
  m_saveScanButton->setAutoRaise(true);
  m_saveScanButton->setGeometry(width() - 118 - 122, 2, 118, 20);

  m_preview = new CPreviewPane(this);
  m_preview->setGeometry(DluRect(207, 152, 270, 176));
  // What a recovery would write, under the panes.
  m_tickStatus = new QLabel(this);
  m_tickStatus->setObjectName(QStringLiteral("tickStatus"));
  m_tickStatus->setGeometry(DluRect(21, 331, 455, 12));
  m_tickStatus->setFont(WizardFont(12));
  m_tickStatus->setText(TickedText(m_model->TickedFiles(), m_model->TickedBytes()));
  // What the scan could not read, beside it: the list may be incomplete.
  m_problemNote = new QLabel(this);
  m_problemNote->setObjectName(QStringLiteral("problemNote"));
  m_problemNote->setGeometry(DluRect(230, 331, 246, 12));
  m_problemNote->setFont(WizardFont(12));
  m_problemNote->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  m_problemNote->setStyleSheet(QStringLiteral("QLabel { color: #b03a00; }"));
  if (const ScanResults& found = m_model->Scan().Results(); found.ProblemCount()) {
    m_problemNote->setText(ProblemNoteText(found.ProblemCount()));
    m_problemNote->setToolTip(ProblemListText(found));
    // A drive that failed reads: the advice is to copy it once and work
    // from the copy.
    const DriveInfo* drive = Drives().Find(m_model->Scan().Letter());
    if (HasReadErrors(found) && drive) {
      m_problemNote->setTextFormat(Qt::RichText);
      m_problemNote->setText(ProblemNoteText(found.ProblemCount()).toHtmlEscaped() +
                             QStringLiteral(" <a href=\"copy\">%1</a>").arg(kImageCopyOfferText));
      m_problemNote->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
      const std::string path = drive->path;
      connect(m_problemNote, &QLabel::linkActivated, this, [this, path] { RunImageCopy(this, path); });
    }
  } else {
    m_problemNote->hide();
  }


  m_infoBand->Start(settings.ReadValue(kSettingsSection, kInfoHostKey, "", false),
                    settings.ReadValue(kSettingsSection, kSourceKey, kSourceDefault, true));

  // Tree | (list / preview), with splitters the user can drag. The area
  // spans the design's three panes and follows the window's edges.
  const QRect panes = m_tree->geometry().united(m_list->geometry()).united(m_preview->geometry());
  m_rightSplitter = new QSplitter(Qt::Vertical);
  m_rightSplitter->setObjectName(QStringLiteral("rightSplitter"));
  m_rightSplitter->addWidget(m_listPane);
  m_rightSplitter->addWidget(m_preview);
  m_rightSplitter->setStretchFactor(0, 1);
  m_rightSplitter->setStretchFactor(1, 0);
  m_splitter = new QSplitter(Qt::Horizontal, this);
  m_splitter->setObjectName(QStringLiteral("splitter"));
  m_splitter->addWidget(m_tree);
  m_splitter->addWidget(m_rightSplitter);
  m_splitter->setStretchFactor(0, 0);
  m_splitter->setStretchFactor(1, 1);
  for (QSplitter* sp : {m_splitter, m_rightSplitter}) {
    sp->setChildrenCollapsible(false);
    sp->setHandleWidth(6);
    connect(sp, &QSplitter::splitterMoved, this, [this] { m_userLayout = true; });
  }
  m_tree->setMinimumWidth(140);
  m_list->setMinimumHeight(100);
  m_preview->setMinimumHeight(120);
  m_splitter->setGeometry(panes);
  m_splitter->setSizes({DluX(181), panes.width() - DluX(181)});
  setMinimumSize(WizardClientSize());

  m_anchors.Begin(this);
  m_anchors.Add(m_splitter, CAnchorHelper::kNear, CAnchorHelper::kNear, CAnchorHelper::kFar, CAnchorHelper::kFar);
  m_anchors.Add(m_startButton, CAnchorHelper::kFar, CAnchorHelper::kNear, CAnchorHelper::kFar, CAnchorHelper::kNear);
  m_anchors.Add(m_findButton, CAnchorHelper::kFar, CAnchorHelper::kNear, CAnchorHelper::kFar, CAnchorHelper::kNear);
  m_anchors.Add(m_scanOtherButton, CAnchorHelper::kFar, CAnchorHelper::kNear, CAnchorHelper::kFar, CAnchorHelper::kNear);
  m_anchors.Add(m_aboutButton, CAnchorHelper::kFar, CAnchorHelper::kNear, CAnchorHelper::kFar, CAnchorHelper::kNear);
  m_anchors.Add(m_saveScanButton, CAnchorHelper::kFar, CAnchorHelper::kNear, CAnchorHelper::kFar, CAnchorHelper::kNear);
  m_anchors.Add(m_tickStatus, CAnchorHelper::kNear, CAnchorHelper::kFar, CAnchorHelper::kFar, CAnchorHelper::kFar);
  m_anchors.Add(m_problemNote, CAnchorHelper::kNear, CAnchorHelper::kFar, CAnchorHelper::kFar, CAnchorHelper::kFar);

  StyleWizardButton(m_startButton, QStringLiteral("开始恢复"), true);
  StyleWizardButton(m_findButton, QStringLiteral("查找文件"), false);
  m_findButton->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  m_findButton->setIcon(FindIcon());
  m_findButton->setIconSize(QSize(60, 32));
  StyleWizardBackButton(m_scanOtherButton, QStringLiteral("扫描其他盘"));
  for (QToolButton* b : {m_aboutButton, m_saveScanButton}) {
    b->setStyleSheet(QStringLiteral("QToolButton { color: #6c9105; border: none; }"));
    b->setFont(WizardFont(11));
  }

  connect(m_model.get(), &CResultsModel::TicksChanged, this,
          [this](uint64_t files, uint64_t bytes) { m_tickStatus->setText(TickedText(files, bytes)); });
  connect(m_model.get(), &CResultsModel::FileChecksChanged, this, &CTavrinDlg::UpdateFilterNote);  // hidden files too
  connect(m_tree, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* cur, QTreeWidgetItem*) { OnTreeSelChanged(cur); });
  // After a find, a click on the item that stays current lists its files again.
  connect(m_tree, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* w) {
    if (!m_list->isColumnHidden(CFileListModel::kPath) && m_tree->ItemOf(w) == m_currentItem)
      ListItemFiles(m_currentItem);
  });
  connect(m_tree, &QTreeWidget::customContextMenuRequested, this, &CTavrinDlg::OnTreeRightClick);
  connect(m_list, &QTableView::clicked, this, &CTavrinDlg::OnListClick);
  // The preview follows the current row however it moves (keys, a right
  // click, another folder listed).
  connect(m_list->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current) { PreviewRow(current.isValid() ? current.row() : -1); });
  connect(m_listModel, &QAbstractItemModel::modelReset, this, [this] {
    PreviewRow(-1);
    UpdateFilterNote();
  });
  connect(m_stateFilter, &QComboBox::currentIndexChanged, this, [this] {
    const int state = m_stateFilter->currentData().toInt();
    SetStateFilter(state < 0 ? std::nullopt : std::optional<FileState>(static_cast<FileState>(state)));
  });
  for (QComboBox* box : {m_kindFilter, m_sizeFilter, m_timeFilter})
    connect(box, &QComboBox::currentIndexChanged, this, &CTavrinDlg::ApplyFilterBoxes);
  connect(m_list, &QTableView::customContextMenuRequested, this, &CTavrinDlg::OnListRightClick);
  connect(m_thumbToggle, &QToolButton::toggled, this, &CTavrinDlg::ShowThumbnails);
  connect(m_thumbs, &CThumbnailView::CurrentListRowChanged, this, [this](int row) {
    // The list's current row follows the grid's, so the list shows the same file.
    if (row >= 0) m_list->setCurrentIndex(m_listModel->index(row, CFileListModel::kName));
    PreviewRow(row);
  });
  connect(m_thumbs, &QListView::customContextMenuRequested, this, &CTavrinDlg::OnThumbnailRightClick);
  m_list->installEventFilter(this);  // Space ticks the current row from any column
  connect(m_startButton, &QToolButton::clicked, this, &CTavrinDlg::OnStartRecovery);
  connect(m_findButton, &QToolButton::clicked, this, &CTavrinDlg::OnFindFile);
  connect(m_aboutButton, &QToolButton::clicked, this, &CTavrinDlg::ShowAbout);
  connect(m_saveScanButton, &QToolButton::clicked, this, &CTavrinDlg::OnSaveScan);
  m_saveScanButton->setEnabled(!m_model->Tree().Files().empty());
  connect(m_scanOtherButton, &QToolButton::clicked, this, [this] { done(kWizardScanOther); });

  // Expand the drive and the deleted files, and select them: the list fills.
  if (QTreeWidgetItem* driveItem = m_tree->WidgetOf(Results().Root())) driveItem->setExpanded(true);
  if (QTreeWidgetItem* deleted = m_tree->WidgetOf(Results().DeletedItem())) {
    deleted->setExpanded(true);
    m_tree->setCurrentItem(deleted);
  }
  // The list's Tab leaves it rather than walking its cells.
  m_list->setTabKeyNavigation(false);
  setWindowState(windowState() | Qt::WindowMaximized);
}

std::vector<QWidget*> CTavrinDlg::TabOrder() const {
  std::vector<QWidget*> order = {m_tree,       m_stateFilter, m_kindFilter, m_sizeFilter,
                                 m_timeFilter, m_thumbToggle, m_list,       m_thumbs};
  // The preview's tabs and pages change as files are shown: its parts in
  // the order they have among themselves.
  QWidget* w = m_preview;
  for (int n = 0; n < 10000; ++n) {
    w = w->nextInFocusChain();
    if (w == m_preview) break;
    if (m_preview->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus)) order.push_back(w);
  }
  for (QWidget* b : {static_cast<QWidget*>(m_startButton), static_cast<QWidget*>(m_findButton),
                     static_cast<QWidget*>(m_scanOtherButton), static_cast<QWidget*>(m_saveScanButton),
                     static_cast<QWidget*>(m_aboutButton), static_cast<QWidget*>(m_problemNote),
                     static_cast<QWidget*>(m_infoBand)})
    order.push_back(b);
  return order;
}

bool CTavrinDlg::focusNextPrevChild(bool next) {
  // Tab goes as the eye does: the tree, the filter bar, the list (or the
  // grid), the preview, then the buttons. Qt's own chain follows the order
  // the widgets were made and put in their panes.
  const std::vector<QWidget*> order = TabOrder();
  QWidget* now = focusWidget();
  int at = -1;
  for (int i = 0; i < int(order.size()) && at < 0; ++i)
    if (order[i] == now) at = i;
  for (int i = 0; i < int(order.size()) && at < 0; ++i)
    if (now && order[i]->isAncestorOf(now)) at = i;
  if (at < 0) return QDialog::focusNextPrevChild(next);
  const int n = int(order.size());
  for (int step = 1; step < n; ++step) {
    QWidget* w = order[size_t((at + (next ? step : n - step)) % n)];
    if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) {
      w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
      return true;
    }
  }
  return false;
}

CTavrinDlg::~CTavrinDlg() {
  // The base class hides the children as it goes, and their signals (a
  // header resized, a row changed) must not reach this half-destroyed window.
  for (QObject* child : findChildren<QObject*>()) QObject::disconnect(child, nullptr, this, nullptr);
  QObject::disconnect(m_model.get(), nullptr, this, nullptr);
  // The panes and the list read the results model: they go while it lives.
  delete m_splitter;
  delete m_listModel;
}

ResultTree& CTavrinDlg::Results() { return m_model->Tree(); }
QTreeWidgetItem* CTavrinDlg::WidgetOf(const TreeItem* item) const { return m_tree->WidgetOf(item); }

QString ProblemNoteText(uint64_t count) {
  return QStringLiteral("扫描时有 %1 处无法读取或已损坏, 结果可能不完整").arg(QLocale(QLocale::English).toString(qulonglong(count)));
}

QString ProblemListText(const ScanResults& results, size_t limit) {
  QStringList lines;
  for (size_t i = 0; i < results.Problems().size() && i < limit; ++i)
    lines << QString::fromStdString(results.Problems()[i].where + ": " + results.Problems()[i].what);
  if (results.ProblemCount() > static_cast<uint64_t>(lines.size()))
    lines << QStringLiteral("... (共 %1 处)").arg(qulonglong(results.ProblemCount()));
  return lines.join(QLatin1Char('\n'));
}

QString TickedText(uint64_t files, uint64_t bytes) {
  // The size as the list's size column writes it.
  return QStringLiteral("已勾选 %1 个文件, 共 %2")
      .arg(QLocale(QLocale::English).toString(static_cast<qulonglong>(files)), QString::fromStdString(SizeText(bytes)));
}

void CTavrinDlg::ApplyFirstLayout() {
  // The list shows at least 15 rows when the window is tall enough (a
  // maximised 1280 x 800 one is) and the preview takes the rest, up to a
  // whole picture; below that they share the height.
  const int height = m_rightSplitter->height();
  const int frame = 2 * m_list->frameWidth();
  const int filterBar = std::max(1, m_filterRowCount) * (m_stateFilter->sizeHint().height() + m_listPane->layout()->spacing());
  const int listWanted = filterBar + m_list->horizontalHeader()->sizeHint().height() +
                         15 * m_list->verticalHeader()->defaultSectionSize() + frame + 2;
  const int previewWanted = 300 + m_preview->tabBar()->sizeHint().height() + 20;
  int list = height * 45 / 100;
  if (height >= listWanted + 250) list = std::max(listWanted, height - previewWanted);
  list = std::max(filterBar + m_list->minimumHeight(), std::min(list, height - m_preview->minimumHeight()));
  m_rightSplitter->setSizes({list, height - list - m_rightSplitter->handleWidth()});
  // A narrow list (the design size) gives the name column less, so the state
  // shows beside it, until the user sizes a column.
  if (!m_userColumns) {
    m_settingColumns = true;
    const int listWidth = m_rightSplitter->width() - 2 * m_list->frameWidth();
    m_list->setColumnWidth(CFileListModel::kName, std::clamp(listWidth - 190, 200, 320));
    m_settingColumns = false;
  }
}

QString ScanNoticeText(const ScanContext& scan) {
  // Deleted-file recovery on a volume no engine reads (a whole disk, a file
  // system without an engine): only the signature scan ran, and why.
  if (scan.Mode() == kModeDeleted && scan.m_engineName.empty() && scan.m_error.empty()) {
    return QStringLiteral("此盘的文件系统 (%1) 无法读取删除的文件, 只进行了按文件特征的扫描")
        .arg(scan.m_fileSystem.empty() || scan.m_fileSystem == "unknown" ? QStringLiteral("未知")
                                                                          : QString::fromStdString(scan.m_fileSystem));
  }
  // Nothing deleted on a volume that holds next to nothing: most likely
  // formatted, and the old files are found by the deeper scan.
  if (scan.m_looksFormatted)
    return QStringLiteral("此盘像是刚格式化过:请用“万能恢复”,它会在空闲空间中查找格式化前的文件");
  return {};
}

void CTavrinDlg::paintEvent(QPaintEvent*) {
  QPainter p(this);
  PaintWizardBackground(p, this);
  DrawStepCaption(p, QPoint(30, 97), kStepCaptionText);  // clear of the panes at 118 with a CJK face
}

void CTavrinDlg::PlaceHeader() {
  // Between the banner (to x 190) and the buttons: the information band
  // above, the contact line under it, the notice under both, over the step
  // caption (y 97). Each is cut to the room it has, never drawn over another.
  const int left = 192, right = std::max(left + 120, m_startButton->x() - 10);
  m_infoBand->setGeometry(left, 2, right - left, m_infoBand->WholeLinesHeight(46));
  m_contactLabel->setGeometry(200, 50, std::max(0, right - 200), 20);
  const QFontMetrics fm(m_noticeLabel->font());
  const QRect notice(30, 76, std::max(100, right - 30), 20);
  m_noticeLabel->setGeometry(notice);
  m_noticeLabel->setText(fm.elidedText(m_noticeLabel->toolTip(), Qt::ElideRight, notice.width()));
}

void CTavrinDlg::LayoutFilterBar() {
  // As many as fit on the first row, the rest on the second; the grid's
  // switch stays at the right end of its row.
  const int width = m_listPane->width();
  int used = 0, rows = 1;
  std::vector<int> rowOf;
  for (QWidget* w : m_filterWidgets) {
    const int need = w->sizeHint().width() + (used ? m_filterRows[0]->spacing() : 0);
    if (used && used + need > width && rows == 1) {
      rows = 2;
      used = 0;
    }
    used += used ? need : w->sizeHint().width();
    rowOf.push_back(rows - 1);
  }
  if (rows == m_filterRowCount) return;
  m_filterRowCount = rows;
  for (QHBoxLayout* row : m_filterRows)
    while (QLayoutItem* item = row->takeAt(0)) delete item;  // the widgets stay, only their places go
  for (size_t i = 0; i < m_filterWidgets.size(); ++i) {
    QHBoxLayout* row = m_filterRows[rowOf[i]];
    if (m_filterWidgets[i] == m_thumbToggle) row->addStretch(1);
    row->addWidget(m_filterWidgets[i]);
  }
  if (rows == 2 && rowOf.back() == 1) m_filterRows[0]->addStretch(1);  // the first row's boxes to the left
}

void CTavrinDlg::resizeEvent(QResizeEvent* e) {
  QDialog::resizeEvent(e);
  m_anchors.Apply();
  PlaceHeader();
  if (!m_userLayout) ApplyFirstLayout();
}

void CTavrinDlg::keyPressEvent(QKeyEvent* e) {
  // Enter and Escape never end the window: the scan and the ticks would be
  // gone with it. Enter on a list row previews it; closing is the title
  // bar's, Alt+F4's, and it asks first.
  switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (m_list->hasFocus() && m_list->currentIndex().isValid()) PreviewRow(m_list->currentIndex().row());
      if (m_thumbs->hasFocus() && m_thumbs->CurrentListRow() >= 0) PreviewRow(m_thumbs->CurrentListRow());
      e->accept();
      return;
    case Qt::Key_Escape:
      e->accept();
      return;
    case Qt::Key_Menu:
      OpenMenuFromKeyboard();
      e->accept();
      return;
    default:
      break;
  }
  if (e->key() == Qt::Key_F10 && (e->modifiers() & Qt::ShiftModifier)) {
    OpenMenuFromKeyboard();
    e->accept();
    return;
  }
  QDialog::keyPressEvent(e);
}

bool CTavrinDlg::eventFilter(QObject* watched, QEvent* e) {
  if (watched == m_listPane && e->type() == QEvent::Resize) LayoutFilterBar();
  if (watched == m_list && e->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(e);
    if (key->key() == Qt::Key_Space && key->modifiers() == Qt::NoModifier && m_list->currentIndex().isValid()) {
      const QModelIndex name = m_listModel->index(m_list->currentIndex().row(), CFileListModel::kName);
      const bool checked = name.data(Qt::CheckStateRole).toInt() == Qt::Checked;
      m_listModel->setData(name, checked ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
      return true;
    }
  }
  return QDialog::eventFilter(watched, e);
}

void CTavrinDlg::OpenMenuFromKeyboard() {
  if (m_list->hasFocus() && m_list->currentIndex().isValid()) {
    OnListRightClick(m_list->visualRect(m_list->currentIndex()).center());
  } else if (m_thumbs->hasFocus() && m_thumbs->currentIndex().isValid()) {
    OnThumbnailRightClick(m_thumbs->visualRect(m_thumbs->currentIndex()).center());
  } else if (m_tree->hasFocus() && m_tree->currentItem()) {
    OnTreeRightClick(m_tree->visualItemRect(m_tree->currentItem()).center());
  }
}

bool CTavrinDlg::ConfirmClose() {
  // Only a scan that found files is worth asking about, and only while
  // nothing has been recovered from it nor the scan saved.
  if (m_model->Tree().Files().empty() || m_recovery->RecoveredAny() || m_scanSaved) return true;
  for (;;) {
    const int choice = AskChoice(this, kAppCaption, kCloseUnrecoveredText,
                                 {QStringLiteral("关闭"), QStringLiteral("保存扫描结果..."), QStringLiteral("取消")});
    if (choice == 0) return true;
    if (choice != 1) return false;
    if (OnSaveScan()) return true;  // not saved: asked again
  }
}

bool CTavrinDlg::OnSaveScan() {
  if (RunSaveScan(this, m_model->Scan(), m_chooseScanFile)) m_scanSaved = true;
  return m_scanSaved;
}

void CTavrinDlg::closeEvent(QCloseEvent* e) {
  if (!ConfirmClose()) {
    e->ignore();
    return;
  }
  QDialog::closeEvent(e);
}

void CTavrinDlg::reject() {
  // Reached by the window manager's close; Escape is kept from it above.
  if (!ConfirmClose()) return;
  QDialog::reject();
}

void CTavrinDlg::ShowAbout() {
  QDialog about(this);
  about.setObjectName(QStringLiteral("AboutDlg"));
  about.setWindowTitle(QStringLiteral("关于 Tavrin"));
  about.setFont(WizardFont());
  about.setFixedSize(DluX(235), DluY(55));
  auto* icon = new QLabel(&about);
  icon->setPixmap(QIcon(LoadArt(QStringLiteral("tavrin.png"))).pixmap(32, 32));
  icon->setGeometry(DluX(11), DluY(17) - 8, 32, 32);
  auto* text = new QLabel(QStringLiteral("Tavrin 1.4 版\n找回删除和丢失的文件"), &about);
  text->setGeometry(DluRect(40, 8, 134, 24));
  auto* ok = new QPushButton(QStringLiteral("确定"), &about);
  ok->setGeometry(DluRect(178, 7, 50, 16));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, &about, &QDialog::accept);
  about.exec();
}

QAction* CTavrinDlg::ExecMenu(QMenu& menu, const QPoint& globalPos) {
  if (m_execMenu) return m_execMenu(menu, globalPos);
  return menu.exec(globalPos);
}

// ---------------------------------------------------------------------------
// Tree and list

void CTavrinDlg::OnTreeSelChanged(QTreeWidgetItem* widget) {
  TreeItem* item = m_tree->ItemOf(widget);
  m_currentItem = item;
  // Every item shows its own files: none for the drive and for categories
  // that hold only folders.
  ListItemFiles(item);
}

void CTavrinDlg::ListItemFiles(const TreeItem* item) {
  std::vector<CFileListModel::Row> rows;
  if (item) {
    const auto& records = Results().Records(item);
    rows.reserve(records.size());
    for (size_t i : records) rows.push_back(ListRowOf(Results().Files()[i], i));
  }
  ShowListPathColumn(false);  // one folder: its path is the tree's selection
  m_listModel->SetRows(std::move(rows));
}

void CTavrinDlg::ShowListPathColumn(bool shown) {
  m_settingColumns = true;  // not the user's sizing
  m_list->setColumnHidden(CFileListModel::kPath, !shown);
  m_settingColumns = false;
}

void CTavrinDlg::SetStateFilter(std::optional<FileState> state) {
  const int index = m_stateFilter->findData(state ? static_cast<int>(*state) : -1);
  if (index != m_stateFilter->currentIndex()) {
    m_stateFilter->setCurrentIndex(index);  // comes back here through the box's signal
    return;
  }
  // The current row stays on its file; when the filter hid it, nothing is
  // previewed.
  ListFilter filter = m_listModel->Filter();
  filter.state = state;
  SetFilter(filter);
}

void CTavrinDlg::UpdateFilterNote() {
  m_filterNote->setText(
      FilterNoteText(m_listModel->HiddenCount(), m_listModel->Filter().Active() ? m_listModel->HiddenCheckedAnywhere() : 0));
  m_filterNote->setVisible(!m_filterNote->text().isEmpty());
}

QString FilterNoteText(int hiddenHere, uint64_t tickedHiddenAnywhere) {
  QStringList parts;
  if (hiddenHere > 0) parts << QStringLiteral("此处隐藏了 %1 个文件").arg(hiddenHere);
  if (tickedHiddenAnywhere > 0)
    parts << QStringLiteral("全盘有 %1 个已勾选的文件被隐藏, 仍会恢复").arg(qulonglong(tickedHiddenAnywhere));
  return parts.join(QStringLiteral("; "));
}

void TimeRange(const TimeChoice& choice, uint64_t nowTicks, uint64_t* minTicks, uint64_t* maxTicks) {
  constexpr uint64_t kTicksPerDay = 864000000000ull;
  const auto before = [&](int days) {
    const uint64_t back = static_cast<uint64_t>(days) * kTicksPerDay;
    return nowTicks > back ? nowTicks - back : 1;
  };
  *minTicks = choice.fromDays < 0 ? 0 : before(choice.fromDays);
  *maxTicks = choice.toDays < 0 ? UINT64_MAX : before(choice.toDays);
}

uint64_t NowAsListedTicks() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const int64_t seconds = static_cast<int64_t>(now) + local.tm_gmtoff + 11644473600ll;  // from 1601
  return seconds > 0 ? static_cast<uint64_t>(seconds) * 10000000ull : 0;
}

void CTavrinDlg::ApplyFilterBoxes() {
  ListFilter filter = m_listModel->Filter();
  filter.groups = m_kindFilter->currentData().toInt();
  const SizeChoice& size = kSizeChoices[std::clamp(m_sizeFilter->currentIndex(), 0, int(std::size(kSizeChoices)) - 1)];
  filter.minSize = size.min;
  filter.maxSize = size.max;
  const TimeChoice& time = kTimeChoices[std::clamp(m_timeFilter->currentIndex(), 0, int(std::size(kTimeChoices)) - 1)];
  TimeRange(time, NowAsListedTicks(), &filter.minTime, &filter.maxTime);
  SetFilter(filter);
}

void CTavrinDlg::SetFilter(const ListFilter& filter) {
  m_listModel->SetFilter(filter);
  PreviewRow(m_list->currentIndex().isValid() ? m_list->currentIndex().row() : -1);
  UpdateFilterNote();
  emit ListChanged();
}

void CTavrinDlg::OnTreeRightClick(const QPoint& pos) {
  QTreeWidgetItem* hit = m_tree->itemAt(pos);
  if (!hit) return;
  m_tree->setCurrentItem(hit);
  QMenu menu(this);
  menu.setObjectName(QStringLiteral("menu134"));
  menu.addAction(QStringLiteral("------"));  // command 32771: does nothing
  ExecMenu(menu, m_tree->viewport()->mapToGlobal(pos));
}

void CTavrinDlg::OnListRightClick(const QPoint& pos) {
  const QModelIndex index = m_list->indexAt(pos);
  if (!index.isValid()) return;
  m_list->selectRow(index.row());
  QMenu menu(this);
  menu.setObjectName(QStringLiteral("menu135"));
  QAction* recover = menu.addAction(QStringLiteral("恢复此文件"));
  if (ExecMenu(menu, m_list->viewport()->mapToGlobal(pos)) == recover) OnRecoverThisFile();
}

void CTavrinDlg::ShowThumbnails(bool shown) {
  if (m_thumbToggle->isChecked() != shown) {
    m_thumbToggle->setChecked(shown);  // comes back here through the button's signal
    return;
  }
  m_listStack->setCurrentWidget(shown ? static_cast<QWidget*>(m_thumbs) : m_list);
  // The keys go on from the file the list was on (when it is a picture).
  if (shown && m_list->currentIndex().isValid()) {
    const QModelIndex cell = m_thumbs->Rows()->mapFromSource(m_listModel->index(m_list->currentIndex().row(), 0));
    if (cell.isValid()) m_thumbs->setCurrentIndex(cell);
  }
  (shown ? static_cast<QWidget*>(m_thumbs) : m_list)->setFocus();
}

void CTavrinDlg::OnThumbnailRightClick(const QPoint& pos) {
  const QModelIndex index = m_thumbs->indexAt(pos);
  if (!index.isValid()) return;
  m_thumbs->setCurrentIndex(index);
  QMenu menu(this);
  menu.setObjectName(QStringLiteral("menu135"));
  QAction* recover = menu.addAction(QStringLiteral("恢复此文件"));
  if (ExecMenu(menu, m_thumbs->viewport()->mapToGlobal(pos)) == recover) OnRecoverThisFile();
}

void CTavrinDlg::OnListClick(const QModelIndex& index) {
  if (!index.isValid()) return;
  PreviewRow(index.row());
  m_list->setFocus();
}

void CTavrinDlg::PreviewRow(int row) {
  if (row < 0 || row >= m_listModel->Count()) {
    m_preview->Clear();  // no current row: the preview shows nothing rather than another file
    return;
  }
  const size_t record = m_listModel->RowAt(row).record;
  if (record == m_preview->Record()) return;
  // Read on the pane's worker, under the source read gate.
  m_preview->ShowRecord(record, m_listModel->FileOf(row), m_listModel->NameOf(row));
}

// ---------------------------------------------------------------------------
// Find and recovery

int CTavrinDlg::FindFiles(const QString& query) {
  m_listModel->Clear();
  std::vector<CFileListModel::Row> rows = FindRows(Results(), query);
  const int count = static_cast<int>(rows.size());
  ShowListPathColumn(true);  // files of every folder: the path tells two of one name apart
  m_listModel->SetRows(std::move(rows));  // the state filter applies to find results too
  return count;
}

void CTavrinDlg::OnFindFile() {
  CFindDlg dlg(*this);
  dlg.exec();
}

void CTavrinDlg::OnStartRecovery() { m_recovery->RecoverTicked(); }

void CTavrinDlg::OnRecoverThisFile() {
  if (m_listStack->currentWidget() == m_thumbs) {
    const int row = m_thumbs->CurrentListRow();
    if (row >= 0) m_recovery->RecoverFile(m_listModel->FileOf(row), m_listModel->NameOf(row), m_listModel->FoundOf(row));
    return;
  }
  const QModelIndexList selected = m_list->selectionModel()->selectedRows();
  int row = -1;
  for (const QModelIndex& i : selected)
    if (row < 0 || i.row() < row) row = i.row();
  if (row < 0) return;
  m_recovery->RecoverFile(m_listModel->FileOf(row), m_listModel->NameOf(row), m_listModel->FoundOf(row));
}

// ---------------------------------------------------------------------------

int RunResultsDialog(QWidget* parent) {
  CIniFile settings;
  LoadSettings(settings);
  CTavrinDlg dlg(settings, parent);
  return dlg.exec();
}

}  // namespace tavrin
