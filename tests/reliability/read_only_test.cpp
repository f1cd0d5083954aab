// The scanned volume is never written: every scan mode and a full recovery
// leave an image's bytes as they were, the image is only ever open read-only
// (checked on the live descriptors while a scan runs), the recovered-file
// writer refuses the image even at the very paths it writes, and nothing
// else opens a file for writing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "reliability_helpers.h"

namespace fs = std::filesystem;

namespace tavrin {
namespace {

// Open descriptors of this process on `path` whose access mode is not
// read-only (flags from /proc/self/fdinfo).
std::vector<std::string> WritableDescriptorsOn(const std::string& path) {
  std::vector<std::string> bad;
  std::error_code ec;
  std::string want = fs::canonical(path, ec).string();
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    fs::path target = fs::read_symlink(e.path(), lec);
    if (lec || target.string() != want) continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    std::string key, value;
    while (info >> key >> value) {
      if (key != "flags:") continue;
      long flags = std::stol(value, nullptr, 8);
      if ((flags & O_ACCMODE) != O_RDONLY) bad.push_back(e.path().filename().string() + " flags " + value);
    }
  }
  return bad;
}

// Looks at the image's descriptors at every progress report.
class DescriptorWatch : public test::RecordingReporter {
 public:
  explicit DescriptorWatch(std::string path) : m_path(std::move(path)) {}
  void SetProgressPos(uint64_t p) override {
    if (m_checks++ % 64 == 0) Check();
    RecordingReporter::SetProgressPos(p);
  }
  void Check() {
    ++m_looked;
    for (const std::string& b : WritableDescriptorsOn(m_path)) m_bad.push_back(b);
  }
  std::string m_path;
  uint64_t m_checks = 0, m_looked = 0;
  std::vector<std::string> m_bad;
};

struct ImageCase {
  const char* fixture;
  char letter;
};

class ReadOnly : public ::testing::TestWithParam<ImageCase> {
 protected:
  void TearDown() override { test::ResetLastScan(); }
};

INSTANTIATE_TEST_SUITE_P(Images, ReadOnly,
                         ::testing::Values(ImageCase{"ntfs/ntfs-c512.img", 'N'}, ImageCase{"ntfs/ntfs-4k.img", 'N'},
                                           ImageCase{"fat/fat32-c512.img", 'G'},
                                           ImageCase{"carve/carve-raw.img", 'R'},
                                           ImageCase{"carve/carve-ntfs.img", 'N'}),
                         [](const auto& info) {
                           std::string s = info.param.fixture;
                           s = s.substr(s.find('/') + 1);
                           s = s.substr(0, s.find('.'));
                           for (char& c : s)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return s;
                         });

// A chmod 0444 copy through the real drive table: both modes, a recovery of
// everything each found, the descriptors looked at during the scans, and the
// image hashed before and after.
TEST_P(ReadOnly, EveryModeAndFullRecoveryLeaveTheImageUnchanged) {
  std::string copy = test::FixtureCopy(GetParam().fixture, "readonly-" + std::string(1, GetParam().letter) + ".img");
  ASSERT_EQ(::chmod(copy.c_str(), 0444), 0);
  std::string before = test::Sha256File(copy);
  for (int mode : {kModeDeleted, kModeUniversal}) {
    SCOPED_TRACE(mode == kModeDeleted ? "deleted" : "universal");
    DescriptorWatch watch(copy);
    test::ScanImage(copy, GetParam().letter, mode, &watch);
    watch.Check();
    EXPECT_TRUE(test::LastScan().m_error.empty()) << test::LastScan().m_error;
    EXPECT_GT(watch.m_looked, 0u);
    EXPECT_TRUE(watch.m_bad.empty()) << watch.m_bad.front();
    test::Recovered r = test::RecoverEverything("readonly-out", GetParam().letter);
    EXPECT_GT(r.summary.files.size(), 0u);
    EXPECT_TRUE(WritableDescriptorsOn(copy).empty());
    for (const auto& f : r.notOk) ADD_FAILURE() << f.treePath << ": " << WriteStatusText(f.report.status);
    // Again into the same folder, with the image linked in at every path a
    // file was written to: each of those is refused, the image untouched.
    size_t linked = 0;
    for (const RecoveredFile& f : r.summary.files) {
      if (!f.report.ok()) continue;
      fs::remove(f.path);
      fs::create_hard_link(copy, f.path);
      ++linked;
    }
    test::ScanImage(copy, GetParam().letter, mode);
    ResultTree tree;
    tree.Build(test::LastScan());
    tree.SetItemCheck(tree.Root(), true);
    ASSERT_FALSE(r.summary.files.empty());
    const std::string& first = r.summary.files[0].path;
    const std::string folderName = "盘恢复的文件";
    RecoveryWalk again(tree, first.substr(0, first.find(folderName) + folderName.size()));
    RecoverySummary second = again.Run();
    size_t refused = 0;
    for (const RecoveredFile& f : second.files) {
      std::error_code ec;
      if (fs::equivalent(f.path, copy, ec)) {
        EXPECT_EQ(f.report.status, WriteReport::kNotCreated) << f.treePath;
        ++refused;
      }
    }
    EXPECT_EQ(refused, linked);
    EXPECT_EQ(test::Sha256File(copy), before);
    for (const RecoveredFile& f : r.summary.files)
      if (f.report.ok()) fs::remove(f.path);
  }
  EXPECT_EQ(test::Sha256File(copy), before);
}

// Calls that could open an existing file (a volume, an image) for writing or
// change one in place. An open() with write flags passes only when it also has
// O_CREAT | O_EXCL: that makes a new file and fails on any existing one. A Qt
// device opened for writing passes only when it is a QBuffer (memory). The
// recovered-file and disk-image writers are held to their own rule: they open only relative to a
// folder descriptor, never following a link, never blocking, never
// truncating on open, and empties a file only after checking what it is.
TEST(ReadOnlySources, NothingButTheOutputWriterOpensFilesForWriting) {
  const std::regex openCall(R"(\bopen(at)?\s*\()");
  const std::regex writeFlags(R"(O_WRONLY|O_RDWR|O_APPEND|O_TRUNC)");
  const std::regex exclusive(R"(O_CREAT[^;]*O_EXCL|O_EXCL[^;]*O_CREAT)");
  const std::regex alwaysWriting(
      R"(std::ofstream|std::fstream|\bfopen\s*\(|\bfreopen\s*\(|\bcreat\s*\(|\btruncate\s*\(|QSaveFile|)"
      R"(BLKDISCARD|BLKZEROOUT|BLKSECDISCARD)");
  const std::regex qtWrite(R"((\w+)\.open\(QIODevice::(WriteOnly|ReadWrite|Append))");
  // The recovered-file writer and the disk-image writer (which goes on with
  // the image of an earlier run).
  const std::set<std::string> writers = {"src/platform/output_file.cpp", "src/app/disk_image.cpp"};
  const std::regex checkedOpen(R"(\bopenat\s*\()");
  const std::regex truncateCall(R"(\bftruncate\s*\()");
  std::string root = TAVRIN_SOURCE_DIR;
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root + "/src")) {
    if (!e.is_regular_file()) continue;
    std::string ext = e.path().extension().string();
    if (ext != ".cpp" && ext != ".h") continue;
    ++files;
    std::string rel = fs::relative(e.path(), root).string();
    bool isWriter = writers.count(rel) > 0;
    bool checked = false;  // the writer: a file's identity has been checked above
    std::ifstream in(e.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream lines(text);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
      ++n;
      std::string code = line.substr(0, line.find("//"));
      std::smatch m;
      if (std::regex_search(code, m, alwaysWriting)) ADD_FAILURE() << rel << ":" << n << ": " << line;
      if (isWriter && code.find("RefuseFile(") != std::string::npos) checked = true;
      // An anonymous memory file of our own (memfd_create) is no target.
      const bool ownMemfd = code.find("ftruncate(mfd") != std::string::npos &&
                            text.find("int mfd = ::memfd_create(") != std::string::npos;
      if (std::regex_search(code, truncateCall) && !(isWriter && checked) && !ownMemfd)
        ADD_FAILURE() << rel << ":" << n << ": truncated before its identity was checked: " << line;
      bool writerOpen = isWriter && std::regex_search(code, checkedOpen) &&
                        code.find("O_NOFOLLOW") != std::string::npos && code.find("O_NONBLOCK") != std::string::npos &&
                        code.find("O_TRUNC") == std::string::npos;
      if (std::regex_search(code, openCall) && std::regex_search(code, writeFlags) &&
          !std::regex_search(code, exclusive) && !writerOpen)
        ADD_FAILURE() << rel << ":" << n << ": opened for writing: " << line;
      if (std::regex_search(code, m, qtWrite) && !std::regex_search(text, std::regex("QBuffer\\s+" + m[1].str() + "\\b")))
        ADD_FAILURE() << rel << ":" << n << ": Qt device opened for writing: " << line;
    }
  }
  EXPECT_GT(files, 20u);
}

// The byte source every engine reads through is opened O_RDONLY.
TEST(ReadOnlySources, ImageSourceIsOpenedReadOnly) {
  std::string copy = test::FixtureCopy("fat/fat32-c512.img", "readonly-fd.img");
  ASSERT_EQ(::chmod(copy.c_str(), 0444), 0);
  int err = 0;
  auto src = FdByteSource::Open(copy, &err);
  ASSERT_TRUE(src) << err;
  EXPECT_EQ(::fcntl(src->Fd(), F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_TRUE(WritableDescriptorsOn(copy).empty());
}

}  // namespace
}  // namespace tavrin
