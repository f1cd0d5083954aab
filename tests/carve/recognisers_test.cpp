// The recognisers fed from byte arrays: start tests, end rules, the records
// that run past a sector's end, and the Office Open XML kinds.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "carve/formats.h"
#include "carve/raw_scanner.h"
#include "carve/recognisers.h"
#include "carve_helpers.h"

namespace tavrin {
namespace {

using test::Bytes;

constexpr uint32_t kSS = 512;

struct FeedOutcome {
  int32_t result = 0;     // the last Feed result (0: ran out of sectors)
  uint64_t sector = 0;    // the sector that gave it
};

// Feeds image sector by sector from startSector on, each sector seeing the
// bytes up to `visible` (the end of the buffer). The image is padded with
// zero sectors so end rules that look past the data have something to see.
FeedOutcome FeedImage(CBaseFile& f, Bytes image, uint64_t startSector, size_t visible = SIZE_MAX,
                      size_t zeroSectorsAfter = 4) {
  size_t sectors = (image.size() + kSS - 1) / kSS + zeroSectorsAfter;
  image.resize(sectors * kSS, 0);
  visible = std::min(visible, image.size());
  FeedOutcome out;
  for (size_t k = 0; k < sectors; ++k) {
    if (k * kSS + kSS > visible) break;
    ByteSpan span(image.data() + k * kSS, visible - k * kSS);
    out.sector = startSector + k;
    out.result = f.Feed(out.sector, span, kSS, startSector + sectors - 1);
    if (out.result != 0) return out;
  }
  out.result = 0;
  return out;
}

std::shared_ptr<CBaseFile> Start(const Bytes& image, uint64_t sector = 100) {
  Bytes s = image;
  s.resize(std::max<size_t>(s.size(), kSS), 0);
  return TryStartFile(ByteSpan(s.data(), s.size()), sector, kSS);
}

// ---- start tests ----

TEST(FormatTable, RowsAreKindsAndTheFirstSixKeepTheirNames) {
  auto rows = CarvedFormats();
  ASSERT_EQ(rows.size(), static_cast<size_t>(kKindCount - 1));
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].kind, static_cast<int32_t>(i + 1));
  struct Case {
    int32_t kind;
    const char* folder;
    const char* name;
  };
  Case cases[] = {{kKindJpeg, "JPG", "pic1000.jpg"},      {kKindZip, "ZIP", "Zip1000.ZIP"},
                  {kKindWord, "word", "word1000.docx"},   {kKindWorkbook, "xlsx", "ID_XLSX1000.xlsx"},
                  {kKindPresentation, "ppt", "ppt1000.pptx"}, {kKindBmp, "BMP", "pic1000.bmp"},
                  {kKindPng, "PNG", "pic1000.png"},       {kKindPdf, "PDF", "pdf1000.pdf"},
                  {kKindTiff, "TIFF", "pic1000.tif"},     {kKindGzip, "GZ", "gz1000.gz"}};
  for (const Case& c : cases) {
    EXPECT_STREQ(CarvedKindFolder(c.kind), c.folder);
    EXPECT_EQ(CarvedFileName(c.kind, 1000), c.name);
  }
  EXPECT_EQ(CarvedKindFolder(0), nullptr);
  EXPECT_EQ(CarvedKindFolder(kKindCount), nullptr);
  EXPECT_EQ(CarvedFileName(kKindCount, 1), "");
  // Every file name carries its format's extension; folders are distinct.
  std::set<std::string> folders;
  for (const CarvedFormat& f : rows) {
    std::string name = CarvedFileName(f.kind, 7);
    EXPECT_TRUE(name.ends_with(std::string(".") + f.extension) || f.kind == kKindZip) << name;
    EXPECT_TRUE(folders.insert(f.folder).second) << f.folder;
  }
}

