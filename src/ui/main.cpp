// tavrin [IMAGE...]: the desktop wizard. Image files named on the command
// line join the drive table as drives of their own after the machine's disks.
#include <QApplication>
#include <QIcon>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/drive_table.h"
#include "ui/wizard/tavrin_app.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf(
          "Usage: tavrin [IMAGE...]\n"
          "Finds deleted and lost files on a disk volume and copies them elsewhere.\n"
          "Disks and partitions of this machine are listed as drives; each IMAGE file\n"
          "(a copy of a volume) is listed as one more drive. Reading a disk device\n"
          "needs root rights. Nothing is ever written to the volume being scanned.\n");
      return 0;
    }
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("tavrin"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/art/tavrin.png")));

  tavrin::Drives().AddBlockDevices();
  const QStringList args = QApplication::arguments();
  for (int i = 1; i < args.size(); ++i) {
    const std::string path = args[i].toStdString();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      std::fprintf(stderr, "tavrin: %s: no such file\n", path.c_str());
      return 2;
    }
    if (tavrin::Drives().Add(path) == 0) {
      std::fprintf(stderr, "tavrin: %s: no drive letter left for this image\n", path.c_str());
      return 2;
    }
  }

  tavrin::CTavrinApp theApp;
  theApp.InitInstance();
  return 0;
}
