// Running whole scans in tests, and reading what they found as tree paths.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/reporter.h"
#include "app/result_tree.h"
#include "core/write_out.h"

namespace tavrin::test {

// Records every report of a scan.
class RecordingReporter : public ScanReporter {
 public:
  void SetCaption(const std::string& t) override { captions.push_back(t); }
  void SetProgressRange(uint64_t lo, uint64_t hi) override { ranges.emplace_back(lo, hi); }
  void SetProgressPos(uint64_t p) override { positions.push_back(p); }
  void SetPercentText(const std::string& t) override { percents.push_back(t); }
  void SetFoundText(const std::string& t) override { founds.push_back(t); }
  void ShowMessage(const std::string& c, const std::string&) override { messages.push_back(c); }
  void EndOk() override { ++endOk; }
  std::vector<std::string> captions, percents, founds, messages;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::vector<uint64_t> positions;
  int endOk = 0;
};

struct FoundEntry {
  std::string path;  // tree path, "删除的文件/Docs/a.txt"
  uint64_t size = 0;
  std::string kind;  // ntfs, fat32, carved
};

// Registers the image as drive `letter` and runs a new scan on this thread;
// the scan becomes LastScan() (the one before it is released).
ScanContext& ScanImage(const std::string& image, char letter, int mode, ScanReporter* reporter = nullptr);
// Runs a new scan of a drive already in the drive table.
ScanContext& ScanDrive(char letter, int mode, ScanReporter* reporter = nullptr);
// The scan the last ScanImage/ScanDrive ran (an empty one before any).
ScanContext& LastScan();
std::shared_ptr<ScanContext> LastScanShared();
// Releases the last scan and everything it holds.
void ResetLastScan();
// Writes a found file's bytes to path through the one write-out.
WriteReport WriteFileTo(FileData& data, const std::string& path);
// The MFT record number of an NTFS file; UINT64_MAX for other kinds.
uint64_t NtfsRecordOf(const FoundFile& f);
// The found file of an NTFS record in the last scan; null when not listed.
const FoundFile* FindNtfsRecord(uint64_t record);
// The start sector of a carved file.
uint64_t CarvedStart(const FoundFile& f);

// The file of this kind listed at a volume byte offset with this size; null
// when there is none.
const FoundFile* FileAtByte(const std::vector<FoundFile>& files, FileKind kind, uint64_t firstByte, uint64_t size);

// A fixture name as a test parameter's name ("ntfs-basic" → "ntfs_basic").
std::string ParamName(std::string fixture);

// Every file of a built tree, keyed by tree path (several may share one).
std::multimap<std::string, FoundEntry> ListTree(const ResultTree& tree);

}  // namespace tavrin::test
