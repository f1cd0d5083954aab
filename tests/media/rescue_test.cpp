// Reading around bad sectors: the rescue layer, the bad-range map, the map
// file, the damaged write-out and the copy to an image, over a disk in memory
// whose bad sectors come from a table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>

#include "app/bad_sectors.h"
#include "app/disk_image.h"
#include "common/fixtures.h"
#include "common/scan_helpers.h"
#include "core/write_out.h"
#include "app/scan_context.h"
#include "platform/drive_table.h"
#include "platform/rescue_map.h"
#include "platform/rescue_source.h"

namespace tavrin {
namespace {

constexpr uint64_t kSs = 512;

// A disk of patterned sectors; reads touching a bad sector fail (EIO), reads
// touching a flaky one fail its first `flakyFails` times.
class FailingDisk : public ByteSource {
 public:
  explicit FailingDisk(uint64_t sectors) : m_bytes(sectors * kSs) {
    for (size_t i = 0; i < m_bytes.size(); ++i) m_bytes[i] = static_cast<uint8_t>(i * 7 + i / kSs + 1);
  }
  explicit FailingDisk(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
  void Bad(uint64_t first, uint64_t count) {
    for (uint64_t s = first; s < first + count; ++s) m_bad.insert(s);
  }
  void Flaky(uint64_t sector, int fails) { m_flaky[sector] = fails; }
  int64_t ReadAt(uint64_t off, void* buf, size_t len) override {
    ++m_reads;
    if (off >= m_bytes.size()) return 0;
    len = std::min<uint64_t>(len, m_bytes.size() - off);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (uint64_t s = off / kSs; s * kSs < off + len; ++s) {
        if (m_bad.count(s)) return -EIO;
        auto it = m_flaky.find(s);
        if (it != m_flaky.end() && it->second > 0) {
          --it->second;
          return -EIO;
        }
      }
    }
    std::memcpy(buf, m_bytes.data() + off, len);
    return static_cast<int64_t>(len);
  }
  uint64_t Size() const override { return m_bytes.size(); }
  uint32_t SectorSize() const override { return kSs; }
  std::string Describe() const override { return "<failing disk>"; }

