// Hostile claims must not multiply the work: deleted exFAT folders that each
// claim the 256 MiB a folder may hold are read up to their end marker, each
// cluster once, not the rest of the volume once per folder.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <set>

#include "common/fixtures.h"
#include "exfat/exfat_scan.h"
#include "exfat/exfat_volume.h"
#include "platform/byte_source.h"

namespace tavrin {
namespace {

class CountingSource : public ByteSource {
 public:
  explicit CountingSource(VolumeHandle base) : m_base(std::move(base)) {}
  int64_t ReadAt(uint64_t off, void* buf, size_t len) override {
    int64_t n = m_base->ReadAt(off, buf, len);
    if (n > 0) m_bytes += static_cast<uint64_t>(n);
    return n;
  }
  uint64_t Size() const override { return m_base->Size(); }
  uint32_t SectorSize() const override { return m_base->SectorSize(); }
  std::string Describe() const override { return m_base->Describe(); }
  uint64_t Bytes() const { return m_bytes; }

 private:
  VolumeHandle m_base;
  std::atomic<uint64_t> m_bytes{0};
};

// Makes every deleted folder's set claim 256 MiB in one run (NoFatChain),
// its checksum made good again. Returns how many were patched.
int ClaimTheMaximum(const std::string& image) {
  std::vector<uint8_t> b = test::ReadFileBytes(image);
  int patched = 0;
  for (size_t at = 0; at + 3 * 32 <= b.size(); at += 32) {
    uint8_t* e = b.data() + at;
    const uint32_t secondaries = e[1];
    if (e[0] != 0x05 || !(e[4] & 0x10) || secondaries < 2 || secondaries > 18 || at + (secondaries + 1) * 32 > b.size())
      continue;
    if ((e[32] & 0x7F) != 0x40 || ExfatSetChecksum(e, secondaries + 1) != (e[2] | e[3] << 8)) continue;
    uint8_t* stream = e + 32;
    stream[1] |= 0x02;
    const uint64_t claim = 256ull << 20;
    std::memcpy(stream + 24, &claim, 8);
    std::memcpy(stream + 8, &claim, 8);
    const uint16_t sum = ExfatSetChecksum(e, secondaries + 1);
    e[2] = static_cast<uint8_t>(sum);
    e[3] = static_cast<uint8_t>(sum >> 8);
    ++patched;
  }
  test::WriteFileBytes(image, b);
  return patched;
}

TEST(BoundedWork, DeletedExfatFoldersClaiming256MiBAreReadOnce) {
  const std::string image = test::FixtureCopy("exfat/exfat-tree.img", "claims-256mib.img");
  ASSERT_GE(ClaimTheMaximum(image), 2);
  int err = 0;
  auto counting = std::make_shared<CountingSource>(FdByteSource::Open(image, &err));
  auto volume = std::make_shared<ExfatVolume>(counting);
  ExfatScanResult r = ScanExfat(*volume);
  EXPECT_GT(r.deletedFolders, 0u);
  // Before, each folder's walk read the rest of the volume.
  EXPECT_LT(counting->Bytes(), counting->Size()) << counting->Bytes() << " bytes read";
  // What the folders hold is still found.
  EXPECT_GE(r.files.size(), 3u);
}

// A FAT32 root folder whose cluster's FAT entry points back at itself: each
// entry is listed once, as from the image before the loop was made.
TEST(BoundedWork, AFatRootFolderThatLoopsIntoItselfListsEachEntryOnce) {
  auto listing = [](const std::string& image) {
    std::string out, err;
    EXPECT_EQ(test::RunCommand({TAVRIN_CLI_PATH, "scan", "--json", image}, &out, &err), 0) << err;
    std::multiset<std::string> paths;
    const test::Json doc = test::ParseJson(out);
    for (const test::Json& f : doc["files"].arr) paths.insert(f["path"].str);
    return paths;
  };
  const std::string good = test::Fixture("fat/fat32-basic.img");
  const std::string looped = test::FixtureCopy("fat/fat32-basic.img", "root-loop.img");
  uint8_t boot[512] = {};
  std::ifstream(looped, std::ios::binary).read(reinterpret_cast<char*>(boot), sizeof boot);
  const uint64_t sector = boot[11] | boot[12] << 8, reserved = boot[14] | boot[15] << 8, fats = boot[16];
  const uint64_t perFat = boot[36] | boot[37] << 8 | boot[38] << 16 | static_cast<uint64_t>(boot[39]) << 24;
  const uint32_t root = boot[44] | boot[45] << 8 | boot[46] << 16 | static_cast<uint32_t>(boot[47]) << 24;
  for (uint64_t k = 0; k < fats; ++k)
    test::PatchFile(looped, (reserved + k * perFat) * sector + root * 4ull,
                    {static_cast<uint8_t>(root), static_cast<uint8_t>(root >> 8), static_cast<uint8_t>(root >> 16),
                     static_cast<uint8_t>(root >> 24)});
  const std::multiset<std::string> before = listing(good), after = listing(looped);
  EXPECT_EQ(std::set<std::string>(after.begin(), after.end()).size(), after.size()) << "an entry listed twice";
  EXPECT_LE(after.size(), before.size());
  EXPECT_GT(after.size(), 0u);
}

}  // namespace
}  // namespace tavrin