TEST(StartTests, Signatures) {
  struct Case {
    const char* what;
    Bytes head;
    const char* type;  // expected class, or null for no match
  };
  Bytes jfif = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F'};
  Bytes exif = {0xFF, 0xD8, 0xFF, 0xE1, 0x10, 0x00, 'E', 'x', 'i', 'f'};
  Bytes app0Exif = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'E', 'x', 'i', 'f'};
  Bytes app1Jfif = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x10, 'J', 'F', 'I', 'F'};
  Bytes sof = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x10, 'J', 'F', 'I', 'F'};
  Case cases[] = {
      {"DQT", {0xFF, 0xD8, 0xFF, 0xDB}, "jpg"},
      {"JFIF", jfif, "jpg"},
      {"Exif", exif, "jpg"},
      {"APP0 without JFIF", app0Exif, nullptr},
      {"APP1 without Exif", app1Jfif, nullptr},
      {"SOF first", sof, nullptr},
      {"TIFF II", {'I', 'I', 0x2A, 0x00, 8, 0, 0, 0, 1, 0}, "tif"},
      {"TIFF MM", {'M', 'M', 0x00, 0x2A, 0, 0, 0, 8, 0, 1}, "tif"},
      {"TIFF II wrong order", {'I', 'I', 0x00, 0x2A, 8, 0, 0, 0, 1, 0}, nullptr},
      {"TIFF directory without entries", {'I', 'I', 0x2A, 0x00, 8, 0, 0, 0, 0, 0}, nullptr},
      {"TIFF directory inside the header", {'I', 'I', 0x2A, 0x00, 4, 0, 0, 0, 1, 0}, nullptr},
      {"zeros", Bytes(16, 0), nullptr},
  };
  for (const Case& c : cases) {
    auto f = Start(c.head);
    if (!c.type) {
      EXPECT_EQ(f, nullptr) << c.what;
      continue;
    }
    ASSERT_NE(f, nullptr) << c.what;
    EXPECT_EQ(f->m_startSector, 100u);
    if (std::string(c.type) == "jpg") {
      EXPECT_NE(dynamic_cast<CJPGFile*>(f.get()), nullptr) << c.what;
    } else {
      EXPECT_NE(dynamic_cast<CTiffFile*>(f.get()), nullptr) << c.what;
    }
  }
  // The first directory past the sector is not looked at yet.
  auto mm = std::dynamic_pointer_cast<CTiffFile>(Start({'M', 'M', 0x00, 0x2A, 0, 0, 2, 2}));
  ASSERT_TRUE(mm);
  EXPECT_EQ(mm->m_nextIfd, 0x202u);
  auto ii = std::dynamic_pointer_cast<CTiffFile>(Start({'I', 'I', 0x2A, 0x00, 2, 2, 0, 0}));
  ASSERT_TRUE(ii);
  EXPECT_EQ(ii->m_nextIfd, 0x202u);
}

TEST(StartTests, Bmp) {
  EXPECT_TRUE(dynamic_cast<CBmpFile*>(Start(test::MakeBmp(1000)).get()));
  for (uint8_t dib : {12, 64, 40, 52, 56, 108, 124})
    EXPECT_TRUE(dynamic_cast<CBmpFile*>(Start(test::MakeBmp(1000, dib)).get())) << int(dib);
  Bytes unknownDib = test::MakeBmp(1000, 41);
  EXPECT_EQ(Start(unknownDib), nullptr);
  Bytes reserved = test::MakeBmp(1000);
  reserved[8] = 1;
  EXPECT_EQ(Start(reserved), nullptr);
  Bytes bigDib = test::MakeBmp(1000);
  bigDib[15] = 1;  // a DIB size of 296 is none of the known ones
  EXPECT_EQ(Start(bigDib), nullptr);
  Bytes pixelsPastEnd = test::MakeBmp(1000);
  test::Put32Le(pixelsPastEnd, 10, 1000);
  EXPECT_EQ(Start(pixelsPastEnd), nullptr);
}

