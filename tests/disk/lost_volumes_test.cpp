// Disasters of the table and the boot sectors, made on private copies of the
// committed images: a wiped table (its volumes found by search), a zeroed
// boot sector (read through its backup), a damaged MFT record 0 (read through
// $MFTMirr), a GPT with one copy damaged or the two differing, and the
// crafted fields a search must not trust.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "common/fixtures.h"
#include "disk/disk_helpers.h"
#include "platform/drive_table.h"
#include "platform/partitions.h"
#include "platform/partitions_search.h"

namespace fs = std::filesystem;

namespace tavrin {
namespace {

using test::Json;

using disktest::Cli;
using disktest::DiskManifest;

// What a scan lists, path to size.
std::map<std::string, uint64_t> Listing(const std::string& json) {
  std::map<std::string, uint64_t> out;
  const Json doc = test::ParseJson(json);
  for (const Json& f : doc["files"].arr) out[f["path"].str] = f["size"].U64();
  return out;
}

std::map<std::string, uint64_t> ScanListing(const std::vector<std::string>& args, std::string* json = nullptr) {
  std::vector<std::string> all{"scan", "--json", "--letter", "D"};
  all.insert(all.end(), args.begin(), args.end());
  std::string out, err;
  EXPECT_EQ(Cli(all, &out, &err), 0) << err;
  if (json) *json = out;
  return Listing(out);
}

bool HasProblem(const std::string& json, const std::string& where, const std::string& part) {
  const Json doc = test::ParseJson(json);
  for (const Json& p : doc["problems"].arr)
    if (p["where"].str == where && p["problem"].str.find(part) != std::string::npos) return true;
  return false;
}

void Zero(const std::string& path, uint64_t offset, uint64_t length) {
  test::PatchFile(path, offset, std::vector<uint8_t>(length, 0));
}

// The found drives of `drives --json IMAGE`, by partition number.
std::map<int, Json> DrivesOf(const std::string& img, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"drives", "--json"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(img);
  std::string out, err;
  EXPECT_EQ(Cli(args, &out, &err), 0) << err;
  std::map<int, Json> byNumber;
  const Json doc = test::ParseJson(out);
  for (const Json& d : doc.arr)
    if (d["path"].str == img) byNumber[static_cast<int>(d["partition"].num)] = d;
  return byNumber;
}

// A GPT disk whose table is gone (protective MBR, both headers and arrays):
// each volume is found, numbered in disk order, and scans as the intact one.
TEST(LostVolumes, AWipedTableIsFoundBySearchAndEachVolumeScansAsTheIntactOne) {
  std::string copy = test::FixtureCopy("disk/gpt-disk.img", "wiped-gpt.img");
  std::string out;
  if (::access("/usr/sbin/sgdisk", X_OK) == 0 || ::access("/sbin/sgdisk", X_OK) == 0) {
    ASSERT_EQ(test::RunCommand({"sgdisk", "--zap-all", copy}, &out), 0);
  } else {
    const uint64_t size = fs::file_size(copy);
    Zero(copy, 0, 34 * 512);
    Zero(copy, size - 33 * 512, 33 * 512);
  }
  for (const std::vector<std::string>& mode : {std::vector<std::string>{}, std::vector<std::string>{"--deep"}}) {
    SCOPED_TRACE(mode.empty() ? "quick" : "deep");
    std::map<int, Json> drives = DrivesOf(copy, mode);
    EXPECT_EQ(drives[0]["filesystem"].str, "unknown");
    const Json& want = DiskManifest()["gpt-disk.img"]["partitions"];
    ASSERT_EQ(drives.size(), want.arr.size() + 1);
    for (size_t i = 0; i < want.arr.size(); ++i) {
      const Json& d = drives[static_cast<int>(i + 1)];
      EXPECT_TRUE(d["found"].b);
      EXPECT_EQ(d["offset"].U64(), want[i]["start"].U64());
      EXPECT_EQ(d["size"].U64(), want[i]["size"].U64());
      EXPECT_EQ(d["filesystem"].str, want[i]["filesystem"].str);
    }
  }
  // Without --partition the user is told what was found inside.
  std::string err;
  EXPECT_EQ(Cli({"scan", copy}, &out, &err), 2);
  EXPECT_NE(err.find("volumes were found inside it"), std::string::npos) << err;
  EXPECT_NE(err.find("found by search"), std::string::npos) << err;
  const std::string intact = test::Fixture("disk/gpt-disk.img");
  for (int n : {1, 2}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(ScanListing({"--partition", std::to_string(n), copy}),
              ScanListing({"--partition", std::to_string(n), intact}));
  }
}

// The quick search does not look inside a volume it found by its own boot
// sector (no partition lies there; a volume image kept in it is no partition
// of the disk); the deep search does. The volume after it is found either way.
TEST(LostVolumes, TheQuickSearchSkipsWhatAFoundVolumeCovers) {
  constexpr uint64_t kMiB = 1 << 20;
  const std::vector<uint8_t> ntfs = test::ReadFileBytes(test::Fixture("ntfs/ntfs-c512.img"));
  ASSERT_EQ(ntfs.size(), 8 * kMiB);
  std::vector<uint8_t> disk(48 * kMiB);
  auto put = [&](uint64_t at) { std::memcpy(&disk[at], ntfs.data(), ntfs.size()); };
  put(1 * kMiB);   // grown below to 30 MiB
  put(17 * kMiB);  // inside it
  put(36 * kMiB);  // after it
  const uint64_t sectors = 30 * kMiB / 512 - 1;  // the backup boot sector past them is not there
  std::memcpy(&disk[kMiB + 0x28], &sectors, 8);
  MemoryByteSource source(disk);
  auto starts = [&](bool deep) {
    VolumeSearchOptions o;
    o.deep = deep;
    std::vector<uint64_t> out;
    for (const FoundVolume& v : SearchVolumes(source, o)) out.push_back(v.start);
    return out;
  };
  EXPECT_EQ(starts(false), (std::vector<uint64_t>{1 * kMiB, 36 * kMiB}));
  EXPECT_EQ(starts(true), (std::vector<uint64_t>{1 * kMiB, 17 * kMiB, 36 * kMiB}));
}

// A block device named to `drives` is searched as an image is.
TEST(LostVolumes, ADeviceNamedToDrivesIsSearchedLikeAnImage) {
  std::string copy = test::FixtureCopy("disk/gpt-disk.img", "wiped-loop.img");
  Zero(copy, 0, 34 * 512);
  Zero(copy, fs::file_size(copy) - 33 * 512, 33 * 512);
  std::string dev;
  if (test::RunCommand({"losetup", "-f", "--show", "-r", copy}, &dev) != 0 || dev.empty())
    GTEST_SKIP() << "no loop device";
  while (!dev.empty() && dev.back() == '\n') dev.pop_back();
  std::map<int, Json> drives = DrivesOf(dev);
  std::string out;
  test::RunCommand({"losetup", "-d", dev}, &out);
  ASSERT_EQ(drives.size(), 3u);
  EXPECT_EQ(drives[2]["filesystem"].str, "FAT32");
  EXPECT_TRUE(drives[2]["found"].b);
}

// A table partition's volume is not listed twice; one the table lacks is.
TEST(LostVolumes, AFoundVolumeIsListedOnlyWhereTheTableDiffers) {
  std::string copy = test::FixtureCopy("disk/mbr-ext.img", "mbr-type0.img");
  std::map<int, Json> intact = DrivesOf(test::Fixture("disk/mbr-ext.img"));
  EXPECT_EQ(intact.size(), 4u);  // the disk and partitions 1, 5, 6: nothing found besides
  for (const auto& [n, d] : intact) EXPECT_FALSE(d.Has("found")) << n;
  // An entry of type 0 is empty, whatever else it says: the FAT16 volume it
  // pointed at is still found, after the table's partitions.
  test::PatchFile(copy, 0x1BE + 4, {0x00});
  PartitionTable table;
  std::string error;
  int e = 0;
  ASSERT_TRUE(ReadPartitionTable(FdByteSource::Open(copy, &e), &table, &error)) << error;
  for (const PartitionEntry& p : table.partitions) EXPECT_NE(p.number, 1);
  std::map<int, Json> drives = DrivesOf(copy);
  ASSERT_TRUE(drives.count(7));
  EXPECT_TRUE(drives[7]["found"].b);
  EXPECT_EQ(drives[7]["offset"].U64(), 1048576u);
  EXPECT_EQ(drives[7]["filesystem"].str, "FAT16");
}

struct BootCase {
  const char* fixture;
  const char* fsName;
};

// The first sector zeroed, or left with only its 0x55AA mark: the volume is
// read through its backup, says so, and lists what the intact one lists.
TEST(LostVolumes, AZeroedBootSectorIsReadThroughItsBackup) {
  const BootCase cases[] = {{"ntfs/ntfs-basic.img", "NTFS"},
                            {"ntfs/ntfs-4k.img", "NTFS"},
                            {"fat/fat32-basic.img", "FAT32"},
                            {"exfat/exfat-tree.img", "exFAT"}};
  for (const BootCase& c : cases) {
    for (bool keepMark : {false, true}) {
      SCOPED_TRACE(std::string(c.fixture) + (keepMark ? " with 0x55AA" : ""));
      std::string copy = test::FixtureCopy(c.fixture, std::string("zeroed-") + (keepMark ? "mark-" : "") +
                                                          fs::path(c.fixture).filename().string());
      const std::string before = test::Sha256File(copy);
      Zero(copy, 0, 512);
      if (keepMark) test::PatchFile(copy, 510, {0x55, 0xAA});
      std::string json;
      std::map<std::string, uint64_t> got = ScanListing({copy}, &json);
      EXPECT_EQ(got, ScanListing({test::Fixture(c.fixture)}));
      EXPECT_FALSE(got.empty());
      EXPECT_TRUE(HasProblem(json, "boot sector", "backup boot")) << json;
      EXPECT_FALSE(test::ParseJson(json)["complete"].b);
      std::map<int, Json> drives = DrivesOf(copy);
      EXPECT_EQ(drives[0]["filesystem"].str, c.fsName);
      EXPECT_EQ(drives.size(), 1u);  // the volume itself, no partition
      (void)before;
    }
  }
}

// No copy serves: the volume is still searched for file signatures.
TEST(LostVolumes, ABootSectorAndBackupBothGoneStillRunTheSignatureScan) {
  std::string copy = test::FixtureCopy("ntfs/ntfs-basic.img", "no-boot-copies.img");
  Zero(copy, 0, 512);
  Zero(copy, fs::file_size(copy) - 512, 512);
  std::string out, err;
  ASSERT_EQ(Cli({"scan", "--json", "--mode", "universal", copy}, &out, &err), 0) << err;
  EXPECT_EQ(test::ParseJson(out)["resultKind"].num, 2);
}

// Record 0 of the MFT damaged: its copy in $MFTMirr places the MFT; with the
// copy damaged too the volume is still searched, never refused.
TEST(LostVolumes, ADamagedMftRecordZeroIsReadFromTheMirror) {
  const std::string img = test::Fixture("ntfs/ntfs-basic.img");
  std::vector<uint8_t> boot = test::ReadFileBytes(img);
  const uint64_t cs = uint64_t(boot[0x0B] | (boot[0x0C] << 8)) * boot[0x0D];
  auto le64 = [&](size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | boot[at + i];
    return v;
  };
  const uint64_t mft = le64(0x30) * cs, mirror = le64(0x38) * cs;
  const std::map<std::string, uint64_t> intact = ScanListing({img});
  struct Damage {
    const char* name;
    uint64_t offset;
    std::vector<uint8_t> bytes;
  };
  for (const Damage& d : {Damage{"magic", mft, {'X', 'X', 'X', 'X'}}, Damage{"torn", mft + 510, {0x12, 0x34}}}) {
    SCOPED_TRACE(d.name);
    std::string copy = test::FixtureCopy("ntfs/ntfs-basic.img", std::string("mft0-") + d.name + ".img");
    test::PatchFile(copy, d.offset, d.bytes);
    std::string json;
    EXPECT_EQ(ScanListing({copy}, &json), intact);
    EXPECT_TRUE(HasProblem(json, "MFT record 0", "$MFTMirr")) << json;
  }
  std::string both = test::FixtureCopy("ntfs/ntfs-basic.img", "mft0-both.img");
  test::PatchFile(both, mft, {'X', 'X', 'X', 'X'});
  test::PatchFile(both, mirror, {'X', 'X', 'X', 'X'});
  std::string out, err;
  ASSERT_EQ(Cli({"scan", "--json", "--mode", "universal", both}, &out, &err), 0) << err;
  Json doc = test::ParseJson(out);
  EXPECT_EQ(doc["resultKind"].num, 2);
  EXPECT_TRUE(HasProblem(out, "boot sector", "$MFTMirr")) << out;
}

// The two GPT copies: either alone serves, a partition only in the backup is
// listed, an entry that ends before it starts is refused.
TEST(LostVolumes, GptCopiesAreComparedAndEachAloneServes) {
  const std::string intact = test::Fixture("disk/gpt-disk.img");
  std::vector<uint8_t> base = test::ReadFileBytes(intact);
  const uint64_t size = base.size(), last = size - 512;
  auto tableOf = [](const std::string& path) {
    PartitionTable t;
    std::string error;
    int e = 0;
    EXPECT_TRUE(ReadPartitionTable(FdByteSource::Open(path, &e), &t, &error)) << error;
    return t;
  };
  auto variant = [&](const std::string& name, const std::function<void(std::vector<uint8_t>&)>& patch) {
    std::vector<uint8_t> b = base;
    patch(b);
    std::string p = test::TempDir("gpt-" + name) + "/disk.img";
    test::WriteFileBytes(p, b);
    return p;
  };
  auto le32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  auto crc = [](const uint8_t* p, size_t n) {
    // CRC-32 as GPT uses it (zlib's), written out so the test does not share the reader's code.
    uint32_t c = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
      c ^= p[i];
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
  };
  // Rewrites the backup's entry array and header checksums after a change.
  auto resealBackup = [&](std::vector<uint8_t>& b) {
    const uint64_t arrayLba = [&] {
      uint64_t v = 0;
      for (int i = 7; i >= 0; --i) v = (v << 8) | b[last + 72 + i];
      return v;
    }();
    le32(b, last + 88, crc(&b[arrayLba * 512], 128 * 128));
    le32(b, last + 16, 0);
    le32(b, last + 16, crc(&b[last], 92));
  };
  auto backupArray = [&](std::vector<uint8_t>& b) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[last + 72 + i];
    return v * 512;
  };

