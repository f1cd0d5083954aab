// Texts of the results window and its parts, used by the code and the tests
// alike.
#pragma once

#include <QString>
#include <cstdint>
#include <string>

#include "core/scan_results.h"

namespace tavrin {

class ScanContext;

// Over the panes: why only the signature scan ran (a whole disk, a file
// system without an engine; "未知" when unnamed), or that the volume looks
// formatted; empty when there is nothing to say.
QString ScanNoticeText(const ScanContext& scan);

inline const QString kAppCaption = QStringLiteral("Kelvorav1.6");
inline const QString kRefuseTargetText = QStringLiteral("不能保存到此盘,请选择另外一个盘保存数据!");
inline const QString kRecoveryDoneText = QStringLiteral("恢复完成");
inline const QString kNothingTickedText = QStringLiteral("请先选择要恢复的文件");
// The states of the files a recovery wrote.
struct WrittenStates {
  uint64_t intact = 0, overwritten = 0, unknown = 0;  // overwritten: partly or wholly
};
// "恢复完成: 已恢复 N 个文件 (X MB) 到 <folder>", then "其中 A 个完好, B 个部分或
// 全部被覆盖, C 个状态未知" (parts of zero left out).
QString RecoveryDoneText(uint64_t files, uint64_t bytes, const QString& folder, const WrittenStates& states = {});
// Under the panes when the scan met damage: "扫描时有 N 处无法读取或已损坏,
// 结果可能不完整"; its tooltip lists the places (up to limit, then "...").
QString ProblemNoteText(uint64_t count);
QString ProblemListText(const ScanResults& results, size_t limit = 20);
inline const QString kAllStatesText = QStringLiteral("全部状态");
// The filter only hides rows; the recovery writes what is ticked, shown or not.
inline const QString kFilterHidesText =
    QStringLiteral("只在列表中隐藏其他状态的文件, 不改变勾选; 开始恢复时, 已勾选的文件不论是否显示都会恢复");
inline const QString kFoundButHiddenText = QStringLiteral("找到的文件都被状态筛选隐藏了, 请选择“全部状态”");
inline const QString kNothingFoundText = QStringLiteral("没有找到文件");
inline const QString kPictureDamagedText = QStringLiteral("\n      文件已损坏");
inline const QString kZipDamagedText = QStringLiteral("文件已经损坏");
inline const QString kHexTabText = QStringLiteral("十六进制显示");
inline const QString kPictureTabText = QStringLiteral("图片预览");
inline const QString kTextTabText = QStringLiteral("文字");
// The filter bar's note: rows hidden in this list, and ticked files hidden
// anywhere in the results (written all the same); empty when neither.
QString FilterNoteText(int hiddenHere, uint64_t tickedHiddenAnywhere);
inline const QString kScanFoundNothingText =
    QStringLiteral("扫描没有找到文件。\n可以换用“万能恢复”再扫描一次, 或选择其他的盘。");
inline const QString kCloseUnrecoveredText =
    QStringLiteral("还没有恢复任何文件。关闭窗口后, 扫描结果和勾选都会丢失, 要再次扫描才能恢复。\n\n"
                   "可以先保存扫描结果, 以后用“打开扫描结果”打开。确定要关闭吗?");

// The filter bar's choices.
struct KindChoice {
  QString text;
  int groups;  // FileGroup bits
};
inline const KindChoice kKindChoices[] = {
    {QStringLiteral("全部类型"), 31}, {QStringLiteral("图片"), 1},   {QStringLiteral("文档"), 2},
    {QStringLiteral("视频"), 4},      {QStringLiteral("压缩包"), 8}, {QStringLiteral("其他"), 16},
};
struct SizeChoice {
  QString text;
  uint64_t min, max;
};
inline const SizeChoice kSizeChoices[] = {
    {QStringLiteral("全部大小"), 0, UINT64_MAX},
    {QStringLiteral("小于 100 KB"), 0, 100 * 1024 - 1},
    {QStringLiteral("100 KB - 1 MB"), 100 * 1024, 1024 * 1024 - 1},
    {QStringLiteral("1 MB - 10 MB"), 1024 * 1024, 10 * 1024 * 1024 - 1},
    {QStringLiteral("10 MB - 100 MB"), 10 * 1024 * 1024, 100 * 1024 * 1024 - 1},
    {QStringLiteral("100 MB 以上"), 100 * 1024 * 1024, UINT64_MAX},
};
struct TimeChoice {
  QString text;
  int fromDays, toDays;  // days before now; -1: open end
};
inline const TimeChoice kTimeChoices[] = {
    {QStringLiteral("全部时间"), -1, -1},       {QStringLiteral("最近 7 天"), 7, -1},
    {QStringLiteral("最近 30 天"), 30, -1},     {QStringLiteral("最近一年"), 365, -1},
    {QStringLiteral("一年以前"), -1, 365},
};
// The listed-time range of a choice (FILETIME ticks, local time) around now.
void TimeRange(const TimeChoice& choice, uint64_t nowTicks, uint64_t* minTicks, uint64_t* maxTicks);
// Now as the volumes list times: FILETIME ticks of the local time.
uint64_t NowAsListedTicks();

// "已勾选 12 个文件, 共 3.4 MB": the status line under the panes.
QString TickedText(uint64_t files, uint64_t bytes);
// "删除的文件 (1,497)": a tree item's text with the number of files below it.
QString ItemText(const std::string& text, uint64_t files);
inline const QString kStepCaptionText =
    QStringLiteral("3.请选择要恢复的文件,单击图片文件可以预览内容,点鼠标右键可以恢复文件");

}  // namespace tavrin
