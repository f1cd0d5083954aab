// tavrin-open-device DEVICE: asks the system's disk service to open DEVICE
// read-only for the user running it (polkit may ask for a password) and
// hands the descriptor, or the reason there is none, to the program that
// started it, over the socket at descriptor 3. tavrin-cli runs it, so that
// the command line itself needs no D-Bus library.
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstdio>
#include <string>

#include "diskservice/udisks.h"
#include "platform/device_access.h"

int main(int argc, char** argv) {
  struct stat st {};
  if (argc != 2 || ::fstat(3, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    std::fprintf(stderr, "tavrin-open-device: run by tavrin-cli for a disk the user may not read\n");
    return 2;
  }
  QCoreApplication app(argc, argv);
  std::string why;
  const int fd = tavrin::OpenDeviceFd(argv[1], &why, nullptr, true);
  const bool sent = tavrin::SendDescriptor(3, fd, why);
  if (fd >= 0) ::close(fd);
  return sent && fd >= 0 ? 0 : 1;
}
