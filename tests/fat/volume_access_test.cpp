// FAT32 volume access: geometry, chains, and boot sectors that must be refused.
#include <gtest/gtest.h>

#include <cstring>

#include "fat/fat32_volume_access.h"
#include "fat/fat_test_util.h"
#include "platform/drive_table.h"

namespace tavrin::test {
namespace {

// A large volume that is all zeros but for its first sector: enough to check
// geometry without holding the volume in memory.
class SparseSource : public ByteSource {
 public:
  // The head supplies the volume's first bytes; every byte past it up to size reads as zero, so a
  // volume of hundreds of megabytes costs one sector of memory.
  SparseSource(std::vector<uint8_t> head, uint64_t size) : m_head(std::move(head)), m_size(size) {}
  int64_t ReadAt(uint64_t off, void* buf, size_t len) override {
    if (off >= m_size) return 0;
    // Reads are clamped to the end of the volume, zero-filled, then overlaid with whatever part of
    // the head they cover: with a 512-byte head, a read of 100 bytes at offset 500 gets head bytes
    // 500..511 followed by 88 zeros.
    size_t n = std::min<uint64_t>(len, m_size - off);
    std::memset(buf, 0, n);
    if (off < m_head.size()) std::memcpy(buf, m_head.data() + off, std::min<uint64_t>(n, m_head.size() - off));
    return static_cast<int64_t>(n);
  }
  uint64_t Size() const override { return m_size; }
  // The reported sector size is fixed at 512, whatever the boot sector says.
  uint32_t SectorSize() const override { return 512; }
  std::string Describe() const override { return "<sparse>"; }

