#include "app/recovery_report.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/text.h"

namespace tavrin {

namespace {

// Earlier reports kept under numbered names, at most this many tried.
constexpr int kNumberedNames = 1000;
// Room kept beyond each report's end while the recovery runs, so that when
// the recovered files fill the target the rows that follow, the end of the
// JSON and the first line's verdict still fit.
constexpr off_t kReserve = 256 << 10;
// The first line says whether the report was written whole; both words
// have one length, so the verdict is written over the first without growing
// the file.
constexpr const char* kShort = "short";
constexpr const char* kWhole = "whole";
// Rows are written a few at a time rather than two writes a file: at most
// this many, held at most this long (and written before any file that may
// take long, at the end, at a stop, and at once for a file not written
// whole). A kill can cost the rows of the last few small files written, a
// full target none (the room kept holds them).
constexpr uint32_t kRowsHeld = 64;
constexpr auto kRowHold = std::chrono::milliseconds(50);

std::string NumberedName(const std::string& ext, int n) {
  return std::string(RecoveryReport::kStem) + " (" + std::to_string(n) + ")." + ext;
}

// Valid UTF-8 for a report: a byte outside a well-formed sequence becomes
// U+FFFD, as in the JSON text.
std::string CleanUtf8(const std::string& s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return s;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8Length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

// One CSV field (RFC 4180): quoted when it holds a comma, a quote or a line
// break, quotes doubled. No field starts with text from the volume (paths
// start with the result tree's category or the chosen folder), so a name
// cannot pass for a spreadsheet formula.
void AppendCsvField(std::string* out, const std::string& s) {
  // Most fields are plain: no copy of them is made.
  bool plain = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80 || c == ',' || c == '"' || c == '\r' || c == '\n') {
      plain = false;
      break;
    }
  if (plain) {
    *out += s;
    return;
  }
  std::string clean = CleanUtf8(s);
  if (clean.find_first_of(",\"\r\n") == std::string::npos) {
    *out += clean;
    return;
  }
  *out += '"';
  for (char c : clean) {
    if (c == '"') *out += '"';
    *out += c;
  }
  *out += '"';
}

template <typename... Parts>
void Cat(std::string* out, const Parts&... parts) {
  (out->append(parts), ...);
}

std::string CsvField(const std::string& s) {
  std::string out;
  AppendCsvField(&out, s);
  return out;
}

std::string Why(const RecoveredFile& f) {
  if (!f.refusal.empty()) return f.refusal;
  return f.report.error ? std::strerror(f.report.error) : "";
}

// The report's own time: local, with its offset from UTC.
std::string ReportTime(std::time_t now) {
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[64];
  int off = static_cast<int>(tm.tm_gmtoff / 60 % (24 * 60));
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60, off % 60);
  return buf;
}

std::string JsonOrNull(const std::string& s) { return s.empty() ? "null" : JsonString(s); }

// A file with bytes that could not be read is damaged, whatever its clusters'
// state at scan time.
const char* ReportedState(const RecoveredFile& f) {
  return f.report.unreadBytes ? "damaged" : FileStateName(f.state);
}

// The unread ranges of a file, "offset+length" joined by ';' for the CSV and
// [[offset, length], ...] for the JSON.
std::string UnreadCsv(const WriteReport& r) {
  std::string out;
  for (const auto& [off, len] : r.unread)
    out += (out.empty() ? "" : ";") + std::to_string(off) + "+" + std::to_string(len);
  if (r.unreadRanges > r.unread.size()) out += ";...";
  return out;
}

std::string Absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  std::error_code ec;
  std::string whole = std::filesystem::absolute(path, ec).lexically_normal().string();
  return ec ? path : whole;
}

}  // namespace

std::string UnreadRangesJson(const WriteReport& r) {
  std::string out;
  for (const auto& [off, len] : r.unread)
    out += std::string(out.empty() ? "[" : ", ") + "[" + std::to_string(off) + ", " + std::to_string(len) + "]";
  return out.empty() ? "[]" : out + "]";
}

size_t Utf8Length(const std::string& s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  return n;
}

std::string JsonString(const std::string& s) {
  std::string out;
  AppendJsonString(&out, s);
  return out;
}

void AppendJsonString(std::string* to, const std::string& s) {
  std::string& out = *to;
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Plain characters go over a run at a time.
    size_t plain = i;
    while (plain < s.size()) {
      const unsigned char p = static_cast<unsigned char>(s[plain]);
      if (p < 0x20 || p >= 0x7F || p == '"' || p == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(s, i, plain - i);
      i = plain;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = Utf8Length(s, i);
    if (n == 0) {
      // Not UTF-8 (a name in a code page, a damaged label): the replacement
      // character keeps the document valid.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (n > 1 || (c >= 0x20 && c != '"' && c != '\\' && c != 0x7F)) {
      out.append(s, i, n);
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      }
    }
    ++i;
  }
  out += '"';
}

