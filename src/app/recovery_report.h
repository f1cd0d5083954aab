// The report every recovery leaves beside the files it wrote: 恢复报告.csv
// (UTF-8 with a BOM, RFC 4180 quoting, CRLF line ends, for spreadsheets) and
// 恢复报告.json (for scripts). One row per file the walk met, written as the
// walk goes, each row flushed with its file, so a recovery of millions of
// files holds none of them in memory and a full target or a kill leaves the
// rows of what was written. The first line says whether the report was
// written whole. A report already in the folder (an earlier run's, or one
// being written) is left alone: this run's takes the next free numbered name.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "app/recovery.h"
#include "platform/target_guard.h"

namespace tavrin {

// A JSON string literal: always valid UTF-8 (a byte that is not part of a
// well-formed sequence becomes U+FFFD), control characters as escapes.
std::string JsonString(const std::string& s);
void AppendJsonString(std::string* out, const std::string& s);
// The unread ranges of a written file: [[offset, length], ...] (offsets in the file).
std::string UnreadRangesJson(const WriteReport& r);
// Length of the well-formed UTF-8 sequence at s[i] (RFC 3629), 0 when none.
size_t Utf8Length(const std::string& s, size_t i);
// A listed modification time as "YYYY-MM-DDTHH:MM:SS" (local time, as the
// volume keeps it); empty when unknown.
std::string ListedTime(uint64_t localTicks);

// What a listing (scan --json) says of one file: path, name, size, modified,
// kind, state, and overwrittenBy and sameAs when known. sameAsPath is the
// tree path of the file f.sameAs names (empty: none).
// With place, also "folder" (and "newFolders" with the first file of a
// folder), and "path" null when the path was too long to give whole.
struct ListedPlace {
  bool whole = true;
  uint64_t folder = 0;
  const std::vector<ReportFolder>* newFolders = nullptr;
};
std::string ListedFileJson(const FoundFile& f, const std::string& treePath, const std::string& sameAsPath,
                           const ListedPlace* place = nullptr);
// The tree paths of the files that carved files are the same as, by their
// index in the tree's files.
std::map<size_t, std::string> SameAsPaths(const ResultTree& tree);
// [{"id", "parent", "name", "writtenName"}, ...]: folders a report or
// listing names for the first time (writtenName only when known).
std::string FoldersJson(const std::vector<ReportFolder>& folders);
// Where a recovered file lies, as a JSON row says it: "treePath" and "path"
// (null when longer than kRowPathCap), "folder", "name", "writtenName" and,
// with the first row in a folder, "newFolders". path is the whole written path.
std::string RowPlaceJson(const RecoveredFile& f, const std::string& path);
// [{"where", "problem", "status", "position"}, ...]: what the scan (and the
// recovery after it) found wrong with the volume.
std::string ProblemsJson(const ScanResults& results);
// {"intact": N, "partly overwritten": N, ...}: the written files by state.
std::string StatesJson(const RecoverySummary& sum);

class RecoveryReport {
 public:
  static constexpr const char* kStem = "恢复报告";

  RecoveryReport() = default;
  ~RecoveryReport();
  RecoveryReport(const RecoveryReport&) = delete;
  RecoveryReport& operator=(const RecoveryReport&) = delete;

  // Makes both files in the recovery folder dirfd (whose path is folder) and
  // writes their heads, under the first names free for both (恢复报告.csv,
  // 恢复报告 (1).csv, ...); nothing already there is followed or written.
  // False, with Error(), when neither file could be made.
  bool Open(int dirfd, const std::string& folder, const TargetGuard& guard, const RecoverySource& source,
            std::time_t now);
  void Add(const RecoveredFile& f);
  // Writes the rows held back so far. The walk calls it before a file that
  // may take long, so no row waits for longer than a few small files.
  void WriteHeldRows();
  // Writes the totals and the problems (when known) and closes both files.
  // The recovery is complete when the walk ended and no problem is known.
  void Finish(const RecoverySummary& sum, bool walked, const ScanResults* problems = nullptr);

  // Full paths of the files made; empty for one that could not be.
  const std::string& CsvPath() const { return m_csv.path; }
  const std::string& JsonPath() const { return m_json.path; }
  const std::string& Error() const { return m_error; }
  // Names in the folder this report owns. The walk writes no recovered file
  // over them.
  const std::vector<std::string>& NamesTaken() const { return m_taken; }

 private:
  struct Out {
    int fd = -1;
    std::string path;
    std::string buffer;
    int error = 0;
    off_t size = 0;        // bytes written whole
    off_t reserved = 0;    // room kept up to here
    off_t verdictAt = -1;  // where the first line's "short" lies
  };
  bool CreateBoth();
  bool Adopt(int fd, int err, const std::string& name, Out* out);
  void Put(Out* out, const std::string& text);
  void Flush(Out* out);
  void Release(Out* out);
  // whole: the report's end was written; its first line then says so.
  void Close(Out* out, bool whole);

  int m_dirfd = -1;
  std::string m_folder;  // whole
  std::string m_given;   // as the walk names it
  const TargetGuard* m_guard = nullptr;
  RecoverySource m_source;
  std::string m_sourceCells;  // the CSV cells every row ends with
  Out m_csv, m_json;
  uint64_t m_rows = 0;
  uint32_t m_held = 0;  // rows in the buffers, not yet written
  std::chrono::steady_clock::time_point m_heldSince;
  std::string m_error;
  std::vector<std::string> m_taken;
};

}  // namespace tavrin
