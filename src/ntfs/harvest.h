// The NTFS deleted-file harvest: every MFT record from 16 on, directories kept
// as folders, records not in use kept as deleted files, then each file tied to
// its chain of folders.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/reporter.h"
#include "core/scan_results.h"

namespace tavrin {

class CNTFSVolume;
class ClusterBitmap;

struct NtfsHarvestOptions {
  // The cluster allocation at scan time; null when it cannot be read (every
  // file's state is then unknown).
  const ClusterBitmap* bitmap = nullptr;
  // Map every cluster to the live record that holds it, to name the file that
  // overwrote each deleted one. Costs a parse of every live record.
  bool findOwners = false;
};

// Lists the deleted files of the volume, with the folders that lead to them,
// into results, each with its state against the cluster bitmap. The volume
// must outlive the results (keep it there).
void HarvestNtfs(ScanReporter* dlg, CNTFSVolume* volume, ScanResults& results,
                 const NtfsHarvestOptions& options = {});
// The volume's cluster allocation bitmap (the unnamed data of record 6);
// nothing when it cannot be read whole.
std::optional<std::vector<uint8_t>> LoadClusterBitmap(CNTFSVolume* volume);

}  // namespace tavrin
