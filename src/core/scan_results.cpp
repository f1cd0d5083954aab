#include "core/scan_results.h"

#include <cctype>

#include "core/write_report.h"

namespace tavrin {

namespace {

// "MFT record 4711" -> "MFT record": the kind of place, for counting. A
// place with no number ("NTFS volume") is a kind of its own, marked by a
// trailing '!' so the summary words it apart.
std::string PlaceKind(const std::string& where) {
  size_t end = where.size();
  while (end > 0 && (std::isdigit(static_cast<unsigned char>(where[end - 1])) || where[end - 1] == ' ')) --end;
  if (end == where.size()) return where + "!";
  return where.substr(0, end);
}

}  // namespace

void ScanResults::AddProblem(ScanProblem p) {
  ++m_problemCount;
  ++m_problemKinds[{PlaceKind(p.where), static_cast<int>(p.status)}];
  if (m_problems.size() < kMaxProblemsKept) m_problems.push_back(std::move(p));
}

std::vector<std::string> ScanResults::ProblemSummary() const {
  std::vector<std::string> out;
  for (const auto& [key, count] : m_problemKinds) {
    const char* status = key.second == ScanProblem::kReadError ? " unreadable" : " damaged";
    std::string place = key.first.empty() ? "place" : key.first;
    if (place.back() == '!') {
      // "the NTFS volume: 2 problems (damaged)"
      place.pop_back();
      out.push_back(place + ": " + std::to_string(count) + (count == 1 ? " problem (" : " problems (") +
                    (status + 1) + ")");
    } else {
      out.push_back(std::to_string(count) + " " + place + (count == 1 ? "" : "s") + status);
    }
  }
  return out;
}

const char* WriteStatusText(WriteReport::Status s) {
  switch (s) {
    case WriteReport::kOk: return "ok";
    case WriteReport::kNotCreated: return "not created";
    case WriteReport::kUnreadable: return "unreadable";
    case WriteReport::kPartial: return "partial";
    case WriteReport::kTargetFailed: return "target failed";
    case WriteReport::kReused: return "record reused";
    case WriteReport::kDamaged: return "damaged";
  }
  return "?";
}

const char* WriteStatusText(WriteReport::Status s, FileKind kind) {
  // Only NTFS refuses by its file record; exFAT refuses a deleted file whose
  // first cluster another file holds now.
  if (s == WriteReport::kReused && kind != FileKind::kNtfs) return "cluster reused";
  return WriteStatusText(s);
}

const char* FileStateName(FileState state) {
  switch (state) {
    case FileState::kIntact: return "intact";
    case FileState::kPartlyOverwritten: return "partly overwritten";
    case FileState::kOverwritten: return "overwritten";
    case FileState::kUnknown: break;
  }
  return "unknown";
}

const char* FileKindName(FileKind kind) {
  switch (kind) {
    case FileKind::kNtfs: return "ntfs";
    case FileKind::kFat: return "fat32";
    case FileKind::kExfat: return "exfat";
    case FileKind::kCarved: return "carved";
  }
  return "?";
}

}  // namespace tavrin
