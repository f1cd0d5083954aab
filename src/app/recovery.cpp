#include "app/recovery.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "app/bad_sectors.h"
#include "app/recovery_report.h"
#include "app/scan_context.h"
#include "carve/recognisers.h"
#include "core/write_out.h"
#include "platform/output_file.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace tavrin {

namespace {

constexpr size_t kNameMax = 255;

// Cuts s to at most n bytes without splitting a UTF-8 sequence.
std::string CutUtf8(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

constexpr size_t kOpenFolderCap = 64;
constexpr uint64_t kLongFileBytes = 4 << 20;

// Folders are entered without following a link at any level: one planted in
// a shared folder must not carry the files elsewhere.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// With O_DIRECTORY a link is met as ENOTDIR, like a file; tell them apart.
int OpenDirError(int dirfd, const char* name, int e) {
  struct stat st {};
  if (e == ENOTDIR && ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return e;
}

}  // namespace

std::string SafeName(const std::string& raw) {
  std::string name = raw;
  for (char& c : name)
    if (c == '/' || c == '\0') c = '_';
  if (name.empty()) return "_";
  if (name == "." || name == "..") return "_" + name;
  if (name.size() > kNameMax) {
    size_t dot = name.rfind('.');
    std::string ext = (dot != std::string::npos && name.size() - dot <= 16) ? name.substr(dot) : "";
    name = CutUtf8(name.substr(0, name.size() - ext.size()), kNameMax - ext.size()) + ext;
  }
  return name;
}

bool ModifiedTimeOf(uint64_t localTicks, struct timespec* t) {
  CalendarTime c;
  if (localTicks == 0 || !FileTimeToCalendar(localTicks, &c)) return false;
  // The local hour's start, kept for the next file: mktime looks at the
  // time zone file again at each call, and a recovery's files mostly share
  // their hours. Zones change their offset on the hour, not inside one.
  struct Hour {
    int year = 0, month = 0, day = 0, hour = -1;
    std::time_t start = -1;
  };
  thread_local Hour known;
  if (known.year != c.year || known.month != c.month || known.day != c.day || known.hour != c.hour) {
    std::tm tm{};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_isdst = -1;
    known = {c.year, c.month, c.day, c.hour, std::mktime(&tm)};
  }
  if (known.start == static_cast<std::time_t>(-1)) return false;
  t->tv_sec = known.start + c.minute * 60 + c.second;
  t->tv_nsec = static_cast<long>((localTicks % 10000000ull) * 100);
  return true;
}

void KeepModifiedTime(int dirfd, const std::string& name, uint64_t localTicks) {
  struct timespec times[2];
  if (!ModifiedTimeOf(localTicks, &times[1])) return;
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // the access time stays the time of writing
  ::utimensat(dirfd, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::string RecoveryFolder(const std::string& chosen, char driveLetter) {
  std::string base = chosen;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base == "/") base.clear();
  return base + "/" + std::string(1, driveLetter) + "盘恢复的文件";
}

TargetGuard GuardFor(const DriveInfo& drive) {
  TargetGuard guard;
  std::string ignored;
  // A drive served from memory (tests) has no path to look at.
  if (!drive.path.empty()) guard.AddSourcePath(drive.path, &ignored);
  if (!drive.isImage && drive.device != 0) {
    struct stat st {};
    st.st_mode = S_IFBLK;
    st.st_rdev = drive.device;
    guard.AddSourceStat(st);
  }
  return guard;
}

bool TargetOnScannedDrive(const DriveInfo& drive, const std::string& target, std::string* why) {
  TargetGuard guard = GuardFor(drive);
  std::string reason;
  struct stat lst {};
  if (::lstat(target.c_str(), &lst) == 0 && !S_ISDIR(lst.st_mode)) {
    // An existing file as the target (the one-file save): what it is, and
    // what a link at it leads to.
    struct stat st {};
    bool refused = guard.RefuseFile(lst, &reason);
    if (S_ISLNK(lst.st_mode)) {
      refused = false;
      if (::stat(target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) refused = guard.RefuseFile(st, &reason);
    }
    if (refused) {
      if (why) *why = target + ": " + reason;
      return true;
    }
  }
  if (guard.RefuseFolderPath(target, &reason)) {
    if (why) *why = target + " lies on the scanned drive " + drive.path + ": " + reason;
    return true;
  }
  return false;
}

RecoverySource SourceOf(const DriveInfo& drive) { return {drive.path, drive.partition, drive.label}; }

std::string CappedPathOf(const TreeItem* item, size_t cap, bool* whole) {
  std::vector<const std::string*> parts;
  size_t length = 0;
  *whole = true;
  for (const TreeItem* at = item; at && at->kind != TreeItem::kDrive; at = at->parent) {
    const size_t add = at->text.size() + (parts.empty() ? 0 : 1);
    if (length + add > cap) {
      *whole = false;
      break;
    }
    parts.push_back(&at->text);
    length += add;
  }
  std::string out = *whole ? "" : parts.empty() ? "…" : "…/";
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it != parts.rbegin()) out += '/';
    out += **it;
  }
  return out;
}

uint64_t ReportFolders::IdOf(const TreeItem* item, std::vector<ReportFolder>* fresh,
                             const std::function<std::string(const TreeItem*)>& written) {
  auto top = [](const TreeItem* at) { return !at || at->kind == TreeItem::kDrive; };
  if (top(item)) return 0;
  if (auto it = m_ids.find(item); it != m_ids.end()) return it->second;
  // Up to the nearest folder named before, then named top down: no
  // recursion, folder chains can be very deep.
  std::vector<const TreeItem*> chain;
  for (const TreeItem* at = item; !top(at) && !m_ids.count(at); at = at->parent) chain.push_back(at);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const TreeItem* at = *it;
    const uint64_t id = m_ids.size() + 1;
    const uint64_t parent = top(at->parent) ? 0 : m_ids.at(at->parent);
    m_ids.emplace(at, id);
    if (fresh) fresh->push_back({id, parent, at->text, written ? written(at) : std::string()});
  }
  return m_ids.at(item);
}

std::string RecoveryWalk::UniqueName(const TreeItem* folder, const std::string& rawName) {
  std::string name = SafeName(rawName);
  auto& used = m_usedNames[folder];
  std::string candidate = name;
  if (used.count(candidate)) {
    size_t dot = name.rfind('.');
    std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
    std::string ext = (dot == std::string::npos || dot == 0) ? "" : name.substr(dot);
    for (int n = 2; used.count(candidate); ++n)
      candidate = SafeName(CutUtf8(stem, kNameMax - ext.size() - 12) + " (" + std::to_string(n) + ")" + ext);
  }
  used.insert(candidate);
  return candidate;
}

RecoveryWalk::RecoveryWalk(const ResultTree& tree, std::string recoveryFolder)
    : m_tree(tree), m_folder(std::move(recoveryFolder)) {}

RecoveryWalk::~RecoveryWalk() {
  for (auto& [item, fd] : m_fds) ::close(fd);
  if (m_rootFd >= 0) ::close(m_rootFd);
}

std::string RecoveryWalk::DirPath(const TreeItem* item) {
  if (item == m_pathItem) return m_path;
  // The folders below the recovery folder, as far as the cap allows: a row
  // or a message costs the same however deep the folder lies.
  std::vector<const std::string*> parts;
  size_t length = 0;
  bool whole = true;
  for (const TreeItem* at = item; at && m_dirs[at].parent; at = m_dirs[at].parent) {
    const std::string& name = m_dirs[at].name;
    if (length + name.size() + 1 > kRowPathCap) {
      whole = false;
      break;
    }
    parts.push_back(&name);
    length += name.size() + 1;
  }
  std::string path = m_folder;
  if (!whole) path += "/…";
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) path += "/" + **it;
  m_pathItem = item;
  m_path = path;
  m_pathWhole = whole;
  return path;
}

