// Read faults: a device that fails chosen reads (EIO), returns short reads or
// ends early, during the scan or only during the write-out. Nothing crashes or
// hangs; what is readable is still found and recovered; a file that could not
// be read whole is reported with the bytes written, never passed off as
// complete.
#include <gtest/gtest.h>

#include <unistd.h>

#include <random>
#include <set>

#include "fat/fat_entries.h"
#include "ntfs/attribute.h"
#include "ntfs/layout.h"
#include "ntfs/ntfs_volume.h"
#include "ntfs/ntfs_file_data.h"
#include "reliability_helpers.h"

namespace tavrin {
namespace {

using test::FaultySource;
using test::Json;

const std::string kFixtures = std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/";

Json Manifest(const std::string& rel) { return test::LoadJsonFile(kFixtures + rel); }

// Every exact file of the manifest but those named in `lost` came back whole.
void ExpectAllExactBut(const test::Recovered& r, const std::map<std::string, std::string>& exact,
                       const std::set<std::string>& lost) {
  for (const auto& [digest, path] : exact) {
    if (lost.count(path)) {
      EXPECT_EQ(r.okByDigest.count(digest), 0u) << path << " was damaged yet reported complete";
      continue;
    }
    EXPECT_GE(r.okByDigest.count(digest), 1u) << path << " is readable but was not recovered";
  }
}

// The faulted file is listed among the failures: written with its unread
// bytes as zeros and named, cut where the data ended, or not written.
void ExpectReportedIncomplete(const test::Recovered& r, const std::string& name) {
  bool seen = false;
  for (const auto& f : r.notOk) {
    if (f.name != name) continue;
    seen = true;
    EXPECT_TRUE(f.report.status == WriteReport::kDamaged || f.report.status == WriteReport::kPartial ||
                f.report.status == WriteReport::kUnreadable)
        << WriteStatusText(f.report.status);
    if (f.report.status == WriteReport::kDamaged) {
      EXPECT_EQ(f.report.written, f.report.expected);
      EXPECT_FALSE(f.report.unread.empty());
    } else {
      EXPECT_LT(f.report.written, f.report.expected);
    }
  }
  EXPECT_TRUE(seen) << name << " is not among the files reported incomplete";
}

class ReadFault : public ::testing::TestWithParam<FaultySource::Kind> {
 protected:
  void TearDown() override { test::ResetLastScan(); }
};

INSTANTIATE_TEST_SUITE_P(Kinds, ReadFault,
                         ::testing::Values(FaultySource::kEio, FaultySource::kShort, FaultySource::kEnd),
                         [](const auto& info) {
                           return std::string(info.param == FaultySource::kEio     ? "Eio"
                                              : info.param == FaultySource::kShort ? "Short"
                                                                                   : "EndsEarly");
                         });

// The byte range of the first data run of an NTFS record, read through the
// record object the scan left behind.
std::pair<uint64_t, uint64_t> NtfsFirstRun(uint64_t record) {
  const FoundFile* f = test::FindNtfsRecord(record);
  auto* data = f ? dynamic_cast<NtfsFileData*>(f->data.get()) : nullptr;
  uint64_t size = 0;
  EXPECT_TRUE(data && data->Prepare(&size) == FileData::Open::kOk);
  auto* d = data ? dynamic_cast<CAttrNonResident*>(data->DataAttribute()) : nullptr;
  if (!d || d->m_runs.empty()) {
    ADD_FAILURE() << "record " << record << " has no data runs";
    return {0, 0};
  }
  uint64_t cs = data->Volume()->m_clusterSize;
  std::pair<uint64_t, uint64_t> run{uint64_t(d->m_runs[0].lcn) * cs,
                                    uint64_t(d->m_runs[0].lcn + d->m_runs[0].clusterCount) * cs};
  data->Finish();
  return run;
}

TEST_P(ReadFault, NtfsWriteOutOfADamagedFileIsReportedAndTheRestIsWhole) {
  auto src = std::make_shared<FaultySource>(test::MemoryImage(test::Fixture("ntfs/ntfs-c512.img")));
  test::ScanSource(src, "NTFS", 'N', kModeDeleted);
  auto [begin, end] = NtfsFirstRun(66);  // Data/mid.bin, 20000 bytes
  ASSERT_GT(end - begin, 4096u);
  uint64_t mid = begin + (end - begin) / 2;
  src->Add(GetParam(), mid, mid + 512);
  // The fault ends the device early for kEnd: the files after it go too.
  std::set<std::string> lost{"Data/mid.bin"};
  auto exact = test::ExactDigests(Manifest("ntfs/ntfs-c512.manifest.json"));
  test::Recovered r = test::RecoverEverything("fault-ntfs-out", 'N');
  EXPECT_GT(src->Hits(), 0u);
  ExpectReportedIncomplete(r, "mid.bin");
  test::ExpectNothingPassedOff(r, exact);
  if (GetParam() != FaultySource::kEnd) ExpectAllExactBut(r, exact, lost);
}

TEST_P(ReadFault, NtfsDamagedMftRecordsLoseOnlyTheirFiles) {
  auto src = std::make_shared<FaultySource>(test::MemoryImage(test::Fixture("ntfs/ntfs-c512.img")));
  const uint64_t mft = 16384, rs = 1024;
  // Records 77 and 78: Gone/g1.txt and Gone/g2.txt.
  src->Add(GetParam(), mft + 77 * rs, mft + 79 * rs);
  test::ScanSource(src, "NTFS", 'N', kModeDeleted);
  EXPECT_TRUE(test::LastScan().m_error.empty()) << test::LastScan().m_error;
  auto exact = test::ExactDigests(Manifest("ntfs/ntfs-c512.manifest.json"));
  test::Recovered r = test::RecoverEverything("fault-ntfs-mft", 'N');
  test::ExpectNothingPassedOff(r, exact);
  if (GetParam() == FaultySource::kEnd) return;  // the rest of the device is gone
  ExpectAllExactBut(r, exact, {"Gone/g1.txt", "Gone/g2.txt"});
}

// FAT32: the data area starts after the reserved sectors and both FATs.
uint64_t FatClusterOffset(const std::string& image, uint64_t cluster) {
  std::vector<uint8_t> boot = test::ReadFileBytes(image);
  uint64_t ss = boot[11] | (boot[12] << 8), spc = boot[13], reserved = boot[14] | (boot[15] << 8), fats = boot[16];
  uint64_t spf = boot[36] | (boot[37] << 8) | (boot[38] << 16) | (uint64_t(boot[39]) << 24);
  return (reserved + fats * spf) * ss + (cluster - 2) * spc * ss;
}

// The last scan's problems: folder cluster `cluster`, unreadable, at `at`,
// and the unreadable sectors there.
void ExpectOnlyUnreadableFolderCluster(uint64_t cluster, uint64_t at) {
  const auto& problems = test::LastScan().Results().Problems();
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].status, ScanProblem::kReadError);
  EXPECT_EQ(problems[0].where, "folder cluster " + std::to_string(cluster));
  EXPECT_EQ(problems[0].position, at);
  EXPECT_EQ(problems[1].status, ScanProblem::kReadError);
  EXPECT_EQ(problems[1].where, "sector range " + std::to_string(at / 512));
  EXPECT_EQ(problems[1].position, at);
}

