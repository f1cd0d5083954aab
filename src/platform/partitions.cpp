#include "platform/partitions.h"

#include <blkid/blkid.h>
#include <zlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>

namespace tavrin {
namespace {

constexpr uint64_t kMiB = 1 << 20;

uint64_t LoadLE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint16_t LoadLE16(const uint8_t* p) { return static_cast<uint16_t>(LoadLE(p, 2)); }
uint32_t LoadLE32(const uint8_t* p) { return static_cast<uint32_t>(LoadLE(p, 4)); }
uint64_t LoadLE64(const uint8_t* p) { return LoadLE(p, 8); }

// What libblkid reads: a file descriptor with a window. Plain files and
// devices (and windows of them) are handed over as they are; other sources
// get a sparse memfd of their size into which the regions the probe needs are
// copied, so a probe of a 2 TB E01 costs a few MiB of reads.
class ProbeFd {
 public:
  explicit ProbeFd(const VolumeHandle& src) : m_src(src) {
    const ByteSource* s = src.get();
    uint64_t off = 0;
    while (auto* slice = dynamic_cast<const SliceByteSource*>(s)) {
      off += slice->Offset();
      s = slice->Base().get();
    }
    if (auto* fd = dynamic_cast<const FdByteSource*>(s)) {
      m_fd = fd->Fd();
      m_offset = off;
      return;
    }
    int mfd = ::memfd_create("tavrin-probe", MFD_CLOEXEC);
    if (mfd < 0) return;
    if (::ftruncate(mfd, static_cast<off_t>(src->Size())) != 0) {
      ::close(mfd);
      return;
    }
    m_fd = m_memfd = mfd;
  }
  ~ProbeFd() {
    if (m_memfd >= 0) ::close(m_memfd);
  }
  ProbeFd(const ProbeFd&) = delete;
  ProbeFd& operator=(const ProbeFd&) = delete;

  bool Ok() const { return m_fd >= 0; }
  // Makes [off, off + len) of the source visible to the probe.
  void Need(uint64_t off, uint64_t len) {
    if (m_memfd < 0) return;
    uint64_t size = m_src->Size();
    // Nothing asked (a GPT header naming an empty entry array): the last
    // piece below must not wrap around to the end of the address space.
    if (len == 0 || off >= size) return;
    len = std::min(len, size - off);
    // Whole 64 KiB pieces, each copied once.
    uint64_t first = off / kPiece, last = (off + len - 1) / kPiece;
    std::vector<uint8_t> buf(kPiece);
    for (uint64_t p = first; p <= last; ++p) {
      if (!m_copied.insert(p).second) continue;
      int64_t n = m_src->ReadAt(p * kPiece, buf.data(), kPiece);
      if (n > 0) ::pwrite(m_memfd, buf.data(), static_cast<size_t>(n), static_cast<off_t>(p * kPiece));
    }
  }
  // Reads through the mirror (or the file): what the probe itself would see.
  bool Read(uint64_t off, void* buf, size_t len) {
    Need(off, len);
    return m_src->ReadExact(off, buf, len);
  }
  blkid_probe NewProbe() const {
    blkid_probe pr = blkid_new_probe();
    if (!pr) return nullptr;
    if (blkid_probe_set_device(pr, m_fd, static_cast<blkid_loff_t>(m_offset), static_cast<blkid_loff_t>(m_src->Size())) != 0) {
      blkid_free_probe(pr);
      return nullptr;
    }
    blkid_probe_set_sectorsize(pr, m_src->SectorSize());
    return pr;
  }

