// tavrin [IMAGE...] [SCANFILE]: the desktop wizard. Image files named on the
// command line join the drive table as drives of their own after the
// machine's disks; a scan file (.tavrin-scan) opens its results at once.
#include <QApplication>
#include <QFile>
#include <QIcon>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/drive_table.h"
#include "ui/wizard/tavrin_app.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf(
          "Usage: tavrin [IMAGE...] [SCANFILE]\n"
          "Finds deleted and lost files on a disk volume and copies them elsewhere.\n"
          "Disks and partitions of this machine are listed as drives; each IMAGE file\n"
          "(a copy of a volume) is listed as one more drive. A disk you may not read\n"
          "is opened read-only by the system's disk service (UDisks2) once you have\n"
          "authorised it. Nothing is ever written to the volume being scanned.\n"
          "A SCANFILE (.tavrin-scan, saved by \"保存扫描结果\" or tavrin-cli scan --save)\n"
          "opens its results without scanning again.\n");
      return 0;
    }
  }
  // Images are checked before the window system is needed, so a wrong name
  // is reported even where no display can be opened. Options of the
  // toolkit (-platform NAME, -style NAME, ...) are left to it.
  static const char* kToolkitOptionsWithValue[] = {"-platform", "-platformpluginpath", "-platformtheme", "-style",
                                                   "-stylesheet", "-display", "-qwindowgeometry", "-qwindowtitle",
                                                   "-qwindowicon", "-session", "-plugin"};
  std::vector<std::string> images;
  std::string scanFile;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') {
      for (const char* opt : kToolkitOptionsWithValue)
        if (std::strcmp(argv[i], opt) == 0 || (argv[i][1] == '-' && std::strcmp(argv[i] + 1, opt) == 0)) ++i;
      continue;
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(argv[i], ec) && !std::filesystem::is_block_file(argv[i], ec)) {
      std::fprintf(stderr, "tavrin: %s: no such image file or device\n", argv[i]);
      return 2;
    }
    const std::string arg = argv[i];
    static const std::string kScanSuffix = ".tavrin-scan";
    if (arg.size() > kScanSuffix.size() && arg.compare(arg.size() - kScanSuffix.size(), kScanSuffix.size(), kScanSuffix) == 0)
      scanFile = arg;
    else
      images.emplace_back(arg);
  }

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("tavrin"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/art/tavrin.png")));
  tavrin::InstallQtTranslations();

  tavrin::Drives().AddBlockDevices();
  for (const std::string& path : images) {
    if (tavrin::Drives().FindPath(path)) continue;  // a device already listed
    if (tavrin::Drives().Add(path) == 0) {
      std::fprintf(stderr, "tavrin: %s: no drive letter left for this image\n", path.c_str());
      return 2;
    }
  }

  tavrin::CTavrinApp theApp;
  if (!scanFile.empty()) theApp.m_openScanPath = QFile::decodeName(QByteArray::fromStdString(scanFile));
  theApp.InitInstance();
  return 0;
}
