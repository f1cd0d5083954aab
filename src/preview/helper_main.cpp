// tavrin-preview: decodes the first frame of a video or the first page of a
// PDF for the results window, in a process of its own so a decoder that a
// crafted file breaks takes nothing else down.
//   tavrin-preview video|pdf WIDTH HEIGHT  < bytes  > answer (preview/answer.h)
//   tavrin-preview video-parts WIDTH HEIGHT  < head and tail (preview/video_parts.h)  > answer
// It gets the bytes on standard input and never a path: it opens nothing of
// the scanned source. Exit status 0 with an answer, else 1 and no output.
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "preview/answer.h"
#include "preview/decode.h"

namespace {

using namespace tavrin::preview;

// Every descriptor but the three standard ones is closed before a byte is
// decoded: whatever the window let through stays out of the decoders' reach.
void CloseOtherDescriptors() {
  if (::close_range(3, ~0U, 0) == 0) return;
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (max > 0 && max < 65536 ? max : 65536); ++fd) ::close(fd);
}

bool ReadAll(std::vector<uint8_t>* bytes) {
  constexpr size_t kStep = 1 << 20;
  for (;;) {
    if (bytes->size() > kMaxInput) return false;
    const size_t at = bytes->size();
    bytes->resize(at + kStep);
    const ssize_t n = ::read(0, bytes->data() + at, kStep);
    if (n < 0 && errno == EINTR) {
      bytes->resize(at);
      continue;
    }
    if (n < 0) return false;
    bytes->resize(at + static_cast<size_t>(n));
    if (n == 0) return true;
  }
}

bool WriteAll(const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(1, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

uint32_t Side(const char* s) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(s, &end, 10);
  return end && *end == 0 && v >= 1 && v <= kMaxSide ? static_cast<uint32_t>(v) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  CloseOtherDescriptors();
  ApplyLimits();
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  if (argc != 4) return 2;
  const std::string kind = argv[1];
  const uint32_t w = Side(argv[2]), h = Side(argv[3]);
  if (!w || !h || (kind != "video" && kind != "video-parts" && kind != "pdf")) return 2;
  std::vector<uint8_t> bytes;
  if (!ReadAll(&bytes)) return 1;
  Picture pic;
  VideoParts parts;
  bool ok = false;
  if (kind == "video")
    ok = DecodeVideoFrame(bytes, w, h, &pic);
  else if (kind == "video-parts")
    ok = DecodeVideoParts(bytes, &parts) && DecodeVideoFrame(parts, w, h, &pic);
  else
    ok = RenderPdfPage(bytes, w, h, &pic);
  if (!ok || pic.rgba.size() != size_t(pic.width) * pic.height * 4) return 1;
  // Straight out: the decoders' teardown (and a leak checker's report at
  // exit) has nothing to add to an answer already written.
  ::_exit(WriteAll(EncodeAnswer(pic)) ? 0 : 1);
}
