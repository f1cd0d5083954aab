#include "platform/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tavrin {

bool OutputFile::Create(const std::string& path) {
  Close();
  m_written = 0;
  m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (m_fd < 0) {
    m_error = errno;
    return false;
  }
  m_error = 0;
  return true;
}

bool OutputFile::Write(const void* data, size_t len) {
  if (m_fd < 0) return false;
  auto* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(m_fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      m_error = errno;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
    m_written += static_cast<uint64_t>(n);
  }
  return true;
}

bool OutputFile::Close() {
  if (m_fd < 0) return true;
  int r = ::close(m_fd);
  m_fd = -1;
  if (r != 0 && !m_error) m_error = errno;
  return r == 0;
}

}  // namespace tavrin