TEST_P(ReadFault, Fat32WriteOutOfADamagedFileIsReportedAndTheRestIsWhole) {
  std::string image = test::Fixture("fat/fat32-c512.img");
  auto src = std::make_shared<FaultySource>(test::MemoryImage(image));
  test::ScanSource(src, "FAT32", 'G', kModeDeleted);
  // "alpha notes.txt": clusters 6..11 of 512 bytes.
  uint64_t at = FatClusterOffset(image, 8);
  src->Add(GetParam(), at, at + 512);
  auto exact = test::ExactDigests(Manifest("fat/fat32-c512.manifest.json"));
  test::Recovered r = test::RecoverEverything("fault-fat-out", 'G');
  ExpectReportedIncomplete(r, "alpha notes.txt");
  test::ExpectNothingPassedOff(r, exact);
  if (GetParam() != FaultySource::kEnd) ExpectAllExactBut(r, exact, {"alpha notes.txt"});
}

TEST_P(ReadFault, Fat32DamagedDeletedFolderLosesOnlyItsFiles) {
  std::string image = test::Fixture("fat/fat32-c512.img");
  auto src = std::make_shared<FaultySource>(test::MemoryImage(image));
  uint64_t at = FatClusterOffset(image, 3);  // "Trash Dir"
  src->Add(GetParam(), at, at + 512);
  test::ScanSource(src, "FAT32", 'G', kModeDeleted);
  auto exact = test::ExactDigests(Manifest("fat/fat32-c512.manifest.json"));
  test::Recovered r = test::RecoverEverything("fault-fat-dir", 'G');
  test::ExpectNothingPassedOff(r, exact);
  if (GetParam() == FaultySource::kEnd) return;
  ExpectAllExactBut(r, exact, {"Trash Dir/first file.txt", "Trash Dir/SECOND.DAT"});
}

