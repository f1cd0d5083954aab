// A kept scan: saved, opened again and bound to its source, it lists and
// reads back exactly what the scan from the volume does; a stopped universal
// scan resumes to the files of an uninterrupted one; a scan file that cannot
// be trusted is refused with a reason.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "app/result_tree.h"
#include "app/scan_file.h"
#include "app/scan_thread.h"
#include "carve/carved_file.h"
#include "common/fixtures.h"
#include "common/scan_helpers.h"
#include "core/write_out.h"
#include "platform/drive_table.h"

namespace fs = std::filesystem;

namespace tavrin {
namespace {

// Everything a recovery reports of a scan: each file's tree path, size,
// state and kind, how its write-out ended and the digest of its bytes.
std::multimap<std::string, std::string> Recovered(ScanContext& scan, const std::string& dir) {
  ResultTree tree;
  tree.Build(scan);
  std::multimap<std::string, std::string> out;
  int n = 0;
  tree.ForEachFile([&](TreeItem* item, size_t i) {
    FoundFile& f = tree.Files()[i];
    const std::string target = dir + "/" + std::to_string(n++);
    std::string row = std::to_string(f.size) + " " + ListedStateName(f) + " " + FileKindName(f.kind) +
                      " first=" + std::to_string(f.firstByte) + " twin=" + std::to_string(f.sameAs) + " by=" +
                      f.overwrittenBy;
    if (f.data) {
      WriteReport r = test::WriteFileTo(*f.data, target);
      row += " status=" + std::to_string(r.status) + " written=" + std::to_string(r.written) +
             " unread=" + std::to_string(r.unreadBytes);
      if (fs::exists(target)) row += " sha=" + test::Sha256File(target);
    }
    out.emplace(ResultTree::PathOf(item) + "/" + f.name, row);
  });
  return out;
}

ScanSourceIdentity IdentityOf(char letter) {
  ScanSourceIdentity id;
  std::string error;
  VolumeHandle v = OpenDrive(letter, &error);
  EXPECT_TRUE(v) << error;
  if (v) {
    EXPECT_TRUE(ReadSourceIdentity(*Drives().Find(letter), *v, &id, &error)) << error;
  }
  return id;
}

// Loads a scan file and binds it to the drive it names.
bool Reopen(const std::string& path, LoadedScan* loaded, std::string* error) {
  if (!LoadScan(path, loaded, nullptr, error)) return false;
  const char letter = AddScanSource(loaded->source, 0, error);
  return letter && BindScan(*loaded, letter, error);
}

struct Case {
  const char* fixture;
  int mode;
};

class KeptScan : public ::testing::TestWithParam<Case> {};

TEST_P(KeptScan, ReopenedScanListsAndRecoversTheSameAsTheVolume) {
  const Case c = GetParam();
  const std::string image = test::Fixture(c.fixture);
  ScanContext& scan = test::ScanImage(image, 'K', c.mode);
  ASSERT_TRUE(scan.m_error.empty()) << scan.m_error;
  // A file whose bytes could not be read at the scan stays damaged.
  for (FoundFile& f : scan.Results().Files())
    if (f.data) {
      f.unreadAtScan = true;
      break;
    }
  const std::string dir = test::TempDir("scanfile-" + test::ParamName(fs::path(c.fixture).stem().string()));
  const std::string file = dir + "/scan.tavrin-scan";
  ScanProgressState progress;
  progress.mode = c.mode;
  progress.complete = true;
  std::string error;
  ASSERT_TRUE(SaveScan(file, scan, IdentityOf('K'), progress, nullptr, &error)) << error;
  fs::create_directories(dir + "/volume");
  fs::create_directories(dir + "/kept");
  const auto fromVolume = Recovered(scan, dir + "/volume");
  const std::vector<std::string> summary = scan.Results().ProblemSummary();
  const uint64_t problems = scan.Results().ProblemCount();

  // Listed without the volume: the same tree before anything is bound.
  LoadedScan listed;
  ASSERT_TRUE(LoadScan(file, &listed, nullptr, &error)) << error;
  EXPECT_TRUE(listed.progress.complete);
  EXPECT_EQ(listed.scan->Mode(), c.mode);
  EXPECT_EQ(listed.scan->m_resultKind, scan.m_resultKind);
  EXPECT_EQ(listed.scan->Results().ProblemSummary(), summary);
  EXPECT_EQ(listed.scan->Results().ProblemCount(), problems);
  ResultTree a, b;
  a.Build(scan);
  b.Build(*listed.scan);
  EXPECT_EQ(test::ListTree(a).size(), test::ListTree(b).size());

  LoadedScan loaded;
  ASSERT_TRUE(Reopen(file, &loaded, &error)) << error;
  const auto fromFile = Recovered(*loaded.scan, dir + "/kept");
  EXPECT_FALSE(fromVolume.empty());
  EXPECT_EQ(fromFile, fromVolume);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, KeptScan,
                         ::testing::Values(Case{"ntfs/ntfs-basic.img", kModeDeleted},
                                           Case{"ntfs/ntfs-compressed.img", kModeUniversal},
                                           Case{"ntfs/ntfs-reuse.img", kModeUniversal},
                                           Case{"fat/fat32-basic.img", kModeUniversal},
                                           Case{"fat/fat12.img", kModeDeleted},
                                           Case{"exfat/exfat-tree.img", kModeUniversal},
                                           Case{"carve/carve-raw.img", kModeUniversal},
                                           Case{"carve/carve-fat32.img", kModeUniversal},
                                           Case{"formatted/ntfs-quick.img", kModeUniversal},
                                           Case{"formatted/ntfs-to-exfat.img", kModeUniversal},
                                           // Old files read through their attribute lists.
                                           Case{"formatted/ntfs-attrlist.img", kModeUniversal}),
                         [](const auto& info) {
                           return test::ParamName(fs::path(info.param.fixture).stem().string()) +
                                  (info.param.mode == kModeUniversal ? "_universal" : "_deleted");
                         });

// Stops the scan at its n-th stretch, after keeping it there.
class StopAtStretch : public test::RecordingReporter {};

struct ResumeCase {
  const char* fixture;
  int stopAt;  // stretch number
};

class Resume : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(Resume, StoppedScanResumesToTheFilesOfAnUninterruptedOne) {
  const ResumeCase c = GetParam();
  const std::string image = test::Fixture(c.fixture);
  const std::string dir = test::TempDir("scanfile-resume-" + std::to_string(c.stopAt) + "-" +
                                        test::ParamName(fs::path(c.fixture).stem().string()));
  fs::create_directories(dir + "/whole");
  fs::create_directories(dir + "/resumed");
  ScanContext& whole = test::ScanImage(image, 'R', kModeUniversal);
  const auto expected = Recovered(whole, dir + "/whole");
  test::ResetLastScan();

