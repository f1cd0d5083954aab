/*
 * Keeps the volume engines in one fixed order and, for a volume, picks the first engine whose
 * probe accepts it with the given file system name, or nullptr.
 */
#include "app/engine_registry.h"

#include "fat/fat_engine.h"
#include "exfat/exfat_engine.h"
#include "lost/bare_mft.h"
#include "ntfs/ntfs_engine.h"

namespace tavrin {

const std::vector<const EngineInfo*>& Engines() {
  static const std::vector<const EngineInfo*> engines{
      &NtfsEngine(),
      &FatEngine(),
      &ExfatEngine(),
      &BareMftEngine(),
  };
  return engines;
}

const EngineInfo* PickEngine(ByteSource& volume, const std::string& fsName) {
  // The first match wins, so the order of the list decides which engine takes a volume that more
  // than one probe would accept.
  for (const EngineInfo* e : Engines())
    if (e->probe(volume, fsName)) return e;
  return nullptr;
}

}  // namespace tavrin