TEST(StartTests, ZipChecksTheRecordAfterTheFirstMember) {
  Bytes zip = test::MakeZip({{"a.txt", "hello"}});
  EXPECT_TRUE(dynamic_cast<CZipFile*>(Start(zip).get()));
  Bytes broken = zip;
  broken[30 + 5 + 5] = 'X';  // the central record's signature
  EXPECT_EQ(Start(broken), nullptr);
  // A first member longer than the sector: nothing further to test.
  Bytes big = test::MakeZip({{"a.txt", std::string(600, 'x')}});
  auto f = Start(big);
  ASSERT_TRUE(dynamic_cast<CZipFile*>(f.get()));
  EXPECT_EQ(f->m_kind, kKindZip);
}

// ---- JPEG ----

TEST(Jpeg, CompletesInItsFirstSector) {
  Bytes jpg = test::MakeJpeg({test::JfifSegment(), test::DqtSegment()}, 100);
  auto f = Start(jpg);
  ASSERT_TRUE(f);
  FeedOutcome r = FeedImage(*f, jpg, 100);
  EXPECT_EQ(r.result, kKindJpeg);
  EXPECT_EQ(r.sector, 100u);
  EXPECT_EQ(f->m_endSector, 100u);
  EXPECT_EQ(f->m_tailBytes, jpg.size());
  EXPECT_EQ(f->Length(kSS), jpg.size());
}

TEST(Jpeg, EndMarkerEndsTheFileWhateverFollowsIt) {
  // Old bytes after the end marker in the same sector are not the file's.
  Bytes jpg = test::MakeJpeg({test::JfifSegment()}, 100);
  const size_t size = jpg.size();
  Bytes withSlack = jpg;
  withSlack.push_back(0x33);
  withSlack.resize(kSS * 2 - 2, 0x5A);
  withSlack.push_back(0xFF);  // a later FF D9 in the slack is not the end
  withSlack.push_back(0xD9);
  auto f = Start(withSlack);
  FeedOutcome r = FeedImage(*f, withSlack, 100);
  EXPECT_EQ(r.result, kKindJpeg);
  EXPECT_EQ(r.sector, 100u);
  EXPECT_EQ(f->Length(kSS), size);
}

TEST(Jpeg, EndMarkerAnywhereInASector) {
  // The end marker at a sector's first bytes, across a sector end, and at
  // its last bytes.
  for (size_t endAt : {size_t{kSS} + 2, size_t{kSS} + 1, size_t{2} * kSS}) {
    Bytes jpg = test::MakeJpeg({test::JfifSegment()}, 0);
    jpg.resize(jpg.size() - 2);
    while (jpg.size() < endAt - 2) jpg.push_back(0x44);
    jpg.push_back(0xFF);
    jpg.push_back(0xD9);
    Bytes padded = jpg;
    padded.resize(4 * kSS, 0x77);
    auto f = Start(padded);
    FeedOutcome r = FeedImage(*f, padded, 100);
    EXPECT_EQ(r.result, kKindJpeg) << endAt;
    EXPECT_EQ(f->Length(kSS), endAt) << endAt;
  }
}

TEST(Jpeg, StuffedBytesRestartMarkersAndProgressiveScans) {
  // Scan data holding FF 00 and restart markers, a second scan after a
  // Huffman table (as a progressive picture has), then the end.
  Bytes jpg = test::MakeJpeg({test::JfifSegment(), test::DqtSegment()}, 0);
  jpg.resize(jpg.size() - 2);
  for (int i = 0; i < 300; ++i) {
    jpg.push_back(0x12);
    if (i % 7 == 0) test::Append(jpg, {0xFF, 0x00});
    if (i % 50 == 0) test::Append(jpg, {0xFF, static_cast<uint8_t>(0xD0 + i / 50 % 8)});
  }
  test::Append(jpg, test::JpegSegment(0xC4, Bytes(30, 0x01)));
  test::Append(jpg, test::JpegSegment(0xDA, Bytes(10, 0x01)));
  test::Append(jpg, Bytes(700, 0x23));
  test::Append(jpg, {0xFF, 0xFF, 0xD9});  // a fill byte before the end marker
  auto f = Start(jpg);
  FeedOutcome r = FeedImage(*f, jpg, 100);
  EXPECT_EQ(r.result, kKindJpeg);
  EXPECT_EQ(f->Length(kSS), jpg.size());

  // A byte after FF that no marker has: foreign bytes, the file is dropped.
  Bytes broken = test::MakeJpeg({test::JfifSegment()}, 0);
  broken.resize(broken.size() - 2);
  test::Append(broken, Bytes(600, 0x31));
  test::Append(broken, {0xFF, 0x42});
  test::Append(broken, Bytes(600, 0x31));
  test::Append(broken, {0xFF, 0xD9});
  auto g = Start(broken);
  EXPECT_EQ(FeedImage(*g, broken, 100).result, kFeedDrop);
}