// The root's second cluster (75) unreadable: the entries of its first
// cluster (every deleted file) are still listed and recovered, and the
// unreadable cluster is named with its place.
TEST_P(ReadFault, Fat32UnreadableFolderClusterCostsOnlyItsEntries) {
  if (GetParam() == FaultySource::kEnd) GTEST_SKIP() << "the volume's end: covered by the cut-short tests";
  std::string image = test::Fixture("fat/fat32-c512.img");
  auto src = std::make_shared<FaultySource>(test::MemoryImage(image));
  const uint64_t at = FatClusterOffset(image, 75);
  src->Add(GetParam(), at, at + 512);
  test::ScanSource(src, "FAT32", 'G', kModeDeleted);
  ExpectOnlyUnreadableFolderCluster(75, at);
  auto exact = test::ExactDigests(Manifest("fat/fat32-c512.manifest.json"));
  test::Recovered r = test::RecoverEverything("fault-fat-root", 'G');
  test::ExpectNothingPassedOff(r, exact);
  ExpectAllExactBut(r, exact, {});
}

// exFAT: the cluster of the live folder "Photos" (7) unreadable: its deleted
// photo is not found, every other deleted file is, and the cluster is named
// with its place.
TEST_P(ReadFault, ExfatUnreadableFolderClusterCostsOnlyItsEntries) {
  if (GetParam() == FaultySource::kEnd) GTEST_SKIP() << "the volume's end: covered by the cut-short tests";
  const uint64_t at = 2097152 + (7 - 2) * 4096;  // the cluster heap starts at 2 MiB
  auto src = std::make_shared<FaultySource>(test::MemoryImage(test::Fixture("exfat/exfat-tree.img")));
  src->Add(GetParam(), at, at + 4096);
  test::ScanSource(src, "exFAT", 'X', kModeDeleted);
  ExpectOnlyUnreadableFolderCluster(7, at);
  std::set<std::string> names;
  for (const FoundFile& f : test::LastScan().Files()) names.insert(f.name);
  EXPECT_EQ(names.count("win photo.jpg"), 0u);
  for (const char* kept : {"win deleted.bin", "文件 中文.txt", "split.bin"}) EXPECT_EQ(names.count(kept), 1u) << kept;
}

TEST_P(ReadFault, Fat32DamagedFatIsAClearErrorOrAPartialList) {
  std::string image = test::Fixture("fat/fat32-c512.img");
  auto src = std::make_shared<FaultySource>(test::MemoryImage(image));
  src->Add(GetParam(), 32 * 512 + 1024, 32 * 512 + 1536);  // the first FAT's third sector
  test::ScanSource(src, "FAT32", 'G', kModeUniversal);
  auto exact = test::ExactDigests(Manifest("fat/fat32-c512.manifest.json"));
  test::Recovered r = test::RecoverEverything("fault-fat-fat", 'G');
  // Either the FAT could be read and the tree was listed, or the scan says why not.
  if (test::LastScan().m_engineName != "FAT" || !test::LastScan().m_error.empty()) {
    EXPECT_FALSE(test::LastScan().m_error.empty());
  }
  test::ExpectNothingPassedOff(r, exact);
}

TEST_P(ReadFault, CarvingSkipsTheDamagedSpanAndFindsTheRest) {
  std::string image = test::Fixture("carve/carve-raw.img");
  auto src = std::make_shared<FaultySource>(test::MemoryImage(image));
  // Inside Zip2000.ZIP (4007 bytes at 1024000).
  src->Add(GetParam(), 1024000 + 2048, 1024000 + 2560);
  test::ScanSource(src, "", 'R', kModeUniversal);
  auto exact = test::ExactDigests(Manifest("carve/carve-raw.img.manifest.json"));
  test::Recovered r = test::RecoverEverything("fault-carve", 'R');
  test::ExpectNothingPassedOff(r, exact);
  if (GetParam() == FaultySource::kEnd) {
    // Everything before the end is still carved.
    for (const auto& [digest, name] : exact)
      if (name == "pic1000.jpg" || name == "pic1600.bmp") {
        EXPECT_EQ(r.okByDigest.count(digest), 1u) << name;
      }
    return;
  }
  ExpectAllExactBut(r, exact, {"Zip2000.ZIP"});
}

TEST_P(ReadFault, CarvedFileWriteOutIsReportedPartial) {
  std::string image = test::Fixture("carve/carve-raw.img");
  auto src = std::make_shared<FaultySource>(test::MemoryImage(image));
  test::ScanSource(src, "", 'R', kModeUniversal);
  src->Add(GetParam(), 2560000 + 2048, 2560000 + 2560);  // inside pic5000.jpg
  auto exact = test::ExactDigests(Manifest("carve/carve-raw.img.manifest.json"));
  test::Recovered r = test::RecoverEverything("fault-carve-out", 'R');
  ExpectReportedIncomplete(r, "pic5000.jpg");
  test::ExpectNothingPassedOff(r, exact);
  if (GetParam() != FaultySource::kEnd) ExpectAllExactBut(r, exact, {"pic5000.jpg"});
}

