#include "ui/wizard/select_dlg.h"

#include <QCheckBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPainter>
#include <QToolButton>
#include <QTableWidget>
#include <QProgressDialog>
#include <QSignalBlocker>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <thread>

#include "app/size_text.h"
#include "ui/controls/file_dialogs.h"
#include "ui/results/recovery_runner.h"
#include "ui/results/scan_file_ui.h"
#include "ui/wizard/open_error.h"
#include "ui/wizard/wizard_state.h"
#include "platform/drive_table.h"
#include "diskservice/udisks.h"

namespace tavrin {

namespace {

// Home and End move a table's cursor along its row; in a list of drives
// they go to the first and the last drive, as in every desktop list.
class RowHomeEnd : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(e);
      auto* table = qobject_cast<QTableWidget*>(watched);
      if (table && table->rowCount() > 0 && key->modifiers() == Qt::NoModifier &&
          (key->key() == Qt::Key_Home || key->key() == Qt::Key_End)) {
        const int row = key->key() == Qt::Key_Home ? 0 : table->rowCount() - 1;
        table->setCurrentCell(row, 0);
        table->selectRow(row);
        return true;
      }
    }
    return QObject::eventFilter(watched, e);
  }
};

}  // namespace

QString FormatDriveSize(uint64_t bytes) {
  if (bytes == 0) return {};
  return QString::fromStdString(SizeText(bytes));
}

CSelectDlg::CSelectDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Kelvorav1.6"));
  setObjectName(QStringLiteral("CSelectDlg"));
  setFont(WizardFont());
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                 Qt::WindowCloseButtonHint);
  resize(WizardClientSize());

  m_driveImages.Add(LoadArt(QStringLiteral("drive.png")));

  m_driveList = new QTableWidget(0, 5, this);
  m_driveList->setObjectName(QStringLiteral("driveList"));
  m_driveList->setGeometry(DluRect(17, 81, 457, 249));
  // What tells drives apart: where it is (device, or image and partition),
  // its label, its file system and its size.
  m_driveList->setHorizontalHeaderLabels({QStringLiteral("盘符"), QStringLiteral("文件系统"), QStringLiteral("大小"),
                                          QStringLiteral("卷标"), QStringLiteral("位置")});
  m_driveList->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  m_driveList->horizontalHeader()->setSectionsMovable(true);
  m_driveList->horizontalHeader()->setHighlightSections(false);
  m_driveList->setColumnWidth(0, 120);
  m_driveList->setColumnWidth(1, 90);
  m_driveList->setColumnWidth(2, 100);
  m_driveList->setColumnWidth(3, 140);
  m_driveList->horizontalHeader()->setStretchLastSection(true);
  m_driveList->setTextElideMode(Qt::ElideMiddle);
  m_driveList->verticalHeader()->hide();
  m_driveList->verticalHeader()->setDefaultSectionSize(36);
  m_driveList->setShowGrid(true);
  m_driveList->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_driveList->setSelectionMode(QAbstractItemView::ExtendedSelection);
  m_driveList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_driveList->setIconSize(QSize(32, 32));
  m_driveList->setStyleSheet(QStringLiteral("QTableWidget { background: white; gridline-color: #d0d8e0; }"));
  connect(m_driveList, &QTableWidget::cellDoubleClicked, this, &CSelectDlg::OnDoubleClick);
  ListDrives();
  // Keys reach the list first: arrows, Home and End choose, Return goes on.
  setFocusProxy(m_driveList);
  m_driveList->installEventFilter(new RowHomeEnd(m_driveList));
  m_driveList->setTabKeyNavigation(false);  // Tab goes on to the buttons

  m_nextButton = new QToolButton(this);
  m_nextButton->setObjectName(QStringLiteral("next"));
  m_nextButton->setGeometry(DluRect(215, 14, 50, 48));
  StyleWizardButton(m_nextButton, QStringLiteral("下一步"), true);
  connect(m_nextButton, &QToolButton::clicked, this, &CSelectDlg::OnNext);

  // Volumes the table does not list are searched for at the usual partition
  // starts; the box has every sector searched.
  m_deepSearch = new QCheckBox(QStringLiteral("逐扇区搜索丢失的分区"), this);
  m_deepSearch->setObjectName(QStringLiteral("deepSearch"));
  m_deepSearch->setGeometry(DluRect(17, 331, 300, 13));
  connect(m_deepSearch, &QCheckBox::toggled, this, &CSelectDlg::SearchAgain);

  // A scan kept in a file: its results without scanning again.
  m_openScan = new QToolButton(this);
  m_openScan->setObjectName(QStringLiteral("openScan"));
  m_openScan->setGeometry(DluRect(270, 14, 60, 48));
  StyleWizardBackButton(m_openScan, QStringLiteral("打开扫描结果"));
  connect(m_openScan, &QToolButton::clicked, this, [this] {
    const QString path = m_chooseScanFile ? m_chooseScanFile()
                                          : ChooseOpenFile(this, QStringLiteral("打开扫描结果"), kScanFileFilter,
                                                           CRecoveryRunner::StartFolder());
    if (path.isEmpty()) return;
    m_chosenScanFile = path;
    done(kWizardOpenScan);
  });

  m_backButton = new QToolButton(this);
  m_backButton->setObjectName(QStringLiteral("back"));
  m_backButton->setGeometry(DluRect(160, 14, 50, 48));
  StyleWizardBackButton(m_backButton, QStringLiteral("上一步"));
  connect(m_backButton, &QToolButton::clicked, this, [this] { done(kWizardBack); });

  // The button keeps its distance to the right edge and the top; the list
  // grows with the dialog.
  m_anchors.Begin(this);
  m_anchors.Add(m_nextButton, CAnchorHelper::kFar, CAnchorHelper::kNear, CAnchorHelper::kFar, CAnchorHelper::kNear);
  m_anchors.Add(m_openScan, CAnchorHelper::kFar, CAnchorHelper::kNear, CAnchorHelper::kFar, CAnchorHelper::kNear);
  m_anchors.Add(m_backButton, CAnchorHelper::kFar, CAnchorHelper::kNear, CAnchorHelper::kFar, CAnchorHelper::kNear);
  m_anchors.Add(m_driveList, CAnchorHelper::kNear, CAnchorHelper::kNear, CAnchorHelper::kFar, CAnchorHelper::kFar);
  m_anchors.Add(m_deepSearch, CAnchorHelper::kNear, CAnchorHelper::kFar, CAnchorHelper::kNear, CAnchorHelper::kFar);
}