 private:
  static constexpr uint64_t kPiece = 64 * 1024;
  VolumeHandle m_src;
  int m_fd = -1;
  int m_memfd = -1;
  uint64_t m_offset = 0;
  std::set<uint64_t> m_copied;
};

}  // namespace

std::string FileSystemName(const std::string& type, const std::string& version) {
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

namespace {

std::string Lookup(blkid_probe pr, const char* name) {
  const char* v = nullptr;
  size_t len = 0;
  if (blkid_probe_lookup_value(pr, name, &v, &len) == 0 && v) return v;
  return {};
}

// Superblock probe of what the probe points at.
std::string ProbeNames(blkid_probe pr, std::string* label) {
  blkid_probe_enable_superblocks(pr, 1);
  blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION | BLKID_SUBLKS_LABEL);
  int rc = blkid_do_safeprobe(pr);
  if (rc == 0) {
    if (label) *label = Lookup(pr, "LABEL");
    std::string type = Lookup(pr, "TYPE");
    return type.empty() ? std::string() : FileSystemName(type, Lookup(pr, "VERSION"));
  }
  if (rc != -2) return {};
  // Two or more signatures: libblkid will not choose, and neither do we; every
  // one is named so that no engine takes the volume for what it may not be.
  std::vector<std::string> names;
  blkid_reset_probe(pr);
  for (int i = 0; i < 8 && blkid_do_probe(pr) == 0; ++i) {
    std::string type = Lookup(pr, "TYPE");
    if (type.empty()) continue;
    std::string name = FileSystemName(type, Lookup(pr, "VERSION"));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : "+") + n;
  return joined;
}

// The EBR chain of an extended partition, copied into the mirror so that
// libblkid finds every logical partition. Bounded: a looping chain stops.
void NeedEbrChain(ProbeFd& fd, uint64_t extStart, uint64_t extSize) {
  std::set<uint64_t> seen;
  uint64_t rel = 0;
  for (int i = 0; i < 256 && rel < extSize && seen.insert(rel).second; ++i) {
    uint8_t sec[512];
    if (!fd.Read(extStart + rel, sec, sizeof sec)) return;
    fd.Need(extStart + rel, 4096);
    if (sec[510] != 0x55 || sec[511] != 0xAA) return;
    const uint8_t* next = sec + 0x1CE;
    if (next[4] == 0) return;
    uint64_t lba = LoadLE32(next + 8);
    rel = lba * 512;
  }
}


// One copy of a GPT (header and entry array), read and checked by itself, so
// that the two copies can be compared: libblkid reads one and says nothing of
// the other.
struct GptCopy {
  bool valid = false;
  uint64_t alternateLba = 0;
  std::vector<PartitionEntry> entries;  // used entries, numbered by slot + 1
  std::vector<int> backwards;           // slots whose entry ends before it starts
};

constexpr uint64_t kMaxGptArrayBytes = 4 * kMiB;  // 32768 entries of 128 bytes: far above any real table

uint32_t Crc32(const uint8_t* p, size_t n) {
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), p, static_cast<uInt>(n)));
}

GptCopy ReadGptCopy(ByteSource& disk, uint64_t lba, uint32_t ss) {
  GptCopy g;
  const uint64_t sectors = disk.Size() / ss;
  if (lba == 0 || lba >= sectors) return g;
  std::vector<uint8_t> h(ss);
  if (!disk.ReadExact(lba * ss, h.data(), ss) || std::memcmp(h.data(), "EFI PART", 8) != 0) return g;
  const uint32_t headerSize = LoadLE32(&h[12]);
  if (headerSize < 92 || headerSize > ss || LoadLE64(&h[24]) != lba) return g;
  const uint32_t crc = LoadLE32(&h[16]);
  std::memset(&h[16], 0, 4);
  if (Crc32(h.data(), headerSize) != crc) return g;
  const uint64_t arrayLba = LoadLE64(&h[72]);
  const uint32_t count = LoadLE32(&h[80]), entrySize = LoadLE32(&h[84]);
  // Hostile counts and sizes are bounded before anything is allocated.
  if (entrySize < 128 || entrySize > 4096 || entrySize % 8 || count == 0 ||
      uint64_t(count) * entrySize > kMaxGptArrayBytes || arrayLba >= sectors)
    return g;
  std::vector<uint8_t> array(uint64_t(count) * entrySize);
  if (!disk.ReadExact(arrayLba * ss, array.data(), array.size()) || Crc32(array.data(), array.size()) != LoadLE32(&h[88]))
    return g;
  g.valid = true;
  g.alternateLba = LoadLE64(&h[32]);
  static const uint8_t kUnused[16] = {};
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = &array[uint64_t(i) * entrySize];
    if (std::memcmp(e, kUnused, 16) == 0) continue;
    const uint64_t first = LoadLE64(e + 32), last = LoadLE64(e + 40);
    if (last < first || last >= sectors * 2 + (uint64_t(1) << 40)) {
      g.backwards.push_back(static_cast<int>(i + 1));
      continue;
    }
    PartitionEntry p;
    p.number = static_cast<int>(i + 1);
    p.start = first * ss;
    p.size = (last - first + 1) * ss;
    char guid[40];
    std::snprintf(guid, sizeof guid, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", LoadLE32(e),
                  LoadLE16(e + 4), LoadLE16(e + 6), e[8], e[9], e[10], e[11], e[12], e[13], e[14], e[15]);
    p.type = guid;
    g.entries.push_back(std::move(p));
  }
  return g;
}

bool SameEntries(const std::vector<PartitionEntry>& a, const std::vector<PartitionEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].number != b[i].number || a[i].start != b[i].start || a[i].size != b[i].size || a[i].type != b[i].type)
      return false;
  return true;
}

