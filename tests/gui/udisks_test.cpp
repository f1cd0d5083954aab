// Opening a disk as a user through the disk service: a stand-in UDisks2 on
// a private bus answers OpenDevice with a descriptor of a fixture image, or
// refuses, or is not there; the drive dialog then scans or explains.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>
#include <fstream>
#include <mutex>
#include <vector>

#include "ui/wizard/wizard_state.h"
#include "common/fixtures.h"
#include "gui_helpers.h"
#include "platform/drive_table.h"
#include "ui/wizard/progress_dlg.h"
#include "ui/wizard/select_dlg.h"
#include "diskservice/udisks.h"

namespace tavrin {
namespace {

// What the stand-in does with OpenDevice.
enum class Answer { kGrant, kRefuse, kGrantWritable };

class StandInUDisks : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    calls.push_back(message.member() + QLatin1Char(' ') + message.path());
    if (message.member() == QLatin1String("ResolveDevice")) {
      const QVariantMap spec = qdbus_cast<QVariantMap>(message.arguments().value(0));
      resolved.push_back(spec.value(QStringLiteral("path")).toString());
      QList<QDBusObjectPath> paths{QDBusObjectPath(QStringLiteral("/org/freedesktop/UDisks2/block_devices/sdz1"))};
      connection.send(message.createReply(QVariant::fromValue(paths)));
      return true;
    }
    if (message.member() == QLatin1String("OpenDevice")) {
      modes.push_back(message.arguments().value(0).toString());
      if (answer == Answer::kRefuse) {
        connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.UDisks2.Error.NotAuthorizedDismissed"),
                                                 QStringLiteral("Not authorized to perform operation")));
        return true;
      }
      const int fd = ::open(file.c_str(), (answer == Answer::kGrantWritable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
      QDBusUnixFileDescriptor descriptor(fd);  // keeps a copy of its own
      ::close(fd);
      connection.send(message.createReply(QVariant::fromValue(descriptor)));
      return true;
    }
    return false;
  }

  Answer answer = Answer::kGrant;
  std::string file;
  std::vector<QString> calls, resolved, modes;

 private:
  std::mutex m_mutex;
};

// One private bus for the whole suite, standing in for the system bus: the
// program's connection to it is made once per process.
class UDisksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A bus any user may talk on, as the system bus is: the command-line
    // test runs the program as another user.
    const std::string config = test::TempDir("udisks-bus") + "/bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                             "<auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    s_daemon = new QProcess;
    s_daemon->start(QStringLiteral("dbus-daemon"),
                    {QStringLiteral("--config-file=") + QString::fromStdString(config), QStringLiteral("--nofork"),
                     QStringLiteral("--print-address=1")});
    if (!s_daemon->waitForStarted(5000) || !s_daemon->waitForReadyRead(5000)) return;
    s_address = QString::fromUtf8(s_daemon->readLine()).trimmed();
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", s_address.toUtf8());
    qDBusRegisterMetaType<QList<QDBusObjectPath>>();
    s_service = new StandInUDisks;
    QDBusConnection bus = QDBusConnection::connectToBus(s_address, QStringLiteral("udisks-stand-in"));
    bus.registerVirtualObject(QStringLiteral("/org/freedesktop/UDisks2"), s_service, QDBusConnection::SubPath);
  }
  static void TearDownTestSuite() {
    QDBusConnection::disconnectFromBus(QStringLiteral("udisks-stand-in"));
    if (s_daemon) {
      s_daemon->kill();
      s_daemon->waitForFinished(5000);
    }
    delete s_daemon;
    s_daemon = nullptr;
  }
  void SetUp() override {
    if (s_address.isEmpty()) GTEST_SKIP() << "no dbus-daemon";
    CurrentScan().reset();
    Drives().Clear();
    g_driveLetter = 0;
    g_recoveryMode = kModeDeleted;
    s_service->calls.clear();
    s_service->resolved.clear();
    s_service->modes.clear();
    s_service->file = test::Fixture("ntfs/ntfs-basic.img");
    // A disk the user may not open: its path does not even exist here, so
    // only the service's descriptor can be read.
    Drives().Add("/dev/tavrin-test-sdz1", 'C');
  }
  void TearDown() override {
    Drives().Clear();
    CurrentScan().reset();
  }
  static void SetServiceRegistered(bool on) {
    QDBusConnection bus(QStringLiteral("udisks-stand-in"));
    if (on)
      bus.registerService(QStringLiteral("org.freedesktop.UDisks2"));
    else
      bus.unregisterService(QStringLiteral("org.freedesktop.UDisks2"));
  }
  // Chooses the disk in the drive dialog as a user without rights.
  bool ChooseDisk(CSelectDlg& dlg) {
    dlg.m_needsAuthorisation = [](const DriveInfo&) { return true; };
    dlg.show();
    dlg.DriveList()->selectRow(0);
    QTest::mouseClick(dlg.NextButton(), Qt::LeftButton);
    return dlg.result() == QDialog::Accepted && !dlg.isVisible();
  }

  static QProcess* s_daemon;
  static QString s_address;
  static StandInUDisks* s_service;
};
QProcess* UDisksTest::s_daemon = nullptr;
QString UDisksTest::s_address;
StandInUDisks* UDisksTest::s_service = nullptr;

