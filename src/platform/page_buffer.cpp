#include "platform/page_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace tavrin {

namespace {

constexpr size_t kHugePage = size_t(2) << 20;

// A mapping of size bytes on a huge-page boundary, asked to be backed by huge
// pages and filled in at once: a 16 MiB buffer then takes 8 page faults
// instead of 4,096, which is most of a short scan's start. Null when the
// mapping fails.
void* MapAligned(size_t size) {
  const size_t length = size + kHugePage;
  void* raw = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  if (const size_t tail = start + length - (aligned + size)) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  void* p = reinterpret_cast<void*>(aligned);
  // Either may be refused (no transparent huge pages, an older kernel):
  // the buffer is then faulted in page by page as it is used.
  (void)::madvise(p, size, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  (void)::madvise(p, size, MADV_POPULATE_WRITE);
#endif
  return p;
}

}  // namespace

void PageBuffer::Reset(size_t size) {
  Release();
  if (size == 0) return;
  void* p = size >= kHugePage ? MapAligned(size)
                              : ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == nullptr || p == MAP_FAILED) {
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
