/*
 * Checks a place chosen for recovered files before anything is written. CheckTargetFile refuses
 * special files and hands the containing folder to CheckTargetFolder. That check stats the folder,
 * asks FsTypeOf for the mount's file system type, lets VerdictForFsType refuse or warn by that
 * type, and then tests write access. ErrnoText turns errno values into the Chinese reasons the
 * verdicts carry.
 */
#include "ui/results/target_check.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tavrin {

// EACCES and EPERM share one reason, and so do EMFILE and ENFILE; 0 gets "unknown cause"; any
// other code falls through to the system's own text after a prefix.
std::string ErrnoText(int error) {
  switch (error) {
    case EACCES:
    case EPERM: return "没有写入权限";
    case EROFS: return "此盘是只读的";
    case ENOSPC: return "磁盘已满";
    case EDQUOT: return "超出了磁盘配额";
    case ENAMETOOLONG: return "文件名太长";
    case ENOENT: return "文件夹不存在";
    case ENOTDIR: return "路径中有一项不是文件夹";
    case EIO: return "读写错误";
    case EEXIST: return "已有同名的文件";
    case ELOOP: return "路径是一个链接";
    case EFBIG: return "文件太大, 此盘的文件系统存不下";
    case EMFILE:
    case ENFILE: return "打开的文件太多";
    case 0: return "未知原因";
    default: break;
  }
  return std::string("系统错误: ") + std::strerror(error);
}

TargetVerdict VerdictForFsType(const std::string& t) {
  TargetVerdict v;
  v.fsType = t;
  // Made up by the kernel: nothing written there is a file.
  static const char* const kKernel[] = {"proc",   "sysfs",     "devpts",   "cgroup", "cgroup2",  "debugfs",
                                        "tracefs", "securityfs", "pstore", "bpf",    "configfs", "mqueue",
                                        "fusectl", "efivarfs",  "binfmt_misc", "autofs", "nsfs", "rpc_pipefs",
                                        "hugetlbfs", "selinuxfs"};
  // Exact matches only: an empty type (FsTypeOf could not tell) matches nothing here and ends as
  // kOk.
  for (const char* k : kKernel)
    if (t == k) {
      v.kind = TargetVerdict::kRefuse;
      v.text = "此文件夹由系统内核生成 (" + t + "), 不能保存文件, 请选择另外一个盘上的文件夹";
      return v;
    }
  if (t == "devtmpfs" || t == "ramfs") {
    v.kind = TargetVerdict::kRefuse;
    v.text = "此文件夹在内存中 (" + t + "), 重启后会丢失, 请选择另外一个盘上的文件夹";
    return v;
  }
  if (t == "tmpfs") {
    v.kind = TargetVerdict::kWarn;
    v.text = "此文件夹在内存中 (tmpfs), 关机或重启后文件会丢失, 也会占用内存。";
  }
  return v;
}

std::string FsTypeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  std::ifstream in("/proc/self/mountinfo");
  std::string line, found;
  // The device number is written major:minor, e.g. major 8 and minor 1 give "8:1", the form of
  // mountinfo's third field.
  const std::string want = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw": the
  // third field is the device, the type follows " - ". Later mounts of one
  // device are as good as earlier ones: the type is the device's.
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, dev;
    // Lines with fewer than three fields, or of another device, are skipped.
    if (!(f >> id >> parent >> dev) || dev != want) continue;
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    rest >> found;
    // The first matching line with a type after " - " ends the search; no such line leaves the
    // result empty.
    if (!found.empty()) break;
  }
  return found;
}

TargetVerdict CheckTargetFolder(const std::string& folder) {
  TargetVerdict v;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    v.kind = TargetVerdict::kRefuse;
    v.text = "无法使用此文件夹: " + ErrnoText(errno);
    return v;
  }
  if (!S_ISDIR(st.st_mode)) {
    v.kind = TargetVerdict::kRefuse;
    v.text = "这不是一个文件夹";
    return v;
  }
  // The folder's verdict becomes the type's, so a tmpfs warning is still returned when the folder
  // is writable.
  v = VerdictForFsType(FsTypeOf(folder));
  if (v.kind == TargetVerdict::kRefuse) return v;
  // Creating a file inside needs both write and search access; errno is copied at once, before
  // building the text can change it.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    const int error = errno;
    // A fresh verdict: any warning text is dropped and only the type is kept.
    TargetVerdict no;
    no.kind = TargetVerdict::kRefuse;
    no.fsType = v.fsType;
    no.text = "不能写入此文件夹: " + ErrnoText(error) + ", 请选择另外一个文件夹";
    return no;
  }
  return v;
}

TargetVerdict CheckTargetFile(const std::string& path) {
  struct stat st {};
  // A path that does not exist yet passes: only an existing entry that is not a regular file is
  // refused.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    TargetVerdict v;
    v.kind = TargetVerdict::kRefuse;
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))
      v.text = "这是一个设备, 不是文件: 保存到这里会覆盖设备上的数据, 请在另外一个盘上选择文件名";
    else if (S_ISDIR(st.st_mode))
      v.text = "这是一个文件夹, 请给出文件名";
    else
      v.text = "这是一个特殊文件 (管道或套接字), 不能保存到这里";
    return v;
  }
  const size_t slash = path.find_last_of('/');
  // "name" gives ".", "/name" gives "/", "/a/b" gives "/a".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return CheckTargetFolder(folder);
}

}  // namespace tavrin
