// The preview helper's decoders over any bytes: the first byte picks a video
// ('v'), a video framed as head and tail ('p', the framing checked first) or
// a PDF (anything else), the rest is the input. Our part is the
// memory reader and seeker under the demuxer, the frame scaling and the page
// fitting; the libraries below are fuzzed by their own projects.
#include <cstdint>
#include <span>

#include "preview/decode.h"

using namespace tavrin::preview;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> file(data + 1, size - 1);
  Picture pic;
  VideoParts parts;
  bool ok = false;
  if (data[0] == 'v')
    ok = DecodeVideoFrame(file, 160, 120, &pic);
  else if (data[0] == 'p')
    ok = DecodeVideoParts(file, &parts) && DecodeVideoFrame(parts, 160, 120, &pic);
  else
    ok = RenderPdfPage(file, 160, 120, &pic);
  if (ok && (pic.width == 0 || pic.height == 0 || pic.width > 160 || pic.height > 120 ||
             pic.rgba.size() != size_t(pic.width) * pic.height * 4))
    __builtin_trap();
  return 0;
}
