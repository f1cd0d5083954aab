// Reading a disk as the logged-in user: the system's disk service (UDisks2,
// on the system bus) opens the device read-only for us once polkit has asked
// the user (action org.freedesktop.udisks2.open-device), and hands back the
// descriptor.
#pragma once

#include <string>

#include "platform/byte_source.h"
#include "platform/device_access.h"
#include "platform/drive_table.h"

namespace tavrin {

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
// The same, giving the read-only descriptor itself (the caller's to close);
// -1 on failure.
int OpenDeviceFd(const std::string& devicePath, std::string* error, UDisksFailure* failure = nullptr,
                 bool english = false);

}  // namespace tavrin
