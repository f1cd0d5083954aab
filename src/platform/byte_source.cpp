/*
 * Byte sources over image files, block devices, memory and windows of other sources. FromFd checks
 * the descriptor's type, takes the size and sector size, and puts the descriptor back into
 * blocking mode. It then registers the file's identity, and the destructor unregisters it before
 * closing. FdByteSource::ReadAt repeats pread until the length is filled, the end is reached or an
 * error stops it.
 */
#include "platform/byte_source.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/target_guard.h"

namespace tavrin {

std::shared_ptr<FdByteSource> FdByteSource::Open(const std::string& path, int* error) {
  // O_NONBLOCK: a FIFO given as the source must not hang the open; it is
  // refused below like anything else that is neither a file nor a disk.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = errno;
    return nullptr;
  }
  return FromFd(fd, path, error);
}

std::shared_ptr<FdByteSource> FdByteSource::FromFd(int fd, const std::string& path, int* error) {
  // A negative descriptor is refused with EBADF; there is nothing to close.
  if (fd < 0) {
    if (error) *error = EBADF;
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    if (error) *error = errno;
    ::close(fd);
    return nullptr;
  }
  std::shared_ptr<FdByteSource> src(new FdByteSource());
  src->m_fd = fd;
  src->m_path = path;
  // Size and logical sector size come from ioctls. When either call fails, the size stays 0 or the
  // sector size stays 512.
  if (S_ISBLK(st.st_mode)) {
    src->m_isBlock = true;
    uint64_t bytes = 0;
    int ssz = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) == 0) src->m_size = bytes;
    if (::ioctl(fd, BLKSSZGET, &ssz) == 0 && ssz > 0) src->m_sectorSize = static_cast<uint32_t>(ssz);
  } else if (S_ISREG(st.st_mode)) {
    src->m_size = static_cast<uint64_t>(st.st_size);
  } else {
    if (error) *error = ENODEV;
    return nullptr;
  }
  // Once the type is checked, O_NONBLOCK is cleared so that later preads block as usual.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  src->m_stat = st;
  // The flag is set together with the registration, so the destructor undoes only a registration
  // that was made.
  src->m_registered = true;
  RegisterOpenSource(st);
  return src;
}

FdByteSource::~FdByteSource() {
  if (m_registered) UnregisterOpenSource(m_stat);
  if (m_fd >= 0) ::close(m_fd);
}

int64_t FdByteSource::ReadAt(uint64_t off, void* buf, size_t len) {
  auto* out = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(m_fd, out + done, len - done, static_cast<off_t>(off + done));
    if (n < 0) {
      // A signal only interrupts the call, so the same read is retried.
      if (errno == EINTR) continue;
      // An error after some bytes returns the partial count; an error with no bytes returns
      // -errno.
      return done > 0 ? static_cast<int64_t>(done) : -static_cast<int64_t>(errno);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t MemoryByteSource::ReadAt(uint64_t off, void* buf, size_t len) {
  // An offset at or past the end reads nothing; otherwise the count is clamped to the bytes left.
  if (off >= m_bytes.size()) return 0;
  size_t n = std::min<uint64_t>(len, m_bytes.size() - off);
  std::memcpy(buf, m_bytes.data() + off, n);
  return static_cast<int64_t>(n);
}

SliceByteSource::SliceByteSource(VolumeHandle base, uint64_t offset, uint64_t length, std::string describe)
    : m_base(std::move(base)), m_offset(offset), m_length(length), m_describe(std::move(describe)) {
  // A window that starts or ends beyond the base is cut to what the base holds.
  uint64_t size = m_base->Size();
  if (m_offset > size) m_offset = size;
  // The offset is clamped first, so size - m_offset cannot wrap. With base 1000, offset 1200 and
  // length 50, the window becomes offset 1000 and length 0.
  if (m_length > size - m_offset) m_length = size - m_offset;
}

int64_t SliceByteSource::ReadAt(uint64_t off, void* buf, size_t len) {
  if (off >= m_length) return 0;
  // off is relative to the window. With offset 4096 and length 100, a read of 20 at 90 reads 10
  // bytes at base offset 4186.
  len = static_cast<size_t>(std::min<uint64_t>(len, m_length - off));
  return m_base->ReadAt(m_offset + off, buf, len);
}

}  // namespace tavrin
