/*
 * Turns video bytes into one scaled RGBA picture with the libav libraries, reading from memory
 * instead of a file. DecodeVideoFrame gives the demuxer a custom I/O context. Its read and seek
 * callbacks, ReadMemory and SeekMemory, serve a Memory that rebuilds head, zero gap and tail at
 * the file's true size. PastDeadline stops blocking libav work once the shared deadline passes.
 * Packets of the best video stream feed the decoder until a frame comes out, and ToPicture then
 * fits it into the box with FitInto and converts it to RGBA. Cleanup owns each libav object, so
 * every early return frees them; without libav both entry points return false.
 */
#include "preview/decode.h"

#include <algorithm>
#include <chrono>

#ifdef TAVRIN_HAVE_LIBAV
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}
#endif

namespace tavrin::preview {

// Shrinks w×h into the box keeping the aspect ratio, never enlarging; zero sides count as 1 and
// box sides are clamped to 1..kMaxSide first. Example: 1920×1080 into 320×240 gives 1920·240 =
// 460800 ≥ 1080·320 = 345600, so the width is 320 and the height 1080·320/1920 = 180.
void FitInto(uint32_t w, uint32_t h, uint32_t boxWidth, uint32_t boxHeight, uint32_t* outWidth, uint32_t* outHeight) {
  boxWidth = std::clamp<uint32_t>(boxWidth, 1, kMaxSide);
  boxHeight = std::clamp<uint32_t>(boxHeight, 1, kMaxSide);
  w = std::max<uint32_t>(w, 1);
  h = std::max<uint32_t>(h, 1);
  // Already inside the box: returned as is, so a small source is never scaled up.
  if (w <= boxWidth && h <= boxHeight) {
    *outWidth = w;
    *outHeight = h;
    return;
  }
  // The tighter of the two ratios, in 64 bits so no product overflows.
  if (uint64_t(w) * boxHeight >= uint64_t(h) * boxWidth) {
    *outWidth = boxWidth;
    *outHeight = static_cast<uint32_t>(std::max<uint64_t>(1, uint64_t(h) * boxWidth / w));
  } else {
    *outHeight = boxHeight;
    *outWidth = static_cast<uint32_t>(std::max<uint64_t>(1, uint64_t(w) * boxHeight / h));
  }
}

#ifdef TAVRIN_HAVE_LIBAV

namespace {

// The containers a found video is likely to be in: every other demuxer (and
// its bugs) stays out of reach of the bytes.
constexpr const char* kFormats = "mov,avi,matroska,asf,flv,mpeg,mpegts,ogg,m4v,mjpeg,h264,hevc";
// Bound on packets read before giving up on a frame; packets of other streams count too.
constexpr int kMaxPackets = 4000;
// Frames wider or taller than this are refused in ToPicture before any scaler is made.
constexpr int kMaxDimension = 16384;
// Wall-clock budget for one decode, checked by the demuxer's interrupt callback and by the packet
// loop.
constexpr auto kTimeBudget = std::chrono::seconds(8);

// The file as the demuxer sees it: the head, a gap of zeros, the tail, at
// the file's true size (a whole file is all head).
struct Memory {
  // Holds spans only, so the bytes behind head and tail must outlive the Memory.
  VideoParts parts;
  // Read offset in the rebuilt file, kept within 0..parts.size.
  int64_t pos = 0;
};

// Serves up to size bytes from pos out of the one region pos lies in and never crosses into the
// next in a single call; libav calls again for the rest. Example: head 100, tailOffset 1000, size
// 1200, pos 90, size 64 returns 10 head bytes, and the next call at 100 yields zeros up to 1000.
int ReadMemory(void* opaque, uint8_t* buf, int size) {
  auto* m = static_cast<Memory*>(opaque);
  const VideoParts& p = m->parts;
  const int64_t at = m->pos, end = static_cast<int64_t>(p.size);
  // At or past the end it reports end of stream instead of a zero-byte read.
  if (at >= end || size <= 0) return AVERROR_EOF;
  const int64_t head = static_cast<int64_t>(p.head.size()), tail = static_cast<int64_t>(p.tailOffset);
  int64_t n = 0;
  if (at < head) {
    n = std::min<int64_t>(head - at, size);
    std::copy_n(p.head.data() + at, n, buf);
  } else if (at < tail) {
    // Bytes never sent: zeros, up to where the tail starts.
    n = std::min<int64_t>(tail - at, size);
    std::fill_n(buf, n, 0);
  } else {
    n = std::min<int64_t>(end - at, size);
    // The tail span begins at file offset tailOffset, so the index into it is at - tail.
    std::copy_n(p.tail.data() + (at - tail), n, buf);
  }
  m->pos += n;
  return static_cast<int>(n);
}

// Moves pos as fseek would, within 0..size, and returns the new offset; AVSEEK_SIZE only asks for
// the size, which the parts give even where the bytes are absent.
int64_t SeekMemory(void* opaque, int64_t offset, int whence) {
  auto* m = static_cast<Memory*>(opaque);
  const int64_t size = static_cast<int64_t>(m->parts.size);
  if (whence & AVSEEK_SIZE) return size;
  int64_t base = 0;
  // AVSEEK_FORCE is masked off because this source can always seek exactly.
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = m->pos; break;
    case SEEK_END: base = size; break;
    default: return AVERROR(EINVAL);
  }
  if ((offset > 0 && base > INT64_MAX - offset)) return AVERROR(EINVAL);
  const int64_t to = base + offset;
  // Targets before the start or past the end are refused, so pos stays inside the rebuilt file.
  if (to < 0 || to > size) return AVERROR(EINVAL);
  m->pos = to;
  return to;
}

// Interrupt callback: a nonzero result makes blocking libav calls give up; opaque is
// DecodeVideoFrame's deadline.
int PastDeadline(void* opaque) {
  return std::chrono::steady_clock::now() > *static_cast<std::chrono::steady_clock::time_point*>(opaque);
}

// Owns the decode's libav objects and frees them from the scaler down to the format context, and
// only then the I/O context it reads through.
struct Cleanup {
  AVFormatContext* format = nullptr;
  AVIOContext* io = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* scale = nullptr;
  ~Cleanup() {
    sws_freeContext(scale);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    // The buffer is freed through io->buffer, since libav may replace the one passed to
    // avio_alloc_context.
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

// Converts frame f into a fresh RGBA Picture fitted into the box and refuses frames with a side
// that is non-positive or over kMaxDimension; the scaler goes into *scale so Cleanup frees it even
// on failure.
bool ToPicture(const AVFrame* f, uint32_t boxWidth, uint32_t boxHeight, SwsContext** scale, Picture* out) {
  if (f->width <= 0 || f->height <= 0 || f->width > kMaxDimension || f->height > kMaxDimension) return false;
  uint32_t w = 0, h = 0;
  FitInto(static_cast<uint32_t>(f->width), static_cast<uint32_t>(f->height), boxWidth, boxHeight, &w, &h);
  *scale = sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), static_cast<int>(w),
                          static_cast<int>(h), AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!*scale) return false;
  // One packed plane, w·4 bytes a row: 320×180 takes 230400 bytes.
  out->rgba.assign(size_t(w) * h * 4, 0);
  uint8_t* dst[4] = {out->rgba.data(), nullptr, nullptr, nullptr};
  int stride[4] = {static_cast<int>(w * 4), 0, 0, 0};
  // sws_scale returns the rows it wrote; anything short of h counts as failure.
  if (sws_scale(*scale, f->data, f->linesize, 0, f->height, dst, stride) != static_cast<int>(h)) return false;
  out->width = w;
  out->height = h;
  out->sourceWidth = static_cast<uint32_t>(f->width);
  out->sourceHeight = static_cast<uint32_t>(f->height);
  return true;
}

}  // namespace

