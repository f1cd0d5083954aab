// Documents: PDF (to the last %%EOF that closes a cross-reference) and the
// compound files of the older office programs (their sector allocation
// table gives the extent).
#include <algorithm>
#include <cstring>
#include <queue>
#include <string>
#include <string_view>

#include "carve/recognisers.h"
#include "carve/recognisers_walk.h"

namespace tavrin {
namespace {

// ---- PDF: to the last %%EOF that closes a cross-reference ----

class CPdfFile : public CBaseFile {
 public:
  explicit CPdfFile(uint64_t sector) : CBaseFile(sector) { m_kind = kKindPdf; }

  int32_t Feed(uint64_t sector, ByteSpan data, uint32_t sectorSize, uint64_t) override {
    if (sectorSize == 0 || sector < m_startSector || data.size() < sectorSize) return kFeedDrop;
    const uint64_t base = (sector - m_startSector) * sectorSize;
    // Looks a little past the sector so that a keyword across its end is seen.
    const size_t look = std::min<size_t>(data.size(), sectorSize + 16);
    const char* p = reinterpret_cast<const char*>(data.data());
    for (size_t i = 0; i < sectorSize;) {
      const void* hit = std::memchr(p + i, '%', sectorSize - i);
      const void* s = std::memchr(p + i, 's', sectorSize - i);
      if (!hit && !s) break;
      size_t at = !hit ? static_cast<const char*>(s) - p
                  : !s ? static_cast<const char*>(hit) - p
                       : std::min(static_cast<const char*>(hit), static_cast<const char*>(s)) - p;
      i = at + 1;
      std::string_view rest(p + at, look - at);
      if (rest.starts_with("startxref")) {
        m_startxref = base + at;
        m_haveStartxref = true;
      } else if (rest.starts_with("%%EOF") && m_haveStartxref && base + at - m_startxref < 64) {
        uint64_t end = base + at + 5;
        if (rest.size() > 5 && rest[5] == '\r') ++end;
        if (rest.size() > end - base - at && rest[end - base - at] == '\n') ++end;
        m_candidate = end;
      }
    }
    if (m_candidate > m_maxLength) return kFeedDrop;
    // Incremental updates append to a finished file; one that has been
    // quiet for this long has ended at its last %%EOF.
    if (m_candidate != 0 && base + sectorSize >= m_candidate + kQuietBytes) return Finish(0, sectorSize);
    return kFeedMore;
  }
  int32_t Finish(uint64_t, uint32_t sectorSize) override {
    if (m_candidate == 0) return 0;
    SetLength(m_candidate, sectorSize);
    return m_kind;
  }
  bool OwnsSectorStart(uint64_t, uint32_t) const override { return false; }

 private:
  static constexpr uint64_t kQuietBytes = 1 << 20;
  uint64_t m_startxref = 0;
  bool m_haveStartxref = false;
  uint64_t m_candidate = 0;
};

// ---- OLE2 compound files: the sector allocation table gives the extent ----

// The allocation table (FAT) is trusted only where it holds: every entry is a
// sector of the file or a special value, and the sectors it marks as FAT and
// DIFAT sectors are exactly those the header and the DIFAT chain list. A FAT
// sector beyond a gap, or whose bytes are another file's, fails that; the
// file then ends where its structure last held and is written "damaged".
class COle2File : public CBaseFile {
 public:
  COle2File(uint64_t sector, ByteSpan header) : CBaseFile(sector) {
    m_kind = kKindOle;
    m_shift = Le16Or(header, 0x1E);
    m_sectorBytes = 1u << m_shift;
    m_fatSectors = Le32Or(header, 0x2C);
    const uint32_t perSector = m_sectorBytes / 4;
    m_maxDifat = m_fatSectors > 109 ? (m_fatSectors - 109) / (perSector - 1) + 1 : 0;
    for (uint32_t i = 0; i < std::min<uint32_t>(m_fatSectors, 109); ++i) Add(Le32Or(header, 0x4C + 4 * i), kFat, i);
    if (Le32Or(header, 0x48) != 0) Add(Le32Or(header, 0x44), kDifat, 0);
    Add(Le32Or(header, 0x30), kDirectory, 0);
  }

  // Signatures inside the file are its own (a picture stored in a stream)
  // once the whole table has been read and holds.
  bool OwnsSectorStart(uint64_t sector, uint32_t sectorSize) const override {
    if (sector <= m_startSector || !m_items.empty() || m_broken) return false;
    return (sector - m_startSector) * sectorSize < Extent();
  }
  // Before that, a file that starts where the header places table sectors
  // further on is followed beside this one.
  bool CoversSectorStart(uint64_t sector, uint32_t sectorSize) const override {
    if (sector <= m_startSector || m_items.empty() || m_broken) return false;
    return (sector - m_startSector) * sectorSize < OffsetOf(m_maxListed);
  }
  // A whole file inside it before its table was read: the table cannot
  // tell whether those sectors are its own (a picture stored in a stream)
  // or another file written over it, so it is not called whole.
  void HoldsCompletedFile(uint64_t) override { m_holdsFile = true; }