  PartitionTable t = tableOf(variant("no-backup", [&](std::vector<uint8_t>& b) { b[last] = 0; }));
  EXPECT_EQ(t.partitions.size(), 2u);
  EXPECT_NE(t.problems.find("backup GPT"), std::string::npos) << t.problems;

  t = tableOf(variant("no-primary", [&](std::vector<uint8_t>& b) { std::fill(b.begin() + 512, b.begin() + 1024, 0); }));
  EXPECT_EQ(t.partitions.size(), 2u);
  EXPECT_NE(t.problems.find("primary GPT is damaged"), std::string::npos) << t.problems;

  // Only the backup at the disk's end is left: the search's GPT.
  std::string onlyBackup = variant("only-backup", [&](std::vector<uint8_t>& b) { std::fill(b.begin(), b.begin() + 34 * 512, 0); });
  t = tableOf(onlyBackup);
  EXPECT_EQ(t.scheme, "gpt");
  ASSERT_EQ(t.partitions.size(), 2u);
  EXPECT_EQ(t.partitions[1].start, DiskManifest()["gpt-disk.img"]["partitions"][1]["start"].U64());

  // A third partition only in the backup (slot 3: a copy of slot 2) is reachable.
  std::string differ = variant("differ", [&](std::vector<uint8_t>& b) {
    const uint64_t a = backupArray(b);
    std::copy(b.begin() + a + 128, b.begin() + a + 256, b.begin() + a + 256);
    b[a + 256 + 16] ^= 1;  // its own unique GUID
    resealBackup(b);
  });
  t = tableOf(differ);
  EXPECT_NE(t.problems.find("differ"), std::string::npos) << t.problems;
  EXPECT_EQ(t.partitions.size(), 2u);  // the same start and size as partition 2: nothing new to reach