 private:
  std::vector<uint8_t> m_head;
  uint64_t m_size;
};

// Only the fields the geometry needs are set: bytes per sector at 11, sectors per cluster at 13,
// reserved sectors at 14, FAT count at 16, sectors per FAT at 36 and root cluster 2 at 44; the
// total-sectors field at 32 stays zero.
std::vector<uint8_t> BootSector(uint16_t bps, uint8_t spc, uint16_t reserved, uint8_t fats, uint32_t spf) {
  std::vector<uint8_t> b(512, 0);
  Put16(&b[11], bps);
  b[13] = spc;
  Put16(&b[14], reserved);
  b[16] = fats;
  Put32(&b[36], spf);
  Put32(&b[44], 2);
  return b;
}

TEST(Fat32Geometry, TheWorkedExample) {
  // 512-byte sectors, 8 sectors a cluster, 32 reserved, 2 FATs of 1000 sectors.
  const uint64_t size = (32 + 2000) * 512ull + 127998ull * 4096 + 4096;
  CFAT32VolumeAccess access(std::make_shared<SparseSource>(BootSector(512, 8, 32, 2, 1000), size));
  // 2000 rather than 2032: sector numbers start after the 32 reserved sectors, so cluster 2 begins
  // right after the two FATs.
  EXPECT_EQ(access.ClusterToSector(2), 2000u);
  EXPECT_EQ(access.ClusterToSector(3), 2008u);
  EXPECT_EQ(access.GetClusterCount(), 127998u);
  EXPECT_EQ(access.GetClusterSize(), 4096u);
  EXPECT_EQ(access.GetSectorSize(), 512u);
  EXPECT_TRUE(access.IsFat32());
  // The last cluster is the FAT's last entry; nothing beyond maps anywhere.
  EXPECT_EQ(access.ClusterToSector(127999), 2000u + 8 * 127997ull);
  EXPECT_EQ(access.ClusterToSector(128000), fat32::kNoSector);
}

TEST(Fat32Geometry, ClusterCountNeverExceedsWhatTheVolumeHolds) {
  // The same FAT on a volume with room for only 1000 clusters and a half.
  const uint64_t size = (32 + 2000) * 512ull + 1000ull * 4096 + 2048;
  CFAT32VolumeAccess access(std::make_shared<SparseSource>(BootSector(512, 8, 32, 2, 1000), size));
  EXPECT_EQ(access.GetClusterCount(), 1000u);
  // 1000 clusters are numbered 2 through 1001.
  EXPECT_TRUE(access.IsValidCluster(1001));
  EXPECT_FALSE(access.IsValidCluster(1002));
  // Clusters off the volume report as used, so nothing treats them as free space.
  EXPECT_TRUE(access.IsClusterUsed(1002));  // off the volume: never scanned
  std::vector<uint8_t> buf(4096);
  EXPECT_FALSE(access.ReadCluster(1002, buf.data()));

  // The file system's own total-sectors field ends the volume earlier...
  auto boot = BootSector(512, 8, 32, 2, 1000);
  // 500 clusters of 8 sectors plus 3 sectors too few to form another cluster.
  Put32(&boot[32], 32 + 2000 + 500 * 8 + 3);
  EXPECT_EQ(CFAT32VolumeAccess(std::make_shared<SparseSource>(boot, size)).GetClusterCount(), 500u);
  // ...but a field too small to hold even the FATs is ignored.
  Put32(&boot[32], 100);
  EXPECT_EQ(CFAT32VolumeAccess(std::make_shared<SparseSource>(boot, size)).GetClusterCount(), 1000u);
}

TEST(Fat32Geometry, ClusterNumbersOffTheVolumeAreRefused) {
  MemFat fat(64);
  CFAT32VolumeAccess access(fat.Source());
  std::vector<uint8_t> buf(512);
  // Clusters 0 and 1 do not exist, 66 is one past the last of 2..65, and the end marker and
  // UINT64_MAX must not wrap into valid numbers.
  for (uint64_t c : {uint64_t(0), uint64_t(1), uint64_t(66), uint64_t(0x0FFFFFFF), UINT64_MAX}) {
    SCOPED_TRACE(c);
    EXPECT_EQ(access.ClusterToSector(c), fat32::kNoSector);
    EXPECT_TRUE(access.IsClusterUsed(c));
    EXPECT_EQ(access.FatEntry(c), fat32::kEndOfChain);
    EXPECT_FALSE(access.ReadCluster(c, buf.data()));
    EXPECT_EQ(access.ReadContiguous(c, 0, buf.data(), buf.size()), 0);
  }
  EXPECT_FALSE(access.ReadClusters(3, 2, buf.data()));
  EXPECT_TRUE(access.IsValidCluster(65));
}

TEST(Fat32Geometry, SectorsCountFromTheEndOfTheReservedArea) {
  MemFat fat(64);
  fat.Cluster(5)[0] = 0xAB;
  // With 32 reserved sectors of 512 bytes, this is where sector 0 of ReadSectors lands.
  fat.bytes[32 * 512] = 0x77;  // first byte of the first FAT
  CFAT32VolumeAccess access(fat.Source());
  std::vector<uint8_t> buf(512);
  ASSERT_TRUE(access.ReadSectors(0, 0, buf.data()));
  EXPECT_EQ(buf[0], 0x77);
  ASSERT_TRUE(access.ReadSectors(access.ClusterToSector(5), access.ClusterToSector(5), buf.data()));
  EXPECT_EQ(buf[0], 0xAB);
  EXPECT_EQ(access.ClusterToSector(2), 2u * fat.spf);
  // The range is inclusive, so a last sector below the first is refused, as is a range whose
  // arithmetic would overflow.
  EXPECT_FALSE(access.ReadSectors(5, 4, buf.data()));
  EXPECT_FALSE(access.ReadSectors(UINT64_MAX, UINT64_MAX, buf.data()));
}

TEST(Fat32Geometry, ImageWith4096ByteSectorsTakesTheBootSectorsSize) {
  MemFat fat(32, 1, 4096);
  fat.Cluster(3)[0] = 0x5A;
  // The memory source, like an image file, reports 512-byte sectors.
  CFAT32VolumeAccess access(std::make_shared<MemoryByteSource>(fat.bytes, 512));
  EXPECT_EQ(access.GetSectorSize(), 4096u);
  EXPECT_EQ(access.GetClusterSize(), 4096u);
  std::vector<uint8_t> buf(4096);
  ASSERT_TRUE(access.ReadCluster(3, buf.data()));
  EXPECT_EQ(buf[0], 0x5A);
}

TEST(Fat32Geometry, IsClusterUsedReadsTheFat) {
  MemFat fat(64);
  fat.SetFat(10, 0x0FFFFFFF);
  fat.SetFat(11, 12);
  fat.SetFat(13, 0xF0000000);
  CFAT32VolumeAccess access(fat.Source());
  EXPECT_TRUE(access.IsClusterUsed(10));
  EXPECT_TRUE(access.IsClusterUsed(11));
  EXPECT_FALSE(access.IsClusterUsed(12));
  EXPECT_TRUE(access.IsClusterUsed(13));  // upper bits are not masked
}

struct ChainCase {
  const char* name;
  std::vector<std::pair<uint32_t, uint32_t>> fat;  // entry -> value
  uint32_t first;
  uint64_t clusters;                 // counted length, in clusters
  std::vector<uint32_t> readOrder;   // clusters whose bytes land in the buffer
  bool loops = false;                // the pattern repeats to the end
};

class Fat32Chain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(Fat32Chain, CountsAndReads) {
  const ChainCase& tc = GetParam();
  MemFat fat(64);
  // Each cluster is filled with its own number, so the first byte of each 512-byte slot in the
  // buffer shows which cluster was read there.
  for (auto [c, v] : tc.fat) fat.SetFat(c, v);
  for (uint32_t c = 2; c < 66; ++c) std::memset(fat.Cluster(c), int(c), 512);
  CFAT32VolumeAccess access(fat.Source());