// Seeded faults anywhere in every committed image, in the scan and in the
// write-out: the scan ends, the write-out ends, and what is called complete is.
TEST_P(ReadFault, RandomFaultsOverEveryFixture) {
  struct Image {
    const char* fixture;
    const char* manifest;
    const char* fs;
    int mode;
  };
  const Image images[] = {
      {"ntfs/ntfs-c512.img", "ntfs/ntfs-c512.manifest.json", "NTFS", kModeUniversal},
      {"ntfs/ntfs-4k.img", "ntfs/ntfs-4k.manifest.json", "NTFS", kModeDeleted},
      {"ntfs/ntfs-basic.img", "ntfs/ntfs-basic.manifest.json", "NTFS", kModeDeleted},
      {"fat/fat32-c512.img", "fat/fat32-c512.manifest.json", "FAT32", kModeUniversal},
      {"carve/carve-raw.img", "carve/carve-raw.img.manifest.json", "", kModeUniversal},
      {"carve/carve-fat32.img", "carve/carve-fat32.img.manifest.json", "FAT32", kModeUniversal},
  };
  std::mt19937_64 rng(20240611 + GetParam());
  for (const Image& im : images) {
    auto memory = test::MemoryImage(test::Fixture(im.fixture));
    auto exact = test::ExactDigests(Manifest(im.manifest));
    for (int round = 0; round < 2; ++round) {
      auto src = std::make_shared<FaultySource>(memory);
      uint64_t size = memory->Size();
      auto spot = [&] {
        uint64_t at = rng() % size;
        return std::pair<uint64_t, uint64_t>(at, at + 512 * (1 + rng() % 64));
      };
      // Faults early in the device hit the metadata; later ones the data.
      auto [b1, e1] = spot();
      src->Add(GetParam(), round == 0 ? b1 % (1 << 20) : b1, round == 0 ? b1 % (1 << 20) + (e1 - b1) : e1);
      SCOPED_TRACE(std::string(im.fixture) + " round " + std::to_string(round));
      test::ScanSource(src, im.fs, 'H', im.mode);
      auto [b2, e2] = spot();
      src->Add(GetParam(), b2, e2);
      test::Recovered r = test::RecoverEverything("fault-random", 'H');
      test::ExpectNothingPassedOff(r, exact);
    }
  }
}

// The command line over an image cut short in the middle of a deleted file:
// the file is listed as partial with the bytes written, in the JSON and in
// the summary, and the exit status says not everything came back whole.
TEST(ReadFaultCli, ImageCutShortIsReportedFileByFile) {
  test::ScanSource(test::MemoryImage(test::Fixture("ntfs/ntfs-c512.img")), "NTFS", 'N', kModeDeleted);
  auto [begin, end] = NtfsFirstRun(66);  // Data/mid.bin
  test::ResetLastScan();
  ASSERT_GT(end, begin + 2048);
  std::string copy = test::FixtureCopy("ntfs/ntfs-c512.img", "cut-short.img");
  ASSERT_EQ(::truncate(copy.c_str(), static_cast<off_t>(begin + 1024)), 0);
  auto exact = test::ExactDigests(Manifest("ntfs/ntfs-c512.manifest.json"));
  std::map<std::string, std::string> digestOfName;
  for (const auto& [digest, path] : exact) digestOfName[test::BaseName(path)] = digest;

  std::string out, err;
  std::string dir = test::TempDir("cut-short-json");
  EXPECT_EQ(test::RunCommand({TAVRIN_CLI_PATH, "recover", "--json", "--to", dir, copy}, &out, &err), 3) << err;
  Json doc = test::ParseJson(out);
  bool sawMid = false;
  for (const Json& f : doc["files"].arr) {
    if (f["status"].str == "ok") {
      auto it = digestOfName.find(f["name"].str);
      if (it != digestOfName.end()) {
        EXPECT_EQ(f["sha256"].str, it->second) << f["name"].str;
      }
      EXPECT_EQ(f["size"].U64(), f["expected"].U64()) << f["name"].str;
      continue;
    }
    EXPECT_LT(f["size"].U64(), f["expected"].U64()) << f["name"].str;
    if (f["name"].str == "mid.bin") {
      // Cut where the image ends: no bytes past it are made up.
      sawMid = true;
      EXPECT_EQ(f["status"].str, "partial");
      EXPECT_EQ(f["size"].U64(), 1024u);
      EXPECT_EQ(f["expected"].U64(), 20000u);
    }
  }
  EXPECT_TRUE(sawMid);
  EXPECT_FALSE(doc["complete"].b && doc["failed"].U64() == 0);

  dir = test::TempDir("cut-short-text");
  EXPECT_EQ(test::RunCommand({TAVRIN_CLI_PATH, "recover", "--to", dir, copy}, &out, &err), 3) << err;
  EXPECT_NE(out.find("mid.bin (partial, 1024 of 20000 bytes written)"), std::string::npos) << out;
}

}  // namespace
}  // namespace tavrin
