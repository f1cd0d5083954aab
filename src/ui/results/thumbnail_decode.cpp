#include "ui/results/thumbnail_decode.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/file_data.h"
#include "preview/video_parts.h"
#include "ui/results/preview_run.h"

#ifdef TAVRIN_HAVE_TURBOJPEG
#include <turbojpeg.h>
#endif
#ifdef TAVRIN_HAVE_WEBP
#include <webp/decode.h>
#endif
#ifdef TAVRIN_HAVE_HEIF
#include <libheif/heif.h>
#endif
#ifdef TAVRIN_HAVE_TIFF
#include <tiffio.h>
#endif

namespace tavrin {

namespace {

// A video's first frame or a PDF's first page takes the helper well under
// this; a grid worker waits no longer (a closing window kills the run).
constexpr int kHelperThumbnailTimeoutMs = 5000;

enum class Format { kUnknown, kJpeg, kWebp, kHeif, kTiff, kVideo, kPdf, kQt };

Format Sniff(const uint8_t* d, size_t n) {
  if (n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return Format::kJpeg;
  if (n >= 12 && !std::memcmp(d, "RIFF", 4) && !std::memcmp(d + 8, "WEBP", 4)) return Format::kWebp;
  if (n >= 12 && !std::memcmp(d + 4, "ftyp", 4)) {
    static const char* const kBrands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1", "avif"};
    for (const char* b : kBrands)
      if (!std::memcmp(d + 8, b, 4)) return Format::kHeif;
    return Format::kVideo;  // MP4, QuickTime, 3GP
  }
  // AVI, Matroska/WebM, FLV, ASF/WMV: their first frame comes from the preview helper.
  if (n >= 12 && !std::memcmp(d, "RIFF", 4) && !std::memcmp(d + 8, "AVI ", 4)) return Format::kVideo;
  if (n >= 4 && (!std::memcmp(d, "\x1A\x45\xDF\xA3", 4) || !std::memcmp(d, "FLV\x01", 4) ||
                 !std::memcmp(d, "\x30\x26\xB2\x75", 4)))
    return Format::kVideo;
  if (n >= 4 && (!std::memcmp(d, "II*\0", 4) || !std::memcmp(d, "MM\0*", 4))) return Format::kTiff;
  if (n >= 5 && !std::memcmp(d, "%PDF-", 5)) return Format::kPdf;
  return Format::kQt;
}

// The picture fitted into edge x edge, aspect kept, never enlarged.
QImage Fit(const QImage& image, int edge) {
  if (image.isNull() || (image.width() <= edge && image.height() <= edge)) return image;
  return image.scaled(edge, edge, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

// Through Qt's image reader (PNG, GIF, BMP, and what the plugins read).
Thumbnail DecodeWithQt(const uint8_t* data, size_t size, int edge, bool cut) {
  Thumbnail t;
  QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAllocationLimit(static_cast<int>(kThumbnailPixelCap * 4 >> 20));
  const QSize full = reader.size();
  // A size no photo has is not decoded: most readers make the whole
  // picture before scaling it down.
  if (full.isValid() && uint64_t(full.width()) * uint64_t(full.height()) > kThumbnailPixelCap) {
    t.damaged = !cut;
    return t;
  }
  if (full.isValid() && reader.supportsOption(QImageIOHandler::ScaledSize) &&
      (full.width() > edge || full.height() > edge))
    reader.setScaledSize(full.scaled(edge, edge, Qt::KeepAspectRatio));
  QImage image;
  const bool whole = reader.read(&image);
  // A reader that stopped early may still leave the rows it decoded.
  t.image = Fit(image, edge);
  t.damaged = !whole && !cut;
  return t;
}

#ifdef TAVRIN_HAVE_TURBOJPEG
// A JPEG decoded straight at the smallest scale (1/8 up) that still covers
// the edge: an eighth of the pixels of a full decode or fewer.
Thumbnail DecodeJpeg(const uint8_t* data, size_t size, int edge, bool cut) {
  Thumbnail t;
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
  if (!tj) return DecodeWithQt(data, size, edge, cut);
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  unsigned char* src = const_cast<unsigned char*>(data);
  if (tjDecompressHeader3(tj.get(), src, static_cast<unsigned long>(size), &width, &height, &subsamp, &colorspace) != 0 ||
      width <= 0 || height <= 0) {
    t.damaged = !cut;
    return t;
  }
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  tjscalingfactor chosen{1, 1};
  uint64_t chosenPixels = UINT64_MAX;
  for (int i = 0; i < count; ++i) {
    const int w = TJSCALED(width, factors[i]), h = TJSCALED(height, factors[i]);
    const uint64_t pixels = uint64_t(w) * uint64_t(h);
    const bool covers = std::max(w, h) >= std::min(edge, std::max(width, height));
    if (covers && pixels <= kThumbnailPixelCap && pixels < chosenPixels) {
      chosen = factors[i];
      chosenPixels = pixels;
    }
  }
  if (chosenPixels == UINT64_MAX) {
    // Even 1/8 of it is larger than any photo: not decoded.
    t.damaged = !cut;
    return t;
  }
  QImage image(TJSCALED(width, chosen), TJSCALED(height, chosen), QImage::Format_RGB888);
  if (image.isNull()) return t;
  image.fill(QColor(0x80, 0x80, 0x80));  // what does not decode stays grey
  const int rc = tjDecompress2(tj.get(), src, static_cast<unsigned long>(size), image.bits(), image.width(),
                               static_cast<int>(image.bytesPerLine()), image.height(), TJPF_RGB, TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE);
  if (rc != 0 && tjGetErrorCode(tj.get()) == TJERR_FATAL && colorspace == TJCS_CMYK)
    return DecodeWithQt(data, size, edge, cut);  // a colour model the fast path does not convert
  t.image = Fit(image, edge);
  // A warning (data cut short, a broken segment) still leaves a picture.
  t.damaged = rc != 0 && !cut;
  return t;
}
#endif

#ifdef TAVRIN_HAVE_WEBP
Thumbnail DecodeWebp(const uint8_t* data, size_t size, int edge, bool cut) {
  Thumbnail t;
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config) || WebPGetFeatures(data, size, &config.input) != VP8_STATUS_OK ||
      config.input.width <= 0 || config.input.height <= 0) {
    t.damaged = !cut;
    return t;
  }
  const QSize scaled = QSize(config.input.width, config.input.height).scaled(
      std::min(edge, config.input.width), std::min(edge, config.input.height), Qt::KeepAspectRatio);
  QImage image(std::max(1, scaled.width()), std::max(1, scaled.height()), QImage::Format_RGBA8888);
  if (image.isNull()) return t;
  image.fill(QColor(0x80, 0x80, 0x80));
  config.options.use_scaling = 1;
  config.options.scaled_width = image.width();
  config.options.scaled_height = image.height();
  config.output.colorspace = MODE_RGBA;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = image.bits();
  config.output.u.RGBA.stride = static_cast<int>(image.bytesPerLine());
  config.output.u.RGBA.size = static_cast<size_t>(image.sizeInBytes());
  // Incremental, so a file cut short gives the rows it holds.
  WebPIDecoder* idec = WebPIDecode(nullptr, 0, &config);
  if (!idec) {
    t.damaged = !cut;
    return t;
  }
  const VP8StatusCode status = WebPIAppend(idec, data, size);
  int lastRow = 0;
  WebPIDecGetRGB(idec, &lastRow, nullptr, nullptr, nullptr);
  WebPIDelete(idec);
  WebPFreeDecBuffer(&config.output);
  if (status == VP8_STATUS_OK || lastRow > 0) t.image = image;
  t.damaged = status != VP8_STATUS_OK && !cut;
  return t;
}
#endif

#ifdef TAVRIN_HAVE_HEIF
Thumbnail DecodeHeif(const uint8_t* data, size_t size, int edge, bool cut) {
  Thumbnail t;
  t.damaged = !cut;
  std::unique_ptr<heif_context, void (*)(heif_context*)> ctx(heif_context_alloc(), heif_context_free);
  if (!ctx) return t;
  heif_context_set_maximum_image_size_limit(ctx.get(), 16384);
  if (heif_context_read_from_memory_without_copy(ctx.get(), data, size, nullptr).code != heif_error_Ok) return t;
  heif_image_handle* primary = nullptr;
  if (heif_context_get_primary_image_handle(ctx.get(), &primary).code != heif_error_Ok) return t;
  // The picture's own thumbnail where it has one: a fraction of the work.
  heif_image_handle* handle = primary;
  heif_item_id thumbId = 0;
  if (heif_image_handle_get_list_of_thumbnail_IDs(primary, &thumbId, 1) == 1) {
    heif_image_handle* thumb = nullptr;
    if (heif_image_handle_get_thumbnail(primary, thumbId, &thumb).code == heif_error_Ok) handle = thumb;
  }
  const uint64_t pixels = uint64_t(heif_image_handle_get_width(handle)) * uint64_t(heif_image_handle_get_height(handle));
  heif_image* decoded = nullptr;
  if (pixels > 0 && pixels <= kThumbnailPixelCap &&
      heif_decode_image(handle, &decoded, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code ==
          heif_error_Ok) {
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(decoded, heif_channel_interleaved, &stride);
    const int w = heif_image_get_width(decoded, heif_channel_interleaved);
    const int h = heif_image_get_height(decoded, heif_channel_interleaved);
    if (plane && w > 0 && h > 0) {
      t.image = Fit(QImage(plane, w, h, stride, QImage::Format_RGBA8888), edge).copy();
      t.damaged = false;
    }
    heif_image_release(decoded);
  }
  if (handle != primary) heif_image_handle_release(handle);
  heif_image_handle_release(primary);
  return t;
}
#endif

#ifdef TAVRIN_HAVE_TIFF
struct TiffMemory {
  const uint8_t* data;
  uint64_t size, pos;
};
tsize_t TiffRead(thandle_t h, tdata_t buf, tsize_t n) {
  auto* m = static_cast<TiffMemory*>(h);
  const uint64_t left = m->pos < m->size ? m->size - m->pos : 0;
  const uint64_t k = std::min<uint64_t>(left, n < 0 ? 0 : uint64_t(n));
  std::memcpy(buf, m->data + m->pos, k);
  m->pos += k;
  return static_cast<tsize_t>(k);
}
tsize_t TiffWrite(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t TiffSeek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TiffMemory*>(h);
  uint64_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->size : 0;
  m->pos = base + off;
  return m->pos;
}
int TiffClose(thandle_t) { return 0; }
toff_t TiffSize(thandle_t h) { return static_cast<TiffMemory*>(h)->size; }
int TiffMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void TiffUnmap(thandle_t, tdata_t, toff_t) {}

Thumbnail DecodeTiff(const uint8_t* data, size_t size, int edge, bool cut) {
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    TIFFSetErrorHandler(nullptr);  // no lines on the terminal for each broken file
    TIFFSetWarningHandler(nullptr);
  });
  Thumbnail t;
  t.damaged = !cut;
  TiffMemory memory{data, size, 0};
  TIFF* tif = TIFFClientOpen("thumbnail", "rm", &memory, TiffRead, TiffWrite, TiffSeek, TiffClose, TiffSize, TiffMap,
                             TiffUnmap);
  if (!tif) return t;
  uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  if (w > 0 && h > 0 && uint64_t(w) * h <= kThumbnailPixelCap) {
    QImage image(int(w), int(h), QImage::Format_RGBA8888);  // RGBA bytes: TIFF's packed ABGR on little-endian
    if (!image.isNull()) {
      image.fill(QColor(0x80, 0x80, 0x80));
      const int ok = TIFFReadRGBAImageOriented(tif, w, h, reinterpret_cast<uint32_t*>(image.bits()), ORIENTATION_TOPLEFT, 0);
      t.image = Fit(image, edge);
      t.damaged = !ok && !cut;
    }
  }
  TIFFClose(tif);
  return t;
}
#endif

}  // namespace

Thumbnail DecodeThumbnail(const uint8_t* data, size_t size, int edge, bool cut, const std::function<bool()>& stop) {
  if (!data || size == 0 || edge <= 0) return Thumbnail{QImage(), true, cut};
  const Format format = Sniff(data, size);
  switch (format) {
#ifdef TAVRIN_HAVE_TURBOJPEG
    case Format::kJpeg: return DecodeJpeg(data, size, edge, cut);
#endif
#ifdef TAVRIN_HAVE_WEBP
    case Format::kWebp: return DecodeWebp(data, size, edge, cut);
#endif
#ifdef TAVRIN_HAVE_HEIF
    case Format::kHeif: return DecodeHeif(data, size, edge, cut);
#endif
#ifdef TAVRIN_HAVE_TIFF
    case Format::kTiff: return DecodeTiff(data, size, edge, cut);
#endif
    case Format::kVideo:
    case Format::kPdf: {
      // Decoded in the helper process, never here; a video or PDF it cannot
      // read is shown without a picture but not called damaged for that.
      Thumbnail t;
      const auto kind = format == Format::kPdf ? CPreviewRun::Kind::kPdf : CPreviewRun::Kind::kVideo;
      t.image = RunPreviewHelper(kind, std::span<const uint8_t>(data, size), QSize(edge, edge), kHelperThumbnailTimeoutMs,
                                 stop, &t.stopped);
      if (format == Format::kPdf && !t.image.isNull()) {
        // A white page on the grid's white cell: a thin frame shows its edge.
        QPainter frame(&t.image);
        frame.setPen(QColor(170, 170, 170));
        frame.drawRect(t.image.rect().adjusted(0, 0, -1, -1));
      }
      t.cut = cut;
      return t;
    }
    default: break;
  }
  Thumbnail t = DecodeWithQt(data, size, edge, cut);
  t.cut = cut;
  return t;
}

PictureBytes ReadPictureBytes(FileData& file, uint64_t cap) {
  PictureBytes r;
  uint64_t size = 0;
  if (file.Prepare(&size) != FileData::Open::kOk) {
    file.Finish();
    r.unreadable = true;
    return r;
  }
  const uint64_t want = std::min(size, cap);
  r.bytes.resize(static_cast<size_t>(want));
  uint64_t done = 0;
  while (done < want) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(want - done, 1u << 20));
    const size_t got = file.Read(done, r.bytes.data() + done, n);
    done += got;
    if (got < n) {
      r.unreadable = true;  // decode what came before the spot
      break;
    }
  }
  r.bytes.resize(static_cast<size_t>(done));
  r.cut = !r.unreadable && want < size;
  r.broken = !r.unreadable && !r.cut && file.Damaged();
  r.size = size;
  // Phones and cameras write a video's index at its end: the helper gets
  // the last bytes with the first (not for the quick look's short read).
  constexpr uint64_t kVideoTail = 8u << 20;
  if (r.cut && cap >= kThumbnailReadCap && size > kVideoTail && Sniff(r.bytes.data(), r.bytes.size()) == Format::kVideo) {
    r.tail.resize(kVideoTail);
    for (uint64_t at = 0; at < kVideoTail;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kVideoTail - at, 1u << 20));
      const size_t got = file.Read(size - kVideoTail + at, r.tail.data() + at, n);
      at += got;
      if (got < n) {
        r.tail.clear();  // a tail with a hole is no tail
        break;
      }
    }
  }
  file.Finish();
  return r;
}

