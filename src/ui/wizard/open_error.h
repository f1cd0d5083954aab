// Why a drive could not be opened, in Chinese and with its cause: a device
// the system (or a container) forbids even to root is not blamed on missing
// administrator rights.
#pragma once

#include <QString>
#include <string>

namespace tavrin {

// The reason for an errno met opening a drive; asRoot: the program runs
// with root rights.
QString DriveOpenReason(int error, bool asRoot);

// The message when drive `letter` at `path` could not be opened; detail is
// the reader's own text, kept on a line of its own for a report.
QString DriveOpenErrorText(char letter, const std::string& path, const std::string& detail);

}  // namespace tavrin
