#include "ui/results/tavrin_dlg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QProgressDialog>
#include <QScrollArea>
#include <QSplitter>
#include <QTabBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTextBrowser>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <thread>

#include "app/settings.h"
#include "core/write_out.h"
#include "platform/drive_table.h"
#include "platform/text.h"
#include "ui/art/result_icons.h"
#include "ui/controls/file_dialogs.h"
#include "ui/controls/hex_view.h"
#include "ui/controls/image_list.h"
#include "ui/results/info_url.h"
#include "ui/results/results_entry.h"
#include "ui/results/zip_listing.h"
#include "ui/wizard/wizard_state.h"

namespace tavrin {

namespace {

const QString kAppCaption = QStringLiteral("Kelvorav1.6");
constexpr int kPreviewPageId = 1982;
constexpr qint64 kInfoPageLimit = 1 << 20;  // the band shows a small page; more is not read

// The information band: a page from the server, shown as rich text. Whatever
// it refers to (pictures, style sheets) is never loaded: a remote page must
// not make the program read local files, such as a device that never ends.
class CInfoBrowser : public QTextBrowser {
 public:
  using QTextBrowser::QTextBrowser;
  // An empty answer that is not "nothing": on nothing, the document itself
  // would go on to read the file the address names.
  QVariant loadResource(int, const QUrl&) override { return QVariant(QByteArray()); }
};

// The progress window of a recovery: it cannot be closed; it ends when the
// walk has ended.
class CRecoveryProgressDlg : public QProgressDialog {
 public:
  explicit CRecoveryProgressDlg(QWidget* parent) : QProgressDialog(parent) {
    setObjectName(QStringLiteral("CRecoveryProgressDlg"));
    setWindowTitle(kAppCaption);
    setCancelButton(nullptr);
    setRange(0, 0);
    setMinimumDuration(0);
    setAutoClose(false);
    setAutoReset(false);
    setFont(WizardFont(13));
    setLabelText(QStringLiteral("正在恢复文件..."));
  }
  void reject() override {}

