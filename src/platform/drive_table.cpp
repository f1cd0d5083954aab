#include "platform/drive_table.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "platform/partitions_search.h"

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
  // A drive without a letter replaces only itself.
  m_drives.erase(std::remove_if(m_drives.begin(), m_drives.end(),
                                [&](const DriveInfo& d) {
                                  return info.letter ? d.letter == info.letter
                                                     : !d.letter && d.path == info.path && d.partition == info.partition;
                                }),
                 m_drives.end());
  m_drives.push_back(std::move(info));
  // Lettered drives in letter order, then those without, by disk and number.
  std::stable_sort(m_drives.begin(), m_drives.end(), [](const DriveInfo& a, const DriveInfo& b) {
    if ((a.letter == 0) != (b.letter == 0)) return a.letter != 0;
    if (a.letter != b.letter) return a.letter < b.letter;
    return std::tie(a.path, a.partition) < std::tie(b.path, b.partition);
  });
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
    // A device this user may not read is named from the udev database: the
    // table is built without rights, and reading asks for them later.
    if (::access(dev.c_str(), R_OK) == 0)
      d.fsName = ProbeFileSystem(dev, &d.label);
    else if (d.device)
      d.fsName = UdevFileSystem(d.device, &d.label);
    if (d.fsName.empty()) d.fsName = "unknown";
    Put(std::move(d));
  }
}

UdevRecord ParseUdevRecord(const std::string& text) {
  UdevRecord r;
  std::string labelEnc, labelPlain;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.rfind("E:", 0) != 0) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(2, eq - 2), value = line.substr(eq + 1);
    if (key == "ID_FS_TYPE") r.fsType = value;
    else if (key == "ID_FS_VERSION") r.fsVersion = value;
    else if (key == "ID_FS_LABEL_ENC") labelEnc = value;
    else if (key == "ID_FS_LABEL") labelPlain = value;
  }
  // The encoded label keeps spaces and other bytes as \xNN; the plain one has
  // them replaced.
  if (!labelEnc.empty()) {
    for (size_t i = 0; i < labelEnc.size(); ++i) {
      unsigned v;
      if (labelEnc[i] == '\\' && i + 3 < labelEnc.size() && labelEnc[i + 1] == 'x' &&
          std::sscanf(labelEnc.c_str() + i + 2, "%2x", &v) == 1 && std::isxdigit(static_cast<unsigned char>(labelEnc[i + 3]))) {
        r.label += static_cast<char>(v);
        i += 3;
      } else {
        r.label += labelEnc[i];
      }
    }
  } else {
    r.label = labelPlain;
  }
  return r;
}

