// Hostile claims must not multiply the work: deleted exFAT folders that each
// claim the 256 MiB a folder may hold are read up to their end marker, each
// cluster once, not the rest of the volume once per folder.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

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

}  // namespace
}  // namespace tavrin