  int32_t Feed(uint64_t sector, ByteSpan data, uint32_t sectorSize, uint64_t) override {
    if (sectorSize == 0 || sector < m_startSector || data.size() < sectorSize) return kFeedDrop;
    const uint64_t base = (sector - m_startSector) * sectorSize;
    const uint64_t end = base + sectorSize;
    while (!m_items.empty() && OffsetOf(m_items.top().sid) < end) {
      const Item item = m_items.top();
      const uint64_t off = OffsetOf(item.sid);
      m_items.pop();
      ByteSpan s;
      if (off < base) {
        // A DIFAT sector may list table sectors written before it: they
        // were fed already, and are read back from the file's own bytes.
        m_back.resize(m_sectorBytes);
        if (Read(off, m_back.data(), m_back.size()) != m_back.size()) return kFeedDrop;
        s = ByteSpan(m_back.data(), m_back.size());
      } else {
        if (!InBounds(data, off - base, m_sectorBytes)) return kFeedDrop;
        s = data.subspan(off - base, m_sectorBytes);
      }
      if (item.what == kFat) {
        if (!ReadFat(s, item)) return EndDamaged(off, sectorSize);
      } else if (item.what == kDifat) {
        if (++m_difatRead > m_maxDifat) return EndDamaged(off, sectorSize);
        m_difatSids.push_back(item.sid);
        const uint32_t n = m_sectorBytes / 4;
        for (uint32_t i = 0; i + 1 < n && m_fatListed < m_fatSectors; ++i, ++m_fatListed)
          Add(Le32Or(s, 4 * i), kFat, m_fatListed);
        const uint32_t next = Le32Or(s, 4 * (n - 1));
        if (next < 0xFFFFFFFAu) Add(next, kDifat, 0);
      } else {
        ReadNames(s);
      }
    }
    if (!m_items.empty()) return kFeedMore;
    if (m_fatRead != m_fatSectors || m_lastUsed == 0) return kFeedDrop;
    if (!m_checked) {
      m_checked = true;
      if (const uint64_t holds = HoldsUpTo(); holds != UINT64_MAX) return EndDamaged(holds, sectorSize);
    }
    const uint64_t extent = Extent();
    if (extent > m_maxLength) return kFeedDrop;
    if (extent > end) return kFeedMore;
    SetLength(extent, sectorSize);
    if (m_holdsFile) m_damaged = true;
    return m_kind;
  }

  // Cut off (a gap, another file) before its table was read or before its
  // extent: the table's chains run through bytes that are not the file's.
  // The file is the bytes up to the cut, damaged (its header is strict
  // enough that a false start is not listed this way).
  int32_t Finish(uint64_t sector, uint32_t sectorSize) override {
    if (m_broken || sector <= m_startSector) return 0;
    return EndDamaged((sector - m_startSector) * sectorSize, sectorSize);
  }

 private:
  enum What : uint8_t { kFat, kDifat, kDirectory };
  // 12 bytes: a table of a million sectors costs 12 MiB at most.
  struct Item {
    uint32_t sid;
    uint32_t index;  // a FAT sector's place in the table
    What what;
    bool operator>(const Item& o) const { return sid > o.sid; }
  };
  static constexpr uint32_t kFatSect = 0xFFFFFFFDu, kDifSect = 0xFFFFFFFCu;

