// A large scratch buffer mapped with its pages populated in one call. The
// scan buffers are tens of megabytes: faulting them in page by page, and
// zero-filling them first as a std::vector does, costs more than reading
// into them on some virtual machines.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin {

class PageBuffer {
 public:
  PageBuffer() = default;
  explicit PageBuffer(size_t size) { Reset(size); }
  ~PageBuffer() { Release(); }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  // Maps size bytes (contents unspecified; fresh mappings read as zeros).
  void Reset(size_t size);
  void Release();
  uint8_t* data() const { return m_data; }
  size_t size() const { return m_size; }

 private:
  uint8_t* m_data = nullptr;
  size_t m_size = 0;
  bool m_mapped = false;
};

}  // namespace tavrin
