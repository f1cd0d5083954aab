// Stopping a scan at any moment: at a random report (the stop flag set from
// the reporter) and at a random time (set from a second thread). Seeded loops
// over each kind of scan; nothing crashes, leaks or hangs, and what was
// gathered so far is a consistent result that can be recovered.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "reliability_helpers.h"

namespace tavrin {
namespace {

// Sets the stop flag after `after` progress, percent or found reports.
class StopAfter : public ScanReporter {
 public:
  explicit StopAfter(uint64_t after) : m_after(after) {}
  void SetProgressPos(uint64_t) override { Count(); }
  void SetPercentText(const std::string&) override { Count(); }
  void SetFoundText(const std::string&) override { Count(); }
  void EndOk() override { ++m_endOk; }
  void Count() {
    if (++m_calls >= m_after) m_stop = 1;
  }
  uint64_t m_after, m_calls = 0;
  int m_endOk = 0;
};

struct ScanCase {
  const char* fixture;
  const char* manifest;
  const char* fs;
  int mode;
};

class StopAnyMoment : public ::testing::TestWithParam<ScanCase> {
 protected:
  void SetUp() override { m_source = test::MemoryImage(test::Fixture(GetParam().fixture)); }
  void TearDown() override { test::ResetLastScan(); }

  void Scan(ScanReporter* r) { test::ScanSource(m_source, GetParam().fs, 'S', GetParam().mode, r); }

  // What a stopped scan leaves must hold together: every listed file's folder
  // is there, the tree lists each of them, and they can be written out.
  void ExpectConsistent(const std::string& trace) {
    SCOPED_TRACE(trace);
    size_t listed = 0;
    for (const FoundFile& f : test::LastScan().Files()) {
      ++listed;
      if (f.folder.IsCategory()) continue;
      EXPECT_TRUE(test::LastScan().Results().FindFolder(f.folder)) << f.name << " has no folder " << f.folder.id;
    }
    test::Recovered r = test::RecoverEverything("stop-out", 'S');
    size_t fromTable = 0;
    for (const RecoveredFile& f : r.summary.files)
      if (f.treePath.rfind(kDeletedFilesText, 0) == 0 || f.treePath.rfind(kByTypeText, 0) == 0 ||
          f.treePath.rfind(kFoundFilesText, 0) == 0)
        ++fromTable;
    if (GetParam().fs != std::string("FAT32")) {
      EXPECT_EQ(fromTable, listed);
    }
    for (const RecoveredFile& f : r.notOk) {
      // The image is intact: only a file the scan itself saw as damaged may
      // fall short, and it says so.
      EXPECT_TRUE(f.report.status == WriteReport::kPartial || f.report.status == WriteReport::kUnreadable)
          << f.treePath << ": " << WriteStatusText(f.report.status);
    }
    test::ExpectNothingPassedOff(r, test::ExactDigests(test::LoadJsonFile(std::string(TAVRIN_SOURCE_DIR) +
                                                                          "/tests/fixtures/" + GetParam().manifest)));
  }

  VolumeHandle m_source;
};

INSTANTIATE_TEST_SUITE_P(
    Scans, StopAnyMoment,
    ::testing::Values(ScanCase{"ntfs/ntfs-basic.img", "ntfs/ntfs-basic.manifest.json", "NTFS", kModeDeleted},
                      ScanCase{"ntfs/ntfs-c512.img", "ntfs/ntfs-c512.manifest.json", "NTFS", kModeUniversal},
                      ScanCase{"fat/fat32-c512.img", "fat/fat32-c512.manifest.json", "FAT32", kModeUniversal},
                      ScanCase{"carve/carve-raw.img", "carve/carve-raw.img.manifest.json", "", kModeUniversal}),
    [](const auto& info) {
      std::string s = info.param.fixture;
      s = s.substr(s.find('/') + 1);
      s = s.substr(0, s.find('.'));
      for (char& c : s)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return s + (info.param.mode == kModeUniversal ? "_universal" : "_deleted");
    });

TEST_P(StopAnyMoment, AtARandomReport) {
  StopAfter whole(UINT64_MAX);
  Scan(&whole);
  ASSERT_EQ(whole.m_endOk, 1);
  const uint64_t reports = whole.m_calls;
  ASSERT_GT(reports, 0u);
  std::mt19937_64 rng(7001);
  for (int round = 0; round < 12; ++round) {
    uint64_t after = round == 0 ? 1 : 1 + rng() % reports;
    StopAfter r(after);
    Scan(&r);
    EXPECT_EQ(r.m_endOk, 0) << "stopped after " << after << " of " << reports;
    ExpectConsistent("stop after report " + std::to_string(after) + " of " + std::to_string(reports));
  }
}

TEST_P(StopAnyMoment, AtARandomTimeFromAnotherThread) {
  auto t0 = std::chrono::steady_clock::now();
  StopAfter whole(UINT64_MAX);
  Scan(&whole);
  auto full = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  std::mt19937_64 rng(7002);
  for (int round = 0; round < 10; ++round) {
    int64_t delay = static_cast<int64_t>(rng() % static_cast<uint64_t>(full + 1));
    StopAfter r(UINT64_MAX);
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(delay));
      r.m_stop = 1;
    });
    Scan(&r);
    stopper.join();
    // A scan may finish before the stop arrives; either way it ends in order.
    EXPECT_LE(r.m_endOk, 1);
    ExpectConsistent("stop after " + std::to_string(delay) + " us of " + std::to_string(full));
  }
}

}  // namespace
}  // namespace tavrin
