// NTFS file records of an earlier file system on the volume (a quick format
// leaves the old MFT where it was), met while the signature scan reads free
// space, or read from a bare copy of an MFT. Each record is checked before
// use: signature, update sequence, declared size, record number field. The
// old folder tree is rebuilt from their parent references.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/scan_results.h"
#include "ntfs/ntfs_volume.h"
#include "platform/byte_source.h"
#include "platform/bytes.h"

namespace tavrin {

// One checked record, kept small: its data runs stay on disk and are read
// again when the file's bytes are.
struct OldNtfsRecord {
  uint64_t position = 0;  // volume byte offset of its first byte
  uint64_t number = 0;    // its record number field
  uint64_t parent = 0;    // the parent folder's record number
  uint64_t size = 0;
  uint64_t modified = 0;  // local FILETIME ticks, 0 when unknown
  uint32_t recordSize = 0;
  uint16_t sequence = 0;
  bool inUse = false;
  bool directory = false;
  bool nonResident = false;  // its unnamed data lies in clusters
  // Its attributes overflow into extension records named by an attribute
  // list (its name or later data extents may stand there).
  bool attrList = false;
  uint32_t firstRun = 0, runCount = 0;  // into OldNtfsRecords::Runs()
  std::string name;
};

// An extension record: what it holds of its base record's file.
struct OldNtfsExtension {
  uint64_t position = 0;
  uint64_t number = 0;
  uint64_t base = 0;          // the base record's number
  uint16_t baseSequence = 0;  // and sequence, as the reference names them
  uint32_t recordSize = 0;
  uint64_t parent = 0;        // when it holds the file's name
  std::string name;
  // An extent of the unnamed data: its first VCN, its runs, and the sizes
  // when it is the first extent.
  bool hasData = false;
  uint64_t firstVcn = 0;
  uint64_t clusters = 0;
  uint64_t size = 0;
  uint32_t firstRun = 0, runCount = 0;
};

struct OldNtfsRun {
  uint64_t lcn;    // old cluster number
  uint64_t count;  // clusters
};

class OldNtfsRecords {
 public:
  // Caps on what one scan keeps: a disk full of records costs at most a few
  // hundred MiB; records past the cap are counted, not kept.
  static constexpr size_t kMaxRecords = 2000000;
  static constexpr size_t kMaxRuns = 8000000;
  static constexpr uint32_t kMaxRecordSize = 4096;

  OldNtfsRecords();
  ~OldNtfsRecords();

  // The size a record starting with these bytes declares (1024 or 4096,
  // matching its update sequence count), or 0 when they start no record.
  static uint32_t DeclaredSize(ByteSpan head);
  // Checks the record in bytes (exactly its declared size) found at volume
  // offset position, and keeps what the tree and the states need. False when
  // it is no usable record.
  bool Add(ByteSpan bytes, uint64_t position);

  const std::vector<OldNtfsRecord>& Records() const { return m_records; }
  const std::vector<OldNtfsRun>& Runs() const { return m_runs; }
  const std::vector<OldNtfsExtension>& Extensions() const { return m_extensions; }
  uint64_t Dropped() const { return m_dropped; }
  // Volume offset of the old record 0 ($MFT) and its first data cluster,
  // when one was met: they give the old cluster size.
  uint64_t m_mftRecordPosition = kNoOffset;
  uint64_t m_mftFirstLcn = 0;
  // First clusters of old folders' index blocks (a few): where each must
  // start with an index block's signature tells the old cluster size when
  // the volume's own boot sector is of a newer format.
  static constexpr size_t kIndexSamples = 32;
  std::vector<uint64_t> m_indexLcns;

 private:
  std::shared_ptr<CNTFSVolume> m_parser;  // nothing opened: parses records only
  std::unique_ptr<CFileRecord> m_rec;
  std::vector<OldNtfsRecord> m_records;
  std::vector<OldNtfsRun> m_runs;
  std::vector<OldNtfsExtension> m_extensions;
  uint64_t m_dropped = 0;

  // Keeps an extension record's name and data extent; false when it was not kept.
  bool AddExtension(CFileRecord& rec, uint64_t position, uint32_t size);
  // Keeps the runs of attribute a; false when they do not fit.
  bool KeepRuns(const CAttrNonResident& a, uint32_t* first, uint32_t* count);
};

// A volume object with nothing opened, over source, with the old geometry:
// what old records' attributes read their runs through.
std::shared_ptr<CNTFSVolume> MakeOldNtfsGeometry(VolumeHandle source, uint32_t clusterSize, uint32_t recordSize);

// How the old files are listed.
struct OldNtfsListing {
  FolderKey::Space space = FolderKey::kOldFolder;  // of the rebuilt folders
  FolderKey root = FolderKey::Found();             // where the old root's contents go
  // The old volume's geometry over the source, for reading files back.
  std::shared_ptr<CNTFSVolume> geometry;
  // False when the files' clusters are not on the source (a bare MFT): only
  // data inside a record can be read.
  bool dataOnSource = true;
  // The state of a file's old runs against the allocation now; null: unknown.
  std::function<FileState(const OldNtfsRecord&, const std::vector<OldNtfsRun>&)> state;
  // Files whose record is in use (an old generation's live files) are
  // listed too; a bare MFT lists only the deleted ones.
  bool listInUse = true;
};

// Lists the records' files, with the folders that lead to them, in results.
// Duplicates (the same record number and sequence met twice) are listed once;
// folder loops and missing parents end in placeholders, in time linear in the
// number of records. Returns the number of files added.
uint64_t ListOldNtfsFiles(const OldNtfsRecords& records, const OldNtfsListing& how, ScanResults& results);

}  // namespace tavrin
