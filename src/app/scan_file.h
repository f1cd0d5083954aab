// A scan kept on disk (".tavrin-scan", see SCANFILE.md): what was scanned,
// every file found with what it takes to read it back, and how far the scan
// got. Saving never reads the volume; loading never reads it either. Reading
// the files back binds them to the source again, after checking that it is
// the same volume.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/scan_context.h"
#include "platform/byte_source.h"
#include "platform/drive_table.h"

namespace tavrin {

inline constexpr char kScanFileExtension[] = ".tavrin-scan";

// What the scan read, and what tells that a source opened later is the same
// volume.
struct ScanSourceIdentity {
  std::string path;          // the image file or device named for the scan
  int partition = 0;         // the drive table's partition number; 0: the whole source
  uint64_t offset = 0;       // the partition's start in the source, bytes
  bool deepSearch = false;   // the partition was numbered after a search of every sector
  char letter = 0;           // the drive letter of the scan
  std::string fileSystem;    // the probe's name ("NTFS", "FAT32", ...)
  std::string label;         // the volume label the drive table read
  uint64_t size = 0;         // the volume's bytes
  std::string bootHash;      // SHA-256 (hex) of the volume's first 512 bytes
  std::string serial;        // the volume serial from the boot sector (hex); empty: none
};

// Fills size, bootHash and serial from an opened volume (reads its first
// sector only); the other fields from the drive. False with *error when the
// first sector cannot be read.
bool ReadSourceIdentity(const DriveInfo& drive, ByteSource& volume, ScanSourceIdentity* id, std::string* error);

// Empty when `now` is the volume `saved` describes; otherwise what differs, in
// words ("size: 8388608 bytes in the scan file, 16777216 now; boot sector
// differs").
std::string SameSource(const ScanSourceIdentity& saved, const ScanSourceIdentity& now);

// How far a scan got.
struct ScanProgressState {
  int mode = kModeDeleted;
  bool complete = false;     // it ran to its end (not stopped, not cut off)
  // A universal scan stopped in its signature scan: the unit it goes on
  // from, of unitsTotal. Zero when there is nothing to go on with.
  uint64_t resumeUnit = 0;
  uint64_t unitsTotal = 0;
  // A checkpoint written while a universal scan ran: the files are the
  // carved ones completed before resumeUnit, and claimedUnits the units
  // before it that file-system structures took (replayed on resume).
  bool checkpoint = false;
  std::vector<uint64_t> claimedUnits;
};

// A scan read back from its file: the results, where they came from and how
// far the scan got. Every file has its data object; until BindScan succeeds
// it reads nothing (Prepare answers kUnreadable).
struct LoadedScan {
  ScanSourceIdentity source;
  ScanProgressState progress;
  std::unique_ptr<ScanContext> scan;
  // What each file needs to be read back; opaque (scan_file_bind.cpp).
  std::shared_ptr<struct ScanFileRecipes> recipes;
  bool bound = false;
};

// Progress of a save or load: done of total; false stops it (the save then
// fails and leaves no file).
using ScanFileProgress = std::function<bool(uint64_t done, uint64_t total)>;

// Writes the scan to path: a temporary file in the same folder, flushed to
// the disk, then renamed over path, so a crash leaves the old file or the new
// one, never a torn one. Refused when path lies on the scanned drive (as a
// recovery target is). Files whose data object cannot be described (none
// today) are kept with the note that they cannot be read back.
bool SaveScan(const std::string& path, const ScanContext& scan, const ScanSourceIdentity& source,
              const ScanProgressState& progress, const ScanFileProgress& onProgress, std::string* error);

// The two halves of SaveScan, for the keeper that puts files in place off
// the scan's thread: the file written beside path (not yet on the disk), then
// flushed and renamed over path. checkPlace false skips the check that the
// place is not on the scanned drive (made once before).
struct PendingScanFile {
  std::string path, temporary;
  int fd = -1;
};
bool WriteScanFile(const std::string& path, const ScanContext& scan, const ScanSourceIdentity& source,
                   const ScanProgressState& progress, const ScanFileProgress& onProgress, bool checkPlace,
                   PendingScanFile* out, std::string* error);
bool CommitScanFile(PendingScanFile& pending, std::string* error);

// The same check SaveScan makes: true with *why when a scan file at path
// would be written to the scanned drive.
bool ScanFileOnScannedDrive(const DriveInfo& drive, const std::string& path, std::string* why);

// Reads a scan file; never touches the volume. False with *error (a sentence
// for the user: truncated, damaged, written by a newer version, not a scan
// file) when it cannot be used.
bool LoadScan(const std::string& path, LoadedScan* out, const ScanFileProgress& onProgress, std::string* error);

// The same over the bytes of a scan file in memory (fuzzing, tests); name is
// what the messages call it.
bool LoadScanBytes(const uint8_t* data, size_t size, const std::string& name, LoadedScan* out,
                   const ScanFileProgress& onProgress, std::string* error);

// Puts the scan's source into the drive table (its path and partition, under
// its letter unless `letter` is given) and returns the drive's letter; 0 with
// *error when the source is missing ("the source /x.img is missing") or has
// no such partition now.
char AddScanSource(const ScanSourceIdentity& source, char letter, std::string* error);

// Binds every loaded file to the volume of drive `letter` so preview and
// recovery read it: refused with *error when the volume is not the scanned
// one (what differs), or when a file's runs point past its end. After a
// success loaded.scan->Letter() is `letter`.
bool BindScan(LoadedScan& loaded, char letter, std::string* error);

// What a new scan needs to go on with a bound, stopped universal scan
// (ScanContext::m_resume): its files move there. Null when the kept scan
// holds no point to go on from (it ran from the start again then).
std::shared_ptr<ScanContext::Resume> TakeResume(LoadedScan& loaded);

// Keeps a running scan in its scan file. A universal scan is kept at the
// stretches its signature scan reports (scan.m_onStretch): after kKeepEvery,
// or sooner once another kKeepShare of the units is done, but never costing
// the scan's thread more than a tenth of its time, and one file on its way
// to the disk at a time. So Ctrl-C, a killed process or a pulled disk leave a
// file that resumes, and at most a few seconds or a few percent are scanned
// again. Every scan is kept whole at its end.
class ScanFileKeeper {
 public:
  static constexpr std::chrono::seconds kKeepEvery{2};
  static constexpr uint64_t kKeepShare = 50;  // a fiftieth of the units
  static constexpr int kCostShare = 10;

