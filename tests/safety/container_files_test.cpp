// The files a container reads are the source too. A VMDK descriptor with a
// flat extent (a copy of the NTFS fixture) is scanned and recovered: a target
// on a mount of the extent is refused like a mount of the image, and an
// extent that is a link, a FIFO or a device is refused with the reason
// before anything reads it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/fixtures.h"

namespace fs = std::filesystem;

namespace tavrin {
namespace {

bool Have(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}
int Sh(const std::string& line) { return std::system((line + " </dev/null >/dev/null 2>&1").c_str()); }
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// A descriptor naming one flat extent beside it.
void WriteDescriptor(const std::string& path, const std::string& extent, uint64_t bytes) {
  std::ofstream(path) << "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                         "createType=\"monolithicFlat\"\n\n# Extent description\nRW "
                      << bytes / 512 << " FLAT \"" << extent << "\" 0\n\n# The Disk Data Base\n"
                      << "ddb.adapterType = \"ide\"\n";
}

struct Disk {
  std::string dir, descriptor, extent;
};

Disk MakeDisk(const std::string& name) {
  Disk d;
  d.dir = test::TempDir("container-" + name);
  d.extent = d.dir + "/disk-flat.img";
  fs::copy_file(test::Fixture("ntfs/ntfs-basic.img"), d.extent);
  d.descriptor = d.dir + "/disk.vmdk";
  WriteDescriptor(d.descriptor, "disk-flat.img", fs::file_size(d.extent));
  return d;
}

TEST(ContainerFiles, AFlatExtentBesideTheDescriptorIsScanned) {
  Disk d = MakeDisk("plain");
  std::string out, err;
  int rc = test::RunCommand({"timeout", "60", TAVRIN_CLI_PATH, "scan", "--json", d.descriptor}, &out, &err);
  ASSERT_EQ(rc, 0) << err;
  EXPECT_GT(test::ParseJson(out)["files"].arr.size(), 0u) << out;
}

struct Refusal {
  const char* name;
  bool needsRoot;
  std::function<bool(const Disk&)> plant;  // replaces the extent
  const char* reason;
};

TEST(ContainerFiles, AnExtentThatIsNoRegularFileIsRefusedWithTheReason) {
  const std::vector<Refusal> cases = {
      {"link to the image", false,
       [](const Disk& d) {
         fs::rename(d.extent, d.dir + "/elsewhere.img");
         return ::symlink((d.dir + "/elsewhere.img").c_str(), d.extent.c_str()) == 0;
       },
       "symbolic link"},
      {"link to a device", false,
       [](const Disk& d) {
         fs::remove(d.extent);
         return ::symlink("/dev/zero", d.extent.c_str()) == 0;
       },
       "symbolic link"},
      // Before, the library's open waited on the FIFO for ever.
      {"FIFO", false, [](const Disk& d) { return fs::remove(d.extent) && ::mkfifo(d.extent.c_str(), 0644) == 0; },
       "FIFO"},
      {"device node", true,
       [](const Disk& d) {
         return fs::remove(d.extent) && ::mknod(d.extent.c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0;
       },
       "device"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    Disk d = MakeDisk("refused");
    ASSERT_TRUE(c.plant(d));
    std::string out, err;
    int rc = test::RunCommand({"timeout", "60", TAVRIN_CLI_PATH, "scan", "--json", d.descriptor}, &out, &err);
    EXPECT_NE(rc, 124) << "timed out";
    EXPECT_EQ(rc, 1) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_NE(err.find("disk-flat.img"), std::string::npos) << err;
    EXPECT_TRUE(test::ParseJson(out).Has("error")) << out;
  }
}

// Mounts undone in reverse order whatever the outcome.
class Mounts {
 public:
  ~Mounts() {
    for (auto it = m_undo.rbegin(); it != m_undo.rend(); ++it) Sh(*it);
  }
  std::string Loop(const std::string& backing) {
    std::string out;
    if (test::RunCommand({"losetup", "-f", "--show", backing}, &out) != 0) return "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    m_undo.push_back("losetup -d " + Quote(out));
    return out;
  }
  bool Fuse(const std::string& what, const std::string& point) {
    fs::create_directories(point);
    if (Sh("ntfs-3g " + Quote(what) + " " + Quote(point)) != 0) return false;
    m_undo.push_back("umount " + Quote(point));
    return true;
  }

 private:
  std::vector<std::string> m_undo;
};

TEST(ContainerFiles, ATargetOnAMountOfTheExtentIsRefused) {
  if (::geteuid() != 0 || !Have("ntfs-3g") || !Have("losetup")) GTEST_SKIP() << "needs root, losetup and ntfs-3g";
  for (bool throughLoop : {false, true}) {
    SCOPED_TRACE(throughLoop ? "loop device of the extent, FUSE on it" : "FUSE on the extent");
    Disk d = MakeDisk("mounted");
    Mounts mounts;
    std::string what = d.extent;
    if (throughLoop) {
      what = mounts.Loop(d.extent);
      ASSERT_FALSE(what.empty());
    }
    ASSERT_TRUE(mounts.Fuse(what, d.dir + "/mnt"));
    // Mounting may touch the extent; what counts is what the recovery does.
    const std::string before = test::Sha256File(d.extent);
    std::string out, err;
    int rc = test::RunCommand({"timeout", "120", TAVRIN_CLI_PATH, "recover", "--json", "--to", d.dir + "/mnt/rec",
                               d.descriptor},
                              &out, &err);
    EXPECT_EQ(rc, 1) << err;
    EXPECT_NE(err.find("target refused"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(d.dir + "/mnt/rec"));
    EXPECT_EQ(test::Sha256File(d.extent), before) << "the extent changed";
  }
}

// An E01 chunk whose checksum fails is handed out by the library as zeros;
// the file over it must not come back "ok" but "damaged", with the chunk's
// bytes among its unread ranges, whether the scan met the chunk or only the
// recovery did.
TEST(ContainerFiles, AnE01ChunkWhoseChecksumFailsIsNeverWrittenAsData) {
  const std::string dir = test::TempDir("container-e01-checksum");
  std::string first;
  for (int i = 1; i <= 6; ++i) {
    const std::string name = "mbr-ext.E0" + std::to_string(i);
    fs::copy_file(test::Fixture("disk/" + name), dir + "/" + name);
    if (i == 1) first = dir + "/" + name;
  }
  // Logical partition 5 (NTFS) holds the deleted many-runs.bin, whose blocks
  // start with their own number; block 98 is stored once, in the fourth
  // segment (uncompressed), so one byte there spoils exactly one chunk.
  const std::string marker = "[c512-many block 00000098]";
  std::vector<uint8_t> seg = test::ReadFileBytes(dir + "/mbr-ext.E04");
  auto at = std::search(seg.begin(), seg.end(), marker.begin(), marker.end());
  ASSERT_NE(at, seg.end());
  const uint64_t pos = static_cast<uint64_t>(at - seg.begin()) + 100;
  // A scan kept before the chunk was spoilt reads no data when it is opened
  // again: there the chunk is met only while recovering.
  std::string out, err;
  const std::string kept = dir + "/kept.tavrin-scan";
  ASSERT_EQ(test::RunCommand({TAVRIN_CLI_PATH, "scan", "--partition", "5", "--save", kept, first}, &out, &err), 0)
      << err;
  test::PatchFile(dir + "/mbr-ext.E04", pos, {static_cast<uint8_t>(seg[pos] ^ 0xFF)});

  for (bool fromKept : {false, true}) {
    SCOPED_TRACE(fromKept ? "recover --from a scan kept before" : "recover");
    std::vector<std::string> argv{TAVRIN_CLI_PATH, "recover", "--json", "--to", dir + (fromKept ? "/kept" : "/out")};
    if (fromKept)
      argv.insert(argv.end(), {"--from", kept});
    else
      argv.insert(argv.end(), {"--partition", "5", first});
    int rc = test::RunCommand(argv, &out, &err);
    EXPECT_EQ(rc, 3) << err;
    test::Json report = test::ParseJson(out);
    bool seen = false;
    for (const test::Json& f : report["files"].arr) {
      if (f["name"].str == "many-runs.bin") {
        seen = true;
        // Written whole with the spoilt chunk's sectors as zeros, named as
        // such: never "ok".
        EXPECT_EQ(f["status"].str, "damaged") << out;
        EXPECT_EQ(f["state"].str, "damaged") << out;
        EXPECT_FALSE(f["unread"].arr.empty()) << "the spoilt chunk's bytes were not named unread";
      } else {
        EXPECT_EQ(f["status"].str, "ok") << f["path"].str;
      }
    }
    EXPECT_TRUE(seen) << out;
    // The file's unread chunk is no intact byte: the counts by state agree.
    EXPECT_EQ(report["states"]["intact"].U64(), report["files"].arr.size() - 1) << out;
    // The recovery meets the chunk while writing (a kept scan was made
    // before the chunk was spoilt). Either way it is a problem of the
    // result, with its position, in the output and in the report, and
    // neither calls the result complete.
    for (const test::Json& doc : {report, test::LoadJsonFile(report["report"]["json"].str)}) {
      EXPECT_FALSE(doc["complete"].b);
      bool named = false;
      for (const test::Json& p : doc["problems"].arr)
        named |= p["status"].str == "read error" && p["position"].num > 0 &&
                 (!fromKept || p["problem"].str.find("while recovering") != std::string::npos);
      EXPECT_TRUE(named) << "the spoilt chunk is not among the problems";
    }
  }
  int rc = test::RunCommand({TAVRIN_CLI_PATH, "recover", "--from", kept, "--to", dir + "/text"}, &out, &err);
  EXPECT_EQ(rc, 3);
  EXPECT_NE(out.find("met while recovering: the recovery is not complete"), std::string::npos) << out;
  EXPECT_NE(err.find("could not be read (met while recovering)"), std::string::npos) << err;
}

// A qcow2 image whose header claims 2^64 - 512 bytes while its one L1 entry
// maps 512 MiB: read as far as its tables map, with a warning, and the whole
// image's signature scan ends.
TEST(ContainerFiles, AQcow2ClaimingMoreThanItsTablesMapIsReadOnlyAsFarAsTheyMap) {
  const std::string image = test::FixtureCopy("disk/gpt-disk.qcow2", "claims-too-much.qcow2");
  test::PatchFile(image, 24, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0x00});
  std::string out, err;
  int rc = test::RunCommand({"timeout", "300", TAVRIN_CLI_PATH, "scan", "--partition", "0", "--json", image}, &out, &err);
  ASSERT_NE(rc, 124) << "the scan did not end";
  EXPECT_EQ(rc, 0) << err;
  EXPECT_NE(err.find("says it holds 18446744073709551104 bytes, but its tables map at most 536870912"),
            std::string::npos)
      << err;
  EXPECT_TRUE(test::ParseJson(out).Has("files")) << out;
}

}  // namespace
}  // namespace tavrin
