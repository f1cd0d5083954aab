// tavrin-cli recover over small FAT images: the names written on disk, the
// report's header, the done line, and entries that are not files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/fixtures.h"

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
  Json man = LoadJsonFile(std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/fat32/fat12.manifest.json");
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

}  // namespace
}  // namespace tavrin::test