void RecoveryWalk::CacheFd(const TreeItem* item, int fd) {
  m_fds.emplace_front(item, fd);
  m_fdOf[item] = m_fds.begin();
  while (m_fds.size() > kOpenFolderCap) {
    ::close(m_fds.back().second);
    m_fdOf.erase(m_fds.back().first);
    m_fds.pop_back();
  }
}

int RecoveryWalk::DirFd(const TreeItem* item) {
  if (item == m_rootItem) return m_rootFd;
  auto it = m_fdOf.find(item);
  if (it != m_fdOf.end()) {
    m_fds.splice(m_fds.begin(), m_fds, it->second);
    return it->second->second;
  }
  // Up to the nearest folder still open, then down again by name.
  std::vector<const TreeItem*> chain;
  const TreeItem* at = item;
  int fd = -1;
  while (at) {
    if (at == m_rootItem) {
      fd = m_rootFd;
      break;
    }
    auto f = m_fdOf.find(at);
    if (f != m_fdOf.end()) {
      fd = f->second->second;
      break;
    }
    const Dir& d = m_dirs[at];
    if (d.error) return -1;
    chain.push_back(at);
    at = d.parent;
  }
  if (fd < 0) return -1;
  for (auto c = chain.rbegin(); c != chain.rend(); ++c) {
    int next = ::openat(fd, m_dirs[*c].name.c_str(), kDirFlags);
    if (next < 0) return -1;
    // Entered again: it must still be where it was judged safe.
    struct stat st {};
    if (::fstat(next, &st) != 0 || m_activeGuard->RefuseDevice(st.st_dev, nullptr)) {
      ::close(next);
      errno = EPERM;
      return -1;
    }
    m_dirs[*c].device = st.st_dev;
    CacheFd(*c, next);
    fd = next;
  }
  return fd;
}

