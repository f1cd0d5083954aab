/*
 * Turns a failed drive open into a Chinese message. DriveOpenErrorText asks the system again with
 * stat and a read-only open, then DriveOpenReason maps the errno it got to a reason, telling apart
 * a root process that the system still refuses.
 */
#include "ui/wizard/open_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tavrin {

QString DriveOpenReason(int error, bool asRoot) {
  switch (error) {
    case EACCES:
    case EPERM:
      if (asRoot)
        return QStringLiteral("系统不允许读取此设备 (程序已有管理员权限; 在容器或沙盒中运行时, 需要把此设备交给容器)");
      return QStringLiteral("需要管理员权限才能读取此盘");
    case ENOENT:
    case ENXIO:
    case ENODEV: return QStringLiteral("此设备已不存在 (可能已被拔出)");
    case ENOMEDIUM: return QStringLiteral("设备中没有介质 (请插入存储卡或光盘)");
    case EBUSY: return QStringLiteral("此设备正被其他程序独占使用");
    case EIO: return QStringLiteral("读取设备时出错, 设备可能已损坏");
    // 0 means the system did open the device, so the reader failed on its contents: the fallback
    // message.
    case 0: break;
    default: return QStringLiteral("无法打开 (错误 %1)").arg(error);
  }
  return QStringLiteral("无法识别或读取此盘的内容");
}

QString DriveOpenErrorText(char letter, const std::string& path, const std::string& detail) {
  // The reader gives its reason as text; the cause is asked of the system
  // again by opening read-only, which changes nothing on the drive.
  int error = 0;
  struct stat st {};
  // stat's errno (such as ENOENT) wins; open is only tried on a path that exists.
  if (::stat(path.c_str(), &st) != 0) {
    error = errno;
  } else {
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) error = errno;
    else ::close(fd);
  }
  QString text = QStringLiteral("无法读取 %1: 分区。\n%2").arg(QChar(letter), DriveOpenReason(error, ::geteuid() == 0));
  if (!detail.empty()) text += QStringLiteral("\n(%1)").arg(QString::fromStdString(detail));
  return text;
}

}  // namespace tavrin