 protected:
  void closeEvent(QCloseEvent* e) override { e->ignore(); }
};

// Writes bytes to a file of our private folder: never through a link, and a
// fresh file each time (the old one is removed first).
bool WritePrivateFile(const QString& path, const QByteArray& bytes) {
  const QByteArray native = QFile::encodeName(path);
  ::unlink(native.constData());
  int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  qint64 done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += n;
  }
  return ::close(fd) == 0;
}

bool ReadPrivateFile(const QString& path, QByteArray* bytes) {
  int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (64 << 20)) {
    ::close(fd);
    return false;
  }
  bytes->resize(static_cast<qsizetype>(st.st_size));
  qint64 done = 0;
  while (done < bytes->size()) {
    ssize_t n = ::read(fd, bytes->data() + done, static_cast<size_t>(bytes->size() - done));
    if (n <= 0) break;
    done += n;
  }
  ::close(fd);
  bytes->resize(static_cast<qsizetype>(done));
  return true;
}

}  // namespace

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

  m_tree = new QTreeWidget(this);
  m_tree->setObjectName(QStringLiteral("tree1003"));
  m_tree->setGeometry(DluRect(21, 73, 181, 255));
  m_tree->setHeaderHidden(true);
  m_tree->setRootIsDecorated(true);
  m_tree->setContextMenuPolicy(Qt::CustomContextMenu);

  m_list = new QTableView(this);
  m_list->setObjectName(QStringLiteral("list1000"));
  m_list->setGeometry(DluRect(205, 73, 271, 71));
  m_listModel = new CFileListModel(this);
  m_listModel->SetImages(ListImages());
  m_listModel->m_onRowCheck = [this](int row, bool state) { OnRowCheck(row, state); };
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
  auto* filterBar = new QHBoxLayout;
  filterBar->setSpacing(6);
  auto* filterLabel = new QLabel(QStringLiteral("状态:"), m_listPane);
  m_stateFilter = new QComboBox(m_listPane);
  m_stateFilter->setObjectName(QStringLiteral("stateFilter"));
  m_stateFilter->addItem(kAllStatesText, -1);
  for (FileState state : kFileStates)
    m_stateFilter->addItem(StateDot(state), StateText(state), static_cast<int>(state));
  m_stateFilter->setToolTip(kFilterHidesText);
  m_stateFilter->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  filterLabel->setBuddy(m_stateFilter);
  m_filterNote = new QLabel(m_listPane);
  m_filterNote->setObjectName(QStringLiteral("filterNote"));
  m_filterNote->setToolTip(kFilterHidesText);
  m_filterNote->setStyleSheet(QStringLiteral("QLabel { color: #8a5a00; }"));
  m_filterNote->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  filterBar->addWidget(filterLabel);
  filterBar->addWidget(m_stateFilter);
  filterBar->addWidget(m_filterNote, 1);
  paneLayout->addLayout(filterBar);
  paneLayout->addWidget(m_list, 1);

  m_browser = new CInfoBrowser(this);
  m_browser->setObjectName(QStringLiteral("browser1004"));
  m_browser->setGeometry(DluRect(128, 20, 129, 26));
  m_browser->setFrameShape(QFrame::NoFrame);
  m_browser->setOpenLinks(false);
  m_browser->setOpenExternalLinks(false);
  m_browser->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_browser->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_browser->viewport()->setAutoFillBackground(false);
  m_browser->setStyleSheet(QStringLiteral("QTextBrowser { background: transparent; }"));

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
  m_aboutButton->setText(QStringLiteral("&About Tavrin..."));
  m_aboutButton->setAutoRaise(true);
  m_aboutButton->setGeometry(width() - 118, 2, 112, 20);

  m_previewTabs = new QTabWidget(this);
  m_previewTabs->setObjectName(QStringLiteral("tabs1009"));
  m_previewTabs->setGeometry(DluRect(207, 152, 270, 176));
  // What a recovery would write, under the panes.
  m_tickStatus = new QLabel(this);
  m_tickStatus->setObjectName(QStringLiteral("tickStatus"));
  m_tickStatus->setGeometry(DluRect(21, 331, 455, 12));
  m_tickStatus->setFont(WizardFont(12));

  // Initialisation in the window's order: list, tree, information page,
  // anchors, preview pages, buttons, maximised.
  BuildTree();
  StartInfoPage(settings.ReadValue(kSettingsSection, kInfoHostKey, "", false),
                settings.ReadValue(kSettingsSection, kSourceKey, kSourceDefault, true));

  // Tree | (list / preview), with splitters the user can drag. The area
  // spans the design's three panes and follows the window's edges.
  const QRect panes = m_tree->geometry().united(m_list->geometry()).united(m_previewTabs->geometry());
  m_rightSplitter = new QSplitter(Qt::Vertical);
  m_rightSplitter->setObjectName(QStringLiteral("rightSplitter"));
  m_rightSplitter->addWidget(m_listPane);
  m_rightSplitter->addWidget(m_previewTabs);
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
  m_previewTabs->setMinimumHeight(120);
  m_splitter->setGeometry(panes);
  m_splitter->setSizes({DluX(181), panes.width() - DluX(181)});
  setMinimumSize(WizardClientSize());

  m_anchors.Begin(this);
  m_anchors.Add(m_splitter, CAnchorHelper::kNear, CAnchorHelper::kNear, CAnchorHelper::kFar, CAnchorHelper::kFar);
  m_anchors.Add(m_startButton, CAnchorHelper::kFar, CAnchorHelper::kNear, CAnchorHelper::kFar, CAnchorHelper::kNear);
  m_anchors.Add(m_findButton, CAnchorHelper::kFar, CAnchorHelper::kNear, CAnchorHelper::kFar, CAnchorHelper::kNear);
  m_anchors.Add(m_scanOtherButton, CAnchorHelper::kFar, CAnchorHelper::kNear, CAnchorHelper::kFar, CAnchorHelper::kNear);
  m_anchors.Add(m_aboutButton, CAnchorHelper::kFar, CAnchorHelper::kNear, CAnchorHelper::kFar, CAnchorHelper::kNear);
  m_anchors.Add(m_tickStatus, CAnchorHelper::kNear, CAnchorHelper::kFar, CAnchorHelper::kFar, CAnchorHelper::kFar);

  m_hexView = new CHexView(m_previewTabs);
  m_hexView->setProperty("controlId", kPreviewPageId);
  m_hexView->setFrameShape(QFrame::StyledPanel);
  m_hexView->setFrameShadow(QFrame::Sunken);
  // The picture page scrolls: at the window's design size the page is lower
  // than the 300-pixel canvas.
  m_pictureScroll = new QScrollArea(m_previewTabs);
  m_pictureScroll->setProperty("controlId", kPreviewPageId);
  m_pictureScroll->setFrameShape(QFrame::StyledPanel);
  m_pictureScroll->setFrameShadow(QFrame::Sunken);
  m_pictureScroll->setWidgetResizable(true);
  m_pictureView = new QLabel;
  m_pictureView->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  m_pictureView->setFont(WizardFont(13));
  m_pictureScroll->setWidget(m_pictureView);
  m_pictureScroll->hide();
  m_textView = new QTextEdit(m_previewTabs);
  m_textView->setProperty("controlId", kPreviewPageId);
  m_textView->setReadOnly(true);
  m_textView->setLineWrapMode(QTextEdit::NoWrap);
  m_textView->setFont(WizardFont(13));
  m_textView->hide();
  m_previewTabs->addTab(m_hexView, kHexTabCreated);

  StyleWizardButton(m_startButton, QStringLiteral("开始恢复"), true);
  StyleWizardButton(m_findButton, QStringLiteral("查找文件"), false);
  m_findButton->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  m_findButton->setIcon(FindIcon());
  m_findButton->setIconSize(QSize(60, 32));
  StyleWizardBackButton(m_scanOtherButton, QStringLiteral("扫描其他盘"));
  m_aboutButton->setStyleSheet(QStringLiteral("QToolButton { color: #6c9105; border: none; }"));
  m_aboutButton->setFont(WizardFont(11));

  connect(m_tree, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* cur, QTreeWidgetItem*) { OnTreeSelChanged(cur); });
  connect(m_tree, &QTreeWidget::itemChanged, this, &CTavrinDlg::OnTreeItemChanged);
  // After a find, a click on the item that stays current lists its files again.
  connect(m_tree, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* w) {
    if (!m_list->isColumnHidden(CFileListModel::kPath) && ItemOf(w) == m_currentItem) ListItemFiles(m_currentItem);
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
  connect(m_list, &QTableView::customContextMenuRequested, this, &CTavrinDlg::OnListRightClick);
  connect(m_startButton, &QToolButton::clicked, this, &CTavrinDlg::OnStartRecovery);
  connect(m_findButton, &QToolButton::clicked, this, &CTavrinDlg::OnFindFile);
  connect(m_aboutButton, &QToolButton::clicked, this, &CTavrinDlg::ShowAbout);
  connect(m_scanOtherButton, &QToolButton::clicked, this, [this] { done(kWizardScanOther); });

  // Expand the drive and the deleted files, and select them: the list fills.
  if (QTreeWidgetItem* driveItem = WidgetOf(m_results.Root())) driveItem->setExpanded(true);
  if (QTreeWidgetItem* deleted = WidgetOf(m_results.DeletedItem())) {
    deleted->setExpanded(true);
    m_tree->setCurrentItem(deleted);
  }
  setWindowState(windowState() | Qt::WindowMaximized);
}