  // The scan kept at every stretch and stopped at stretch c.stopAt.
  const std::string file = dir + "/scan.tavrin-scan";
  const ScanSourceIdentity id = IdentityOf('R');
  int stretches = 0;
  uint64_t keptAt = 0;
  {
    StopAtStretch reporter;
    ScanContext first('R', kModeUniversal);
    first.m_onStretch = [&](uint64_t unit, uint64_t units, const std::vector<uint64_t>& claimed) {
      ScanProgressState p;
      p.mode = kModeUniversal;
      p.checkpoint = true;
      p.resumeUnit = unit;
      p.unitsTotal = units;
      p.claimedUnits = claimed;
      std::string error;
      ASSERT_TRUE(SaveScan(file, first, id, p, nullptr, &error)) << error;
      keptAt = unit;
      if (++stretches == c.stopAt) reporter.m_stop = 1;
    };
    ScanThreadProc(&reporter, first);
  }
  ASSERT_EQ(stretches, c.stopAt) << "the image has fewer stretches";
  ASSERT_GT(keptAt, 0u);

  LoadedScan loaded;
  std::string error;
  ASSERT_TRUE(Reopen(file, &loaded, &error)) << error;
  ASSERT_TRUE(loaded.progress.checkpoint);
  ASSERT_EQ(loaded.progress.resumeUnit, keptAt);
  ScanContext resumed(loaded.scan->Letter(), kModeUniversal);
  resumed.m_resume = TakeResume(loaded);
  ASSERT_TRUE(resumed.m_resume);
  test::RecordingReporter reporter;
  ScanThreadProc(&reporter, resumed);
  EXPECT_EQ(Recovered(resumed, dir + "/resumed"), expected);
}

INSTANTIATE_TEST_SUITE_P(Images, Resume,
                         ::testing::Values(ResumeCase{"formatted/ntfs-quick.img", 1},
                                           ResumeCase{"carve/carve-fat32.img", 1},
                                           ResumeCase{"fat/fat32-basic.img", 1},
                                           ResumeCase{"fat/fat32-basic.img", 8},
                                           ResumeCase{"formatted/fat32-quick.img", 1}),
                         [](const auto& info) {
                           return test::ParamName(fs::path(info.param.fixture).stem().string()) + "_" +
                                  std::to_string(info.param.stopAt);
                         });

// A disk pulled in the middle of a scan: every read from `pulled` on fails.
class PulledDisk : public MemoryByteSource {
 public:
  PulledDisk(std::vector<uint8_t> bytes, uint64_t pulled) : MemoryByteSource(std::move(bytes)), m_pulled(pulled) {}
  int64_t ReadAt(uint64_t off, void* buf, size_t len) override {
    if (off + len > m_pulled) return -EIO;
    return MemoryByteSource::ReadAt(off, buf, len);
  }

 private:
  uint64_t m_pulled;
};

TEST(KeptScanStretches, NoStretchIsKeptPastAReadThatFailed) {
  // What the scan read as zeros after the disk went away must be read again
  // on resume: the last stretch kept lies before the first failed read.
  auto bytes = test::ReadFileBytes(test::Fixture("carve/carve-raw.img"));
  const uint64_t pulled = bytes.size() / 2;
  const uint64_t size = bytes.size();
  const char letter = Drives().AddSource(std::make_shared<PulledDisk>(std::move(bytes), pulled), "", 'U');
  ScanContext scan(letter, kModeUniversal);
  std::vector<uint64_t> units;
  uint64_t all = 0;
  scan.m_onStretch = [&](uint64_t unit, uint64_t count, const std::vector<uint64_t>&) {
    units.push_back(unit);
    all = count;
  };
  test::RecordingReporter reporter;
  ScanThreadProc(&reporter, scan);
  EXPECT_GT(scan.Results().ProblemCount(), 0u);
  for (uint64_t u : units) EXPECT_LE(u * (size / std::max<uint64_t>(all, 1)), pulled) << u;
}

}  // namespace
}  // namespace tavrin
