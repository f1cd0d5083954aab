#include "platform/partitions_search.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>

#include "platform/bytes.h"

namespace tavrin {
namespace {

constexpr uint64_t kMiB = 1 << 20;
// Cylinders of the old BIOS geometry: 255 heads of 63 sectors.
constexpr uint64_t kTrackSectors = 63;
constexpr uint64_t kCylinderSectors = 255 * kTrackSectors;
// Around each usual start: the NTFS backup of a volume ending just before it
// (512- or 4096-byte sectors), the boot sector, the FAT32 backup (sector 6)
// and the exFAT backup region (sector 12), all of 512-byte sectors.
constexpr uint64_t kWindowBefore = 4096;
constexpr uint64_t kWindowAfter = 13 * 512;
// Windows closer than this are read as one piece: one device request costs
// about the same for a few KiB as for a few dozen (a cylinder start and the
// track after it always share one).
constexpr uint64_t kJoinGap = 64 * 1024;
// Pieces the kernel is asked to read ahead of the search.
constexpr size_t kReadAheadPieces = 64;

bool IsPowerOfTwo(uint64_t v) { return v && !(v & (v - 1)); }

// Where a sparse image file has holes: a window that lies wholly in one is
// zeros and needs no read. Other sources (devices, containers) have none.
class Holes {
 public:
  explicit Holes(ByteSource& src) {
    const ByteSource* s = &src;
    while (auto* slice = dynamic_cast<const SliceByteSource*>(s)) {
      m_base += slice->Offset();
      s = slice->Base().get();
    }
    auto* fd = dynamic_cast<const FdByteSource*>(s);
    if (fd && fd->IsBlockDevice()) m_adviseFd = fd->Fd();
    if (fd && !fd->IsBlockDevice()) m_fd = fd->Fd();
  }
  // Asks the kernel to start reading [from, to) of a device now, so that the
  // reads that follow find it (many requests in flight instead of one after
  // another). Nothing for other sources (a file's holes are skipped).
  void ReadAhead(uint64_t from, uint64_t to) const {
    if (m_adviseFd >= 0 && to > from)
      ::posix_fadvise(m_adviseFd, static_cast<off_t>(m_base + from), static_cast<off_t>(to - from),
                      POSIX_FADV_WILLNEED);
  }
  // True when [from, to) of the source is known to hold only a hole.
  bool AllHole(uint64_t from, uint64_t to) {
    if (m_fd < 0) return false;
    if (from >= m_holeFrom && to <= m_holeTo) return true;
    errno = 0;
    const off_t data = ::lseek(m_fd, static_cast<off_t>(m_base + from), SEEK_DATA);
    if (data < 0) {
      if (errno != ENXIO) return false;  // no hole information here
      m_holeFrom = from;
      m_holeTo = UINT64_MAX;  // nothing but holes up to the end
      return true;
    }
    const uint64_t next = static_cast<uint64_t>(data) - m_base;
    if (next < to) return false;
    m_holeFrom = from;
    m_holeTo = next;
    return true;
  }

