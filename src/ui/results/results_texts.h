// Texts of the results window and its parts, used by the code and the tests
// alike.
#pragma once

#include <QString>
#include <cstdint>
#include <string>

#include "core/scan_results.h"

namespace tavrin {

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
inline const QString kHexTabCreated = QStringLiteral("十六进程显示");
inline const QString kHexTabText = QStringLiteral("十六进制显示");
inline const QString kPictureTabText = QStringLiteral("图片预览");
inline const QString kTextTabText = QStringLiteral("文字");
// "已勾选 12 个文件, 共 3.4 MB": the status line under the panes.
QString TickedText(uint64_t files, uint64_t bytes);
// "删除的文件 (1,497)": a tree item's text with the number of files below it.
QString ItemText(const std::string& text, uint64_t files);
inline const QString kStepCaptionText =
    QStringLiteral("3.请选择要恢复的文件,单击图片文件可以预览内容,点鼠标右键可以恢复文件");

}  // namespace tavrin
