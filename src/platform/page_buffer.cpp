#include "platform/page_buffer.h"

#include <sys/mman.h>

#include <new>

namespace tavrin {

void PageBuffer::Reset(size_t size) {
  Release();
  if (size == 0) return;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) {
    // Fall back to the heap: slower to fault in, but the same buffer.
    m_data = new uint8_t[size];
    m_mapped = false;
  } else {
    m_data = static_cast<uint8_t*>(p);
    m_mapped = true;
  }
  m_size = size;
}

void PageBuffer::Release() {
  if (!m_data) return;
  if (m_mapped)
    ::munmap(m_data, m_size);
  else
    delete[] m_data;
  m_data = nullptr;
  m_size = 0;
}

}  // namespace tavrin