void RecoveryWalk::MakeRoot(Dir* d) {
  d->name = m_folder;
  // The chosen folder is taken as the user named it; the recovery folder in
  // it is made and entered without following a link.
  std::string base = m_folder, leaf = m_folder;
  size_t slash = m_folder.rfind('/');
  if (slash != std::string::npos) {
    base = slash == 0 ? "/" : m_folder.substr(0, slash);
    leaf = m_folder.substr(slash + 1);
  } else {
    base = ".";
  }
  int baseFd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (baseFd < 0) {
    d->error = errno;
    d->why = std::strerror(errno);
    return;
  }
  ::mkdirat(baseFd, leaf.c_str(), 0755);
  int fd = ::openat(baseFd, leaf.c_str(), kDirFlags);
  d->error = fd < 0 ? OpenDirError(baseFd, leaf.c_str(), errno) : 0;
  ::close(baseFd);
  if (fd < 0) {
    d->why = d->error == ELOOP ? "it is a symbolic link" : std::strerror(d->error);
    return;
  }
  struct stat st {};
  std::string why;
  if (::fstat(fd, &st) != 0 || m_activeGuard->RefuseDevice(st.st_dev, &why)) {
    ::close(fd);
    d->error = EPERM;
    d->why = why.empty() ? "it cannot be looked at" : why;
    return;
  }
  d->device = st.st_dev;
  m_rootFd = fd;
}

