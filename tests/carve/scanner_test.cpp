// The signature scan over whole volumes: the raw and FAT32 fixtures against
// their manifests, run boundaries, read faults, the stop request, and a
// device of more than 2^32 sectors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <random>
#include <thread>

#include "app/scan_context.h"
#include "app/scan_thread.h"
#include "carve/raw_scanner.h"
#include "carve/recognisers.h"
#include "carve_helpers.h"
#include "common/fixtures.h"
#include "fat/fat_entries.h"
#include "fat/fat_scan.h"
#include "common/scan_helpers.h"
#include "fat/fat32_volume_access.h"
#include "platform/diag.h"
#include "platform/drive_table.h"

namespace tavrin {
namespace {

using test::Bytes;
namespace fs = std::filesystem;

constexpr uint32_t kSS = 512;

// Records every report; can ask for a stop at the first found file.
class Recorder : public ScanReporter {
 public:
  void SetProgressRange(uint64_t low, uint64_t high) override { ranges.push_back({low, high}); }
  void SetProgressPos(uint64_t pos) override { positions.push_back(pos); }
  void SetPercentText(const std::string& t) override { percents.push_back(t); }
  void SetFoundText(const std::string& t) override {
    found.push_back(t);
    counts.push_back(m_foundCount);
    if (stopAtFirstFound) m_stop = 1;
  }
  void ShowMessage(const std::string& caption, const std::string& text) override {
    messages.push_back(caption + "|" + text);
  }
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::vector<uint64_t> positions;
  std::vector<std::string> percents, found, messages;
  std::vector<int> counts;
  bool stopAtFirstFound = false;
};

// Memory whose chosen byte ranges fail to read, as bad sectors do.
class FaultySource : public ByteSource {
 public:
  explicit FaultySource(VolumeHandle inner) : m_inner(std::move(inner)) {}
  int64_t ReadAt(uint64_t off, void* buf, size_t len) override {
    for (auto [b, e] : bad)
      if (off < e && b < off + len) return -EIO;
    return m_inner->ReadAt(off, buf, len);
  }
  uint64_t Size() const override { return m_inner->Size(); }
  uint32_t SectorSize() const override { return m_inner->SectorSize(); }
  std::string Describe() const override { return "<faulty>"; }
  void BadSectors(uint64_t first, uint64_t last) { bad.push_back({first * kSS, (last + 1) * kSS}); }
  std::vector<std::pair<uint64_t, uint64_t>> bad;

 private:
  VolumeHandle m_inner;
};

struct ScanResult {
  std::vector<std::string> names;
  Recorder rec;
};

// The FAT state of the scans of one test: lost folders, and the clusters they
// stand for, kept across scans of the same volume as one scan session keeps
// them.
std::shared_ptr<FatScan> g_fat;

// Scans through access into the last scan's results, directory clusters
// going to the FAT state as the FAT engine hands them over.
void Scan(CVolumeAccess* access, Recorder* rec) {
  if (!g_fat || g_fat->Volume() != access) g_fat = std::make_shared<FatScan>(access);
  CRawScanner scanner(access, test::LastScan().Results());
  scanner.m_claimUnit = [](const uint8_t* d, uint32_t n, uint64_t u) { return g_fat->ClaimUnit(d, n, u); };
  scanner.RunScan(rec);
}

void ResetScanState() {
  test::ResetLastScan();
  g_fat.reset();
}

bool IsLostCluster(uint64_t c) { return g_fat && g_fat->IsLostCluster(c); }

std::vector<std::string> Names() {
  std::vector<std::string> n;
  for (const FoundFile& f : test::LastScan().Files()) n.push_back(f.name);
  return n;
}

const FoundFile* FindFile(const std::string& name) {
  for (const FoundFile& f : test::LastScan().Files())
    if (f.name == name) return &f;
  return nullptr;
}

class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetScanState(); }
  void TearDown() override { ResetScanState(); }

  // A zeroed image of `sectors` sectors with files placed at chosen sectors.
  static Bytes Image(uint64_t sectors) { return Bytes(sectors * kSS, 0); }
  static void Place(Bytes& img, uint64_t sector, const Bytes& data) {
    std::copy(data.begin(), data.end(), img.begin() + static_cast<ptrdiff_t>(sector * kSS));
  }
  static Bytes Jpeg(size_t scanBytes = 3000) {
    return test::MakeJpeg({test::JfifSegment(), test::DqtSegment()}, scanBytes);
  }
  std::shared_ptr<MemoryByteSource> Memory(Bytes img) { return std::make_shared<MemoryByteSource>(std::move(img)); }
  // Scans a raw image; its access lives as long as the test, so the files
  // found can be read back.
  void ScanRaw(Bytes img) {
    m_raw = std::make_unique<CRawVolumeAccess>(Memory(std::move(img)));
    Recorder rec;
    Scan(m_raw.get(), &rec);
  }
  std::unique_ptr<CRawVolumeAccess> m_raw;
};

// Checks every file of a manifest against what the scan listed and wrote.
void CheckAgainstManifest(const test::Json& manifest, const std::string& outDir) {
  size_t exact = 0;
  for (const test::Json& f : manifest["files"].arr) {
    const uint64_t sector = f["sector"].U64();
    const std::string note = f["note"].str;
    if (f["expect"].str == "none") {
      for (const FoundFile& found : test::LastScan().Files()) EXPECT_NE(test::CarvedStart(found), sector) << note;
      continue;
    }
    ++exact;
    const FoundFile* found = FindFile(f["name_hint"].str);
    ASSERT_NE(found, nullptr) << f["name_hint"].str << ": " << note;
    EXPECT_EQ(found->kind, FileKind::kCarved);
    EXPECT_EQ(test::CarvedStart(*found), sector);
    EXPECT_EQ(found->size, f["size"].U64()) << note;
    EXPECT_EQ(found->modified, 0u);
    ASSERT_NE(found->data, nullptr);
    std::string out = outDir + "/" + found->name;
    WriteReport r = test::WriteFileTo(*found->data, out);
    EXPECT_EQ(r.status, WriteReport::kOk) << note;
    EXPECT_EQ(r.written, f["size"].U64()) << note;
    EXPECT_EQ(test::Sha256File(out), f["sha256"].str) << note;
    Preview preview = ReadPreview(*found->data);
    ASSERT_TRUE(preview.ok);
    EXPECT_EQ(preview.bytes.size(), f["size"].U64());
    EXPECT_EQ(test::Sha256(preview.bytes.data(), preview.bytes.size()), f["sha256"].str) << note;
  }
  const auto& files = test::LastScan().Files();
  EXPECT_EQ(static_cast<size_t>(std::count_if(files.begin(), files.end(),
                                              [](const FoundFile& f) { return f.kind == FileKind::kCarved; })),
            exact);
}

void CheckTypeFolders() {
  const char* names[] = {"JPG", "ZIP", "word", "xlsx", "ppt", "BMP"};
  auto& results = test::LastScan().Results();
  for (uint64_t k = 1; k <= 6; ++k) {
    const FolderInfo* fi = results.FindFolder(FolderKey{FolderKey::kFormat, k});
    ASSERT_NE(fi, nullptr) << k;
    EXPECT_EQ(fi->name, names[k - 1]);
    EXPECT_EQ(fi->parent, FolderKey::ByType());
    EXPECT_FALSE(fi->deleted);
  }
  for (const FoundFile& f : test::LastScan().Files()) EXPECT_TRUE(results.FindFolder(f.folder)) << f.name;
}

