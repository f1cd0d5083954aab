// The engine over real volumes made by mkfs.fat and mtools: what it finds is
// checked against each image's manifest, file by file, down to the SHA-256 of
// what WriteTo writes. Damaged variants are patched private copies.
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <set>

#include "common/fixtures.h"
#include "fat/fat_test_util.h"
#include "platform/drive_table.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

VolumeHandle OpenImage(const std::string& path) {
  int err = 0;
  auto src = FdByteSource::Open(path, &err);
  EXPECT_TRUE(src) << path << ": errno " << err;
  return src;
}

Json Manifest(const std::string& name) {
  return LoadJsonFile(std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/fat/" + name + ".manifest.json");
}

// The path the tree shows for a manifest entry: folders by their long names,
// the file by its long name, else by its 8.3 name without the padding (the
// images' 8.3-only names are upper case: no case bits).
std::string ExpectedPath(const Json& file) {
  std::string path = file["path"].str;
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  if (file["long_name"].type == Json::kString) return dir + file["long_name"].str;
  const std::string& stored = file["short_name"].str;  // "NAME    .EXT"
  std::string base = stored.substr(0, stored.find('.'));
  std::string ext = stored.substr(stored.find('.') + 1);
  while (!base.empty() && base.back() == ' ') base.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  return dir + base + (ext.empty() ? "" : "." + ext);
}

class Fat32Image : public ScanStateTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(Fat32Image, FindsExactlyTheDeletedFilesOfTheManifest) {
  const std::string name = GetParam();
  Json man = Manifest(name);
  CFAT32VolumeAccess* access = Use(OpenImage(Fixture("fat/" + name + ".img")));
  EXPECT_EQ(access->GetSectorSize(), man["sector_size"].U64());
  EXPECT_EQ(access->GetClusterSize(), man["cluster_size"].U64());
  EXPECT_EQ(access->GetClusterCount(), man["cluster_count"].U64());

  auto found = FilesByPath(*LoadRoot());
  std::set<std::string> expected;
  const std::string out = TempDir("fat32-" + name);
  int n = 0;
  for (const Json& file : man["deleted_files"].arr) {
    const std::string path = ExpectedPath(file);
    expected.insert(path);
    SCOPED_TRACE(path);
    auto it = found.find(path);
    ASSERT_NE(it, found.end()) << "not found";
    CFileEntry& entry = *it->second;
    EXPECT_EQ(entry.FileSize(), file["size"].U64());
    EXPECT_EQ(entry.StoredShortName(), file["short_name"].str);
    EXPECT_EQ(entry.GetFirstCluster(), file["first_cluster"].U64());
    EXPECT_EQ(entry.m_inDeletedFolder, file["in_deleted_dir"].b ? 1 : 0);

    const std::string target = out + "/" + std::to_string(n++);
    WriteReport r = WriteFileTo(entry, target);
    EXPECT_EQ(r.status, WriteReport::kOk) << WriteStatusText(r.status);
    EXPECT_EQ(r.written, file["size"].U64());
    EXPECT_EQ(fs::file_size(target), file["size"].U64());
    // A fragmented file is read as one run: only its length can match.
    if (file["contiguous"].b) {
      EXPECT_EQ(Sha256File(target), file["sha256"].str);
    }
  }
  std::set<std::string> got;
  for (auto& [path, f] : found) got.insert(path);
  EXPECT_EQ(got, expected) << "live files listed, or deleted ones missing";
  for (const Json& live : man["live_files"].arr) EXPECT_EQ(found.count(live["path"].str), 0u) << live["path"].str;
}

INSTANTIATE_TEST_SUITE_P(Images, Fat32Image, ::testing::Values("fat32-basic", "fat32-c512", "fat32-4k"),
                         [](const auto& info) {
                           std::string s = info.param;
                           for (char& c : s)
                             if (c == '-') c = '_';
                           return s;
                         });

class Fat32ImageTest : public ScanStateTest {};

TEST_F(Fat32ImageTest, LargeFileIsWrittenWholeAndPreviewedCapped) {
  Json man = Manifest("fat32-basic");
  Use(OpenImage(Fixture("fat/fat32-basic.img")));
  auto found = FilesByPath(*LoadRoot());
  ASSERT_EQ(found.count("big-video.mp4"), 1u);
  CFileEntry& big = *found["big-video.mp4"];
  ASSERT_GT(big.FileSize(), 10u * 1024 * 1024);

  const std::string target = TempDir("fat32-big") + "/big.mp4";
  WriteReport r = WriteFileTo(big, target);
  EXPECT_EQ(r.status, WriteReport::kOk);
  EXPECT_EQ(r.written, big.FileSize());
  for (const Json& file : man["deleted_files"].arr)
    if (file["path"].str == "big-video.mp4") {
      EXPECT_EQ(Sha256File(target), file["sha256"].str);
    }

  uint32_t size = 0;
  const uint8_t* data = PreviewOf(big, &size);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(size, 10u * 1024 * 1024);
  auto written = ReadFileBytes(target);
  EXPECT_EQ(Sha256(data, size), Sha256(written.data(), size));
}

TEST_F(Fat32ImageTest, DeletedFoldersAndTheirSubfoldersAreKept) {
  Json man = Manifest("fat32-basic");
  Use(OpenImage(Fixture("fat/fat32-basic.img")));
  CRootFolder* root = LoadRoot();
  // Every deleted folder of the manifest is in the tree with its parent's
  // cluster, and is marked as represented.
  for (const Json& dir : man["deleted_dirs"].arr) {
    SCOPED_TRACE(dir["path"].str);
    EXPECT_TRUE(Fat().IsLostCluster(dir["first_cluster"].U64()));
  }
  // Folders without deleted content are not kept: no live file's folder
  // shows up unless something deleted lies below it.
  for (CFolderEntry* sub : root->m_subfolders) EXPECT_TRUE(sub->m_hasDeletedContent) << sub->GetName();
}

TEST_F(Fat32ImageTest, OpensByDriveLetter) {
  Drives().Clear();
  char letter = Drives().Add(Fixture("fat/fat32-c512.img"), 'F');
  ASSERT_EQ(letter, 'F');
  EXPECT_EQ(DriveFileSystem('F'), "FAT32");
  std::string error;
  Use(OpenDrive('F', &error));
  CRootFolder* root = LoadRoot();
  EXPECT_TRUE(root->m_hasDeletedContent);
  EXPECT_EQ(FilesByPath(*root).size(), Manifest("fat32-c512")["deleted_files"].arr.size());
  Drives().Clear();
}

TEST_F(Fat32ImageTest, Fat16IsWalkedAndExfatIsRefusedOrYieldsNothing) {
  // The FAT walk reads FAT12/16 too: every deleted file of the manifest.
  Use(OpenImage(Fixture("fat/fat16.img")));
  CRootFolder* root = LoadRoot();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(FilesByPath(*root).size(), Manifest("fat16")["deleted_files"].arr.size());
  // exFAT is another engine's: the FAT walk refuses it with a message, or
  // lists nothing of it as its own.
  ResetScanState();
  try {
    Use(OpenImage(Fixture("fat/exfat.img")));
    root = LoadRoot();
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(FilesByPath(*root).empty());
  } catch (const VolumeOpenError& e) {
    EXPECT_FALSE(e.message.empty());
  }
}

// A volume made now, without a label: its first root entry is a real file,
// and every entry carries this year's date.
TEST_F(Fat32ImageTest, FreshVolumeWithoutALabel) {
  const std::string dir = TempDir("fat32-fresh");
  const std::string img = dir + "/fresh.img";
  std::string out, err;
  if (RunCommand({"/bin/sh", "-c", "command -v mkfs.fat && command -v mcopy"}, &out) != 0)
    GTEST_SKIP() << "mkfs.fat or mtools missing";
  { std::ofstream(img, std::ios::binary); }
  fs::resize_file(img, 40ull << 20);
  ASSERT_EQ(RunCommand({"mkfs.fat", "-F", "32", "-s", "1", img}, &out, &err), 0) << err;
  std::vector<uint8_t> first(7000), inner(2500);
  for (size_t i = 0; i < first.size(); ++i) first[i] = uint8_t(i * 7 + 1);
  for (size_t i = 0; i < inner.size(); ++i) inner[i] = uint8_t(i * 13 + 5);
  WriteFileBytes(dir + "/first.txt", first);
  WriteFileBytes(dir + "/inner.txt", inner);
  const std::string script =
      "export MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null; set -e; i=\"$0\"; d=\"$1\";"
      "mcopy -i \"$i\" \"$d/first.txt\" ::/first.txt;"
      "mmd -i \"$i\" ::/Old;"
      "mcopy -i \"$i\" \"$d/inner.txt\" ::/Old/inner.txt;"
      "mdel -i \"$i\" ::/first.txt;"
      "mdeltree -i \"$i\" ::/Old";
  ASSERT_EQ(RunCommand({"/bin/sh", "-c", script, img, dir}, &out, &err), 0) << err;

  Use(OpenImage(img));
  auto found = FilesByPath(*LoadRoot());
  std::map<std::string, std::vector<uint8_t>> want = {{"#IRST.TXT", first}, {"Old/#NNER.TXT", inner}};
  // mtools may or may not give the names long-name slots; without them a
  // lower-case name is kept through the case bits.
  std::map<std::string, std::string> alias = {{"first.txt", "#IRST.TXT"},         {"#irst.txt", "#IRST.TXT"},
                                              {"Old/inner.txt", "Old/#NNER.TXT"}, {"Old/#nner.txt", "Old/#NNER.TXT"},
                                              {"#LD/#NNER.TXT", "Old/#NNER.TXT"}, {"#LD/#nner.txt", "Old/#NNER.TXT"},
                                              {"#LD/inner.txt", "Old/#NNER.TXT"}};
  std::set<std::string> seen;
  for (auto& [path, f] : found) {
    std::string key = alias.count(path) ? alias[path] : path;
    ASSERT_EQ(want.count(key), 1u) << "unexpected " << path;
    seen.insert(key);
    std::string target = dir + "/out" + std::to_string(seen.size());
    EXPECT_EQ(WriteFileTo(*f, target).status, WriteReport::kOk);
    EXPECT_EQ(ReadFileBytes(target), want[key]) << path;
  }
  EXPECT_EQ(seen.size(), 2u);
}

// ---------------------------------------------------------------- reference images

TEST_F(Fat32ImageTest, ReferenceImageWithADeletedFolder) {
  Use(OpenImage(RefImage("fatcat/deleted.img.gz")));
  CRootFolder* root = LoadRoot();
  // The deleted folder holds a deleted 0-byte swap file beside file.txt; an
  // empty file owns no cluster and does not make the folder implausible.
  auto files = FilesByPath(*root);
  bool found = false;
  for (auto& [path, f] : files) {
    if (path.size() < 9 || path.substr(path.size() - 9) != "/file.txt") continue;
    found = true;
    std::string out = TempDir("fatcat-deleted") + "/file.txt";
    EXPECT_EQ(WriteFileTo(*f, out).status, WriteReport::kOk);
    auto bytes = ReadFileBytes(out);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "This file was deleted!\n");
  }
  EXPECT_TRUE(found);
}

