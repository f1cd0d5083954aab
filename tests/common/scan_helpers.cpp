#include "common/scan_helpers.h"

#include "app/scan_state.h"
#include "app/scan_thread.h"
#include "entries/fat_entries.h"
#include "platform/drive_table.h"

namespace tavrin::test {

void ScanImage(const std::string& image, char letter, int mode, ScanReporter* reporter) {
  ResetScanState();
  Drives().Add(image, letter);
  g_driveLetter = letter;
  g_recoveryMode = mode;
  RecordingReporter local;
  ScanThreadProc(reporter ? reporter : &local);
}

std::multimap<std::string, FoundEntry> ListTree(const ResultTree& tree) {
  std::multimap<std::string, FoundEntry> out;
  tree.ForEach([&](TreeItem* item) {
    std::string dir = ResultTree::PathOf(item);
    if (const auto* files = tree.EntryFiles(item)) {
      for (CFileEntry* e : *files) {
        std::string p = dir + "/" + e->GetName();
        out.emplace(p, FoundEntry{p, e->FileSize(), "fat32"});
      }
      return;
    }
    for (size_t i : tree.Records(item)) {
      const FoundFile& f = g_foundFiles[i];
      std::string p = dir + "/" + f.name;
      out.emplace(p, FoundEntry{p, f.size, f.kind == FoundKind::kCarved ? "carved" : "ntfs"});
    }
  });
  return out;
}

}  // namespace tavrin::test