TEST_F(ScannerTest, RawFixtureMatchesItsManifest) {
  const std::string img = test::Fixture("carve/carve-raw.img");
  test::Json manifest = test::LoadJsonFile(test::Fixture("carve/carve-raw.img.manifest.json"));
  int err = 0;
  auto src = FdByteSource::Open(img, &err);
  ASSERT_TRUE(src) << err;
  CRawVolumeAccess access(src);
  char* diag = nullptr;
  size_t diagLen = 0;
  std::FILE* diagStream = open_memstream(&diag, &diagLen);
  SetDiagStream(diagStream);
  Recorder rec;
  Scan(&access, &rec);
  SetDiagStream(nullptr);
  std::fclose(diagStream);
  EXPECT_EQ(std::string(diag, diagLen).rfind("The run time is:", 0), 0u) << diag;
  EXPECT_NE(std::string(diag, diagLen).find("s!\n"), std::string::npos);
  std::free(diag);

  CheckAgainstManifest(manifest, test::TempDir("carve-raw-out"));
  CheckTypeFolders();
  // Listed in completion order, which is sector order here.
  for (size_t i = 1; i < test::LastScan().Files().size(); ++i) EXPECT_LT(test::CarvedStart(test::LastScan().Files()[i - 1]), test::CarvedStart(test::LastScan().Files()[i]));
  // Found texts counted up one by one, m_foundCount set before each.
  ASSERT_EQ(rec.found.size(), test::LastScan().Files().size());
  for (size_t i = 0; i < rec.found.size(); ++i) {
    EXPECT_EQ(rec.found[i], "找到" + std::to_string(i + 1) + "个文件");
    EXPECT_EQ(rec.counts[i], static_cast<int>(i + 1));
  }
  EXPECT_TRUE(rec.messages.empty());
  ASSERT_EQ(rec.ranges.size(), 1u);
  EXPECT_EQ(rec.ranges[0].second, access.GetClusterCount());
}

TEST_F(ScannerTest, Fat32FixtureMatchesItsManifest) {
  const std::string img = test::Fixture("carve/carve-fat32.img");
  test::Json manifest = test::LoadJsonFile(test::Fixture("carve/carve-fat32.img.manifest.json"));
  int err = 0;
  auto src = FdByteSource::Open(img, &err);
  ASSERT_TRUE(src) << err;
  CFAT32VolumeAccess access(src);
  Recorder rec;
  Scan(&access, &rec);
  CheckAgainstManifest(manifest, test::TempDir("carve-fat32-out"));
  // The deleted folder's directory cluster became a lost folder, once.
  for (const test::Json& c : manifest["lost_folder_clusters"].arr) {
    EXPECT_TRUE(IsLostCluster(c.U64())) << c.U64();
  }
  ASSERT_EQ(g_fat->m_lostFolders.size(), 1u);
  EXPECT_EQ(g_fat->m_lostFolders[0]->m_files.size(), 2u);
  // A second scan of the same volume adds no second lost folder.
  test::LastScan().Files().clear();
  Scan(&access, &rec);
  EXPECT_EQ(g_fat->m_lostFolders.size(), 1u);
}

TEST_F(ScannerTest, TwoJpegsListedInOrderWithProgress) {
  Bytes img = Image(12000);
  Bytes a = Jpeg(), b = Jpeg(5000);
  Place(img, 1000, a);
  Place(img, 5000, b);
  CRawVolumeAccess access(Memory(img));
  Recorder rec;
  Scan(&access, &rec);
  EXPECT_EQ(Names(), (std::vector<std::string>{"pic1000.jpg", "pic5000.jpg"}));
  EXPECT_EQ(rec.found, (std::vector<std::string>{"找到1个文件", "找到2个文件"}));
  EXPECT_EQ(rec.m_foundCount, 2);
  EXPECT_EQ(test::LastScan().Files()[1].size, b.size());
  EXPECT_EQ(test::LastScan().Files()[0].folder, (FolderKey{FolderKey::kFormat, 1}));
  // Progress every 2,048 units: positions and two-decimal percentages.
  EXPECT_EQ(rec.positions, (std::vector<uint64_t>{0, 2048, 4096, 6144, 8192, 10240}));
  ASSERT_EQ(rec.percents.size(), 6u);
  EXPECT_EQ(rec.percents[1], "17.07%");
  EXPECT_EQ(rec.percents[5], "85.33%");
  EXPECT_EQ(test::LastScan().Results().Folders().size(), 1u);
}

TEST_F(ScannerTest, FileAcrossTwoRunsIsCarved) {
  // Run one covers units 1..40000; the JPEG starts 5 sectors before its end.
  Bytes img = Image(41000);
  Bytes j = Jpeg(6000);
  Place(img, 39996, j);
  CRawVolumeAccess access(Memory(img));
  Recorder rec;
  Scan(&access, &rec);
  ASSERT_EQ(Names(), (std::vector<std::string>{"pic39996.jpg"}));
  EXPECT_EQ(test::LastScan().Files()[0].size, j.size());
}

TEST_F(ScannerTest, NewSignatureEndsThePendingFile) {
  struct Case {
    const char* what;
    Bytes first;
    Bytes second;
    std::vector<std::string> names;
  };
  Bytes bigBmp = test::MakeBmp(5000);
  // A TIFF whose one directory entry gives nothing further to read.
  Bytes tiff = {'I', 'I', 0x2A, 0x00, 8, 0, 0, 0, 1, 0, 0x00, 0x01, 3, 0, 1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0};
  Case cases[] = {
      {"JPEG header while a BMP is pending", bigBmp, Jpeg(100), {"pic103.jpg"}},
      {"TIFF header while a JPEG is pending", Jpeg(4000), tiff, {"pic103.tif"}},
  };
  for (const Case& c : cases) {
    ResetScanState();
    Bytes img = Image(400);
    Place(img, 100, c.first);
    Place(img, 103, Bytes(kSS, 0));  // the second file's last sector ends in slack
    Place(img, 103, c.second);
    CRawVolumeAccess access(Memory(img));
    Recorder rec;
    Scan(&access, &rec);
    EXPECT_EQ(Names(), c.names) << c.what;
  }
}

TEST_F(ScannerTest, BmpOfWholeSectorsFollowedByAnotherFile) {
  Bytes img = Image(400);
  Place(img, 100, test::MakeBmp(1536));
  Place(img, 103, Jpeg(100));
  CRawVolumeAccess access(Memory(img));
  Recorder rec;
  Scan(&access, &rec);
  EXPECT_EQ(Names(), (std::vector<std::string>{"pic100.bmp", "pic103.jpg"}));
  EXPECT_EQ(test::LastScan().Files()[0].size, 1536u);
}

TEST_F(ScannerTest, DirectoryLookingSectorDropsThePendingFile) {
  Bytes img = Image(400);
  Place(img, 100, Jpeg(4000));
  // Sector 104 looks like a directory whose "." entry names unit 104.
  Bytes dir(kSS, 0);
  std::memcpy(dir.data(), ".          ", 11);
  dir[11] = 0x10;
  test::Put16Le(dir, 26, 104);
  std::memcpy(dir.data() + 32, "..         ", 11);
  dir[32 + 11] = 0x10;
  Place(img, 104, dir);
  ASSERT_TRUE(IsDirectoryCluster(dir.data(), kSS, 104));
  CRawVolumeAccess access(Memory(img));
  Recorder rec;
  Scan(&access, &rec);
  EXPECT_TRUE(Names().empty());
  EXPECT_TRUE(IsLostCluster(104));
}

TEST_F(ScannerTest, ReadFaultDropsThePendingFileAndNeverCarvesStaleBytes) {
  // A JPEG at 1000 in the first run; one crossing into the second run with a
  // bad sector in its second half; one after the bad sector.
  Bytes img = Image(90000);
  Place(img, 1000, Jpeg());
  Place(img, 39996, Jpeg(6000));
  Place(img, 40100, Jpeg());
  auto faulty = std::make_shared<FaultySource>(Memory(img));
  faulty->BadSectors(40003, 40003);
  CRawVolumeAccess access(faulty);
  Recorder rec;
  Scan(&access, &rec);
  EXPECT_EQ(Names(), (std::vector<std::string>{"pic1000.jpg", "pic40100.jpg"}));

  // The whole second run unreadable: nothing of it is carved, and the first
  // run's bytes left in the buffer are not carved again under new numbers.
  ResetScanState();
  auto dead = std::make_shared<FaultySource>(Memory(img));
  dead->BadSectors(40001, 80000);
  CRawVolumeAccess deadAccess(dead);
  Scan(&deadAccess, &rec);
  EXPECT_EQ(Names(), (std::vector<std::string>{"pic1000.jpg"}));
}