void RecoveryWalk::MakeDir(TreeItem* item, Dir* d) {
  d->parent = item->parent;
  const Dir& parent = ItemDir(item->parent);
  if (parent.error) {
    d->name = SafeName(item->writtenName.empty() ? item->text : item->writtenName);
    d->error = parent.error;
    d->why = "its parent folder was refused";
    return;
  }
  int pfd = DirFd(item->parent);
  for (int attempt = 0;; ++attempt) {
    d->name = UniqueName(item->parent, item->writtenName.empty() ? item->text : item->writtenName);
    if (pfd < 0) {
      d->error = errno ? errno : EIO;
      d->why = "its parent folder cannot be entered";
      return;
    }
    if (::mkdirat(pfd, d->name.c_str(), 0755) != 0 && errno != EEXIST) {
      d->error = errno;
      d->why = std::strerror(errno);
      return;
    }
    int fd = ::openat(pfd, d->name.c_str(), kDirFlags);
    if (fd >= 0) {
      struct stat st {};
      std::string why;
      if (::fstat(fd, &st) != 0 || m_activeGuard->RefuseDevice(st.st_dev, &why)) {
        ::close(fd);
        d->error = EPERM;
        d->why = why.empty() ? "it cannot be looked at" : why;
        return;
      }
      d->device = st.st_dev;
      CacheFd(item, fd);
      return;
    }
    int e = OpenDirError(pfd, d->name.c_str(), errno);
    // A file left under that name by an earlier run is no folder to write
    // into: the next free name is taken. A link is refused outright.
    if (e == ENOTDIR && attempt < 1000) continue;
    d->error = e;
    d->why = e == ELOOP ? "it is a symbolic link" : std::strerror(e);
    return;
  }
}

const RecoveryWalk::Dir& RecoveryWalk::ItemDir(TreeItem* item) {
  auto it = m_dirs.find(item);
  if (it != m_dirs.end()) return it->second;
  // Parents are made before their children; an unmade chain is made from
  // its top down, without recursion, since folder trees can be very deep.
  std::vector<TreeItem*> chain;
  for (TreeItem* at = item; at && !m_dirs.count(at); at = at->kind == TreeItem::kDrive ? nullptr : at->parent)
    chain.push_back(at);
  for (auto c = chain.rbegin(); c != chain.rend(); ++c) {
    TreeItem* at = *c;
    Dir d;
    bool top = at->kind == TreeItem::kDrive || !at->parent;
    if (top) {
      m_rootItem = at;
      MakeRoot(&d);
      if (!d.error) OpenReport();
    } else {
      MakeDir(at, &d);
    }
    // Reported once, at the folder that was refused, not at each below it.
    bool report = d.error && (top || m_dirs[at->parent].error == 0);
    m_dirs[at] = std::move(d);
    if (report) {
      m_pathItem = nullptr;
      m_summary.refusedFolders.push_back({DirPath(at), m_dirs[at].why});
    }
  }
  return m_dirs[item];
}

void RecoveryWalk::OpenReport() {
  m_report = std::make_unique<RecoveryReport>();
  if (!m_report->Open(m_rootFd, m_folder, *m_activeGuard, m_source, std::time(nullptr)))
    m_summary.reportError = m_report->Error();
  // A recovered file of the drive's own level takes another name than the
  // reports, this run's and the earlier ones.
  for (const std::string& name : m_report->NamesTaken()) m_usedNames[m_rootItem].insert(name);
}

namespace {

// A FAT or exFAT file deleted is read as the run from its first cluster, which
// may hold another file's bytes from some point on. Where the format can
// check itself (a JPEG decodes, a PNG's or ZIP's CRCs match), a failed check
// makes the written file "damaged", never "ok".
bool FailsOwnCheck(FoundFile& file) {
  if ((file.kind != FileKind::kFat && file.kind != FileKind::kExfat) || !file.data) return false;
  FileData& data = *file.data;
  uint64_t size = 0;
  if (data.Prepare(&size) != FileData::Open::kOk) return false;
  uint8_t head[3] = {};
  bool damaged = false;
  if (size > sizeof head && data.Read(0, head, sizeof head) == sizeof head) {
    if (head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) damaged = JpegDecodeCheck(data, size) == 0;
    if (head[0] == 0x89 && head[1] == 'P' && head[2] == 'N') damaged = PngCrcCheck(data, size) == 0;
    if (head[0] == 'P' && head[1] == 'K' && head[2] == 3) damaged = ZipCrcCheck(data, size) == 0;
  }
  data.Finish();
  return damaged;
}

}  // namespace