CTavrinDlg::~CTavrinDlg() {
  // The base class hides the children as it goes, and their signals (a
  // header resized, a row changed) must not reach this half-destroyed window.
  for (QObject* child : findChildren<QObject*>()) QObject::disconnect(child, nullptr, this, nullptr);
}

void CTavrinDlg::BuildTree() {
  m_scan = CurrentScan();
  if (!m_scan) m_scan = std::make_shared<ScanContext>(g_driveLetter, g_recoveryMode);
  m_results.Build(*m_scan);
  m_listModel->SetFiles(&m_scan->Files());
  m_listModel->SetTree(&m_results);
  const QVector<QIcon> images = TreeImages();
  m_syncing = true;
  auto* top = new QTreeWidgetItem(m_tree);
  m_widgets[m_results.Root()] = top;
  AddWidgets(m_results.Root(), top);
  // The items in pre-order; the files below each counted bottom-up.
  m_nodes.clear();
  m_nodeOf.clear();
  m_results.ForEach([&](TreeItem* item) {
    Node n;
    n.item = item;
    n.widget = WidgetOf(item);
    if (item->parent) n.parent = m_nodeOf.at(item->parent);
    n.files = m_results.Records(item).size();
    m_nodeOf.emplace(item, m_nodes.size());
    m_nodes.push_back(n);
  });
  for (size_t i = m_nodes.size(); i-- > 0;)
    if (m_nodes[i].parent != SIZE_MAX) m_nodes[m_nodes[i].parent].files += m_nodes[i].files;
  // Texts, pictures and boxes, once every item exists. Never auto-tristate:
  // the boxes show the files' marks, which the tree's own rules set.
  for (const Node& n : m_nodes) {
    n.widget->setText(0, ItemText(n.item->text, n.files));
    n.widget->setIcon(0, images.value(n.item->image));
    n.widget->setFlags(n.widget->flags() | Qt::ItemIsUserCheckable);
    n.widget->setCheckState(0, Qt::Unchecked);  // a box shows only once it has a state
  }
  m_syncing = false;
  SyncTreeChecks();
}

void CTavrinDlg::AddWidgets(TreeItem* root, QTreeWidgetItem* rootWidget) {
  // Iterative: folder trees read from a damaged volume can be very deep.
  std::vector<std::pair<TreeItem*, QTreeWidgetItem*>> stack{{root, rootWidget}};
  while (!stack.empty()) {
    auto [item, w] = stack.back();
    stack.pop_back();
    w->setData(0, Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(item)));
    QList<QTreeWidgetItem*> kids;
    kids.reserve(static_cast<qsizetype>(item->children.size()));
    for (const auto& c : item->children) {
      auto* cw = new QTreeWidgetItem();
      m_widgets[c.get()] = cw;
      kids.push_back(cw);
      stack.emplace_back(c.get(), cw);
    }
    w->addChildren(kids);
  }
}

TreeItem* CTavrinDlg::ItemOf(QTreeWidgetItem* w) const {
  return w ? reinterpret_cast<TreeItem*>(w->data(0, Qt::UserRole).value<quintptr>()) : nullptr;
}

QTreeWidgetItem* CTavrinDlg::WidgetOf(const TreeItem* item) const {
  auto it = m_widgets.find(item);
  return it == m_widgets.end() ? nullptr : it->second;
}