TEST_F(ScannerTest, StopIsSeenBetweenUnits) {
  Bytes img = Image(90000);
  Place(img, 1000, Jpeg());
  Place(img, 2000, Jpeg());
  Place(img, 50000, Jpeg());
  CRawVolumeAccess access(Memory(img));
  Recorder rec;
  rec.stopAtFirstFound = true;
  Scan(&access, &rec);
  // The unit after the first file's end is not scanned: nothing else is
  // listed, though the rest of the run is already read.
  EXPECT_EQ(Names(), (std::vector<std::string>{"pic1000.jpg"}));
  EXPECT_EQ(rec.messages, (std::vector<std::string>{"扫描终止|"}));
}

TEST_F(ScannerTest, VolumeWithEveryUnitUsedIsNotRead) {
  class AllUsed : public CVolumeAccess {
   public:
    uint64_t GetClusterCount() override { return 100000; }
    uint32_t GetClusterSize() override { return kSS; }
    uint32_t GetSectorSize() override { return kSS; }
    bool IsClusterUsed(uint64_t c) override {
      EXPECT_LT(c, 100000u);
      return true;
    }
    uint64_t ClusterToSector(uint64_t c) override { return c; }
    bool ReadClusters(uint64_t, uint64_t, uint8_t*) override {
      ++reads;
      return false;
    }
    int reads = 0;
  } access;
  Recorder rec;
  Scan(&access, &rec);
  EXPECT_EQ(access.reads, 0);
  EXPECT_TRUE(test::LastScan().Files().empty());
}

TEST_F(ScannerTest, WriteToReportsPartialAndUnreadable) {
  Bytes img = Image(200);
  Bytes j = Jpeg(3000);
  Place(img, 100, j);
  auto faulty = std::make_shared<FaultySource>(Memory(img));
  CRawVolumeAccess access(faulty);
  Recorder rec;
  Scan(&access, &rec);
  ASSERT_EQ(test::LastScan().Files().size(), 1u);
  FileData* file = test::LastScan().Files()[0].data.get();
  std::string dir = test::TempDir("carve-faults");

  faulty->BadSectors(103, 103);
  WriteReport partial = test::WriteFileTo(*file, dir + "/partial.jpg");
  EXPECT_EQ(partial.status, WriteReport::kPartial);
  EXPECT_EQ(partial.written, 3u * kSS);
  EXPECT_EQ(partial.expected, j.size());
  Bytes got = test::ReadFileBytes(dir + "/partial.jpg");
  EXPECT_EQ(got, Bytes(j.begin(), j.begin() + 3 * kSS));
  // The preview keeps the same readable bytes.
  EXPECT_EQ(ReadPreview(*file).bytes, got);

  faulty->BadSectors(100, 100);
  WriteReport none = test::WriteFileTo(*file, dir + "/none.jpg");
  EXPECT_EQ(none.status, WriteReport::kUnreadable);
  EXPECT_FALSE(fs::exists(dir + "/none.jpg"));
}

TEST_F(ScannerTest, HugeClaimedLengthIsReadInPieces) {
  // A BMP header claiming 2 GiB on a 64 KiB device: the write-out stops at
  // the device's end without allocating the claimed size.
  Bytes img = Image(128);
  Place(img, 1, test::MakeBmp(2000));
  CRawVolumeAccess access(Memory(img));
  CBmpFile bmp(1, 0x80000000u, kSS);
  bmp.m_access = &access;
  std::string dir = test::TempDir("carve-huge");
  WriteReport r = test::WriteFileTo(bmp, dir + "/huge.bmp");
  EXPECT_EQ(r.status, WriteReport::kPartial);
  EXPECT_EQ(r.written, 127u * kSS);
  EXPECT_EQ(r.expected, 0x80000000ull);
}

