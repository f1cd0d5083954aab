#include "app/scan_thread.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/bad_sectors.h"
#include "app/engine_registry.h"
#include "app/scan_resume.h"
#include "carve/raw_scanner.h"
#include "fat/fat_engine.h"
#include "fat/fat_entries.h"
#include "lost/old_structures.h"
#include "platform/drive_table.h"
#include "volume/volume_access.h"

namespace tavrin {

namespace {

std::string SearchingCaption(char letter) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "正在搜索%c盘文件", letter);
  return buf;
}

// The signature scan over the free units of access. Units the engine claims
// are not carved; without an engine, a FAT directory cluster met in free
// space is still no part of any file. Structures of an earlier file system
// (old MFT records, exFAT entry sets, FAT folders where the volume is not
// FAT now) are claimed whatever the volume holds now, and their files listed
// before the allocation is let go. Returns the range of the results' files
// that came from them.
std::pair<size_t, size_t> RunSignatureScan(ScanReporter* dlg, CVolumeAccess* access, VolumeEngine* engine,
                                           ScanContext& scan, const VolumeHandle& volume, bool fatEngine) {
  ScanResults& results = scan.Results();
  // Resumes where a kept scan stopped, and reports stretches to keep.
  StretchKeeper keeper(scan, access, volume);
  access = keeper.Access();
  CRawScanner scanner(access, results);
  auto old = std::make_shared<OldStructureSearch>(volume, !fatEngine);
  // Every access numbers its units in a row from unit 2 on (NTFS from 0,
  // which fits the same line): a unit's offset without asking the access.
  const uint64_t unitSize = access->GetClusterSize();
  const uint64_t offset2 = (access->SectorBase() + access->ClusterToSector(2)) * uint64_t(access->GetSectorSize());
  keeper.Hook(scanner, [engine, unitSize, offset2, search = old.get()](const uint8_t* d, uint32_t n, uint64_t u) {
    if (search->ClaimUnit(d, n, offset2 + (u - 2) * unitSize)) return true;
    return engine ? engine->ClaimUnit(d, n, u) : IsDirectoryCluster(d, n, u);
  });
  results.m_signatureScanRan = true;
  scanner.RunScan(dlg);
  if (!dlg->StopRequested()) old->SearchMftTail(dlg);
  const size_t first = results.Files().size();
  old->ListFiles(results, access);
  return {first, results.Files().size()};
}

// An engine's walk may list a file the old structures gave too (a folder
// deleted on this volume lies in free space): the walk's entry stands.
void DropOldFilesListedAgain(ScanResults& results, std::pair<size_t, size_t> old, size_t walkFirst) {
  auto& files = results.Files();
  if (old.first == old.second || walkFirst >= files.size()) return;
  std::unordered_set<std::string> listed;
  auto keyOf = [](const FoundFile& f) {
    return std::to_string(f.firstByte) + "/" + std::to_string(f.size) + "/" + f.name;
  };
  for (size_t i = walkFirst; i < files.size(); ++i)
    if (files[i].firstByte != kNoOffset) listed.insert(keyOf(files[i]));
  size_t out = old.first;
  for (size_t i = old.first; i < files.size(); ++i) {
    if (i < old.second && files[i].firstByte != kNoOffset && listed.count(keyOf(files[i]))) continue;
    if (out != i) files[out] = std::move(files[i]);
    ++out;
  }
  files.resize(out);
}

// Next to nothing allocated: at most this share of the units, or this many
// bytes on a small volume (a fresh NTFS holds its log and MFT, a fresh FAT
// or exFAT a few clusters).
constexpr uint64_t kFreshPercent = 3;
constexpr uint64_t kFreshBytes = 4u << 20;

bool LooksFreshlyFormatted(CVolumeAccess* access) {
  const uint64_t units = access->GetClusterCount();
  if (units < 64 || access->GetClusterSize() == 0) return false;
  const uint64_t limit = std::max(units * kFreshPercent / 100, kFreshBytes / access->GetClusterSize());
  uint64_t used = 0;
  for (uint64_t u = 0; u < units; ++u)
    if (access->IsClusterUsed(u) && ++used > limit) return false;
  return true;
}

// A volume no engine reads: the signature scan over every sector.
void ScanUnknown(ScanReporter* dlg, ScanContext& scan, VolumeHandle volume) {
  scan.m_resultKind = kResultOther;
  scan.m_engineName.clear();
  dlg->SetCaption("正在初始化,请等待......");
  dlg->SetCaption(SearchingCaption(scan.Letter()));
  auto access = scan.Results().Keep(std::make_shared<CRawVolumeAccess>(volume));
  RunSignatureScan(dlg, access, nullptr, scan, volume, false);
}

