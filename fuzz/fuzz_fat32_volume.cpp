// A FAT32 image: boot sector, FAT and the entry tree from the root, with the
// preview of a few files; a last byte of 5 mod 32 runs the whole scan in universal
// mode instead (lost folders and carving of free clusters).
#include <functional>

#include "app/scan_thread.h"
#include "entries/fat_entries.h"
#include "fat32/fat32_volume_access.h"
#include "fuzz_common.h"
#include "platform/drive_table.h"

using namespace tavrin;

namespace {

void Visit(CFolderEntry* folder, int depth, int* previews) {
  if (depth > 70) __builtin_trap();  // loading promised a bounded depth
  for (CFileEntry* f : folder->m_files) {
    (void)f->GetName();
    (void)f->GetShortName();
    if ((*previews)++ < 6) fuzz::Preview(*f);
  }
  for (CFolderEntry* sub : folder->m_subfolders) {
    (void)sub->GetName();
    Visit(sub, depth + 1, previews);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 512) return 0;
  ResetScanState();
  auto source = fuzz::SourceOf(data, size);
  // The whole scan is slow (its buffer is sized for devices, not for the
  // input): one input in 32 takes it.
  if ((data[size - 1] & 31) == 5) {
    Drives().AddSource(source, "FAT32", 'G');
    g_driveLetter = 'G';
    g_recoveryMode = kModeUniversal;
    fuzz::QuietReporter reporter;
    ScanThreadProc(&reporter);
    int previews = 0;
    if (g_rootFolder) Visit(g_rootFolder, 0, &previews);
    for (CFolderEntry* lost : g_lostFolders) Visit(lost, 0, &previews);
  } else {
    try {
      g_volumeAccess = KeepAlive(std::make_shared<CFAT32VolumeAccess>(source));
      g_resultKind = kResultFat32;
      g_rootFolder = MakeKept<CRootFolder>();
      g_rootFolder->Load();
      int previews = 0;
      Visit(g_rootFolder, 0, &previews);
    } catch (const VolumeOpenError&) {
    }
  }
  fuzz::BuildTree();
  ResetScanState();
  return 0;
}