TEST(Jpeg, ExifSegmentIsSkippedWithItsThumbnail) {
  // An APP1 segment of 900 bytes whose thumbnail holds its own SOS and EOI
  // markers; the walk must jump over them to the real header.
  Bytes app1;
  test::AppendStr(app1, "Exif");
  app1.push_back(0);
  app1.push_back(0);
  Bytes thumb = test::MakeJpeg({test::DqtSegment()}, 200);
  test::Append(app1, thumb);
  app1.resize(900, 0x20);
  Bytes jpg = test::MakeJpeg({test::JpegSegment(0xE1, app1), test::DqtSegment()}, 1500);
  auto f = Start(jpg);
  ASSERT_TRUE(dynamic_cast<CJPGFile*>(f.get()));
  auto* j = static_cast<CJPGFile*>(f.get());
  // First sector: the walk leaves the segment's end as the next marker.
  Bytes padded = jpg;
  padded.resize(8 * kSS, 0);
  EXPECT_EQ(j->Feed(100, ByteSpan(padded), kSS, 107), 0);
  EXPECT_EQ(j->m_scanStarted, 0);
  EXPECT_EQ(j->m_nextMarker, 2u + 2u + 902u);
  auto g = Start(jpg);
  FeedOutcome r = FeedImage(*g, jpg, 100);
  EXPECT_EQ(r.result, kKindJpeg);
  EXPECT_EQ(g->Length(kSS), jpg.size());
}

TEST(Jpeg, MarkerWithoutFFDropsTheFile) {
  Bytes jpg = test::MakeJpeg({test::JfifSegment(), test::DqtSegment()}, 50);
  jpg[2 + 18] = 0x00;  // where the DQT marker's FF should be
  auto f = Start(jpg);
  FeedOutcome r = FeedImage(*f, jpg, 100);
  EXPECT_EQ(r.result, kFeedDrop);
  EXPECT_EQ(r.sector, 100u);
}

// A header segment sized so the SOS marker starts at the sector's last byte.
Bytes JpegWithMarkerAt(size_t markerOffset, size_t scanBytes) {
  size_t payload = markerOffset - 2 - 4;
  Bytes p;
  test::AppendStr(p, "JFIF");
  p.resize(payload, 0x01);
  return test::MakeJpeg({test::JpegSegment(0xE0, p)}, scanBytes);
}

TEST(Jpeg, MarkerStraddlingTheSectorIsReadFromTheNextSector) {
  for (size_t at : {size_t{kSS} - 1, size_t{kSS}}) {
    Bytes jpg = JpegWithMarkerAt(at, 700);
    ASSERT_EQ(jpg[at], 0xFF);
    ASSERT_EQ(jpg[at + 1], 0xDA);
    auto f = Start(jpg);
    FeedOutcome r = FeedImage(*f, jpg, 100);
    EXPECT_EQ(r.result, kKindJpeg) << at;
    EXPECT_EQ(f->Length(kSS), jpg.size()) << at;
  }
}

TEST(Jpeg, MarkerPastTheBufferedBytesDropsTheFile) {
  // Only the first sector is buffered: the marker's second byte is not there.
  Bytes jpg = JpegWithMarkerAt(kSS - 1, 700);
  auto f = Start(jpg);
  jpg.resize(kSS);
  EXPECT_EQ(f->Feed(100, ByteSpan(jpg), kSS, 100), kFeedDrop);
}