  std::string moved = variant("moved", [&](std::vector<uint8_t>& b) {
    const uint64_t a = backupArray(b);
    b[a + 128 + 32] += 8;  // partition 2 starts 8 sectors later in the backup only
    resealBackup(b);
  });
  t = tableOf(moved);
  ASSERT_EQ(t.partitions.size(), 3u);
  EXPECT_EQ(t.partitions[2].number, 3);
  EXPECT_EQ(t.partitions[2].note, "only in the backup GPT");
  EXPECT_EQ(t.partitions[2].start, t.partitions[1].start + 8 * 512);

  // An entry that ends before it starts (in both copies) is refused.
  std::string backwards = variant("backwards", [&](std::vector<uint8_t>& b) {
    for (uint64_t hdr : {uint64_t{512}, last}) {
      uint64_t a = 0;
      for (int i = 7; i >= 0; --i) a = (a << 8) | b[hdr + 72 + i];
      a *= 512;
      std::fill(b.begin() + a + 128 + 40, b.begin() + a + 128 + 48, 0);  // last LBA 0
      le32(b, hdr + 88, crc(&b[a], 128 * 128));
      le32(b, hdr + 16, 0);
      le32(b, hdr + 16, crc(&b[hdr], 92));
    }
  });
  t = tableOf(backwards);
  ASSERT_EQ(t.partitions.size(), 1u);
  EXPECT_NE(t.problems.find("ends before it starts"), std::string::npos) << t.problems;
}

// Crafted boot sectors: each field out of range makes the sector no boot
// sector, so the search never trusts it.
TEST(LostVolumes, BootSectorFieldsAreCheckedBeforeUse) {
  std::vector<uint8_t> ntfs = test::ReadFileBytes(test::Fixture("ntfs/ntfs-basic.img"));
  std::vector<uint8_t> fat = test::ReadFileBytes(test::Fixture("fat/fat32-basic.img"));
  std::vector<uint8_t> exfat = test::ReadFileBytes(test::Fixture("exfat/exfat-tree.img"));
  ASSERT_TRUE(ParseBootSectorFacts(ntfs.data(), 512));
  ASSERT_TRUE(ParseBootSectorFacts(fat.data(), 512));
  ASSERT_TRUE(ParseBootSectorFacts(exfat.data(), 512));
  EXPECT_EQ(ParseBootSectorFacts(fat.data(), 512)->backupOffset, 6u * 512);
  struct Patch {
    const char* name;
    std::vector<uint8_t>* image;
    size_t offset;
    std::vector<uint8_t> bytes;
  };
  const Patch patches[] = {
      {"ntfs sector size 3", &ntfs, 0x0B, {3, 0}},
      {"ntfs no sectors", &ntfs, 0x28, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"ntfs mft past end", &ntfs, 0x30, {0, 0, 0, 0, 0, 0, 0, 0x40}},
      {"ntfs 2^60 sectors", &ntfs, 0x28, {0, 0, 0, 0, 0, 0, 0, 0x10}},
      {"fat 0 per cluster", &fat, 0x0D, {0}},
      {"fat 3 FATs", &fat, 0x10, {3}},
      {"fat no mark", &fat, 510, {0, 0}},
      {"fat FAT larger than the volume", &fat, 0x24, {0xFF, 0xFF, 0xFF, 0x0F}},
      {"exfat shift 13", &exfat, 108, {13}},
      {"exfat heap before FAT", &exfat, 88, {1, 0, 0, 0}},
  };
  for (const Patch& p : patches) {
    SCOPED_TRACE(p.name);
    std::vector<uint8_t> sector(p.image->begin(), p.image->begin() + 512);
    std::copy(p.bytes.begin(), p.bytes.end(), sector.begin() + p.offset);
    EXPECT_FALSE(ParseBootSectorFacts(sector.data(), sector.size()));
  }
  // A volume that claims more than the disk holds is not found.
  std::vector<uint8_t> disk(4 << 20, 0);
  std::copy(fat.begin(), fat.begin() + (2 << 20), disk.begin() + (1 << 20));
  MemoryByteSource src(disk);
  EXPECT_TRUE(SearchVolumes(src).empty());
}

// Past Z a partition has no letter, yet --partition's number reaches it.
TEST(LostVolumes, PartitionsStayReachableWhenLettersRunOut) {
  Drives().Clear();
  std::vector<uint8_t> tiny(4096, 0);
  for (char c = 'C'; c < 'Z'; ++c)
    ASSERT_TRUE(Drives().AddSource(std::make_shared<MemoryByteSource>(tiny), "unknown", c));
  const std::string img = test::Fixture("disk/gpt-disk.img");
  ASSERT_EQ(Drives().Add(img), 'Z');
  const DriveInfo* p2 = Drives().FindPath(img, 2);
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->letter, 0);
  EXPECT_EQ(Drives().GiveLetter(img, 2), 'Z');  // its disk's letter
  ASSERT_TRUE(Drives().FindPath(img, 2));
  EXPECT_EQ(Drives().FindPath(img, 2)->letter, 'Z');
  std::string error;
  EXPECT_TRUE(OpenDrive('Z', &error)) << error;
  EXPECT_EQ(Drives().Find('Z')->offset, DiskManifest()["gpt-disk.img"]["partitions"][1]["start"].U64());
  Drives().Clear();
}

