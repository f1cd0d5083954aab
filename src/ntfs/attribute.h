// Attribute objects of an MFT record. Each is built over a window of exactly
// its own declared length inside the record buffer, after the factory checked
// that its header and value or run list lie inside that window; the getters
// then need no further checks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ntfs/slist.h"
#include "platform/byte_source.h"
#include "platform/bytes.h"

namespace tavrin {

class CFileRecord;

struct tagDataRun_Entry {
  int64_t lcn;            // -1 for a sparse run
  uint64_t clusterCount;
  uint64_t firstVcn;      // counted from the start of this extent
  uint64_t lastVcn;
};

// Decodes a data-run list. Appends to runs; false when a run lands at a
// negative cluster (runs so far stay) or reaches past maxVcn (runs cleared).
// Oversized fields, a length with its top bit set, or the end of the bytes
// end decoding as a success.
bool DecodeDataRuns(ByteSpan runList, uint64_t maxVcn, std::vector<tagDataRun_Entry>* runs);

class CAttrBase {
 public:
  CAttrBase(ByteSpan header, CFileRecord* record);
  virtual ~CAttrBase() = default;
  virtual int HasValidRuns() const = 0;
  // Data size; the allocated size through allocSize when not null.
  virtual uint64_t GetDataSize(uint64_t* allocSize = nullptr) const = 0;
  // Copies up to length bytes of the value from offset; *actual gets the count.
  virtual bool ReadAttrData(uint64_t offset, uint8_t* buffer, uint32_t length, uint32_t* actual) = 0;

  uint32_t Type() const { return Le32Or(m_header, 0); }
  uint8_t NameLength() const { return U8Or(m_header, 0x09); }
  // The attribute's name (a named data stream's), UTF-16 as stored; empty
  // when unnamed or when the name does not lie inside the attribute.
  std::u16string StreamName() const;

  ByteSpan m_header;  // the attribute, exactly its declared length
  uint16_t m_sectorSize;
  uint32_t m_clusterSize;
  uint32_t m_indexBlockSize;
  ByteSource* m_hVolume;
  CFileRecord* m_fileRecord;
};

class CAttrResident : public CAttrBase {
 public:
  CAttrResident(ByteSpan header, CFileRecord* record);
  int HasValidRuns() const override { return 1; }
  uint64_t GetDataSize(uint64_t* allocSize = nullptr) const override;
  bool ReadAttrData(uint64_t offset, uint8_t* buffer, uint32_t length, uint32_t* actual) override;

  ByteSpan m_value;
  uint32_t m_valueLength;
};

class CAttrNonResident : public CAttrBase {
 public:
  CAttrNonResident(ByteSpan header, CFileRecord* record);
  int HasValidRuns() const override { return m_runsOk; }
  uint64_t GetDataSize(uint64_t* allocSize = nullptr) const override;
  bool ReadAttrData(uint64_t offset, uint8_t* buffer, uint32_t length, uint32_t* actual) override;

  bool ParseDataRuns();
  // Valid data length: bytes from here to the data size read as zeros.
  uint64_t GetInitializedSize() const;
  // The attribute's data is LZNT1-compressed in units of 2^m_unitShift clusters.
  bool IsCompressed() const { return m_compressed; }
  bool IsEncrypted() const;
  bool ReadRawClusters(int64_t lcn, uint64_t count, uint8_t* buffer);
  bool ReadVirtualClusters(uint64_t vcn, uint64_t count, uint8_t* buffer, uint64_t bufferSize, uint64_t* actual);
  uint64_t ExtentClusters() const;
  uint64_t FirstVcn() const { return Le64Or(m_header, 0x10); }
  // Takes the runs of a later extent of the same stream (from an extension
  // record), so that reads cover the whole file and not only this extent.
  void AppendExtent(const CAttrNonResident& later);
  // Index of the run that holds vcn; m_runs.size() when none does.
  size_t RunOf(uint64_t vcn) const;

  std::vector<tagDataRun_Entry> m_runs;
  int m_runsOk = 0;
  std::vector<uint8_t> m_clusterBuffer;  // one cluster, made on first use
  uint64_t m_extraClusters = 0;          // clusters of appended extents
  bool m_extentsMerged = false;

 private:
  // Reads stored bytes [offset, offset + n), all below the initialized size.
  bool ReadStored(uint64_t offset, uint8_t* buffer, uint64_t n);
  bool ReadPlain(uint64_t offset, uint8_t* buffer, uint64_t n);
  bool ReadCompressed(uint64_t offset, uint8_t* buffer, uint64_t n);
  // Fills m_unit with compression unit u, decompressed; kept for the next read.
  bool LoadUnit(uint64_t u);
  bool m_compressed = false;
  unsigned m_unitShift = 0;
  std::vector<uint8_t> m_unit;    // one decompressed compression unit
  std::vector<uint8_t> m_packed;  // the unit's stored clusters
  uint64_t m_unitIndex = ~uint64_t(0);
};

class CAttr_StdInfo : public CAttrResident {
 public:
  using CAttrResident::CAttrResident;
  uint64_t ModifiedTime() const;
  uint32_t FileAttributes() const;
};

class CAttr_VolInfo : public CAttrResident {
 public:
  using CAttrResident::CAttrResident;
  uint16_t Version() const;  // major × 256 + minor, 0 when the value is short
};

class CAttr_VolName : public CAttrResident {
 public:
  CAttr_VolName(ByteSpan header, CFileRecord* record);
  std::string m_name;  // UTF-8
  uint32_t m_nameLength = 0;
};

template <typename Base>
class CAttr_Data : public Base {
 public:
  using Base::Base;
};

// Gathers the attributes that an attribute list says stand in extension
// records, into the owning record's lists.
template <typename Base>
class CAttr_AttrList : public Base {
 public:
  CAttr_AttrList(ByteSpan header, CFileRecord* record);
  CSList<CFileRecord> m_extensionRecords;  // those that hold this file's attributes
  uint32_t m_recordsRead = 0;              // extension records read, each once
};

template <typename Base>
class CAttr_Bitmap : public Base {
 public:
  CAttr_Bitmap(ByteSpan header, CFileRecord* record);
  uint64_t m_bitmapSize = 0;
  std::vector<uint8_t> m_bitmap;
  uint64_t m_loadedIndex = ~uint64_t(0);
};

class CAttr_IndexAlloc : public CAttrNonResident {
 public:
  CAttr_IndexAlloc(ByteSpan header, CFileRecord* record);
  uint64_t m_blockCount = 0;
};

// Makes the object for one attribute header; null when the header is not
// whole (too short for its kind, value or run list outside the attribute).
std::unique_ptr<CAttrBase> CreateAttribute(ByteSpan header, CFileRecord* record);

}  // namespace tavrin