// ---- BMP ----

TEST(Bmp, SizesAndEndSectors) {
  struct Case {
    uint32_t size;
    uint64_t endSector;
    uint32_t tail;
    uint64_t completesAt;
  };
  // A size of whole sectors completes with its last data sector.
  Case cases[] = {{1536, 103, 0, 102}, {1000, 101, 488, 101}, {512, 101, 0, 100}, {60, 100, 60, 100}};
  for (const Case& c : cases) {
    Bytes bmp = test::MakeBmp(c.size);
    auto f = Start(bmp, 100);
    ASSERT_TRUE(dynamic_cast<CBmpFile*>(f.get())) << c.size;
    EXPECT_EQ(f->m_endSector, c.endSector) << c.size;
    EXPECT_EQ(f->m_tailBytes, c.tail) << c.size;
    FeedOutcome r = FeedImage(*f, bmp, 100);
    EXPECT_EQ(r.result, kKindBmp) << c.size;
    EXPECT_EQ(r.sector, c.completesAt) << c.size;
    EXPECT_EQ(f->Length(kSS), c.size) << c.size;
  }
}

TEST(Bmp, HeaderClaimingGigabytesStaysPending) {
  Bytes bmp = test::MakeBmp(2000);
  test::Put32Le(bmp, 2, 0x80000000u);
  auto f = Start(bmp, 5);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->m_endSector, 5u + 0x80000000ull / kSS);
  EXPECT_EQ(FeedImage(*f, bmp, 5).result, 0);
  EXPECT_EQ(f->Length(kSS), 0x80000000ull);
}

// ---- ZIP ----

FeedOutcome CarveZip(const Bytes& zip, std::shared_ptr<CBaseFile>* out = nullptr) {
  auto f = Start(zip, 100);
  EXPECT_TRUE(dynamic_cast<CZipFile*>(f.get()));
  if (!f) return {};
  if (out) *out = f;
  return FeedImage(*f, zip, 100);
}

TEST(Zip, KindsFromMemberNames) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    int32_t kind;
  };
  Case cases[] = {
      {"plain", {"a.txt", "word/x.xml"}, kKindZip},
      {"docx", {"[Content_Types].xml", "_rels/.rels", "word/document.xml", "docProps/app.xml"}, kKindWord},
      {"xlsx", {"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml"}, kKindWorkbook},
      {"pptx", {"[Content_Types].xml", "ppt/presentation.xml"}, kKindPresentation},
      {"last xl/ wins", {"[Content_Types].xml", "word/document.xml", "xl/workbook.xml"}, kKindWorkbook},
      {"types listed after members", {"word/document.xml", "[Content_Types].xml"}, kKindZip},
      {"case matters", {"[Content_Types].xml", "Word/document.xml"}, kKindZip},
      {"near miss name", {"[content_types].xml", "word/document.xml"}, kKindZip},
  };
  for (const Case& c : cases) {
    std::vector<test::ZipMember> members;
    for (const std::string& n : c.names) members.push_back({n, std::string(300, 'd')});
    Bytes zip = test::MakeZip(members, "comment");
    std::shared_ptr<CBaseFile> f;
    FeedOutcome r = CarveZip(zip, &f);
    EXPECT_EQ(r.result, c.kind) << c.what;
    if (f) {
      EXPECT_EQ(f->Length(kSS), zip.size()) << c.what;
    }
  }
}

// Pads the last member so the archive is exactly `total` bytes long.
Bytes ZipOfSize(size_t total, const std::string& comment) {
  Bytes probe = test::MakeZip({{"a.bin", ""}}, comment);
  return test::MakeZip({{"a.bin", std::string(total - probe.size(), 'z')}}, comment);
}