 private:
  int m_fd = -1;        // a regular file: its holes can be asked for
  int m_adviseFd = -1;  // a device: read-ahead can be asked for
  uint64_t m_base = 0;
  uint64_t m_holeFrom = 1, m_holeTo = 0;  // the last hole met
};

std::string TrimLabel(const uint8_t* p, size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  return s == "NO NAME" ? std::string() : s;
}

std::optional<BootSectorFacts> ParseNtfs(ByteSpan b) {
  BootSectorFacts f;
  f.fsName = "NTFS";
  const uint32_t bps = Le16Or(b, 0x0B);
  if (bps < 256 || bps > 4096 || !IsPowerOfTwo(bps)) return std::nullopt;
  const uint8_t spcByte = b[0x0D];
  // Values above 0x80 give the cluster size as a negative power of two.
  const uint64_t spc = spcByte <= 0x80 ? spcByte : (256 - spcByte < 24 ? uint64_t(1) << (256 - spcByte) : 0);
  if (!IsPowerOfTwo(spc) || spc * bps > (1u << 21)) return std::nullopt;
  const uint64_t cs = spc * bps;
  const uint64_t total = Le64Or(b, 0x28);
  // 2^48 sectors is far beyond any disk; it keeps every product below in range.
  if (total == 0 || total >= (uint64_t(1) << 48)) return std::nullopt;
  const uint64_t mft = Le64Or(b, 0x30), mirror = Le64Or(b, 0x38);
  const uint64_t clusters = total * bps / cs;
  if (mft == 0 || mft >= clusters || mirror == 0 || mirror >= clusters) return std::nullopt;
  const int8_t rec = static_cast<int8_t>(b[0x40]);
  const uint64_t recBytes = rec > 0 ? uint64_t(rec) * cs : (-rec < 31 ? uint64_t(1) << -rec : 0);
  if (recBytes < 256 || recBytes > 65536) return std::nullopt;
  f.sectorSize = bps;
  // The backup boot sector lies just past the sectors the volume counts.
  f.backupOffset = total * bps;
  f.volumeBytes = (total + 1) * bps;
  f.structureOffset = mft * cs;
  f.mirrorOffset = mirror * cs;
  return f;
}

std::optional<BootSectorFacts> ParseFat(ByteSpan b) {
  if (!((b[0] == 0xEB && b[2] == 0x90) || b[0] == 0xE9)) return std::nullopt;
  const uint32_t bps = Le16Or(b, 0x0B);
  const uint32_t spc = b[0x0D];
  const uint32_t reserved = Le16Or(b, 0x0E);
  const uint32_t fats = b[0x10];
  const uint32_t rootEntries = Le16Or(b, 0x11);
  const uint8_t media = b[0x15];
  if (bps < 512 || bps > 4096 || !IsPowerOfTwo(bps) || !IsPowerOfTwo(spc) || reserved == 0 || fats == 0 ||
      fats > 2 || (media != 0xF0 && media < 0xF8))
    return std::nullopt;
  const uint64_t total = Le16Or(b, 0x13) ? Le16Or(b, 0x13) : Le32Or(b, 0x20);
  const uint32_t spf16 = Le16Or(b, 0x16);
  const uint64_t spf = spf16 ? spf16 : Le32Or(b, 0x24);
  if (total == 0 || spf == 0) return std::nullopt;
  const uint64_t rootSectors = (uint64_t(rootEntries) * 32 + bps - 1) / bps;
  const uint64_t dataStart = reserved + fats * spf + rootSectors;
  if (dataStart >= total) return std::nullopt;
  const uint64_t clusters = (total - dataStart) / spc;
  BootSectorFacts f;
  if (spf16 == 0) {
    if (rootEntries != 0) return std::nullopt;
    f.fsName = "FAT32";
    const uint32_t bk = Le16Or(b, 0x32);
    if (bk != 0 && bk != 0xFFFF && bk < reserved) f.backupOffset = uint64_t(bk) * bps;
    if (b[0x42] == 0x29) f.label = TrimLabel(b.data() + 0x47, 11);
  } else {
    if (rootEntries == 0) return std::nullopt;
    f.fsName = clusters <= 4084 ? "FAT12" : "FAT16";
    if (b[0x26] == 0x29) f.label = TrimLabel(b.data() + 0x2B, 11);
  }
  if (clusters == 0) return std::nullopt;
  f.sectorSize = bps;
  f.volumeBytes = total * bps;
  f.structureOffset = uint64_t(reserved) * bps;
  f.mirrorOffset = fats > 1 ? (reserved + spf) * bps : 0;  // the second FAT
  return f;
}

std::optional<BootSectorFacts> ParseExfat(ByteSpan b) {
  for (uint32_t i = 11; i < 64; ++i)
    if (b[i] != 0) return std::nullopt;
  const uint32_t shift = b[108], clusterShift = b[109], fats = b[110];
  if (shift < 9 || shift > 12 || shift + clusterShift > 25 || (fats != 1 && fats != 2)) return std::nullopt;
  const uint64_t length = Le64Or(b, 72);
  const uint64_t fatOffset = Le32Or(b, 80), fatLength = Le32Or(b, 84), heap = Le32Or(b, 88);
  if (length == 0 || length >= (uint64_t(1) << (64 - 12)) || fatOffset < 24 || fatLength == 0 ||
      heap < fatOffset + fatLength || heap >= length)
    return std::nullopt;
  BootSectorFacts f;
  f.fsName = "exFAT";
  f.sectorSize = 1u << shift;
  f.volumeBytes = length << shift;
  f.backupOffset = uint64_t(12) << shift;
  f.structureOffset = fatOffset << shift;
  return f;
}

// What lies at start + off of the disk, 8 bytes; false when unreadable.
bool Peek(ByteSource& disk, uint64_t start, uint64_t off, uint8_t (&out)[8]) {
  uint64_t at;
  return !__builtin_add_overflow(start, off, &at) && disk.ReadExact(at, out, sizeof out);
}

bool IsFatStart(const uint8_t* p, const std::string& fsName) {
  if (p[0] < 0xF0 || p[1] != 0xFF || p[2] != 0xFF) return false;
  if (fsName == "FAT32") return (p[3] & 0x0F) == 0x0F;
  if (fsName == "exFAT") return p[0] == 0xF8 && std::all_of(p + 3, p + 8, [](uint8_t v) { return v == 0xFF; });
  return true;
}

bool ExfatRegionChecks(ByteSource& disk, uint64_t at, uint32_t sectorSize) {
  std::vector<uint8_t> region(uint64_t(sectorSize) * 12);
  if (!disk.ReadExact(at, region.data(), region.size())) return false;
  const uint32_t sum = ExfatBootChecksum(region.data(), sectorSize);
  ByteSpan last(region.data() + uint64_t(sectorSize) * 11, sectorSize);
  for (uint32_t i = 0; i + 4 <= sectorSize; i += 4)
    if (Le32Or(last, i) != sum) return false;
  return true;
}

struct Range {
  uint64_t from, to;
};

// What the search reads: pieces of the disk, in disk order, each the windows
// around the usual starts (every MiB, every cylinder and the track after it,
// the disk's end: a bare volume's NTFS backup) that lie close together.
// Only the windows' sectors are looked at. Made as they are asked for.
struct Piece {
  uint64_t from = 0, to = 0;
  std::vector<Range> windows;
};

class PieceStream {
 public:
  explicit PieceStream(uint64_t size) : m_size(size) {}