TEST_F(Fat32ImageTest, ReferenceImageWithADirectoryLoop) {
  Use(OpenImage(RefImage("fatcat/directory-loop.img.gz")));
  CRootFolder* root = LoadRoot();  // must end
  ASSERT_NE(root, nullptr);
  // The loop is cut where it closes: no folder lies inside itself, so no
  // path runs deeper than the image has folders.
  for (const auto& [path, f] : FilesByPath(*root)) EXPECT_LT(std::count(path.begin(), path.end(), '/'), 16) << path;
}

TEST_F(Fat32ImageTest, ReferenceImageWithAnEndlessFile) {
  Use(OpenImage(RefImage("fatcat/infinite-file.img.gz")));
  auto found = FilesByPath(*LoadRoot());
  std::string dir = TempDir("fat32-infinite");
  int n = 0;
  for (auto& [path, f] : found) {
    SCOPED_TRACE(path);
    WriteReport r = WriteFileTo(*f, dir + "/" + std::to_string(n++));
    EXPECT_TRUE(r.status == WriteReport::kOk || r.status == WriteReport::kPartial);
    EXPECT_LE(r.written, fs::file_size(RefImage("fatcat/infinite-file.img.gz")));
  }
  EXPECT_EQ(found.count(".BigMamma.swp"), 1u);
}

