#include "app/scan_thread.h"

#include <cstdio>
#include <memory>

#include "app/scan_state.h"
#include "entries/fat_entries.h"
#include "exfat/exfat_hook.h"
#include "ntfs/harvest.h"
#include "ntfs/ntfs_volume.h"
#include "platform/drive_table.h"
#include "volume/volume_access.h"
#include "carve/raw_scanner.h"
#include "fat32/fat32_volume_access.h"

namespace tavrin {

namespace {

std::string SearchingCaption(char letter) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "正在搜索%c盘文件", letter);
  return buf;
}

void RunSignatureScan(ScanReporter* dlg) {
  CRawScanner scanner(g_volumeAccess);
  scanner.RunScan(dlg);
}

}  // namespace

int DispatchScan(ScanReporter* dlg) {
  const char letter = g_driveLetter;
  const std::string fsName = DriveFileSystem(letter);
  dlg->SetCaption("正在初始化,请等待......");
  try {
    if (fsName == "NTFS") {
      // A second volume object of the dispatch's own; its handle lives on in
      // the access object after the volume itself is gone.
      auto volume = std::make_unique<CNTFSVolume>(letter);
      if (!volume->m_isNtfs) {
        if (g_resultKind == kResultFat32 && g_scanError.empty()) g_scanError = "NTFS volume cannot be read: " + volume->m_error;
        return 0;
      }
      auto bitmap = LoadClusterBitmap(volume.get());
      if (!bitmap) return 0;
      dlg->SetCaption(SearchingCaption(letter));
      auto access = std::make_shared<CNTFSVolumeAccess>(volume->m_hVolume, volume->m_sectorSize, volume->m_totalSectors,
                                                        volume->m_sectorsPerCluster, volume->m_clusterSize, &*bitmap);
      g_volumeAccess = KeepAlive(access);
      RunSignatureScan(dlg);
      access->ReleaseBitmap();
    } else if (fsName == "FAT32" || fsName == "FAT16" || fsName == "FAT12") {
      dlg->SetCaption(SearchingCaption(letter));
      g_volumeAccess = KeepAlive(std::make_shared<CFAT32VolumeAccess>(letter));
      g_rootFolder = MakeKept<CRootFolder>();
      g_rootFolder->Load();
      RunSignatureScan(dlg);
    } else if (fsName == "exFAT") {
      // Until exFAT joins the engine interface: its deleted files go into the
      // flat result tables, then free clusters get the signature scan.
      g_resultKind = kResultOther;
      dlg->SetCaption(SearchingCaption(letter));
      HarvestExfatIntoScanState(dlg, letter);
      RunSignatureScan(dlg);
    } else {
      g_resultKind = kResultOther;
      dlg->SetCaption(SearchingCaption(letter));
      g_volumeAccess = KeepAlive(std::make_shared<CRawVolumeAccess>(letter));
      RunSignatureScan(dlg);
    }
  } catch (const VolumeOpenError& e) {
    g_scanError = e.message;
  }
  return 0;
}

int ScanThreadProc(ScanReporter* dlg) {
  g_folderMap.clear();
  g_foundFiles.clear();
  g_scanError.clear();
  const char letter = g_driveLetter;
  // Kept for the whole run: the read-back of deleted files uses it.
  auto volume = std::make_shared<CNTFSVolume>(letter);
  KeepAlive(volume);
  if (!volume->m_isNtfs) {
    g_resultKind = kResultFat32;
    if (!volume->m_hVolume) {
      g_scanError = volume->m_error;
      if (!dlg->StopRequested()) dlg->EndOk();
      return 0;
    }
    DispatchScan(dlg);
    if (!dlg->StopRequested()) dlg->EndOk();
    return 0;
  }
  if (!volume->m_mftData) {
    g_scanError = "NTFS volume cannot be read: " + volume->m_error;
    if (!dlg->StopRequested()) dlg->EndOk();
    return 0;
  }
  if (g_recoveryMode == kModeUniversal) DispatchScan(dlg);
  HarvestNtfs(dlg, volume.get());
  if (!dlg->StopRequested()) dlg->EndOk();
  return 0;
}

}  // namespace tavrin
