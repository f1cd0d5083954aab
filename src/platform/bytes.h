// Bounds-checked little-endian reads of on-disk bytes. Every value read from a
// volume goes through these, so a crafted offset can never reach outside the
// buffer it was taken from: an out-of-range read yields std::nullopt, or 0 with
// the *Or variants where a zero is the natural "nothing there" answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace tavrin {

using ByteSpan = std::span<const uint8_t>;

inline bool InBounds(ByteSpan s, uint64_t off, uint64_t n) {
  return off <= s.size() && n <= s.size() - off;
}

template <typename T>
inline std::optional<T> ReadLe(ByteSpan s, uint64_t off) {
  if (!InBounds(s, off, sizeof(T))) return std::nullopt;
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(s[off + i]) << (8 * i));
  return v;
}

inline std::optional<uint16_t> Le16(ByteSpan s, uint64_t off) { return ReadLe<uint16_t>(s, off); }
inline std::optional<uint32_t> Le32(ByteSpan s, uint64_t off) { return ReadLe<uint32_t>(s, off); }
inline std::optional<uint64_t> Le64(ByteSpan s, uint64_t off) { return ReadLe<uint64_t>(s, off); }

inline uint8_t U8Or(ByteSpan s, uint64_t off) { return off < s.size() ? s[off] : 0; }
inline uint16_t Le16Or(ByteSpan s, uint64_t off) { return Le16(s, off).value_or(0); }
inline uint32_t Le32Or(ByteSpan s, uint64_t off) { return Le32(s, off).value_or(0); }
inline uint64_t Le64Or(ByteSpan s, uint64_t off) { return Le64(s, off).value_or(0); }

// Big-endian, for the few formats that use it (TIFF "MM").
inline uint16_t Be16Or(ByteSpan s, uint64_t off) {
  if (!InBounds(s, off, 2)) return 0;
  return static_cast<uint16_t>((s[off] << 8) | s[off + 1]);
}
inline uint32_t Be32Or(ByteSpan s, uint64_t off) {
  if (!InBounds(s, off, 4)) return 0;
  return (uint32_t(s[off]) << 24) | (uint32_t(s[off + 1]) << 16) | (uint32_t(s[off + 2]) << 8) | s[off + 3];
}

// An unsigned little-endian integer of n bytes (0..8), as data runs store them.
inline std::optional<uint64_t> LeN(ByteSpan s, uint64_t off, unsigned n) {
  if (n > 8 || !InBounds(s, off, n)) return std::nullopt;
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v |= uint64_t(s[off + i]) << (8 * i);
  return v;
}

// The same, sign-extended from the top bit of its last byte.
inline std::optional<int64_t> LeSignedN(ByteSpan s, uint64_t off, unsigned n) {
  auto v = LeN(s, off, n);
  if (!v) return std::nullopt;
  if (n == 0) return 0;
  if (n < 8 && (s[off + n - 1] & 0x80)) *v |= ~uint64_t(0) << (8 * n);
  return static_cast<int64_t>(*v);
}

inline bool BytesEqual(ByteSpan s, uint64_t off, const void* what, size_t n) {
  return InBounds(s, off, n) && std::memcmp(s.data() + off, what, n) == 0;
}

}  // namespace tavrin
