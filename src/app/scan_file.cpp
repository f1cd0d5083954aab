/*
 * Saves a scan, with its source's identity and progress, to a file and reads it back.
 * WriteScanFile streams a header and the block-coded fields (WriteStream) into a temporary file
 * beside the target, and CommitScanFile syncs it and renames it into place; SaveScan does both in
 * turn. LoadScan maps a file, and LoadScanBytes checks its magic and format before ReadStream
 * rebuilds a ScanContext, checking counts, kinds and folder references as it reads, in the order
 * WriteStream wrote them. A loaded scan's files are bound to a volume only after AddScanSource
 * gives the source a drive letter and BindScan confirms, by size, serial, boot-sector hash and
 * partition, that the volume is the one that was scanned.
 */
#include "app/scan_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/bad_sectors.h"
#include "app/recovery.h"
#include "app/scan_file_bind.h"
#include "app/scan_file_codec.h"
#include "carve/carved_file.h"
#include "platform/sha256.h"
#include "platform/target_guard.h"

namespace tavrin {

using scanfile::BlockReader;
using scanfile::BlockWriter;

namespace {

// What the reader accepts at most: far above any scan (rule: a count in the
// file never decides how much is taken beyond these).
constexpr uint64_t kMaxFiles = 50000000;
constexpr uint64_t kMaxFolders = 50000000;
constexpr uint64_t kMaxClaimed = 50000000;
constexpr uint64_t kMaxProblemKinds = 100000;
// Caps on the length of strings read back: names up to 64 KiB, longer texts such as paths, places
// and problem descriptions up to 1 MiB.
constexpr size_t kMaxName = 64 * 1024;
constexpr size_t kMaxText = 1 << 20;
// A file's flags.
constexpr uint8_t kFileUnreadAtScan = 1;  // bytes of it could not be read at the scan

// Two lowercase hex digits per byte, high nibble first: the bytes {0xAB, 0x01} give "ab01".
std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

// The serial where each file system keeps it; empty when the sector is none
// of them.
std::string SerialOf(const uint8_t* b) {
  // The eight bytes from 0x48 are reversed before hex, so the byte at 0x4F comes first; the result
  // is 16 characters, the length ReadStream allows for a serial.
  if (std::memcmp(b + 3, "NTFS    ", 8) == 0) {
    uint8_t s[8];
    for (int i = 0; i < 8; ++i) s[i] = b[0x48 + 7 - i];
    return Hex(s, 8);
  }
  // The other signatures are tried in this order, and the four bytes at the chosen offset are
  // likewise reversed; a sector with none of them and no 0x29 at byte 38 gives an empty serial.
  const size_t at = std::memcmp(b + 3, "EXFAT   ", 8) == 0 ? 100
                    : std::memcmp(b + 82, "FAT32   ", 8) == 0 ? 67
                    : b[38] == 0x29                             ? 39
                                                                : 0;
  if (!at) return {};
  const uint8_t s[4] = {b[at + 3], b[at + 2], b[at + 1], b[at]};
  return Hex(s, 4);
}

// The process's file mode mask, read without changing it (umask() would
// change it for every thread for a moment).
mode_t ProcessUmask() {
  // Falls back to 022 when the status file cannot be opened or read, or has no Umask line.
  mode_t mask = 022;
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return mask;
  char text[4096];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return mask;
  text[n] = 0;
  // The value is octal: "Umask:\t0027" gives 027, since strtoul skips the tab.
  if (const char* at = std::strstr(text, "\nUmask:")) mask = static_cast<mode_t>(std::strtoul(at + 7, nullptr, 8));
  return mask;
}

// The folder a path's temporary file and rename live in.
std::string FolderOf(const std::string& path) {
  // A bare name such as "scan.tsf" has an empty parent, so "." is used.
  const std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

void WriteKey(BlockWriter& w, const FolderKey& k) {
  w.U8(k.space);
  w.Var(k.id);
}

FolderKey ReadKey(BlockReader& in) {
  FolderKey k;
  k.space = in.U8();
  k.id = in.Var();
  // Any space beyond kOldFolder fails the read, so no key of an unknown kind reaches the tree.
  if (k.space > FolderKey::kOldFolder) in.Fail("a folder of an unknown kind");
  return k;
}

// The field order here is the file format: ReadStream reads the same fields in the same order, so
// a field added on one side must be added on the other.
void WriteStream(BlockWriter& w, const ScanContext& scan, const ScanSourceIdentity& src, const ScanProgressState& p,
                 const ScanFileProgress& onProgress, bool* stopped) {
  const ScanResults& r = scan.Results();
  w.Str(src.path);
  w.SVar(src.partition);
  w.Var(src.offset);
  w.U8(src.deepSearch);
  w.U8(static_cast<uint8_t>(src.letter));
  w.Str(src.fileSystem);
  w.Str(src.label);
  w.Var(src.size);
  w.Str(src.bootHash);
  w.Str(src.serial);

  w.Var(p.mode);
  w.U8(p.complete);
  w.Var(p.resumeUnit);
  w.Var(p.unitsTotal);
  w.U8(p.checkpoint);
  // Ascending and each once (a unit asked about twice is kept once), as
  // differences: small numbers.
  std::vector<uint64_t> claimed = p.claimedUnits;
  std::sort(claimed.begin(), claimed.end());
  claimed.erase(std::unique(claimed.begin(), claimed.end()), claimed.end());
  w.Var(claimed.size());
  uint64_t last = 0;
  for (uint64_t u : claimed) {
    w.Var(u - last);
    last = u;
  }

  w.U8(static_cast<uint8_t>(scan.Letter()));
  w.Var(scan.Mode());
  w.Var(static_cast<uint64_t>(scan.m_resultKind));
  w.Str(scan.m_fileSystem);
  w.Str(scan.m_engineName);
  w.U8(scan.m_looksFormatted);
  w.U8(r.m_signatureScanRan);
  w.Var(r.m_encryptedFiles);
  w.Var(r.ProblemCount());

  w.Var(r.ProblemKindCounts().size());
  for (const auto& [key, count] : r.ProblemKindCounts()) {
    w.Str(key.first);
    w.U8(static_cast<uint8_t>(key.second));
    w.Var(count);
  }
  w.Var(r.Problems().size());
  for (const ScanProblem& pr : r.Problems()) {
    w.U8(pr.status);
    w.Str(pr.where);
    w.Str(pr.what);
    w.Var(pr.position);
  }
  w.Var(r.Folders().size());
  for (const auto& [key, f] : r.Folders()) {
    WriteKey(w, key);
    WriteKey(w, f.parent);
    w.Str(f.name);
    w.U8(f.deleted);
    w.Str(f.writtenName);
  }
  const auto& files = r.Files();
  RecordPlaceWriter places;
  w.Var(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const FoundFile& f = files[i];
    w.Str(f.name);
    WriteKey(w, f.folder);
    w.Var(f.size);
    w.Var(f.modified);
    w.U8(static_cast<uint8_t>(f.kind));
    w.SVar(f.format);
    w.Str(f.writtenName);
    w.U8(static_cast<uint8_t>(f.state));
    w.Var(f.firstByte + 1);  // kNoOffset is 0
    w.Str(f.overwrittenBy);
    w.Var(f.sameAs + 1);  // kNoFile is 0
    w.U8(f.unreadAtScan ? kFileUnreadAtScan : 0);
    // Each file's data is written as a recipe, and places notes where its records lie; those notes
    // go out as one block after all files.
    const FileRecipe recipe = DescribeFileData(f.data.get());
    WriteRecipe(w, recipe);
    places.Note(f.data.get(), recipe);
    // Progress is reported once per 65536 files (at i = 65535, 131071, ...); a false return leaves
    // the stream unfinished and sets *stopped, so the caller discards the temporary file.
    if ((i & 0xFFFF) == 0xFFFF && onProgress && !onProgress(i, files.size())) {
      *stopped = true;
      return;
    }
  }
  places.Write(w);
}

bool ReadStream(BlockReader& in, uint32_t version, LoadedScan* out, const ScanFileProgress& onProgress,
                size_t fileSize) {
  ScanSourceIdentity& src = out->source;
  src.path = in.Str(kMaxText);
  const int64_t partition = in.SVar();
  // Here and below, values the writer never produces fail the reader; each loop also tests
  // in.Ok(), so a failed read stops early.
  if (partition < 0 || partition > 9999) in.Fail("a partition number out of range");
  src.partition = static_cast<int>(partition);
  src.offset = in.Var();
  src.deepSearch = in.U8() != 0;
  src.letter = static_cast<char>(in.U8());
  src.fileSystem = in.Str(kMaxName);
  src.label = in.Str(kMaxName);
  src.size = in.Var();
  src.bootHash = in.Str(64);
  src.serial = in.Str(16);

  ScanProgressState& p = out->progress;
  const uint64_t mode = in.Var();
  // Only the two scanning modes are accepted; kModeNone is refused.
  if (mode != kModeDeleted && mode != kModeUniversal) in.Fail("an unknown scan mode");
  p.mode = static_cast<int>(mode);
  p.complete = in.U8() != 0;
  p.resumeUnit = in.Var();
  p.unitsTotal = in.Var();
  p.checkpoint = in.U8() != 0;
  const uint64_t claimed = in.Var();
  if (claimed > kMaxClaimed) in.Fail("more claimed units than any scan keeps");
  uint64_t unit = 0;
  for (uint64_t i = 0; i < claimed && in.Ok(); ++i) {
    const uint64_t d = in.Var();
    // Each difference is added to the running unit; one that would overflow, or a zero after the
    // first entry, fails as out of order.
    if (d > UINT64_MAX - unit || (i && d == 0)) in.Fail("claimed units out of order");
    unit += d;
    p.claimedUnits.push_back(unit);
  }

  const uint8_t letter = in.U8();
  const uint64_t scanMode = in.Var();
  // The ScanContext is made only after the letter and mode pass, and the scan's mode must equal
  // the progress mode read above.
  if (!std::isalpha(letter) || scanMode != mode) in.Fail("the scan's drive or mode is not one the program writes");
  if (!in.Ok()) return false;
  out->scan = std::make_unique<ScanContext>(static_cast<char>(letter), static_cast<int>(mode));
  ScanContext& scan = *out->scan;
  ScanResults& r = scan.Results();
  const uint64_t kind = in.Var();
  if (kind > kResultOther) in.Fail("an unknown result kind");
  scan.m_resultKind = static_cast<int>(kind);
  scan.m_fileSystem = in.Str(kMaxName);
  scan.m_engineName = in.Str(kMaxName);
  scan.m_looksFormatted = in.U8() != 0;
  r.m_signatureScanRan = in.U8() != 0;
  r.m_encryptedFiles = in.Var();
  const uint64_t problemCount = in.Var();

  ScanResults::ProblemKinds kinds;
  const uint64_t kindCount = in.Var();
  uint64_t counted = 0;
  if (kindCount > kMaxProblemKinds) in.Fail("more kinds of problems than any scan counts");
  for (uint64_t i = 0; i < kindCount && in.Ok(); ++i) {
    std::string place = in.Str(kMaxText);
    const uint8_t status = in.U8();
    const uint64_t count = in.Var();
    // The per-kind counts must add up to problemCount exactly; subtracting the clamped running sum
    // keeps the test free of overflow: with problemCount 10 and 7 already counted, a count of 4
    // exceeds the remaining 3 and fails.
    if (status > ScanProblem::kReadError || count == 0 || count > problemCount - std::min(counted, problemCount))
      in.Fail("problem counts that do not add up");
    counted += count;
    kinds[{std::move(place), status}] = count;
  }
  if (counted != problemCount) in.Fail("problem counts that do not add up");
  const uint64_t problems = in.Var();
  // The problems kept are no more than those counted and no more than ScanResults keeps.
  if (problems > ScanResults::kMaxProblemsKept || problems > problemCount)
    in.Fail("more problems than any scan keeps");
  for (uint64_t i = 0; i < problems && in.Ok(); ++i) {
    ScanProblem pr;
    const uint8_t status = in.U8();
    if (status > ScanProblem::kReadError) in.Fail("an unknown problem status");
    pr.status = static_cast<ScanProblem::Status>(status);
    pr.where = in.Str(kMaxText);
    pr.what = in.Str(kMaxText);
    pr.position = in.Var();
    if (version < 2 && pr.position == 0) pr.position = ScanProblem::kNoPosition;  // format 1's "unknown"
    if (in.Ok()) r.AddProblem(std::move(pr));
  }
  if (in.Ok()) r.RestoreProblemCounts(std::move(kinds), problemCount);

  const uint64_t folders = in.Var();
  if (folders > kMaxFolders) in.Fail("more folders than any scan keeps");
  for (uint64_t i = 0; i < folders && in.Ok(); ++i) {
    const FolderKey key = ReadKey(in);
    FolderInfo f;
    f.parent = ReadKey(in);
    f.name = in.Str(kMaxName);
    f.deleted = in.U8() != 0;
    f.writtenName = in.Str(kMaxName);
    if (in.Ok()) r.AddFolder(key, std::move(f));
  }
  const uint64_t files = in.Var();
  if (files > kMaxFiles) in.Fail("more files than any scan keeps");
  auto recipes = std::make_shared<ScanFileRecipes>();
  recipes->binding = NewScanBinding();
  // The reservation is capped by the file's size, so a large count in a small file reserves
  // little: a 1 MiB file claiming 50 million files reserves 1048576 / 8 + 16 = 131088 entries, and
  // the vector grows if more arrive.
  r.Files().reserve(static_cast<size_t>(std::min<uint64_t>(files, fileSize / 8 + 16)));
  for (uint64_t i = 0; i < files && in.Ok(); ++i) {
    FoundFile f;
    f.name = in.Str(kMaxName);
    f.folder = ReadKey(in);
    f.size = in.Var();
    f.modified = in.Var();
    const uint8_t fileKind = in.U8();
    if (fileKind > static_cast<uint8_t>(FileKind::kCarved)) in.Fail("a file of an unknown kind");
    f.kind = static_cast<FileKind>(fileKind);
    const int64_t format = in.SVar();
    if (format < 0 || format >= kKindCount) in.Fail("a carved format out of range");
    f.format = static_cast<int32_t>(format);
    f.writtenName = in.Str(kMaxName);
    const uint8_t state = in.U8();
    if (state > static_cast<uint8_t>(FileState::kOverwritten)) in.Fail("an unknown file state");
    f.state = static_cast<FileState>(state);
    // The writer stored firstByte plus one; subtracting one restores it, a stored 0 wrapping back
    // to the value that was written as 0.
    f.firstByte = in.Var() - 1;
    f.overwrittenBy = in.Str(kMaxText);
    // sameAs is also stored plus one, so 0 to files is the valid range: with 3 files a stored 3
    // names index 2.
    const uint64_t sameAs = in.Var();
    if (sameAs > files) in.Fail("a file names a twin that is not listed");
    f.sameAs = static_cast<size_t>(sameAs - 1);
    // Format 1 has no flags byte; its files keep the default of unreadAtScan.
    if (version >= 2) {
      const uint8_t flags = in.U8();
      if (flags & ~kFileUnreadAtScan) in.Fail("a file flag the program does not write");
      f.unreadAtScan = flags & kFileUnreadAtScan;
    }
    FileRecipe recipe;
    // A recipe that cannot be read ends the loop, and the file being read is not added.
    if (!ReadRecipe(in, &recipe)) break;
    // Every file's data shares recipes->binding, which BindScan later ties to the volume.
    f.data = MakeSavedFileData(std::move(recipe), recipes->binding);
    r.AddFile(std::move(f));
    // Progress here is in bytes consumed of the whole file, not in files; a false return fails the
    // read with "stopped".
    if ((i & 0xFFFF) == 0xFFFF && onProgress && !onProgress(in.Consumed(), fileSize)) {
      in.Fail("stopped");
      return false;
    }
  }
  // Record places exist from format 2 on, matching the block WriteStream writes after its files.
  if (in.Ok() && version >= 2) ReadRecordPlaces(in, *recipes->binding);
  if (in.Ok() && !in.AtEnd()) in.Fail("bytes follow where the scan should end");
  // Every folder a file or folder names must be listed (or be a category),
  // so the tree holds no dangling key.
  if (in.Ok()) {
    // Category keys need no listing; any other parent or folder key must be among the folders
    // read.
    auto known = [&](const FolderKey& k) { return k.IsCategory() || r.Folders().count(k); };
    for (const auto& [key, f] : r.Folders())
      if (!known(f.parent)) {
        in.Fail("a folder's parent is not listed");
        break;
      }
    // A folder's files mostly come one after another: its key is looked up
    // once.
    FolderKey last = FolderKey::Deleted();
    for (const FoundFile& f : r.Files()) {
      if (f.folder == last) continue;
      if (!known(f.folder)) {
        in.Fail("a file's folder is not listed");
        break;
      }
      last = f.folder;
    }
  }
  // The recipes are handed out even after a failure; LoadScanBytes then clears out.
  out->recipes = std::move(recipes);
  return in.Ok();
}

}  // namespace

bool ReadSourceIdentity(const DriveInfo& drive, ByteSource& volume, ScanSourceIdentity* id, std::string* error) {
  // Absolute, so the scan file is found again from any working folder.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(drive.path, ec);
  // If absolute() fails, the drive's path is kept as given.
  id->path = ec ? drive.path : absolute.lexically_normal().string();
  id->partition = drive.partition;
  id->offset = drive.offset;
  id->letter = drive.letter;
  id->fileSystem = drive.fsName;
  id->label = drive.label;
  id->size = volume.Size();
  // Only the first 512 bytes are read; their SHA-256 hex digest and the serial found in them
  // identify the volume for SameSource.
  uint8_t boot[512] = {};
  if (!volume.ReadExact(0, boot, sizeof boot)) {
    *error = volume.Describe() + ": the first sector cannot be read";
    return false;
  }
  Sha256 h;
  h.Update(boot, sizeof boot);
  id->bootHash = h.HexDigest();
  id->serial = SerialOf(boot);
  return true;
}

std::string SameSource(const ScanSourceIdentity& saved, const ScanSourceIdentity& now) {
  std::string diff;
  // Each difference is appended after "; ", so an empty result means the sources match; label,
  // file system name, path and letter are not compared.
  auto add = [&](const std::string& s) { diff += (diff.empty() ? "" : "; ") + s; };
  if (saved.size != now.size)
    add("size: " + std::to_string(saved.size) + " bytes in the scan file, " + std::to_string(now.size) + " now");
  if (saved.serial != now.serial)
    add("volume serial: " + (saved.serial.empty() ? std::string("none") : saved.serial) + " in the scan file, " +
        (now.serial.empty() ? std::string("none") : now.serial) + " now");
  if (saved.bootHash != now.bootHash) add("the boot sector differs");
  if (saved.partition != now.partition || saved.offset != now.offset)
    add("partition " + std::to_string(saved.partition) + " at byte " + std::to_string(saved.offset) +
        " in the scan file, partition " + std::to_string(now.partition) + " at byte " + std::to_string(now.offset) +
        " now");
  return diff;
}

bool ScanFileOnScannedDrive(const DriveInfo& drive, const std::string& path, std::string* why) {
  return TargetOnScannedDrive(drive, path, why);
}

bool WriteScanFile(const std::string& path, const ScanContext& scan, const ScanSourceIdentity& source,
                   const ScanProgressState& progress, const ScanFileProgress& onProgress, bool checkPlace,
                   PendingScanFile* out, std::string* error) {
  if (path.empty()) {
    *error = "no scan file named";
    return false;
  }
  // The scanned drive as the drive table has it, or at least its path: the
  // file never lands on it.
  DriveInfo drive;
  // The drive table's entry is used only when its path is the scanned source's; otherwise the
  // placement checks know only the path.
  if (const DriveInfo* d = Drives().Find(scan.Letter()); d && d->path == source.path) drive = *d;
  else drive.path = source.path;
  std::string why;
  if (checkPlace && ScanFileOnScannedDrive(drive, path, &why)) {
    *error = "the scan file would be written to the scanned drive: " + why;
    return false;
  }
  // mkstemp replaces the six X's in place, so tmp then holds the real temporary name, in the
  // target's folder, so the later rename stays within one folder.
  std::string tmp = path + ".tmp-XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    *error = path + ": cannot create the scan file: " + std::strerror(errno);
    return false;
  }
  // After the temporary file exists, every failure removes it through fail.
  auto fail = [&](const std::string& what) {
    ::unlink(tmp.c_str());
    *error = path + ": " + what;
    return false;
  };
  // mkstemp makes the file private; a scan file gets the mode any new file
  // gets.
  ::fchmod(fd, 0666 & ~ProcessUmask());
  struct stat st {};
  // The guard checks the created file itself, so the refusal covers where it actually landed.
  if (::fstat(fd, &st) != 0 || (checkPlace && GuardFor(drive).RefuseFile(st, &why))) {
    ::close(fd);
    return fail("refused: " + why);
  }
  // The duplicate stays open after fclose closes fd, so CommitScanFile can still sync the written
  // file through it.
  const int keep = ::dup(fd);
  std::FILE* f = keep >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (!f) {
    const int err = errno;
    ::close(fd);
    if (keep >= 0) ::close(keep);
    return fail(std::strerror(err));
  }
  std::vector<char> buffer(1 << 20);
  std::setvbuf(f, buffer.data(), _IOFBF, buffer.size());
  unsigned char header[scanfile::kHeaderBytes] = {};
  std::memcpy(header, scanfile::kMagic, sizeof scanfile::kMagic);
  header[8] = static_cast<unsigned char>(scanfile::kVersion);
  std::fwrite(header, 1, sizeof header, f);
  BlockWriter w(f);
  bool stopped = false;
  WriteStream(w, scan, source, progress, onProgress, &stopped);
  // Finish and fflush must both succeed; errno is taken before fclose can change it.
  const bool written = !stopped && w.Finish() && std::fflush(f) == 0;
  const int err = errno;
  std::fclose(f);
  if (stopped || !written) {
    ::close(keep);
    return fail(stopped ? std::string("saving stopped") : std::string("cannot write the scan file: ") + std::strerror(err));
  }
  // The data still sits only in the temporary file; CommitScanFile puts it at path, and until then
  // out->fd stays open.
  out->path = path;
  out->temporary = tmp;
  out->fd = keep;
  return true;
}

bool CommitScanFile(PendingScanFile& p, std::string* error) {
  // Syncing before the rename keeps the name from pointing at data not yet on disk; the error
  // reported is fsync's when it failed and rename's otherwise, and the temporary file is removed
  // either way.
  const bool synced = ::fsync(p.fd) == 0;
  const int err = errno;
  ::close(p.fd);
  p.fd = -1;
  if (!synced || ::rename(p.temporary.c_str(), p.path.c_str()) != 0) {
    *error = p.path + ": cannot put the scan file in place: " + std::strerror(synced ? errno : err);
    ::unlink(p.temporary.c_str());
    return false;
  }
  // The rename itself reaches the disk with the folder.
  const int dir = ::open(FolderOf(p.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened or synced does not fail the commit.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

bool SaveScan(const std::string& path, const ScanContext& scan, const ScanSourceIdentity& source,
              const ScanProgressState& progress, const ScanFileProgress& onProgress, std::string* error) {
  PendingScanFile pending;
  // The place check is on here, and the commit runs only if the write succeeded.
  return WriteScanFile(path, scan, source, progress, onProgress, true, &pending, error) &&
         CommitScanFile(pending, error);
}

bool LoadScan(const std::string& path, LoadedScan* out, const ScanFileProgress& onProgress, std::string* error) {
  *out = LoadedScan();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *error = path + ": not a scan file (not a regular file)";
    return false;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  // Files shorter than the header are refused before mapping, so mmap never gets a zero length.
  if (size < scanfile::kHeaderBytes) {
    ::close(fd);
    *error = path + ": not a scan file (too short)";
    return false;
  }
  // Mapped, not read in: the file's size decides no allocation.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  const bool ok = LoadScanBytes(static_cast<const uint8_t*>(map), size, path, out, onProgress, error);
  ::munmap(map, size);
  return ok;
}

bool LoadScanBytes(const uint8_t* data, size_t size, const std::string& name, LoadedScan* out,
                   const ScanFileProgress& onProgress, std::string* error) {
  *out = LoadedScan();
  bool ok = false;
  if (size < scanfile::kHeaderBytes || std::memcmp(data, scanfile::kMagic, sizeof scanfile::kMagic) != 0) {
    *error = name + ": not a scan file";
    return false;
  }
  // The format version is the four little-endian bytes from offset 8: 02 00 00 00 gives 2; the
  // writer sets only byte 8 and leaves the rest zero.
  const uint32_t version = data[8] | data[9] << 8 | data[10] << 16 | uint32_t(data[11]) << 24;
  // Newer formats and format 0 are refused with their own messages; formats 1 up to kVersion are
  // read, their differences handled inside ReadStream.
  if (version > scanfile::kVersion) {
    *error = name + ": written by a newer version of the program (scan file format " + std::to_string(version) +
             "; this version reads format " + std::to_string(scanfile::kVersion) + " and earlier)";
  } else if (version == 0) {
    *error = name + ": not a scan file (format version 0)";
  } else {
    BlockReader in(data + scanfile::kHeaderBytes, size - scanfile::kHeaderBytes);
    ok = ReadStream(in, version, out, onProgress, size);
    if (!ok) *error = name + ": the scan file cannot be used: " + in.Error();
  }
  // Any failure leaves out empty, discarding whatever ReadStream built.
  if (!ok) *out = LoadedScan();
  return ok;
}

char AddScanSource(const ScanSourceIdentity& source, char letter, std::string* error) {
  struct stat st {};
  // The source must exist before any drive is added; the message asks the user to reconnect it.
  if (::stat(source.path.c_str(), &st) != 0) {
    *error = "the scanned source " + source.path + " is missing (" + std::strerror(errno) +
             "): connect the disk or put the image back";
    return 0;
  }
  Drives().AddBlockDevices();
  Drives().SetSearch(source.deepSearch);
  // For a partition, Add gets letter 0 and the asked letter goes to the partition through
  // GiveLetter; a whole source gets it directly. Any failure returns 0.
  char got = Drives().Add(source.path, source.partition > 0 ? 0 : letter);
  if (!got) {
    *error = "no free drive letter for " + source.path;
    return 0;
  }
  if (source.partition > 0) {
    got = Drives().GiveLetter(source.path, source.partition, letter);
    if (!got) {
      *error = source.path + " has no partition " + std::to_string(source.partition) + " now";
      return 0;
    }
  }
  return got;
}

bool BindScan(LoadedScan& loaded, char letter, std::string* error) {
  // Binding needs a loaded scan with its recipes, and happens once.
  if (!loaded.scan || !loaded.recipes) {
    *error = "no scan loaded";
    return false;
  }
  if (loaded.bound) {
    *error = "the scan is bound to its source already";
    return false;
  }
  const DriveInfo* drive = Drives().Find(letter);
  if (!drive) {
    *error = std::string("no drive ") + letter;
    return false;
  }
  VolumeHandle volume = OpenDriveSource(*drive, error);
  if (!volume) return false;
  ScanSourceIdentity now;
  if (!ReadSourceIdentity(*drive, *volume, &now, error)) return false;
  // The scan's files are bound to this volume only when every compared field matches the saved
  // identity.
  if (const std::string diff = SameSource(loaded.source, now); !diff.empty()) {
    *error = drive->path + " is not the volume that was scanned: " + diff;
    return false;
  }
  // Read as the scan read it: through the rescue layer, with the map of an
  // image copied from a failing disk.
  ScanResults mapProblems;
  std::shared_ptr<RescueSource> rescued = PutRescueLayer(letter, volume, mapProblems);
  if (!BindFiles(*loaded.recipes->binding, rescued, loaded.scan->Results(), error)) return false;
  // What the recovery meets there is added to the kept scan's problems, as
  // after a scan; the map's areas were the kept scan's own.
  loaded.scan->m_rescue = rescued;
  // All of the map's ranges are marked as already named, so reads through the layer do not report
  // them again as new problems.
  loaded.scan->m_badRangesNamed = rescued->Map().All();
  loaded.scan->Results().Keep(loaded.recipes->binding);
  // The scan takes the letter it is bound under, which may differ from the one it was saved with.
  loaded.scan->SetLetter(letter);
  loaded.bound = true;
  return true;
}

}  // namespace tavrin
