// The NTFS engine: the MFT harvest, and the cluster bitmap for the signature
// scan of universal recovery.
#include "ntfs/ntfs_engine.h"

#include <cstring>
#include <optional>
#include <vector>

#include "core/cluster_bitmap.h"
#include "ntfs/harvest.h"
#include "ntfs/ntfs_volume.h"
#include "platform/partitions_search.h"
#include "volume/volume_access.h"

namespace tavrin {

namespace {

constexpr uint64_t kOwnersAutoRecords = 1000000;

class NtfsEngineVolume : public VolumeEngine {
 public:
  explicit NtfsEngineVolume(VolumeHandle volume) : m_handle(std::move(volume)) {}

  Opened Open(std::string* error) override {
    m_volume = std::make_unique<CNTFSVolume>(m_handle);
    if (!m_volume->m_isNtfs) {
      *error = "not a usable NTFS volume: " + m_volume->m_error;
      return Opened::kNotMine;
    }
    if (!m_volume->m_mftData) {
      // Neither record 0 nor its copy in $MFTMirr places the MFT: the volume
      // is still searched, by the signatures of the files it holds.
      *error = "NTFS volume whose MFT cannot be placed (record 0 and its copy in $MFTMirr are both unusable: " +
               m_volume->m_error + ")";
      return Opened::kNotMine;
    }
    return Opened::kYes;
  }

  std::shared_ptr<CVolumeAccess> FreeUnits() override {
    m_bitmap = LoadClusterBitmap(m_volume.get());
    if (!m_bitmap) return nullptr;
    m_access = std::make_shared<CNTFSVolumeAccess>(m_volume->m_hVolume, m_volume->m_sectorSize,
                                                   m_volume->m_totalSectors, m_volume->m_sectorsPerCluster,
                                                   m_volume->m_clusterSize, &*m_bitmap);
    return m_access;
  }

  void EndSignatureScan() override {
    // Carved files read through the access, which lets the bitmap go; the
    // harvest takes it next for the files' states.
    if (m_access) m_access->ReleaseBitmap();
  }

  void Harvest(ScanReporter* reporter, ScanResults& results) override {
    // The allocation now, for each deleted file's state: the signature
    // scan's copy when it ran, else read here.
    if (!m_bitmap) m_bitmap = LoadClusterBitmap(m_volume.get());
    std::optional<ClusterBitmap> bitmap;
    if (m_bitmap) {
      bitmap.emplace(std::move(*m_bitmap), m_volume->ClusterCount());
      m_bitmap.reset();
    } else {
      results.AddProblem(ScanProblem{ScanProblem::kCorrupt, "NTFS volume",
                                     "the cluster bitmap cannot be read: every file's state is unknown",
                                     ScanProblem::kNoPosition});
    }
    NtfsHarvestOptions options;
    options.bitmap = bitmap ? &*bitmap : nullptr;
    // Under a million records the owners cost little (measured in bench/);
    // above, only when asked for.
    options.findOwners = m_findOwners || m_volume->RecordCount() < kOwnersAutoRecords;
    HarvestNtfs(reporter, m_volume.get(), results, options);
    // Which copies were read, so a damaged volume is not taken for a sound one.
    if (m_volume->m_bootAt)
      results.AddProblem(ScanProblem{ScanProblem::kCorrupt, "boot sector",
                                     "damaged (" + m_volume->m_bootDamage + "): the backup boot sector at byte " +
                                         std::to_string(m_volume->m_bootAt) + " was read",
                                     0});
    if (!m_volume->m_mftFromMirror.empty())
      results.AddProblem(ScanProblem{ScanProblem::kCorrupt, "MFT record 0",
                                     m_volume->m_mftFromMirror + ": the MFT's place and runs were read from $MFTMirr",
                                     m_volume->m_mftOffset});
    // What the volume's own structures said was wrong, for the user.
    for (const std::string& p : m_volume->m_problems)
      results.AddProblem(ScanProblem{ScanProblem::kCorrupt, "NTFS volume", p, ScanProblem::kNoPosition});
    results.m_encryptedFiles += m_volume->m_encryptedFiles;
  }

 private:
  VolumeHandle m_handle;
  std::unique_ptr<CNTFSVolume> m_volume;
  std::optional<std::vector<uint8_t>> m_bitmap;
  std::shared_ptr<CNTFSVolumeAccess> m_access;
};

bool ProbeNtfs(ByteSource& volume, const std::string& fsName) {
  if (fsName == "NTFS") return true;
  uint8_t boot[11] = {};
  if (volume.ReadExact(0, boot, sizeof boot) && std::memcmp(boot + 3, "NTFS    ", 8) == 0) return true;
  // Nothing recognised at the start: a volume known by its backup boot sector.
  if (!fsName.empty() && fsName != "unknown") return false;
  auto backup = FindBackupBootSector(volume, nullptr);
  return backup && backup->fsName == "NTFS";
}

std::shared_ptr<VolumeEngine> MakeNtfs(VolumeHandle volume) { return std::make_shared<NtfsEngineVolume>(volume); }

}  // namespace

const EngineInfo& NtfsEngine() {
  static const EngineInfo info{"NTFS", kResultNtfs, ProbeNtfs, MakeNtfs};
  return info;
}

}  // namespace tavrin