  bool Next(Piece* out) {
    Range w;
    if (!m_pending && !NextWindow(&m_window)) return false;
    m_pending = false;
    *out = Piece{m_window.from, m_window.to, {m_window}};
    while (NextWindow(&w)) {
      if (w.from > out->to + kJoinGap) {
        m_window = w;
        m_pending = true;
        break;
      }
      out->to = std::max(out->to, w.to);
      if (w.from <= out->windows.back().to)
        out->windows.back().to = std::max(out->windows.back().to, w.to);
      else
        out->windows.push_back(w);
    }
    return true;
  }

 private:
  // The next start in disk order (each once); false past the disk's end.
  bool NextStart(uint64_t* start) {
    if (m_ended) return false;
    const uint64_t cylinder = m_cylinder * kCylinderSectors * 512 + (m_track ? kTrackSectors * 512 : 0);
    uint64_t next = std::min(m_mib * kMiB, cylinder);
    if (next >= m_size) {
      next = m_size;
      m_ended = true;
    }
    if (m_mib * kMiB == next) ++m_mib;
    if (cylinder == next) {
      m_cylinder += m_track;
      m_track = !m_track;
    }
    if (next == m_last && m_any) return NextStart(start);
    m_last = next;
    m_any = true;
    *start = next;
    return true;
  }
  bool NextWindow(Range* w) {
    uint64_t start;
    while (NextStart(&start)) {
      const uint64_t from = start >= kWindowBefore ? start - kWindowBefore : 0;
      const uint64_t to = std::min(m_size, start + kWindowAfter);
      if (from >= to) continue;
      *w = Range{from, to};
      return true;
    }
    return false;
  }