// A whole file becomes all head with an empty tail starting at its end, which passes the checks of
// the parts overload.
bool DecodeVideoFrame(std::span<const uint8_t> bytes, uint32_t boxWidth, uint32_t boxHeight, Picture* out) {
  if (bytes.empty()) return false;
  return DecodeVideoFrame(VideoParts{bytes, {}, bytes.size(), bytes.size()}, boxWidth, boxHeight, out);
}

bool DecodeVideoFrame(const VideoParts& parts, uint32_t boxWidth, uint32_t boxHeight, Picture* out) {
  // Rejects parts that cannot be one file: an empty head, a head overlapping the tail, a tail
  // starting past the size, or a tail that does not reach the end.
  if (parts.head.empty() || parts.tailOffset < parts.head.size() || parts.tailOffset > parts.size ||
      parts.size - parts.tailOffset != parts.tail.size())
    return false;
  // Silences libav logging process-wide.
  av_log_set_level(AV_LOG_QUIET);
  auto deadline = std::chrono::steady_clock::now() + kTimeBudget;
  // libav keeps the addresses of memory and deadline; c is declared after them and is destroyed
  // first, so the contexts are gone before the locals they point to.
  Memory memory{parts, 0};
  Cleanup c;
  constexpr int kIoBuffer = 64 << 10;
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBuffer));
  if (!buffer) return false;
  // Read-only (write flag 0, no write callback); seeking goes through SeekMemory.
  c.io = avio_alloc_context(buffer, kIoBuffer, 0, &memory, ReadMemory, nullptr, SeekMemory);
  if (!c.io) {
    // Only here is buffer not yet owned by c.io, so it is freed by hand.
    av_free(buffer);
    return false;
  }
  c.format = avformat_alloc_context();
  if (!c.format) return false;
  c.format->pb = c.io;
  // Marks pb as the caller's, so closing the input leaves io to Cleanup.
  c.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  c.format->interrupt_callback = {PastDeadline, &deadline};
  // Only the listed demuxers may probe the bytes.
  c.format->format_whitelist = av_strdup(kFormats);
  // Format probing reads up to 8 MiB, and stream analysis stops at 5 seconds of media.
  c.format->probesize = 8 << 20;
  c.format->max_analyze_duration = 5 * AV_TIME_BASE;
  if (avformat_open_input(&c.format, nullptr, nullptr, nullptr) < 0) return false;  // frees format on failure
  if (avformat_find_stream_info(c.format, nullptr) < 0) return false;
  const AVCodec* codec = nullptr;
  // Picks the best video stream and its decoder; if either is missing, the attempt ends.
  const int stream = av_find_best_stream(c.format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (stream < 0 || !codec) return false;
  c.codec = avcodec_alloc_context3(codec);
  if (!c.codec || avcodec_parameters_to_context(c.codec, c.format->streams[stream]->codecpar) < 0) return false;
  c.codec->thread_count = 1;
  if (avcodec_open2(c.codec, codec, nullptr) < 0) return false;
  c.packet = av_packet_alloc();
  c.frame = av_frame_alloc();
  if (!c.packet || !c.frame) return false;
  bool flushed = false;
  // Receive first: ask for a frame, and only on EAGAIN read the next packet of the chosen stream;
  // at end of input send one flush and let the next receive drain the decoder.
  for (int packets = 0; packets < kMaxPackets && !PastDeadline(&deadline);) {
    const int got = avcodec_receive_frame(c.codec, c.frame);
    if (got == 0) return ToPicture(c.frame, boxWidth, boxHeight, &c.scale, out);
    // Any error other than EAGAIN, or EAGAIN after the flush, ends with no picture.
    if (got != AVERROR(EAGAIN) || flushed) return false;
    // The decoder wants more: the next packet of the stream, or the flush at the end.
    int r = 0;
    // Packets of other streams are dropped but still count toward kMaxPackets.
    while ((r = av_read_frame(c.format, c.packet)) == 0 && c.packet->stream_index != stream) {
      av_packet_unref(c.packet);
      if (++packets >= kMaxPackets) return false;
    }
    if (r < 0) {
      // A null packet puts the decoder into draining mode so frames it held back come out.
      avcodec_send_packet(c.codec, nullptr);
      flushed = true;
      continue;
    }
    ++packets;
    avcodec_send_packet(c.codec, c.packet);  // a damaged packet is skipped; the next may decode
    av_packet_unref(c.packet);
  }
  return false;
}

#else

// Built without libav: no video previews.
bool DecodeVideoFrame(std::span<const uint8_t>, uint32_t, uint32_t, Picture*) { return false; }
bool DecodeVideoFrame(const VideoParts&, uint32_t, uint32_t, Picture*) { return false; }

#endif

}  // namespace tavrin::preview