Thumbnail DecodePictureBytes(const PictureBytes& read, int edge, const std::function<bool()>& stop) {
  Thumbnail t;
  if (!read.tail.empty() && !read.bytes.empty() && read.size >= read.tail.size()) {
    // The head stops where the tail starts.
    const size_t head = static_cast<size_t>(std::min<uint64_t>(read.bytes.size(), read.size - read.tail.size()));
    const std::vector<uint8_t> framed = preview::EncodeVideoParts({read.bytes.data(), head}, read.tail, read.size);
    t.image = RunPreviewHelper(CPreviewRun::Kind::kVideoParts, framed, QSize(edge, edge), kHelperThumbnailTimeoutMs,
                               stop, &t.stopped);
  } else {
    t = DecodeThumbnail(read.bytes.data(), read.bytes.size(), edge, read.cut, stop);
  }
  t.cut = read.cut;
  t.damaged = t.damaged || read.unreadable || read.broken;
  return t;
}

namespace {

uint32_t Get(const uint8_t* p, int n, bool little) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint32_t(p[little ? i : n - 1 - i]) << (8 * i);
  return v;
}

}  // namespace

QImage EmbeddedThumbnail(const uint8_t* data, size_t size, int edge) {
  // The segments before the scan data: SOI, then APPn markers with lengths.
  size_t pos = 2;
  if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return {};
  while (pos + 4 <= size && data[pos] == 0xFF) {
    const uint8_t marker = data[pos + 1];
    const size_t len = Get(data + pos + 2, 2, false);
    if (len < 2 || marker == 0xDA || pos + 2 + len > size) return {};
    const uint8_t* seg = data + pos + 4;
    const size_t segLen = len - 2;
    if (marker == 0xE1 && segLen > 14 && !std::memcmp(seg, "Exif\0\0", 6)) {
      const uint8_t* tiff = seg + 6;
      const size_t tiffLen = segLen - 6;
      const bool little = tiff[0] == 'I';
      if ((tiff[0] != 'I' && tiff[0] != 'M') || Get(tiff + 2, 2, little) != 42) return {};
      // IFD0, then the next IFD (IFD1) that names the small picture.
      uint64_t ifd = Get(tiff + 4, 4, little);
      if (ifd + 2 > tiffLen) return {};
      const uint64_t count0 = Get(tiff + ifd, 2, little);
      const uint64_t next = ifd + 2 + count0 * 12;
      if (next + 4 > tiffLen) return {};
      ifd = Get(tiff + next, 4, little);
      if (ifd == 0 || ifd + 2 > tiffLen) return {};
      const uint64_t count1 = Get(tiff + ifd, 2, little);
      uint64_t offset = 0, length = 0;
      for (uint64_t i = 0; i < count1 && ifd + 2 + (i + 1) * 12 <= tiffLen; ++i) {
        const uint8_t* e = tiff + ifd + 2 + i * 12;
        const uint32_t tag = Get(e, 2, little);
        if (tag == 0x201) offset = Get(e + 8, 4, little);
        if (tag == 0x202) length = Get(e + 8, 4, little);
      }
      if (length < 4 || offset >= tiffLen || length > tiffLen - offset) return {};
      const Thumbnail small = DecodeThumbnail(tiff + offset, static_cast<size_t>(length), edge);
      return small.damaged ? QImage() : small.image;
    }
    pos += 2 + len;
  }
  return {};
}

bool ThumbnailDecodes(const char* format) {
  const std::string f = format ? format : "";
#ifdef TAVRIN_HAVE_TURBOJPEG
  if (f == "jpeg-scaled") return true;
#endif
#ifdef TAVRIN_HAVE_WEBP
  if (f == "webp") return true;
#endif
#ifdef TAVRIN_HAVE_HEIF
  if (f == "heif") return true;
#endif
#ifdef TAVRIN_HAVE_TIFF
  if (f == "tiff") return true;
#endif
  return false;
}

}  // namespace tavrin
