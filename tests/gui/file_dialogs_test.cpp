// The program's file choosers never open a file to tell its type: typing
// /proc, where reads of /proc/kmsg block, must not hang the program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "common/fixtures.h"
#include "ui/controls/file_dialogs.h"

namespace tavrin {
namespace {

// Ends the test program when the interface thread stops answering: a hang
// is a failure, not a test that never ends.
class Watchdog {
 public:
  explicit Watchdog(int seconds) {
    m_thread = std::thread([this, seconds] {
      for (int i = 0; i < seconds * 10 && !m_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!m_done) {
        std::fprintf(stderr, "file dialog hung\n");
        std::_Exit(3);
      }
    });
  }
  ~Watchdog() {
    m_done = true;
    m_thread.join();
  }

 private:
  std::atomic<bool> m_done{false};
  std::thread m_thread;
};

// Names of the files of dir that were opened since the watch began.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& dir) {
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd >= 0) inotify_add_watch(m_fd, dir.c_str(), IN_OPEN | IN_ACCESS);
  }
  ~OpenWatch() {
    if (m_fd >= 0) ::close(m_fd);
  }
  bool Ok() const { return m_fd >= 0; }
  std::set<std::string> Opened() {
    std::set<std::string> names;
    alignas(inotify_event) char buf[8192];
    for (;;) {
      const ssize_t n = ::read(m_fd, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n;) {
        auto* e = reinterpret_cast<inotify_event*>(buf + i);
        if (e->len > 0) names.insert(e->name);
        i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return names;
  }

 private:
  int m_fd = -1;
};

// A folder with files whose type only their bytes would tell, as /proc/kmsg
// (whose reads block) is one.
std::string FolderOfNamelessTypes() {
  const std::string dir = test::TempDir("file-dialogs");
  for (const char* name : {"kmsg", "kcore", "notes.txt"}) {
    std::ofstream out(dir + "/" + name);
    out << "%PDF-1.4 some bytes\n";
  }
  return dir;
}

TEST(FileDialogs, NameOnlyProviderOpensNoFile) {
  const std::string dir = FolderOfNamelessTypes();
  OpenWatch watch(dir);
  ASSERT_TRUE(watch.Ok());
  CNameOnlyIconProvider provider;
  for (const char* name : {"kmsg", "kcore", "notes.txt"}) {
    const QFileInfo info(QString::fromStdString(dir + "/" + name));
    EXPECT_FALSE(provider.type(info).isEmpty());
    EXPECT_FALSE(provider.icon(info).isNull());
  }
  EXPECT_EQ(provider.type(QFileInfo(QString::fromStdString(dir))),
            QCoreApplication::translate("QAbstractFileIconProvider", "Folder"));
  EXPECT_EQ(watch.Opened(), std::set<std::string>{});
}

TEST(FileDialogs, SaveDialogListsAFolderWithoutOpeningItsFiles) {
  // Typing a folder's path, as a user typing /proc does: names, sizes,
  // types and icons are shown, and no file is opened.
  const std::string dir = FolderOfNamelessTypes();
  OpenWatch watch(dir);
  ASSERT_TRUE(watch.Ok());
  Watchdog dog(60);
  QFileDialog dialog(nullptr, QStringLiteral("save"));
  MakeDialogSafe(dialog);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setViewMode(QFileDialog::Detail);
  dialog.show();
  auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  ASSERT_TRUE(edit);
  QTest::keyClicks(edit, QString::fromStdString(dir + "/k"));
  QTest::qWait(1000);
  dialog.setDirectory(QString::fromStdString(dir));
  QTest::qWait(1000);
  for (QTreeView* view : dialog.findChildren<QTreeView*>()) view->grab();
  QTest::qWait(500);
  dialog.reject();
  EXPECT_EQ(watch.Opened(), std::set<std::string>{});
}

}  // namespace
}  // namespace tavrin
