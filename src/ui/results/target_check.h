// Checks of a place chosen to receive recovered files, made before anything
// is written: a folder the user may not write, a read-only mount, a file
// system that lives only in memory or is made up by the kernel (/proc, /sys,
// /dev), a device node given as a file name. Texts in Chinese, for the
// window; no Qt here.
#pragma once

#include <string>

namespace tavrin {

struct TargetVerdict {
  enum Kind { kOk, kWarn, kRefuse };
  Kind kind = kOk;
  std::string text;  // why refused, or what to know before going on
  std::string fsType;  // the file system of the folder, as the mount table names it
};

// What a file system type (as /proc/self/mountinfo names it) means for a
// target: refused (kernel-made or RAM-only and lost at reboot), a warning
// (tmpfs: lost at reboot), or fine.
TargetVerdict VerdictForFsType(const std::string& fsType);

// The file system type of the mount holding path (by its device number in
// the mount table), empty when it cannot be told.
std::string FsTypeOf(const std::string& path);

// A folder to write recovered files into: it exists, is a folder, may be
// written by this process, and is on a file system that keeps files.
TargetVerdict CheckTargetFolder(const std::string& folder);
// A path to save one file as: not a device or other special file, and its
// folder passes CheckTargetFolder.
TargetVerdict CheckTargetFile(const std::string& path);

// The reason of an errno in Chinese ("没有写入权限", "磁盘已满"), with the
// system's text for the rarer ones.
std::string ErrnoText(int error);

}  // namespace tavrin
