// Reading a disk as the logged-in user: the system's disk service (UDisks2,
// on the system bus) opens the device read-only for us once polkit has asked
// the user (action org.freedesktop.udisks2.open-device), and hands back the
// descriptor.
#pragma once

#include <string>

#include "platform/byte_source.h"
#include "platform/drive_table.h"

namespace tavrin {

// Whether a drive must be opened through the disk service: the program does
// not run as root, the drive is a block device, and opening it directly is
// refused for lack of rights.
bool NeedsAuthorisation(const DriveInfo& drive);

// Why the disk service gave no descriptor.
enum class UDisksFailure {
  kNone,
  kNoBus,        // no system bus to reach
  kNoService,    // the bus has no UDisks2
  kRefused,      // the user (or polkit) did not authorise it
  kNotReadOnly,  // the descriptor came back writable: not taken
  kOther,        // the service's own error, in the text
};

// Opens devicePath read-only through UDisks2 (Block.OpenDevice with mode
// "r"), waiting for the user's answer to the authorisation question while
// the window keeps painting (a program without a Qt application, as the
// command line, gets one for the call). Null when the service is absent, the
// device unknown to it, or the user refused: *failure says which and *error
// gives the detail, in Chinese for the window (English with english = true).
VolumeHandle OpenThroughUDisks(const std::string& devicePath, std::string* error,
                               UDisksFailure* failure = nullptr, bool english = false);

// The scan's handle for a descriptor opened elsewhere: takes over fd.
VolumeHandle VolumeFromFd(int fd, const std::string& devicePath, std::string* error);

}  // namespace tavrin
