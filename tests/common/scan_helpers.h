// Running whole scans in tests, and reading what they found as tree paths.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "app/progress.h"
#include "app/result_tree.h"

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

// Resets the shared state, registers the image as drive `letter` and runs a
// scan on this thread. The tree is built from the results.
void ScanImage(const std::string& image, char letter, int mode, ScanReporter* reporter = nullptr);
// Every file of a built tree, keyed by tree path (several may share one).
std::multimap<std::string, FoundEntry> ListTree(const ResultTree& tree);

}  // namespace tavrin::test