  // A junk starting value shows the call overwrites size with the counted length; a null buffer
  // only counts.
  uint64_t size = 12345;
  ASSERT_TRUE(access.ReadClusterChain(tc.first, &size, nullptr));
  EXPECT_EQ(size, tc.clusters * 512);
  // One extra cluster of 0xEE past the counted size catches writes beyond it.
  std::vector<uint8_t> buf(size + 512, 0xEE);
  ASSERT_TRUE(access.ReadClusterChain(tc.first, &size, buf.data()));
  for (size_t k = 0; k < tc.readOrder.size(); ++k) EXPECT_EQ(buf[k * 512], tc.readOrder[k]) << "cluster " << k;
  for (size_t k = tc.readOrder.size(); k < tc.clusters; ++k) {
    // Counted clusters with no cluster read for them must come back zero-filled, not left as 0xEE.
    uint8_t want = tc.loops ? uint8_t(tc.readOrder[k % tc.readOrder.size()]) : 0;
    EXPECT_EQ(buf[k * 512], want) << "cluster " << k;
  }
  EXPECT_EQ(buf[size], 0xEE) << "wrote past the counted size";
}

// StartsAtZero counts one cluster yet reads none, so its slot is zero; Loop counts 5 and 6 and
// stops before seeing 5 again.
INSTANTIATE_TEST_SUITE_P(
    Chains, Fat32Chain,
    ::testing::Values(
        ChainCase{"ThreeClusters", {{5, 6}, {6, 7}, {7, 0x0FFFFFFF}}, 5, 3, {5, 6, 7}},
        ChainCase{"RunsIntoAFreeEntry", {{5, 6}, {6, 0}}, 5, 1, {5}},
        ChainCase{"StartsAtTheEndMarker", {}, 0x0FFFFFFF, 0, {}},
        ChainCase{"StartsAtZero", {}, 0, 1, {}},
        ChainCase{"OtherEndMarkerStops", {{5, 6}, {6, 0x0FFFFFF8}}, 5, 2, {5, 6}},
        ChainCase{"BeyondTheFatStops", {{5, 6}, {6, 900}}, 5, 2, {5, 6}},
        ChainCase{"ClusterOneStops", {{5, 1}}, 5, 1, {5}},
        ChainCase{"LastClusterIsFollowed", {{64, 65}, {65, 0x0FFFFFFF}}, 64, 2, {64, 65}},
        // A loop ends before its first repeated cluster.
        ChainCase{"Loop", {{5, 6}, {6, 5}}, 5, 2, {5, 6}},
        ChainCase{"SelfLoop", {{9, 9}}, 9, 1, {9}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Fat32Chain, MaxBytesBoundsALoop) {
  MemFat fat(64);
  fat.SetFat(5, 6);
  fat.SetFat(6, 5);
  CFAT32VolumeAccess access(fat.Source());
  uint64_t size = 0;
  // The fourth argument caps the count at one cluster, below the two the loop check alone would
  // give.
  ASSERT_TRUE(access.ReadClusterChain(5, &size, nullptr, 1 * 512));
  EXPECT_EQ(size, 1 * 512u);
}

TEST(Fat32Open, NonsenseBootSectorsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(MemFat&)> patch;
  };
  // Each patch breaks one field of an otherwise valid volume; in "FATs fill the volume" two FATs
  // of half the sectors less 16, plus 32 reserved, use every sector and leave no data area, and
  // 128 sectors per cluster is 64 KiB, more than 64 clusters of 512 bytes.
  const Case cases[] = {
      {"zero sectors per cluster", [](MemFat& f) { f.bytes[13] = 0; }},
      {"no FAT", [](MemFat& f) { f.bytes[16] = 0; }},
      {"zero sectors per FAT", [](MemFat& f) { Put32(&f.bytes[36], 0); }},
      {"FAT past the volume", [](MemFat& f) { Put32(&f.bytes[36], 0x10000000); }},
      {"FATs fill the volume", [](MemFat& f) { Put32(&f.bytes[36], uint32_t(f.bytes.size() / 512 / 2 - 16)); }},
      {"clusters larger than the data area", [](MemFat& f) { f.bytes[13] = 128; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemFat fat(64);
    c.patch(fat);
    EXPECT_THROW(CFAT32VolumeAccess access(fat.Source()), VolumeOpenError);
  }
  // Too short to hold a boot sector.
  EXPECT_THROW(CFAT32VolumeAccess(std::make_shared<MemoryByteSource>(std::vector<uint8_t>(100))), VolumeOpenError);
}

TEST(Fat32Open, BySectorSizeFieldOnlyWhenItIsSane) {
  // A nonsense bytes-per-sector field on an image falls back to 512.
  MemFat fat(64);
  Put16(&fat.bytes[11], 1000);
  CFAT32VolumeAccess access(fat.Source());
  EXPECT_EQ(access.GetSectorSize(), 512u);
}

TEST(Fat32Open, ByDriveLetter) {
  // The drive table is shared, so it is cleared both before, to make sure Q is absent, and after,
  // so later tests do not find this source.
  Drives().Clear();
  EXPECT_THROW(CFAT32VolumeAccess('Q'), VolumeOpenError);
  MemFat fat(64);
  Drives().AddSource(fat.Source(), "FAT32", 'Q');
  CFAT32VolumeAccess access('Q');
  EXPECT_EQ(access.GetClusterCount(), 64u);
  // The root cluster comes from the boot sector of the volume registered under Q.
  EXPECT_EQ(access.GetRootCluster(), 2u);
  Drives().Clear();
}

}  // namespace
}  // namespace tavrin::test
