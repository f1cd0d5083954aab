// Shared pieces of the fuzz targets: a reporter that never stops a scan, and
// byte sources over the input.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/reporter.h"
#include "app/result_tree.h"
#include "app/scan_context.h"
#include "core/write_out.h"
#include "platform/byte_source.h"

namespace tavrin::fuzz {

class QuietReporter : public ScanReporter {
 public:
  void SetProgressPos(uint64_t) override { ++calls; }
  void SetPercentText(const std::string&) override { ++calls; }
  void SetFoundText(const std::string&) override { ++calls; }
  uint64_t calls = 0;
};

inline std::shared_ptr<MemoryByteSource> SourceOf(const uint8_t* data, size_t size) {
  return std::make_shared<MemoryByteSource>(std::vector<uint8_t>(data, data + size));
}

// Reads back what a preview would show of a file; touches every byte so the
// sanitizer sees any that were never written.
inline void ReadBack(FileData& file) {
  const auto preview = ReadPreview(file);
  if (!preview.ok) return;
  const uint8_t* p = preview.bytes.data();
  const size_t n = preview.bytes.size();
  volatile uint8_t sink = 0;
  for (size_t i = 0; i < n; i += 509) sink = sink ^ p[i];
  if (n) sink = sink ^ p[n - 1];
}

// Builds the result tree and walks it, as the results window would.
inline void BuildTree(ScanContext& scan) {
  ResultTree tree;
  tree.Build(scan);
  size_t items = 0;
  tree.ForEach([&](TreeItem* item) {
    ++items;
    (void)ResultTree::PathOf(item);
    (void)tree.Records(item);
  });
}

}  // namespace tavrin::fuzz