TEST(Zip, EndRecordEndingExactlyAtASectorEndCompletesThere) {
  Bytes zip = ZipOfSize(3 * kSS, "c");
  ASSERT_EQ(zip.size(), 3 * kSS);
  std::shared_ptr<CBaseFile> f;
  FeedOutcome r = CarveZip(zip, &f);
  EXPECT_EQ(r.result, kKindZip);
  EXPECT_EQ(r.sector, 102u);
  EXPECT_EQ(f->m_tailBytes, kSS);
  EXPECT_EQ(f->Length(kSS), zip.size());
}

TEST(Zip, EndRecordOrCommentRunningIntoTheNextSector) {
  // The end record starts 10 bytes before a sector end; then one whose long
  // comment fills most of the next sector.
  for (size_t total : {size_t{2 * kSS + 12}, size_t{3 * kSS - 1}}) {
    for (const std::string& comment : {std::string(), std::string(400, 'k')}) {
      Bytes zip = ZipOfSize(total + comment.size(), comment);
      std::shared_ptr<CBaseFile> f;
      FeedOutcome r = CarveZip(zip, &f);
      EXPECT_EQ(r.result, kKindZip) << total << "/" << comment.size();
      EXPECT_EQ(f->Length(kSS), zip.size()) << total << "/" << comment.size();
    }
  }
}

TEST(Zip, RecordsStraddlingSectorEnds) {
  // Slide the archive's records across the sector boundary one byte at a
  // time: every fixed part and member name must still be read whole.
  for (size_t pad = 400; pad < 520; ++pad) {
    Bytes zip = test::MakeZip({{"[Content_Types].xml", std::string(pad, 'a')}, {"ppt/slides/s1.xml", "b"}});
    std::shared_ptr<CBaseFile> f;
    FeedOutcome r = CarveZip(zip, &f);
    ASSERT_EQ(r.result, kKindPresentation) << pad;
    ASSERT_EQ(f->Length(kSS), zip.size()) << pad;
  }
}

TEST(Zip, RecordPastTheBufferedBytesDropsTheFile) {
  Bytes zip = test::MakeZip({{"a.txt", std::string(500, 'a')}});
  // The central record starts at 535, in the second sector; give the first
  // Feed a span that stops 2 bytes into it.
  auto f = Start(zip);
  ASSERT_TRUE(f);
  Bytes s = zip;
  s.resize(2 * kSS, 0);
  EXPECT_EQ(f->Feed(100, ByteSpan(s.data(), kSS), kSS, 100), 0);  // local record walked: next at 535
  EXPECT_EQ(f->Feed(101, ByteSpan(s.data() + kSS, 25), kSS, 101), kFeedDrop);
}

TEST(Zip, StreamedMembersEndAtTheEndRecord) {
  // Sizes only in the data descriptors: each member's end is found from its
  // descriptor, with or without the descriptor's signature, and OOXML kinds
  // are still told apart.
  for (size_t pad : {size_t{10}, size_t{480}, size_t{1000}, size_t{1500}}) {
    Bytes zip = test::MakeZip({{"[Content_Types].xml", std::string(pad, 'q')}, {"xl/workbook.xml", "PK"}}, "c", true);
    auto f = Start(zip);
    ASSERT_TRUE(dynamic_cast<CZipFile*>(f.get())) << pad;
    Bytes slack = zip;
    slack.resize(zip.size() + 700, 'P');
    FeedOutcome r = FeedImage(*f, slack, 100);
    EXPECT_EQ(r.result, kKindWorkbook) << pad;
    EXPECT_EQ(f->Length(kSS), zip.size()) << pad;
  }
  // Without the descriptor signature (12 bytes: CRC and the two sizes).
  Bytes zip = test::MakeZip({{"a.txt", std::string(900, 'q')}, {"b.txt", "r"}}, "", true);
  Bytes bare;
  for (size_t i = 0; i < zip.size(); ++i) {
    if (i + 4 <= zip.size() && zip[i] == 0x50 && zip[i + 1] == 0x4B && zip[i + 2] == 7 && zip[i + 3] == 8) {
      i += 3;
      continue;
    }
    bare.push_back(zip[i]);
  }
  // The central directory's local-header offsets are not looked at.
  auto f = Start(bare);
  ASSERT_TRUE(f);
  FeedOutcome r = FeedImage(*f, bare, 100);
  EXPECT_EQ(r.result, kKindZip);
  EXPECT_EQ(f->Length(kSS), bare.size());
}

