// Small FAT32 volumes built in memory, directory entries and long-name slots
// from plain values, and a walk of a loaded entry tree into paths.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/scan_helpers.h"
#include "core/write_out.h"
#include "fat/fat_scan.h"
#include "fat/fat_entries.h"
#include "fat/fat32_volume_access.h"
#include "platform/byte_source.h"

namespace tavrin::test {

inline uint16_t FatDate(int year, int month = 3, int day = 15) {
  return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
inline uint16_t FatTime(int hour = 10, int minute = 30, int sec2 = 5) {
  return static_cast<uint16_t>((hour << 11) | (minute << 5) | sec2);
}

inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// A 32-byte entry: name11 is the 8.3 image (11 bytes), dates in `year`.
inline DirEntryImage MakeEntry(std::string_view name11, uint8_t attr, uint32_t cluster, uint32_t size,
                               int year = 2024) {
  DirEntryImage e{};
  std::memset(e.data(), ' ', 11);
  std::memcpy(e.data(), name11.data(), std::min<size_t>(11, name11.size()));
  e[11] = attr;
  Put16(&e[14], FatTime());
  Put16(&e[16], FatDate(year));
  Put16(&e[18], FatDate(year));
  Put16(&e[20], uint16_t(cluster >> 16));
  Put16(&e[22], FatTime());
  Put16(&e[24], FatDate(year));
  Put16(&e[26], uint16_t(cluster));
  Put32(&e[28], size);
  return e;
}

inline DirEntryImage Deleted(DirEntryImage e) {
  e[0] = 0xE5;
  return e;
}

// Long-name slots for name, in disk order (the slot holding the end of the
// name first), padded with 0x0000 and 0xFFFF as drivers write them.
inline std::vector<uint8_t> MakeLongName(std::u16string_view name, bool deleted = false) {
  size_t count = (name.size() + 12) / 13;
  std::vector<uint16_t> units(name.begin(), name.end());
  if (units.size() % 13) {
    units.push_back(0);
    while (units.size() % 13) units.push_back(0xFFFF);
  }
  std::vector<uint8_t> out;
  for (size_t s = count; s-- > 0;) {
    uint8_t slot[32] = {};
    slot[0] = deleted ? 0xE5 : uint8_t((s + 1) | (s + 1 == count ? 0x40 : 0));
    slot[11] = 0x0F;
    static const int pos[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (int k = 0; k < 13; ++k) Put16(slot + pos[k], units[s * 13 + k]);
    out.insert(out.end(), slot, slot + 32);
  }
  return out;
}

// A FAT32 volume in memory: 32 reserved sectors, 2 FATs, root at cluster 2.
struct MemFat {
  uint32_t ss, spc, reserved = 32, nfats = 2, spf, clusters;
  std::vector<uint8_t> bytes;

  explicit MemFat(uint32_t clusterCount = 64, uint32_t sectorsPerCluster = 1, uint32_t sectorSize = 512)
      : ss(sectorSize), spc(sectorsPerCluster), clusters(clusterCount) {
    spf = ((clusters + 2) * 4 + ss - 1) / ss;
    bytes.assign(uint64_t(reserved + nfats * spf) * ss + uint64_t(clusters) * spc * ss, 0);
    bytes[0] = 0xEB;
    Put16(&bytes[11], uint16_t(ss));
    bytes[13] = uint8_t(spc);
    Put16(&bytes[14], uint16_t(reserved));
    bytes[16] = uint8_t(nfats);
    Put32(&bytes[36], spf);
    Put32(&bytes[44], 2);
    bytes[510] = 0x55;
    bytes[511] = 0xAA;
    SetFat(0, 0x0FFFFFF8);
    SetFat(1, 0x0FFFFFFF);
    SetFat(2, 0x0FFFFFFF);
  }
  uint32_t ClusterSize() const { return ss * spc; }
  uint64_t DataStart() const { return uint64_t(reserved + nfats * spf) * ss; }
  void SetFat(uint32_t c, uint32_t v) {
    for (uint32_t i = 0; i < nfats; ++i) Put32(&bytes[(reserved + i * spf) * ss + 4ull * c], v);
  }
  uint8_t* Cluster(uint32_t c) { return bytes.data() + DataStart() + uint64_t(c - 2) * ClusterSize(); }
  void Put(uint32_t cluster, uint32_t index, const DirEntryImage& e) {
    std::memcpy(Cluster(cluster) + 32ull * index, e.data(), 32);
  }
  // Long-name slots then the entry; returns the next free index.
  uint32_t Put(uint32_t cluster, uint32_t index, const std::vector<uint8_t>& slots, const DirEntryImage& e) {
    std::memcpy(Cluster(cluster) + 32ull * index, slots.data(), slots.size());
    index += uint32_t(slots.size() / 32);
    Put(cluster, index, e);
    return index + 1;
  }
  // "." and ".." of a folder at cluster whose parent is at parent (0 = root).
  void PutDots(uint32_t cluster, uint32_t parent) {
    Put(cluster, 0, MakeEntry(".", 0x10, cluster, 0));
    Put(cluster, 1, MakeEntry("..", 0x10, parent, 0));
  }
  VolumeHandle Source() const { return std::make_shared<MemoryByteSource>(bytes); }
};

// Runs each test on a FAT scan state of its own: the volume in use and the
// entry tree read from it.
class ScanStateTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetScanState(); }
  void TearDown() override { ResetScanState(); }
  void ResetScanState() {
    m_fat.reset();
    m_access.reset();
  }
  CFAT32VolumeAccess* Use(VolumeHandle source) {
    auto access = std::make_shared<CFAT32VolumeAccess>(std::move(source));
    UseAccess(access);
    return access.get();
  }
  void UseAccess(std::shared_ptr<CVolumeAccess> access) {
    m_fat.reset();
    m_access = std::move(access);
    m_fat = std::make_shared<FatScan>(m_access.get());
  }
  CRootFolder* LoadRoot() { return m_fat->LoadRoot(); }
  FatScan& Fat() {
    if (!m_fat) m_fat = std::make_shared<FatScan>(nullptr);
    return *m_fat;
  }
  CVolumeAccess* Volume() const { return m_access.get(); }

  std::shared_ptr<CVolumeAccess> m_access;
  std::shared_ptr<FatScan> m_fat;
};

// The preview of a file as the one preview reads it: null when nothing can be
// read, else the readable bytes from the start (valid until the next call).
inline const uint8_t* PreviewOf(FileData& f, uint32_t* size) {
  static Preview last;
  static const uint8_t kEmpty = 0;
  last = ReadPreview(f);
  *size = static_cast<uint32_t>(last.bytes.size());
  if (!last.ok) return nullptr;
  return last.bytes.empty() ? &kEmpty : last.bytes.data();
}

// Every file below folder, by path ("a/b/name"), as the results tree would
// show it: subfolders only when they have deleted content.
inline void WalkFiles(const CFolderEntry& folder, const std::string& prefix,
                      const std::function<void(const std::string&, CFileEntry&)>& visit, int depth = 0) {
  ASSERT_LT(depth, 200) << "tree too deep at " << prefix;
  for (CFileEntry* f : folder.m_files) visit(prefix + f->GetName(), *f);
  for (CFolderEntry* sub : folder.m_subfolders)
    if (sub->m_hasDeletedContent) WalkFiles(*sub, prefix + sub->GetName() + "/", visit, depth + 1);
}

inline std::map<std::string, CFileEntry*> FilesByPath(const CFolderEntry& root) {
  std::map<std::string, CFileEntry*> out;
  WalkFiles(root, "", [&](const std::string& path, CFileEntry& f) { out[path] = &f; });
  return out;
}

}  // namespace tavrin::test
