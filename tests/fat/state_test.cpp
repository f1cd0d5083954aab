// What a scan says of each deleted FAT file's clusters: the state the FAT
// gives the run a reader takes, and the byte offset of its first cluster,
// checked against the manifests of volumes where later files took clusters
// of deleted ones again; and the link from a carved file to the deleted file
// it starts at.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "app/scan_context.h"
#include "common/fixtures.h"
#include "common/scan_helpers.h"
#include "fat/cluster_use.h"

namespace tavrin::test {
namespace {

Json Manifest(const std::string& name) {
  return LoadJsonFile(std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/fat/" + name + ".manifest.json");
}

class FatStateImage : public ::testing::TestWithParam<const char*> {
 protected:
  void TearDown() override { ResetLastScan(); }
};

// Files are matched by first byte and size: the manifest knows both, and
// short-only names lose their first character.
TEST_P(FatStateImage, EveryDeletedFileHasTheStateOfItsClustersInTheFat) {
  const std::string name = GetParam();
  Json man = Manifest(name);
  const auto& files = ScanImage(Fixture("fat/" + name + ".img"), 'S', kModeDeleted).Files();
  size_t empty = 0;
  for (const FoundFile& f : files)
    if (f.kind == FileKind::kFat && f.size == 0) {
      ++empty;
      EXPECT_EQ(f.state, FileState::kIntact) << f.name;
      EXPECT_EQ(f.firstByte, kNoOffset) << f.name;
    }
  size_t emptyWanted = 0;
  for (const Json& file : man["deleted_files"].arr) {
    SCOPED_TRACE(file["path"].str);
    if (file["first_byte"].type != Json::kNumber) {
      ++emptyWanted;
      continue;
    }
    const FoundFile* found = FileAtByte(files, FileKind::kFat, file["first_byte"].U64(), file["size"].U64());
    ASSERT_NE(found, nullptr) << "no file listed at byte " << file["first_byte"].U64();
    EXPECT_STREQ(FileStateName(found->state), file["state"].str.c_str());
  }
  EXPECT_EQ(empty, emptyWanted);
}

INSTANTIATE_TEST_SUITE_P(Images, FatStateImage,
                         ::testing::Values("fat32-state", "fat32-c512", "fat32-basic", "fat32-4k", "fat16"),
                         [](const auto& info) { return ParamName(info.param); });

TEST(FatState, TheStateImageHoldsEveryState) {
  // The fixture must keep showing what the engine has to tell apart.
  const Json man = Manifest("fat32-state");
  std::set<std::string> states;
  for (const Json& file : man["deleted_files"].arr) states.insert(file["state"].str);
  EXPECT_EQ(states, (std::set<std::string>{"intact", "partly overwritten", "overwritten"}));
}

// Each overwritten file names the live file the generator wrote over its
// clusters (fatgen.py: the reuse calls of the state image).
TEST(FatState, OverwrittenFilesNameTheLiveFileThatTookTheirClusters) {
  const std::map<std::string, std::string> want = {{"crossed file.bin", "\\NEW\\MID.BIN"},
                                                   {"reused file.bin", "\\NEW\\OVER.BIN"},
                                                   {"head file.bin", "\\NEW\\HEAD.BIN"},
                                                   {"inner reused.bin", "\\NEW\\INNER.BIN"}};
  const auto& files = ScanImage(Fixture("fat/fat32-state.img"), 'S', kModeDeleted).Files();
  size_t seen = 0;
  for (const FoundFile& f : files) {
    if (f.kind != FileKind::kFat) continue;
    auto it = want.find(f.name);
    if (it == want.end()) {
      if (f.state == FileState::kIntact) EXPECT_EQ(f.overwrittenBy, "") << f.name;
      continue;
    }
    EXPECT_EQ(f.overwrittenBy, it->second) << f.name;
    ++seen;
  }
  EXPECT_EQ(seen, want.size());
  ResetLastScan();
}

// Disabled until carved files on FAT give their first byte from the volume's
// start: the signature scan counts FAT sectors from the end of the reserved
// area (CVolumeAccess::SectorBase() says by how much), so the carved JPEG's
// offset is 32 sectors short of the deleted file's.
TEST(FatState, CarvedFileStartingAtADeletedFileNamesIt) {
  // The signature scan of free clusters finds the deleted JPEG the FAT still
  // lists (8.3 name only); both start at the same cluster.
  const auto& files = ScanImage(Fixture("carve/carve-fat32.img"), 'S', kModeDeleted).Files();
  size_t linked = 0;
  for (const FoundFile& f : files) {
    if (f.kind != FileKind::kCarved || f.sameAs == kNoFile) continue;
    ASSERT_LT(f.sameAs, files.size());
    const FoundFile& listed = files[f.sameAs];
    EXPECT_EQ(listed.kind, FileKind::kFat);
    EXPECT_EQ(listed.firstByte, f.firstByte);
    ++linked;
  }
  const FoundFile* photo = nullptr;
  for (const FoundFile& f : files)
    if (f.kind == FileKind::kFat && (f.name == "#HOTO.JPG" || f.name == "#hoto.jpg")) photo = &f;
  ASSERT_NE(photo, nullptr);
  EXPECT_EQ(photo->state, FileState::kIntact);
  bool photoLinked = false;
  for (const FoundFile& f : files)
    if (f.kind == FileKind::kCarved && f.sameAs != kNoFile && &files[f.sameAs] == photo) photoLinked = true;
  EXPECT_TRUE(photoLinked) << "the carved JPEG at photo.jpg's first cluster is not linked to it";
  EXPECT_GT(linked, 0u);
  ResetLastScan();
}

// ---------------------------------------------------------------- counting

TEST(ClusterUse, RunsAreJudgedOnlyOverClustersOnTheVolume) {
  // Clusters 2..101; 10..19 in use.
  ClusterUse use(100, [](uint64_t c) { return c >= 10 && c < 20; });
  struct Case {
    uint64_t first, size;
    FileState want;
  } cases[] = {
      {2, 8 * 512, FileState::kIntact},                 // 2..9, all free
      {2, 8 * 512 + 1, FileState::kPartlyOverwritten},  // one byte more reaches cluster 10
      {10, 10 * 512, FileState::kOverwritten},
      {15, 1, FileState::kOverwritten},
      {100, 10 * 512, FileState::kIntact},              // 100, 101 exist; the rest is past the end
      {101, UINT64_MAX, FileState::kIntact},            // a size no volume holds
      {5, UINT64_MAX, FileState::kPartlyOverwritten},
      {0, 512, FileState::kUnknown},                    // no cluster
      {1, 512, FileState::kUnknown},
      {102, 512, FileState::kUnknown},                  // past the last cluster
      {UINT64_MAX, 512, FileState::kUnknown},
      {0, 0, FileState::kIntact},                       // empty: nothing to lose
  };
  for (const Case& c : cases)
    EXPECT_EQ(use.StateOfRun(c.first, c.size, 512), c.want) << c.first << " + " << c.size;
  EXPECT_EQ(ClusterUse().StateOfRun(2, 512, 512), FileState::kUnknown) << "nothing known";
}

TEST(ClusterUse, CountsAgreeWithAClusterByClusterWalk) {
  std::mt19937_64 rng(7);
  for (uint64_t count : {1ull, 63ull, 64ull, 65ull, 1000ull}) {
    std::vector<bool> used(count + 2);
    for (uint64_t c = 2; c < count + 2; ++c) used[c] = rng() % 3 == 0;
    ClusterUse fromFat(count, [&](uint64_t c) { return bool(used[c]); });
    std::vector<uint8_t> bitmap((count + 7) / 8 + 3, 0xFF);  // bits past the count are set
    for (uint64_t c = 2; c < count + 2; ++c)
      if (!used[c]) bitmap[(c - 2) / 8] &= uint8_t(~(1u << ((c - 2) % 8)));
    ClusterUse fromBitmap = ClusterUse::FromBitmap(bitmap, count);
    for (int k = 0; k < 300; ++k) {
      const uint64_t first = 2 + rng() % count;
      const uint64_t n = 1 + rng() % (count + 2 - first);
      uint64_t want = 0;
      for (uint64_t c = first; c < first + n; ++c) want += used[c];
      ASSERT_EQ(fromFat.CountUsed(first, n), want) << count << ": " << first << " + " << n;
      ASSERT_EQ(fromBitmap.CountUsed(first, n), want) << count << ": " << first << " + " << n;
    }
  }
}

}  // namespace
}  // namespace tavrin::test
