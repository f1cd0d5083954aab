// One scan: what was asked (drive, mode) and everything it found. The wizard,
// the command line and the tests each make one and hand it on; two scans never
// share anything.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/engine.h"
#include "core/scan_results.h"
#include "platform/rescue_source.h"

namespace tavrin {

enum RecoveryMode { kModeNone = 0, kModeDeleted = 1, kModeUniversal = 2 };

class ScanContext {
 public:
  ScanContext(char letter, int mode) : m_letter(letter), m_mode(mode) {}

  char Letter() const { return m_letter; }
  // A scan read back from its file is bound to its source under the letter
  // the drive table gives it now.
  void SetLetter(char letter) { m_letter = letter; }
  int Mode() const { return m_mode; }

  ScanResults& Results() { return *m_results; }
  const ScanResults& Results() const { return *m_results; }
  std::vector<FoundFile>& Files() { return m_results->Files(); }
  const std::vector<FoundFile>& Files() const { return m_results->Files(); }

  // Forgets what an earlier run of this scan found.
  void Reset() {
    m_results = std::make_unique<ScanResults>();
    m_resultKind = kResultNtfs;
    m_error.clear();
    m_fileSystem.clear();
    m_engineName.clear();
    m_looksFormatted = false;
    m_rescue.reset();
    m_badRangesNamed.clear();
  }

  int m_resultKind = kResultNtfs;
  // Why the scan could not run at all (volume missing or unreadable); empty
  // when it ran. The command line turns it into an error and a non-zero exit.
  std::string m_error;
  std::string m_fileSystem;  // the probe's name of the volume
  std::string m_engineName;  // the engine that read it; empty: signature scan only
  // Deleted-file recovery found nothing on a volume with next to nothing
  // allocated: it looks freshly formatted, and the user is told that
  // universal recovery searches the free space for what it held before.
  bool m_looksFormatted = false;
  // Name the live files that overwrote deleted ones, also on large volumes.
  bool m_findOwners = false;
  // Read the found files' bytes of an image container after the scan (so a
  // bad area under one is known before it is listed); off where every file
  // is read right after the scan anyway, by a recovery that names what it
  // meets.
  bool m_checkFoundBytes = true;
  // The rescue layer the scan read through (null when it could not open the
  // volume): its files are read through it too, and what it meets then is
  // added to the problems.
  std::shared_ptr<RescueSource> m_rescue;
  std::vector<ByteRange> m_badRangesNamed;  // the layer's bad ranges already among the problems

  // Going on with a universal scan kept in a scan file: the signature scan
  // starts at unit `unit`; of the units before it only those file-system
  // structures took (`claimed`, ascending) are read again, and the files
  // carved before it (with their folders) come first in the results.
  struct Resume {
    uint64_t unit = 0;
    std::vector<uint64_t> claimed;
    std::map<FolderKey, FolderInfo> folders;
    std::vector<FoundFile> files;
  };
  std::shared_ptr<Resume> m_resume;
  // Called by the signature scan between stretches of units where no carved
  // file is open: the results then hold exactly the files carved before
  // `unit`, and `claimed` the units before it that structures took. A scan
  // file written here resumes (scan_file.h). Runs on the scan thread.
  std::function<void(uint64_t unit, uint64_t units, const std::vector<uint64_t>& claimed)> m_onStretch;

 private:
  char m_letter;
  int m_mode;
  std::unique_ptr<ScanResults> m_results = std::make_unique<ScanResults>();
};

}  // namespace tavrin
