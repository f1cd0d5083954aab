#include "app/scan_thread.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <unordered_map>

#include "app/engine_registry.h"
#include "carve/raw_scanner.h"
#include "fat/fat_entries.h"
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
// space is still no part of any file.
void RunSignatureScan(ScanReporter* dlg, CVolumeAccess* access, VolumeEngine* engine, ScanResults& results) {
  CRawScanner scanner(access, results);
  if (engine)
    scanner.m_claimUnit = [engine](const uint8_t* d, uint32_t n, uint64_t u) { return engine->ClaimUnit(d, n, u); };
  else
    scanner.m_claimUnit = [](const uint8_t* d, uint32_t n, uint64_t u) { return IsDirectoryCluster(d, n, u); };
  results.m_signatureScanRan = true;
  scanner.RunScan(dlg);
}

// A volume no engine reads: the signature scan over every sector.
void ScanUnknown(ScanReporter* dlg, ScanContext& scan, VolumeHandle volume) {
  scan.m_resultKind = kResultOther;
  scan.m_engineName.clear();
  dlg->SetCaption("正在初始化,请等待......");
  dlg->SetCaption(SearchingCaption(scan.Letter()));
  auto access = scan.Results().Keep(std::make_shared<CRawVolumeAccess>(volume));
  RunSignatureScan(dlg, access, nullptr, scan.Results());
}

void Scan(ScanReporter* dlg, ScanContext& scan) {
  const char letter = scan.Letter();
  ScanResults& results = scan.Results();
  std::string error;
  VolumeHandle volume = OpenDrive(letter, &error);
  if (!volume) {
    scan.m_error = error;
    return;
  }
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
                                   0});
  if (carve && !dlg->StopRequested()) {
    if (auto access = engine->FreeUnits()) {
      dlg->SetCaption(SearchingCaption(letter));
      RunSignatureScan(dlg, access.get(), engine.get(), results);
      engine->EndSignatureScan();
    }
  }
  // Also after a stop: what the walk already holds is shown (the NTFS harvest
  // itself stops at once).
  engine->Harvest(dlg, results);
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
  try {
    Scan(dlg, scan);
  } catch (const VolumeOpenError& e) {
    scan.m_error = e.message;
  }
  if (!dlg->StopRequested()) dlg->EndOk();
  return 0;
}

}  // namespace tavrin
