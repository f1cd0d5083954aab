// A video too large to send whole goes to the helper as its head and its
// tail with the file's true size, so an index written at the end (as phones
// and cameras do) is still found. Shared by the window, which frames the
// parts, and the helper, which checks every field before it believes one.
//
// The framing: "TPS1", then four little-endian 64-bit numbers (the file's
// size, the head's length, where the tail starts, the tail's length), then
// the head's bytes, then the tail's. The tail ends the file; the head starts
// it and stops before the tail.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "preview/answer.h"

namespace tavrin::preview {

inline constexpr char kPartsMagic[4] = {'T', 'P', 'S', '1'};
inline constexpr size_t kPartsHeaderSize = 36;
// No disk holds a file this large; a size past it is a lie.
inline constexpr uint64_t kMaxPartsFileSize = uint64_t(1) << 50;

struct VideoParts {
  std::span<const uint8_t> head;  // the file's first bytes
  std::span<const uint8_t> tail;  // the file's last bytes
  uint64_t tailOffset = 0;
  uint64_t size = 0;  // the whole file's
};

inline void PutLe64(std::vector<uint8_t>* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint64_t Le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

inline std::vector<uint8_t> EncodeVideoParts(std::span<const uint8_t> head, std::span<const uint8_t> tail,
                                             uint64_t size) {
  std::vector<uint8_t> out(kPartsMagic, kPartsMagic + sizeof kPartsMagic);
  out.reserve(kPartsHeaderSize + head.size() + tail.size());
  PutLe64(&out, size);
  PutLe64(&out, head.size());
  PutLe64(&out, size - tail.size());
  PutLe64(&out, tail.size());
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// The parts framed in input, or false when any field is out of place: a
// wrong tag, lengths that do not add up to what came, a head that runs into
// the tail, a tail that does not end the file, a size past belief.
inline bool DecodeVideoParts(std::span<const uint8_t> input, VideoParts* parts) {
  if (input.size() < kPartsHeaderSize || input.size() > kMaxInput + kPartsHeaderSize ||
      std::memcmp(input.data(), kPartsMagic, sizeof kPartsMagic) != 0)
    return false;
  const uint64_t size = Le64(input.data() + 4), headLength = Le64(input.data() + 12);
  const uint64_t tailOffset = Le64(input.data() + 20), tailLength = Le64(input.data() + 28);
  const uint64_t carried = input.size() - kPartsHeaderSize;
  // Each length alone is bounded by what came, so no sum below overflows.
  if (size == 0 || size > kMaxPartsFileSize || headLength == 0 || headLength > carried || tailLength > carried ||
      headLength + tailLength != carried || tailOffset > size || size - tailOffset != tailLength ||
      headLength > tailOffset)
    return false;
  parts->head = input.subspan(kPartsHeaderSize, headLength);
  parts->tail = input.subspan(kPartsHeaderSize + headLength, tailLength);
  parts->tailOffset = tailOffset;
  parts->size = size;
  return true;
}

}  // namespace tavrin::preview
