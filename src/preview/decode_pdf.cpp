/*
 * Renders the first page of a PDF with Poppler into an RGBA Picture that fits the box, or builds a
 * stub that always fails when Poppler is absent. The page size in points, swapped for landscape
 * and seascape pages, sets the target size. A resolution for the renderer is derived from that
 * size, and the ARGB32 result is repacked row by row.
 */
#include <algorithm>

#include "preview/decode.h"

#ifdef TAVRIN_HAVE_POPPLER
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <memory>
#endif

namespace tavrin::preview {

#ifdef TAVRIN_HAVE_POPPLER

namespace {

// Swallows Poppler's debug and error messages.
void Quiet(const std::string&, void*) {}

}  // namespace

bool RenderPdfPage(std::span<const uint8_t> bytes, uint32_t boxWidth, uint32_t boxHeight, Picture* out) {
  // Empty input, or input larger than kMaxInput, is refused before parsing.
  if (bytes.empty() || bytes.size() > kMaxInput) return false;
  poppler::set_debug_error_function(Quiet, nullptr);
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size())));
  if (!doc || doc->is_locked() || doc->pages() < 1) return false;
  std::unique_ptr<poppler::page> page(doc->create_page(0));
  if (!page) return false;
  const poppler::rectf box = page->page_rect(poppler::media_box);
  double pw = box.width(), ph = box.height();
  if (page->orientation() == poppler::page::landscape || page->orientation() == poppler::page::seascape)
    std::swap(pw, ph);
  // A page of 1 to 20,000 points a side; anything else is no page.
  if (!(pw >= 1 && ph >= 1 && pw <= 20000 && ph <= 20000)) return false;
  uint32_t w = 0, h = 0;
  // Starts at four pixels per point, so fitting never goes past that. For example, a 600 × 800
  // point page in a 300 × 300 box fits as 225 × 300, which gives 27 dpi.
  FitInto(static_cast<uint32_t>(pw * 4), static_cast<uint32_t>(ph * 4), boxWidth, boxHeight, &w, &h);
  // The resolution that makes the page w pixels wide (72 points an inch).
  const double dpi = std::min(72.0 * w / pw, 72.0 * h / ph);
  poppler::page_renderer renderer;
  renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
  renderer.set_paper_color(0xFFFFFFFF);
  poppler::image img = renderer.render_page(page.get(), dpi, dpi);
  if (!img.is_valid() || img.width() <= 0 || img.height() <= 0 || img.width() > int(kMaxSide) ||
      img.height() > int(kMaxSide) || img.format() != poppler::image::format_argb32)
    return false;
  const int iw = img.width(), ih = img.height();
  out->width = static_cast<uint32_t>(iw);
  out->height = static_cast<uint32_t>(ih);
  // The source size is the page in points, after the orientation swap.
  out->sourceWidth = static_cast<uint32_t>(pw);
  out->sourceHeight = static_cast<uint32_t>(ph);
  // Filled with 0xFF so alpha stays opaque; only R, G and B are copied below.
  out->rgba.assign(size_t(iw) * ih * 4, 0xFF);
  // Every row must hold iw four-byte pixels before any row is read.
  if (img.bytes_per_row() < iw * 4) return false;
  const char* data = img.const_data();
  for (int y = 0; y < ih; ++y) {
    const auto* row = reinterpret_cast<const uint8_t*>(data + size_t(y) * img.bytes_per_row());
    uint8_t* to = out->rgba.data() + size_t(y) * iw * 4;
    for (int x = 0; x < iw; ++x) {
      // Native-endian 32-bit pixels: B, G, R, A in memory; on white paper.
      to[4 * x] = row[4 * x + 2];
      to[4 * x + 1] = row[4 * x + 1];
      to[4 * x + 2] = row[4 * x];
    }
  }
  return true;
}

#else

bool RenderPdfPage(std::span<const uint8_t>, uint32_t, uint32_t, Picture*) { return false; }

#endif

}  // namespace tavrin::preview
