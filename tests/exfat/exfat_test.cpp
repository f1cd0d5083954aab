// The exFAT reader over a volume written through exfat-fuse, with sets
// deleted the way Windows leaves them, and over the reference images whose
// answer keys say what each holds. Damaged variants are patched private
// copies or overlays.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/fixtures.h"
#include "common/scan_helpers.h"
#include "app/scan_context.h"
#include "exfat/exfat_file_data.h"
#include "exfat/exfat_scan.h"
#include "exfat/exfat_volume.h"
#include "platform/byte_source.h"

namespace tavrin::test {
namespace {

// Opens the image as a byte source. A failed open is recorded as a test failure with its errno,
// and the empty handle is still handed back to the caller.
VolumeHandle OpenImage(const std::string& path) {
  int err = 0;
  auto src = FdByteSource::Open(path, &err);
  EXPECT_TRUE(src) << path << ": errno " << err;
  return src;
}

// Reads the answer key for exfat-tree.img from the source tree on every call. It lists the deleted
// files and folders with their sizes, first clusters, states and hashes.
Json Manifest() { return LoadJsonFile(std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/exfat/exfat-tree.manifest.json"); }

// Walks parent indices upward, putting each folder's name in front, until the parent is negative;
// the guard ends a parent loop after 100 steps. Example: folder 1 named "2" whose parent is folder
// 0 named "1", whose parent is -1, gives "1/2"; a negative folder gives "".
std::string FolderPath(const ExfatScanResult& r, int64_t folder) {
  std::string path;
  for (int guard = 0; folder >= 0 && guard < 100; ++guard) {
    path = r.folders[folder].name + (path.empty() ? "" : "/" + path);
    folder = r.folders[folder].parent;
  }
  return path;
}

// A file whose folder index is negative is keyed by its bare name, as "fat cleared.dat" is below.
std::string PathOf(const ExfatScanResult& r, const ExfatFile& f) {
  std::string dir = FolderPath(r, f.folder);
  return dir.empty() ? f.name : dir + "/" + f.name;
}

// The pointers point into r.files, so the map is only used while r lives. Two files with one path
// would leave just the last one in the map.
std::map<std::string, const ExfatFile*> FilesByPath(const ExfatScanResult& r) {
  std::map<std::string, const ExfatFile*> out;
  for (const ExfatFile& f : r.files) out[PathOf(r, f)] = &f;
  return out;
}

// The file's bytes through its FileData, or why they could not be had.
std::vector<uint8_t> ReadBack(const std::shared_ptr<ExfatVolume>& v, const ExfatFile& f, FileData::Open* open) {
  // Prepare gives the status and the size to read, and the buffer is dropped unless the status is
  // kOk. Read may return fewer bytes than asked, so the result is cut to what came back, and a
  // short read shows up in the callers as a size mismatch.
  ExfatFileData data(v, f);
  uint64_t size = 0;
  *open = data.Prepare(&size);
  std::vector<uint8_t> out(size);
  if (*open != FileData::Open::kOk) return {};
  size_t got = data.Read(0, out.data(), out.size());
  out.resize(got);
  return out;
}

TEST(ExfatImage, FindsTheManifestsDeletedFilesByteExact) {
  Json man = Manifest();
  auto v = std::make_shared<ExfatVolume>(OpenImage(Fixture("exfat/exfat-tree.img")));
  // The volume's geometry must match what the answer key records for the image.
  EXPECT_EQ(v->ClusterSize(), man["cluster_size"].U64());
  EXPECT_EQ(v->ClusterCount(), man["cluster_count"].U64());
  // The main boot region of the committed image is sound, so the backup region must not be needed.
  EXPECT_FALSE(v->UsedBackupBoot());
  ExfatScanResult r = ScanExfat(*v);
  // No set in the undamaged image fails its checksum; the damage tests below count up from this
  // zero.
  EXPECT_EQ(r.badChecksumSets, 0u);
  auto found = FilesByPath(r);

  std::set<std::string> expected;
  for (const Json& file : man["deleted_files"].arr) {
    const std::string path = file["path"].str;
    expected.insert(path);
    SCOPED_TRACE(path);
    // ASSERT stops at the first deleted file not found, since the lines below dereference the
    // lookup.
    ASSERT_EQ(found.count(path), 1u) << "not found";
    const ExfatFile& f = *found[path];
    EXPECT_EQ(f.size, file["size"].U64());
    EXPECT_EQ(f.firstCluster, file["first_cluster"].U64());
    EXPECT_EQ(f.noFatChain, file["no_fat_chain"].b);
    EXPECT_EQ(f.inDeletedFolder, file["in_deleted_dir"].b);
    // Files whose clusters later files took hold other bytes now.
    const bool intact = file["state"].str == "intact";
    // An intact file's first cluster is still free in the allocation bitmap.
    if (intact) EXPECT_FALSE(f.firstClusterInUse);
    EXPECT_NE(f.modified.LocalFiletime(), 0u);
    // A set marked no-FAT-chain is read as one run. A fragmented file with a chain must be read
    // through its FAT chain. A contiguous one with a chain may be read either way and is not
    // checked.
    if (f.noFatChain) {
      EXPECT_EQ(f.read, ExfatFile::Read::kNoFatChain);
    } else if (!file["contiguous"].b) {
      EXPECT_EQ(f.read, ExfatFile::Read::kFatChain) << "a fragmented file's kept chain is followed";
    }
    FileData::Open open;
    auto bytes = ReadBack(v, f, &open);
    // A file that is not intact is checked only for its reused first cluster and for being
    // refused; its bytes are not compared.
    if (!intact) {
      // Its first cluster is another file's now (the fixture reuses from the start).
      EXPECT_TRUE(f.firstClusterInUse);
      EXPECT_EQ(open, FileData::Open::kReused);
      continue;
    }
    EXPECT_EQ(open, FileData::Open::kOk);
    EXPECT_EQ(bytes.size(), file["size"].U64());
    // The hash covers all the bytes read back, so a wrong cluster anywhere in the file changes it.
    EXPECT_EQ(Sha256(bytes.data(), bytes.size()), file["sha256"].str);
  }
  std::set<std::string> got;
  for (auto& [path, f] : found) got.insert(path);
  // Comparing whole sets catches extra entries as well: a live file listed as deleted would be in
  // got but not in expected.
  EXPECT_EQ(got, expected) << "live files listed, or deleted ones missing";

  std::set<std::string> deletedDirs;
  // Each folder marked deleted becomes a path, which is compared with the key's deleted_dirs.
  for (size_t i = 0; i < r.folders.size(); ++i)
    if (r.folders[i].deleted) deletedDirs.insert(FolderPath(r, int64_t(i)));
  std::set<std::string> wantDirs;
  for (const Json& d : man["deleted_dirs"].arr) wantDirs.insert(d.str);
  EXPECT_EQ(deletedDirs, wantDirs);
}

// The state of what a reader takes (the kept chain, else the run from the
// first cluster) against the allocation bitmap, and the first cluster's
// offset from the volume's start.
TEST(ExfatImage, EveryDeletedFileHasTheStateOfItsClustersInTheBitmap) {
  // Runs the full scan with drive letter 'X' in deleted mode, then finds each file by its first
  // byte and size rather than by its path.
  const Json man = Manifest();
  const auto& files = ScanImage(Fixture("exfat/exfat-tree.img"), 'X', kModeDeleted).Files();
  std::set<std::string> states;
  for (const Json& file : man["deleted_files"].arr) {
    SCOPED_TRACE(file["path"].str);
    states.insert(file["state"].str);
    const FoundFile* found = FileAtByte(files, FileKind::kExfat, file["first_byte"].U64(), file["size"].U64());
    ASSERT_NE(found, nullptr) << "no file listed at byte " << file["first_byte"].U64();
    EXPECT_STREQ(FileStateName(found->state), file["state"].str.c_str());
  }
  // The image must hold all three states, or the loop above would leave some state unchecked.
  EXPECT_EQ(states, (std::set<std::string>{"intact", "partly overwritten", "overwritten"}));
  // Clears the scan kept by ScanImage once files, which refers into it, is no longer read.
  ResetLastScan();
}

TEST(ExfatImage, ContiguousReadWhenTheChainIsGone) {
  auto v = std::make_shared<ExfatVolume>(OpenImage(Fixture("exfat/exfat-tree.img")));
  auto r = ScanExfat(*v);
  auto found = FilesByPath(r);
  // "fat cleared.dat" has its no-FAT-chain flag off, yet its chain is gone, so the reader falls
  // back to the contiguous run from its first cluster.
  ASSERT_EQ(found.count("fat cleared.dat"), 1u);
  EXPECT_FALSE(found["fat cleared.dat"]->noFatChain);
  EXPECT_EQ(found["fat cleared.dat"]->read, ExfatFile::Read::kContiguous);
}

TEST(ExfatImage, FreeClustersComeFromTheBitmap) {
  Json man = Manifest();
  auto v = std::make_shared<ExfatVolume>(OpenImage(Fixture("exfat/exfat-tree.img")));
  CExfatVolumeAccess access(v);
  // Clusters 0 and 1 come before the heap's numbering, which starts at 2, and ClusterCount()+2 is
  // one past the last cluster. Each of these reports used, as the root's cluster does.
  EXPECT_TRUE(access.IsClusterUsed(0));
  EXPECT_TRUE(access.IsClusterUsed(1));
  EXPECT_TRUE(access.IsClusterUsed(v->RootCluster()));
  EXPECT_TRUE(access.IsClusterUsed(v->ClusterCount() + 2));
  auto r = ScanExfat(*v);
  // For every found file, the scan's firstClusterInUse flag must equal the bitmap query.
  for (const ExfatFile& f : r.files) EXPECT_EQ(access.IsClusterUsed(f.firstCluster), f.firstClusterInUse) << f.name;
  // A free cluster reads back as the bytes at its place in the heap.
  const ExfatFile& any = r.files.front();
  // front() needs at least one file, which the key's deleted files provide. ReadClusters takes a
  // first and a last cluster, here the same one.
  std::vector<uint8_t> a(v->ClusterSize()), b(v->ClusterSize());
  ASSERT_TRUE(access.ReadClusters(any.firstCluster, any.firstCluster, a.data()));
  // ReadContiguous from offset 0 of that cluster must give the same bytes, whether the cluster is
  // free or not.
  ASSERT_EQ(v->ReadContiguous(any.firstCluster, 0, b.data(), b.size()), int64_t(b.size()));
  EXPECT_EQ(a, b);
}

// ---------------------------------------------------------------- damage

uint64_t SetOffsetOf(const std::string& img, const std::string& name) {
  // The file entry of the deleted set whose first name entry starts with name.
  auto bytes = ReadFileBytes(img);
  // Scans in 32-byte steps for three entries in a row with type bytes 0x05, 0x40 and 0x41: the
  // file, stream and name entry types with the in-use bit 0x80 cleared. The name is widened byte
  // by byte, so only ASCII names match. At most 15 characters, one name entry's worth, are
  // compared as UTF-16LE from byte 66, which is the name entry's byte 2. With no match, the test
  // fails and 0 is returned.
  std::u16string u(name.begin(), name.end());
  for (uint64_t off = 0; off + 96 <= bytes.size(); off += 32) {
    if (bytes[off] != 0x05 || bytes[off + 32] != 0x40 || bytes[off + 64] != 0x41) continue;
    bool match = true;
    for (size_t i = 0; i < u.size() && i < 15; ++i)
      if (bytes[off + 66 + 2 * i] != uint8_t(u[i]) || bytes[off + 67 + 2 * i] != 0) match = false;
    if (match) return off;
  }
  ADD_FAILURE() << "no deleted set " << name;
  return 0;
}

TEST(ExfatDamaged, SetWhoseChecksumFailsIsPassedOverAndCounted) {
  std::string img = FixtureCopy("exfat/exfat-tree.img", "exfat-badsum.img");
  uint64_t off = SetOffsetOf(img, "win deleted.bin");
  // Changes the first name character from 'w' to 'W'. The set checksum covers the name, so it no
  // longer matches.
  PatchFile(img, off + 64 + 2, {'W'});
  auto v = std::make_shared<ExfatVolume>(OpenImage(img));
  auto r = ScanExfat(*v);
  // The set is passed over under either spelling and counted once, and the file count falls by
  // exactly one.
  EXPECT_EQ(r.badChecksumSets, 1u);
  auto found = FilesByPath(r);
  EXPECT_EQ(found.count("win deleted.bin"), 0u);
  EXPECT_EQ(found.count("Win deleted.bin"), 0u);
  EXPECT_EQ(found.size(), Manifest()["deleted_files"].arr.size() - 1);
}

TEST(ExfatDamaged, MainBootRegionDamagedUsesTheBackup) {
  std::string img = FixtureCopy("exfat/exfat-tree.img", "exfat-badboot.img");
  PatchFile(img, 300, {0xAA, 0xAA, 0xAA});  // boot code: only the checksum notices
  auto v = std::make_shared<ExfatVolume>(OpenImage(img));
  // The main region now fails its checksum, so the volume opens from the backup region at sector
  // 12 and still finds every deleted file.
  EXPECT_TRUE(v->UsedBackupBoot());
  EXPECT_EQ(ScanExfat(*v).files.size(), Manifest()["deleted_files"].arr.size());

  // Both regions damaged: no volume.
  PatchFile(img, 12 * 512 + 3, {'X'});
  // Byte 3 of the backup boot sector is changed as well, so neither region passes and the
  // constructor throws.
  EXPECT_THROW(ExfatVolume(OpenImage(img)), VolumeOpenError);
}

TEST(ExfatDamaged, BootFieldsThatCannotBeUsed) {
  struct Case {
    const char* name;
    uint64_t offset;
    std::vector<uint8_t> bytes;
  };
  // Each case writes one boot field: a sector shift of 20, a heap start past the image's end, a
  // root cluster of 0xFFFFFFFF, or a FAT length of 0. Each one must stop the volume from opening.
  const Case cases[] = {
      {"sector shift 20", 108, {20}},
      {"cluster heap past the end", 88, {0xFF, 0xFF, 0xFF, 0x0F}},
      {"root cluster off the heap", 96, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"no FAT", 84, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string img = FixtureCopy("exfat/exfat-tree.img", "exfat-field.img");
    // The same change in both regions, so neither passes on its own merits;
    // checksums recomputed so that the field itself is what is judged.
    for (uint64_t region : {0ull, 12ull * 512}) {
      PatchFile(img, region + c.offset, c.bytes);
      // The image is read again after the patch, so the checksum below covers the new field.
      auto bytes = ReadFileBytes(img);
      uint32_t sum = 0;
      // Computes the exFAT boot checksum over the region's first 11 sectors: rotate right by one
      // bit, then add the byte. Bytes 106, 107 and 112 are skipped, so they may change without
      // changing the sum.
      for (uint64_t i = 0; i < 11 * 512; ++i) {
        if (i == 106 || i == 107 || i == 112) continue;
        sum = ((sum & 1) ? 0x80000000u : 0u) + (sum >> 1) + bytes[region + i];
      }
      std::vector<uint8_t> sector;
      // The checksum sector is the 32-bit sum repeated 128 times, little-endian, filling all 512
      // bytes of the region's sector 11.
      for (int k = 0; k < 128; ++k)
        for (int b = 0; b < 4; ++b) sector.push_back(uint8_t(sum >> (8 * b)));
      PatchFile(img, region + 11 * 512, sector);
    }
    // Since both checksums pass, only the field's own check can reject the volume.
    EXPECT_THROW(ExfatVolume(OpenImage(img)), VolumeOpenError);
  }
}

// The committed image with bytes overwritten, without copying it.
class OverlaySource : public ByteSource {
 public:
  // Holds the base source and a map from byte offset to replacement byte; the base image is never
  // written.
  OverlaySource(VolumeHandle base, std::map<uint64_t, uint8_t> patch) : m_base(std::move(base)), m_patch(std::move(patch)) {}
  int64_t ReadAt(uint64_t off, void* buf, size_t len) override {
    // Reads the base first. A failed or empty read is returned untouched, with no patch applied.
    int64_t n = m_base->ReadAt(off, buf, len);
    if (n <= 0) return n;
    // lower_bound finds the first patched offset at or after off, and each patched offset below
    // off+n is written into buf at its place. Example: off 1000, n 512 and a patch at 1200 set
    // buf[200].
    for (auto it = m_patch.lower_bound(off); it != m_patch.end() && it->first < off + uint64_t(n); ++it)
      static_cast<uint8_t*>(buf)[it->first - off] = it->second;
    return n;
  }
  // Size comes from the base, while the sector size is fixed at 512.
  uint64_t Size() const override { return m_base->Size(); }
  uint32_t SectorSize() const override { return 512; }
  std::string Describe() const override { return "<overlay>"; }

 private:
  VolumeHandle m_base;
  std::map<uint64_t, uint8_t> m_patch;
};

// Seeded damage to the directories, the FAT and the bitmap: the walk and the
// read-back stay within bounds and end.
TEST(ExfatDamaged, SeededDamageToDirectoriesFatAndBitmap) {
  const std::string img = Fixture("exfat/exfat-tree.img");
  VolumeHandle base = OpenImage(img);
  auto clean = std::make_shared<ExfatVolume>(base);
  const uint64_t heap = clean->HeapOffset();
  const uint64_t cs = clean->ClusterSize();
  // Uses a fixed seed and an xorshift step, so every run damages the same bytes in the same order
  // and a failing round can be found again by its number.
  uint64_t rng = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng;
  };
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    std::map<uint64_t, uint8_t> patch;
    // Each round changes between 1 and 60 bytes.
    int count = 1 + int(next() % 60);
    // One change in four lands in the 1024 bytes from sector 128, and the rest in the heap's first
    // 64 clusters. A second change to the same offset replaces the first.
    for (int k = 0; k < count; ++k) {
      // The first 64 clusters hold the bitmap, the up-case table, the
      // directories and the files; the FAT sits before the heap.
      uint64_t off = (next() % 4 == 0) ? 128 * 512 + next() % 1024 : heap + next() % (64 * cs);
      patch[off] = uint8_t(next());
    }
    std::shared_ptr<ExfatVolume> v;
    // Damage may stop the volume from opening at all; such a round is skipped.
    try {
      v = std::make_shared<ExfatVolume>(std::make_shared<OverlaySource>(base, std::move(patch)));
    } catch (const VolumeOpenError&) {
      continue;
    }
    auto r = ScanExfat(*v);
    for (const ExfatFile& f : r.files) {
      ExfatFileData data(v, f);
      uint64_t size = 0;
      // Files whose data cannot be prepared are skipped. The rest are read from offset 0 into a
      // buffer capped at 1 MiB, and the read must never report more bytes than asked.
      if (data.Prepare(&size) != FileData::Open::kOk) continue;
      std::vector<uint8_t> buf(std::min<uint64_t>(size, 1 << 20));
      EXPECT_LE(data.Read(0, buf.data(), buf.size()), buf.size());
    }
  }
}

// ---------------------------------------------------------------- reference images

std::string Ref(const std::string& name) { return RefImage("dfir_ntfs-exfat/" + name + ".raw.gz"); }

TEST(ExfatReference, WindowsVolumeWhoseDeletedClustersWereReused) {
  // The four deleted files expected below all had their clusters taken by later files.
  auto v = std::make_shared<ExfatVolume>(OpenImage(Ref("exfat_win")));
  auto r = ScanExfat(*v);
  std::set<std::string> names;
  for (const ExfatFile& f : r.files) names.insert(PathOf(r, f));
  EXPECT_EQ(names, (std::set<std::string>{"1.bin", "333.bin", "555.bin", "Текстовый документ.txt"}));
  std::set<std::string> dirs;
  for (size_t i = 0; i < r.folders.size(); ++i)
    if (r.folders[i].deleted) dirs.insert(FolderPath(r, int64_t(i)));
  EXPECT_EQ(dirs, (std::set<std::string>{"0"}));
  for (const ExfatFile& f : r.files) {
    SCOPED_TRACE(f.name);
    int minutes = 0;
    ASSERT_TRUE(f.modified.UtcOffsetMinutes(&minutes));
    // Every modified time carries a UTC offset, 180 minutes for each file here.
    EXPECT_EQ(minutes, 180);
    FileData::Open open;
    // Empty files have no cluster that could be reused, so they open as kOk; every other file must
    // be refused as kReused.
    ReadBack(v, f, &open);
    // Their clusters hold other files now: nothing is offered as recovered.
    EXPECT_EQ(open, f.size ? FileData::Open::kReused : FileData::Open::kOk);
  }
}

TEST(ExfatReference, DamagedMainBootRegionAndADeletedTree) {
  // This image's main boot region is damaged, so the backup region is used, and the serial number
  // is read from it.
  auto v = std::make_shared<ExfatVolume>(OpenImage(Ref("win_exfat_7")));
  EXPECT_TRUE(v->UsedBackupBoot());
  EXPECT_EQ(v->Serial(), 0x947889E1u);
  auto r = ScanExfat(*v);
  std::set<std::string> dirs;
  for (size_t i = 0; i < r.folders.size(); ++i)
    if (r.folders[i].deleted) dirs.insert(FolderPath(r, int64_t(i)));
  // Three deleted folders, two of them inside the first.
  EXPECT_EQ(dirs, (std::set<std::string>{"1", "1/2", "1/3"}));
  // The tree holds one deleted file. It is empty, and its time carries a 345-minute offset.
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].name, "Новый текстовый документ.txt");
  EXPECT_EQ(r.files[0].size, 0u);
  int minutes = 0;
  ASSERT_TRUE(r.files[0].modified.UtcOffsetMinutes(&minutes));
  EXPECT_EQ(minutes, 345);
}

TEST(ExfatReference, EncryptedVolumeWithChecksumFailures) {
  auto v = std::make_shared<ExfatVolume>(OpenImage(Ref("exfat_encrypted")));
  auto r = ScanExfat(*v);
  // 26 deleted sets: 11 fail their checksum even with the in-use bits set.
  EXPECT_EQ(r.files.size(), 15u);
  EXPECT_EQ(r.badChecksumSets, 11u);
  // 249 'a's plus ".PFILE" make a 255-character name, which fills 17 name entries of 15
  // characters.
  const std::string pfile = std::string(249, 'a') + ".PFILE";
  auto found = FilesByPath(r);
  ASSERT_EQ(found.count(pfile), 1u);
  const ExfatFile& f = *found[pfile];
  EXPECT_EQ(f.size, 4112u);
  EXPECT_EQ(f.read, ExfatFile::Read::kFatChain);  // 29 -> 34, both free
  FileData::Open open;
  auto bytes = ReadBack(v, f, &open);
  // Clusters 29 and 34 are both free, so the chain is followed and the 4112 bytes read back as
  // zeros.
  EXPECT_EQ(open, FileData::Open::kOk);
  EXPECT_EQ(bytes, std::vector<uint8_t>(4112, 0));
  // The replaced originals: their first clusters belong to the new files.
  for (const char* n : {"1.bin", "3.bin", "31.bin"}) {
    SCOPED_TRACE(n);
    // Each must be found under encrypted_dir and refused as kReused.
    ASSERT_EQ(found.count(std::string("encrypted_dir/") + n), 1u);
    ReadBack(v, *found[std::string("encrypted_dir/") + n], &open);
    EXPECT_EQ(open, FileData::Open::kReused);
  }
}

TEST(ExfatReference, FolderDeletedWhileOpenWith400Files) {
  // One deleted folder held 400 empty files. All are found, none has a size, and every path is
  // distinct.
  auto v = std::make_shared<ExfatVolume>(OpenImage(Ref("exfat_orphan")));
  auto r = ScanExfat(*v);
  ASSERT_EQ(r.files.size(), 400u);
  std::set<std::string> names;
  for (const ExfatFile& f : r.files) {
    names.insert(PathOf(r, f));
    EXPECT_EQ(f.size, 0u);
  }
  EXPECT_EQ(names.count("test/1.txt"), 1u);
  EXPECT_EQ(names.count("test/400.txt"), 1u);
  EXPECT_EQ(names.size(), 400u);
}

// A window of another source, for a volume inside a partition.
class SliceSource : public ByteSource {
 public:
  // Offset is where the volume starts inside the base source. It must not exceed the base's size,
  // or Size() would wrap.
  SliceSource(VolumeHandle base, uint64_t offset) : m_base(std::move(base)), m_offset(offset) {}
  int64_t ReadAt(uint64_t off, void* buf, size_t len) override {
    // A read at or past the window's end returns 0, and other reads are clamped to the window.
    // Example: base 10000, offset 1024, Size 8976. A read of 100 at 8900 is cut to 76 bytes from
    // base offset 9924.
    if (off >= Size()) return 0;
    return m_base->ReadAt(m_offset + off, buf, std::min<uint64_t>(len, Size() - off));
  }
  uint64_t Size() const override { return m_base->Size() - m_offset; }
  uint32_t SectorSize() const override { return 512; }
  std::string Describe() const override { return "<slice>"; }

