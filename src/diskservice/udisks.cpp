#include "diskservice/udisks.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QVariantMap>
#include <cerrno>
#include <cstring>

namespace tavrin {
namespace {

const QString kService = QStringLiteral("org.freedesktop.UDisks2");
const QString kManagerPath = QStringLiteral("/org/freedesktop/UDisks2/Manager");
const QString kManagerInterface = QStringLiteral("org.freedesktop.UDisks2.Manager");
const QString kBlockInterface = QStringLiteral("org.freedesktop.UDisks2.Block");
// The user may take a while to answer the authorisation question.
constexpr int kAuthorisationTimeoutMs = 5 * 60 * 1000;

// The object path UDisks2 gives a block device of kernel name name: letters
// and digits as they are, every other byte as "_" and two hex digits.
QString BlockObjectPath(const std::string& devicePath) {
  std::string name = devicePath.substr(devicePath.rfind('/') + 1);
  QString escaped;
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      escaped += QChar(c);
    else
      escaped += QString::asprintf("_%02x", c);
  }
  return QStringLiteral("/org/freedesktop/UDisks2/block_devices/") + escaped;
}

// The block object of a device: the service resolves the path itself where
// it can (UDisks2 2.7 and later); otherwise the object is named after the
// device's kernel name.
QString FindBlockObject(QDBusConnection& bus, const std::string& devicePath) {
  static const QMetaType kPathListType = qDBusRegisterMetaType<QList<QDBusObjectPath>>();
  (void)kPathListType;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kManagerPath, kManagerInterface,
                                                     QStringLiteral("ResolveDevice"));
  QVariantMap spec;
  spec.insert(QStringLiteral("path"), QString::fromStdString(devicePath));
  call << spec << QVariantMap();
  const QDBusMessage reply = bus.call(call, QDBus::BlockWithGui, 10000);
  if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
    const auto paths = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().first());
    if (!paths.isEmpty()) return paths.first().path();
  }
  return BlockObjectPath(devicePath);
}

}  // namespace

int OpenDeviceFd(const std::string& devicePath, std::string* error, UDisksFailure* failure, bool english) {
  auto fail = [&](UDisksFailure kind, const std::string& zh, const std::string& en) {
    if (failure) *failure = kind;
    if (error) *error = english ? en : zh;
    return -1;
  };
  if (failure) *failure = UDisksFailure::kNone;
  // QtDBus waits for the reply in an event loop of the application's; one
  // made here stays for the process, as the bus connection does.
  static int argc = 1;
  static char name[] = "tavrin";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* ownApp = nullptr;
  if (!QCoreApplication::instance()) ownApp = new QCoreApplication(argc, argv);
  (void)ownApp;
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return fail(UDisksFailure::kNoBus, "无法连接系统总线", "no system bus to reach the disk service");
  const QString object = FindBlockObject(bus, devicePath);
  QDBusMessage call = QDBusMessage::createMethodCall(kService, object, kBlockInterface, QStringLiteral("OpenDevice"));
  call << QStringLiteral("r") << QVariantMap();
  // polkit may ask the user; the reply comes after the answer.
  call.setInteractiveAuthorizationAllowed(true);
  const QDBusMessage reply = bus.call(call, QDBus::BlockWithGui, kAuthorisationTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    const QString name = reply.errorName();
    if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
        name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
      return fail(UDisksFailure::kNoService, "系统没有 UDisks2 磁盘服务", "the system has no UDisks2 disk service");
    if (name.startsWith(QLatin1String("org.freedesktop.UDisks2.Error.NotAuthorized")))
      return fail(UDisksFailure::kRefused, "没有得到授权", "not authorised");
    const std::string detail = (name + QStringLiteral(": ") + reply.errorMessage()).toStdString();
    return fail(UDisksFailure::kOther, detail, detail);
  }
  const auto descriptor = qdbus_cast<QDBusUnixFileDescriptor>(reply.arguments().first());
  if (!descriptor.isValid())
    return fail(UDisksFailure::kOther, "the disk service sent no descriptor", "the disk service sent no descriptor");
  // The message keeps its own descriptor; ours is a copy.
  const int fd = ::fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return fail(UDisksFailure::kOther, std::strerror(errno), std::strerror(errno));
  // Only reading is wanted, whatever the service did.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY) {
    ::close(fd);
    return fail(UDisksFailure::kNotReadOnly, "the disk service opened the device for writing",
                "the disk service opened the device for writing");
  }
  return fd;
}

VolumeHandle OpenThroughUDisks(const std::string& devicePath, std::string* error, UDisksFailure* failure,
                               bool english) {
  const int fd = OpenDeviceFd(devicePath, error, failure, english);
  if (fd < 0) return nullptr;
  VolumeHandle source = VolumeFromFd(fd, devicePath, error);
  if (!source && failure) *failure = UDisksFailure::kOther;
  return source;
}

}  // namespace tavrin
