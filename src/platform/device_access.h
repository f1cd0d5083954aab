// Disks the user may not read directly: whether one needs the system's disk
// service, and passing the read-only descriptor that service hands out from
// the small helper program that asks it (tavrin-open-device, which links the
// D-Bus library) back to the program that reads the disk.
#pragma once

#include <string>

#include "platform/byte_source.h"
#include "platform/drive_table.h"

namespace tavrin {

// Whether a drive must be opened through the disk service: the program does
// not run as root, the drive is a block device, and opening it directly is
// refused for lack of rights.
bool NeedsAuthorisation(const DriveInfo& drive);

// The scan's handle for a descriptor opened elsewhere: takes over fd.
VolumeHandle VolumeFromFd(int fd, const std::string& devicePath, std::string* error);

// The helper's side: sends a descriptor (fd >= 0) or, with fd < 0, the reason
// there is none, over the socket the reader gave it.
bool SendDescriptor(int socket, int fd, const std::string& why);

// The reader's side: runs the helper program beside this one for
// devicePath and takes the read-only descriptor it sends. Null with the
// helper's reason in *error when there is none (no helper, no service,
// refused).
VolumeHandle OpenThroughHelper(const std::string& devicePath, std::string* error);

}  // namespace tavrin