 private:
  VolumeHandle m_base;
  uint64_t m_offset;
};

TEST(ExfatReference, PartitionWithNothingDeletedAndAWrappedNameLength) {
  VolumeHandle disk = OpenImage(Ref("exfat_lin_part"));
  // The whole disk does not start with an exFAT boot sector, so opening it directly throws; the
  // volume starts at sector 2048.
  EXPECT_THROW(ExfatVolume{disk}, VolumeOpenError);
  auto v = std::make_shared<ExfatVolume>(std::make_shared<SliceSource>(disk, 2048 * 512));
  // The label fills 15 characters.
  EXPECT_EQ(v->Label(), "1234567890abcde");
  EXPECT_EQ(v->ClusterCount(), 0x3EE0u);
  auto r = ScanExfat(*v);
  // Nothing on this volume was deleted: there are no files, and no folder is marked deleted.
  EXPECT_TRUE(r.files.empty());
  for (const ExfatFolder& f : r.folders) EXPECT_FALSE(f.deleted) << f.name;
}

// ---------------------------------------------------------------- end to end

TEST(ExfatCli, ScanListsTheDeletedFilesAtTheirPaths) {
  std::string out, err;
  // Runs the command-line tool with JSON output. Exit code 0 is required, and stderr is shown on
  // failure.
  ASSERT_EQ(RunCommand({TAVRIN_CLI_PATH, "scan", "--json", Fixture("exfat/exfat-tree.img")}, &out, &err), 0) << err;
  Json j = ParseJson(out);
  EXPECT_EQ(j["filesystem"].str, "exFAT");
  std::set<std::string> paths;
  // Only entries of kind exfat are taken, so other found items do not count.
  for (const Json& f : j["files"].arr)
    if (f["kind"].str == "exfat") paths.insert(f["path"].str);
  const Json man = Manifest();
  // Each manifest path must appear under the tool's "删除的文件/" prefix, and no other exFAT path may
  // be listed.
  for (const Json& file : man["deleted_files"].arr)
    EXPECT_EQ(paths.count("删除的文件/" + file["path"].str), 1u) << file["path"].str;
  EXPECT_EQ(paths.size(), man["deleted_files"].arr.size());
}

// The files whose clusters exfatgen.py gave to reuser.bin name it.
TEST(ExfatCli, OverwrittenFilesNameTheLiveFileThatTookTheirClusters) {
  std::string out, err;
  // Plain text output has one line per file: the path, then an optional note.
  ASSERT_EQ(RunCommand({TAVRIN_CLI_PATH, "scan", Fixture("exfat/exfat-tree.img")}, &out, &err), 0) << err;
  const Json man = Manifest();
  size_t named = 0;
  for (const Json& file : man["deleted_files"].arr) {
    const std::string line = "删除的文件/" + file["path"].str;
    const size_t at = out.find(line);
    ASSERT_NE(at, std::string::npos) << line;
    // Takes the text from the end of the path to the end of its line. With no newline, find gives
    // npos and substr takes the rest of the output.
    const std::string rest = out.substr(at + line.size(), out.find('\n', at) - at - line.size());
    const bool reused = file["state"].str == "overwritten" || file["state"].str == "partly overwritten";
    // Overwritten and partly overwritten files must end with the note naming reuser.bin; intact
    // ones have nothing after the path.
    EXPECT_EQ(rest, reused ? "  (overwritten by \\reuser.bin)" : "") << line;
    named += reused;
  }
  // Exactly two such files must carry the note.
  EXPECT_EQ(named, 2u);
}

TEST(ExfatCli, RecoverWritesEveryIntactDeletedFileByteExact) {
  const std::string to = TempDir("exfat-cli-recover");
  const std::string img = Fixture("exfat/exfat-tree.img");
  // Hashes the image before recovery, so any write to it is caught at the end.
  const std::string before = Sha256File(img);
  std::string out, err;
  // Incomplete: the files whose first cluster another file took are refused.
  ASSERT_EQ(RunCommand({TAVRIN_CLI_PATH, "recover", "--json", "--to", to, img}, &out, &err), 3) << err;
  Json j = ParseJson(out);
  std::map<std::string, const Json*> byTree;
  // Results are keyed by treePath, the same prefixed path that the scan lists.
  for (const Json& f : j["files"].arr) byTree[f["treePath"].str] = &f;
  const Json man = Manifest();
  for (const Json& file : man["deleted_files"].arr) {
    const Json* got = byTree["删除的文件/" + file["path"].str];
    ASSERT_NE(got, nullptr) << file["path"].str;
    if (file["state"].str == "intact") {
      // Intact files must be written with the key's hash; the rest must be reported as "cluster
      // reused".
      EXPECT_EQ((*got)["sha256"].str, file["sha256"].str) << file["path"].str;
    } else {
      EXPECT_EQ((*got)["status"].str, "cluster reused") << file["path"].str;
    }
  }
  EXPECT_EQ(Sha256File(img), before) << "the scanned image changed";
}

}  // namespace
}  // namespace tavrin::test
