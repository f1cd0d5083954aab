// A recovered file on the target: created anew (replacing a regular file of
// that name), never through a symbolic link, written in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavrin {

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { Close(); }

  // False (errno in Error()) when the file cannot be created.
  bool Create(const std::string& path);
  // False when the target refused the bytes (disk full, I/O error).
  bool Write(const void* data, size_t len);
  bool Close();
  int Error() const { return m_error; }
  uint64_t Written() const { return m_written; }

 private:
  int m_fd = -1;
  int m_error = 0;
  uint64_t m_written = 0;
};

}  // namespace tavrin
