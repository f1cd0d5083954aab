// What a scan file keeps of each found file's data object, and how the kept
// description becomes a reader again once the source is opened: NTFS files
// by record, sequence and stream through a fresh NTFS volume, old NTFS
// records by their place, FAT files by their directory entry and chain,
// exFAT files by their runs, carved files by their sectors, lost extents by
// their bytes on the source.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/scan_file_codec.h"
#include "core/file_data.h"
#include "core/scan_results.h"
#include "platform/byte_source.h"

namespace tavrin {

struct FileRecipe {
  enum Kind : uint8_t { kNone = 0, kNtfs = 1, kOldNtfs = 2, kFat = 3, kExfat = 4, kCarved = 5, kExtent = 6 };
  static constexpr uint8_t kMaxKind = kExtent;
  uint8_t kind = kNone;
  uint8_t flags = 0;   // per kind (see SCANFILE.md)
  uint16_t u16 = 0;    // NTFS: sequence; carved: sector size
  uint32_t u32 = 0;    // old NTFS: record size; exFAT: first cluster; carved: tail bytes
  uint64_t a = 0, b = 0, c = 0, d = 0;
  std::vector<uint64_t> list;  // FAT chain; exFAT runs and carved extents as pairs
  std::string bytes;           // NTFS stream name (UTF-16LE); FAT directory entry
};

// The description of a found file's data object; kNone for a kind no scan
// file keeps (the file then reads as unreadable after a reopen).
FileRecipe DescribeFileData(FileData* data);
void WriteRecipe(scanfile::BlockWriter& w, const FileRecipe& r);
// False (and the reader failed) when the description cannot be one the
// program writes.
bool ReadRecipe(scanfile::BlockReader& in, FileRecipe* r);

// Where old NTFS volumes' extension records were found, by the geometry
// (cluster size, record size) their files read through: gathered from the
// files as they are written, kept once after them, so an attribute list is
// followed again after a reopen.
class RecordPlaceWriter {
 public:
  RecordPlaceWriter();
  ~RecordPlaceWriter();
  // Called with each file whose description is of an old NTFS record.
  void Note(FileData* data, const FileRecipe& recipe);
  void Write(scanfile::BlockWriter& w) const;

 private:
  struct Maps;
  std::unique_ptr<Maps> m_maps;
};

// The volume objects loaded files read through, made when the scan is bound.
struct ScanBinding;

struct ScanFileRecipes {
  std::shared_ptr<ScanBinding> binding;
};

// A file of a loaded scan: unreadable until the binding is made, then read
// through the reader its description makes.
std::shared_ptr<FileData> MakeSavedFileData(FileRecipe recipe, const std::shared_ptr<ScanBinding>& binding);
std::shared_ptr<ScanBinding> NewScanBinding();
// Reads what RecordPlaceWriter wrote into the binding; false (and the reader
// failed) when it is not what the program writes.
bool ReadRecordPlaces(scanfile::BlockReader& in, ScanBinding& binding);

// Opens what the described files need over volume (already checked to be the
// scanned one) and checks every kept run against it. False with *error when
// a description points outside the volume or a volume object cannot be made.
bool BindFiles(ScanBinding& binding, VolumeHandle volume, const ScanResults& results, std::string* error);

}  // namespace tavrin
