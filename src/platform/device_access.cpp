/*
 * Opens block devices the user may not read by running a helper program that passes back a
 * descriptor. OpenThroughHelper finds the helper, gives it one end of a socket pair at descriptor
 * 3, and waits for the single message SendDescriptor builds on the helper's side: tag 'D' with the
 * descriptor attached, or 'E' and a reason. A received descriptor is kept only if it is read-only,
 * and VolumeFromFd then wraps it.
 */
#include "platform/device_access.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

extern char** environ;

namespace tavrin {

namespace {

constexpr const char* kHelperName = "tavrin-open-device";
// The descriptor number the helper finds its socket at.
constexpr int kHelperSocket = 3;
constexpr size_t kMaxReason = 4096;

// The helper beside this program (the build tree), or in its libexec folder
// (an installed program); never a path from outside.
std::string HelperPath() {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The helper is looked up only relative to this program's resolved location; if that cannot be
  // resolved, no path is returned.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  for (const fs::path& candidate : {self.parent_path() / kHelperName,
                                    self.parent_path().parent_path() / "libexec" / "tavrin" / kHelperName}) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

}  // namespace

bool NeedsAuthorisation(const DriveInfo& drive) {
  if (drive.override || drive.isImage || ::geteuid() == 0) return false;
  struct stat st {};
  if (::stat(drive.path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
  // errno is checked only after access fails, so a failure for another reason does not call for
  // authorisation.
  return ::access(drive.path.c_str(), R_OK) != 0 && (errno == EACCES || errno == EPERM);
}

VolumeHandle VolumeFromFd(int fd, const std::string& devicePath, std::string* error) {
  int err = 0;
  VolumeHandle source = FdByteSource::FromFd(fd, devicePath, &err);
  if (!source && error) *error = devicePath + ": " + std::strerror(err);
  return source;
}

bool SendDescriptor(int socket, int fd, const std::string& why) {
  // One message: a tag byte ('D' with the descriptor, 'E' with the reason).
  std::string body = fd >= 0 ? std::string("D") : "E" + why.substr(0, kMaxReason);
  iovec iov{body.data(), body.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Room for exactly one descriptor, attached only when fd is valid, so an 'E' message carries no
  // control data.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  ssize_t n;
  // MSG_NOSIGNAL gives an error return instead of SIGPIPE when the reader is gone; success needs
  // the whole body sent.
  do n = ::sendmsg(socket, &msg, MSG_NOSIGNAL); while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(body.size());
}

VolumeHandle OpenThroughHelper(const std::string& devicePath, std::string* error) {
  auto fail = [&](const std::string& why) -> VolumeHandle {
    if (error) *error = why;
    return nullptr;
  };
  const std::string helper = HelperPath();
  if (helper.empty()) return fail(std::string("the helper ") + kHelperName + " is not installed beside this program");
  int pair[2];
  // SOCK_SEQPACKET keeps message boundaries, so one recvmsg reads exactly the helper's one
  // message.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return fail(std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy the helper keeps.
  posix_spawn_file_actions_adddup2(&actions, pair[1], kHelperSocket);
  std::vector<std::string> args{helper, devicePath};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The parent's copy of the helper's end is closed right after the spawn, so recvmsg returns 0
  // instead of waiting if the helper exits silently.
  const int spawned = ::posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pair[1]);
  if (spawned != 0) {
    ::close(pair[0]);
    return fail(helper + ": " + std::strerror(spawned));
  }
  // One byte more than the tag plus the longest reason SendDescriptor sends.
  std::vector<char> body(kMaxReason + 1);
  iovec iov{body.data(), body.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do n = ::recvmsg(pair[0], &msg, MSG_CMSG_CLOEXEC); while (n < 0 && errno == EINTR);
  ::close(pair[0]);
  int status = 0;
  // Reaps the helper once it has answered; its exit status is not used.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int fd = -1;
  // Every descriptor received is walked so that any extra ones are closed; only the first is kept.
  for (cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
    int got;
    std::memcpy(&got, CMSG_DATA(c), sizeof(int));
    if (fd < 0) fd = got; else ::close(got);
  }
  if (n <= 0) return fail(std::string(kHelperName) + " ended without an answer");
  if (body[0] != 'D' || fd < 0) {
    if (fd >= 0) ::close(fd);
    return fail(body[0] == 'E' ? std::string(body.data() + 1, static_cast<size_t>(n) - 1)
                               : std::string(kHelperName) + " sent no descriptor");
  }
  // Only reading is wanted, whatever the service or the helper did.
  const int flags = ::fcntl(fd, F_GETFL);
  // O_ACCMODE isolates the access mode, so a descriptor opened for reading and writing is refused.
  if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY) {
    ::close(fd);
    return fail("the disk service opened the device for writing");
  }
  return VolumeFromFd(fd, devicePath, error);
}

}  // namespace tavrin
