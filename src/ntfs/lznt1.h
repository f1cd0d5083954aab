// LZNT1, the compression of NTFS compressed files: a compression unit (16
// clusters) is stored as a row of chunks, each holding up to 4096 bytes of
// output, either as they are or as literals and back references.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/bytes.h"

namespace tavrin {

// Decompresses in into out[0, outSize). Output bytes the chunks do not
// produce are zeros (a chunk that ends short stands for 4096 bytes all the
// same, as NTFS reads it). False when a chunk is malformed: a back reference
// before its chunk's start, or a chunk cut off by the end of the input; the
// bytes decoded before it stay in out.
bool Lznt1Decompress(ByteSpan in, uint8_t* out, size_t outSize);

}  // namespace tavrin
