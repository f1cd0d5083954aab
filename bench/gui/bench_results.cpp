// Speed of the results window on a large result set: about 200,000 deleted
// NTFS files in 2,000 folders, one of which holds 100,000. Measures the time
// from the end of the scan to the window shown, selecting the big folder,
// and checking the drive item. Run offscreen:
//   QT_QPA_PLATFORM=offscreen ./bench_results [files] [bigFolderFiles]
#include <QApplication>
#include <QDir>
#include <QTableView>
#include <QTreeWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "ui/wizard/wizard_state.h"
#include "app/settings.h"
#include "ui/results/tavrin_dlg.h"

using namespace tavrin;

namespace {

double Ms(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
}

FolderKey Folder(uint64_t record) { return FolderKey{FolderKey::kNtfsRecord, record}; }

void Fill(size_t files, size_t big) {
  auto& scan = CurrentScan() = std::make_shared<ScanContext>('D', kModeDeleted);
  scan->m_resultKind = kResultNtfs;
  constexpr uint32_t kFolders = 2000;
  // Folders 100.. in a shallow tree: 50 below the root, the rest below them.
  for (uint32_t i = 0; i < kFolders; ++i) {
    FolderInfo f;
    f.name = "folder" + std::to_string(i);
    f.parent = i < 50 ? FolderKey::Deleted() : Folder(100 + (i % 50));
    scan->Results().AddFolder(Folder(100 + i), f);
  }
  scan->Files().reserve(files);
  for (size_t n = 0; n < files; ++n) {
    FoundFile f;
    f.folder = n < big ? Folder(100 + 60) : Folder(100 + (n % kFolders));
    f.name = "file" + std::to_string(n) + (n % 3 == 0 ? ".jpg" : ".txt");
    f.size = 1000 + n;
    f.modified = 0x01D9000000000000ull + n * 10000000ull;
    scan->Files().push_back(std::move(f));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const size_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  const size_t big = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  Fill(files, big);
  CIniFile settings;
  settings.SetPath(QDir::tempPath().toStdString() + "/tavrin-bench-config.ini");

  auto t = std::chrono::steady_clock::now();
  CTavrinDlg dlg(settings);
  dlg.show();
  QApplication::processEvents();
  dlg.grab();
  const double shown = Ms(t);

  QTreeWidgetItem* bigItem = nullptr;
  dlg.Results().ForEach([&](TreeItem* i) {
    if (i->kind == TreeItem::kMapFolder && i->key == Folder(160)) bigItem = dlg.WidgetOf(i);
  });
  if (!bigItem) return 1;
  t = std::chrono::steady_clock::now();
  dlg.Tree()->setCurrentItem(bigItem);
  QApplication::processEvents();
  dlg.grab();
  const double selected = Ms(t);
  const int rows = dlg.ListModel()->Count();

  t = std::chrono::steady_clock::now();
  dlg.WidgetOf(dlg.Results().Root())->setCheckState(0, Qt::Checked);
  QApplication::processEvents();
  dlg.grab();
  const double checked = Ms(t);
  size_t checkedFiles = 0;
  for (const FoundFile& f : CurrentScan()->Files()) checkedFiles += f.checked;

  std::printf("files %zu, folders %zu\n", files, static_cast<size_t>(2000));
  std::printf("results window shown      %8.1f ms\n", shown);
  std::printf("select folder (%d rows) %8.1f ms\n", rows, selected);
  std::printf("check the drive item      %8.1f ms (%zu records checked)\n", checked, checkedFiles);
  return 0;
}
