// The result sink engines write into: folders under typed keys, found files,
// the problems met on the way, and the objects the results point to (volume
// readers, record buffers), which live as long as the results do. One scan
// owns one of these; nothing here is process-wide.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/found_file.h"

namespace tavrin {

struct ScanProblem {
  enum Status { kCorrupt, kReadError };
  Status status = kCorrupt;
  std::string where;   // "MFT record 4711", "cluster 812", "boot sector"
  std::string what;    // "torn record (fixup mismatch)"
  // Byte offset on the volume; kNoPosition when the problem has no one place
  // (byte 0, the boot sector, is a place).
  static constexpr uint64_t kNoPosition = ~uint64_t(0);
  uint64_t position = kNoPosition;
};

class ScanResults {
 public:
  // Adds or replaces a folder.
  void AddFolder(const FolderKey& key, FolderInfo info) { m_folders[key] = std::move(info); }
  FolderInfo* FindFolder(const FolderKey& key) {
    auto it = m_folders.find(key);
    return it == m_folders.end() ? nullptr : &it->second;
  }
  void AddFile(FoundFile f) { m_files.push_back(std::move(f)); }

  // Problems are counted per kind of place ("MFT record") for the summary; the
  // first kMaxProblemsKept are kept whole for the detailed listing.
  static constexpr size_t kMaxProblemsKept = 10000;
  void AddProblem(ScanProblem p);
  const std::vector<ScanProblem>& Problems() const { return m_problems; }
  uint64_t ProblemCount() const { return m_problemCount; }
  // "3 MFT records unreadable" lines, one per kind of place and status.
  std::vector<std::string> ProblemSummary() const;
  // The counts behind the summary, by kind of place and status; a scan read
  // back from its file gets them again whole (also those of problems not
  // kept).
  using ProblemKinds = std::map<std::pair<std::string, int>, uint64_t>;
  const ProblemKinds& ProblemKindCounts() const { return m_problemKinds; }
  void RestoreProblemCounts(ProblemKinds kinds, uint64_t total) {
    m_problemKinds = std::move(kinds);
    m_problemCount = total;
  }

  template <typename T>
  T* Keep(std::shared_ptr<T> p) {
    m_objects.push_back(p);
    return p.get();
  }

  std::map<FolderKey, FolderInfo>& Folders() { return m_folders; }
  const std::map<FolderKey, FolderInfo>& Folders() const { return m_folders; }
  std::vector<FoundFile>& Files() { return m_files; }
  const std::vector<FoundFile>& Files() const { return m_files; }

  // Set when a signature scan ran: the tree then shows the by-type category.
  bool m_signatureScanRan = false;
  // Files the volume holds that cannot be recovered and are not listed
  // (encrypted NTFS files): counted for the summary.
  uint64_t m_encryptedFiles = 0;

  ~ScanResults() {
    // Newest first: later objects may refer to earlier ones (a reader to the
    // volume it was built on). Files go before the objects they read through.
    m_files.clear();
    while (!m_objects.empty()) m_objects.pop_back();
  }

 private:
  std::map<FolderKey, FolderInfo> m_folders;
  std::vector<FoundFile> m_files;
  std::vector<ScanProblem> m_problems;
  std::map<std::pair<std::string, int>, uint64_t> m_problemKinds;
  uint64_t m_problemCount = 0;
  std::vector<std::shared_ptr<void>> m_objects;
};

}  // namespace tavrin