  std::vector<uint8_t> m_bytes;
  std::set<uint64_t> m_bad;
  std::map<uint64_t, int> m_flaky;
  std::atomic<uint64_t> m_reads{0};
  std::mutex m_mutex;
};

// The bad sectors as merged byte ranges.
std::vector<ByteRange> RangesOf(const std::set<uint64_t>& sectors) {
  std::vector<ByteRange> out;
  for (uint64_t s : sectors) {
    if (!out.empty() && out.back().end == s * kSs)
      out.back().end += kSs;
    else
      out.push_back({s * kSs, (s + 1) * kSs});
  }
  return out;
}

struct BadCase {
  const char* name;
  std::vector<std::pair<uint64_t, uint64_t>> bad;  // first sector, count
};

class RescueRead : public ::testing::TestWithParam<BadCase> {};

// A 1 MiB read over bad sectors: every good byte comes back, every bad one
// is zero and in the map, exactly.
TEST_P(RescueRead, ReadsEveryGoodSectorAndMapsExactlyTheBadOnes) {
  auto disk = std::make_shared<FailingDisk>(4096);
  for (auto [first, count] : GetParam().bad) disk->Bad(first, count);
  RescueSource rescue(disk);
  std::vector<uint8_t> buf(1 << 20, 0xEE);
  const uint64_t off = 1024 * kSs;
  {
    ScopedReadAround around;
    ASSERT_EQ(rescue.ReadAt(off, buf.data(), buf.size()), static_cast<int64_t>(buf.size()));
  }
  for (uint64_t s = 0; s < buf.size() / kSs; ++s) {
    const uint64_t sector = off / kSs + s;
    const uint8_t* got = buf.data() + s * kSs;
    if (disk->m_bad.count(sector)) {
      EXPECT_EQ(*std::max_element(got, got + kSs), 0) << "sector " << sector;
    } else {
      EXPECT_EQ(std::memcmp(got, disk->m_bytes.data() + sector * kSs, kSs), 0) << "sector " << sector;
    }
  }
  std::set<uint64_t> inRead;
  for (uint64_t s : disk->m_bad)
    if (s >= off / kSs && s < (off + buf.size()) / kSs) inRead.insert(s);
  EXPECT_EQ(rescue.Map().All(), RangesOf(inRead));
  // Read again without the read-around: fails, without reading the device.
  const uint64_t before = disk->m_reads;
  if (!inRead.empty()) {
    EXPECT_LT(rescue.ReadAt(off, buf.data(), buf.size()), 0);
    EXPECT_EQ(disk->m_reads.load(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RescueRead,
    ::testing::Values(BadCase{"one_sector", {{1500, 1}}}, BadCase{"sixty_four", {{1100, 64}}},
                      BadCase{"at_start", {{1024, 3}}}, BadCase{"at_end", {{3071, 1}}},
                      BadCase{"several", {{1030, 1}, {1200, 17}, {2000, 64}, {2500, 2}, {3000, 9}}},
                      BadCase{"whole_read", {{1024, 2048}}}, BadCase{"outside", {{10, 5}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop asked for while a read is rescued ends the rescue at its next
// read (a failing disk may take seconds for each), and what it did not get
// to is not marked bad: read again without the stop, every good sector
// comes back and exactly the bad ones are mapped.
TEST(Rescue, AStopEndsTheRescueAtOnceAndMarksNothingItDidNotTry) {
  auto disk = std::make_shared<FailingDisk>(8192);
  disk->Bad(1024, 16);
  disk->Bad(1100, 1);
  disk->Bad(3000, 900);
  RescueSource rescue(disk);
  constexpr uint64_t kStopAfter = 6;
  rescue.SetStop([&] { return disk->m_reads.load() >= kStopAfter; });
  std::vector<uint8_t> buf(3 << 20);
  const uint64_t off = 512 * kSs;
  EXPECT_LT(rescue.ReadAt(off, buf.data(), buf.size()), 0);
  EXPECT_LE(disk->m_reads.load(), kStopAfter + 1) << "the rescue went on after the stop";
  EXPECT_LE(rescue.Map().Bytes(), 917 * kSs);

  rescue.SetStop({});
  {
    ScopedReadAround around;
    ASSERT_EQ(rescue.ReadAt(off, buf.data(), buf.size()), static_cast<int64_t>(buf.size()));
  }
  std::set<uint64_t> inRead;
  for (uint64_t s : disk->m_bad)
    if (s >= off / kSs && s < (off + buf.size()) / kSs) inRead.insert(s);
  EXPECT_EQ(rescue.Map().All(), RangesOf(inRead));
  for (uint64_t s = 0; s < buf.size() / kSs; ++s) {
    const uint64_t sector = off / kSs + s;
    if (!disk->m_bad.count(sector))
      ASSERT_EQ(std::memcmp(buf.data() + s * kSs, disk->m_bytes.data() + sector * kSs, kSs), 0) << sector;
  }
}

TEST(Rescue, OneBadSectorCostsFewReads) {
  auto disk = std::make_shared<FailingDisk>(4096);
  disk->Bad(1500, 1);
  RescueSource rescue(disk);
  std::vector<uint8_t> buf(1 << 20);
  ScopedReadAround around;
  rescue.ReadAt(1024 * kSs, buf.data(), buf.size());
  // Halving to the sector, its tries, one probe, the rest in one read.
  EXPECT_LE(disk->m_reads.load(), 30u);
}

TEST(Rescue, SectorThatFailsSometimesIsRead) {
  auto disk = std::make_shared<FailingDisk>(64);
  disk->Flaky(10, 2);
  RescueSource rescue(disk, RescueOptions{3, 10});
  std::vector<uint8_t> buf(64 * kSs);
  EXPECT_EQ(rescue.ReadAt(0, buf.data(), buf.size()), static_cast<int64_t>(buf.size()));
  EXPECT_EQ(buf, disk->m_bytes);
  EXPECT_EQ(rescue.Map().Count(), 0u);
}

TEST(Rescue, FailingStretchesAreSkippedThenFilledWithinTheirTime) {
  struct Case {
    const char* name;
    double seconds;
    std::vector<std::pair<uint64_t, uint64_t>> bad;
    std::vector<ByteRange> mapped;  // what the map holds afterwards
    uint64_t maxReads;
  };
  const std::vector<Case> cases = {
      // Time enough: the readable sectors between two bad stretches are found.
      {"two stretches", 60, {{6876, 32}, {6923, 51}}, {{6876 * kSs, 6908 * kSs}, {6923 * kSs, 6974 * kSs}}, 2000},
      {"long stretch", 60, {{100, 3000}}, {{100 * kSs, 3100 * kSs}}, 20000},
      // No time: the stretch jumped over counts as unreadable, the rest of
      // the read is still read.
      {"no time", 0, {{100, 3000}}, {{100 * kSs, 3100 * kSs}}, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto disk = std::make_shared<FailingDisk>(8192);
    for (auto [first, count] : c.bad) disk->Bad(first, count);
    RescueSource rescue(disk, RescueOptions{3, c.seconds});
    std::vector<uint8_t> buf(8192 * kSs);
    ScopedReadAround around;
    rescue.ReadAt(0, buf.data(), buf.size());
    EXPECT_EQ(rescue.Map().All(), c.mapped);
    EXPECT_LE(disk->m_reads.load(), c.maxReads);
    const uint64_t after = c.mapped.back().end;
    EXPECT_EQ(std::memcmp(buf.data() + after, disk->m_bytes.data() + after, buf.size() - after), 0);
  }
}

TEST(Rescue, BadRangeMapMergesAndCuts) {
  BadRangeMap m;
  m.Add(100, 200);
  m.Add(300, 400);
  m.Add(200, 250);  // touches the first
  m.Add(390, 500);  // overlaps the second
  EXPECT_EQ(m.All(), (std::vector<ByteRange>{{100, 250}, {300, 500}}));
  EXPECT_EQ(m.Within(120, 310), (std::vector<ByteRange>{{120, 250}, {300, 310}}));
  EXPECT_TRUE(m.Overlaps(249, 251));
  EXPECT_FALSE(m.Overlaps(250, 300));
  EXPECT_EQ(m.Bytes(), 350u);
}

TEST(RescueMapFile, ParsesWritesAndRefuses) {
  const std::string text =
      "# Mapfile. Created by GNU ddrescue version 1.27\n"
      "# current_pos  current_status  current_pass\n"
      "0x00010000     +               1\n"
      "#      pos        size  status\n"
      "0x00000000  0x00008000  +\n"
      "0x00008000  0x00000200  -\n"
      "0x00008200  0x00000E00  /\n"
      "0x00009000  0x00007000  +\n";
  RescueMap map;
  std::string error;
  ASSERT_TRUE(map.Parse(text, 0x10000, &error)) << error;
  EXPECT_EQ(map.Unread(), (std::vector<ByteRange>{{0x8000, 0x9000}}));
  EXPECT_EQ(map.BytesWith('+'), 0xF000u);
  RescueMap again;
  ASSERT_TRUE(again.Parse(map.Format("test"), 0x10000, &error)) << error;
  EXPECT_EQ(again.Format("test"), map.Format("test"));
  // Beyond the map's end: not tried.
  ASSERT_TRUE(again.Parse(text, 0x20000, &error));
  EXPECT_EQ(again.BytesWith('?'), 0x10000u);
  for (const char* bad : {"", "0x0 + 1\n0x0 0x10 x\n", "0x0 + 1\n0x100 0x10 +\n0x0 0x10 +\n",
                          "0x0 + 1\n0xFFFFFFFFFFFFFFFF 0x10 +\n", "junk\n"})
    EXPECT_FALSE(map.Parse(bad, 0x10000, &error)) << bad;
}

// A found file stored in sectors [first, first + count) of a source.
class ExtentData : public FileData {
 public:
  ExtentData(VolumeHandle src, uint64_t offset, uint64_t size) : m_src(std::move(src)), m_off(offset), m_size(size) {}
  Open Prepare(uint64_t* size) override {
    *size = m_size;
    return Open::kOk;
  }
  size_t Read(uint64_t offset, uint8_t* buf, size_t n) override {
    const int64_t got = m_src->ReadAt(m_off + offset, buf, n);
    return got < 0 ? 0 : static_cast<size_t>(got);
  }

 private:
  VolumeHandle m_src;
  uint64_t m_off, m_size;
};

// The found-bytes check after a scan reads through the rescue layer: the file
// over bad sectors is marked and no longer intact, the sectors are mapped;
// files that together claim more than twice the source are not all read,
// and those left are not called intact either.
TEST(RescueCheck, FilesOverBadSectorsAreMarkedAndTheReadsAreBounded) {
  auto disk = std::make_shared<FailingDisk>(8192);
  disk->Bad(2000, 3);
  auto rescue = std::make_shared<RescueSource>(disk);
  ScanResults results;
  auto add = [&](uint64_t start, uint64_t size) {
    FoundFile f;
    f.kind = FileKind::kFat;
    f.state = FileState::kIntact;
    f.size = size;
    f.firstByte = start;
    f.data = std::make_shared<ExtentData>(rescue, start, size);
    results.AddFile(std::move(f));
  };
  for (int i = 0; i < 4; ++i) add(4000 * kSs, 4192 * kSs);  // cross-linked: the fourth is past the bound
  add(1900 * kSs, 200 * kSs);                                // over the bad sectors
  add(100 * kSs, 50 * kSs);
  ScanReporter reporter;
  CheckFoundBytes(&reporter, results, rescue->Size());
  const auto& files = results.Files();
  EXPECT_TRUE(files[4].unreadAtScan);
  EXPECT_EQ(files[4].state, FileState::kUnknown);
  EXPECT_FALSE(files[5].unreadAtScan);
  EXPECT_EQ(files[5].state, FileState::kIntact);
  EXPECT_EQ(rescue->Map().All(), (std::vector<ByteRange>{{2000 * kSs, 2003 * kSs}}));
  size_t intact = 0;
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_FALSE(files[i].unreadAtScan);
    intact += files[i].state == FileState::kIntact;
  }
  EXPECT_EQ(intact, 3u);
  ASSERT_EQ(results.Problems().size(), 1u);
  EXPECT_EQ(results.Problems()[0].where, "file data");
}

TEST(RescueWriteOut, UnreadBytesAreZeroedAndTheFileIsDamagedWithItsRanges) {
  auto disk = std::make_shared<FailingDisk>(8192);
  disk->Bad(2000, 3);
  disk->Bad(2600, 64);
  auto rescue = std::make_shared<RescueSource>(disk);
  const std::string dir = test::TempDir("rescue-writeout");
  const uint64_t start = 1900 * kSs, size = 3000 * kSs + 100;
  ExtentData data(rescue, start, size);
  const WriteReport r = test::WriteFileTo(data, dir + "/f.bin");
  EXPECT_EQ(r.status, WriteReport::kDamaged);
  EXPECT_EQ(r.written, size);
  using R = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(r.unread, (R{{100 * kSs, 3 * kSs}, {700 * kSs, 64 * kSs}}));
  std::vector<uint8_t> want(disk->m_bytes.begin() + start, disk->m_bytes.begin() + start + size);
  std::fill_n(want.begin() + 100 * kSs, 3 * kSs, 0);
  std::fill_n(want.begin() + 700 * kSs, 64 * kSs, 0);
  EXPECT_EQ(test::ReadFileBytes(dir + "/f.bin"), want);
  // Nothing readable: no file, never "ok".
  ExtentData lost(rescue, 2600 * kSs, 64 * kSs);
  EXPECT_EQ(test::WriteFileTo(lost, dir + "/g.bin").status, WriteReport::kUnreadable);
  EXPECT_NE(::access((dir + "/g.bin").c_str(), F_OK), 0);
}

// Copies disk to a fresh image; stopAfter > 0 stops once that many bytes
// were copied (and then goes on from the map).
RescueMap CopyDisk(FailingDisk& disk, const std::string& img, uint64_t stopAfter, ImageCopyResult* first) {
  const int fd = ::open(img.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  RescueMap saved(disk.Size());
  auto save = [&](const RescueMap& m, std::string*) {
    std::string error;
    EXPECT_TRUE(saved.Parse(m.Format("test"), disk.Size(), &error)) << error;
    return true;
  };
  ImageCopyOptions options;
  options.chunk = 64 * 1024;
  // Asked once per chunk in the first pass.
  uint64_t asked = 0;
  if (stopAfter) options.stop = [&] { return ++asked * options.chunk > stopAfter; };
  std::string error;
  RescueMap map(disk.Size());
  *first = CopyToImage(disk, fd, map, save, options, &error);
  if (*first == ImageCopyResult::kStopped) {
    RescueMap resumed = saved;  // as the next run loads it
    options.stop = nullptr;
    EXPECT_EQ(CopyToImage(disk, fd, resumed, save, options, &error), ImageCopyResult::kDone) << error;
  }
  ::close(fd);
  return saved;
}

TEST(RescueImage, CopiesEveryReadableSectorAndMapsTheBadOnesAlsoWhenResumed) {
  for (uint64_t stopAfter : {uint64_t{0}, uint64_t{2} << 20}) {
    SCOPED_TRACE(stopAfter);
    FailingDisk disk(8192);  // 4 MiB
    disk.Bad(7, 1);
    disk.Bad(1000, 64);
    disk.Bad(1063 + 200, 30);
    disk.Bad(8191, 1);
    disk.Flaky(5000, 1);
    const std::string img = test::TempDir("rescue-image") + "/disk.img";
    ImageCopyResult first{};
    const RescueMap map = CopyDisk(disk, img, stopAfter, &first);
    EXPECT_EQ(first, stopAfter ? ImageCopyResult::kStopped : ImageCopyResult::kDone);
    std::vector<uint8_t> want = disk.m_bytes;
    for (uint64_t s : disk.m_bad) std::fill_n(want.begin() + s * kSs, kSs, 0);
    EXPECT_EQ(test::ReadFileBytes(img), want);
    std::vector<ByteRange> bad;
    for (const auto& b : map.WithStatus('-')) bad.push_back({b.pos, b.pos + b.size});
    EXPECT_EQ(bad, RangesOf(disk.m_bad));
    EXPECT_EQ(map.Unread(), RangesOf(disk.m_bad));
    EXPECT_EQ(map.m_currentStatus, '+');
  }
}

// A universal scan over bad sectors: the carved file across them is written
// damaged with their range, every other one whole, the ranges are problems.
// The bad sectors are a failing disk's, or those a copy's map did not copy.
class RescueScan : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Sources, RescueScan, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "ImageWithMap" : "FailingDisk"); });

TEST_P(RescueScan, FileAcrossBadSectorsIsDamagedTheRestWholeAndTheRangesAreProblems) {
  const std::string image = test::Fixture("carve/carve-raw.img");
  ScanContext* found = nullptr;
  if (!GetParam()) {
    auto disk = std::make_shared<FailingDisk>(test::ReadFileBytes(image));
    disk->Bad(1701, 1);   // inside pic1700.bmp (1686 bytes)
    disk->Bad(4000, 40);  // filler
    Drives().AddSource(disk, "unknown", 'R');
    found = &test::ScanDrive('R', kModeUniversal);
  } else {
    // The copy holds the bytes (as a copy made later might), the map says
    // they were never read: they count as unreadable.
    const std::string copy = test::FixtureCopy("carve/carve-raw.img", "copied.img");
    const uint64_t size = test::ReadFileBytes(copy).size();
    RescueMap map(size);
    ASSERT_TRUE(map.Set(0, size, '+') && map.Set(1701 * kSs, 1702 * kSs, '-') && map.Set(4000 * kSs, 4040 * kSs, '/'));
    std::ofstream(copy + ".map") << map.Format("test");
    found = &test::ScanImage(copy, 'T', kModeUniversal);
  }
  ScanContext& scan = *found;
  const test::Json manifest =
      test::LoadJsonFile(std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/carve/carve-raw.img.manifest.json");
  std::set<std::string> where;
  for (const ScanProblem& p : scan.Results().Problems()) where.insert(p.where);
  EXPECT_TRUE(where.count("sector range 1701"));
  EXPECT_TRUE(where.count("sector range 4000"));
  const std::string dir = test::TempDir("rescue-scan");
  std::map<std::string, std::string> written;  // name -> sha256 of a whole write
  bool sawBmp = false;
  for (const FoundFile& f : scan.Files()) {
    const WriteReport r = test::WriteFileTo(*f.data, dir + "/" + f.name);
    if (f.name == "pic1700.bmp") {
      sawBmp = true;
      EXPECT_EQ(r.status, WriteReport::kDamaged);
      EXPECT_EQ(r.unread, (std::vector<std::pair<uint64_t, uint64_t>>{{512, 512}}));
    } else if (r.ok()) {
      written[f.name] = test::Sha256File(dir + "/" + f.name);
    }
  }
  EXPECT_TRUE(sawBmp);
  for (const test::Json& f : manifest["files"].arr) {
    if (f["expect"].str != "exact" || f["name_hint"].str == "pic1700.bmp") continue;
    EXPECT_EQ(written[f["name_hint"].str], f["sha256"].str) << f["name_hint"].str;
  }
}

// A source of which nothing can be read: the scan says so, never "no problem".
TEST(RescueScanAll, SourceThatFailsEveryReadIsAProblem) {
  auto disk = std::make_shared<FailingDisk>(2048);
  disk->Bad(0, 2048);
  Drives().AddSource(disk, "unknown", 'S');
  ScanContext& scan = test::ScanDrive('S', kModeUniversal);
  EXPECT_EQ(scan.m_error, "");
  ASSERT_GE(scan.Results().ProblemCount(), 1u);
  bool whole = false;
  for (const ScanProblem& p : scan.Results().Problems())
    whole |= p.status == ScanProblem::kReadError && p.what.find("sectors 0-2047") != std::string::npos;
  EXPECT_TRUE(whole) << scan.Results().Problems()[0].where << ": " << scan.Results().Problems()[0].what;
}

}  // namespace
}  // namespace tavrin