TEST_F(UDisksTest, GrantedDescriptorIsScanned) {
  SetServiceRegistered(true);
  s_service->answer = Answer::kGrant;
  test::MessageRecorder boxes;
  CSelectDlg dlg;
  ASSERT_TRUE(ChooseDisk(dlg));
  EXPECT_TRUE(boxes.texts.empty());
  EXPECT_EQ(g_driveLetter, 'C');
  EXPECT_EQ(s_service->resolved, std::vector<QString>{QStringLiteral("/dev/tavrin-test-sdz1")});
  EXPECT_EQ(s_service->modes, std::vector<QString>{QStringLiteral("r")});
  ASSERT_FALSE(s_service->calls.empty());
  EXPECT_EQ(s_service->calls.back().toStdString(), "OpenDevice /org/freedesktop/UDisks2/block_devices/sdz1");

  // The scan reads the volume through that descriptor.
  CProgressDlg progress;
  EXPECT_EQ(progress.exec(), QDialog::Accepted);
  progress.JoinScan();
  ASSERT_TRUE(CurrentScan());
  EXPECT_TRUE(CurrentScan()->m_error.empty()) << CurrentScan()->m_error;
  EXPECT_EQ(CurrentScan()->m_resultKind, kResultNtfs);
  EXPECT_FALSE(CurrentScan()->Files().empty());
}

TEST_F(UDisksTest, RefusedAbsentOrWritableStaysInTheDialog) {
  const std::string scratch = test::TempDir("udisks-scratch") + "/disk.img";
  std::ofstream(scratch) << std::string(1 << 20, '\0');
  const struct {
    const char* name;
    bool registered;
    Answer answer;
  } cases[] = {
      {"refused", true, Answer::kRefuse},
      {"no service", false, Answer::kGrant},
      {"opened for writing", true, Answer::kGrantWritable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetServiceRegistered(c.registered);
    s_service->answer = c.answer;
    if (c.answer == Answer::kGrantWritable) s_service->file = scratch;
    test::MessageRecorder boxes;
    CSelectDlg dlg;
    EXPECT_FALSE(ChooseDisk(dlg));
    EXPECT_TRUE(dlg.isVisible());
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_TRUE(boxes.texts[0].startsWith(kNeedAdminText)) << boxes.texts[0].toStdString();
    EXPECT_EQ(g_driveLetter, 0);
    EXPECT_FALSE(Drives().Find('C')->override);
  }
}

// The command line run as a user who may not read the disk (a read-only
// loop device over the fixture) asks the service too, and scans what it
// sends; without the service it says so and fails.
TEST_F(UDisksTest, CommandLineAsAUserAsksTheServiceToo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a loop device and run as another user";
  std::string loop, err;
  if (test::RunCommand({"losetup", "-f", "--show", "-r", s_service->file}, &loop, &err) != 0)
    GTEST_SKIP() << "no loop device: " << err;
  while (!loop.empty() && loop.back() == '\n') loop.pop_back();
  struct Cleanup {
    std::string device;
    ~Cleanup() {
      std::string out, err;
      test::RunCommand({"losetup", "-d", device}, &out, &err);
    }
  } cleanup{loop};
  // As nobody, with the private bus standing in for the system bus. The
  // stand-in answers on this thread: events are served while it runs.
  auto runAsUser = [&](std::string* out, std::string* errText) {
    QProcess cli;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), s_address);
    env.insert(QStringLiteral("HOME"), QStringLiteral("/nonexistent"));
    cli.setProcessEnvironment(env);
    cli.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                          QStringLiteral("--clear-groups"), QStringLiteral(TAVRIN_CLI_PATH),
                                          QStringLiteral("scan"), QStringLiteral("--json"),
                                          QString::fromStdString(loop)});
    for (int i = 0; i < 1200 && !cli.waitForFinished(50); ++i) QCoreApplication::processEvents();
    *out = cli.readAllStandardOutput().toStdString();
    *errText = cli.readAllStandardError().toStdString();
    return cli.exitStatus() == QProcess::NormalExit ? cli.exitCode() : -1;
  };
  SetServiceRegistered(true);
  s_service->answer = Answer::kGrant;
  std::string out;
  ASSERT_EQ(runAsUser(&out, &err), 0) << err;
  EXPECT_NE(err.find("asking the disk service"), std::string::npos) << err;
  EXPECT_EQ(s_service->resolved, std::vector<QString>{QString::fromStdString(loop)});
  EXPECT_EQ(s_service->modes, std::vector<QString>{QStringLiteral("r")});
  const test::Json listing = test::ParseJson(out);
  EXPECT_EQ(listing["filesystem"].str, "NTFS");
  EXPECT_FALSE(listing["files"].arr.empty());

  SetServiceRegistered(false);
  EXPECT_EQ(runAsUser(&out, &err), 1);
  EXPECT_NE(err.find("the system has no UDisks2 disk service"), std::string::npos) << err;
}

TEST(DeviceAccess, RootAndImagesNeedNoAuthorisation) {
  DriveInfo image;
  image.path = "/nonexistent.img";
  image.isImage = true;
  EXPECT_FALSE(NeedsAuthorisation(image));
  DriveInfo disk;
  disk.path = "/dev/null";  // readable, and no block device
  EXPECT_FALSE(NeedsAuthorisation(disk));
  // A descriptor of something that is no volume is refused and closed.
  std::string error;
  EXPECT_FALSE(VolumeFromFd(::open("/dev/null", O_RDONLY | O_CLOEXEC), "/dev/null", &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace tavrin
