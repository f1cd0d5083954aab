// The interface every file-system engine offers the scan frame, and the entry
// an engine puts in the registry. An engine is one folder below src/ and one
// line of the registry (app/engine_registry.cpp); the frame never names a file
// system.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/reporter.h"
#include "core/scan_results.h"
#include "platform/byte_source.h"

namespace tavrin {

class CVolumeAccess;

// Which result tree and dispatch rules a scan follows: NTFS, the FAT family,
// or any other volume (signature scan only).
enum ResultKind { kResultNtfs = 0, kResultFat32 = 1, kResultOther = 2 };

// One volume opened by one engine, for the length of one scan and of the
// results' life (found files read back through it).
class VolumeEngine {
 public:
  virtual ~VolumeEngine() = default;
  enum class Opened {
    kYes,     // ready
    kNotMine, // the boot sector is not one this engine can use: the volume is
              // scanned as one of an unknown file system (signature scan)
    kFailed,  // the volume is the engine's but cannot be read: the scan ends
  };
  // Reads what the engine needs before anything else (boot sector, MFT, FAT);
  // otherwise a message a user understands in *error.
  virtual Opened Open(std::string* error) = 0;
  // True when a signature scan of the free units always follows the walk
  // (FAT volumes), not only in universal recovery.
  virtual bool AlwaysCarves() const { return false; }
  // The free units for the signature scan; null when the engine cannot tell
  // them (the scan is then skipped).
  virtual std::shared_ptr<CVolumeAccess> FreeUnits() = 0;
  // Asked of every free unit before it is carved: true when the unit belongs
  // to the file system's own structures (a lost folder's cluster).
  virtual bool ClaimUnit(const uint8_t* /*data*/, uint32_t /*size*/, uint64_t /*unit*/) { return false; }
  // The signature scan is over; what it needed may be let go.
  virtual void EndSignatureScan() {}
  // Puts the found files into results (after the signature scan, if any).
  virtual void Harvest(ScanReporter* reporter, ScanResults& results) = 0;

  // The user asked to name the live file that overwrote each deleted one,
  // whatever it costs on this volume (engines that can, do it anyway where it
  // is cheap).
  bool m_findOwners = false;
};

struct EngineInfo {
  const char* name;  // "NTFS", "FAT"
  ResultKind resultKind;
  // True when the engine reads this volume: fsName is the probe's name of it
  // ("NTFS", "FAT32", ...), volume its bytes for a look at the boot sector.
  bool (*probe)(ByteSource& volume, const std::string& fsName);
  std::shared_ptr<VolumeEngine> (*make)(VolumeHandle volume);
};

}  // namespace tavrin