void CTavrinDlg::SyncTreeChecks() {
  const auto& files = m_results.Files();
  m_tickedFiles = m_tickedBytes = 0;
  for (Node& n : m_nodes) n.ticked = 0;
  // Reverse pre-order: every item's descendants are counted before it.
  for (size_t i = m_nodes.size(); i-- > 0;) {
    Node& n = m_nodes[i];
    for (size_t r : m_results.Records(n.item))
      if (files[r].checked) {
        ++n.ticked;
        ++m_tickedFiles;
        m_tickedBytes += files[r].size;
      }
    if (n.parent != SIZE_MAX) m_nodes[n.parent].ticked += n.ticked;
  }
  for (size_t i = 0; i < m_nodes.size(); ++i) ShowCheck(i);
  UpdateTickStatus();
}

Qt::CheckState CTavrinDlg::ShownCheck(size_t node) const {
  const Node& n = m_nodes[node];
  if (n.files == 0) return n.item->checked ? Qt::Checked : Qt::Unchecked;
  if (n.ticked == 0) return Qt::Unchecked;
  return n.ticked == n.files ? Qt::Checked : Qt::PartiallyChecked;
}

void CTavrinDlg::ShowCheck(size_t node) {
  const Qt::CheckState s = ShownCheck(node);
  QTreeWidgetItem* w = m_nodes[node].widget;
  if (w->checkState(0) == s) return;
  const bool was = m_syncing;
  m_syncing = true;
  w->setCheckState(0, s);
  m_syncing = was;
}

void CTavrinDlg::UpdateTickStatus() { m_tickStatus->setText(TickedText(m_tickedFiles, m_tickedBytes)); }

QString TickedText(uint64_t files, uint64_t bytes) {
  const QLocale english(QLocale::English);
  // Units as the list's size column names them (KB, MB), one decimal.
  QString size = QStringLiteral("%1 bytes").arg(english.toString(static_cast<qulonglong>(bytes)));
  if (bytes >= 1024) {
    static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double v = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    for (; v >= 1024.0 && unit + 1 < std::size(kUnits); ++unit) v /= 1024.0;
    size = QStringLiteral("%1 %2").arg(v, 0, 'f', 1).arg(QLatin1String(kUnits[unit]));
  }
  return QStringLiteral("已勾选 %1 个文件, 共 %2").arg(english.toString(static_cast<qulonglong>(files)), size);
}

QString ItemText(const std::string& text, uint64_t files) {
  return QStringLiteral("%1 (%2)").arg(QString::fromStdString(text),
                                       QLocale(QLocale::English).toString(static_cast<qulonglong>(files)));
}

void CTavrinDlg::ApplyFirstLayout() {
  // The list shows at least 15 rows when the window is tall enough (a
  // maximised 1280 x 800 one is) and the preview takes the rest, up to a
  // whole picture; below that they share the height.
  const int height = m_rightSplitter->height();
  const int frame = 2 * m_list->frameWidth();
  const int filterBar = m_stateFilter->sizeHint().height() + m_listPane->layout()->spacing();
  const int listWanted = filterBar + m_list->horizontalHeader()->sizeHint().height() +
                         15 * m_list->verticalHeader()->defaultSectionSize() + frame + 2;
  const int previewWanted = 300 + m_previewTabs->tabBar()->sizeHint().height() + 20;
  int list = height * 45 / 100;
  if (height >= listWanted + 250) list = std::max(listWanted, height - previewWanted);
  list = std::max(filterBar + m_list->minimumHeight(), std::min(list, height - m_previewTabs->minimumHeight()));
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

void CTavrinDlg::paintEvent(QPaintEvent*) {
  QPainter p(this);
  PaintWizardBackground(p, this);
  DrawStepCaption(p, QPoint(200, 50), m_contactLine);
  DrawStepCaption(p, QPoint(30, 100), kStepCaptionText);
  // Deleted-file recovery on a volume no engine reads: say that only the
  // signature scan ran, and why, above the results.
  if (m_scan && m_scan->Mode() == kModeDeleted && m_scan->m_engineName.empty() && m_scan->m_error.empty()) {
    p.setPen(QColor(0xB0, 0x30, 0x20));
    p.setFont(WizardFont(12));
    p.drawText(QRect(260, 90, std::max(200, width() - 280), 24), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("此盘的文件系统 (%1) 无法读取删除的文件,只进行了按文件特征的扫描")
                   .arg(QString::fromStdString(m_scan->m_fileSystem.empty() ? "unknown" : m_scan->m_fileSystem)));
  }
}

void CTavrinDlg::resizeEvent(QResizeEvent* e) {
  QDialog::resizeEvent(e);
  m_anchors.Apply();
  if (!m_userLayout) ApplyFirstLayout();
}

void CTavrinDlg::keyPressEvent(QKeyEvent* e) {
  // Enter ends the window as Escape does; the program ends with it.
  if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    accept();
    return;
  }
  QDialog::keyPressEvent(e);
}

