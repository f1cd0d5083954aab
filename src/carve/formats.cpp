/*
 * Holds the carved-format table as a constant array indexed by kind. It checks at compile time
 * that every row's kind equals its index and that the table has exactly kKindCount rows. It hands
 * out the table without its placeholder row, and gives a single row for a kind.
 */
#include "carve/formats.h"

#include "carve/recognisers.h"

namespace tavrin {
namespace {

// Expands to a lead string and its length without the terminating zero, so LEADS("") is zero bytes
// and LEADS("\0") is one zero byte.
#define LEADS(s) s, sizeof(s) - 1

// Row k is kind k. The first six keep the folder names and file names the
// by-type tree has always had; the rest take their format's usual extension.
constexpr CarvedFormat kFormats[] = {
    {0, "", "", "", "", nullptr, LEADS("")},
    {kKindJpeg, "JPEG", "JPG", "pic%llu.jpg", "jpg", &CJPGFile::TryStart, LEADS("\xFF")},
    {kKindZip, "ZIP", "ZIP", "Zip%llu.ZIP", "zip", &CZipFile::TryStart, LEADS("P")},
    {kKindWord, "DOCX", "word", "word%llu.docx", "docx", nullptr, LEADS("")},
    {kKindWorkbook, "XLSX", "xlsx", "ID_XLSX%llu.xlsx", "xlsx", nullptr, LEADS("")},
    {kKindPresentation, "PPTX", "ppt", "ppt%llu.pptx", "pptx", nullptr, LEADS("")},
    {kKindBmp, "BMP", "BMP", "pic%llu.bmp", "bmp", &CBmpFile::TryStart, LEADS("B")},
    {kKindPng, "PNG", "PNG", "pic%llu.png", "png", &StartPng, LEADS("\x89")},
    {kKindGif, "GIF", "GIF", "pic%llu.gif", "gif", &StartGif, LEADS("G")},
    {kKindPdf, "PDF", "PDF", "pdf%llu.pdf", "pdf", &StartPdf, LEADS("%")},
    {kKindMp4, "MP4", "MP4", "video%llu.mp4", "mp4", &StartIsoMedia, LEADS("\0")},
    {kKindMov, "MOV", "MOV", "video%llu.mov", "mov", nullptr, LEADS("")},
    {kKindM4a, "M4A", "M4A", "audio%llu.m4a", "m4a", nullptr, LEADS("")},
    {kKind3gp, "3GP", "3GP", "video%llu.3gp", "3gp", nullptr, LEADS("")},
    {kKindHeic, "HEIC", "HEIC", "pic%llu.heic", "heic", nullptr, LEADS("")},
    {kKindTiff, "TIFF", "TIFF", "pic%llu.tif", "tif", &CTiffFile::TryStart, LEADS("IM")},
    {kKindDng, "DNG", "DNG", "pic%llu.dng", "dng", nullptr, LEADS("")},
    {kKindCr2, "CR2", "CR2", "pic%llu.cr2", "cr2", nullptr, LEADS("")},
    {kKindNef, "NEF", "NEF", "pic%llu.nef", "nef", nullptr, LEADS("")},
    {kKindArw, "ARW", "ARW", "pic%llu.arw", "arw", nullptr, LEADS("")},
    {kKindAvi, "AVI", "AVI", "video%llu.avi", "avi", &StartRiff, LEADS("R")},
    {kKindWav, "WAV", "WAV", "audio%llu.wav", "wav", nullptr, LEADS("")},
    {kKindWebp, "WEBP", "WEBP", "pic%llu.webp", "webp", nullptr, LEADS("")},
    {kKindDoc, "DOC", "DOC", "doc%llu.doc", "doc", &StartOle2, LEADS("\xD0")},
    {kKindXls, "XLS", "XLS", "xls%llu.xls", "xls", nullptr, LEADS("")},
    {kKindPpt, "PPT", "PPT", "ppt%llu.ppt", "ppt", nullptr, LEADS("")},
    {kKindMsg, "MSG", "MSG", "msg%llu.msg", "msg", nullptr, LEADS("")},
    {kKindOle, "OLE", "OLE", "ole%llu.ole", "ole", nullptr, LEADS("")},
    {kKindSqlite, "SQLITE", "SQLITE", "db%llu.sqlite", "sqlite", &StartSqlite, LEADS("S")},
    {kKindGzip, "GZIP", "GZ", "gz%llu.gz", "gz", &StartGzip, LEADS("\x1F")},
    {kKindMp3, "MP3", "MP3", "audio%llu.mp3", "mp3", &StartMp3, LEADS("I")},
    {kKind7z, "7Z", "7Z", "7z%llu.7z", "7z", &Start7z, LEADS("7")},
    {kKindRar, "RAR", "RAR", "rar%llu.rar", "rar", &StartRar, LEADS("R")},
};

#undef LEADS

// Runs at compile time, so the build fails through the static_assert below if a row is out of
// order or the enum gains a kind with no row.
constexpr bool RowsAreKinds() {
  for (size_t i = 0; i < std::size(kFormats); ++i)
    if (kFormats[i].kind != static_cast<int32_t>(i)) return false;
  return std::size(kFormats) == kKindCount;
}
static_assert(RowsAreKinds(), "row k of the format table must be kind k");

}  // namespace

// Skips row 0, so callers that iterate the formats never meet the placeholder with its null start
// test and empty pattern.
std::span<const CarvedFormat> CarvedFormats() { return std::span<const CarvedFormat>(kFormats).subspan(1); }

// Kind 0 (unknown), negative values such as kFeedDrop, and values at or past kKindCount all give
// null, and this bounds check keeps the array index in range.
const CarvedFormat* FormatOf(int32_t kind) {
  return kind >= 1 && kind < kKindCount ? &kFormats[kind] : nullptr;
}

}  // namespace tavrin