TEST_F(Fat32ImageTest, ReferenceImagesLoadWithoutFault) {
  for (const char* name : {"hello-world", "empty", "repair", "full-fat", "two-file-same-cluster"}) {
    SCOPED_TRACE(name);
    ResetScanState();
    Use(OpenImage(RefImage(std::string("fatcat/") + name + ".img.gz")));
    CRootFolder* root = LoadRoot();
    std::string dir = TempDir(std::string("fat32-ref-") + name);
    int n = 0;
    for (auto& [path, f] : FilesByPath(*root)) WriteFileTo(*f, dir + "/" + std::to_string(n++));
  }
}

// ---------------------------------------------------------------- damaged copies

struct Geometry {
  uint64_t ss, reserved, fats, spf, spc, root;
  uint64_t FatByte(uint64_t c) const { return reserved * ss + 4 * c; }
  uint64_t ClusterByte(uint64_t c) const { return (reserved + fats * spf + (c - 2) * spc) * ss; }
};

Geometry GeometryOf(const std::string& path) {
  auto b = ReadFileBytes(path);
  b.resize(512);
  auto le = [&](size_t off, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint64_t(b[off + i]) << (8 * i);
    return v;
  };
  return {le(11, 2), le(14, 2), b[16], le(36, 4), b[13], le(44, 4)};
}

