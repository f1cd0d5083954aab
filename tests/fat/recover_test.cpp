// tavrin-cli recover over small FAT images: the names written on disk, the
// report's header, the done line, and entries that are not files.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include <jpeglib.h>
#include <zlib.h>

#include "app/result_tree.h"
#include "common/fixtures.h"
#include "fat/fat_test_util.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Recovering fat12.img: 8.3-only names land on disk as the names they stand
// for, the report names the volume by its label, and the last line counts
// the files written.
TEST(FatRecover, NamesOnDiskReportLabelAndDoneLine) {
  const std::string img = Fixture("fat/fat12.img");
  const std::string to = TempDir("fat-recover-names");
  std::string out, err;
  ASSERT_EQ(RunCommand({TAVRIN_CLI_PATH, "recover", "--letter", "F", "--to", to, img}, &out, &err), 0) << err << out;
  const std::string base = to + "/F盘恢复的文件/删除的文件/";
  Json man = LoadJsonFile(std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/fat/fat12.manifest.json");
  for (const Json& file : man["deleted_files"].arr) {
    const std::string path = base + file["written_path"].str;
    EXPECT_TRUE(fs::is_regular_file(path)) << path;
    EXPECT_EQ(Sha256File(path), file["sha256"].str) << path;
  }
  Json report = LoadJsonFile(to + "/F盘恢复的文件/恢复报告.json");
  EXPECT_EQ(report["volumeLabel"].str, "FAT12");
  const size_t n = report["files"].arr.size();
  EXPECT_NE(out.find("\n" + std::to_string(n) + " files written: "), std::string::npos) << out;
}

// A deleted long-name slot whose attribute byte was cleared: not a file of
// 4 GiB named by two characters of the long name, and the recovery of the
// rest is whole.
TEST(FatRecover, ClearedLongNameSlotIsNoFile) {
  const std::string img = FixtureCopy("fat/fat12.img", "fat12-cleared-slot.img");
  std::vector<uint8_t> bytes = ReadAll(img);
  // The root region: 1 reserved sector, two FATs of 9 sectors, 224 entries.
  const size_t root = 19 * 512;
  size_t cleared = 0;
  for (size_t e = root; e < root + 224 * 32; e += 32)
    if (bytes[e] == 0xE5 && bytes[e + 11] == 0x0F) {
      bytes[e + 11] = 0;
      ++cleared;
    }
  ASSERT_GT(cleared, 0u);
  WriteAll(img, bytes);
  const std::string to = TempDir("fat-recover-cleared");
  std::string out, err;
  EXPECT_EQ(RunCommand({TAVRIN_CLI_PATH, "scan", "--json", img}, &out, &err), 0) << err;
  Json scan = ParseJson(out);
  for (const Json& f : scan["files"].arr) EXPECT_LT(f["size"].U64(), 1u << 20) << f["path"].str;
  EXPECT_EQ(RunCommand({TAVRIN_CLI_PATH, "recover", "--to", to, img}, &out, &err), 0) << out << err;
}

// A small JPEG of varied content (about 10 KiB).
std::vector<uint8_t> MakeJpeg() {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = 96;
  c.image_height = 96;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(96 * 3);
  uint32_t seed = 7;
  while (c.next_scanline < c.image_height) {
    for (auto& b : row) b = uint8_t((seed = seed * 1103515245 + 12345) >> 24);
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  std::vector<uint8_t> out(mem, mem + size);
  jpeg_destroy_compress(&c);
  free(mem);
  return out;
}

// A PNG whose chunks carry correct CRCs (about 3 KiB: the IDAT need not
// inflate for the CRC check).
std::vector<uint8_t> MakePng() {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  auto chunk = [&](const char* type, const std::vector<uint8_t>& body) {
    const uint32_t len = uint32_t(body.size());
    for (int i = 3; i >= 0; --i) out.push_back(uint8_t(len >> (8 * i)));
    const size_t typeAt = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    const uLong crc = crc32(0, out.data() + typeAt, uInt(4 + body.size()));
    for (int i = 3; i >= 0; --i) out.push_back(uint8_t(crc >> (8 * i)));
  };
  chunk("IHDR", {0, 0, 0, 32, 0, 0, 0, 32, 8, 2, 0, 0, 0});
  std::vector<uint8_t> idat(3000);
  for (size_t i = 0; i < idat.size(); ++i) idat[i] = uint8_t(i * 13 + 1);
  chunk("IDAT", idat);
  chunk("IEND", {});
  return out;
}

// A ZIP of deflated members (about 6 KiB), each with its CRC; with
// [Content_Types].xml first it is an Office Open XML package.
std::vector<uint8_t> MakeZip(bool openXml) {
  std::vector<uint8_t> out, central;
  auto put16 = [](std::vector<uint8_t>& v, uint32_t x) { v.push_back(uint8_t(x)); v.push_back(uint8_t(x >> 8)); };
  auto put32 = [&](std::vector<uint8_t>& v, uint32_t x) { put16(v, x & 0xFFFF); put16(v, x >> 16); };
  uint16_t count = 0;
  auto member = [&](const std::string& name, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> packed(compressBound(uLong(body.size())));
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    z.next_in = const_cast<uint8_t*>(body.data());
    z.avail_in = uInt(body.size());
    z.next_out = packed.data();
    z.avail_out = uInt(packed.size());
    deflate(&z, Z_FINISH);
    packed.resize(z.total_out);
    deflateEnd(&z);
    const uint32_t crc = uint32_t(crc32(0, body.data(), uInt(body.size())));
    const uint32_t local = uint32_t(out.size());
    put32(out, 0x04034B50); put16(out, 20); put16(out, 0); put16(out, 8); put32(out, 0);
    put32(out, crc); put32(out, uint32_t(packed.size())); put32(out, uint32_t(body.size()));
    put16(out, uint32_t(name.size())); put16(out, 0);
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), packed.begin(), packed.end());
    put32(central, 0x02014B50); put16(central, 20); put16(central, 20); put16(central, 0); put16(central, 8);
    put32(central, 0); put32(central, crc); put32(central, uint32_t(packed.size()));
    put32(central, uint32_t(body.size())); put16(central, uint32_t(name.size()));
    for (int i = 0; i < 4; ++i) put16(central, 0);
    put32(central, 0); put32(central, local);
    central.insert(central.end(), name.begin(), name.end());
    ++count;
  };
  if (openXml) {
    const std::string types = "<?xml version=\"1.0\"?><Types/>";
    member("[Content_Types].xml", std::vector<uint8_t>(types.begin(), types.end()));
  }
  std::vector<uint8_t> body(6000);
  uint32_t seed = 3;
  for (auto& b : body) b = uint8_t((seed = seed * 1103515245 + 12345) >> 24);
  member(openXml ? "word/document.xml" : "data.bin", body);
  const uint32_t cdAt = uint32_t(out.size());
  out.insert(out.end(), central.begin(), central.end());
  put32(out, 0x06054B50); put16(out, 0); put16(out, 0); put16(out, count); put16(out, count);
  put32(out, uint32_t(central.size())); put32(out, cdAt); put16(out, 0);
  return out;
}

