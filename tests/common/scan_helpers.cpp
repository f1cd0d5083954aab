/*
 * Runs whole scans on the calling thread and keeps the latest one in a single process-wide shared
 * slot, which LastScan and FindNtfsRecord read. ScanDrive replaces the slot, and ScanImage first
 * registers the image in the drive table. The remaining helpers pick found files out by NTFS
 * record, carve start or byte position, and flatten a result tree into path-keyed entries.
 */
#include "common/scan_helpers.h"

#include <memory>

#include "app/scan_thread.h"
#include "carve/carved_file.h"
#include "ntfs/ntfs_file_data.h"
#include "platform/drive_table.h"

namespace tavrin::test {

namespace {
std::shared_ptr<ScanContext>& Slot() {
  static std::shared_ptr<ScanContext> scan;
  return scan;
}
}  // namespace

ScanContext& LastScan() {
  return *LastScanShared();
}

std::shared_ptr<ScanContext> LastScanShared() {
  // Before any scan, a placeholder context for drive '?' is created, so callers always get an
  // object.
  if (!Slot()) Slot() = std::make_shared<ScanContext>('?', kModeDeleted);
  return Slot();
}

void ResetLastScan() { Slot().reset(); }

ScanContext& ScanDrive(char letter, int mode, ScanReporter* reporter) {
  // The old scan is released before the new one is built, so two scans never hold their data at
  // the same time.
  Slot().reset();
  Slot() = std::make_shared<ScanContext>(letter, mode);
  // When no reporter is passed, reports go to this throwaway recorder.
  RecordingReporter local;
  ScanThreadProc(reporter ? reporter : &local, *Slot());
  return *Slot();
}

ScanContext& ScanImage(const std::string& image, char letter, int mode, ScanReporter* reporter) {
  Drives().Add(image, letter);
  return ScanDrive(letter, mode, reporter);
}

WriteReport WriteFileTo(FileData& data, const std::string& path) {
  return WriteOut(data, [&](OutputFile& out) { return out.Create(path); });
}

uint64_t NtfsRecordOf(const FoundFile& f) {
  auto* n = dynamic_cast<const NtfsFileData*>(f.data.get());
  // Files that are not NTFS-backed give the UINT64_MAX sentinel; CarvedStart does the same for
  // non-carved files.
  return n ? n->Record() : UINT64_MAX;
}

const FoundFile* FindNtfsRecord(uint64_t record) {
  for (const FoundFile& f : LastScan().Files())
    if (NtfsRecordOf(f) == record) return &f;
  return nullptr;
}

const FoundFile* FileAtByte(const std::vector<FoundFile>& files, FileKind kind, uint64_t firstByte, uint64_t size) {
  const FoundFile* found = nullptr;
  for (const FoundFile& f : files)
    if (f.kind == kind && f.firstByte == firstByte && f.size == size) found = &f;
  return found;
}

std::string ParamName(std::string fixture) {
  for (char& c : fixture)
    if (c == '-') c = '_';
  return fixture;
}

uint64_t CarvedStart(const FoundFile& f) {
  auto* c = dynamic_cast<const CBaseFile*>(f.data.get());
  return c ? c->m_startSector : UINT64_MAX;
}

std::multimap<std::string, FoundEntry> ListTree(const ResultTree& tree) {
  std::multimap<std::string, FoundEntry> out;
  tree.ForEachFile([&](TreeItem* item, size_t i) {
    const FoundFile& f = tree.Files()[i];
    // The key is the item's tree path plus "/" and the file name.
    std::string p = ResultTree::PathOf(item) + "/" + f.name;
    out.emplace(p, FoundEntry{p, f.size, FileKindName(f.kind)});
  });
  return out;
}

}  // namespace tavrin::test
