// A FAT32 image: boot sector, FAT and the entry tree from the root, with the
// preview of a few files; a last byte of 5 mod 32 runs the whole scan in universal
// mode instead (lost folders and carving of free clusters).
#include <functional>

#include "app/scan_thread.h"
#include "fat/fat_entries.h"
#include "fat/fat_scan.h"
#include "fat/fat32_volume_access.h"
#include "fuzz_common.h"
#include "platform/drive_table.h"

using namespace tavrin;

namespace {

void Visit(CFolderEntry* folder, int depth, int* previews) {
  if (depth > 70) __builtin_trap();  // loading promised a bounded depth
  for (CFileEntry* f : folder->m_files) {
    (void)f->GetName();
    (void)f->GetShortName();
    if ((*previews)++ < 6) fuzz::ReadBack(*f);
  }
  for (CFolderEntry* sub : folder->m_subfolders) {
    (void)sub->GetName();
    Visit(sub, depth + 1, previews);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 512) return 0;
  ScanContext scan('G', kModeUniversal);
  auto source = fuzz::SourceOf(data, size);
  // The whole scan is slow (its buffer is sized for devices, not for the
  // input): one input in 32 takes it.
  if ((data[size - 1] & 31) == 5) {
    Drives().AddSource(source, "FAT32", 'G');
    fuzz::QuietReporter reporter;
    ScanThreadProc(&reporter, scan);
    int previews = 0;
    for (FoundFile& f : scan.Files())
      if (f.data && previews++ < 6) fuzz::ReadBack(*f.data);
  } else {
    try {
      auto access = std::make_shared<CFAT32VolumeAccess>(source);
      auto fat = std::make_shared<FatScan>(access.get());
      int previews = 0;
      Visit(fat->LoadRoot(), 0, &previews);
      fat->Emit(scan.Results());
      scan.Results().Keep(access);
      scan.Results().Keep(fat);
    } catch (const VolumeOpenError&) {
    }
  }
  fuzz::BuildTree(scan);
  return 0;
}
