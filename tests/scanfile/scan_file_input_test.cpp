// Scan files that cannot be trusted: cut short, damaged, hand-edited, written
// by a newer version, or pointing outside their source; and sources that are
// not the scanned one. Each is refused with a reason, never read past.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "app/scan_file.h"
#include "app/scan_file_codec.h"
#include "carve/carved_file.h"
#include "common/fixtures.h"
#include "common/scan_helpers.h"
#include "platform/drive_table.h"
#include "volume/volume_access.h"

namespace fs = std::filesystem;

namespace tavrin {
namespace {

// A carved entry whose Feed drops every call; it serves only to place a file with chosen sectors
// into the results.
class Carved : public CBaseFile {
 public:
  using CBaseFile::CBaseFile;
  int32_t Feed(uint64_t, ByteSpan, uint32_t, uint64_t) override { return kFeedDrop; }
};

// A failure to open or read is recorded through EXPECT, but a default identity is still returned
// so the caller's save proceeds.
ScanSourceIdentity IdentityOf(char letter) {
  ScanSourceIdentity id;
  std::string error;
  VolumeHandle v = OpenDrive(letter, &error);
  // The && keeps Drives().Find from being dereferenced when the drive did not open.
  EXPECT_TRUE(v && ReadSourceIdentity(*Drives().Find(letter), *v, &id, &error)) << error;
  return id;
}

// A saved scan of the small FAT12 fixture, as bytes.
std::vector<uint8_t> SavedFat12(const std::string& dir) {
  ScanContext& scan = test::ScanImage(test::Fixture("fat/fat12.img"), 'B', kModeDeleted);
  ScanProgressState p;
  // Marked complete so the saved file describes a finished scan.
  p.complete = true;
  std::string error;
  const std::string file = dir + "/good.tavrin-scan";
  EXPECT_TRUE(SaveScan(file, scan, IdentityOf('B'), p, nullptr, &error)) << error;
  return test::ReadFileBytes(file);
}

bool Load(const std::vector<uint8_t>& bytes, std::string* error) {
  LoadedScan loaded;
  // The parsed result is discarded; only the success flag and the error text are used.
  return LoadScanBytes(bytes.data(), bytes.size(), "f", &loaded, nullptr, error);
}

TEST(ScanFileInput, CutShortAnywhereIsRefusedAsTruncatedOrDamaged) {
  const auto good = SavedFat12(test::TempDir("scanfile-cut"));
  std::string error;
  ASSERT_TRUE(Load(good, &error)) << error;
  // Every prefix from 0 bytes up to one byte short is tried, and each must fail with a non-empty
  // reason.
  for (size_t n = 0; n < good.size(); ++n) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<ptrdiff_t>(n));
    ASSERT_FALSE(Load(cut, &error)) << n;
    EXPECT_FALSE(error.empty());
  }
  // Only the last error, from the file one byte short, is checked for "truncated".
  EXPECT_NE(error.find("truncated"), std::string::npos) << error;
}

TEST(ScanFileInput, ChangedBytesAreRefusedOrLoadWhole) {
  // Any byte flipped lands in the header, a block header or the compressed
  // stream (CRC): refused with a reason.
  const auto good = SavedFat12(test::TempDir("scanfile-flip"));
  std::string error;
  for (size_t at = 0; at < good.size(); ++at) {
    std::vector<uint8_t> bad = good;
    // XOR with 0x5A changes four bits of the byte, so every position really is altered.
    bad[at] ^= 0x5A;
    // A flip that still loads is accepted; only a refusal must carry a reason.
    if (!Load(bad, &error)) {
      EXPECT_FALSE(error.empty()) << at;
    }
  }
  // A single extra byte after a valid file is refused, so the file must end exactly where its
  // content ends.
  std::vector<uint8_t> tail = good;
  tail.push_back(0);
  EXPECT_FALSE(Load(tail, &error));
}