  uint64_t Extent() const { return (m_lastUsed + 1) * m_sectorBytes; }
  uint64_t OffsetOf(uint32_t sid) const { return (uint64_t{sid} + 1) << m_shift; }
  void Add(uint32_t sid, What what, uint32_t index) {
    // Bounded by the table's size, which the start test bounds.
    if (sid >= 0xFFFFFFFAu || m_items.size() > m_fatSectors + m_maxDifat + 2u) return;
    if (what == kFat) m_fatSids.push_back(sid);
    m_maxListed = std::max(m_maxListed, sid);
    m_items.push(Item{sid, index, what});
  }
  // Reads one FAT sector; false when its entries are not a table's.
  bool ReadFat(ByteSpan s, const Item& item) {
    ++m_fatRead;
    const uint32_t n = m_sectorBytes / 4;
    const uint64_t sectors = uint64_t{m_fatSectors} * n;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t v = Le32Or(s, 4 * i);
      if (v == 0xFFFFFFFFu) continue;
      if (v < 0xFFFFFFFAu ? v >= sectors : v < kDifSect) return false;
      m_lastUsed = std::max<uint64_t>(m_lastUsed, uint64_t{item.index} * n + i + 1);
      if (v == kFatSect || v == kDifSect) {
        // More marks than the table has sectors: not this file's table.
        if (m_marks.size() >= m_fatSectors + m_maxDifat) return false;
        m_marks.push_back({item.index * n + i, v});
      }
    }
    return true;
  }
  // UINT64_MAX when the sectors the table marks as FAT and DIFAT are exactly
  // those listed; otherwise the file offset of the first listed one it does
  // not mark (the structure holds before it).
  uint64_t HoldsUpTo() const {
    std::vector<std::pair<uint32_t, uint32_t>> listed;
    listed.reserve(m_fatSids.size() + m_difatSids.size());
    for (uint32_t sid : m_fatSids) listed.push_back({sid, kFatSect});
    for (uint32_t sid : m_difatSids) listed.push_back({sid, kDifSect});
    std::sort(listed.begin(), listed.end());
    std::vector<std::pair<uint32_t, uint32_t>> marks = m_marks;
    std::sort(marks.begin(), marks.end());
    if (marks == listed) return UINT64_MAX;
    uint64_t first = UINT64_MAX;
    for (const auto& l : listed)
      if (!std::binary_search(marks.begin(), marks.end(), l)) first = std::min(first, OffsetOf(l.first));
    for (const auto& m : marks)
      if (!std::binary_search(listed.begin(), listed.end(), m)) first = std::min(first, OffsetOf(m.first));
    return first;
  }
  // Ends the file at `length`, damaged; dropped when not even the header
  // and one sector are left.
  int32_t EndDamaged(uint64_t length, uint32_t sectorSize) {
    m_broken = true;
    length = std::min<uint64_t>(length, m_maxLength);
    if (length <= m_sectorBytes) return kFeedDrop;
    m_damaged = true;
    SetLength(length, sectorSize);
    return m_kind;
  }
  void ReadNames(ByteSpan s) {
    for (uint64_t e = 0; e + 128 <= s.size(); e += 128) {
      const uint16_t len = Le16Or(s, e + 64);
      std::string name;
      for (uint64_t i = 0; i + 2 < len && i < 64; i += 2) name += static_cast<char>(s[e + i]);
      if (name == "WordDocument") m_kind = kKindDoc;
      else if ((name == "Workbook" || name == "Book") && m_kind == kKindOle) m_kind = kKindXls;
      else if (name == "PowerPoint Document") m_kind = kKindPpt;
      else if (name.rfind("__substg1.0_", 0) == 0 || name == "__properties_version1.0" ||
               name == "__nameid_version1.0")
        m_kind = kKindMsg;
    }
  }

  uint16_t m_shift;
  uint32_t m_sectorBytes;
  uint32_t m_fatSectors;
  uint32_t m_maxDifat;
  uint32_t m_fatListed = 109;
  uint32_t m_fatRead = 0;
  uint32_t m_difatRead = 0;
  bool m_checked = false;
  bool m_broken = false;
  bool m_holdsFile = false;
  uint32_t m_maxListed = 0;  // the furthest table or directory sector listed
  uint64_t m_lastUsed = 0;  // sectors the allocation table uses
  // Still to read, nearest first: reading is linear in the table's size.
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> m_items;
  std::vector<uint32_t> m_fatSids, m_difatSids;
  std::vector<std::pair<uint32_t, uint32_t>> m_marks;  // (sector, FAT or DIFAT mark)
  std::vector<uint8_t> m_back;  // a table sector read back
};

}  // namespace

std::shared_ptr<CBaseFile> StartPdf(ByteSpan data, uint64_t sector, uint32_t) {
  if (!BytesEqual(data, 0, "%PDF-", 5) || data.size() < 8) return nullptr;
  if (!(data[5] == '1' || data[5] == '2') || data[6] != '.' || data[7] < '0' || data[7] > '9') return nullptr;
  return std::make_shared<CPdfFile>(sector);
}

std::shared_ptr<CBaseFile> StartOle2(ByteSpan data, uint64_t sector, uint32_t) {
  static constexpr uint8_t kSig[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (!BytesEqual(data, 0, kSig, sizeof kSig) || data.size() < 512) return nullptr;
  const uint16_t major = Le16Or(data, 0x1A), shift = Le16Or(data, 0x1E);
  if (Le16Or(data, 0x1C) != 0xFFFE || Le16Or(data, 0x20) != 6) return nullptr;
  if (!((major == 3 && shift == 9) || (major == 4 && shift == 12))) return nullptr;
  const uint32_t fat = Le32Or(data, 0x2C);
  if (fat == 0 || fat > (1u << 20)) return nullptr;
  if (fat > 109 && Le32Or(data, 0x48) == 0) return nullptr;
  return std::make_shared<COle2File>(sector, data.subspan(0, 512));
}

}  // namespace tavrin