void CTavrinDlg::ShowAbout() {
  QDialog about(this);
  about.setObjectName(QStringLiteral("AboutDlg"));
  about.setWindowTitle(QStringLiteral("About Tavrin"));
  about.setFont(WizardFont());
  about.setFixedSize(DluX(235), DluY(55));
  auto* icon = new QLabel(&about);
  icon->setPixmap(QIcon(LoadArt(QStringLiteral("tavrin.png"))).pixmap(32, 32));
  icon->setGeometry(DluX(11), DluY(17) - 8, 32, 32);
  auto* text = new QLabel(QStringLiteral("Tavrin Version 1.4"), &about);
  text->setGeometry(DluRect(40, 10, 119, 12));
  auto* ok = new QPushButton(QStringLiteral("OK"), &about);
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
  TreeItem* item = ItemOf(widget);
  m_currentItem = item;
  // Every item shows its own files: none for the drive and for categories
  // that hold only folders.
  ListItemFiles(item);
}

void CTavrinDlg::ListItemFiles(const TreeItem* item) {
  std::vector<CFileListModel::Row> rows;
  if (item) {
    const auto& records = m_results.Records(item);
    rows.reserve(records.size());
    for (size_t i : records) rows.push_back(RowOf(i));
  }
  m_settingColumns = true;
  m_list->setColumnHidden(CFileListModel::kPath, true);  // one folder: its path is the tree's selection
  m_settingColumns = false;
  m_listModel->SetRows(std::move(rows));
}

CFileListModel::Row CTavrinDlg::RowOf(size_t record) const {
  const FoundFile& f = m_results.Files()[record];
  return {record, static_cast<uint8_t>(f.kind == FileKind::kFat ? 1 : ListImageFor(f.name))};
}

void CTavrinDlg::OnTreeItemChanged(QTreeWidgetItem* widget, int column) {
  if (m_syncing || column != 0) return;
  TreeItem* item = ItemOf(widget);
  auto node = m_nodeOf.find(item);
  if (!item || node == m_nodeOf.end() || widget->checkState(0) == ShownCheck(node->second)) return;
  // The box showed the files' marks, not the item's own: a click on a
  // partly ticked item (shown ticked now) ticks everything below it, and a
  // click on one shown empty ticks it even when its own mark was set.
  m_results.SetItemCheck(item, widget->checkState(0) == Qt::Checked);
  m_listModel->RefreshChecks();
  SyncTreeChecks();
  UpdateFilterNote();  // a folder's box ticks its hidden files too
}

void CTavrinDlg::OnRowCheck(int row, bool newState) {
  const size_t record = m_listModel->RowAt(row).record;
  const FoundFile& f = m_results.Files()[record];
  const bool was = f.checked != 0;
  // Items whose own mark the tick sets: the file's folder and its ancestors.
  std::vector<size_t> chain;
  auto node = m_nodeOf.find(m_results.ItemOf(record));
  for (size_t i = node == m_nodeOf.end() ? SIZE_MAX : node->second; i != SIZE_MAX; i = m_nodes[i].parent)
    chain.push_back(i);
  m_results.ClickRowCheck(record, newState);
  const bool now = f.checked != 0;
  if (now != was) {
    // Only the counts along the file's ancestor chain change.
    for (size_t i : chain) now ? ++m_nodes[i].ticked : --m_nodes[i].ticked;
    if (!chain.empty()) {
      now ? ++m_tickedFiles : --m_tickedFiles;
      now ? m_tickedBytes += f.size : m_tickedBytes -= f.size;
    }
  }
  for (size_t i : chain) ShowCheck(i);
  UpdateTickStatus();
}

void CTavrinDlg::SetStateFilter(std::optional<FileState> state) {
  const int index = m_stateFilter->findData(state ? static_cast<int>(*state) : -1);
  if (index != m_stateFilter->currentIndex()) {
    m_stateFilter->setCurrentIndex(index);  // comes back here through the box's signal
    return;
  }
  m_listModel->SetStateFilter(state);
  // The current row stays on its file; when the filter hid it, nothing is
  // previewed.
  PreviewRow(m_list->currentIndex().isValid() ? m_list->currentIndex().row() : -1);
  UpdateFilterNote();
}

