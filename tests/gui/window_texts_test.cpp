// The window's words and checks that need no widget: one size rule, find
// patterns, the filter's rules, the checks of a recovery target, and what a
// recovery that met failures says.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/size_text.h"
#include "common/fixtures.h"
#include "ui/results/file_list_model.h"
#include "ui/results/find_dlg.h"
#include "ui/results/recovery_runner.h"
#include "ui/results/results_texts.h"
#include "ui/results/target_check.h"
#include "ui/wizard/open_error.h"

namespace tavrin {
namespace {

TEST(SizeText, OneRoundingAndChineseUnits) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 字节"},          {1, "1 字节"},          {1023, "1023 字节"},      {1024, "1.0 KB"},
      {3000, "2.9 KB"},       {1075, "1.0 KB"},       {1076, "1.1 KB"},         {1048524, "1023.9 KB"},
      {1048525, "1.0 MB"},    {1048576, "1.0 MB"},    {500107862016ull, "465.8 GB"},
      {UINT64_MAX, "16.0 EB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(SizeText(bytes), text) << bytes;
  // The command line's messages: the same rule in English words.
  EXPECT_EQ(SizeTextEnglish(1023), "1023 bytes");
  EXPECT_EQ(SizeTextEnglish(3000), "2.9 KB");
  EXPECT_EQ(SizeTextEnglish(500107862016ull), "465.8 GB");
}

TEST(FindPattern, TextOrWholeNamePattern) {
  struct Case {
    const char* name;
    const char* query;
    bool match;
  };
  const Case cases[] = {
      {"photo.jpg", "*.jpg", true},      {"photo.jpg.txt", "*.jpg", false}, {"photo.jpeg", "*.jpg", false},
      {"img_0012.png", "img_00??.*", true}, {"img_012.png", "img_00??.*", false}, {"a.jpg", "*", true},
      {"", "*", true},                   {"abc", "b", true},                {"abc", "d", false},
      {"aaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*c", false},  // no exponential back-tracking
      {"report.docx", "*rep*.doc?", true},
  };
  for (const Case& c : cases) EXPECT_EQ(NameMatches(c.name, c.query), c.match) << c.name << " ~ " << c.query;
}

TEST(ListFilterRules, KindSizeTimeAndState) {
  EXPECT_EQ(GroupOf("a.JPG"), kGroupPictures);
  EXPECT_EQ(GroupOf("a.docx"), kGroupDocuments);
  EXPECT_EQ(GroupOf("a.mp4"), kGroupVideos);
  EXPECT_EQ(GroupOf("a.7z"), kGroupArchives);
  EXPECT_EQ(GroupOf("README"), kGroupOther);
  EXPECT_EQ(GroupOf("a.xyz"), kGroupOther);

  FoundFile f;
  f.name = "a.jpg";
  f.size = 5000;
  f.modified = 133000000000000000ull;
  f.state = FileState::kIntact;
  ListFilter filter;
  EXPECT_FALSE(filter.Active());
  EXPECT_TRUE(filter.Passes(f));
  filter.groups = kGroupDocuments;
  EXPECT_FALSE(filter.Passes(f));
  filter.groups = kGroupPictures | kGroupDocuments;
  EXPECT_TRUE(filter.Passes(f));
  filter.minSize = 5001;
  EXPECT_FALSE(filter.Passes(f));
  filter.minSize = 0;
  filter.maxSize = 5000;
  EXPECT_TRUE(filter.Passes(f));
  filter.minTime = f.modified + 1;
  EXPECT_FALSE(filter.Passes(f));
  filter.minTime = 1;
  EXPECT_TRUE(filter.Passes(f));
  f.modified = 0;  // a file without a time is not in any time range
  EXPECT_FALSE(filter.Passes(f));

  // Time choices count back from now.
  const uint64_t now = 134000000000000000ull, day = 864000000000ull;
  uint64_t lo = 0, hi = 0;
  TimeRange(kTimeChoices[1], now, &lo, &hi);  // last 7 days
  EXPECT_EQ(lo, now - 7 * day);
  EXPECT_EQ(hi, UINT64_MAX);
  TimeRange(kTimeChoices[4], now, &lo, &hi);  // more than a year ago
  EXPECT_EQ(lo, 0u);
  EXPECT_EQ(hi, now - 365 * day);
  EXPECT_GT(NowAsListedTicks(), 133000000000000000ull);  // after 2022

  EXPECT_EQ(FilterNoteText(0, 0), QString());
  EXPECT_EQ(FilterNoteText(3, 0), QStringLiteral("此处隐藏了 3 个文件"));
  EXPECT_EQ(FilterNoteText(0, 2), QStringLiteral("全盘有 2 个已勾选的文件被隐藏, 仍会恢复"));
}

TEST(TargetChecks, PseudoAndRamFileSystemsDevicesAndRights) {
  struct Case {
    const char* type;
    TargetVerdict::Kind kind;
  };
  const Case cases[] = {{"proc", TargetVerdict::kRefuse},   {"sysfs", TargetVerdict::kRefuse},
                        {"devtmpfs", TargetVerdict::kRefuse}, {"ramfs", TargetVerdict::kRefuse},
                        {"cgroup2", TargetVerdict::kRefuse},  {"tmpfs", TargetVerdict::kWarn},
                        {"ext4", TargetVerdict::kOk},         {"", TargetVerdict::kOk}};
  for (const Case& c : cases) EXPECT_EQ(VerdictForFsType(c.type).kind, c.kind) << c.type;
  EXPECT_NE(VerdictForFsType("devtmpfs").text.find("内存"), std::string::npos);

  // The machine's own: /proc and /sys are refused with their reason, a
  // device node as a file name gets the device reason.
  EXPECT_EQ(FsTypeOf("/proc"), "proc");
  EXPECT_EQ(CheckTargetFolder("/proc").kind, TargetVerdict::kRefuse);
  EXPECT_EQ(CheckTargetFolder("/proc/self").kind, TargetVerdict::kRefuse);
  EXPECT_EQ(CheckTargetFolder("/sys").kind, TargetVerdict::kRefuse);
  const TargetVerdict device = CheckTargetFile("/dev/null");
  EXPECT_EQ(device.kind, TargetVerdict::kRefuse);
  EXPECT_NE(device.text.find("设备"), std::string::npos) << device.text;
  EXPECT_EQ(CheckTargetFolder("/nonexistent-folder-of-tavrin").kind, TargetVerdict::kRefuse);

  // A folder this process may not write (a read-only one for a user; as root
  // only a read-only mount refuses, which /proc/sys stands in for).
  const std::string work = test::TempDir("target-check");
  EXPECT_NE(CheckTargetFolder(work).kind, TargetVerdict::kRefuse);
  EXPECT_EQ(CheckTargetFile(work + "/new.jpg").kind, CheckTargetFolder(work).kind);
  if (::geteuid() != 0) {
    ::chmod(work.c_str(), 0500);
    const TargetVerdict v = CheckTargetFolder(work);
    ::chmod(work.c_str(), 0700);
    EXPECT_EQ(v.kind, TargetVerdict::kRefuse);
    EXPECT_NE(v.text.find("没有写入权限"), std::string::npos) << v.text;
  }
  EXPECT_EQ(ErrnoText(EROFS), "此盘是只读的");
  EXPECT_EQ(ErrnoText(ENOSPC), "磁盘已满");
}

TEST(RecoveryMessage, FailuresInTitleWithTheirReasons) {
  RecoverySummary sum;
  sum.written = 2;
  sum.failed = 2;
  sum.bytes = 3000;
  RecoveredFile denied;
  denied.treePath = "删除的文件/a.txt";
  denied.report.status = WriteReport::kNotCreated;
  denied.report.error = EACCES;
  RecoveredFile full;
  full.treePath = "删除的文件/b.txt";
  full.report.status = WriteReport::kTargetFailed;
  full.report.error = ENOSPC;
  sum.files = {denied, full};
  const RecoveryMessage m = RecoveryResultMessage(sum, QStringLiteral("/out"), WrittenStates{2, 0, 0});
  EXPECT_EQ(m.caption, QStringLiteral("恢复未全部完成"));
  EXPECT_TRUE(m.text.startsWith(QStringLiteral("有 2 个文件没有恢复, 已恢复 2 个文件 (2.9 KB) 到 /out"))) << m.text.toStdString();
  EXPECT_TRUE(m.text.contains(QStringLiteral("删除的文件/a.txt: 无法创建文件: 没有写入权限")));
  EXPECT_TRUE(m.text.contains(QStringLiteral("删除的文件/b.txt: 写入目标失败: 磁盘已满")));
  EXPECT_FALSE(m.text.contains(QStringLiteral("not created")));
  EXPECT_FALSE(m.text.contains(QStringLiteral("完成:")));

  // More failures than the message lists: the rest are counted.
  sum.files.assign(14, denied);
  sum.failed = 14;
  const RecoveryMessage many = RecoveryResultMessage(sum, QStringLiteral("/out"), {}, 10);
  EXPECT_EQ(many.text.count(QStringLiteral("没有写入权限")), 10);
  EXPECT_TRUE(many.text.contains(QStringLiteral("另有 4 个")));

  // All written: done, and sizes as everywhere else.
  RecoverySummary ok;
  ok.written = 1;
  ok.bytes = 3000;
  const RecoveryMessage done = RecoveryResultMessage(ok, QStringLiteral("/out"), WrittenStates{1, 0, 0});
  EXPECT_EQ(done.caption, kRecoveryDoneText);
  EXPECT_TRUE(done.text.startsWith(QStringLiteral("恢复完成: 已恢复 1 个文件 (2.9 KB) 到 /out"))) << done.text.toStdString();

  // Bad areas met while writing: not done, and counted.
  RecoverySummary met = ok;
  met.problemsMet = 3;
  const RecoveryMessage bad = RecoveryResultMessage(met, QStringLiteral("/out"), WrittenStates{1, 0, 0});
  EXPECT_EQ(bad.caption, QStringLiteral("恢复未全部完成"));
  EXPECT_FALSE(bad.text.contains(kRecoveryDoneText)) << bad.text.toStdString();
  EXPECT_TRUE(bad.text.contains(QStringLiteral("恢复时又遇到 3 处无法读取的区域"))) << bad.text.toStdString();

  // Stopped with a file part-written: stopped says so first, the file is
  // named as stopped, not as unreadable.
  RecoverySummary stopped = met;
  stopped.stopped = true;
  stopped.failed = 1;
  RecoveredFile cut;
  cut.treePath = "删除的文件/big.bin";
  cut.report.status = WriteReport::kPartial;
  cut.report.stopped = true;
  cut.report.written = 1 << 20;
  cut.report.expected = 8 << 20;
  stopped.files = {cut};
  const RecoveryMessage halted = RecoveryResultMessage(stopped, QStringLiteral("/out"), WrittenStates{1, 0, 0});
  EXPECT_EQ(halted.caption, QStringLiteral("恢复已停止"));
  EXPECT_TRUE(halted.text.startsWith(QStringLiteral("恢复已停止: 已恢复 1 个文件"))) << halted.text.toStdString();
  EXPECT_TRUE(halted.text.contains(QStringLiteral("删除的文件/big.bin: 恢复被停止, 只写入了一部分 (1.0 MB / 8.0 MB)")))
      << halted.text.toStdString();
  EXPECT_TRUE(halted.text.contains(QStringLiteral("恢复时又遇到 3 处")));
  EXPECT_FALSE(halted.text.contains(kRecoveryDoneText));
}

TEST(DriveOpenErrors, ContainerRefusalIsNotBlamedOnRights) {
  EXPECT_EQ(DriveOpenReason(EACCES, false), QStringLiteral("需要管理员权限才能读取此盘"));
  EXPECT_FALSE(DriveOpenReason(EPERM, true).contains(QStringLiteral("需要管理员权限")));
  EXPECT_TRUE(DriveOpenReason(EPERM, true).contains(QStringLiteral("容器")));
  EXPECT_TRUE(DriveOpenReason(ENOMEDIUM, true).contains(QStringLiteral("没有介质")));
}

}  // namespace
}  // namespace tavrin
