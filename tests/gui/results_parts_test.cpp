// The Qt-free parts of the results window: the information page's address,
// the ZIP member listing, and the hex view's rows.
#include <gtest/gtest.h>

#include <QScrollBar>
#include <random>

#include "ui/controls/hex_view.h"
#include "ui/results/file_list_model.h"
#include "ui/results/info_url.h"
#include "ui/results/zip_listing.h"
#include "zip_maker.h"

namespace tavrin {
namespace {

using test::MakeZip;
using test::Member;

TEST(InfoUrl, EscapesAndAddress) {
  EXPECT_EQ(HexEscape(10), "%0A");
  EXPECT_EQ(HexEscape(255), "%FF");
  EXPECT_EQ(HexEscape(0x141), "%41");  // only the low 8 bits count

  const std::string base = "http://info.example/tavrin/tavrin.html?";
  struct Case {
    std::string source, expected;
  };
  const Case cases[] = {
      {"abc123", "abc123"},
      {"Kelvorav1.6", "Kelvorav1.6"},
      {"a b#c&d=e", "a%20b%23c&d=e"},
      {"50%off", "50%25off"},
      {"%20", "%2520"},  // an escape in the identifier is itself escaped once
      {"\"<>{}|\\^~[]`", "%22%3C%3E%7B%7D%7C%5C%5E%7E%5B%5D%60"},
      {"tab\there\x7f", "tab%09here%7F"},
      {"$&+,./:;=?@-_!*()'", "$&+,./:;=?@-_!*()'"},
      {"渠道", "%E6%B8%A0%E9%81%93"},        // three escapes per character of U+0800..U+FFFF
      {"é😀", "%C3%A9%F0%9F%98%80"},         // a surrogate pair counts as one character
  };
  for (const Case& c : cases) EXPECT_EQ(BuildInfoUrl("info.example", c.source), base + c.expected) << c.source;
  EXPECT_EQ(BuildInfoUrl("", "abc"), "");  // no host: no address, nothing requested
  EXPECT_EQ(UrlEncode("a/b?c", true), "a%2Fb%3Fc");
  EXPECT_EQ(UrlEncode("a/b?c", false), "a/b?c");
}

std::string Listing(const std::vector<uint8_t>& z, bool* ok = nullptr) {
  std::string text;
  bool r = MakeZipListing(z, {}, &text);
  if (ok) *ok = r;
  return text;
}

TEST(ZipListing, FolderMembersCommentsAndSizes) {
  EXPECT_EQ(Listing(MakeZip({{"a/", 0}, {"a/b.txt", 2000}})), "a/\na/b.txt   [3.9 KB]\n");
  // Comments (one of them holding a central header signature) and extra
  // fields are stepped over by their own lengths.
  EXPECT_EQ(Listing(MakeZip({{"one.txt", 10, "xx", "first"},
                             {"two.txt", 0, "", std::string("PK\x01\x02 tricky", 11)},
                             {"three.bin", 3 << 20, "", "c"}})),
            "one.txt   [20 字节]\ntwo.txt   [0 字节]\nthree.bin   [6.0 MB]\n");
}

TEST(ZipListing, Zip64SizeFromTheExtraField) {
  // Sizes past 4 GiB: the header holds 0xFFFFFFFF, the extra field 0x0001 the size.
  ZipCentralHeader h;
  h.uncompressedSize = 0xFFFFFFFFu;
  h.extra = std::string("\x01\x00\x08\x00\x00\x00\x00\x40\x01\x00\x00\x00", 12);  // 0x140000000
  EXPECT_EQ(UncompressedSize(h), 0x140000000ull);
  h.extra = std::string("\x01\x00\x08\x00\x00\x00", 6);  // cut short: the header's own value
  EXPECT_EQ(UncompressedSize(h), 0xFFFFFFFFull);
}

TEST(ZipListing, DamagedAndTruncated) {
  bool ok = true;
  EXPECT_EQ(Listing({}, &ok), "");
  EXPECT_FALSE(ok);
  EXPECT_EQ(Listing({0x50, 0x4B, 0x03}, &ok), "");
  EXPECT_FALSE(ok);
  EXPECT_EQ(Listing({'P', 'K', 0x05, 0x06, 0, 0, 0, 0}, &ok), "");
  EXPECT_FALSE(ok);
  // No central directory: a listing, but an empty one.
  std::vector<uint8_t> noDir = {0x50, 0x4B, 0x03, 0x04, 1, 2, 3};
  EXPECT_EQ(Listing(noDir, &ok), "");
  EXPECT_TRUE(ok);
  // A header whose name runs past the end is not listed; the one before is.
  std::vector<uint8_t> z = MakeZip({{"kept.txt", 5}, {"cut-off-name.txt", 5}});
  z.resize(z.size() - 8 - 10);
  EXPECT_EQ(Listing(z, &ok), "kept.txt   [10 字节]\n");
  // A header's fixed part cut short.
  std::vector<uint8_t> y = MakeZip({{"x", 1}});
  y.resize(37 + 20);
  EXPECT_EQ(Listing(y, &ok), "");
  EXPECT_TRUE(ok);
}

TEST(ZipListing, ReadCentralHeaderFields) {
  std::vector<uint8_t> z = MakeZip({{"name.txt", 77, "EX", "comment"}});
  ZipCentralHeader h;
  EXPECT_EQ(ReadCentralHeader(z, 0, &h), 0u);
  const size_t len = ReadCentralHeader(z, 37, &h);
  EXPECT_EQ(len, 46u + 8 + 2 + 7);
  EXPECT_EQ(h.name, "name.txt");
  EXPECT_EQ(h.extra, "EX");
  EXPECT_EQ(h.comment, "comment");
  EXPECT_EQ(h.compressedSize, 77u);
  EXPECT_EQ(h.uncompressedSize, 154u);
  EXPECT_EQ(ReadCentralHeader(z, z.size(), &h), 0u);
  EXPECT_EQ(ReadCentralHeader(z, z.size() + 100, &h), 0u);
}

TEST(ZipListing, NamesAreDecodedAndCut) {
  std::string text;
  ASSERT_TRUE(MakeZipListing(MakeZip({{std::string(300, 'n'), 0}}), [](std::string_view s) { return std::string(s); },
                             &text));
  EXPECT_EQ(text, std::string(260, 'n') + "   [0 字节]\n");
  ASSERT_TRUE(MakeZipListing(MakeZip({{"\xCE\xC4.txt", 0}}), [](std::string_view) { return std::string("文.txt"); },
                             &text));
  EXPECT_EQ(text, "文.txt   [0 字节]\n");
}

TEST(ZipListing, SurvivesRandomDamage) {
  // Seeded damage to a valid archive: nothing may read outside the buffer
  // (the sanitizer builds catch it) and the walk always ends.
  const std::vector<uint8_t> good = MakeZip({{"a/", 0}, {"a/b.txt", 2000, "ex", "cm"}, {"c", 1}});
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> z = good;
    const int flips = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < flips; ++i) z[rng() % z.size()] = static_cast<uint8_t>(rng());
    if (rng() % 3 == 0) z.resize(rng() % z.size());
    std::string text;
    MakeZipListing(z, {}, &text);
    EXPECT_LE(text.size(), z.size() * 2 + 64);
  }
}

