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
  // The pending file is cut off before `sector` (a new signature, a gap, the
  // end of the scan): it completes when its format can end there, else it
  // is dropped. True when it completed.
  bool EndPending(uint64_t sector);
  // True when a unit starts at `sector`.
  bool IsUnitStart(uint64_t sector) const {
    // Asked for every sector: no division where the unit is one sector or a
    // power of two of them.
    if (m_sectorsPerUnit == 1) return true;
    const uint64_t d = sector >= m_refSector ? sector - m_refSector : m_refSector - sector;
    if ((m_sectorsPerUnit & (m_sectorsPerUnit - 1)) == 0) return (d & (m_sectorsPerUnit - 1)) == 0;
    return d % m_sectorsPerUnit == 0;
  }
  // The same where the sector after the last one fed is the cut.
  bool EndPending() { return EndPending(m_nextSector); }
  void DropPending() { m_pending.reset(); }

  std::vector<std::shared_ptr<CBaseFile>> m_completed;
  uint64_t m_lastBufferedSector = 0;
  uint32_t m_sectorSize;
  std::shared_ptr<CBaseFile> m_pending;
  uint64_t m_nextSector = 0;       // the sector after the last one fed
  uint64_t m_volumeSectors = UINT64_MAX;  // no file runs past this
  // Where a file cut off at a unit boundary may look for its continuation;
  // null: nowhere.
  UnitReader* m_units = nullptr;
  uint32_t m_sectorsPerUnit = 1;
  uint64_t m_refSector = 0;  // a sector a unit starts at
};

// Folder name and file name of a carved kind, from the format table; null
// (empty) outside it.
const char* CarvedKindFolder(int32_t kind);
std::string CarvedFileName(int32_t kind, uint64_t startSector);

class RunReader;

class CRawScanner {
 public:
  // The run and the unit read after it, whatever the sector and unit size.
  static constexpr uint64_t kBufferBytes = 16u << 20;
  static constexpr uint64_t kProgressEvery = 2048;  // units; a power of two

  // Completed files go into results; the access must outlive them.
  CRawScanner(CVolumeAccess* access, ScanResults& results);
  ~CRawScanner();

  // Asked of every unit before it is carved: true when the unit belongs to
  // no file (a directory cluster the file system's engine took as a lost
  // folder). Null: every unit is carved.
  std::function<bool(const uint8_t* data, uint32_t size, uint64_t unit)> m_claimUnit;
  // Called between runs of units when no file is being followed, after the
  // files completed so far went into the results: unit is the next one to
  // scan (a scan file kept there resumes from it). Null: not called.
  std::function<void(uint64_t unit)> m_atStretch;

  // Scans to the end of the volume or until dialog->m_stop is set; the stop
  // request is seen between units, and the file then being followed is
  // dropped (it is not whole). A second thread reads ahead of the scan.
  void RunScan(ScanReporter* dialog);
  // Feeds one sector; data runs from the sector to the end of the buffered
  // bytes. The number of files that completed here (a file cut off by a new
  // signature may complete as well as one that ends in the sector).
  int FeedSector(ByteSpan data, CarveState& carve, uint64_t sector);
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
  // A run of free units [first, last], its reads queued from job `job` on
  // as run number `run`. False when a read failed and the reads queued after
  // this run were dropped.
  struct Run {
    uint64_t first = 0, last = 0;
    uint64_t job = 0;   // its first read
    bool tail = false;  // the unit after it is read too
  };
  // The run of free units from unit u on (false: none is left); u moves to
  // the first free unit after it.
  bool NextRun(uint64_t& u, Run* run);
  void QueueRun(Run& run, uint64_t number);
  bool ProcessRun(const Run& run, uint64_t number);
  // Scans units [from, to) of the run that starts at unit `first`; the buffer
  // holds validBytes from that unit on, the last whole unit of the run read
  // so far being lastBuffered.
  void ScanUnits(uint64_t first, uint64_t from, uint64_t to, uint64_t validBytes, uint64_t lastBuffered);
  // Units of a run whose read failed, one at a time.
  void ScanUnreadableRest(uint64_t from, uint64_t last);
  void ShowProgress(uint64_t unit, bool withText);
  // Ends the pending file at a gap, counting it when it completes.
  void EndPending();
  void CountCompleted(int n);
  uint64_t m_unitLimit = 0;  // units below this are scanned
  std::unique_ptr<UnitReader> m_units;
  std::unique_ptr<RunReader> m_reader;  // while RunScan runs
  uint64_t m_piece = 1;                 // units read at a time
};

}  // namespace tavrin
