/*
 * Diagnostic text is written printf-style to the stream last set, and dropped while none is set.
 */
#include "platform/diag.h"

#include <atomic>
#include <cstdarg>

namespace tavrin {
namespace {
std::atomic<std::FILE*> g_diag{nullptr};
}

void SetDiagStream(std::FILE* f) { g_diag = f; }

void Diag(const char* fmt, ...) {
  std::FILE* f = g_diag;
  if (!f) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(f, fmt, ap);
  va_end(ap);
}

}  // namespace tavrin