void CTavrinDlg::UpdateFilterNote() {
  const int hidden = m_listModel->HiddenCount();
  if (!m_listModel->StateFilter() || hidden == 0) {
    m_filterNote->clear();
    return;
  }
  const int ticked = m_listModel->HiddenChecked();
  m_filterNote->setText(ticked ? QStringLiteral("已隐藏 %1 个文件, 其中 %2 个已勾选, 仍会恢复").arg(hidden).arg(ticked)
                               : QStringLiteral("已隐藏 %1 个文件").arg(hidden));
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

void CTavrinDlg::OnListClick(const QModelIndex& index) {
  if (!index.isValid()) return;
  PreviewRow(index.row());
  m_list->setFocus();
}

void CTavrinDlg::PreviewRow(int row) {
  if (row < 0 || row >= m_listModel->Count()) {
    // No current row: the preview shows nothing rather than another file.
    if (m_previewRecord == CFileListModel::kNoRecord) return;
    m_previewRecord = CFileListModel::kNoRecord;
    m_previewBytes.clear();
    m_previewTabs->removeTab(0);
    m_previewTabs->addTab(m_hexView, kHexTabText);
    m_hexView->SetData(nullptr, 0);
    return;
  }
  const size_t record = m_listModel->RowAt(row).record;
  if (record == m_previewRecord) return;
  m_previewRecord = record;
  ShowPreview(m_listModel->FileOf(row).get(), m_listModel->NameOf(row));
}

// ---------------------------------------------------------------------------
// Find

int CTavrinDlg::FindFiles(const QString& query) {
  m_listModel->Clear();
  const std::string q = LowerAscii(query.toStdString());
  std::vector<CFileListModel::Row> rows;
  // The one walk of every found file, of every kind, in tree order.
  m_results.ForEachFile([&](TreeItem*, size_t i) {
    const FoundFile& f = m_results.Files()[i];
    if (LowerAscii(f.name).find(q) == std::string::npos) return;
    rows.push_back(RowOf(i));
  });
  const int count = static_cast<int>(rows.size());
  // Files of every folder: the path tells two of one name apart.
  m_settingColumns = true;
  m_list->setColumnHidden(CFileListModel::kPath, false);
  m_settingColumns = false;
  m_listModel->SetRows(std::move(rows));  // the state filter applies to find results too
  return count;
}

void CTavrinDlg::OnFindFile() {
  CFindDlg dlg(*this);
  dlg.exec();
}

CFindDlg::CFindDlg(CTavrinDlg& owner) : QDialog(&owner), m_owner(owner) {
  setObjectName(QStringLiteral("CFindDlg"));
  setWindowTitle(QStringLiteral("查找文件"));
  setFont(WizardFont());
  setFixedSize(DluX(290), DluY(145));
  // One line, wide enough for the whole label: a wrapped one broke words.
  auto* label = new QLabel(QStringLiteral("文件名或者文件扩展名:"), this);
  label->setObjectName(QStringLiteral("queryLabel"));
  label->setWordWrap(false);
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  label->setGeometry(QRect(DluX(8), DluY(40), DluX(95), DluY(14)));
  m_edit = new QLineEdit(this);
  m_edit->setObjectName(QStringLiteral("edit1007"));
  m_edit->setGeometry(DluRect(105, 40, 130, 14));
  auto* ok = new QPushButton(QStringLiteral("确定"), this);
  ok->setGeometry(DluRect(82, 90, 50, 14));
  ok->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("取消"), this);
  cancel->setGeometry(DluRect(166, 91, 50, 14));
  connect(ok, &QPushButton::clicked, this, &CFindDlg::OnOK);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void CFindDlg::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), kWizardBackground);
}

void CFindDlg::OnOK() {
  m_query = m_edit->text();
  const int found = m_owner.FindFiles(m_query);
  if (found == 0) ShowMessageBox(this, kAppCaption, kNothingFoundText);
  else if (m_owner.ListModel()->Count() == 0) ShowMessageBox(this, kAppCaption, kFoundButHiddenText);
  accept();
}

// ---------------------------------------------------------------------------
// Recovery

bool CTavrinDlg::RefuseTarget(const QString& path) {
  const DriveInfo* drive = Drives().Find(m_scan->Letter());
  std::string why;
  if (drive && TargetOnScannedDrive(*drive, QFile::encodeName(path).toStdString(), &why)) {
    ShowMessageBox(this, kAppCaption, kRefuseTargetText);
    return true;
  }
  return false;
}

QString RecoveryDoneText(uint64_t files, uint64_t bytes, const QString& folder, const WrittenStates& states) {
  QString text = QStringLiteral("%1: 已恢复 %2 个文件 (%3 MB) 到 %4")
                     .arg(kRecoveryDoneText)
                     .arg(files)
                     .arg(QString::number(static_cast<double>(bytes) / (1024.0 * 1024.0), 'f', 1))
                     .arg(folder);
  QStringList parts;
  if (states.intact) parts << QStringLiteral("%1 个完好").arg(states.intact);
  if (states.overwritten) parts << QStringLiteral("%1 个部分或全部被覆盖").arg(states.overwritten);
  if (states.unknown) parts << QStringLiteral("%1 个状态未知").arg(states.unknown);
  if (!parts.isEmpty()) text += QStringLiteral("\n其中 ") + parts.join(QStringLiteral(", "));
  return text;
}

