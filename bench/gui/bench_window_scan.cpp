// The window's scan of an image, as the wizard runs it: the progress dialog
// with its scan thread (progress noted by the thread, shown every 50 ms),
// then the results window built and shown. Prints one line of seconds and
// CPU seconds for bench_window_scan.py to set beside `tavrin-cli scan`:
//   QT_QPA_PLATFORM=offscreen ./bench_window_scan IMAGE [deleted|universal]
//   -> scan <s> shown <s> cpu <s> files <n>
#include <sys/resource.h>

#include <QApplication>
#include <QDir>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/settings.h"
#include "platform/drive_table.h"
#include "ui/results/tavrin_dlg.h"
#include "ui/wizard/progress_dlg.h"
#include "ui/wizard/wizard_state.h"

using namespace tavrin;

namespace {

double Seconds(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_window_scan IMAGE [deleted|universal]\n");
    return 2;
  }
  QApplication app(argc, argv);
  const bool universal = argc > 2 && std::strcmp(argv[2], "universal") == 0;
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  // What the drive dialog and the wizard do with an image named on the command line.
  const char letter = Drives().Add(argv[1]);
  if (!letter) return 1;
  g_driveLetter = letter;
  g_recoveryMode = universal ? kModeUniversal : kModeDeleted;
  CurrentScan() = std::make_shared<ScanContext>(g_driveLetter, g_recoveryMode);
  {
    CProgressDlg progress;
    progress.exec();
    progress.JoinScan();
  }
  const double scanned = Seconds(t0);
  CIniFile settings;
  settings.SetPath(QDir::tempPath().toStdString() + "/tavrin-bench-config.ini");
  auto* results = new CTavrinDlg(settings);
  results->show();
  QApplication::processEvents();
  const double shown = Seconds(t0);
  std::printf("scan %.3f shown %.3f cpu %.3f files %zu\n", scanned, shown, CpuSeconds() - cpu0,
              CurrentScan() ? CurrentScan()->Files().size() : size_t(0));
  std::fflush(stdout);
  std::_Exit(0);  // no question on closing, no teardown in the figures
}