void CSelectDlg::SearchAgain(bool deep) {
  std::vector<std::pair<std::string, char>> named;
  for (const DriveInfo& d : Drives().All())
    if (d.partition == 0 && d.searched) named.emplace_back(d.path, d.letter);
  if (named.empty()) {
    Drives().SetSearch(deep);
    return;
  }
  // The worker fills a copy of the table; the window's table changes only
  // when the search ran to its end.
  auto table = std::make_shared<DriveTable>(Drives());
  std::atomic<bool> stop{false}, finished{false};
  std::atomic<uint64_t> seen{0}, total{0};
  std::atomic<size_t> current{0};
  const auto progress = [&](uint64_t done, uint64_t of) {
    seen.store(done, std::memory_order_relaxed);
    total.store(of, std::memory_order_relaxed);
  };
  std::function<void(DriveTable&, const std::atomic<bool>&, const std::function<void(uint64_t, uint64_t)>&)> search =
      m_search;
  if (!search) {
    search = [&named, &current, deep](DriveTable& t, const std::atomic<bool>& halt,
                                      const std::function<void(uint64_t, uint64_t)>& report) {
      t.SetSearch(deep, &halt, report);
      for (size_t i = 0; i < named.size() && !halt.load(); ++i) {
        current = i;
        t.Add(named[i].first, named[i].second);
      }
      t.SetSearch(deep);
    };
  }

  QProgressDialog dlg(this);
  dlg.setObjectName(QStringLiteral("volumeSearch"));
  dlg.setWindowTitle(QStringLiteral("搜索丢失的分区"));
  dlg.setFont(WizardFont());
  dlg.setCancelButtonText(QStringLiteral("停止"));
  dlg.setRange(0, 1000);
  dlg.setMinimumDuration(0);
  dlg.setAutoClose(false);
  dlg.setAutoReset(false);
  dlg.setMinimumWidth(DluX(260));
  const auto label = [&] {
    const size_t i = std::min(current.load(), named.size() - 1);
    const QString what = deep ? QStringLiteral("正在逐扇区搜索丢失的分区") : QStringLiteral("正在搜索丢失的分区");
    QString text = QStringLiteral("%1: %2").arg(what, QString::fromStdString(named[i].first));
    if (named.size() > 1) text += QStringLiteral(" (%1/%2)").arg(i + 1).arg(named.size());
    if (const uint64_t of = total.load(); of > 0) {
      text += QStringLiteral("\n已查看 %1 / %2")
                  .arg(QString::fromStdString(SizeText(std::min(seen.load(), of))), QString::fromStdString(SizeText(of)));
      dlg.setValue(static_cast<int>(std::min<uint64_t>(1000, seen.load() * 1000 / of)));
    }
    dlg.setLabelText(text);
  };
  label();
  QTimer poll;
  connect(&poll, &QTimer::timeout, &dlg, [&] {
    if (finished.load()) {
      dlg.accept();
      return;
    }
    label();
  });
  std::thread worker([&, table] {
    search(*table, stop, progress);
    finished = true;
  });
  poll.start(50);
  dlg.exec();  // ends when the search does, or on 停止 (or the dialog closed)
  stop = true;
  worker.join();
  poll.stop();

  if (!finished.load() || dlg.wasCanceled()) {
    // Stopped: the table as it was, and the box says which search it shows.
    const QSignalBlocker block(m_deepSearch);
    m_deepSearch->setChecked(!deep);
    return;
  }
  Drives() = *table;
  Drives().SetSearch(deep);
  m_driveList->setRowCount(0);
  ListDrives();
}

