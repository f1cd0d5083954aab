#include "app/recovery.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "entries/fat_entries.h"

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

std::string SysBlockPath(dev_t dev) {
  std::error_code ec;
  fs::path p = fs::canonical("/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev)), ec);
  return ec ? std::string() : p.string();
}

bool SameDisk(dev_t a, dev_t b) {
  if (a == b) return true;
  std::string pa = SysBlockPath(a), pb = SysBlockPath(b);
  if (pa.empty() || pb.empty()) return false;
  // A partition's sysfs folder lies inside its disk's.
  return pa.rfind(pb + "/", 0) == 0 || pb.rfind(pa + "/", 0) == 0;
}

}  // namespace

std::string SafeName(const std::string& raw) {
  std::string name;
  name.reserve(raw.size());
  for (char c : raw) name += (c == '/' || c == '\0') ? '_' : c;
  if (name.empty()) return "_";
  if (name == "." || name == "..") return "_" + name;
  if (name.size() > kNameMax) {
    size_t dot = name.rfind('.');
    std::string ext = (dot != std::string::npos && name.size() - dot <= 16) ? name.substr(dot) : "";
    name = CutUtf8(name.substr(0, name.size() - ext.size()), kNameMax - ext.size()) + ext;
  }
  return name;
}

std::string RecoveryFolder(const std::string& chosen, char driveLetter) {
  std::string base = chosen;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base == "/") base.clear();
  return base + "/" + std::string(1, driveLetter) + "盘恢复的文件";
}

bool TargetOnScannedDrive(const DriveInfo& drive, const std::string& target, std::string* why) {
  // The nearest existing folder decides where the files would land.
  fs::path p = fs::absolute(target);
  std::error_code ec;
  while (!p.empty() && !fs::exists(p, ec) && p != p.root_path()) p = p.parent_path();
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  if (!drive.isImage && drive.device != 0) {
    if (SameDisk(st.st_dev, drive.device)) {
      if (why) *why = target + " lies on the scanned device " + drive.path;
      return true;
    }
    return false;
  }
  // An image: only a file system mounted from that very image is refused.
  std::error_code ec2;
  fs::path image = fs::canonical(drive.path, ec2);
  if (ec2) return false;
  for (const auto& e : fs::directory_iterator("/sys/block", ec2)) {
    std::string name = e.path().filename();
    if (name.rfind("loop", 0) != 0) continue;
    std::ifstream in(e.path() / "loop" / "backing_file");
    std::string backing;
    std::getline(in, backing);
    if (backing.empty() || backing != image.string()) continue;
    std::ifstream devf(e.path() / "dev");
    std::string devs;
    std::getline(devf, devs);
    unsigned maj = 0, min = 0;
    if (std::sscanf(devs.c_str(), "%u:%u", &maj, &min) != 2) continue;
    if (SameDisk(st.st_dev, makedev(maj, min))) {
      if (why) *why = target + " lies in a file system mounted from the scanned image " + drive.path;
      return true;
    }
  }
  return false;
}

std::string RecoveryWalk::UniquePath(const std::string& dir, const std::string& rawName) {
  std::string name = SafeName(rawName);
  auto& used = m_usedNames[dir];
  std::string candidate = name;
  if (used.count(candidate)) {
    size_t dot = name.rfind('.');
    std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
    std::string ext = (dot == std::string::npos || dot == 0) ? "" : name.substr(dot);
    for (int n = 2; used.count(candidate); ++n)
      candidate = SafeName(CutUtf8(stem, kNameMax - ext.size() - 12) + " (" + std::to_string(n) + ")" + ext);
  }
  used.insert(candidate);
  return dir + "/" + candidate;
}

std::string RecoveryWalk::ItemDir(TreeItem* item) {
  auto it = m_dirs.find(item);
  if (it != m_dirs.end()) return it->second;
  std::string dir;
  if (item->kind == TreeItem::kDrive) {
    dir = m_folder;
  } else {
    std::string parentDir = item->parent ? ItemDir(item->parent) : m_folder;
    dir = UniquePath(parentDir, item->text);
    // A file left under that name by an earlier run is no folder to write into.
    std::error_code ec;
    while (fs::exists(dir, ec) && !fs::is_directory(dir, ec)) dir = UniquePath(parentDir, item->text);
  }
  m_dirs[item] = dir;
  return dir;
}

void RecoveryWalk::WriteOne(CDelFile* file, const std::string& dir, const std::string& name,
                            const std::string& treeDir, uint64_t size) {
  RecoveredFile rf;
  rf.path = UniquePath(dir, name);
  rf.treePath = treeDir + "/" + name;
  rf.name = name;
  rf.size = size;
  rf.report = file->WriteTo(rf.path);
  if (rf.report.ok()) {
    ++m_summary.written;
  } else if (rf.report.status == WriteReport::kDamaged) {
    ++m_summary.damaged;
  } else {
    ++m_summary.failed;
  }
  m_summary.bytes += rf.report.written;
  if (m_onFile && !m_onFile(rf)) m_stopped = true;
  if (m_keepAll || !rf.report.ok()) m_summary.files.push_back(std::move(rf));
}

void RecoveryWalk::Node(TreeItem* item) {
  if (!item->checked || m_stopped) return;
  std::string dir = ItemDir(item);
  std::error_code ec;
  fs::create_directory(dir, ec);  // its parent was made first; a failure is met at the files
  std::string treeDir = ResultTree::PathOf(item);
  if (const auto* files = m_tree.EntryFiles(item)) {
    for (CFileEntry* e : *files) {
      if (m_stopped) return;
      std::string name = e->GetName();
      if (m_entryFilter && !m_entryFilter(name)) continue;
      WriteOne(e, dir, name, treeDir, e->FileSize());
    }
    return;
  }
  for (size_t i : m_tree.Records(item)) {
    if (m_stopped) return;
    FoundFile& f = g_foundFiles[i];
    if (!f.checked) continue;
    if (f.kind == FoundKind::kNtfs) {
      CDelFile ntfsFile(static_cast<uint32_t>(f.record), f.sequence);
      WriteOne(&ntfsFile, dir, f.name, treeDir, f.size);
    } else if (f.carved) {
      WriteOne(f.carved, dir, f.name, treeDir, f.size);
    }
  }
}

RecoverySummary RecoveryWalk::Run() {
  TreeItem* root = m_tree.Root();
  if (!root) return {};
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
  return std::move(m_summary);
}

}  // namespace tavrin
