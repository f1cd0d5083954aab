// The signature scan: reads the free units of the volume in runs, feeds every
// sector to the recognisers, turns FAT directory clusters met in free space
// into lost folders, and lists the completed files in folders by type.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/reporter.h"
#include "platform/page_buffer.h"
#include "carve/carved_file.h"
#include "core/scan_results.h"
#include "volume/volume_access.h"

namespace tavrin {

// The files being carved: at most one pending, the completed ones in order.
struct CarveState {
  explicit CarveState(uint32_t sectorSize) : m_sectorSize(sectorSize) {}
  void DropPending() { m_pending.reset(); }

  std::vector<std::shared_ptr<CBaseFile>> m_completed;
  uint64_t m_lastBufferedSector = 0;
  uint32_t m_sectorSize;
  std::shared_ptr<CBaseFile> m_pending;
};

// Folder name and file-name format of each carved kind (1..6); null outside.
const char* CarvedKindFolder(int32_t kind);
std::string CarvedFileName(int32_t kind, uint64_t startSector);

class CRawScanner {
 public:
  static constexpr uint32_t kBufferSectors = 40000;
  static constexpr uint64_t kProgressEvery = 2048;  // units; a power of two

  // Completed files go into results; the access must outlive them.
  CRawScanner(CVolumeAccess* access, ScanResults& results);

  // Asked of every unit before it is carved: true when the unit belongs to
  // no file (a directory cluster the file system's engine took as a lost
  // folder). Null: every unit is carved.
  std::function<bool(const uint8_t* data, uint32_t size, uint64_t unit)> m_claimUnit;

  // Scans to the end of the volume or until dialog->m_stop is set; the stop
  // request is seen between runs.
  void RunScan(ScanReporter* dialog);
  // Feeds one sector; data runs from the sector to the end of the buffered
  // bytes. True when a file completed here.
  bool FeedSector(ByteSpan data, CarveState& carve, uint64_t sector);
  // True when unit firstUnit + index of the buffer was claimed (m_claimUnit).
  bool TryLostFolder(uint64_t firstUnit, uint64_t index);
  // Enters one completed file into the result tables.
  void ClassifyCarvedFile(std::shared_ptr<CBaseFile> file);

  CVolumeAccess* m_access;
  ScanResults& m_results;
  ScanReporter* m_dialog = nullptr;
  uint64_t m_unitCount = 0;
  uint32_t m_unitSize = 0;
  uint32_t m_sectorSize = 0;
  uint32_t m_completedCount = 0;
  uint32_t m_sectorsPerUnit = 0;
  std::string m_progressText;
  PageBuffer m_buffer;
  uint64_t m_unitsPerRun = 0;
  uint64_t m_lastUnit = 1;
  CarveState m_carve;

 private:
  void ProcessRun(uint64_t first, uint64_t last);
  // Scans units [from, to) of the run that starts at unit `first`; the buffer
  // holds validBytes from that unit on, the last whole unit of the run read
  // so far being lastBuffered.
  void ScanUnits(uint64_t first, uint64_t from, uint64_t to, uint64_t validBytes, uint64_t lastBuffered);
  // Units of a run whose read failed, one at a time.
  void ScanUnreadableRest(uint64_t from, uint64_t last);
  void ShowProgress(uint64_t unit, bool withText);
  uint64_t m_unitLimit = 0;  // units below this are scanned
};

}  // namespace tavrin