// Compares the two GPT copies and puts what the table reader should know
// into table: the partitions of a copy libblkid did not read, entries that
// end before they start (left out), which copy is damaged.
void CheckGptCopies(ByteSource& disk, PartitionTable* table) {
  for (uint32_t ss : {512u, 4096u}) {
    const uint64_t sectors = disk.Size() / ss;
    if (sectors < 3) continue;
    GptCopy primary = ReadGptCopy(disk, 1, ss);
    GptCopy backup = ReadGptCopy(disk, primary.valid && primary.alternateLba < sectors ? primary.alternateLba : sectors - 1, ss);
    if (!backup.valid && primary.valid && primary.alternateLba != sectors - 1) backup = ReadGptCopy(disk, sectors - 1, ss);
    if (!primary.valid && !backup.valid) continue;
    std::string said;
    const GptCopy& used = primary.valid ? primary : backup;
    if (!primary.valid) said = "the primary GPT is damaged; the backup at the disk's end is read";
    else if (!backup.valid) said = "the backup GPT at the disk's end is damaged or missing; the primary is read";
    std::vector<PartitionEntry> extra;
    if (primary.valid && backup.valid && !SameEntries(primary.entries, backup.entries)) {
      said = "the primary and backup GPT differ";
      for (const PartitionEntry& b : backup.entries) {
        bool inPrimary = std::any_of(primary.entries.begin(), primary.entries.end(), [&](const PartitionEntry& p) {
          return p.start == b.start && p.size == b.size;
        });
        if (!inPrimary) extra.push_back(b);
      }
      if (!extra.empty()) said += "; partitions only in the backup are listed after the primary's";
    }
    if (table->scheme.empty()) {
      // libblkid saw none (the protective MBR is gone too): this reader's copy.
      table->scheme = "gpt";
      table->partitions = used.entries;
    }
    // An entry that ends before it starts is no partition, whatever libblkid made of it.
    for (int n : used.backwards) {
      auto bad = std::remove_if(table->partitions.begin(), table->partitions.end(),
                                [&](const PartitionEntry& e) { return e.number == n; });
      table->partitions.erase(bad, table->partitions.end());
      said += (said.empty() ? "" : "; ") + std::string("GPT entry ") + std::to_string(n) +
              " ends before it starts and is left out";
    }
    int next = 1;
    for (const PartitionEntry& e : table->partitions) next = std::max(next, e.number + 1);
    for (PartitionEntry& e : extra) {
      if (std::any_of(table->partitions.begin(), table->partitions.end(),
                      [&](const PartitionEntry& p) { return p.number == e.number; }))
        e.number = next++;
      e.note = "only in the backup GPT";
      table->partitions.push_back(std::move(e));
    }
    table->problems = said;
    return;
  }
}

}  // namespace