std::string UdevFileSystem(dev_t device, std::string* label, const std::string& udevData) {
  const std::string path = udevData + "/b" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // A udev record is a few kilobytes; more is not one.
  std::string text(64 * 1024, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  UdevRecord r = ParseUdevRecord(text);
  if (r.fsType.empty()) return {};
  if (label) *label = r.label;
  return FileSystemName(r.fsType, r.fsVersion);
}

void DriveTable::ReadTableAndSearch(DriveInfo& d, const VolumeHandle& media) {
  std::string error;
  PartitionTable table;
  d.fsName = ProbeVolumeName(media, &d.label);
  const bool hasTable = ReadPartitionTable(media, &table, &error) && !table.scheme.empty();
  VolumeSearchOptions options;
  options.deep = m_deepSearch;
  options.stop = m_searchStop;
  options.progress = m_searchProgress;
  uint64_t unreadable = 0;
  options.unreadable = &unreadable;
  std::vector<FoundVolume> found = SearchVolumes(*media, options);
  d.searched = !(m_searchStop && m_searchStop->load());
  const FoundVolume* atStart = nullptr;
  for (const FoundVolume& f : found)
    if (f.start == 0) atStart = &f;
  // A volume's boot sector can pass for an MBR that lists nothing (exFAT
  // does, to this libblkid, and so does a damaged boot sector that kept only
  // its 0x55AA mark): a table that lists nothing, with a volume at the
  // start, is that volume.
  if (hasTable && (!table.partitions.empty() || (d.fsName.empty() && !atStart))) {
    d.partitionTable = table.scheme;
    d.partitions = table.partitions;
    d.label.clear();
  }
  if (!table.problems.empty() && hasTable) d.warning = table.problems;
  if (d.partitions.empty() && d.fsName.empty() && atStart) {
    d.fsName = atStart->fsName;
    d.label = atStart->label;
    if (!atStart->byBoot)
      d.warning = "the " + atStart->fsName + " boot sector at the start is damaged; its backup boot sector (byte " +
                  std::to_string(atStart->backupAt) + ") is read";
  }
  // The volumes the table does not list, numbered after its partitions in
  // disk order. One at a table partition's start is that partition: it only
  // names a file system the partition's own boot sector no longer shows.
  int next = 1;
  for (const PartitionEntry& e : d.partitions) next = std::max(next, e.number + 1);
  std::vector<PartitionEntry> extra;
  for (const FoundVolume& f : found) {
    if (f.start == 0) continue;  // the source itself, or what lies over its table
    auto same = std::find_if(d.partitions.begin(), d.partitions.end(),
                             [&](const PartitionEntry& e) { return !e.found && e.start == f.start; });
    if (same != d.partitions.end() && (same->fsName == f.fsName || same->fsName == "unknown")) {
      if (same->fsName == "unknown") {
        same->fsName = f.fsName;
        same->label = f.label;
        if (!f.byBoot) same->note = "its boot sector is damaged; the backup boot sector is read";
      }
      continue;
    }
    PartitionEntry e;
    e.number = next++;
    e.start = f.start;
    e.size = f.size;
    e.found = true;
    e.fsName = f.fsName;
    e.label = f.label;
    if (f.byBoot) {
      auto slice = std::make_shared<SliceByteSource>(media, f.start, f.size, media->Describe());
      std::string label;
      if (ProbeVolumeName(slice, &label) == f.fsName && !label.empty()) e.label = label;
    }
    e.note = f.byBoot ? "found by search" : "found by search through its backup boot sector (its own is damaged)";
    extra.push_back(std::move(e));
  }
  d.partitions.insert(d.partitions.end(), extra.begin(), extra.end());
  if (d.fsName.empty() && d.partitionTable.empty() && !d.partitions.empty() && d.warning.empty())
    d.warning = "no partition table and no file system at its start, but " + std::to_string(d.partitions.size()) +
                " volumes found inside it (choose one with --partition N)";
  // A search that could not read everywhere it looked may have missed volumes.
  if (unreadable)
    d.warning += (d.warning.empty() ? "" : "; ") + std::string("the search for lost volumes could not read ") +
                 std::to_string(unreadable) + " of the places it looked at: volumes there may be missing";
  if (!d.searched)
    d.warning += (d.warning.empty() ? "" : "; ") + std::string("the search for lost volumes was stopped");
}

char DriveTable::Add(const std::string& path, char wanted) {
  if (wanted) wanted = static_cast<char>(std::toupper(static_cast<unsigned char>(wanted)));
  if (!wanted) {
    // A device the machine's list already holds is searched when named.
    if (const DriveInfo* d = FindPath(path); d && (d->searched || d->letter)) {
      if (d->searched) return d->letter;
      wanted = d->letter;
    }
    if (!wanted) wanted = NextFreeLetter();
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
  std::string error;
  VolumeHandle media;
  if (!d.isImage) {
    int err = 0;
    if (auto src = FdByteSource::Open(path, &err)) {
      d.size = src->Size();
      media = src;
    }
    // A device this user may not read is named from the udev database.
    if (!media && d.device) d.fsName = UdevFileSystem(d.device, &d.label);
  } else {
    // An image file: its container, then its partition table.
    d.container = DetectContainer(path);
    if (d.container != ContainerKind::kRaw) {
      media = OpenImage(path, d.container, &error, &d.warning);
      d.media = media;
      if (!media) d.warning = error;
    } else {
      int err = 0;
      media = FdByteSource::Open(path, &err);
    }
  }
  if (media) {
    d.size = media->Size();
    ReadTableAndSearch(d, media);
  }
  if (!d.partitionTable.empty()) {
    // The whole disk is named by its table: what libblkid found there.
    d.fsName = d.partitionTable == "dos" ? "MBR" : d.partitionTable;
    for (auto& c : d.fsName) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // No file system, only file records from byte 0: an MFT exported alone.
  if (media && d.fsName.empty() && d.partitions.empty() && LooksLikeBareMft(*media)) d.fsName = "MFT";
  if (media && d.isImage && d.fsName.empty() && d.partitions.empty() && d.warning.empty())
    d.warning = CompressedImageAdvice(*media, path);
  if (d.fsName.empty()) d.fsName = "unknown";
  std::vector<PartitionEntry> parts = d.partitions;
  const uint64_t mediaSize = d.size;
  const ContainerKind container = d.container;
  const bool isImage = d.isImage;
  // Partitions of an image added again replace the old ones.
  m_drives.erase(std::remove_if(m_drives.begin(), m_drives.end(),
                                [&](const DriveInfo& x) { return x.path == path && x.partition != 0; }),
                 m_drives.end());
  Put(std::move(d));
  for (const PartitionEntry& e : parts) {
    DriveInfo p;
    // Past Z a partition is still a drive, reached by its number.
    p.letter = NextFreeLetter();
    p.path = path;
    p.isImage = isImage;
    p.container = container;
    p.media = media && container != ContainerKind::kRaw ? media : nullptr;
    p.partition = e.number;
    p.found = e.found;
    p.offset = e.start;
    p.length = e.start >= mediaSize ? 0 : std::min(e.size, mediaSize - e.start);
    p.size = e.size;
    p.fsName = e.fsName;
    p.label = e.label;
    if (p.length < e.size)
      p.warning = "partition " + std::to_string(e.number) + " ends " + HumanSize(e.size - p.length) +
                  " after the end of the image; only the " + HumanSize(p.length) + " the image holds are read";
    if (media && p.warning.empty()) {
      SliceByteSource slice(media, p.offset, p.length, path);
      uint64_t claimed = ClaimedVolumeBytes(slice);
      if (claimed > p.length)
        p.warning = "the " + p.fsName + " volume in partition " + std::to_string(e.number) + " says it holds " +
                    std::to_string(claimed) + " bytes, but the partition holds " + std::to_string(p.length) +
                    "; it is read only up to the partition's end";
    }
    if (p.warning.empty() && !e.note.empty() && !e.found) p.warning = "partition " + std::to_string(e.number) + ": " + e.note;
    Put(std::move(p));
  }
  return wanted;
}

char DriveTable::GiveLetter(const std::string& path, int partition, char wanted) {
  const DriveInfo* d = FindPath(path, partition);
  if (!d) return 0;
  if (wanted) return Reletter(d->letter, wanted, path, partition);
  if (d->letter) return d->letter;
  char letter = NextFreeLetter();
  if (!letter) {
    // Every letter is taken: the partition takes its disk's.
    const DriveInfo* whole = FindPath(path, 0);
    letter = whole && whole->letter ? whole->letter : 'Z';
  }
  return Reletter(0, letter, path, partition);
}

char DriveTable::Reletter(char from, char to) {
  const DriveInfo* d = Find(from);
  if (!d) return 0;
  return Reletter(from, to, d->path, d->partition);
}

char DriveTable::Reletter(char from, char to, const std::string& path, int partition) {
  to = static_cast<char>(std::toupper(static_cast<unsigned char>(to)));
  auto it = std::find_if(m_drives.begin(), m_drives.end(), [&](const DriveInfo& x) {
    return x.letter == from && x.path == path && x.partition == partition;
  });
  if (it == m_drives.end()) return 0;
  if (from == to) return to;
  DriveInfo moved = std::move(*it);
  m_drives.erase(it);
  moved.letter = to;
  Put(std::move(moved));
  return to;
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
  if (!letter) return nullptr;
  for (const auto& d : m_drives)
    if (d.letter == letter) return &d;
  return nullptr;
}

bool DriveTable::SetSource(char letter, VolumeHandle source) {
  for (auto& d : m_drives)
    if (letter && d.letter == letter) {
      // A device named without being read (no rights then) is named by what
      // it holds now that it can be read.
      if (source && d.fsName == "unknown") {
        std::string label;
        if (std::string name = ProbeVolumeName(source, &label); !name.empty()) {
          d.fsName = name;
          d.label = label;
        }
      }
      d.override = std::move(source);
      return true;
    }
  return false;
}

const DriveInfo* DriveTable::FindPath(const std::string& path, int partition) const {
  for (const auto& d : m_drives)
    if (d.path == path && d.partition == partition) return &d;
  return nullptr;
}

VolumeHandle OpenDriveSource(const DriveInfo& d, std::string* error) {
  if (d.override) return d.override;
  VolumeHandle media = d.media;
  if (!media) {
    // A container that failed to open when it was added fails again here,
    // with the library's reason.
    media = OpenImage(d.path, d.container, error);
    if (!media) return nullptr;
  }
  if (d.partition == 0) return media;
  if (d.offset >= media->Size()) {
    if (error) *error = d.path + ": partition " + std::to_string(d.partition) + " lies beyond the end of the image";
    return nullptr;
  }
  return std::make_shared<SliceByteSource>(media, d.offset, d.length,
                                           d.path + " partition " + std::to_string(d.partition));
}

VolumeHandle OpenDrive(char letter, std::string* error) {
  const DriveInfo* d = Drives().Find(letter);
  if (!d) {
    if (error) *error = std::string("no drive ") + letter + ":";
    return nullptr;
  }
  return OpenDriveSource(*d, error);
}

std::string ProbeFileSystem(const std::string& path, std::string* label) {
  int err = 0;
  auto src = FdByteSource::Open(path, &err);
  if (!src) return {};
  return ProbeVolumeName(src, label);
}

std::string DriveFileSystem(char letter) {
  const DriveInfo* d = Drives().Find(letter);
  return d ? d->fsName : std::string();
}

}  // namespace tavrin
