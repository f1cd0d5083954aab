#include "ntfs/lznt1.h"

#include <algorithm>
#include <cstring>

namespace tavrin {

namespace {
constexpr size_t kChunkOut = 4096;
constexpr uint16_t kChunkCompressed = 0x8000;
}  // namespace

bool Lznt1Decompress(ByteSpan in, uint8_t* out, size_t outSize) {
  size_t ip = 0, op = 0;
  bool ok = true;
  while (op < outSize && ip + 2 <= in.size()) {
    uint16_t h = static_cast<uint16_t>(in[ip] | (in[ip + 1] << 8));
    if (h == 0) break;  // end of the compressed data
    ip += 2;
    const size_t chunkLen = (h & 0x0FFFu) + 1;
    if (chunkLen > in.size() - ip) {
      ok = false;
      break;
    }
    const size_t chunkEnd = ip + chunkLen;
    const size_t outStart = op, outEnd = std::min(op + kChunkOut, outSize);
    if (!(h & kChunkCompressed)) {
      size_t k = std::min(chunkLen, outEnd - op);
      std::memcpy(out + op, in.data() + ip, k);
      op += k;
    } else {
      while (ip < chunkEnd && op < outEnd && ok) {
        uint8_t flags = in[ip++];
        for (int bit = 0; bit < 8 && ip < chunkEnd && op < outEnd; ++bit, flags >>= 1) {
          if (!(flags & 1)) {
            out[op++] = in[ip++];
            continue;
          }
          if (chunkEnd - ip < 2) {
            ok = false;
            break;
          }
          uint16_t t = static_cast<uint16_t>(in[ip] | (in[ip + 1] << 8));
          ip += 2;
          // The split between offset and length bits moves as the chunk's
          // output grows: offsets need more bits further in.
          const size_t pos = op - outStart;
          unsigned lg = 0;
          for (size_t i = pos == 0 ? 0 : pos - 1; i >= 0x10; i >>= 1) ++lg;
          const size_t back = (t >> (12 - lg)) + 1u;
          const size_t len = (t & (0x0FFFu >> lg)) + 3u;
          if (back > pos) {
            ok = false;
            break;
          }
          // Byte by byte: a reference may overlap the bytes it produces.
          for (size_t k = 0; k < len && op < outEnd; ++k, ++op) out[op] = out[op - back];
        }
      }
      if (!ok) break;
    }
    // A chunk that produced less still stands for its 4096 bytes.
    std::memset(out + op, 0, outEnd - op);
    op = outEnd;
    ip = chunkEnd;
  }
  if (op < outSize) std::memset(out + op, 0, outSize - op);
  return ok;
}

}  // namespace tavrin
