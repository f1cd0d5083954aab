#include "platform/drive_table.h"

#include <blkid/blkid.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace tavrin {
namespace {

std::string ReadSysfs(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}

bool LeftOut(const std::string& name) {
  static const char* kPrefixes[] = {"sr", "fd", "ram", "zram"};
  for (const char* p : kPrefixes)
    if (name.rfind(p, 0) == 0) return true;
  return false;
}

// Natural order so that sda2 comes before sda10.
bool NaturalLess(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
      size_t i2 = i, j2 = j;
      while (i2 < a.size() && std::isdigit(static_cast<unsigned char>(a[i2]))) ++i2;
      while (j2 < b.size() && std::isdigit(static_cast<unsigned char>(b[j2]))) ++j2;
      unsigned long long x = std::stoull(a.substr(i, std::min<size_t>(i2 - i, 18)));
      unsigned long long y = std::stoull(b.substr(j, std::min<size_t>(j2 - j, 18)));
      if (x != y) return x < y;
      i = i2;
      j = j2;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  return a.size() - i < b.size() - j;
}

}  // namespace

DriveTable& Drives() {
  static DriveTable table;
  return table;
}

char DriveTable::NextFreeLetter() const {
  for (char c = 'C'; c <= 'Z'; ++c)
    if (!Find(c)) return c;
  return 0;
}

void DriveTable::Put(DriveInfo info) {
  m_drives.erase(std::remove_if(m_drives.begin(), m_drives.end(),
                                [&](const DriveInfo& d) { return d.letter == info.letter; }),
                 m_drives.end());
  m_drives.push_back(std::move(info));
  std::sort(m_drives.begin(), m_drives.end(),
            [](const DriveInfo& a, const DriveInfo& b) { return a.letter < b.letter; });
}

void DriveTable::AddBlockDevices() {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator("/sys/class/block", ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end(), NaturalLess);
  for (const auto& name : names) {
    if (LeftOut(name)) continue;
    fs::path sys = fs::path("/sys/class/block") / name;
    uint64_t sectors = 0;
    try {
      sectors = std::stoull(ReadSysfs(sys / "size"));
    } catch (...) {
      continue;
    }
    if (sectors == 0) continue;
    std::string dev = "/dev/" + name;
    if (FindPath(dev)) continue;
    char letter = NextFreeLetter();
    if (!letter) return;
    DriveInfo d;
    d.letter = letter;
    d.path = dev;
    d.size = sectors * 512;  // sysfs counts 512-byte units whatever the device's sector size
    std::string removable = ReadSysfs(sys / "removable");
    if (removable.empty()) {  // a partition: the flag is on its disk
      std::error_code ec2;
      fs::path real = fs::canonical(sys, ec2);
      if (!ec2) removable = ReadSysfs(real.parent_path() / "removable");
    }
    d.removable = removable == "1";
    struct stat st {};
    if (::stat(dev.c_str(), &st) == 0) d.device = st.st_rdev;
    d.fsName = ProbeFileSystem(dev, &d.label);
    Put(std::move(d));
  }
}

char DriveTable::Add(const std::string& path, char wanted) {
  if (wanted) wanted = static_cast<char>(std::toupper(static_cast<unsigned char>(wanted)));
  if (!wanted) {
    if (const DriveInfo* d = FindPath(path)) return d->letter;
    wanted = NextFreeLetter();
    if (!wanted) return 0;
  }
  DriveInfo d;
  d.letter = wanted;
  d.path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISBLK(st.st_mode)) {
      d.device = st.st_rdev;
    } else {
      d.isImage = true;
      d.size = static_cast<uint64_t>(st.st_size);
    }
  }
  if (!d.isImage) {
    int err = 0;
    if (auto src = FdByteSource::Open(path, &err)) d.size = src->Size();
  }
  d.fsName = ProbeFileSystem(path, &d.label);
  Put(std::move(d));
  return wanted;
}

char DriveTable::AddSource(VolumeHandle source, const std::string& fsName, char wanted) {
  if (!wanted) wanted = NextFreeLetter();
  if (!wanted) return 0;
  DriveInfo d;
  d.letter = wanted;
  d.path = source->Describe();
  d.fsName = fsName;
  d.size = source->Size();
  d.isImage = true;
  d.override = std::move(source);
  Put(std::move(d));
  return wanted;
}

const DriveInfo* DriveTable::Find(char letter) const {
  for (const auto& d : m_drives)
    if (d.letter == letter) return &d;
  return nullptr;
}

bool DriveTable::SetSource(char letter, VolumeHandle source) {
  for (auto& d : m_drives)
    if (d.letter == letter) {
      d.override = std::move(source);
      return true;
    }
  return false;
}

const DriveInfo* DriveTable::FindPath(const std::string& path) const {
  for (const auto& d : m_drives)
    if (d.path == path) return &d;
  return nullptr;
}

VolumeHandle OpenDrive(char letter, std::string* error) {
  const DriveInfo* d = Drives().Find(letter);
  if (!d) {
    if (error) *error = std::string("no drive ") + letter + ":";
    return nullptr;
  }
  if (d->override) return d->override;
  int err = 0;
  auto src = FdByteSource::Open(d->path, &err);
  if (!src) {
    if (error) {
      *error = d->path + ": " + std::strerror(err);
      if (err == EACCES || err == EPERM) *error += " (reading a disk device needs root rights)";
    }
    return nullptr;
  }
  return src;
}

std::string ProbeFileSystem(const std::string& path, std::string* label) {
  blkid_probe pr = blkid_new_probe_from_filename(path.c_str());
  if (!pr) return {};
  blkid_probe_enable_superblocks(pr, 1);
  blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION | BLKID_SUBLKS_LABEL);
  std::string type, version;
  if (blkid_do_safeprobe(pr) == 0) {
    const char* v = nullptr;
    size_t len = 0;
    if (blkid_probe_lookup_value(pr, "TYPE", &v, &len) == 0 && v) type = v;
    if (blkid_probe_lookup_value(pr, "VERSION", &v, &len) == 0 && v) version = v;
    if (label && blkid_probe_lookup_value(pr, "LABEL", &v, &len) == 0 && v) *label = v;
  }
  blkid_free_probe(pr);
  if (type.empty()) return {};
  if (type == "ntfs") return "NTFS";
  if (type == "exfat") return "exFAT";
  if (type == "vfat" || type == "msdos") {
    if (version == "FAT32" || version == "FAT16" || version == "FAT12") return version;
    return "FAT";
  }
  std::string up = type;
  for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return up;
}

std::string DriveFileSystem(char letter) {
  const DriveInfo* d = Drives().Find(letter);
  return d ? d->fsName : std::string();
}

}  // namespace tavrin