void CTavrinDlg::OnStartRecovery() {
  // Nothing ticked: nothing to ask a folder for.
  const auto& files = m_results.Files();
  if (std::none_of(files.begin(), files.end(), [](const FoundFile& f) { return f.checked; })) {
    ShowMessageBox(this, kAppCaption, kNothingTickedText);
    return;
  }
  QString dir = m_chooseFolder ? m_chooseFolder() : ChooseFolder(this, QString(), QDir::homePath());
  if (dir.isEmpty()) return;
  if (RefuseTarget(dir)) return;
  RunRecovery(RecoveryFolder(QFile::encodeName(dir).toStdString(), m_scan->Letter() ? m_scan->Letter() : '?'));
}

void CTavrinDlg::RunRecovery(const std::string& folder) {
  // The walk runs in a worker so the window keeps painting; the progress
  // window is modal, so no other command can run until the walk has ended.
  RecoveryWalk walk(m_results, folder);
  walk.m_keepAll = false;
  // The report names the source the files came from.
  if (const DriveInfo* drive = Drives().Find(m_scan->Letter())) walk.m_source = SourceOf(*drive);
  std::atomic<uint64_t> files{0};
  std::atomic<bool> done{false};
  WrittenStates states;
  walk.m_onFile = [&](const RecoveredFile& rf) {
    files.fetch_add(1, std::memory_order_relaxed);
    if (!rf.report.ok() && rf.report.status != WriteReport::kDamaged) return true;  // not written
    if (rf.state == FileState::kIntact) ++states.intact;
    else if (rf.state == FileState::kUnknown) ++states.unknown;
    else ++states.overwritten;
    return true;
  };
  RecoverySummary summary;
  CRecoveryProgressDlg progress(this);
  QTimer poll;
  connect(&poll, &QTimer::timeout, &progress, [&] {
    progress.setLabelText(QStringLiteral("正在恢复文件... 已写入 %1 个文件").arg(files.load()));
    if (done.load()) progress.accept();
  });
  std::thread worker([&] {
    summary = walk.Run();
    done = true;
  });
  poll.start(50);
  progress.exec();
  worker.join();
  poll.stop();
  m_lastRecovery = std::move(summary);

  if (!m_lastRecovery.files.empty()) {
    // Files not written whole are named, a few of them: a partial file must
    // not pass for a recovered one.
    QString text = QStringLiteral("%1 个文件没有完整恢复:").arg(m_lastRecovery.failed);
    const size_t shown = std::min<size_t>(m_lastRecovery.files.size(), 10);
    for (size_t i = 0; i < shown; ++i) {
      const RecoveredFile& f = m_lastRecovery.files[i];
      text += QStringLiteral("\n%1 (%2)").arg(QString::fromStdString(f.treePath),
                                              QString::fromUtf8(WriteStatusText(f.report.status)));
    }
    if (m_lastRecovery.files.size() > shown) text += QStringLiteral("\n...");
    ShowMessageBox(this, kAppCaption, text);
  }
  QString doneText = RecoveryDoneText(m_lastRecovery.written + m_lastRecovery.damaged, m_lastRecovery.bytes,
                                  QFile::decodeName(QByteArray::fromStdString(folder)), states);
  // Where the list of what was written lies, or why it could not be made.
  if (!m_lastRecovery.reportCsv.empty())
    doneText += QStringLiteral("\n恢复报告: %1").arg(QFile::decodeName(QByteArray::fromStdString(m_lastRecovery.reportCsv)));
  else if (!m_lastRecovery.reportError.empty())
    doneText += QStringLiteral("\n恢复报告没有写成: %1").arg(QString::fromStdString(m_lastRecovery.reportError));
  ShowMessageBox(this, kAppCaption, doneText);
}

void CTavrinDlg::OnRecoverThisFile() {
  const QModelIndexList selected = m_list->selectionModel()->selectedRows();
  int row = -1;
  for (const QModelIndex& i : selected)
    if (row < 0 || i.row() < row) row = i.row();
  if (row < 0) return;
  const QString proposed = QString::fromStdString(SafeName(m_listModel->NameOf(row).toStdString()));
  QString path = m_chooseSaveFile ? m_chooseSaveFile(proposed) : ChooseSaveFile(this, QString(), proposed);
  if (path.isEmpty()) return;
  if (RefuseTarget(path)) return;
  std::shared_ptr<FileData> file = m_listModel->FileOf(row);
  if (!file) return;
  const std::string target = QFile::encodeName(path).toStdString();
  const WriteReport report = WriteOut(*file, [&](OutputFile& out) { return out.Create(target); });
  if (const FoundFile* f = m_listModel->FoundOf(row);
      f && (report.status == WriteReport::kOk || report.status == WriteReport::kDamaged))
    KeepModifiedTime(AT_FDCWD, target, f->modified);
  if (!report.ok())
    ShowMessageBox(this, kAppCaption,
                   QStringLiteral("文件没有完整恢复: %1 (%2)").arg(path, QString::fromUtf8(WriteStatusText(report.status))));
}

// ---------------------------------------------------------------------------
// Preview