std::vector<uint8_t> Le32Bytes(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Byte offset of the root's entry whose short name starts with prefix (the
// first byte of a deleted entry is compared as 0xE5).
uint64_t RootEntry(const std::string& path, const Geometry& g, const std::string& name11) {
  auto bytes = ReadFileBytes(path);
  uint64_t base = g.ClusterByte(g.root);
  for (uint64_t i = 0; i < g.ss * g.spc / 32; ++i) {
    const uint8_t* e = bytes.data() + base + 32 * i;
    if (e[11] != 0x0F && std::memcmp(e + 1, name11.data() + 1, name11.size() - 1) == 0) return base + 32 * i;
  }
  ADD_FAILURE() << "no root entry " << name11;
  return 0;
}

class Fat32Damaged : public ScanStateTest {
 protected:
  std::string Copy(const std::string& tag) { return FixtureCopy("fat/fat32-c512.img", tag + ".img"); }
  // Loads the tree and writes every file found; must neither crash nor hang.
  size_t LoadAndWrite(const std::string& path) {
    Use(OpenImage(path));
    auto found = FilesByPath(*LoadRoot());
    std::string dir = TempDir("fat32-damaged");
    int n = 0;
    for (auto& [p, f] : found) {
      uint32_t size = 0;
      PreviewOf(*f, &size);
      WriteFileTo(*f, dir + "/" + std::to_string(n++));
    }
    return found.size();
  }
};

TEST_F(Fat32Damaged, RootChainLoopsBack) {
  std::string img = Copy("root-loop");
  Geometry g = GeometryOf(img);
  // The root's chain (2 -> 75 -> end) now loops 75 -> 2.
  PatchFile(img, g.FatByte(75), Le32Bytes(2));
  EXPECT_EQ(LoadAndWrite(img), Manifest("fat32-c512")["deleted_files"].arr.size());
}

TEST_F(Fat32Damaged, FolderPointsBackAtTheRoot) {
  std::string img = Copy("ancestor");
  Geometry g = GeometryOf(img);
  uint64_t keep = RootEntry(img, g, "KEEP    TXT");
  PatchFile(img, keep + 11, {0x10});
  PatchFile(img, keep + 20, {0, 0});
  PatchFile(img, keep + 26, {uint8_t(g.root), uint8_t(g.root >> 8)});
  PatchFile(img, keep + 28, Le32Bytes(0));
  EXPECT_EQ(LoadAndWrite(img), Manifest("fat32-c512")["deleted_files"].arr.size());
}

TEST_F(Fat32Damaged, EntriesNamingClustersOffTheVolume) {
  Json man = Manifest("fat32-c512");
  for (uint32_t cluster : {0u, 1u, 0x0FFFFFF0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(cluster);
    ResetScanState();
    std::string img = Copy("cluster-" + std::to_string(cluster));
    Geometry g = GeometryOf(img);
    // The deleted folder and a deleted file both point off the volume.
    for (const char* name : {"#RASHD~1   ", "#ETA    BIN"}) {
      uint64_t e = RootEntry(img, g, name);
      PatchFile(img, e + 20, {uint8_t(cluster >> 16), uint8_t(cluster >> 24)});
      PatchFile(img, e + 26, {uint8_t(cluster), uint8_t(cluster >> 8)});
    }
    Use(OpenImage(img));
    auto found = FilesByPath(*LoadRoot());
    EXPECT_EQ(found.count("Trash Dir/first file.txt"), 0u);
    ASSERT_EQ(found.count("#ETA.BIN"), 1u);
    WriteReport r = WriteFileTo(*found["#ETA.BIN"], TempDir("fat32-offvol") + "/beta");
    EXPECT_EQ(r.status, WriteReport::kUnreadable);
  }
}

TEST_F(Fat32Damaged, BootSectorsThatCannotBeUsed) {
  struct Case {
    const char* name;
    uint64_t offset;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"sectors per FAT past the image", 36, Le32Bytes(0x00800000)},
      {"sectors per cluster 0", 13, {0}},
      {"no FATs", 16, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string img = Copy(std::string("boot-") + std::to_string(c.offset));
    PatchFile(img, c.offset, c.bytes);
    {
      // The backup at sector 6 serves, and says it does.
      CFAT32VolumeAccess access(OpenImage(img));
      EXPECT_EQ(access.BootAt(), 6u * 512);
    }
    PatchFile(img, 6 * 512 + c.offset, c.bytes);
    EXPECT_THROW(CFAT32VolumeAccess access(OpenImage(img)), VolumeOpenError);
  }
}

TEST_F(Fat32Damaged, FatDescribingMoreClustersThanTheVolume) {
  std::string img = Copy("big-fat");
  Geometry g = GeometryOf(img);
  // Shrink the image: the FAT still describes the old cluster count.
  fs::resize_file(img, g.ClusterByte(1000));
  Use(OpenImage(img));
  EXPECT_EQ(Volume()->GetClusterCount(), 998u);
  EXPECT_TRUE(Volume()->IsClusterUsed(1000));
  LoadAndWrite(img);
}

TEST_F(Fat32Damaged, DirectoryClustersOfGarbage) {
  std::vector<uint8_t> garbage(512);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t((i * 131 + 7) ^ (i >> 3));
  {
    // The deleted folder's cluster: the folder goes, nothing else.
    std::string img = Copy("garbage-dir");
    Geometry g = GeometryOf(img);
    PatchFile(img, g.ClusterByte(3), garbage);
    Use(OpenImage(img));
    auto found = FilesByPath(*LoadRoot());
    EXPECT_EQ(found.count("Trash Dir/first file.txt"), 0u);
    EXPECT_EQ(found.count("alpha notes.txt"), 1u);
  }
  {
    ResetScanState();
    std::string img = Copy("garbage-root");
    Geometry g = GeometryOf(img);
    PatchFile(img, g.ClusterByte(g.root), garbage);
    PatchFile(img, g.ClusterByte(75), garbage);
    LoadAndWrite(img);
  }
}

// The committed image with bytes overwritten, without copying it.
class OverlaySource : public ByteSource {
 public:
  OverlaySource(VolumeHandle base, std::map<uint64_t, uint8_t> patch) : m_base(std::move(base)), m_patch(std::move(patch)) {}
  int64_t ReadAt(uint64_t off, void* buf, size_t len) override {
    int64_t n = m_base->ReadAt(off, buf, len);
    if (n <= 0) return n;
    for (auto it = m_patch.lower_bound(off); it != m_patch.end() && it->first < off + uint64_t(n); ++it)
      static_cast<uint8_t*>(buf)[it->first - off] = it->second;
    return n;
  }
  uint64_t Size() const override { return m_base->Size(); }
  uint32_t SectorSize() const override { return 512; }
  std::string Describe() const override { return "<overlay>"; }

 private:
  VolumeHandle m_base;
  std::map<uint64_t, uint8_t> m_patch;
};

// Seeded damage to the directory clusters and the FAT: loading and previewing
// whatever is found must stay within bounds and end.
TEST_F(Fat32Damaged, SeededDamageToDirectoriesAndFat) {
  const std::string img = Fixture("fat/fat32-c512.img");
  Geometry g = GeometryOf(img);
  VolumeHandle base = OpenImage(img);
  uint64_t rng = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng;
  };
  // Root (2, 75), the deleted folder (3), the FAT entries of the first
  // clusters, and the boot sector's fields.
  const uint64_t regions[][2] = {{g.ClusterByte(2), 512}, {g.ClusterByte(75), 512}, {g.ClusterByte(3), 512},
                                 {g.FatByte(0), 512}, {11, 40}};
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    std::map<uint64_t, uint8_t> patch;
    int count = 1 + int(next() % 40);
    for (int k = 0; k < count; ++k) {
      const auto& r = regions[next() % (round % 4 == 3 ? 5 : 4)];
      patch[r[0] + next() % r[1]] = uint8_t(next());
    }
    ResetScanState();
    try {
      Use(std::make_shared<OverlaySource>(base, std::move(patch)));
    } catch (const VolumeOpenError&) {
      continue;
    }
    for (auto& [path, f] : FilesByPath(*LoadRoot())) {
      uint32_t size = 0;
      PreviewOf(*f, &size);
      EXPECT_LE(size, f->FileSize());
    }
  }
}