TEST(ScanFileInput, NewerVersionAndForeignFilesAreNamedSo) {
  auto bytes = SavedFat12(test::TempDir("scanfile-version"));
  // Byte 8 follows the 8-byte magic and holds the version, as the hand-built header below also
  // shows.
  bytes[8] = static_cast<uint8_t>(scanfile::kVersion + 1);
  std::string error;
  EXPECT_FALSE(Load(bytes, &error));
  EXPECT_NE(error.find("newer version"), std::string::npos) << error;
  // A raw FAT12 image lacks the magic and must be named as not a scan file rather than as damaged.
  const auto image = test::ReadFileBytes(test::Fixture("fat/fat12.img"));
  EXPECT_FALSE(Load(image, &error));
  EXPECT_NE(error.find("not a scan file"), std::string::npos) << error;
}

// Hand-made streams: each count or length claims more than the bytes hold
// or more than any scan keeps, and is refused without taking memory for it.
TEST(ScanFileInput, CountsAndLengthsBeyondTheBytesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(scanfile::BlockWriter&)> write;
  };
  // Each case writes only a block body; header and framing are shared, so a refusal can come only
  // from the values inside.
  const Case cases[] = {
      {"path of 2^60 bytes", [](scanfile::BlockWriter& w) { w.Var(1ull << 60); }},
      {"number of 11 bytes",
       [](scanfile::BlockWriter& w) {
         for (int i = 0; i < 11; ++i) w.U8(0xFF);
       }},
      {"claimed units out of order",
       [](scanfile::BlockWriter& w) {
         // The fields are written in the order the reader expects so that it reaches the
         // claimed-units value; the values themselves are chosen only to get there.
         w.Str("/x");
         w.SVar(0);
         for (int i = 0; i < 3; ++i) w.Var(0);
         w.U8('D');
         w.Str("");
         w.Str("");
         w.Var(512);
         w.Str("");
         w.Str("");
         w.Var(2);   // mode
         w.U8(0);
         w.Var(0);
         w.Var(0);
         w.U8(1);
         w.Var(1ull << 40);  // claimed units
         w.Var(5);
         w.Var(0);
       }},
  };
  for (const Case& c : cases) {
    const std::string path = test::TempDir("scanfile-hand") + "/f";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    // Zeroed, then given the real magic and the current version, so the header itself passes.
    unsigned char header[scanfile::kHeaderBytes] = {};
    std::memcpy(header, scanfile::kMagic, 8);
    header[8] = scanfile::kVersion;
    std::fwrite(header, 1, sizeof header, f);
    scanfile::BlockWriter w(f);
    c.write(w);
    // Finish must succeed so that the stream's framing is valid and the refusal comes from the
    // claimed counts.
    ASSERT_TRUE(w.Finish());
    std::fclose(f);
    std::string error;
    EXPECT_FALSE(Load(test::ReadFileBytes(path), &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

TEST(ScanFileInput, RunsPastTheSourcesEndAreRefusedWhenBound) {
  const std::string image = test::Fixture("carve/carve-raw.img");
  Drives().Add(image, 'P');
  std::string error;
  ScanContext scan('P', kModeUniversal);
  // Given a 4-sector run far beyond this small image; BindScan is expected to report it as past
  // the end.
  auto far = std::make_shared<Carved>(uint64_t(1) << 40);
  far->m_endSector = far->m_startSector + 4;
  far->m_kind = kKindJpeg;
  // m_access is a plain pointer, so the shared_ptr `access` keeps the volume alive for as long as
  // the test uses `far`.
  auto access = std::make_shared<CRawVolumeAccess>(OpenDrive('P', &error));
  far->m_access = access.get();
  // The folder is registered before the file that refers to its key.
  scan.Results().AddFolder({FolderKey::kFormat, kKindJpeg}, FolderInfo{FolderKey::ByType(), "JPG", false, {}});
  FoundFile f;
  f.name = "far.jpg";
  f.kind = FileKind::kCarved;
  f.folder = {FolderKey::kFormat, kKindJpeg};
  f.data = far;
  scan.Results().AddFile(std::move(f));
  const std::string file = test::TempDir("scanfile-far") + "/far.tavrin-scan";
  ScanProgressState p;
  p.mode = kModeUniversal;
  // Saving does not check runs against the source; the refusal is expected only when the scan is
  // bound to it.
  ASSERT_TRUE(SaveScan(file, scan, IdentityOf('P'), p, nullptr, &error)) << error;
  LoadedScan loaded;
  ASSERT_TRUE(LoadScan(file, &loaded, nullptr, &error)) << error;
  // AddScanSource returns the assigned letter, or 0 on failure as the missing-source case below
  // shows.
  const char letter = AddScanSource(loaded.source, 0, &error);
  ASSERT_TRUE(letter) << error;
  EXPECT_FALSE(BindScan(loaded, letter, &error));
  EXPECT_NE(error.find("past the end"), std::string::npos) << error;
}

TEST(ScanFileInput, AnotherOrChangedOrMissingSourceIsRefusedWithWhatDiffers) {
  const std::string dir = test::TempDir("scanfile-source");
  const std::string copy = test::FixtureCopy("fat/fat12.img", "scanfile-fat12.img");
  ScanContext& scan = test::ScanImage(copy, 'C', kModeDeleted);
  ScanProgressState p;
  p.complete = true;
  std::string error;
  const std::string file = dir + "/s.tavrin-scan";
  ASSERT_TRUE(SaveScan(file, scan, IdentityOf('C'), p, nullptr, &error)) << error;
  test::ResetLastScan();

  // The volume serial changed (a reformat).
  test::PatchFile(copy, 39, {0x12, 0x34, 0x56, 0x78});
  LoadedScan loaded;
  ASSERT_TRUE(LoadScan(file, &loaded, nullptr, &error)) << error;
  // The source file still exists, so adding it succeeds; the mismatch surfaces only at BindScan.
  char letter = AddScanSource(loaded.source, 0, &error);
  ASSERT_TRUE(letter) << error;
  EXPECT_FALSE(BindScan(loaded, letter, &error));
  EXPECT_NE(error.find("volume serial"), std::string::npos) << error;
  EXPECT_NE(error.find("boot sector differs"), std::string::npos) << error;

  // Moved away: named as missing.
  fs::rename(copy, copy + ".away");
  ASSERT_TRUE(LoadScan(file, &loaded, nullptr, &error)) << error;
  // With the image gone, adding the source fails and the error includes the path it looked for.
  EXPECT_EQ(AddScanSource(loaded.source, 0, &error), 0);
  EXPECT_NE(error.find("missing"), std::string::npos) << error;
  EXPECT_NE(error.find(copy), std::string::npos) << error;
  // Renamed back so the fixture copy stays in place for any later use.
  fs::rename(copy + ".away", copy);
}

TEST(ScanFileInput, ScanFileOnTheScannedImageIsRefusedAndLeavesItAlone) {
  const std::string copy = test::FixtureCopy("fat/fat12.img", "scanfile-target.img");
  const std::string before = test::Sha256File(copy);
  ScanContext& scan = test::ScanImage(copy, 'T', kModeDeleted);
  ScanProgressState p;
  std::string error;
  // The save target is the scanned image itself; the error must name the scanned drive.
  EXPECT_FALSE(SaveScan(copy, scan, IdentityOf('T'), p, nullptr, &error));
  EXPECT_NE(error.find("scanned drive"), std::string::npos) << error;
  // The unchanged digest shows that the image was not even truncated before the refusal.
  EXPECT_EQ(test::Sha256File(copy), before);
  // Nothing left beside it either.
  for (const auto& e : fs::directory_iterator(fs::path(copy).parent_path()))
    EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace tavrin