void Scan(ScanReporter* dlg, ScanContext& scan, std::shared_ptr<RescueSource>* rescue) {
  const char letter = scan.Letter();
  ScanResults& results = scan.Results();
  std::string error;
  VolumeHandle volume = OpenDrive(letter, &error);
  if (!volume) {
    scan.m_error = error;
    return;
  }
  // Every engine reads through the rescue layer: a bad sector costs a
  // sector, and every unreadable one is kept for the problems.
  *rescue = PutRescueLayer(letter, volume, results);
  (*rescue)->SetStop([dlg] { return dlg->StopRequested(); });  // until the scan ends
  volume = *rescue;
  scan.m_fileSystem = DriveFileSystem(letter);
  const EngineInfo* info = PickEngine(*volume, scan.m_fileSystem);
  if (!info) {
    ScanUnknown(dlg, scan, volume);
    return;
  }
  scan.m_resultKind = info->resultKind;
  scan.m_engineName = info->name;
  std::shared_ptr<VolumeEngine> engine = info->make(volume);
  // Found files read back through the engine's objects: they live as long as
  // the results.
  results.Keep(engine);
  engine->m_findOwners = scan.m_findOwners;
  const bool carve = engine->AlwaysCarves() || scan.Mode() == kModeUniversal;
  if (carve) dlg->SetCaption("正在初始化,请等待......");
  switch (engine->Open(&error)) {
    case VolumeEngine::Opened::kYes: break;
    case VolumeEngine::Opened::kFailed: scan.m_error = error; return;
    case VolumeEngine::Opened::kNotMine:
      // Said in the problems, so the user learns why only the signature
      // scan ran.
      results.AddProblem(ScanProblem{ScanProblem::kCorrupt, "boot sector", error, 0});
      ScanUnknown(dlg, scan, volume);
      return;
  }
  // Two file systems claim the volume: say which one was read.
  if (scan.m_fileSystem.find('+') != std::string::npos)
    results.AddProblem(ScanProblem{ScanProblem::kCorrupt, "file system",
                                   "the volume holds two file-system signatures (" + scan.m_fileSystem +
                                       "); it was read as " + info->name,
                                   ScanProblem::kNoPosition});
  std::pair<size_t, size_t> old{0, 0};
  if (carve && !dlg->StopRequested()) {
    if (auto access = engine->FreeUnits()) {
      dlg->SetCaption(SearchingCaption(letter));
      old = RunSignatureScan(dlg, access.get(), engine.get(), scan, volume, info == &FatEngine());
      engine->EndSignatureScan();
    }
  }
  // Also after a stop: what the walk already holds is shown (the NTFS harvest
  // itself stops at once).
  const size_t walkFirst = results.Files().size();
  engine->Harvest(dlg, results);
  DropOldFilesListedAgain(results, old, walkFirst);
  // Where the signature scan did not run already (it searched the free
  // space for old structures), a volume that holds next to nothing and had
  // nothing deleted is most likely freshly formatted.
  if (scan.Mode() == kModeDeleted && !carve && !dlg->StopRequested() && walkFirst == results.Files().size())
    if (auto access = engine->FreeUnits()) scan.m_looksFormatted = LooksFreshlyFormatted(access.get());
  // A container can fail a read under any file (an E01 chunk whose checksum
  // fails, a qcow2 or VMDK cut short, a table naming bytes past its file),
  // and only a read finds out: the found files' bytes are read once, so none
  // over such an area is listed intact and the area is among the problems.
  if (const DriveInfo* d = Drives().Find(letter);
      scan.m_checkFoundBytes && d && d->container != ContainerKind::kRaw && !dlg->StopRequested())
    CheckFoundBytes(dlg, results, volume->Size());
  LinkCarvedToDeleted(results);
}

}  // namespace

void LinkCarvedToDeleted(ScanResults& results) {
  auto& files = results.Files();
  if (std::none_of(files.begin(), files.end(), [](const FoundFile& f) { return f.kind == FileKind::kCarved; }))
    return;
  std::unordered_map<uint64_t, size_t> byStart;
  for (size_t i = 0; i < files.size(); ++i)
    if (files[i].kind != FileKind::kCarved && files[i].firstByte != kNoOffset)
      byStart.emplace(files[i].firstByte, i);
  if (byStart.empty()) return;
  for (FoundFile& f : files) {
    if (f.kind != FileKind::kCarved || f.firstByte == kNoOffset) continue;
    auto it = byStart.find(f.firstByte);
    if (it != byStart.end()) f.sameAs = it->second;
  }
}

int ScanThreadProc(ScanReporter* dlg, ScanContext& scan) {
  scan.Reset();
  std::shared_ptr<RescueSource> rescue;
  try {
    Scan(dlg, scan, &rescue);
  } catch (const VolumeOpenError& e) {
    scan.m_error = e.message;
  }
  if (rescue) AddBadRangeProblems(std::move(rescue), scan);
  if (!dlg->StopRequested()) dlg->EndOk();
  return 0;
}

}  // namespace tavrin
