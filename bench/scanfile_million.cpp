// The scan file at scale: a scan of N found files (default 1,000,000) in
// nested folders, NTFS records with a named stream now and then, FAT chains
// and carved files with pieces, saved and loaded back. Prints the file's
// size, the time of each step and the peak memory it added.
//
//   ninja -C build bench_scanfile_million && build/bench_scanfile_million [N] [FILE]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/scan_file.h"
#include "carve/carved_file.h"
#include "fat/fat_entries.h"
#include "ntfs/ntfs_file_data.h"

using namespace tavrin;

namespace {

// Stands for a carved file: Feed drops every call, so only the sector fields and extents set on it
// below carry any data.
class Piece : public CBaseFile {
 public:
  using CBaseFile::CBaseFile;
  int32_t Feed(uint64_t, ByteSpan, uint32_t, uint64_t) override { return kFeedDrop; }
};

// Peak resident size so far; on Linux ru_maxrss is in kilobytes, hence the divisions by 1024 for
// MiB. Being a peak, a difference between two readings is zero when a step stayed below the
// earlier high mark.
long PeakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::string path = argc > 2 ? argv[2] : "/tmp/scanfile-million.tavrin-scan";
  const long base = PeakKiB();
  ScanContext scan('D', kModeUniversal);
  ScanResults& r = scan.Results();
  // One folder per 50 files, plus one so that i % folders never divides by zero when n is under
  // 50; 1,000,000 files give 20,001 folders.
  const uint64_t folders = n / 50 + 1;
  for (uint64_t i = 0; i < folders; ++i) {
    // The first 20 folders sit under the deleted root; folder i from 20 on goes under folder i /
    // 20, so folder 45 lands under record 1002, giving a tree a few levels deep.
    const FolderKey parent = i < 20 ? FolderKey::Deleted() : FolderKey{FolderKey::kNtfsRecord, 1000 + i / 20};
    r.AddFolder({FolderKey::kNtfsRecord, 1000 + i}, FolderInfo{parent, "Folder " + std::to_string(i), true, {}});
  }
  // The single format folder that holds every carved file.
  r.AddFolder({FolderKey::kFormat, 1}, FolderInfo{FolderKey::ByType(), "JPG", false, {}});
  for (uint64_t i = 0; i < n; ++i) {
    FoundFile f;
    // Sizes stay between 1000 and 5,000,999 bytes; the prime 7919 scatters them.
    f.size = 1000 + (i * 7919) % 5000000;
    f.modified = 133000000000000000ull + i * 10000000ull;
    f.state = static_cast<FileState>(i % 4);
    f.firstByte = i * 4096 * 3;
    // By i % 10: 9 gives a carved file, 8 a FAT entry, and the other eight in ten are NTFS
    // records.
    if (i % 10 == 9) {
      auto c = std::make_shared<Piece>(i * 24);
      // Sectors and tail from the size: 5000 bytes give an end 9 sectors past the start and 392
      // tail bytes.
      c->m_endSector = c->m_startSector + f.size / 512;
      c->m_tailBytes = f.size % 512;
      c->m_kind = 1;
      // Every hundredth file is split into two extents.
      if (i % 100 == 99) c->m_extents = {{i * 24, 16}, {i * 24 + 64, f.size / 512}};
      f.kind = FileKind::kCarved;
      f.format = 1;
      f.folder = {FolderKey::kFormat, 1};
      f.name = "pic" + std::to_string(i * 24) + ".jpg";
      f.data = c;
    } else if (i % 10 == 8) {
      DirEntryImage image{};
      auto e = std::make_shared<CFileEntry>(image, std::vector<uint8_t>(), 0);
      for (uint32_t k = 0; k < 8; ++k) e->m_chain.push_back(static_cast<uint32_t>(i + k * 3));
      f.kind = FileKind::kFat;
      f.folder = {FolderKey::kNtfsRecord, 1000 + i % folders};
      f.name = "DOCUMENT" + std::to_string(i) + ".TXT";
      f.data = e;
    } else {
      f.kind = FileKind::kNtfs;
      f.folder = {FolderKey::kNtfsRecord, 1000 + i % folders};
      f.name = "Quarterly report " + std::to_string(i) + (i % 3 ? ".docx" : ".xlsx");
      // One NTFS file in 97 names a stream; there is no volume object, only record numbers.
      if (i % 97 == 0)
        f.data = std::make_shared<NtfsFileData>(static_cast<CNTFSVolume*>(nullptr), 64 + i, 3, u"Zone.Identifier");
      else
        f.data = std::make_shared<NtfsFileData>(static_cast<CNTFSVolume*>(nullptr), 64 + i, 3);
    }
    r.AddFile(std::move(f));
  }
  // The growth from base to here is the results' memory.
  const long built = PeakKiB();
  ScanSourceIdentity id;
  id.path = "/dev/sdz1";
  id.letter = 'D';
  id.size = 2000ull << 30;
  id.bootHash = std::string(64, 'a');
  ScanProgressState p;
  p.mode = kModeUniversal;
  p.complete = true;
  std::string error;
  auto t = std::chrono::steady_clock::now();
  if (!SaveScan(path, scan, id, p, nullptr, &error)) {
    std::fprintf(stderr, "save: %s\n", error.c_str());
    return 1;
  }
  const double save = Since(t);
  const long saved = PeakKiB();
  // Measured before the load.
  const uint64_t bytes = std::filesystem::file_size(path);
  LoadedScan loaded;
  t = std::chrono::steady_clock::now();
  if (!LoadScan(path, &loaded, nullptr, &error)) {
    std::fprintf(stderr, "load: %s\n", error.c_str());
    return 1;
  }
  const double load = Since(t);
  const long after = PeakKiB();
  std::printf("files %llu  scan file %.1f MB  save %.3f s (+%ld MiB peak)  load %.3f s (+%ld MiB peak)  "
              "results in memory %ld MiB\n",
              static_cast<unsigned long long>(loaded.scan->Files().size()), bytes / 1e6, save,
              (saved - built) / 1024, load, (after - saved) / 1024, (built - base) / 1024);
  std::filesystem::remove(path);
  // Succeeds only if the loaded scan holds all n files.
  return loaded.scan->Files().size() == n ? 0 : 1;
}
