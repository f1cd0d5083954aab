// The decoders of the preview helper: the first frame of a video, the first
// page of a PDF, each scaled to fit a box. The bytes are hostile; these run
// only inside the helper process, never in the window.
#pragma once

#include <cstdint>
#include <span>

#include "preview/answer.h"
#include "preview/video_parts.h"

namespace tavrin::preview {

// False when the library is not built in or the bytes give no picture.
bool DecodeVideoFrame(std::span<const uint8_t> bytes, uint32_t boxWidth, uint32_t boxHeight, Picture* out);
// The same over a file sent as its head and tail; the bytes between read as zeros.
bool DecodeVideoFrame(const VideoParts& parts, uint32_t boxWidth, uint32_t boxHeight, Picture* out);
bool RenderPdfPage(std::span<const uint8_t> bytes, uint32_t boxWidth, uint32_t boxHeight, Picture* out);

// The size of a w × h picture shrunk to fit the box, keeping its shape;
// never enlarged, never 0.
void FitInto(uint32_t w, uint32_t h, uint32_t boxWidth, uint32_t boxHeight, uint32_t* outWidth, uint32_t* outHeight);

}  // namespace tavrin::preview
