// Helpers for tests that patch private copies of the NTFS fixtures: where a
// record lies in the image, where an attribute lies in a record.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/fixtures.h"
#include "ntfs/attribute.h"
#include "ntfs/ntfs_volume.h"
#include "platform/byte_source.h"

namespace tavrin::ntfstest {

inline test::Json Manifest(const std::string& image) {
  return test::LoadJsonFile(std::string(TAVRIN_SOURCE_DIR) + "/tests/fixtures/ntfs/" + image + ".manifest.json");
}
inline test::Json BasicManifest() { return Manifest("ntfs-basic"); }

inline const test::Json* EntryOf(const test::Json& m, const std::string& path) {
  for (const test::Json& f : m["deleted_files"].arr)
    if (f["path"].str == path) return &f;
  ADD_FAILURE() << "no " << path << " in manifest";
  return nullptr;
}

inline uint64_t RecordOf(const test::Json& m, const std::string& path) {
  const test::Json* e = EntryOf(m, path);
  return e ? (*e)["record"].U64() : 0;
}

// Byte offset of MFT record n in the image, through the MFT's own runs.
inline uint64_t RecordOffset(const std::string& img, uint64_t n) {
  int err = 0;
  CNTFSVolume vol(FdByteSource::Open(img, &err));
  EXPECT_TRUE(vol.m_isNtfs);
  auto* data = static_cast<CAttrNonResident*>(vol.m_mftData);
  if (!data) return 0;
  uint64_t byte = n * vol.m_fileRecordSize;
  uint64_t vcn = byte / vol.m_clusterSize;
  for (const auto& r : data->m_runs)
    if (vcn >= r.firstVcn && vcn <= r.lastVcn)
      return (r.lcn + (vcn - r.firstVcn)) * vol.m_clusterSize + byte % vol.m_clusterSize;
  ADD_FAILURE() << "record " << n << " not mapped";
  return 0;
}

inline uint32_t Le32At(const std::vector<uint8_t>& b, uint64_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}
inline uint16_t Le16At(const std::vector<uint8_t>& b, uint64_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// Offset within the record (at image offset rec) of its first attribute of
// the given type.
inline uint32_t FindAttr(const std::vector<uint8_t>& b, uint64_t rec, uint32_t type) {
  uint32_t off = Le16At(b, rec + 0x14);
  while (off + 8 < 1024) {
    uint32_t t = Le32At(b, rec + off), len = Le16At(b, rec + off + 4);
    if (t == 0xFFFFFFFF || len == 0) break;
    if (t == type) return off;
    off += len;
  }
  ADD_FAILURE() << "no attribute " << type;
  return 0;
}

// The first run of a non-resident attribute at record offset attr: its
// length in clusters and its cluster.
inline std::pair<uint64_t, uint64_t> FirstRun(const std::vector<uint8_t>& b, uint64_t rec, uint32_t attr) {
  uint64_t at = rec + attr + Le16At(b, rec + attr + 0x20);
  unsigned lenSize = b[at] & 0x0F, offSize = b[at] >> 4;
  uint64_t len = 0, lcn = 0;
  for (unsigned i = 0; i < lenSize; ++i) len |= uint64_t(b[at + 1 + i]) << (8 * i);
  for (unsigned i = 0; i < offSize; ++i) lcn |= uint64_t(b[at + 1 + lenSize + i]) << (8 * i);
  return {len, lcn};
}

inline std::vector<uint8_t> U64Bytes(uint64_t v) {
  std::vector<uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

}  // namespace tavrin::ntfstest