  uint64_t m_size;
  uint64_t m_mib = 0, m_cylinder = 0;
  bool m_track = false;  // the next cylinder start is the track after the cylinder's start
  uint64_t m_last = 0;
  bool m_any = false, m_ended = false;
  Range m_window;
  bool m_pending = false;  // m_window was read and belongs to the next piece
};

}  // namespace

std::optional<BootSectorFacts> ParseBootSectorFacts(const uint8_t* sector, size_t len) {
  if (len < 512) return std::nullopt;
  ByteSpan b(sector, 512);
  if (b[510] != 0x55 || b[511] != 0xAA) return std::nullopt;
  if (std::memcmp(sector + 3, "NTFS    ", 8) == 0) return ParseNtfs(b);
  if (std::memcmp(sector + 3, "EXFAT   ", 8) == 0) return ParseExfat(b);
  return ParseFat(b);
}

uint32_t ExfatBootChecksum(const uint8_t* region, uint32_t sectorSize) {
  uint32_t sum = 0;
  const uint64_t n = uint64_t(sectorSize) * 11;
  for (uint64_t i = 0; i < n; ++i) {
    if (i == 106 || i == 107 || i == 112) continue;
    sum = ((sum & 1) ? 0x80000000u : 0u) + (sum >> 1) + region[i];
  }
  return sum;
}

bool BootSectorFitsVolume(ByteSource& disk, uint64_t start, const BootSectorFacts& f) {
  uint8_t p[8];
  if (f.fsName == "NTFS") {
    for (uint64_t off : {f.structureOffset, f.mirrorOffset})
      if (Peek(disk, start, off, p) && std::memcmp(p, "FILE", 4) == 0) return true;
    return false;
  }
  for (uint64_t off : {f.structureOffset, f.mirrorOffset})
    if (off && Peek(disk, start, off, p) && IsFatStart(p, f.fsName)) return true;
  return false;
}

std::optional<BootSectorFacts> FindBackupBootSector(ByteSource& volume, uint64_t* where) {
  const uint64_t size = volume.Size();
  // The field of a damaged first sector may still name the FAT32 backup.
  uint8_t first[512] = {};
  uint32_t namedBackup = 0;
  if (volume.ReadExact(0, first, sizeof first)) namedBackup = Le16Or(ByteSpan(first, 512), 0x32);
  std::vector<uint8_t> sector(4096);
  for (uint32_t ss = 512; ss <= 4096; ss *= 2) {
    std::vector<uint64_t> places;
    if (size >= 2 * uint64_t(ss)) places.push_back(size - ss);  // NTFS: the last sector
    if (namedBackup > 0 && namedBackup < 64 && namedBackup != 6) places.push_back(uint64_t(namedBackup) * ss);
    places.push_back(6 * uint64_t(ss));   // FAT32
    places.push_back(12 * uint64_t(ss));  // exFAT
    for (uint64_t at : places) {
      if (!volume.ReadExact(at, sector.data(), ss)) continue;
      auto f = ParseBootSectorFacts(sector.data(), ss);
      // A copy counts only at the place its own fields give its backup, and
      // only when the volume holds what it says.
      if (!f || f->sectorSize != ss || f->backupOffset != at || f->volumeBytes > size) continue;
      if (f->fsName == "exFAT" && !ExfatRegionChecks(volume, at, ss)) continue;
      if (!BootSectorFitsVolume(volume, 0, *f)) continue;
      if (where) *where = at;
      return f;
    }
  }
  return std::nullopt;
}

std::vector<FoundVolume> SearchVolumes(ByteSource& disk, const VolumeSearchOptions& options) {
  const uint64_t size = disk.Size();
  std::map<std::pair<uint64_t, std::string>, FoundVolume> found;
  if (size < 512) return {};

  // A boot sector at `at`: the volume it starts, or the one whose backup it is.
  auto examine = [&](uint64_t at, const uint8_t* sector) {
    if (found.size() >= options.maxVolumes) return;
    auto f = ParseBootSectorFacts(sector, 512);
    if (!f) return;
    for (bool backup : {false, true}) {
      if (backup && (f->backupOffset == 0 || f->backupOffset > at)) continue;
      const uint64_t start = backup ? at - f->backupOffset : at;
      if (f->volumeBytes > size - start) continue;
      auto key = std::make_pair(start, f->fsName);
      auto it = found.find(key);
      if (it != found.end() && (backup ? it->second.byBackup : it->second.byBoot)) continue;
      if (!BootSectorFitsVolume(disk, start, *f)) continue;
      if (f->fsName == "exFAT" && backup && !ExfatRegionChecks(disk, at, f->sectorSize)) continue;
      FoundVolume& v = found[key];
      v.start = start;
      v.size = f->volumeBytes;
      v.fsName = f->fsName;
      if (v.label.empty()) v.label = f->label;
      if (backup) {
        v.byBackup = true;
        v.backupAt = at;
      } else {
        v.byBoot = true;
      }
    }
  };
  auto stopped = [&] { return options.stop && options.stop->load(); };

  if (options.deep) {
    constexpr uint64_t kPiece = 4 * kMiB;
    std::vector<uint8_t> buf(kPiece);
    for (uint64_t at = 0; at < size && !stopped(); at += kPiece) {
      const uint64_t want = std::min(kPiece, size - at);
      const int64_t got = disk.ReadAt(at, buf.data(), want);
      // A piece that cannot be read whole is looked at sector by sector.
      for (uint64_t s = 0; s + 512 <= want; s += 512) {
        if (got >= 0 && s + 512 <= static_cast<uint64_t>(got)) {
          examine(at + s, buf.data() + s);
        } else if (disk.ReadExact(at + s, buf.data() + s, 512)) {
          examine(at + s, buf.data() + s);
        } else if (options.unreadable) {
          ++*options.unreadable;
        }
      }
      if (options.progress) options.progress(at + want, size);
    }
  } else {
    PieceStream stream(size);
    std::deque<Piece> ahead;  // the pieces the kernel was asked to read ahead
    std::vector<uint8_t> buf;
    Holes holes(disk);
    // Inside a volume found by its own boot sector lies no other partition:
    // its windows are not read, up to the last MiB before its end (where its
    // NTFS backup and the next volume's start are).
    uint64_t coveredTo = 0;
    for (uint64_t count = 0; !stopped(); ++count) {
      while (ahead.size() < kReadAheadPieces) {
        Piece next;
        if (!stream.Next(&next)) break;
        if (next.to <= coveredTo) continue;
        holes.ReadAhead(next.from, next.to);
        ahead.push_back(std::move(next));
      }
      if (ahead.empty()) break;
      const Piece p = std::move(ahead.front());
      ahead.pop_front();
      if (p.to <= coveredTo || holes.AllHole(p.from, p.to)) continue;
      buf.resize(p.to - p.from);
      const int64_t got = disk.ReadAt(p.from, buf.data(), p.to - p.from);
      if (got < 0 && options.unreadable) ++*options.unreadable;
      const uint64_t end = got > 0 ? p.from + static_cast<uint64_t>(got) : p.from;
      for (const Range& w : p.windows)
        for (uint64_t at = w.from; at + 512 <= w.to && at + 512 <= end; at += 512) {
          const size_t before = found.size();
          examine(at, buf.data() + (at - p.from));
          if (found.size() == before) continue;
          for (const auto& [key, v] : found)
            if (v.byBoot && v.start == at && v.size > kMiB) coveredTo = std::max(coveredTo, v.start + v.size - kMiB);
        }
      if (options.progress && (count & 0xFFFF) == 0) options.progress(p.from, size);
    }
  }
  if (options.progress && !stopped()) options.progress(size, size);
  // A volume found by its backup: is its own boot sector there as well?
  std::vector<FoundVolume> out;
  uint8_t sector[512];
  for (auto& [key, v] : found) {
    if (!v.byBoot && disk.ReadExact(v.start, sector, sizeof sector)) {
      auto f = ParseBootSectorFacts(sector, sizeof sector);
      v.byBoot = f && f->fsName == v.fsName && f->volumeBytes == v.size;
    }
    out.push_back(v);
  }
  return out;
}

uint32_t DeclaredFileRecordSize(const uint8_t* head, size_t len) {
  // Header fields: update sequence offset and count, first attribute, bytes
  // used, bytes allocated; the record number (NTFS 3.1 on) lies below the
  // update sequence.
  constexpr size_t kHeader = 0x30, kRecordNumber = 0x2C;
  if (len < kHeader || std::memcmp(head, "FILE", 4) != 0) return 0;
  const ByteSpan h(head, len);
  const uint32_t size = Le32Or(h, 0x1C);
  if (size != 1024 && size != 2048 && size != 4096) return 0;
  const uint32_t usa = Le16Or(h, 0x04), usaCount = Le16Or(h, 0x06);
  if (usaCount != size / 512 + 1 || usa < kRecordNumber + 4 || usa % 2) return 0;
  const uint32_t firstAttr = Le16Or(h, 0x14), used = Le32Or(h, 0x18);
  if (firstAttr < usa + 2 * usaCount || firstAttr + 8 > size || used > size || used < firstAttr + 4) return 0;
  return size;
}

bool LooksLikeBareMft(ByteSource& source) {
  uint8_t head[64] = {};
  const uint64_t size = source.Size();
  if (size < 1024 || !source.ReadExact(0, head, sizeof head)) return false;
  const uint32_t recordSize = DeclaredFileRecordSize(head, sizeof head);
  return recordSize && size % recordSize == 0;
}

}  // namespace tavrin