void RecoveryWalk::WriteOne(FoundFile& file, TreeItem* item, const std::string& treeDir, bool treeWhole) {
  RecoveredFile rf;
  const Dir& dir = ItemDir(item);
  const std::string& name = file.NameOnDisk();
  std::string safe = UniqueName(item, name);
  rf.path = DirPath(item) + "/" + safe;
  rf.treePath = treeDir + "/" + file.name;
  rf.pathsWhole = treeWhole && m_pathWhole;
  rf.writtenName = safe;
  rf.folder = m_folderIds.IdOf(item, &rf.newFolders, [&](const TreeItem* at) { return m_dirs[at].name; });
  rf.name = file.name;
  rf.size = file.size;
  rf.state = file.state;
  rf.kind = file.kind;
  rf.modified = file.modified;
  rf.overwrittenBy = file.overwrittenBy;
  if (file.sameAs != kNoFile) rf.sameAs = m_tree.FilePath(file.sameAs);
  std::shared_ptr<const LaterWrite> later;
  int fd = dir.error ? -1 : DirFd(item);
  if (fd < 0) {
    rf.report.status = WriteReport::kNotCreated;
    rf.report.expected = file.size;
    rf.report.error = dir.error ? dir.error : (errno ? errno : EIO);
    rf.refusal = dir.error ? "the folder " + DirPath(item) + " was refused: " + dir.why : "its folder cannot be entered";
  } else if (!file.data) {
    rf.report.status = WriteReport::kUnreadable;
  } else {
    // The report's rows held back are written before a file that may take
    // long: a large one, or one read from a disk with bad areas.
    if (file.size >= kLongFileBytes || (m_scan && m_scan->m_rescue && m_scan->m_rescue->Map().Bytes())) {
      DoneWhenHashed(true);
      if (m_report) m_report->WriteHeldRows();
    }
    bool created = false;
    std::string refusal;
    struct timespec modified {};
    const bool dated = ModifiedTimeOf(file.modified, &modified);
    rf.report = WriteOut(*file.data, [&](OutputFile& out) {
      created = out.CreateAt(fd, safe, m_activeGuard, &dir.device);
      if (!created) refusal = out.Refusal();
      if (created && dated) out.KeepModified(modified);
      return created;
    }, [&](const OutputFile& out) {
      rf.sha256 = out.Sha256Hex();  // empty when written later
      later = out.Later();
      if (!out.Refusal().empty()) refusal = out.Refusal();  // no room for it
    }, m_stop, m_digestsLater);
    rf.refusal = refusal;
    if (rf.report.stopped) {
      m_stopped = true;
      if (rf.refusal.empty()) rf.refusal = "the recovery was stopped before the file was written whole";
    }
    if (rf.report.ok() && FailsOwnCheck(file)) rf.report.status = WriteReport::kDamaged;
    // Bytes that could not be read are not the file's own bytes kept intact.
    if (rf.report.unreadBytes && rf.state == FileState::kIntact) rf.state = FileState::kUnknown;
  }
  if (later || !m_hashing.empty()) m_hashing.push_back({std::move(rf), std::move(later)});
  else Done(std::move(rf));
  DoneWhenHashed(false);
}

void RecoveryWalk::DoneWhenHashed(bool all) {
  // A bounded few wait: their rows follow them closely, and each holds its
  // file open until it is written.
  static const size_t kHashingCap = [] {
    struct rlimit r {};
    const uint64_t open = ::getrlimit(RLIMIT_NOFILE, &r) == 0 ? uint64_t(r.rlim_cur) : 1024;
    return static_cast<size_t>(std::clamp<uint64_t>(open > 256 ? (open - 128) / 2 : 8, 8, 256));
  }();
  while (!m_hashing.empty()) {
    Hashing& h = m_hashing.front();
    if (h.later && !all && m_hashing.size() <= kHashingCap && !h.later->Ready()) return;
    if (h.later) {
      const LaterWrite::Outcome o = h.later->Wait();
      h.file.sha256 = o.sha256;
      if (o.error) {
        // The target refused bytes the file had read: it is not written whole.
        h.file.report.status = WriteReport::kTargetFailed;
        h.file.report.error = o.error;
      }
      h.file.report.written = o.written;
    }
    RecoveredFile rf = std::move(h.file);
    m_hashing.pop_front();
    Done(std::move(rf));
  }
}