TEST(FileList, ImagesByExtension) {
  struct Case {
    const char* name;
    int image;
  };
  const Case cases[] = {{"archive.ZIP", 2}, {"x.rar", 2}, {"README", 0}, {"photo.jpeg", 0}, {"photo.JpG", 3},
                        {"pic.bmp", 4},     {"a.b.zip", 2}, {"zip", 2},  {".jpg", 3},       {"a.zip.txt", 0}};
  for (const Case& c : cases) EXPECT_EQ(ListImageFor(c.name), c.image) << c.name;
}

TEST(HexView, RowsAndVisiblePainting) {
  CHexView view;
  view.resize(420, 200);
  const uint8_t bytes[] = {'A', 'B', 0, 0x7F, 0xFF, ' ', '~', 'z', 'Q'};
  view.SetData(bytes, sizeof bytes);
  EXPECT_EQ(view.RowCount(), 2u);
  EXPECT_EQ(view.RowText(0), QStringLiteral("00000000  41 42 00 7F FF 20 7E 7A  AB... ~z"));
  EXPECT_EQ(view.RowText(1), QStringLiteral("00000008  51                       Q"));
  EXPECT_EQ(view.RowText(2), QString());
  view.SetData(nullptr, 0);
  EXPECT_EQ(view.RowCount(), 0u);

  // Ten megabytes: only the rows on screen are drawn, wherever the view is.
  std::vector<uint8_t> big(10 << 20, 0x5A);
  view.SetData(big.data(), big.size());
  EXPECT_EQ(view.RowCount(), (10u << 20) / 8);
  view.show();
  view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
  view.grab();
  EXPECT_GT(view.LastPaintedRows(), 0);
  EXPECT_LE(view.LastPaintedRows(), view.VisibleRows() + 1);
  EXPECT_EQ(view.RowText(view.RowCount() - 1).left(8), QStringLiteral("009FFFF8"));
}

}  // namespace
}  // namespace tavrin
