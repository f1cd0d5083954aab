// The read-only byte source that stands for a volume handle: positioned reads
// at 64-bit offsets, the size and the sector size. Engines never own the
// device; they hold a shared pointer to one of these. Tests hand in memory or
// fault-injecting sources through the same interface.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavrin {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to len bytes at off. Returns the count read (short only at the
  // end of the source), or -errno when the device failed.
  virtual int64_t ReadAt(uint64_t off, void* buf, size_t len) = 0;
  virtual uint64_t Size() const = 0;
  virtual uint32_t SectorSize() const = 0;
  virtual std::string Describe() const = 0;

  // Convenience: true only when exactly len bytes came back.
  bool ReadExact(uint64_t off, void* buf, size_t len) {
    return ReadAt(off, buf, len) == static_cast<int64_t>(len);
  }
};

using VolumeHandle = std::shared_ptr<ByteSource>;

// A block device or image file opened with O_RDONLY. Nothing in the program
// opens a scanned volume any other way.
class FdByteSource : public ByteSource {
 public:
  // Returns null and sets *error (errno) when the path cannot be opened.
  static std::shared_ptr<FdByteSource> Open(const std::string& path, int* error);
  // Takes over fd, a read-only descriptor opened elsewhere (as UDisks2 hands
  // one out); path names it in messages. Closes fd and returns null (with
  // *error) when it is no block device or regular file.
  static std::shared_ptr<FdByteSource> FromFd(int fd, const std::string& path, int* error);
  ~FdByteSource() override;
  int64_t ReadAt(uint64_t off, void* buf, size_t len) override;
  uint64_t Size() const override { return m_size; }
  uint32_t SectorSize() const override { return m_sectorSize; }
  std::string Describe() const override { return m_path; }
  int Fd() const { return m_fd; }
  bool IsBlockDevice() const { return m_isBlock; }

 private:
  FdByteSource() = default;
  int m_fd = -1;
  uint64_t m_size = 0;
  uint32_t m_sectorSize = 512;
  bool m_isBlock = false;
  bool m_registered = false;  // its identity is refused as a write target while open
  struct stat m_stat {};
  std::string m_path;
};

// Bytes in memory, for tests and fuzzing.
class MemoryByteSource : public ByteSource {
 public:
  explicit MemoryByteSource(std::vector<uint8_t> bytes, uint32_t sectorSize = 512)
      : m_bytes(std::move(bytes)), m_sectorSize(sectorSize) {}
  int64_t ReadAt(uint64_t off, void* buf, size_t len) override;
  uint64_t Size() const override { return m_bytes.size(); }
  uint32_t SectorSize() const override { return m_sectorSize; }
  std::string Describe() const override { return "<memory>"; }
  std::vector<uint8_t>& Bytes() { return m_bytes; }

 private:
  std::vector<uint8_t> m_bytes;
  uint32_t m_sectorSize;
};

// A window [offset, offset + length) of another source: one partition of a
// disk or disk image. Reads never reach past the window's end, whatever the
// volume inside claims about its own size.
class SliceByteSource : public ByteSource {
 public:
  SliceByteSource(VolumeHandle base, uint64_t offset, uint64_t length, std::string describe);
  int64_t ReadAt(uint64_t off, void* buf, size_t len) override;
  uint64_t Size() const override { return m_length; }
  uint32_t SectorSize() const override { return m_base->SectorSize(); }
  std::string Describe() const override { return m_describe; }
  const VolumeHandle& Base() const { return m_base; }
  uint64_t Offset() const { return m_offset; }

 private:
  VolumeHandle m_base;
  uint64_t m_offset;
  uint64_t m_length;
  std::string m_describe;
};

}  // namespace tavrin
