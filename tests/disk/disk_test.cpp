// Whole-disk images and image containers: partition tables read as the
// fixture script wrote them, containers read back byte for byte, partitions
// scanned and recovered as drives of their own, and the errors a user meets.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/fixtures.h"
#include "disk/disk_helpers.h"
#include "platform/drive_table.h"
#include "platform/image_source.h"
#include "platform/partitions.h"

namespace fs = std::filesystem;

namespace tavrin {
namespace {

using test::Json;

using disktest::Cli;
using disktest::DiskManifest;

// Every container the fixture script made, with the raw image it holds.
struct Container {
  // Path handed to test::Fixture, and the key that PathOf checks for the segmented E01 set.
  std::string fixture;  // relative to tests/fixtures
  // File name of the raw image under tests/fixtures/disk; it is also the key into DiskManifest, so
  // every container of one disk is checked against the same manifest entry.
  std::string raw;      // the raw disk image it was made from
  // The kind DetectContainer must report for this file, and the kind passed to OpenImage.
  ContainerKind kind;
};

std::string MultiSegmentE01() {
  // The segments must lie side by side; unpack them all and hand over the first.
  std::string first;
  // test::Fixture is called on every segment for its effect; only the E01 path is kept, so the
  // returned path names just the first of the six files.
  for (const char* seg : {"E01", "E02", "E03", "E04", "E05", "E06"}) {
    std::string p = test::Fixture(std::string("disk/mbr-ext.") + seg);
    if (first.empty()) first = p;
  }
  return first;
}

// Two raw disks, each wrapped in several container formats; both raw images are also listed as
// kRaw, so the raw reader is checked by the same tests as the containers.
std::vector<Container> Containers() {
  return {{"disk/gpt-disk.img", "gpt-disk.img", ContainerKind::kRaw},
          {"disk/mbr-ext.img", "mbr-ext.img", ContainerKind::kRaw},
          {"disk/gpt-disk.E01", "gpt-disk.img", ContainerKind::kEwf},
          {"disk/mbr-ext.E01", "mbr-ext.img", ContainerKind::kEwf},
          {"disk/gpt-disk.qcow2", "gpt-disk.img", ContainerKind::kQcow},
          {"disk/gpt-disk.vhd", "gpt-disk.img", ContainerKind::kVhdi},
          {"disk/gpt-disk.vhdx", "gpt-disk.img", ContainerKind::kVhdi},
          {"disk/gpt-disk.vmdk", "gpt-disk.img", ContainerKind::kVmdk}};
}

std::string PathOf(const Container& c) {
  // Only the segmented mbr-ext set needs all its segments made ready, so it alone goes through
  // MultiSegmentE01.
  return c.fixture == "disk/mbr-ext.E01" ? MultiSegmentE01() : test::Fixture(c.fixture);
}

TEST(DiskImages, EveryContainerIsDetectedAndReadsBackTheRawDiskByteForByte) {
  for (const Container& c : Containers()) {
    SCOPED_TRACE(c.fixture);
    std::string path = PathOf(c);
    EXPECT_EQ(DetectContainer(path), c.kind);
    std::string error;
    VolumeHandle media = OpenImage(path, c.kind, &error);
    ASSERT_TRUE(media) << error;
    std::vector<uint8_t> raw = test::ReadFileBytes(test::Fixture("disk/" + c.raw));
    // VHD rounds the disk up to its CHS geometry; the disk's bytes come first.
    ASSERT_GE(media->Size(), raw.size());
    std::vector<uint8_t> back(raw.size());
    // Odd-sized pieces cross the containers' chunk and grain edges.
    const size_t piece = 777 * 1024 + 13;
    for (size_t off = 0; off < raw.size(); off += piece) {
      // The last piece is what remains of the raw image, so the read never asks for bytes past the
      // raw image's end even where the media is larger.
      size_t n = std::min(piece, raw.size() - off);
      ASSERT_EQ(media->ReadAt(off, back.data() + off, n), static_cast<int64_t>(n)) << off;
    }
    EXPECT_TRUE(back == raw);
    uint8_t b;
    // A read starting exactly at Size() must return 0 bytes, not an error or stray data.
    EXPECT_EQ(media->ReadAt(media->Size(), &b, 1), 0);
  }
}

TEST(DiskImages, PartitionTablesListWhatTheFixtureScriptWrote) {
  for (const Container& c : Containers()) {
    SCOPED_TRACE(c.fixture);
    std::string error;
    VolumeHandle media = OpenImage(PathOf(c), c.kind, &error);
    ASSERT_TRUE(media) << error;
    PartitionTable table;
    ASSERT_TRUE(ReadPartitionTable(media, &table, &error)) << error;
    // The manifest is keyed by raw image name, so a container and its raw image must list the same
    // partitions.
    const Json& want = DiskManifest()[c.raw];
    EXPECT_EQ(table.scheme, want["scheme"].str);
    ASSERT_EQ(table.partitions.size(), want["partitions"].arr.size());  // the extended partition is no drive
    for (size_t i = 0; i < table.partitions.size(); ++i) {
      const PartitionEntry& got = table.partitions[i];
      const Json& p = want["partitions"][i];
      EXPECT_EQ(got.number, static_cast<int>(p["number"].num));
      // Start and size are byte offsets, not sectors, as the manifest gives them.
      EXPECT_EQ(got.start, p["start"].U64());
      EXPECT_EQ(got.size, p["size"].U64());
      EXPECT_EQ(got.fsName, p["filesystem"].str);
    }
  }
}

// What a scan of the bare volume lists, keyed by path, with sizes.
std::map<std::string, uint64_t> Listing(const std::string& json) {
  // Paths map to sizes in a sorted map, so two listings compare equal whatever order the scan
  // printed its files in; a path listed twice keeps its last size.
  std::map<std::string, uint64_t> out;
  Json doc = test::ParseJson(json);
  for (const Json& f : doc["files"].arr) out[f["path"].str] = f["size"].U64();
  return out;
}

TEST(DiskImages, APartitionScansLikeTheBareVolumeItHolds) {
  for (const Container& c : Containers()) {
    // Keeps every container of gpt-disk.img and the segmented mbr-ext E01; the other mbr-ext
    // containers are skipped.
    if (c.raw != "gpt-disk.img" && c.fixture != "disk/mbr-ext.E01") continue;
    std::string path = PathOf(c);
    for (const Json& p : DiskManifest()[c.raw]["partitions"].arr) {
      SCOPED_TRACE(c.fixture + " partition " + std::to_string(static_cast<int>(p["number"].num)));
      std::string bareOut, out, err;
      // The bare volume image named by the manifest is scanned with the same --letter D as the
      // partition below, so the two runs differ only in where the volume lies.
      ASSERT_EQ(Cli({"scan", "--json", "--letter", "D", test::Fixture(p["volume"].str + ".img")}, &bareOut, &err), 0)
          << err;
      ASSERT_EQ(Cli({"scan", "--json", "--letter", "D", "--partition", std::to_string(static_cast<int>(p["number"].num)),
                     path},
                    &out, &err),
                0)
          << err;
      Json doc = test::ParseJson(out);
      EXPECT_EQ(doc["partition"].num, p["number"].num);
      EXPECT_EQ(doc["filesystem"].str, p["filesystem"].str);
      EXPECT_EQ(Listing(out), Listing(bareOut));
    }
  }
}

TEST(DiskImages, RecoveryFromAnE01PartitionMatchesTheVolumeManifestAndLeavesTheImageAlone) {
  std::string e01 = test::Fixture("disk/gpt-disk.E01");
  // The digest taken before recovery is compared at the end, showing that recovering writes
  // nothing into the source image.
  std::string before = test::Sha256File(e01);
  std::string dir = test::TempDir("disk-recover");
  std::string out, err;
  ASSERT_EQ(Cli({"recover", "--json", "--partition", "1", "--letter", "E", "--to", dir, e01}, &out, &err), 0) << err;
  Json doc = test::ParseJson(out);
  EXPECT_EQ(doc["partition"].num, 1);
  std::map<std::string, std::string> digest;
  // Recovered files are keyed by their path in the output tree; a path that is missing reads back
  // as an empty string through operator[], so the comparison fails instead of crashing.
  for (const Json& f : doc["files"].arr) digest[f["treePath"].str] = f["sha256"].str;
  Json manifest =
      test::LoadJsonFile(std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/ntfs/ntfs-4k.manifest.json");
  // Only entries the manifest marks "exact" must match byte for byte; the count guards against a
  // manifest with none, which would let the loop pass vacuously.
  int exact = 0;
  for (const Json& f : manifest["deleted_files"].arr) {
    if (f["expect"].str != "exact") continue;
    ++exact;
    EXPECT_EQ(digest["删除的文件/" + f["path"].str], f["sha256"].str) << f["path"].str;
  }
  EXPECT_GT(exact, 0);
  EXPECT_EQ(test::Sha256File(e01), before);
}

TEST(DiskImages, AWholeDiskWithoutPartitionEndsWithTheListAndHowToChoose) {
  std::string out, err;
  // Exit code 2 marks a usage error: a whole disk with partitions needs --partition, and stdout
  // stays empty.
  EXPECT_EQ(Cli({"scan", test::Fixture("disk/mbr-ext.img")}, &out, &err), 2);
  EXPECT_NE(err.find("--partition N"), std::string::npos) << err;
  // Partition numbers are right-aligned to five columns and starts are in bytes: 1048576 is 1 MiB,
  // 18874368 is 18 MiB and 28311552 is 27 MiB. 5 and 6 are logical partitions, so no partition 2
  // to 4 exists.
  for (const char* line : {"    1  start        1048576", "    5  start       18874368", "    6  start       28311552"})
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  for (const char* fsName : {"FAT16", "NTFS", "exFAT"}) EXPECT_NE(err.find(fsName), std::string::npos) << fsName;
  EXPECT_TRUE(out.empty());

  EXPECT_EQ(Cli({"scan", "--partition", "3", test::Fixture("disk/mbr-ext.img")}, &out, &err), 2);
  EXPECT_NE(err.find("no partition 3"), std::string::npos) << err;
  // A number that does not parse is also a usage error, exit 2.
  EXPECT_EQ(Cli({"scan", "--partition", "x", test::Fixture("disk/mbr-ext.img")}, &out, &err), 2);
  // 0: the whole disk, signature scan only.
  EXPECT_EQ(Cli({"scan", "--json", "--partition", "0", test::Fixture("disk/gpt-disk.img")}, &out, &err), 0) << err;
  // With --partition 0 the filesystem field names the disk's scheme instead of a volume's.
  EXPECT_EQ(test::ParseJson(out)["filesystem"].str, "GPT");
}

// The letter `drives IMAGE` gives, for the image and for its partitions.
std::map<int, std::string> LettersOf(const std::string& img) {
  // A failed run records a test failure but still returns the (empty) map, so the caller's size
  // check reports it.
  std::string out, err;
  EXPECT_EQ(Cli({"drives", "--json", img}, &out, &err), 0) << err;
  std::map<int, std::string> letterOf;
  Json drives = test::ParseJson(out);
  for (const Json& d : drives.arr)
    if (d["path"].str == img) letterOf[static_cast<int>(d["partition"].num)] = d["letter"].str;
  return letterOf;
}

TEST(DiskImages, ImagesAndPartitionsTakeTheLettersDrivesGivesThem) {
  // Block devices come first; a loop device attached by another program
  // between two runs shifts every letter, so a run counts only when the
  // table was the same before and after it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string img = test::Fixture("disk/gpt-disk.img");
    std::string bare = test::Fixture("ntfs/ntfs-c512.img");
    std::map<int, std::string> before = LettersOf(img), beforeBare = LettersOf(bare);
    // The disk itself plus its two partitions.
    ASSERT_EQ(before.size(), 3u);
    std::string out, err;
    ASSERT_EQ(Cli({"scan", "--json", "--partition", "2", img}, &out, &err), 0) << err;
    std::string partLetter = test::ParseJson(out)["drive"].str;
    ASSERT_EQ(Cli({"scan", "--json", bare}, &out, &err), 0) << err;
    std::string bareLetter = test::ParseJson(out)["drive"].str;
    // A changed table means another program attached or detached a device during the run, so this
    // attempt proves nothing and is repeated, at most five times.
    if (LettersOf(img) != before || LettersOf(bare) != beforeBare) continue;
    EXPECT_EQ(partLetter, before[2]);
    // A bare volume has no partitions, so its letter sits under number 0.
    EXPECT_EQ(bareLetter, beforeBare[0]);
    return;
  }
  GTEST_SKIP() << "the block devices kept changing";
}

TEST(DiskImages, DamagedOrIncompleteContainersGiveAClearError) {
  std::string dir = test::TempDir("disk-damaged");
  auto cut = [&](const std::string& fixture, const std::string& name, size_t keep) {
    std::vector<uint8_t> b = test::ReadFileBytes(test::Fixture(fixture));
    // keep may exceed the file's size; the min then keeps the whole file.
    b.resize(std::min(keep, b.size()));
    test::WriteFileBytes(dir + "/" + name, b);
    return dir + "/" + name;
  };
  std::string missing = dir + "/set";
  fs::create_directories(missing);
  // Without its last segment the set is incomplete, and the error must count the five that are
  // there.
  for (const char* seg : {"E01", "E02", "E03", "E04", "E05"})  // E06 left out
    fs::copy_file(test::Fixture(std::string("disk/mbr-ext.") + seg), missing + "/mbr-ext." + seg);
  struct Case {
    std::string path, text;
  };
  std::vector<Case> cases{{cut("disk/gpt-disk.E01", "cut.E01", 200000), "E01 image"},
                          {missing + "/mbr-ext.E01", "5 segment files"},
                          {cut("disk/gpt-disk.qcow2", "cut.qcow2", 100000), "qcow2"},
                          {cut("disk/gpt-disk.vhdx", "cut.vhdx", 300000), "VHD"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string out, err;
    // Exit code 1, unlike the usage errors' 2, marks input that could not be read.
    EXPECT_EQ(Cli({"scan", "--partition", "1", c.path}, &out, &err), 1);
    // The message starts with the path so the user knows which file is damaged.
    EXPECT_NE(err.find(c.path + ": damaged"), std::string::npos) << err;
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
  }
}

TEST(DiskImages, AVolumeLargerThanItsPartitionIsReadOnlyToThePartitionsEnd) {
  // Partition 1 cut to half of the FAT16 volume it holds.
  std::string copy = test::FixtureCopy("disk/mbr-ext.img", "short-partition.img");
  // Offset 12 of the first MBR entry is its 32-bit little-endian sector count: 0x4000 = 16384
  // sectors × 512 = 8388608 bytes, half of the 16777216 the FAT16 volume claims.
  test::PatchFile(copy, 0x1BE + 12, {0x00, 0x40, 0x00, 0x00});  // 16384 sectors
  std::string out, err;
  // The scan still succeeds; the mismatch is only a warning on stderr.
  EXPECT_EQ(Cli({"scan", "--partition", "1", copy}, &out, &err), 0) << err;
  EXPECT_NE(err.find("warning: the FAT16 volume in partition 1 says it holds 16777216 bytes, but the partition "
                     "holds 8388608"),
            std::string::npos)
      << err;

  // Drives() is shared by every test in the process, so it is cleared before and after to keep
  // letters from leaking between tests.
  Drives().Clear();
  Drives().Add(copy, 'P');
  const DriveInfo* d = Drives().FindPath(copy, 1);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->warning.empty());
  std::string error;
  VolumeHandle v = OpenDriveSource(*d, &error);
  ASSERT_TRUE(v) << error;
  EXPECT_EQ(v->Size(), 8388608u);
  std::vector<uint8_t> buf(4096);
  // A 4096-byte read starting 1024 bytes before the partition's end returns just 1024: reads are
  // clipped to the partition, not the volume's own size.
  EXPECT_EQ(v->ReadAt(8388608 - 1024, buf.data(), buf.size()), 1024);
  EXPECT_EQ(v->ReadAt(8388608, buf.data(), buf.size()), 0);
  Drives().Clear();
}

TEST(DiskImages, TwoSignaturesOnOneVolumeAreBothNamed) {
  // mke2fs is looked for in both usual places; without it no ext2 superblock can be made.
  if (::access("/usr/sbin/mke2fs", X_OK) != 0 && ::access("/sbin/mke2fs", X_OK) != 0) GTEST_SKIP() << "no mke2fs";
  std::string dir = test::TempDir("disk-two");
  std::string ext2 = dir + "/ext2.img";
  std::string out;
  // sh receives the image path as $0; truncate sizes the file to 4 MiB and mke2fs -F formats a
  // regular file without asking.
  ASSERT_EQ(test::RunCommand({"/bin/sh", "-c", "truncate -s 4M \"$0\" && mke2fs -q -F \"$0\"", ext2}, &out), 0);
  // The ext2 superblock (bytes 1024-2047) lies in the NTFS boot file's spare sectors.
  std::string copy = test::FixtureCopy("ntfs/ntfs-4k.img", "ntfs-and-ext2.img");
  std::vector<uint8_t> sb = test::ReadFileBytes(ext2);
  // Only the superblock's 1024 bytes are copied, to the same offset, so the NTFS boot sector at
  // offset 0 is left as it was.
  test::PatchFile(copy, 1024, std::vector<uint8_t>(sb.begin() + 1024, sb.begin() + 2048));
  int err = 0;
  std::string name = ProbeVolumeName(FdByteSource::Open(copy, &err));
  EXPECT_NE(name.find("NTFS"), std::string::npos) << name;
  EXPECT_NE(name.find("EXT2"), std::string::npos) << name;
  std::string json, stderrText;
  ASSERT_EQ(Cli({"scan", "--json", copy}, &json, &stderrText), 0) << stderrText;
  // The command line must report the same combined name that ProbeVolumeName gives.
  EXPECT_EQ(test::ParseJson(json)["filesystem"].str, name);
}

// The reference images' answer keys: partitions where they say, none where
// there are none, and the GPT damage cases read through the backup.
TEST(DiskImages, ReferenceImagesListThePartitionsTheirAnswerKeysGive) {
  // The reference images are optional; without them the test is skipped, not failed.
  if (!fs::exists(std::string(TAVRIN_SHARED_DIR) + "/refimages/dfir_ntfs-exfat")) GTEST_SKIP() << "no reference images";
  struct Want {
    int number;
    // In 512-byte sectors; check multiplies by 512 to compare with the table's bytes.
    uint64_t startSector, sectors;
    std::string fsName;
  };
  auto check = [](const std::string& path, const std::string& scheme, const std::vector<Want>& want) {
    SCOPED_TRACE(path);
    int e = 0;
    VolumeHandle src = FdByteSource::Open(path, &e);
    ASSERT_TRUE(src);
    PartitionTable table;
    std::string error;
    ASSERT_TRUE(ReadPartitionTable(src, &table, &error)) << error;
    EXPECT_EQ(table.scheme, scheme);
    ASSERT_EQ(table.partitions.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(table.partitions[i].number, want[i].number);
      EXPECT_EQ(table.partitions[i].start, want[i].startSector * 512);
      EXPECT_EQ(table.partitions[i].size, want[i].sectors * 512);
      EXPECT_EQ(table.partitions[i].fsName, want[i].fsName);
    }
  };
  check(test::RefImage("nps-2010-emails/nps-2010-emails.raw.gz"), "dos", {{1, 1, 20479, "FAT16"}});
  check(test::RefImage("dfir_ntfs-exfat/exfat_lin_part.raw.gz"), "dos", {{1, 2048, 129024, "exFAT"}});
  check(test::RefImage("dfir_ntfs-exfat/gpt-512-0p.raw.gz"), "gpt", {});
  // The three GPT partitions hold no recognised file system, so each is named "unknown".
  std::vector<Want> three{{1, 34, 31, "unknown"}, {2, 65, 64, "unknown"}, {3, 129, 1886, "unknown"}};
  std::string gpt3 = test::RefImage("dfir_ntfs-exfat/gpt-512-3p.raw.gz");
  check(gpt3, "gpt", three);

  // The damage cases, each on a private copy.
  std::string dir = test::TempDir("disk-gpt");
  std::vector<uint8_t> base = test::ReadFileBytes(gpt3);
  auto variant = [&](const std::string& name, std::vector<uint8_t> b) {
    test::WriteFileBytes(dir + "/" + name, b);
    return dir + "/" + name;
  };
  std::vector<uint8_t> c1 = base;
  // Bytes 16 to 19 of the header at LBA 1 hold its CRC32; a changed value makes the primary fail,
  // so the table must come from the backup.
  c1[512 + 16] = 0, c1[512 + 17] = 0, c1[512 + 18] = 1, c1[512 + 19] = 2;  // primary header CRC
  check(variant("crc.raw", c1), "gpt", three);
  std::vector<uint8_t> c2 = c1;
  // Builds on c1, so the primary still fails its CRC and also points its AlternateLBA at 2^56; the
  // three partitions are still found, so the backup is not located through that field alone.
  for (int i = 0; i < 8; ++i) c2[512 + 32 + i] = i == 7 ? 1 : 0;  // AlternateLBA 2^56
  check(variant("alt.raw", c2), "gpt", three);
  std::vector<uint8_t> c3 = c2;
  // 1024 zero bytes appended move the disk's last sector away from the backup header; with the
  // primary's CRC bad as well, no copy serves: empty scheme, no partitions.
  c3.resize(c3.size() + 1024, 0);  // no valid header left
  check(variant("none.raw", c3), "", {});
  std::vector<uint8_t> c4 = base;
  // Offset 1024 is LBA 2, where the primary entry array starts; changing it breaks the array CRC
  // kept in an otherwise intact primary header.
  for (int i = 0; i < 4; ++i) c4[1024 + i] = 0x0C;  // primary entry array CRC
  check(variant("array.raw", c4), "gpt", three);

  // A bare exFAT volume is a volume, not an empty MBR.
  Drives().Clear();
  std::string bare = test::RefImage("dfir_ntfs-exfat/exfat_win.raw.gz");
  // Add returns the assigned letter, 0 when none was given.
  char letter = Drives().Add(bare);
  ASSERT_TRUE(letter);
  EXPECT_EQ(Drives().Find(letter)->fsName, "exFAT");
  // An empty partitionTable and no partition 1 show the exFAT boot sector was not taken for an
  // MBR.
  EXPECT_TRUE(Drives().Find(letter)->partitionTable.empty());
  EXPECT_FALSE(Drives().FindPath(bare, 1));
  Drives().Clear();
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// A device the user may not read is named from the udev database, as udev's
// own probe recorded it; a record without a file system names none.
TEST(DriveTable, DevicesTheUserMayNotReadAreNamedFromTheUdevDatabase) {
  struct Case {
    const char* record;
    const char* name;
    const char* label;
  };
  // Each record gives udev's lines, the name expected and the label expected. The decoded
  // ID_FS_LABEL_ENC wins over ID_FS_LABEL, as the first case shows (MY CARD, not MY_CARD); vfat is
  // named by its ID_FS_VERSION; a record with only a partition table names nothing; malformed
  // lines name nothing.
  const Case cases[] = {
      {"S:disk/by-label/MY\\x20CARD\nE:ID_FS_TYPE=vfat\nE:ID_FS_VERSION=FAT32\nE:ID_FS_LABEL=MY_CARD\n"
       "E:ID_FS_LABEL_ENC=MY\\x20CARD\nG:systemd\n",
       "FAT32", "MY CARD"},
      {"E:ID_FS_TYPE=ntfs\nE:ID_FS_LABEL=Data\n", "NTFS", "Data"},
      {"E:ID_FS_TYPE=exfat\nE:ID_FS_VERSION=1.0\nE:ID_FS_LABEL_ENC=\\xe7\\x85\\xa7\\xe7\\x89\\x87\n", "exFAT", "照片"},
      {"E:ID_PART_TABLE_TYPE=gpt\nE:ID_MODEL=Disk\n", "", ""},
      {"E:ID_FS_TYPE\nE:=x\nQ:junk=1\nE:ID_FS_LABEL_ENC=bad\\x4\n", "", ""},
  };
  const std::string dir = test::TempDir("udev-data");
  // Major 8, minor 17 is looked up as the file "b8:17" in the given directory.
  const dev_t device = makedev(8, 17);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    // Every case rewrites the same record file, truncating the last one.
    std::ofstream(dir + "/b8:17", std::ios::trunc) << c.record;
    // "?" shows whether the label was written; it is checked only where a name is expected.
    std::string label = "?";
    EXPECT_EQ(UdevFileSystem(device, &label, dir), c.name);
    if (*c.name) EXPECT_EQ(label, c.label);
  }
  // Minor 18 has no file; the result is empty and a null label pointer is accepted.
  EXPECT_EQ(UdevFileSystem(makedev(8, 18), nullptr, dir), "");  // no record at all
}

// A VMDK descriptor is a small text file naming its extent files: they are
// looked for beside it, never where the descriptor's path points.
TEST(DiskImages, VmdkExtentsAreOnlyLookedForBesideTheDescriptor) {
  std::string vol = test::Fixture("ntfs/ntfs-c512.img");
  std::string dir = test::TempDir("disk-vmdk");
  auto descriptor = [&](const std::string& name, const std::string& extent) {
    // A monolithicFlat descriptor whose one extent is the volume's size in 512-byte sectors.
    std::ofstream(dir + "/" + name) << "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                                       "createType=\"monolithicFlat\"\n\n# Extent description\nRW "
                                    << fs::file_size(vol) / 512 << " FLAT \"" << extent
                                    << "\" 0\n\n# The Disk Data Base\n#DDB\nddb.virtualHWVersion = \"4\"\n";
    return dir + "/" + name;
  };
  // The extent climbs out of the directory with "../" to the real volume's path; it must not be
  // followed, so the open fails with exit 1.
  std::string away = descriptor("away.vmdk", "../../../../../.." + vol);
  std::string out, err;
  EXPECT_EQ(Cli({"scan", away}, &out, &err), 1);
  EXPECT_NE(err.find("missing extent files"), std::string::npos) << err;

  // The same volume copied beside the descriptor under the extent's plain name is read, and its
  // NTFS files are listed.
  fs::copy_file(vol, dir + "/ntfs-c512.img");
  std::string beside = descriptor("beside.vmdk", "ntfs-c512.img");
  EXPECT_EQ(DetectContainer(beside), ContainerKind::kVmdk);
  ASSERT_EQ(Cli({"scan", "--json", beside}, &out, &err), 0) << err;
  EXPECT_EQ(test::ParseJson(out)["filesystem"].str, "NTFS");
  EXPECT_FALSE(test::ParseJson(out)["files"].arr.empty());
}

}  // namespace
}  // namespace tavrin
