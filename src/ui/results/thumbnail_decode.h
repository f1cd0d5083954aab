// Small pictures of found files for the thumbnail view: the bytes read
// through the file's FileData (at most kThumbnailReadCap of them), decoded
// at a reduced size where the format allows it (JPEG by a scaled decode),
// with a bound on the pixels any picture may take. A picture whose bytes
// cannot all be read, or that does not decode whole, gives what decoded and
// is marked damaged.
#pragma once

#include <QImage>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tavrin {

class FileData;

// Bytes read per picture: a photo fits; a larger file is decoded from its
// start (a JPEG shows its upper part), not marked damaged for it.
inline constexpr uint64_t kThumbnailReadCap = 32ull << 20;
// The most pixels a picture is decoded at before it is made smaller.
inline constexpr uint64_t kThumbnailPixelCap = 40ull << 20;

struct Thumbnail {
  QImage image;          // at most edge x edge, aspect kept; null when nothing decoded
  bool damaged = false;  // bytes unreadable, or the picture's data broken
  bool cut = false;      // the file is larger than the read cap: only its start was read
  bool stopped = false;  // given up because stop said so: nothing is known of the file
};

// Bytes read for the quick look: a camera JPEG's own small picture lies in
// its first segment, within these.
inline constexpr uint64_t kQuickReadCap = 64 << 10;

// Decodes a picture from bytes by its content (JPEG, PNG, GIF, BMP, TIFF,
// WebP, HEIF where built with their libraries). cut: the bytes are the start
// of a larger file, so an early end is not damage. stop, when given, is asked
// while a video waits for the preview helper: a stop kills the helper at once
// (the window closes, or the grid no longer wants the picture).
Thumbnail DecodeThumbnail(const uint8_t* data, size_t size, int edge, bool cut = false,
                          const std::function<bool()>& stop = {});

// A found file's bytes as read for a thumbnail (Prepare, Read up to the
// cap, Finish): the reading, apart from the decoding, which needs no source.
struct PictureBytes {
  std::vector<uint8_t> bytes;
  bool unreadable = false;  // not opened, or a spot that cannot be read ends the bytes
  bool cut = false;         // the file is larger than the cap
  bool broken = false;      // read whole and its own structure check fails
  // A video larger than the cap: its last bytes too (its index may lie
  // there), empty when they cannot all be read; and the file's size.
  std::vector<uint8_t> tail;
  uint64_t size = 0;
};
PictureBytes ReadPictureBytes(FileData& file, uint64_t cap = kThumbnailReadCap);
Thumbnail DecodePictureBytes(const PictureBytes& read, int edge, const std::function<bool()>& stop = {});
inline Thumbnail MakeThumbnail(FileData& file, int edge) { return DecodePictureBytes(ReadPictureBytes(file), edge); }

// The small picture a JPEG carries in its Exif segment (cameras and phones
// write one), fitted to edge; null when there is none. Quick, but says
// nothing of the main picture's state: the full decode follows.
QImage EmbeddedThumbnail(const uint8_t* data, size_t size, int edge);

// Which decoders this build has, for the about box and the tests.
bool ThumbnailDecodes(const char* format);  // "jpeg-scaled", "webp", "heif", "tiff"

}  // namespace tavrin