bool ReadPartitionTable(const VolumeHandle& disk, PartitionTable* table, std::string* error) {
  *table = PartitionTable();
  ProbeFd fd(disk);
  if (!fd.Ok()) {
    if (error) *error = disk->Describe() + ": cannot probe for a partition table: " + std::strerror(errno);
    return false;
  }
  const uint64_t size = disk->Size();
  fd.Need(0, kMiB);
  if (size > kMiB) fd.Need(size - kMiB, kMiB);
  // GPT entry arrays are usually inside the first MiB; follow the headers when not.
  for (uint64_t hdr : {uint64_t{512}, uint64_t{4096}, size >= 512 ? size - 512 : 0}) {
    uint8_t h[92];
    if (fd.Read(hdr, h, sizeof h) && std::memcmp(h, "EFI PART", 8) == 0) {
      uint64_t lba = LoadLE64(h + 72);
      uint64_t bytes = uint64_t{LoadLE32(h + 80)} * LoadLE32(h + 84);
      uint64_t ss = hdr == 4096 ? 4096 : 512;
      if (lba < size / ss) fd.Need(lba * ss, std::min<uint64_t>(bytes, 4 * kMiB));
    }
  }
  blkid_probe pr = nullptr;
  blkid_partlist ls = nullptr;
  // Twice at most: the first pass shows the extended partitions whose EBR
  // chains a mirror then needs.
  for (int pass = 0; pass < 2; ++pass) {
    if (pr) blkid_free_probe(pr);
    pr = fd.NewProbe();
    if (!pr) {
      if (error) *error = disk->Describe() + ": cannot probe for a partition table";
      return false;
    }
    blkid_probe_enable_superblocks(pr, 0);
    blkid_probe_enable_partitions(pr, 1);
    blkid_probe_set_partitions_flags(pr, BLKID_PARTS_ENTRY_DETAILS);
    ls = blkid_probe_get_partitions(pr);
    if (!ls) break;
    bool more = false;
    int n = blkid_partlist_numof_partitions(ls);
    for (int i = 0; i < n; ++i) {
      blkid_partition par = blkid_partlist_get_partition(ls, i);
      if (pass == 0 && blkid_partition_is_extended(par)) {
        NeedEbrChain(fd, static_cast<uint64_t>(blkid_partition_get_start(par)) * 512,
                     static_cast<uint64_t>(blkid_partition_get_size(par)) * 512);
        more = true;
      }
    }
    if (!more) break;
  }
  if (ls) {
    if (blkid_parttable tab = blkid_partlist_get_table(ls)) {
      const char* t = blkid_parttable_get_type(tab);
      table->scheme = t ? t : "unknown";
    }
    int n = blkid_partlist_numof_partitions(ls);
    for (int i = 0; i < n; ++i) {
      blkid_partition par = blkid_partlist_get_partition(ls, i);
      if (blkid_partition_is_extended(par)) continue;
      PartitionEntry e;
      e.number = blkid_partition_get_partno(par);
      // libblkid counts partitions in 512-byte units whatever the sector size.
      e.start = static_cast<uint64_t>(blkid_partition_get_start(par)) * 512;
      e.size = static_cast<uint64_t>(blkid_partition_get_size(par)) * 512;
      if (const char* ts = blkid_partition_get_type_string(par)) {
        e.type = ts;
      } else {
        char buf[8];
        std::snprintf(buf, sizeof buf, "0x%02x", blkid_partition_get_type(par) & 0xFF);
        e.type = buf;
      }
      table->partitions.push_back(std::move(e));
    }
  }
  blkid_free_probe(pr);
  if (table->scheme.empty() || table->scheme == "gpt") CheckGptCopies(*disk, table);
  // An MBR entry of type 0 is empty whatever its other fields say.
  if (table->scheme == "dos")
    table->partitions.erase(std::remove_if(table->partitions.begin(), table->partitions.end(),
                                           [](const PartitionEntry& e) { return e.type == "0x00"; }),
                            table->partitions.end());
  for (PartitionEntry& e : table->partitions) {
    auto slice = std::make_shared<SliceByteSource>(disk, e.start, e.size, disk->Describe());
    e.fsName = ProbeVolumeName(slice, &e.label);
    if (e.fsName.empty()) e.fsName = "unknown";
  }
  return true;
}

std::string ProbeVolumeName(const VolumeHandle& volume, std::string* label) {
  if (!volume || volume->Size() == 0) return {};
  ProbeFd fd(volume);
  if (!fd.Ok()) return {};
  fd.Need(0, kMiB);
  if (volume->Size() > kMiB) fd.Need(volume->Size() - kMiB, kMiB);
  blkid_probe pr = fd.NewProbe();
  if (!pr) return {};
  std::string name = ProbeNames(pr, label);
  blkid_free_probe(pr);
  return name;
}

uint64_t ClaimedVolumeBytes(ByteSource& volume) {
  uint8_t b[512];
  if (!volume.ReadExact(0, b, sizeof b)) return 0;
  if (std::memcmp(b + 3, "NTFS    ", 8) == 0) {
    uint32_t bps = LoadLE16(b + 0x0B);
    if (bps < 256 || bps > 4096 || (bps & (bps - 1))) return 0;
    uint64_t sectors = LoadLE64(b + 0x28);
    return sectors > UINT64_MAX / bps ? UINT64_MAX : sectors * bps;
  }
  if (std::memcmp(b + 3, "EXFAT   ", 8) == 0) {
    unsigned shift = b[0x6C];
    if (shift < 9 || shift > 12) return 0;
    uint64_t sectors = LoadLE64(b + 0x48);
    return sectors > (UINT64_MAX >> shift) ? UINT64_MAX : sectors << shift;
  }
  if (b[510] != 0x55 || b[511] != 0xAA) return 0;
  uint32_t bps = LoadLE16(b + 0x0B);
  uint8_t spc = b[0x0D];
  if (bps < 512 || bps > 4096 || (bps & (bps - 1)) || spc == 0 || (spc & (spc - 1)) || LoadLE16(b + 0x0E) == 0 ||
      b[0x10] == 0 || b[0x10] > 2)
    return 0;
  uint64_t sectors = LoadLE16(b + 0x13);
  if (sectors == 0) sectors = LoadLE32(b + 0x20);
  return sectors * bps;
}

std::string HumanSize(uint64_t bytes) {
  static const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024 && u < 6) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  if (u == 0) std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
  else std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[u]);
  return buf;
}

}  // namespace tavrin
