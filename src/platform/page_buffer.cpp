#include "platform/page_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace tavrin {

namespace {

// A mapping of size bytes filled in at once: one call instead of a page
// fault for each of its pages, which is most of a short scan's start. Not
// asked for huge pages: where none is free the kernel compacts memory to
// make them, which has cost a tenth of a second for 16 MiB.
void* MapPopulated(size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

void PageBuffer::Reset(size_t size) {
  Release();
  if (size == 0) return;
  void* p = MapPopulated(size);
  if (p == nullptr) {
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
