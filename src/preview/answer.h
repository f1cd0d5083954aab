// What the preview helper writes back on its standard output, and the limits
// it runs under. Shared by the helper and the window that reads the answer;
// no Qt and no library here.
//
// The answer: "TPV1", then four little-endian 32-bit numbers (width, height,
// and the width and height of the frame or page before it was scaled), then
// width × height RGBA pixels, rows top down. Anything else is no answer.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRIN_PREVIEW_ASAN 1
#endif
#endif

namespace tavrin::preview {

inline constexpr char kMagic[4] = {'T', 'P', 'V', '1'};
inline constexpr size_t kHeaderSize = 20;
// The largest picture the helper sends and the window accepts.
inline constexpr uint32_t kMaxSide = 2048;
// The most bytes the helper reads from its input.
inline constexpr size_t kMaxInput = 64u << 20;

struct Picture {
  uint32_t width = 0, height = 0;
  uint32_t sourceWidth = 0, sourceHeight = 0;  // before scaling
  std::vector<uint8_t> rgba;
};

inline void PutLe32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline std::string EncodeAnswer(const Picture& pic) {
  std::string out(kMagic, sizeof kMagic);
  PutLe32(&out, pic.width);
  PutLe32(&out, pic.height);
  PutLe32(&out, pic.sourceWidth);
  PutLe32(&out, pic.sourceHeight);
  out.append(reinterpret_cast<const char*>(pic.rgba.data()), pic.rgba.size());
  return out;
}

// The picture an answer holds, or false when it is anything else: a short or
// long answer, a wrong tag, a size of 0 or past the limit.
inline bool DecodeAnswer(const uint8_t* data, size_t size, Picture* pic) {
  if (size < kHeaderSize || std::memcmp(data, kMagic, sizeof kMagic) != 0) return false;
  pic->width = Le32(data + 4);
  pic->height = Le32(data + 8);
  pic->sourceWidth = Le32(data + 12);
  pic->sourceHeight = Le32(data + 16);
  if (pic->width == 0 || pic->height == 0 || pic->width > kMaxSide || pic->height > kMaxSide) return false;
  if (size - kHeaderSize != size_t(pic->width) * pic->height * 4) return false;
  pic->rgba.assign(data + kHeaderSize, data + size);
  return true;
}

// The limits the helper runs under, set between fork and exec (and again by
// the helper itself): no file of any size written, no core file, a few
// seconds of processor time, bounded memory and descriptors. Only setrlimit,
// so it may run in a freshly forked child.
inline void ApplyLimits() {
  const auto set = [](int resource, rlim_t value) {
    rlimit r{value, value};
    ::setrlimit(resource, &r);
  };
  set(RLIMIT_FSIZE, 0);
  set(RLIMIT_CORE, 0);
  set(RLIMIT_CPU, 10);
  set(RLIMIT_NOFILE, 64);
  // Sanitizer builds reserve terabytes of address space: no limit there.
#if !defined(__SANITIZE_ADDRESS__) && !defined(TAVRIN_PREVIEW_ASAN)
  set(RLIMIT_AS, rlim_t(1) << 30);
#endif
}

}  // namespace tavrin::preview