void CSelectDlg::ListDrives() {
  // The drive table is already in letter order; a partition past Z has no
  // letter to be chosen by here.
  for (const DriveInfo& d : Drives().All()) {
    if (!d.letter) continue;
    const int row = m_driveList->rowCount();
    m_driveList->insertRow(row);
    auto* letter = new QTableWidgetItem(QIcon(m_driveImages.At(0)), QStringLiteral("%1:").arg(QChar(d.letter)));
    letter->setData(Qt::UserRole, QChar(d.letter));
    // An image's partitions are drives of their own; the tip says which.
    QString where = QString::fromStdString(d.path);
    if (d.partition) where += QStringLiteral(" (分区 %1)").arg(d.partition);
    if (d.found) where += QStringLiteral(" (搜索找到)");
    letter->setToolTip(where);
    m_driveList->setItem(row, 0, letter);
    m_driveList->setItem(row, 1, new QTableWidgetItem((d.fsName == "unknown" ? QStringLiteral("未知")
                                                                             : QString::fromStdString(d.fsName)) +
                                                      (d.found ? QStringLiteral(" (搜索找到)") : QString())));
    m_driveList->setItem(row, 2, new QTableWidgetItem(FormatDriveSize(d.size)));
    m_driveList->setItem(row, 3, new QTableWidgetItem(QString::fromStdString(d.label)));
    auto* place = new QTableWidgetItem(where);
    place->setToolTip(where);
    m_driveList->setItem(row, 4, place);
  }
}

bool CSelectDlg::Choose(int row) {
  QTableWidgetItem* item = m_driveList->item(row, 0);
  if (!item) return false;
  const char letter = static_cast<char>(item->data(Qt::UserRole).toChar().toLatin1());
  const DriveInfo* d = Drives().Find(letter);
  // A disk the user may not read directly is opened by the system's disk
  // service once the user has authorised it; the scan then reads through
  // that descriptor.
  if (d && (m_needsAuthorisation ? m_needsAuthorisation(*d) : NeedsAuthorisation(*d))) {
    std::string why;
    // The window keeps painting while the user answers; no second choice
    // meanwhile.
    setEnabled(false);
    VolumeHandle source = OpenThroughUDisks(d->path, &why);
    setEnabled(true);
    if (!source) {
      ShowMessageBox(this, windowTitle(), kNeedAdminText + QStringLiteral("\n") + QString::fromStdString(why));
      return false;
    }
    Drives().SetSource(letter, std::move(source));
  }
  std::string error;
  if (!OpenDrive(letter, &error)) {
    ShowMessageBox(this, windowTitle(), DriveOpenErrorText(letter, d ? d->path : std::string(), error));
    return false;
  }
  if (const DriveInfo* d = Drives().Find(letter); d && !d->warning.empty())
    ShowMessageBox(this, windowTitle(), QString::fromStdString(d->warning));
  g_driveLetter = letter;
  accept();
  return true;
}

void CSelectDlg::OnNext() {
  // The row the keys or the mouse made current, when it is chosen.
  if (const int current = m_driveList->currentRow();
      current >= 0 && m_driveList->selectionModel()->isRowSelected(current, {})) {
    Choose(current);
    return;
  }
  int top = -1;
  for (const QModelIndex& index : m_driveList->selectionModel()->selectedRows())
    if (top < 0 || index.row() < top) top = index.row();
  if (top < 0) {
    ShowMessageBox(this, windowTitle(), QStringLiteral("请先选择要扫描的分区!"));
    return;
  }
  Choose(top);
}

void CSelectDlg::OnDoubleClick(int row, int column) {
  if (row >= 0 && column >= 0) Choose(row);
}

void CSelectDlg::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    // A button reached with Tab does its own job.
    if (auto* button = qobject_cast<QToolButton*>(focusWidget())) {
      button->click();
      return;
    }
    OnNext();
    return;
  }
  QDialog::keyPressEvent(e);
}

void CSelectDlg::paintEvent(QPaintEvent*) {
  QPainter p(this);
  PaintWizardBackground(p, this);
  DrawStepCaption(p, QPoint(30, 112), QStringLiteral("2.请选择要恢复的盘符点下一步按键"));
}

void CSelectDlg::resizeEvent(QResizeEvent* e) {
  QDialog::resizeEvent(e);
  m_anchors.Apply();
}

}  // namespace tavrin