void RecoveryWalk::Done(RecoveredFile rf) {
  if (rf.report.ok()) {
    ++m_summary.written;
    ++m_summary.states[static_cast<size_t>(rf.state) & 3];
  } else if (rf.report.status == WriteReport::kDamaged) {
    // Every byte was written: its state counts among the written files'.
    ++m_summary.damaged;
    ++m_summary.states[static_cast<size_t>(rf.state) & 3];
  } else {
    ++m_summary.failed;
  }
  m_summary.bytes += rf.report.written;
  if (m_report) m_report->Add(rf);
  if (m_onFile && !m_onFile(rf)) m_stopped = true;
  if (m_keepAll || !rf.report.ok()) m_summary.files.push_back(std::move(rf));
}

void RecoveryWalk::Node(TreeItem* item) {
  if (m_stopped) return;
  const auto& records = m_tree.Records(item);
  auto& files = m_tree.Files();
  bool anyChecked = false;
  for (size_t i : records) anyChecked |= files[i].checked != 0;
  // A checked folder is made even when empty; a file ticked in an unchecked
  // folder still gets its folder chain.
  if (!item->checked && !anyChecked) return;
  ItemDir(item);  // a folder refused or not made is met again at each of its files
  bool treeWhole = true;
  const std::string treeDir = CappedPathOf(item, kRowPathCap, &treeWhole);
  for (size_t i : records) {
    if (m_stopped || (m_stop && m_stop())) {
      m_stopped = true;
      return;
    }
    FoundFile& f = files[i];
    if (f.checked) WriteOne(f, item, treeDir, treeWhole);
  }
}

RecoverySummary RecoveryWalk::Run() {
  TreeItem* root = m_tree.Root();
  if (!root) return {};
  if (!m_guard) m_ownGuard = std::make_unique<TargetGuard>();
  m_activeGuard = m_guard ? m_guard : m_ownGuard.get();
  if (!m_scan) m_scan = m_tree.Scan();
  // A bad area met while writing gives up at the stop as well.
  RescueSource* rescue = m_scan && m_stop ? m_scan->m_rescue.get() : nullptr;
  if (rescue) rescue->SetStop(m_stop);
  Node(root);
  // Each item, then each later sibling with its whole branch, then the
  // item's own children: the order in which folders are made and files
  // written. An explicit stack, since folder trees can be very deep.
  struct Task {
    TreeItem* item;
    bool branch;
  };
  std::vector<Task> stack;
  if (TreeItem* c = root->FirstChild()) stack.push_back({c, true});
  while (!stack.empty() && !m_stopped) {
    Task t = stack.back();
    stack.pop_back();
    if (!t.branch) {
      Node(t.item);
      continue;
    }
    Node(t.item);
    std::vector<Task> later;
    for (TreeItem* s : t.item->LaterSiblings()) {
      later.push_back({s, false});
      if (TreeItem* c = s->FirstChild()) later.push_back({c, true});
    }
    if (TreeItem* c = t.item->FirstChild()) later.push_back({c, true});
    for (auto it = later.rbegin(); it != later.rend(); ++it) stack.push_back(*it);
  }
  DoneWhenHashed(true);
  if (rescue) rescue->SetStop({});
  m_summary.stopped = m_stopped;
  if (m_scan) {
    const uint64_t before = m_scan->Results().ProblemCount();
    AddBadRangesMetLater(*m_scan, " (met while recovering)");
    m_summary.problemsMet = m_scan->Results().ProblemCount() - before;
  }
  if (m_report) {
    m_report->Finish(m_summary, !m_stopped, m_scan ? &m_scan->Results() : nullptr);
    m_summary.reportCsv = m_report->CsvPath();
    m_summary.reportJson = m_report->JsonPath();
    if (m_summary.reportError.empty()) m_summary.reportError = m_report->Error();
  }
  return std::move(m_summary);
}

}  // namespace tavrin