// An image cut short (600 KB of a 272 MiB volume): the files past its end
// cannot be read, and the scan says why instead of calling itself complete.
TEST(FatImages, ImageCutShortIsAProblem) {
  const std::string image = FixtureCopy("fat/fat32-basic.img", "cut-short.img");
  fs::resize_file(image, 600 * 1024);
  ScanContext& scan = ScanImage(image, 'S', kModeDeleted);
  ASSERT_TRUE(scan.m_error.empty()) << scan.m_error;
  ASSERT_EQ(scan.Results().ProblemCount(), 1u);
  const ScanProblem& p = scan.Results().Problems()[0];
  EXPECT_EQ(p.status, ScanProblem::kReadError);
  EXPECT_NE(p.what.find("cut short"), std::string::npos) << p.what;
  EXPECT_EQ(p.position, 600u * 1024);
}

// A root cluster field outside the data area: the root cannot be read, and
// the scan says so instead of listing less and calling itself complete.
TEST(FatImages, RootClusterOutsideTheVolumeIsAProblem) {
  for (uint32_t root : {0u, 1u, 0x0FFFFFFFu, 4000000000u}) {
    const std::string image = FixtureCopy("fat/fat32-basic.img", "root-" + std::to_string(root) + ".img");
    PatchFile(image, 0x2C, {uint8_t(root), uint8_t(root >> 8), uint8_t(root >> 16), uint8_t(root >> 24)});
    ScanContext& scan = ScanImage(image, 'S', kModeDeleted);
    ASSERT_TRUE(scan.m_error.empty()) << scan.m_error;
    bool named = false;
    for (const ScanProblem& p : scan.Results().Problems())
      named |= p.what.find("root folder's cluster " + std::to_string(root)) != std::string::npos;
    EXPECT_TRUE(named) << root;
  }
}

// FAT fields that put the FAT where it is not (reserved sectors at their
// largest) or make it too small for the data area (one sector per FAT): the
// scan names the doubt instead of listing nothing and calling itself complete.
TEST(FatImages, FatFieldsThatCannotBeTrueAreAProblem) {
  struct Case {
    const char* name;
    uint64_t offset;
    std::vector<uint8_t> bytes;
    const char* said;
  };
  for (const Case& c : {Case{"reserved-max", 0x0E, {0xFF, 0xFF}, "media mark"},
                        Case{"fat-one-sector", 0x24, {1, 0, 0, 0}, "size field"}}) {
    const std::string image = FixtureCopy("fat/fat32-basic.img", std::string(c.name) + ".img");
    PatchFile(image, c.offset, c.bytes);
    ScanContext& scan = ScanImage(image, 'S', kModeDeleted);
    bool named = !scan.m_error.empty();
    for (const ScanProblem& p : scan.Results().Problems()) named |= p.what.find(c.said) != std::string::npos;
    EXPECT_TRUE(named) << c.name;
    EXPECT_GT(scan.Results().ProblemCount() + !scan.m_error.empty(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::test