std::string ListedTime(uint64_t ticks) {
  CalendarTime t;
  if (ticks == 0 || !FileTimeToCalendar(ticks, &t)) return "";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return buf;
}

std::string ListedFileJson(const FoundFile& f, const std::string& treePath, const std::string& sameAsPath,
                           const ListedPlace* place) {
  const std::string modified = ListedTime(f.modified);
  std::string line = "{\"path\": " + (!place || place->whole ? JsonString(treePath) : std::string("null"));
  if (place) {
    line += ", \"folder\": " + std::to_string(place->folder);
    if (place->newFolders && !place->newFolders->empty()) line += ", \"newFolders\": " + FoldersJson(*place->newFolders);
  }
  line += ", \"name\": " + JsonString(f.name) +
                     ", \"size\": " + std::to_string(f.size) + ", \"modified\": " + JsonOrNull(modified) +
                     ", \"kind\": \"" + FileKindName(f.kind) + "\", \"state\": \"" + ListedStateName(f) + '"';
  if (!f.overwrittenBy.empty()) line += ", \"overwrittenBy\": " + JsonString(f.overwrittenBy);
  if (!sameAsPath.empty()) line += ", \"sameAs\": " + JsonString(sameAsPath);
  return line + '}';
}

std::map<size_t, std::string> SameAsPaths(const ResultTree& tree) {
  std::map<size_t, std::string> paths;
  for (const FoundFile& f : tree.Files())
    if (f.sameAs != kNoFile && !paths.count(f.sameAs)) paths.emplace(f.sameAs, tree.FilePath(f.sameAs));
  return paths;
}

std::string FoldersJson(const std::vector<ReportFolder>& folders) {
  std::string out;
  for (const ReportFolder& f : folders) {
    out += std::string(out.empty() ? "[" : ", ") + "{\"id\": " + std::to_string(f.id) +
           ", \"parent\": " + std::to_string(f.parent) + ", \"name\": " + JsonString(f.name);
    if (!f.writtenName.empty()) out += ", \"writtenName\": " + JsonString(f.writtenName);
    out += "}";
  }
  return out.empty() ? "[]" : out + "]";
}

std::string RowPlaceJson(const RecoveredFile& f, const std::string& path) {
  std::string out = "\"treePath\": " + (f.pathsWhole ? JsonString(f.treePath) : std::string("null")) +
                    ", \"path\": " + (f.pathsWhole ? JsonString(path) : std::string("null")) +
                    ", \"folder\": " + std::to_string(f.folder) + ", \"name\": " + JsonString(f.name) +
                    ", \"writtenName\": " + JsonString(f.writtenName);
  if (!f.newFolders.empty()) out += ", \"newFolders\": " + FoldersJson(f.newFolders);
  return out;
}

std::string ProblemsJson(const ScanResults& results) {
  std::string out = "[";
  for (const ScanProblem& p : results.Problems()) {
    if (out.size() > 1) out += ", ";
    out += "{\"where\": " + JsonString(p.where) + ", \"problem\": " + JsonString(p.what) + ", \"status\": \"" +
           (p.status == ScanProblem::kReadError ? "read error" : "corrupt") +
           "\", \"position\": " + (p.position != ScanProblem::kNoPosition ? std::to_string(p.position) : std::string("null")) + "}";
  }
  return out + "]";
}

std::string StatesJson(const RecoverySummary& sum) {
  std::string states;
  for (FileState s : kFileStates)
    states += std::string(states.empty() ? "" : ", ") + "\"" + FileStateName(s) + "\": " +
              std::to_string(sum.WrittenIn(s));
  return "{" + states + "}";
}

RecoveryReport::~RecoveryReport() {
  Close(&m_csv, false);
  Close(&m_json, false);
}

bool RecoveryReport::CreateBoth() {
  // Made new, never opened: O_EXCL refuses whatever is at a name, a link
  // included, and a report another run is writing is never touched. The
  // first number free for both files takes this run's report.
  for (int n = 0; n <= kNumberedNames; ++n) {
    const std::string csv = n ? NumberedName("csv", n) : std::string(kStem) + ".csv";
    const std::string json = n ? NumberedName("json", n) : std::string(kStem) + ".json";
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int c = ::openat(m_dirfd, csv.c_str(), flags, 0644);
    if (c < 0 && errno == EEXIST) continue;
    const int csvErr = errno;
    int j = ::openat(m_dirfd, json.c_str(), flags, 0644);
    if (j < 0 && errno == EEXIST) {
      if (c >= 0) {
        ::close(c);
        ::unlinkat(m_dirfd, csv.c_str(), 0);
      }
      continue;
    }
    const int jsonErr = errno;
    const bool madeCsv = Adopt(c, csvErr, csv, &m_csv);
    const bool madeJson = Adopt(j, jsonErr, json, &m_json);
    return madeCsv || madeJson;
  }
  m_error = std::string(kStem) + ": every numbered name is taken";
  return false;
}