TEST(Zip, DataDescriptorAfterSizedMemberIsWalked) {
  // Sizes in the header and a descriptor after the data: both are followed.
  Bytes zip = test::MakeZip({{"a.txt", "hello"}});
  Bytes withDd(zip.begin(), zip.begin() + 40);
  Bytes dd = {0x50, 0x4B, 0x07, 0x08, 0, 0, 0, 0, 5, 0, 0, 0, 5, 0, 0, 0};
  test::Append(withDd, dd);
  withDd.insert(withDd.end(), zip.begin() + 40, zip.end());
  std::shared_ptr<CBaseFile> f;
  FeedOutcome r = CarveZip(withDd, &f);
  EXPECT_EQ(r.result, kKindZip);
  EXPECT_EQ(f->Length(kSS), withDd.size());
}

TEST(Zip, UnknownRecordDropsTheFile) {
  Bytes zip = test::MakeZip({{"a.txt", std::string(800, 'a')}, {"b.txt", "b"}});
  zip[30 + 5 + 800 + 2] = 0x09;  // second local header's signature
  std::shared_ptr<CBaseFile> f;
  EXPECT_EQ(CarveZip(zip, &f).result, kFeedDrop);
}

TEST(Tiff, DirectoryChainGivesTheExtent) {
  // Little-endian: IFD0 at 8 with strips at 2000 and 3000 (their offsets and
  // counts out of line) and a next IFD at 1000 pointing at a strip that
  // ends at 4100.
  Bytes t(4100, 0x66);
  t[0] = 'I';
  t[1] = 'I';
  test::Put16Le(t, 2, 42);
  test::Put32Le(t, 4, 8);
  auto entry = [&](size_t at, uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    test::Put16Le(t, at, tag);
    test::Put16Le(t, at + 2, type);
    test::Put32Le(t, at + 4, count);
    test::Put32Le(t, at + 8, value);
  };
  test::Put16Le(t, 8, 3);
  entry(10, 0x100, 3, 1, 16);
  entry(22, 0x111, 4, 2, 200);  // offsets array at 200
  entry(34, 0x117, 4, 2, 208);  // counts array at 208
  test::Put32Le(t, 46, 1000);   // next IFD
  test::Put32Le(t, 200, 2000);
  test::Put32Le(t, 204, 3000);
  test::Put32Le(t, 208, 100);
  test::Put32Le(t, 212, 50);
  test::Put16Le(t, 1000, 2);
  entry(1002, 0x111, 4, 1, 4000);
  entry(1014, 0x117, 3, 1, 100);
  test::Put32Le(t, 1026, 0);
  auto f = Start(t);
  ASSERT_TRUE(dynamic_cast<CTiffFile*>(f.get()));
  FeedOutcome r = FeedImage(*f, t, 100);
  EXPECT_EQ(r.result, kKindTiff);
  EXPECT_EQ(f->Length(kSS), 4100u);

  // A directory that points back at bytes already passed gives no extent.
  test::Put32Le(t, 1026, 300);
  auto g = Start(t);
  EXPECT_EQ(FeedImage(*g, t, 100).result, kFeedDrop);
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// RAR 4 block: CRC (not checked by the walk), type, flags, header size, rest.
Bytes Rar4Block(uint8_t type, uint16_t flags, const Bytes& rest) {
  Bytes b = {0x00, 0x00, type};
  test::Append16Le(b, flags);
  test::Append16Le(b, static_cast<uint16_t>(7 + rest.size()));
  test::Append(b, rest);
  return b;
}

TEST(Rar4, BlocksToTheEndBlock) {
  Bytes rar = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
  test::Append(rar, Rar4Block(0x73, 0, Bytes(6, 0)));
  Bytes file(25, 0);  // pack size, unpacked size, OS, CRC, time, version, method, name size, attributes
  test::Put32Le(file, 0, 900);
  test::Put16Le(file, 19, 5);
  test::AppendStr(file, "a.txt");
  test::Append(rar, Rar4Block(0x74, 0x8000, file));
  test::Append(rar, Bytes(900, 0x5A));
  test::Append(rar, Rar4Block(0x7B, 0, {}));
  Bytes padded = rar;
  padded.resize(rar.size() + 300, 0x99);
  auto f = Start(padded);
  ASSERT_TRUE(f);
  FeedOutcome r = FeedImage(*f, padded, 100);
  EXPECT_EQ(r.result, kKindRar);
  EXPECT_EQ(f->Length(kSS), rar.size());

  // A block type no archive has: the walk stops and the file is dropped.
  Bytes bad = padded;
  bad[7 + 13 + 2] = 0x42;
  auto g = Start(bad);
  ASSERT_TRUE(g);
  EXPECT_EQ(FeedImage(*g, bad, 100).result, kFeedDrop);
}

TEST(Png, ChunksToIendAndForeignBytesDrop) {
  Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  auto chunk = [&](const char* type, size_t n) {
    Bytes c = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
               static_cast<uint8_t>(n)};
    test::AppendStr(c, type);
    c.resize(c.size() + n, 0x11);
    test::Append(c, {1, 2, 3, 4});
    test::Append(png, c);
  };
  chunk("IHDR", 13);
  png[16 + 3] = 8;  // width 8
  png[20 + 3] = 8;  // height 8
  png[24] = 8;
  png[25] = 2;
  chunk("IDAT", 1500);
  chunk("IEND", 0);
  Bytes padded = png;
  padded.resize(png.size() + 700, 0x49);
  auto f = Start(padded);
  ASSERT_TRUE(f);
  EXPECT_EQ(FeedImage(*f, padded, 100).result, kKindPng);
  EXPECT_EQ(f->Length(kSS), png.size());
  Bytes foreign = padded;
  foreign[33 + 4] = '#';  // the IDAT chunk's type
  auto g = Start(foreign);
  EXPECT_EQ(FeedImage(*g, foreign, 100).result, kFeedDrop);
}

