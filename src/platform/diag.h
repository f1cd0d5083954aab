// Diagnostic lines of the low-level readers. Users never see them; the command
// line shows them with --verbose. They go to a chosen stream (none by default)
// so that they can never mix into a JSON document on standard output.
#pragma once

#include <cstdio>

namespace tavrin {

void SetDiagStream(std::FILE* f);
void Diag(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tavrin