bool RecoveryReport::Adopt(int fd, int err, const std::string& name, Out* out) {
  if (fd < 0) {
    if (m_error.empty()) m_error = name + ": " + std::strerror(err);
    return false;
  }
  struct stat st {};
  std::string why;
  if (::fstat(fd, &st) != 0 || m_guard->RefuseFile(st, &why)) {
    ::close(fd);
    ::unlinkat(m_dirfd, name.c_str(), 0);
    if (m_error.empty()) m_error = name + ": " + (why.empty() ? "it cannot be looked at" : why);
    return false;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  out->fd = fd;
  out->path = m_folder + "/" + name;
  m_taken.push_back(name);
  return true;
}

void RecoveryReport::Put(Out* out, const std::string& text) {
  if (out->fd < 0) return;
  out->buffer += text;
}

void RecoveryReport::Flush(Out* out) {
  size_t done = 0;
  while (out->fd >= 0 && done < out->buffer.size()) {
    if (out->size + static_cast<off_t>(out->buffer.size()) > out->reserved - kReserve / 2) {
      // Keep room ahead; where the file system cannot, what is left of the
      // room already kept is used.
      if (::fallocate(out->fd, FALLOC_FL_KEEP_SIZE, out->size, kReserve + static_cast<off_t>(out->buffer.size())) == 0)
        out->reserved = out->size + kReserve + static_cast<off_t>(out->buffer.size());
    }
    ssize_t n = ::write(out->fd, out->buffer.data() + done, out->buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Disk full or an I/O error: the report stops here (its first line
      // says it is short), the recovery goes on.
      out->error = n < 0 ? errno : EIO;
      out->size += static_cast<off_t>(done);
      Release(out);
      ::close(out->fd);
      out->fd = -1;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (out->fd >= 0) out->size += static_cast<off_t>(done);
  out->buffer.clear();
}

void RecoveryReport::Release(Out* out) {
  // The room kept beyond the end goes back to the file system.
  if (out->reserved > out->size)
    ::fallocate(out->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, out->size, out->reserved - out->size);
  out->reserved = 0;
}

void RecoveryReport::Close(Out* out, bool whole) {
  if (out->fd < 0) return;
  Flush(out);
  if (out->fd < 0) return;
  if (whole && !out->error && out->verdictAt >= 0 &&
      ::pwrite(out->fd, kWhole, std::strlen(kWhole), out->verdictAt) != static_cast<ssize_t>(std::strlen(kWhole)))
    out->error = errno ? errno : EIO;
  Release(out);
  if (::close(out->fd) != 0 && !out->error) out->error = errno;
  out->fd = -1;
}

bool RecoveryReport::Open(int dirfd, const std::string& folder, const TargetGuard& guard,
                          const RecoverySource& source, std::time_t now) {
  m_dirfd = dirfd;
  // The report is read from elsewhere than where the recovery ran: its paths
  // are whole ones.
  m_folder = Absolute(folder);
  m_given = folder;
  m_guard = &guard;
  m_source = source;
  if (!m_source.path.empty()) m_source.path = Absolute(m_source.path);
  const bool made = CreateBoth();
  const std::string time = ReportTime(now);
  const std::string partition = source.partition > 0 ? std::to_string(source.partition) : "";
  m_sourceCells = CsvField(m_source.path) + "," + partition;
  // The report's time and whether it was written whole first ("short"
  // until the end is written), then one header row and a row per file.
  // The volume's label, when it has one, names the volume as its owner knows it.
  const std::string label = m_source.label.empty() ? "" : ",volumeLabel," + CsvField(m_source.label);
  const std::string csvHead = "\xEF\xBB\xBF" "reportTime," + time + ",reportWritten,";
  m_csv.verdictAt = static_cast<off_t>(csvHead.size());
  Put(&m_csv, csvHead + kShort + label + "\r\n" +
                  "treePath,path,size,expected,state,status,sha256,source,partition,modified,why,overwrittenBy,sameAs,unread,"
                  "folder,name,writtenName,newFolders\r\n");
  const std::string jsonHead = "{\"reportWritten\": \"";
  m_json.verdictAt = static_cast<off_t>(jsonHead.size());
  Put(&m_json, jsonHead + kShort + "\", \"reportTime\": \"" + time + "\", \"source\": " + JsonString(m_source.path) +
                   ", \"partition\": " + (partition.empty() ? "null" : partition) +
                   ", \"volumeLabel\": " + JsonOrNull(m_source.label) +
                   ", \"recoveryFolder\": " + JsonString(m_folder) + ", \"files\": [");
  Flush(&m_csv);
  Flush(&m_json);
  return made;
}

void RecoveryReport::Add(const RecoveredFile& f) {
  const std::string path =
      f.path.compare(0, m_given.size(), m_given) == 0 ? m_folder + f.path.substr(m_given.size()) : f.path;
  const uint64_t expected = f.report.expected ? f.report.expected : f.size;
  const std::string modified = ListedTime(f.modified);
  const std::string why = Why(f);
  const char* state = ReportedState(f);
  const char* status = WriteStatusText(f.report.status, f.kind);
  // Each row goes straight onto the end of what is held, without a string
  // made for each of its fields.
  if (m_csv.fd >= 0) {
    std::string& c = m_csv.buffer;
    // A row too deep for its paths names its folder by id (each folder named
    // once, with the first row in it) and itself by name.
    if (f.pathsWhole) {
      AppendCsvField(&c, f.treePath);
      c += ',';
      AppendCsvField(&c, path);
      c += ',';
    } else {
      c += ",,";
    }
    Cat(&c, std::to_string(f.report.written), ",", std::to_string(expected), ",", state, ",", status, ",",
        f.sha256, ",", m_sourceCells, ",", modified, ",");
    AppendCsvField(&c, why);
    c += ',';
    AppendCsvField(&c, f.overwrittenBy);
    c += ',';
    AppendCsvField(&c, f.sameAs);
    Cat(&c, ",", UnreadCsv(f.report), ",", std::to_string(f.folder), ",");
    AppendCsvField(&c, f.name);
    c += ',';
    AppendCsvField(&c, f.writtenName);
    c += ',';
    if (!f.newFolders.empty()) AppendCsvField(&c, FoldersJson(f.newFolders));
    c += "\r\n";
  }
  if (m_json.fd >= 0) {
    std::string& j = m_json.buffer;
    auto field = [&](const char* name, const std::string& v) {
      Cat(&j, ", \"", name, "\": ");
      if (v.empty()) j += "null";
      else AppendJsonString(&j, v);
    };
    Cat(&j, m_rows ? "," : "", "\n  {", RowPlaceJson(f, path), ", \"size\": ", std::to_string(f.report.written),
        ", \"expected\": ", std::to_string(expected), ", \"state\": \"", state, "\", \"status\": \"", status, "\"");
    field("sha256", f.sha256);
    field("modified", modified);
    field("why", why);
    field("overwrittenBy", f.overwrittenBy);
    field("sameAs", f.sameAs);
    if (f.report.unreadBytes)
      Cat(&j, ", \"unreadBytes\": ", std::to_string(f.report.unreadBytes), ", \"unread\": ", UnreadRangesJson(f.report));
    j += "}";
  }
  ++m_rows;
  const auto now = std::chrono::steady_clock::now();
  if (m_held++ == 0) m_heldSince = now;
  if (m_held >= kRowsHeld || now - m_heldSince >= kRowHold || !f.report.ok()) WriteHeldRows();
}

void RecoveryReport::WriteHeldRows() {
  if (m_held == 0) return;
  m_held = 0;
  Flush(&m_csv);
  Flush(&m_json);
}

void RecoveryReport::Finish(const RecoverySummary& sum, bool walked, const ScanResults* problems) {
  const bool complete = walked && (!problems || problems->ProblemCount() == 0);
  Put(&m_json, "\n], \"written\": " + std::to_string(sum.written) + ", \"failed\": " + std::to_string(sum.failed) +
                   ", \"damaged\": " + std::to_string(sum.damaged) + ", \"bytes\": " + std::to_string(sum.bytes) +
                   ", \"states\": " + StatesJson(sum) +
                   (problems ? ", \"problems\": " + ProblemsJson(*problems) : std::string()) +
                   ", \"stopped\": " + (sum.stopped ? "true" : "false") +
                   ", \"complete\": " + (complete ? "true" : "false") + "}\n");
  Close(&m_csv, true);
  Close(&m_json, true);
  for (const Out* out : {&m_csv, &m_json})
    if (out->error && m_error.empty()) m_error = out->path + ": not written whole: " + std::strerror(out->error);
}

}  // namespace tavrin