// A file's bytes in memory, as a recovered file hands them out.
class MemData : public FileData {
 public:
  explicit MemData(Bytes b) : m_b(std::move(b)) {}
  Open Prepare(uint64_t* size) override {
    *size = m_b.size();
    return Open::kOk;
  }
  size_t Read(uint64_t offset, uint8_t* buf, size_t n) override {
    std::memcpy(buf, m_b.data() + offset, n);
    return n;
  }

 private:
  Bytes m_b;
};

// The ZIP check a recovered file gets: whole archives hold, foreign bytes
// in a member or a lost end record fail, and past the work budget nothing is
// called damaged on a guess.
TEST(ZipCheck, MembersAgainstTheirCrcs) {
  const Bytes zip = test::MakeZip({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", std::string(3000, 'd')}});
  Bytes foreign = zip;
  foreign[200] ^= 0x55;  // inside the second member's data
  Bytes cut = zip;
  cut.resize(zip.size() - 10);  // the end record's tail gone
  Bytes noZip = zip;
  noZip[0] = 'Q';
  struct Case {
    const char* what;
    Bytes bytes;
    uint64_t budget;
    int want;
  } cases[] = {
      {"whole", zip, kZipCheckBudget, 1},
      {"foreign bytes", foreign, kZipCheckBudget, 0},
      {"end record lost", cut, kZipCheckBudget, 0},
      {"not a zip", noZip, kZipCheckBudget, -1},
      {"past the budget", foreign, 1000, 1},
  };
  for (const Case& c : cases) {
    MemData data(c.bytes);
    EXPECT_EQ(ZipCrcCheck(data, c.bytes.size(), c.budget), c.want) << c.what;
  }
}

}  // namespace
}  // namespace tavrin
