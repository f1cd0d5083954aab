// What the recognisers of the format families share: big-endian 64-bit reads,
// the character classes of box and chunk names, and a file whose length its
// first sector gives.
#pragma once

#include <cstdint>

#include "carve/recognisers.h"

namespace tavrin {

inline uint64_t Be64Or(ByteSpan s, uint64_t off) {
  return uint64_t{Be32Or(s, off)} << 32 | Be32Or(s, off + 4);
}

inline bool IsLetter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool IsBoxChar(uint8_t c) { return IsLetter(c) || (c >= '0' && c <= '9') || c == ' ' || c == '-'; }

// A file whose length is known from its first sector.
class CSizedFile : public CWalkFile {
 public:
  CSizedFile(uint64_t startSector, int32_t kind, uint64_t length) : CWalkFile(startSector, kind) {
    m_end = length;
    m_next = length;
  }

 protected:
  StepResult Step(ByteSpan) override { return kStepDrop; }
};

}  // namespace tavrin