// Two deleted files of each kind that checks itself, read as runs from their first clusters:
// one whole, one whose run holds foreign bytes in its middle. The second
// fails its own check (the JPEG does not decode, a PNG chunk or ZIP member
// CRC does not match) and is written "damaged"; the done line counts it
// among the files written.
TEST(FatRecover, DeletedFileWhoseRunFailsItsOwnCheckIsDamaged) {
  struct Kind {
    const char* ext;
    std::vector<uint8_t> bytes;
  };
  const Kind kinds[] = {{"JPG", MakeJpeg()}, {"PNG", MakePng()}, {"ZIP", MakeZip(false)}, {"DOC", MakeZip(true)}};
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.ext);
    MemFat fat(128);
    const uint32_t clusters = uint32_t((k.bytes.size() + 511) / 512);
    ASSERT_GT(clusters, 3u);
    ASSERT_LT(clusters, 40u);
    for (uint32_t at : {10u, 60u})
      for (uint32_t i = 0; i < clusters; ++i)
        std::memcpy(fat.Cluster(at + i), k.bytes.data() + i * 512, std::min<size_t>(512, k.bytes.size() - i * 512));
    for (uint32_t i = 0; i < 512; ++i) fat.Cluster(62)[i] = uint8_t(i * 37 + 11);  // foreign bytes
    fat.Put(2, 0, Deleted(MakeEntry(std::string("PHOTO   ") + k.ext, 0x20, 10, uint32_t(k.bytes.size()))));
    fat.Put(2, 1, Deleted(MakeEntry(std::string("SHOT    ") + k.ext, 0x20, 60, uint32_t(k.bytes.size()))));
    // What a probe needs to call the volume FAT32: media byte, size, type name.
    fat.bytes[21] = 0xF8;
    Put32(&fat.bytes[32], uint32_t(fat.bytes.size() / 512));
    fat.bytes[66] = 0x29;
    std::memcpy(&fat.bytes[82], "FAT32   ", 8);
    const std::string dir = TempDir(std::string("fat-recover-") + k.ext);
    const std::string img = dir + "/pictures.img";
    WriteAll(img, fat.bytes);
    std::string out, err;
    EXPECT_EQ(RunCommand({TAVRIN_CLI_PATH, "recover", "--json", "--to", dir + "/json", img}, &out, &err), 3)
        << err << out;
    Json doc = ParseJson(out);
    std::map<std::string, std::string> status;
    for (const Json& f : doc["files"].arr) status[f["treePath"].str] = f["status"].str;
    EXPECT_EQ(status[std::string("删除的文件/#HOTO.") + k.ext], "ok");
    EXPECT_EQ(status[std::string("删除的文件/#HOT.") + k.ext], "damaged");
    EXPECT_EQ(RunCommand({TAVRIN_CLI_PATH, "recover", "--to", dir + "/text", img}, &out, &err), 3) << err;
    EXPECT_NE(out.find(" of them damaged"), std::string::npos) << out;
  }
}