  // Before the scan runs (scan.m_resume set when it goes on with a kept
  // one): hooks the stretches and, for a universal scan not resumed, writes
  // a first state that resumes from the start. False with *error when the
  // file cannot be written there.
  bool Start(const std::string& path, const ScanSourceIdentity& source, ScanContext& scan, std::string* error);
  // After the scan: the whole scan, complete unless interrupted. A stopped
  // universal scan keeps its last stretch instead (it resumes from there).
  bool Finish(const ScanContext& scan, bool interrupted, std::string* error);
  // A stretch could not be kept (the first failure), for a warning.
  const std::string& StretchError() const { return m_stretchError; }
  // True when what is on disk is a state to resume from.
  bool Resumable() const { return m_resumable; }
  ~ScanFileKeeper();

 private:
  // Waits for the stretch being put in place.
  void Settle();
  void AtStretch(const ScanContext& scan, uint64_t unit, uint64_t units, const std::vector<uint64_t>& claimed);
  std::string m_path;
  ScanSourceIdentity m_source;
  std::chrono::steady_clock::time_point m_last;
  std::chrono::steady_clock::duration m_cost{};
  uint64_t m_lastUnit = 0;
  bool m_resumable = false;
  std::string m_stretchError;
  std::thread m_committer;  // flushes and renames the last stretch's file
  std::string m_commitError;
  std::atomic<bool> m_committing{false};
};

}  // namespace tavrin