TEST(LostVolumes, PartitionTakesOnlyOnePlainNumber) {
  const std::string img = test::Fixture("disk/gpt-disk.img");
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--partition", "+1"}, {"--partition", " 1"}, {"--partition", "1x"},
        {"--partition", "-1"}, {"--partition", "1", "--partition", "2"}}) {
    std::vector<std::string> args{"scan"};
    args.insert(args.end(), bad.begin(), bad.end());
    args.push_back(img);
    std::string out, err;
    EXPECT_EQ(Cli(args, &out, &err), 2) << bad.back();
  }
}

// A GPT header whose entry array is empty (LBA 0, no entries), as a fuzzer
// made it: the table is read at once, not walked to the end of the address
// space.
TEST(GptHeaders, AnEmptyEntryArrayIsReadAtOnce) {
  std::vector<uint8_t> disk(2u << 20, 0);
  disk[510] = 0x55;
  disk[511] = 0xAA;
  disk[0x1BE + 4] = 0xEE;  // protective MBR
  std::memcpy(disk.data() + 512, "EFI PART", 8);
  auto src = std::make_shared<MemoryByteSource>(disk);
  PartitionTable table;
  std::string error;
  ReadPartitionTable(src, &table, &error);
  EXPECT_TRUE(table.partitions.empty());
}

}  // namespace
}  // namespace tavrin