void CTavrinDlg::ShowPreview(FileData* file, const QString& name) {
  if (!file) return;
  // An owned buffer: the page keeps what it shows however files are read later.
  Preview preview = ReadPreview(*file);
  if (!preview.ok) return;
  m_previewBytes = std::move(preview.bytes);
  const uint32_t size = static_cast<uint32_t>(m_previewBytes.size());
  const uint8_t* data = m_previewBytes.data();
  const std::string ext = LowerExtension(name.toStdString());
  m_previewTabs->removeTab(0);
  if (ext == "jpg" || ext == "png" || ext == "bmp" || ext == "gif") {
    ShowPicture(size, data);
  } else if (ext == "zip") {
    m_previewTabs->addTab(m_textView, kTextTabText);
    ShowZipListing(size, data);
  } else {
    m_previewTabs->addTab(m_hexView, kHexTabText);
    m_hexView->SetData(data, size);
  }
}

QString CTavrinDlg::TempJpgPath() const { return m_tempDir ? m_tempDir->filePath(QStringLiteral("temp.jpg")) : QString(); }

void CTavrinDlg::ShowPicture(uint32_t size, const uint8_t* data) {
  m_previewTabs->addTab(m_pictureScroll, kPictureTabText);
  QImage image;
  if (size == 0 || !image.loadFromData(data, static_cast<int>(std::min<uint32_t>(size, INT32_MAX)))) {
    m_pictureView->setPixmap(QPixmap());
    m_pictureView->setText(kPictureDamagedText);
    return;
  }
  const int w = image.width(), h = image.height();
  QImage canvas(400, 300, QImage::Format_RGB32);
  canvas.fill(Qt::white);
  {
    QPainter p(&canvas);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRect(0, 0, 400, 300), image);  // the aspect ratio is not kept
    if (w == 0) return;
    // White on a dark band, so the size reads on light pictures too.
    const QString caption = QStringLiteral("原图大小%1×%2像素").arg(w).arg(h);
    const QFont font = WizardFont(13);
    p.setFont(font);
    const QRect text = QFontMetrics(font).boundingRect(QRect(20, 220, 380, 40),
                                                       Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, caption);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 150));
    p.drawRoundedRect(text.adjusted(-6, -3, 6, 3), 4, 4);
    p.setPen(Qt::white);
    p.drawText(QRect(20, 220, 380, 40), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, caption);
  }
  m_canvas = canvas;
  // The canvas goes through temp.jpg in a folder of our own (mode 0700), so
  // no other user can swap the file or plant a link there.
  if (!m_tempDir) {
    // The user's runtime folder (private to the user) when the session has
    // one, else the temporary folder.
    QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (base.isEmpty() || !QDir::isAbsolutePath(base) || !QFileInfo(base).isDir()) base = QDir::tempPath();
    m_tempDir = std::make_unique<QTemporaryDir>(QDir(base).filePath(QStringLiteral("tavrin-XXXXXX")));
    if (!m_tempDir->isValid()) m_tempDir.reset();
  }
  if (!m_tempDir) return;
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  if (!canvas.save(&buffer, "JPG")) return;
  QByteArray back;
  QImage shown;
  if (!WritePrivateFile(TempJpgPath(), jpeg) || !ReadPrivateFile(TempJpgPath(), &back) ||
      !shown.loadFromData(back, "JPG"))
    return;  // the page keeps what it showed
  m_pictureView->setText(QString());
  m_pictureView->setPixmap(QPixmap::fromImage(shown));
}

bool CTavrinDlg::ShowZipListing(uint32_t size, const uint8_t* data) {
  m_textView->clear();
  std::string text;
  const bool ok = MakeZipListing(std::span<const uint8_t>(data, size),
                                 [](std::string_view raw) { return AnsiToUtf8(raw); }, &text);
  m_textView->setPlainText(ok ? QString::fromStdString(text) : kZipDamagedText);
  return ok;
}

// ---------------------------------------------------------------------------
// Information page

void CTavrinDlg::StartInfoPage(const std::string& host, const std::string& source) {
  m_infoUrl = QString::fromStdString(BuildInfoUrl(host, source));
  if (m_infoUrl.isEmpty()) return;  // no host set: nothing is requested
  m_net = new QNetworkAccessManager(this);
  QNetworkRequest request{QUrl(m_infoUrl, QUrl::StrictMode)};
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setTransferTimeout(15000);
  QNetworkReply* reply = m_net->get(request);
  // A page larger than the band can use is not read to its end.
  connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
    if (received > kInfoPageLimit) reply->abort();
  });
  connect(reply, &QNetworkReply::finished, this, [this, reply] {
    reply->deleteLater();
    if (reply->error() == QNetworkReply::NoError) m_browser->setHtml(QString::fromUtf8(reply->read(kInfoPageLimit)));
    emit InfoPageLoaded();
  });
}

// ---------------------------------------------------------------------------

int RunResultsDialog(QWidget* parent) {
  CIniFile settings;
  LoadSettings(settings);
  CTavrinDlg dlg(settings, parent);
  return dlg.exec();
}

}  // namespace tavrin