TEST_F(ScannerTest, DeviceBeyond2To32SectorsIsScannedWithoutWrapping) {
  // A sparse 2,200 GiB image seen as NTFS-like 64 KiB clusters, every one in
  // use except the last 64; a JPEG in cluster count - 32.
  const uint64_t size = 2200ull << 30;
  const uint32_t spc = 128, clusterSize = spc * kSS;
  std::string path = test::TempDir("carve-huge-dev") + "/sparse.img";
  {
    std::ofstream create(path, std::ios::binary | std::ios::trunc);
  }
  fs::resize_file(path, size);
  const uint64_t clusters = size / clusterSize;
  const uint64_t jpegCluster = clusters - 32;
  Bytes j = Jpeg(9000);
  test::PatchFile(path, jpegCluster * clusterSize, j);
  std::vector<uint8_t> bitmap((clusters + 7) / 8, 0xFF);
  for (uint64_t c = clusters - 64; c < clusters; ++c) bitmap[c / 8] &= static_cast<uint8_t>(~(1u << (c % 8)));
  int err = 0;
  auto src = FdByteSource::Open(path, &err);
  ASSERT_TRUE(src) << err;
  CNTFSVolumeAccess access(src, kSS, size / kSS, spc, clusterSize, &bitmap);
  Recorder rec;
  Scan(&access, &rec);
  const uint64_t sector = jpegCluster * spc;
  ASSERT_GT(sector, 0xFFFFFFFFull);
  ASSERT_EQ(Names(), (std::vector<std::string>{"pic" + std::to_string(sector) + ".jpg"}));
  EXPECT_EQ(test::CarvedStart(test::LastScan().Files()[0]), sector);
  std::string out = test::TempDir("carve-huge-dev-out") + "/out.jpg";
  EXPECT_EQ(test::WriteFileTo(*test::LastScan().Files()[0].data, out).status, WriteReport::kOk);
  EXPECT_EQ(test::ReadFileBytes(out), j);
  EXPECT_EQ(rec.ranges[0].second, clusters);
  fs::remove(path);
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

TEST_F(ScannerTest, GarbageWithPlantedSignaturesStaysInBounds) {
  // Random sectors, a third of them starting with a signature and random
  // fields: whatever is listed lies inside the device and reads back whole.
  std::mt19937 rnd(12345);
  const uint64_t sectors = 6000;
  Bytes img(sectors * kSS);
  for (auto& b : img) b = static_cast<uint8_t>(rnd() % 4 == 0 ? 0 : rnd());
  const Bytes heads[] = {
      {0xFF, 0xD8, 0xFF, 0xDB},
      {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F'},
      {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x02, 'E', 'x', 'i', 'f'},
      {0x50, 0x4B, 0x03, 0x04},
      {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0},
      {'I', 'I', 0x2A, 0x00},
      {'M', 'M', 0x00, 0x2A, 0x00, 0x00, 0x00, 0x08, 0x00, 0x02},
      {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 1, 0, 0, 0, 1, 0, 8, 2},
      {'G', 'I', 'F', '8', '9', 'a', 5, 0, 5, 0, 0, 0, 0, 0x21},
      {'%', 'P', 'D', 'F', '-', '1', '.', '4'},
      {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm'},
      {'R', 'I', 'F', 'F', 0x40, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '},
      {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0, 0xFF, 0xFB, 0x90, 0x00},
      {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 3},
      {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00},
      {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00},
  };
  for (uint64_t s = 1; s < sectors; ++s) {
    if (rnd() % 3) continue;
    const Bytes& h = heads[rnd() % std::size(heads)];
    Place(img, s, h);
    uint8_t* p = img.data() + s * kSS;
    if (h[0] == 'B') {
      // Plausible BMP: reserved 0, a known DIB size, a small file size.
      test::Put32Le(img, s * kSS + 2, rnd() % 20000 + 60);
      test::Put32Le(img, s * kSS + 6, 0);
      test::Put32Le(img, s * kSS + 10, 54);
      test::Put32Le(img, s * kSS + 14, 40);
    }
    if (h[0] == 0x50 && rnd() % 2) {
      // A ZIP whose first member ends inside the sector at a record.
      test::Put32Le(img, s * kSS + 18, rnd() % 300);
      test::Put16Le(img, s * kSS + 26, rnd() % 40);
      test::Put16Le(img, s * kSS + 28, 0);
      uint64_t next = 30 + (p[26] | (p[27] << 8)) + (p[18] | (p[19] << 8));
      static const uint32_t sigs[] = {0x04034B50, 0x02014B50, 0x06054B50};
      test::Put32Le(img, s * kSS + next, sigs[rnd() % 3]);
    }
  }
  CRawVolumeAccess access(Memory(img));
  Recorder rec;
  Scan(&access, &rec);
  std::string dir = test::TempDir("carve-garbage");
  for (const FoundFile& f : test::LastScan().Files()) {
    const uint64_t start = test::CarvedStart(f);
    EXPECT_LE(start * kSS + f.size, img.size()) << f.name;
    WriteReport r = test::WriteFileTo(*f.data, dir + "/" + f.name);
    // Written whole; a picture that does not decode is said to be damaged.
    EXPECT_TRUE(r.status == WriteReport::kOk || r.status == WriteReport::kDamaged) << f.name;
    Bytes want(img.begin() + static_cast<ptrdiff_t>(start * kSS),
               img.begin() + static_cast<ptrdiff_t>(start * kSS + f.size));
    EXPECT_EQ(test::ReadFileBytes(dir + "/" + f.name), want) << f.name;
  }
  EXPECT_FALSE(test::LastScan().Files().empty());  // the planted BMPs at least
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

TEST_F(ScannerTest, Fat32LastTwoClustersAreScanned) {
  // Cluster numbers of FAT32 run from 2 to the count + 1; one sector each
  // here, cluster c at sector c.
  class TinyFat : public CVolumeAccess {
   public:
    explicit TinyFat(Bytes img) : m_img(std::move(img)) {}
    uint64_t GetClusterCount() override { return 100; }
    uint32_t GetClusterSize() override { return kSS; }
    uint32_t GetSectorSize() override { return kSS; }
    bool IsClusterUsed(uint64_t c) override { return c < 2 || c > 101; }
    uint64_t ClusterToSector(uint64_t c) override { return c; }
    bool ReadSectors(uint64_t first, uint64_t last, uint8_t* buf) override {
      if ((last + 1) * kSS > m_img.size()) return false;
      std::copy(m_img.begin() + first * kSS, m_img.begin() + (last + 1) * kSS, buf);
      return true;
    }
    bool ReadClusters(uint64_t first, uint64_t last, uint8_t* buf) override { return ReadSectors(first, last, buf); }
    bool IsFat32() const override { return true; }
    Bytes m_img;
  };
  Bytes img = Image(102);
  Place(img, 101, test::MakeJpeg({test::JfifSegment()}, 100));
  TinyFat access(img);
  Recorder rec;
  Scan(&access, &rec);
  EXPECT_EQ(Names(), (std::vector<std::string>{"pic101.jpg"}));
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

TEST_F(ScannerTest, NtfsFixtureThroughTheDispatch) {
  // Universal recovery on NTFS: the dispatch builds the cluster-bitmap access
  // and runs this scan over the free clusters; names carry volume sectors.
  const std::string img = test::Fixture("carve/carve-ntfs.img");
  test::Json manifest = test::LoadJsonFile(test::Fixture("carve/carve-ntfs.img.manifest.json"));
  Drives().Clear();
  char letter = Drives().Add(img);
  ASSERT_NE(letter, 0);
  Recorder rec;
  ScanContext& scan = test::ScanDrive(letter, kModeUniversal, &rec);
  ASSERT_EQ(scan.m_error, "");
  EXPECT_EQ(scan.m_engineName, "NTFS");
  // The carved records; the image holds no deleted file of its own.
  CheckAgainstManifest(manifest, test::TempDir("carve-ntfs-out"));
  const FolderInfo* ppt = scan.Results().FindFolder(FolderKey{FolderKey::kFormat, 5});
  ASSERT_NE(ppt, nullptr);
  EXPECT_EQ(ppt->name, "ppt");
  Drives().Clear();
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

TEST_F(ScannerTest, RawAccessScansSectorZeroToTheLast) {
  // The first and the last sector are scanned; a file still pending when the
  // scan ends is not listed.
  Bytes small = test::MakeJpeg({test::JfifSegment()}, 50);
  Bytes unfinished = test::MakeJpeg({test::JfifSegment()}, 2000);
  unfinished.resize(unfinished.size() - 2);  // no end marker
  Bytes img = Image(200);
  Place(img, 0, small);
  Place(img, 50, small);
  Place(img, 150, unfinished);
  Place(img, 199, small);
  CRawVolumeAccess access(Memory(img));
  Recorder rec;
  Scan(&access, &rec);
  EXPECT_EQ(Names(), (std::vector<std::string>{"pic0.jpg", "pic50.jpg", "pic199.jpg"}));

  ResetScanState();
  Place(img, 199, Bytes(kSS, 0x77));  // the unfinished file now runs to the end
  CRawVolumeAccess access2(Memory(img));
  Scan(&access2, &rec);
  EXPECT_EQ(Names(), (std::vector<std::string>{"pic0.jpg", "pic50.jpg"}));
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// A signature at a sector start that lies inside the followed file's own
// bytes does not cut it: a ZIP's next local header, a thumbnail inside APP1.
TEST_F(ScannerTest, SignaturesInsideTheFollowedFileDoNotEndIt) {
  // First member: 30 + 5 (name) + 477 (data) = 512 bytes, so the second local
  // header starts exactly at the archive's second sector.
  Bytes zip = test::MakeZip({{"a.txt", std::string(477, 'x')}, {"b.txt", std::string(900, 'y')}});
  ASSERT_EQ(zip[512], 0x50);
  ASSERT_EQ(zip[515], 0x04);
  // An Exif segment of 3 sectors whose embedded thumbnail begins at a sector.
  Bytes thumb = test::MakeJpeg({test::JfifSegment()}, 100);
  Bytes exif;
  test::AppendStr(exif, "Exif");
  exif.resize(512 - 4 - 2, 0);  // SOI (2) + segment header (4) + payload up to the sector
  test::Append(exif, thumb);
  exif.resize(1400, 0x11);
  Bytes jpeg = test::MakeJpeg({test::JpegSegment(0xE1, exif)}, 2000);
  ASSERT_EQ(jpeg[512], 0xFF);
  ASSERT_EQ(jpeg[513], 0xD8);

  Bytes img = Image(100);
  Place(img, 10, zip);
  Place(img, 40, jpeg);
  CRawVolumeAccess access(Memory(img));
  Recorder rec;
  Scan(&access, &rec);
  EXPECT_EQ(Names(), (std::vector<std::string>{"Zip10.ZIP", "pic40.jpg"}));
  ASSERT_NE(FindFile("Zip10.ZIP"), nullptr);
  EXPECT_EQ(FindFile("Zip10.ZIP")->size, zip.size());
  ASSERT_NE(FindFile("pic40.jpg"), nullptr);
  EXPECT_EQ(FindFile("pic40.jpg")->size, jpeg.size());
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

TEST_F(ScannerTest, ManyFormatFixtureMadeByRealToolsIsCarvedByteExact) {
  // Pictures, movies, sound, documents, databases and archives between random
  // and text filler: every file comes back byte for byte under its format's
  // folder and name, and nothing starts in the filler.
  const std::string img = test::Fixture("carve/carve-formats.img");
  test::Json manifest = test::LoadJsonFile(test::Fixture("carve/carve-formats.img.manifest.json"));
  int err = 0;
  auto src = FdByteSource::Open(img, &err);
  ASSERT_TRUE(src) << err;
  CRawVolumeAccess access(src);
  Recorder rec;
  Scan(&access, &rec);
  CheckAgainstManifest(manifest, test::TempDir("carve-formats-out"));
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// A picture made by ImageMagick, from the many-format fixture.
Bytes FixtureJpeg() {
  test::Json manifest = test::LoadJsonFile(test::Fixture("carve/carve-formats.img.manifest.json"));
  Bytes all = test::ReadFileBytes(test::Fixture("carve/carve-formats.img"));
  Bytes jpg;
  for (const test::Json& f : manifest["files"].arr)
    if (f["type"].str == "jpg")
      jpg.assign(all.begin() + static_cast<ptrdiff_t>(f["offset"].U64()),
                 all.begin() + static_cast<ptrdiff_t>(f["offset"].U64() + f["size"].U64()));
  return jpg;
}

TEST_F(ScannerTest, JpegWhoseDataMeetsForeignBytesIsWrittenDamaged) {
  // A picture made by ImageMagick (from the many-format fixture), whole and
  // with a sector of its scan data replaced by an indirect block (ascending
  // 32-bit block numbers: no FF, so the structure walk still ends at EOI).
  Bytes jpg = FixtureJpeg();
  ASSERT_GT(jpg.size(), 3u * kSS);
  Bytes broken = jpg;
  for (size_t i = 0; i < kSS; i += 4) test::Put32Le(broken, 2 * kSS + i, static_cast<uint32_t>(70000 + i / 4));
  Bytes img = Image(200);
  Place(img, 10, jpg);
  Place(img, 100, broken);
  CRawVolumeAccess access(Memory(img));
  Recorder rec;
  Scan(&access, &rec);
  ASSERT_EQ(Names(), (std::vector<std::string>{"pic10.jpg", "pic100.jpg"}));
  std::string dir = test::TempDir("carve-damaged");
  EXPECT_EQ(test::WriteFileTo(*test::LastScan().Files()[0].data, dir + "/a.jpg").status, WriteReport::kOk);
  WriteReport r = test::WriteFileTo(*test::LastScan().Files()[1].data, dir + "/b.jpg");
  EXPECT_EQ(r.status, WriteReport::kDamaged);
  EXPECT_STREQ(WriteStatusText(r.status), "damaged");
  EXPECT_EQ(r.written, broken.size());  // written whole all the same
}

}  // namespace
}  // namespace tavrin

#include <zlib.h>

namespace tavrin {
namespace {

Bytes GzipMember(const Bytes& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, data.size()) + 32);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST_F(ScannerTest, FilesCutOffAtTheirEndDamagedAndBoundByTheVolume) {
  std::mt19937 rnd(5);
  Bytes noise(20000);
  for (auto& b : noise) b = static_cast<uint8_t>(rnd());
  // A gzip member followed by zero slack.
  Bytes one = GzipMember(noise);
  Bytes img = Image(400);
  Place(img, 10, one);
  // A PDF whose last %%EOF is followed at the next sector by a JPEG.
  std::string pdf = "%PDF-1.4\n1 0 obj\n<<>>\nendobj\nxref\n0 1\n0000000000 65535 f \ntrailer\n<<>>\nstartxref\n27\n%%EOF\n";
  Place(img, 200, Bytes(pdf.begin(), pdf.end()));
  Place(img, 201, Jpeg(100));
  // A RIFF claiming more than the volume holds: never listed.
  Bytes riff = {'R', 'I', 'F', 'F', 0, 0, 0, 0x10, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
  Place(img, 300, riff);
  // A 7z whose end header does not match its CRC: listed, written damaged.
  Bytes sz(32 + 100 + 20, 0x41);
  const uint8_t sig[] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0, 4};
  std::copy(std::begin(sig), std::end(sig), sz.begin());
  test::Put32Le(sz, 12, 100);  // next header offset (64-bit)
  test::Put32Le(sz, 16, 0);
  test::Put32Le(sz, 20, 20);   // next header size
  test::Put32Le(sz, 24, 0);
  test::Put32Le(sz, 28, 0xDEADBEEF);
  test::Put32Le(sz, 8, static_cast<uint32_t>(crc32(0, sz.data() + 12, 20)));
  Place(img, 250, sz);
  CRawVolumeAccess access(Memory(img));
  Recorder rec;
  Scan(&access, &rec);
  EXPECT_EQ(Names(), (std::vector<std::string>{"gz10.gz", "pdf200.pdf", "pic201.jpg", "7z250.7z"}));
  const FoundFile* p = FindFile("pdf200.pdf");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->size, pdf.size());
  const FoundFile* s = FindFile("7z250.7z");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->size, sz.size());
  EXPECT_EQ(test::WriteFileTo(*s->data, test::TempDir("carve-7z") + "/a.7z").status, WriteReport::kDamaged);
  EXPECT_EQ(FindFile("gz10.gz")->size, one.size());
}

TEST_F(ScannerTest, GzipMembersFollowingEachOtherAreOneFile) {
  // Members of varying sizes after a first one; in some layouts the next
  // member begins exactly at a sector.
  std::mt19937 rnd(9);
  Bytes noise(3000);
  for (auto& b : noise) b = static_cast<uint8_t>(rnd());
  // Grow the first member until it ends on a sector end.
  Bytes data = noise;
  while (GzipMember(data).size() % kSS != 0) data.push_back(static_cast<uint8_t>(rnd()));
  Bytes aligned = GzipMember(data);
  ASSERT_EQ(aligned.size() % kSS, 0u);
  Bytes file = aligned;
  test::Append(file, GzipMember(Bytes(5000, 'y')));
  Bytes img = Image(100);
  Place(img, 10, file);
  CRawVolumeAccess access(Memory(img));
  Recorder rec;
  Scan(&access, &rec);
  ASSERT_EQ(Names(), (std::vector<std::string>{"gz10.gz"}));
  EXPECT_EQ(test::LastScan().Files()[0].size, file.size());
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// The start of a PNG: another file's header in the middle of a JPEG's data.
Bytes PngHeaderUnit() {
  Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0, 4, 0, 0, 0, 4, 8, 2};
  b.resize(kSS, 0x33);
  return b;
}

// Where the first start of scan ends: the split points must lie in the data.
size_t ScanDataStart(const Bytes& jpg) {
  for (size_t i = 2; i + 3 < jpg.size(); ++i)
    if (jpg[i] == 0xFF && jpg[i + 1] == 0xDA) return i + 2 + 256u * jpg[i + 2] + jpg[i + 3];
  return jpg.size();
}

TEST_F(ScannerTest, FragmentedJpegIsJoinedAcrossForeignUnits) {
  const Bytes jpg = FixtureJpeg();
  const uint64_t dataSector = ScanDataStart(jpg) / kSS + 1;
  ASSERT_LT((dataSector + 4) * kSS, jpg.size());
  auto piece = [&](uint64_t from, uint64_t to) {
    return Bytes(jpg.begin() + static_cast<ptrdiff_t>(from * kSS),
                 to * kSS >= jpg.size() ? jpg.end() : jpg.begin() + static_cast<ptrdiff_t>(to * kSS));
  };
  Bytes badMarker(kSS, 0x44);
  badMarker[0] = 0xFF;
  badMarker[1] = 0x02;  // no marker has this: the walk stops in this unit
  std::mt19937 rnd(11);
  Bytes noise(3 * kSS);
  for (uint8_t& b : noise) b = static_cast<uint8_t>(rnd());
  struct Case {
    const char* what;
    std::vector<Bytes> foreign;  // the units of each gap, in order
  };
  const std::vector<Case> cases = {
      {"another file's header", {PngHeaderUnit()}},
      {"foreign bytes that break the walk", {badMarker}},
      {"a header then noise before the rest", {Bytes(PngHeaderUnit()), Bytes(noise.begin(), noise.end())}},
      {"two gaps", {PngHeaderUnit(), badMarker}},
  };
  for (const Case& c : cases) {
    ResetScanState();
    Bytes img = Image(200);
    uint64_t at = 10, from = 0;
    const uint64_t splits[] = {dataSector, dataSector + 2};
    Bytes gap1 = c.foreign[0];
    // One gap: the foreign units all lie between the two pieces; two gaps:
    // one foreign unit each.
    const bool twoGaps = std::string(c.what) == "two gaps";
    const size_t gaps = twoGaps ? 2 : 1;
    for (size_t g = 0; g < gaps; ++g) {
      const Bytes p = piece(from, splits[g]);
      Place(img, at, p);
      at += splits[g] - from;
      from = splits[g];
      if (twoGaps) {
        Place(img, at, c.foreign[g]);
        at += c.foreign[g].size() / kSS;
      } else {
        for (const Bytes& f : c.foreign) {
          Place(img, at, f);
          at += f.size() / kSS;
        }
      }
    }
    Place(img, at, piece(from, jpg.size() / kSS + 1));
    CRawVolumeAccess access(Memory(img));
    Recorder rec;
    Scan(&access, &rec);
    const FoundFile* f = FindFile("pic10.jpg");
    ASSERT_NE(f, nullptr) << c.what;
    EXPECT_EQ(f->size, jpg.size()) << c.what;
    std::string out = test::TempDir("carve-fragments") + "/a.jpg";
    WriteReport r = test::WriteFileTo(*f->data, out);
    EXPECT_EQ(r.status, WriteReport::kOk) << c.what;
    EXPECT_EQ(test::ReadFileBytes(out), jpg) << c.what;
    EXPECT_EQ(ReadPreview(*f->data).bytes, jpg) << c.what;
  }
}

// A raw volume where chosen units belong to live files.
class RawWithUsedUnits : public CRawVolumeAccess {
 public:
  using CRawVolumeAccess::CRawVolumeAccess;
  bool IsClusterUsed(uint64_t unit) override { return unit >= usedFrom && unit < usedTo; }
  uint64_t usedFrom = 0, usedTo = 0;
};

TEST_F(ScannerTest, FragmentedJpegGoesOnAfterUnitsInUse) {
  // The units between the pieces hold a live file's bytes (a PNG header
  // among them); the scan never reads them, and the picture is joined
  // around them.
  const Bytes jpg = FixtureJpeg();
  const uint64_t split = ScanDataStart(jpg) / kSS + 1;
  Bytes img = Image(200);
  Place(img, 10, Bytes(jpg.begin(), jpg.begin() + static_cast<ptrdiff_t>(split * kSS)));
  Place(img, 10 + split, PngHeaderUnit());
  Place(img, 10 + split + 3, Bytes(jpg.begin() + static_cast<ptrdiff_t>(split * kSS), jpg.end()));
  RawWithUsedUnits access(Memory(img));
  access.usedFrom = 10 + split;
  access.usedTo = 10 + split + 3;
  Recorder rec;
  Scan(&access, &rec);
  const FoundFile* f = FindFile("pic10.jpg");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->size, jpg.size());
  const auto* carved = static_cast<CBaseFile*>(f->data.get());
  ASSERT_EQ(carved->m_extents.size(), 2u);
  EXPECT_EQ(carved->m_extents[0].sector, 10u);
  EXPECT_EQ(carved->m_extents[1].sector, 10 + split + 3);
  const std::string out = test::TempDir("carve-fragment-used") + "/a.jpg";
  EXPECT_EQ(test::WriteFileTo(*f->data, out).status, WriteReport::kOk);
  EXPECT_EQ(test::ReadFileBytes(out), jpg);
}

TEST_F(ScannerTest, JpegWhoseContinuationIsMissingIsWrittenDamagedUpToTheGap) {
  const Bytes jpg = FixtureJpeg();
  const uint64_t cut = ScanDataStart(jpg) / kSS + 2;
  Bytes img = Image(300);
  std::mt19937 rnd(3);
  for (size_t i = 10 * kSS; i < img.size(); ++i) img[i] = static_cast<uint8_t>(rnd());
  const Bytes head(jpg.begin(), jpg.begin() + static_cast<ptrdiff_t>(cut * kSS));
  Place(img, 10, head);
  Place(img, 10 + cut, PngHeaderUnit());
  // Untouched and contiguous, the same picture is carved as it always was.
  Place(img, 200, jpg);
  CRawVolumeAccess access(Memory(img));
  Recorder rec;
  Scan(&access, &rec);
  const std::string dir = test::TempDir("carve-fragment-missing");
  const FoundFile* cutOff = FindFile("pic10.jpg");
  ASSERT_NE(cutOff, nullptr);
  EXPECT_EQ(cutOff->size, head.size());
  WriteReport r = test::WriteFileTo(*cutOff->data, dir + "/cut.jpg");
  EXPECT_EQ(r.status, WriteReport::kDamaged);
  EXPECT_EQ(test::ReadFileBytes(dir + "/cut.jpg"), head);
  const FoundFile* whole = FindFile("pic200.jpg");
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->size, jpg.size());
  EXPECT_TRUE(static_cast<CBaseFile*>(whole->data.get())->m_extents.empty());
  EXPECT_EQ(test::WriteFileTo(*whole->data, dir + "/whole.jpg").status, WriteReport::kOk);
  EXPECT_EQ(test::ReadFileBytes(dir + "/whole.jpg"), jpg);
}

TEST_F(ScannerTest, VolumeOfPictureHeadsListsEachDamagedAndJoinsNone) {
  // Every head is cut off by the next one's header: nothing after any gap
  // continues it, so each is written up to the gap and marked damaged.
  const Bytes jpg = FixtureJpeg();
  const uint64_t headSectors = ScanDataStart(jpg) / kSS + 2;
  const Bytes head(jpg.begin(), jpg.begin() + static_cast<ptrdiff_t>(headSectors * kSS));
  Bytes img = Image(1000);
  std::vector<std::string> expected;
  uint64_t s = 1;
  for (; s + headSectors < 1000; s += headSectors) {
    Place(img, s, head);
    expected.push_back("pic" + std::to_string(s) + ".jpg");
  }
  Place(img, s, PngHeaderUnit());  // the last one is cut off too
  CRawVolumeAccess access(Memory(img));
  Recorder rec;
  Scan(&access, &rec);
  EXPECT_EQ(Names(), expected);
  const std::string dir = test::TempDir("carve-heads");
  for (const FoundFile& f : test::LastScan().Files()) {
    EXPECT_EQ(f.size, head.size()) << f.name;
    EXPECT_EQ(test::WriteFileTo(*f.data, dir + "/" + f.name).status, WriteReport::kDamaged) << f.name;
  }
}

// Reads that take their time, drawn from a seed: the reader thread falls
// behind the scan at some pieces and runs ahead at others.
class SlowSource : public ByteSource {
 public:
  SlowSource(VolumeHandle inner, uint32_t seed) : m_inner(std::move(inner)), m_seed(seed) {}
  // Read from both scan threads: the delay comes from a shared count.
  int64_t ReadAt(uint64_t off, void* buf, size_t len) override {
    const uint32_t n = (m_calls.fetch_add(1) + m_seed) * 2654435761u;
    std::this_thread::sleep_for(std::chrono::microseconds((n >> 8) % 400));
    return m_inner->ReadAt(off, buf, len);
  }
  uint64_t Size() const override { return m_inner->Size(); }
  uint32_t SectorSize() const override { return m_inner->SectorSize(); }
  std::string Describe() const override { return "<slow>"; }

 private:
  VolumeHandle m_inner;
  uint32_t m_seed;
  std::atomic<uint32_t> m_calls{0};
};

TEST_F(ScannerTest, ReadAheadFindsTheSameFilesWhateverTheTiming) {
  // Files across piece boundaries (every 2,048 units of a run), across the
  // boundaries of the runs (32,767 units each from unit 1) and at the end,
  // scanned with slow reads, then with a scan that stalls now and then, so
  // the next run is read into the part of the buffer the scan has passed.
  Bytes img = Image(100000);
  const std::vector<uint64_t> at = {1000, 2040, 32760, 34810, 65530, 99980};
  std::vector<Bytes> files;
  for (size_t i = 0; i < at.size(); ++i) {
    files.push_back(Jpeg(5000 + 97 * i));
    Place(img, at[i], files.back());
  }
  auto memory = Memory(img);
  for (int stallingScan = 0; stallingScan < 2; ++stallingScan) {
    SCOPED_TRACE(stallingScan);
    ResetScanState();
    CRawVolumeAccess access(std::make_shared<SlowSource>(memory, 7 + stallingScan));
    CRawScanner scanner(&access, test::LastScan().Results());
    std::minstd_rand rng(11);
    scanner.m_claimUnit = [&](const uint8_t*, uint32_t, uint64_t) {
      if (stallingScan && rng() % 2048 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return false;
    };
    Recorder rec;
    scanner.RunScan(&rec);
    ASSERT_EQ(test::LastScan().Files().size(), at.size());
    for (size_t i = 0; i < at.size(); ++i) {
      const FoundFile& f = test::LastScan().Files()[i];
      EXPECT_EQ(f.name, "pic" + std::to_string(at[i]) + ".jpg");
      ASSERT_EQ(f.size, files[i].size()) << f.name;
      Preview preview = ReadPreview(*f.data);
      EXPECT_EQ(preview.bytes, files[i]) << f.name;
    }
  }
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// A compound file of 512-byte sectors: header, `dataSectors` sectors of one
// "WordDocument" stream, the directory, then its one FAT sector (last, as
// several writers place it).
Bytes MakeOle2(uint32_t dataSectors) {
  const uint32_t dir = dataSectors, fat = dataSectors + 1;
  Bytes b((fat + 2) * kSS, 0);
  const uint8_t sig[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::copy(std::begin(sig), std::end(sig), b.begin());
  test::Put16Le(b, 0x18, 0x3E);
  test::Put16Le(b, 0x1A, 3);
  test::Put16Le(b, 0x1C, 0xFFFE);
  test::Put16Le(b, 0x1E, 9);
  test::Put16Le(b, 0x20, 6);
  test::Put32Le(b, 0x2C, 1);           // FAT sectors
  test::Put32Le(b, 0x30, dir);         // first directory sector
  test::Put32Le(b, 0x38, 4096);        // mini stream cut-off
  test::Put32Le(b, 0x3C, 0xFFFFFFFE);  // no mini FAT
  test::Put32Le(b, 0x44, 0xFFFFFFFE);  // no DIFAT sector
  for (uint32_t i = 0; i < 109; ++i) test::Put32Le(b, 0x4C + 4 * i, i == 0 ? fat : 0xFFFFFFFF);
  auto sectorAt = [](uint32_t sid) { return (sid + 1) * kSS; };
  for (uint32_t s = 0; s < dataSectors; ++s)
    for (uint32_t i = 0; i < kSS; ++i) b[sectorAt(s) + i] = static_cast<uint8_t>(0x20 + (s * 7 + i) % 90);
  auto entry = [&](uint32_t at, const std::string& name, uint8_t type, uint32_t start, uint32_t size) {
    for (size_t i = 0; i < name.size(); ++i) b[at + 2 * i] = static_cast<uint8_t>(name[i]);
    test::Put16Le(b, at + 64, static_cast<uint16_t>(2 * (name.size() + 1)));
    b[at + 66] = type;
    b[at + 67] = 1;
    test::Put32Le(b, at + 68, 0xFFFFFFFF);
    test::Put32Le(b, at + 72, 0xFFFFFFFF);
    test::Put32Le(b, at + 76, type == 5 ? 1 : 0xFFFFFFFF);
    test::Put32Le(b, at + 116, start);
    test::Put32Le(b, at + 120, size);
  };
  entry(sectorAt(dir), "Root Entry", 5, 0xFFFFFFFE, 0);
  entry(sectorAt(dir) + 128, "WordDocument", 2, 0, dataSectors * kSS);
  Bytes table(kSS, 0xFF);
  for (uint32_t s = 0; s < dataSectors; ++s) test::Put32Le(table, 4 * s, s + 1 < dataSectors ? s + 1 : 0xFFFFFFFE);
  test::Put32Le(table, 4 * dir, 0xFFFFFFFE);
  test::Put32Le(table, 4 * fat, 0xFFFFFFFD);
  std::copy(table.begin(), table.end(), b.begin() + sectorAt(fat));
  return b;
}

// A compound file is trusted only as far as its allocation table holds: cut
// by foreign bytes where its table should be or by a gap, it is listed
// "damaged" up to where it was cut; holding another whole file, it is
// "damaged"; it never swallows the other file.
TEST_F(ScannerTest, CompoundFileWhoseTableMeetsForeignBytesIsDamagedUpToThere) {
  const Bytes ole = MakeOle2(12);  // 15 sectors: the FAT is the last
  std::mt19937 rnd(3);
  Bytes noise(kSS);
  for (auto& x : noise) x = static_cast<uint8_t>(rnd());
  struct Case {
    const char* what;
    uint64_t badSector;   // in the compound file; 0: none
    int foreign;          // 0 none, 1 a JPEG there, 2 noise there
    const char* name;     // the kind comes from the directory, when read
    uint64_t size;        // of the compound file as listed
    WriteReport::Status status;
  };
  const Case cases[] = {
      {"intact", 0, 0, "doc10.doc", ole.size(), WriteReport::kOk},
      // Followed beside it to its table, which holds: written whole, but a
      // whole file inside it means it is not called whole.
      {"a JPEG written over its middle", 5, 1, "doc10.doc", ole.size(), WriteReport::kDamaged},
      {"noise where its FAT was", 14, 2, "doc10.doc", 14 * kSS, WriteReport::kDamaged},
      {"an unreadable sector in its middle", 7, 0, "ole10.ole", 7 * kSS, WriteReport::kDamaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetScanState();
    Bytes img = Image(100);
    Place(img, 10, ole);
    const Bytes jpg = test::MakeJpeg({test::JfifSegment()}, 300);
    if (c.foreign == 1) Place(img, 10 + c.badSector, jpg);
    if (c.foreign == 2) Place(img, 10 + c.badSector, noise);
    auto src = std::make_shared<FaultySource>(Memory(img));
    if (c.badSector && !c.foreign) src->BadSectors(10 + c.badSector, 10 + c.badSector);
    CRawVolumeAccess access(src);
    Recorder rec;
    Scan(&access, &rec);
    const FoundFile* doc = FindFile(c.name);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->size, c.size);
    const std::string dir = test::TempDir("carve-ole");
    EXPECT_EQ(test::WriteFileTo(*doc->data, dir + "/d.doc").status, c.status);
    if (c.foreign == 1) {
      const FoundFile* pic = FindFile("pic" + std::to_string(10 + c.badSector) + ".jpg");
      ASSERT_NE(pic, nullptr);
      EXPECT_EQ(pic->size, jpg.size());
    }
  }
}

// A compound file whose table takes 110 FAT sectors: the header lists 109,
// and its DIFAT sector, written after them all, lists the last one (as
// writers place it), which the scan has passed by the time it reads that.
TEST_F(ScannerTest, CompoundFileWhoseDifatListsTableSectorsBeforeItIsCarvedWhole) {
  constexpr uint32_t kData = 4, kDir = 4, kFirstFat = 5, kFats = 110, kDifat = kFirstFat + kFats;
  Bytes ole = MakeOle2(kData);
  ole.resize((kDifat + 2) * kSS, 0xFF);
  auto sectorAt = [](uint32_t sid) { return (sid + 1) * kSS; };
  // The directory moves to sector 4, the FATs to 5..114, the DIFAT to 115.
  std::copy_n(ole.begin() + sectorAt(kData), kSS, ole.begin() + sectorAt(kDir));
  test::Put32Le(ole, 0x2C, kFats);
  test::Put32Le(ole, 0x30, kDir);
  test::Put32Le(ole, 0x44, kDifat);
  test::Put32Le(ole, 0x48, 1);
  for (uint32_t i = 0; i < 109; ++i) test::Put32Le(ole, 0x4C + 4 * i, kFirstFat + i);
  Bytes table(kSS, 0xFF);
  for (uint32_t sid = 0; sid < kData; ++sid) test::Put32Le(table, 4 * sid, sid + 1 < kData ? sid + 1 : 0xFFFFFFFE);
  test::Put32Le(table, 4 * kDir, 0xFFFFFFFE);
  for (uint32_t i = 0; i < kFats; ++i) test::Put32Le(table, 4 * (kFirstFat + i), 0xFFFFFFFD);
  test::Put32Le(table, 4 * kDifat, 0xFFFFFFFC);
  std::copy(table.begin(), table.end(), ole.begin() + sectorAt(kFirstFat));
  Bytes difat(kSS, 0xFF);
  test::Put32Le(difat, 0, kFirstFat + 109);
  test::Put32Le(difat, kSS - 4, 0xFFFFFFFE);
  std::copy(difat.begin(), difat.end(), ole.begin() + sectorAt(kDifat));
  Bytes img = Image(300);
  Place(img, 10, ole);
  Place(img, 200, Jpeg());
  ScanRaw(std::move(img));
  EXPECT_EQ(Names(), (std::vector<std::string>{"doc10.doc", "pic200.jpg"}));
  const FoundFile* doc = FindFile("doc10.doc");
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->size, ole.size());
  EXPECT_EQ(test::WriteFileTo(*doc->data, test::TempDir("carve-difat") + "/d.doc").status, WriteReport::kOk);
}

// A ZIP whose stored JPEG member begins on a sector boundary: the picture
// is followed beside the archive, so both come out whole; a picture written
// over that member's bytes leaves the archive "damaged" by its CRCs.
TEST_F(ScannerTest, ZipWithAStoredJpegOnASectorIsNotCutByIt) {
  const Bytes jpg = Jpeg(2000);
  std::string member(jpg.begin(), jpg.end());
  // 30 + 5 + 438, then 30 + 9: the second member's data starts at byte 512.
  const Bytes zip = test::MakeZip({{"a.txt", std::string(438, 'a')}, {"photo.jpg", member}, {"b.txt", "tail"}});
  ASSERT_EQ(zip[512], 0xFF);
  ASSERT_EQ(zip[513], 0xD8);
  const Bytes other = Jpeg(1000);
  for (bool overwritten : {false, true}) {
    SCOPED_TRACE(overwritten ? "overwritten" : "whole");
    ResetScanState();
    Bytes img = Image(100);
    Place(img, 10, zip);
    if (overwritten) Place(img, 11, other);
    ScanRaw(std::move(img));
    std::vector<std::string> names = Names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Zip10.ZIP", "pic11.jpg"}));
    const FoundFile* z = FindFile("Zip10.ZIP");
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->size, zip.size());
    EXPECT_EQ(test::WriteFileTo(*z->data, test::TempDir("carve-zip-inner") + "/z.zip").status,
              overwritten ? WriteReport::kDamaged : WriteReport::kOk);
    ASSERT_NE(FindFile("pic11.jpg"), nullptr);
    EXPECT_EQ(FindFile("pic11.jpg")->size, overwritten ? other.size() : jpg.size());
  }
}

// The frames of a motion-JPEG AVI are JPEGs; one that begins on a sector
// boundary is the movie's, not a file of its own.
TEST_F(ScannerTest, AviWhoseFrameStartsOnASectorIsOneFile) {
  Bytes avi;
  test::AppendStr(avi, "RIFF");
  test::Append32Le(avi, 0);
  test::AppendStr(avi, "AVI LIST");
  test::Append32Le(avi, 4 + 8 + 56);
  test::AppendStr(avi, "hdrlavih");
  test::Append32Le(avi, 56);
  avi.resize(avi.size() + 56, 0);
  test::AppendStr(avi, "LIST");
  const size_t moviSize = avi.size();
  test::Append32Le(avi, 0);
  test::AppendStr(avi, "movi");
  // A JUNK chunk that puts the first frame's data on a sector boundary.
  test::AppendStr(avi, "JUNK");
  const uint32_t junk = static_cast<uint32_t>(2 * kSS - avi.size() - 4 - 8);
  test::Append32Le(avi, junk);
  avi.resize(avi.size() + junk, 0);
  for (int f = 0; f < 3; ++f) {
    Bytes frame = Jpeg(700 + 300 * f);
    if (frame.size() & 1) frame.push_back(0);
    test::AppendStr(avi, "00dc");
    test::Append32Le(avi, static_cast<uint32_t>(frame.size()));
    if (f == 0) ASSERT_EQ(avi.size(), 2 * kSS);
    test::Append(avi, frame);
  }
  test::Put32Le(avi, moviSize, static_cast<uint32_t>(avi.size() - moviSize - 4));
  test::Put32Le(avi, 4, static_cast<uint32_t>(avi.size() - 8));
  Bytes img = Image(100);
  Place(img, 10, avi);
  Place(img, 40, Jpeg());
  CRawVolumeAccess access(Memory(img));
  Recorder rec;
  Scan(&access, &rec);
  EXPECT_EQ(Names(), (std::vector<std::string>{"video10.avi", "pic40.jpg"}));
  ASSERT_NE(FindFile("video10.avi"), nullptr);
  EXPECT_EQ(FindFile("video10.avi")->size, avi.size());
}

// A member of 256 MiB of zeros costs a bounded amount of inflating: the
// file ends where the work stopped and is written "damaged", never "ok".
TEST_F(ScannerTest, GzipMemberInflatingBeyondTheCapIsDamaged) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  const Bytes zeros(1 << 20, 0);
  Bytes bomb(1 << 20);
  z.next_out = bomb.data();
  z.avail_out = static_cast<uInt>(bomb.size());
  for (int i = 0; i < 256; ++i) {
    z.next_in = const_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(zeros.size());
    deflate(&z, i == 255 ? Z_FINISH : Z_NO_FLUSH);
  }
  bomb.resize(z.total_out);
  deflateEnd(&z);
  Bytes img = Image(2000);
  Place(img, 10, bomb);
  Place(img, 1500, Jpeg());
  CRawVolumeAccess access(Memory(img));
  Recorder rec;
  Scan(&access, &rec);
  const FoundFile* gz = FindFile("gz10.gz");
  ASSERT_NE(gz, nullptr);
  EXPECT_LT(gz->size, bomb.size());
  EXPECT_EQ(test::WriteFileTo(*gz->data, test::TempDir("carve-bomb") + "/b.gz").status, WriteReport::kDamaged);
  EXPECT_NE(FindFile("pic1500.jpg"), nullptr);
}

}  // namespace
}  // namespace tavrin