// A deleted file whose run reaches the middle of a live file's fragmented
// chain names that live file, by its path, not a deleted one.
TEST(FatRecover, PartlyOverwrittenFileNamesTheLiveFileWhoseChainTookItsClusters) {
  MemFat fat(128);
  fat.SetFat(3, 0x0FFFFFFF);
  fat.Put(2, 0, MakeEntry("DOCS       ", 0x10, 3, 0));
  fat.PutDots(3, 0);
  // LIVE.BIN: clusters 40, 20, 41; OLD.BIN was read from 18 to 21.
  fat.Put(3, 2, MakeEntry("LIVE    BIN", 0x20, 40, 1536));
  fat.SetFat(40, 20);
  fat.SetFat(20, 41);
  fat.SetFat(41, 0x0FFFFFFF);
  fat.Put(2, 1, Deleted(MakeEntry("OLD     BIN", 0x20, 18, 2048)));
  fat.bytes[21] = 0xF8;
  Put32(&fat.bytes[32], uint32_t(fat.bytes.size() / 512));
  fat.bytes[66] = 0x29;
  std::memcpy(&fat.bytes[82], "FAT32   ", 8);
  const std::string dir = TempDir("fat-live-owner");
  WriteAll(dir + "/owner.img", fat.bytes);
  std::string out, err;
  ASSERT_EQ(RunCommand({TAVRIN_CLI_PATH, "scan", dir + "/owner.img"}, &out, &err), 0) << err;
  EXPECT_NE(out.find("partly overwritten  删除的文件/#LD.BIN  (overwritten by \\DOCS\\LIVE.BIN)"), std::string::npos)
      << out;
}

// FAT32 formatted again as FAT32: the old root had grown past its first
// cluster (which the format rewrote), and its later clusters name the top
// folders, each met by the scan before or after the folders it names. Every
// folder the later clusters still name comes back under the found files by
// its name, with its file; none is left a made-up "dirN".
TEST(FatFormatted, TopFoldersNamedByTheOldRootsLaterClustersKeepTheirNames) {
  std::string out, err;
  if (RunCommand({"/bin/sh", "-c", "command -v mkfs.fat && command -v mmd"}, &out) != 0)
    GTEST_SKIP() << "mkfs.fat or mtools missing";
  const std::string dir = TempDir("fat32-reformatted-root");
  const std::string img = dir + "/root.img";
  { std::ofstream(img, std::ios::binary); }
  fs::resize_file(img, 34ull << 20);
  // 512-byte clusters: the root takes a new cluster every five long-named
  // folders, after the clusters of the folders made before it.
  const std::string script =
      "export MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null; set -e; i=\"$0\"; d=\"$1\";"
      "mkfs.fat -F 32 -s 1 \"$i\" >/dev/null;"
      "for n in $(seq -w 1 30); do mmd -i \"$i\" \"::/Folder number $n\";"
      "  echo \"file $n\" > \"$d/f.txt\"; mcopy -i \"$i\" \"$d/f.txt\" \"::/Folder number $n/file$n.txt\"; done;"
      "mkfs.fat -F 32 -s 1 \"$i\" >/dev/null";
  ASSERT_EQ(RunCommand({"/bin/sh", "-c", script, img, dir}, &out, &err), 0) << err;
  ASSERT_EQ(RunCommand({TAVRIN_CLI_PATH, "scan", "--json", "--mode", "universal", img}, &out, &err), 0) << err;
  std::map<std::string, std::string> folderOf;  // file name -> its path's folder part
  const Json scan = ParseJson(out);
  for (const Json& f : scan["files"].arr) {
    const std::string& path = f["path"].str;
    folderOf[f["name"].str] = path.substr(0, path.rfind('/'));
  }
  const std::string found = kFoundFilesText;
  // Folders 01-05 lay in the root's first cluster; 06's long name began
  // there too, so only its 8.3 name is whole (never the cut "Folder number").
  // Each of the others is named by a later root cluster.
  EXPECT_EQ(folderOf["file06.txt"].find("/Folder number"), std::string::npos) << folderOf["file06.txt"];
  for (int n = 1; n <= 30; ++n) {
    char num[3];
    std::snprintf(num, sizeof num, "%02d", n);
    const std::string file = std::string("file") + num + ".txt";
    SCOPED_TRACE(file);
    ASSERT_EQ(folderOf.count(file), 1u);
    if (n >= 7) EXPECT_EQ(folderOf[file], found + "/Folder number " + num);
    else EXPECT_EQ(folderOf[file].rfind(found + "/", 0), 0u);
  }
}

}  // namespace
}  // namespace tavrin::test
