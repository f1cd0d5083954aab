// The FAT engine: the folder tree from the root, and lost folders rebuilt from
// directory clusters the signature scan meets in free space, which always runs.
#include "fat/fat_engine.h"

#include "fat/fat_entries.h"
#include "fat/fat_scan.h"
#include "fat/fat32_volume_access.h"
#include "platform/partitions_search.h"

namespace tavrin {

namespace {

class FatEngineVolume : public VolumeEngine {
 public:
  explicit FatEngineVolume(VolumeHandle volume) : m_handle(std::move(volume)) {}

  Opened Open(std::string* error) override {
    try {
      m_access = std::make_shared<CFAT32VolumeAccess>(m_handle);
    } catch (const VolumeOpenError& e) {
      *error = e.message;
      // A sound FAT boot sector whose volume cannot be read ends the scan;
      // when neither boot sector serves, the volume is still searched by the
      // signatures of the files it holds.
      uint8_t first[512];
      if (m_handle->ReadExact(0, first, sizeof first) && ParseBootSectorFacts(first, sizeof first))
        return Opened::kFailed;
      return FindBackupBootSector(*m_handle, nullptr) ? Opened::kFailed : Opened::kNotMine;
    }
    m_scan = std::make_shared<FatScan>(m_access.get());
    m_scan->LoadRoot();
    return Opened::kYes;
  }

  bool AlwaysCarves() const override { return true; }
  std::shared_ptr<CVolumeAccess> FreeUnits() override { return m_access; }
  bool ClaimUnit(const uint8_t* data, uint32_t size, uint64_t unit) override {
    return m_scan->ClaimUnit(data, size, unit);
  }
  void Harvest(ScanReporter*, ScanResults& results) override {
    if (m_access->BootAt())
      results.AddProblem(ScanProblem{ScanProblem::kCorrupt, "boot sector",
                                     "damaged (" + m_access->BootDamage() + "): the backup boot sector at byte " +
                                         std::to_string(m_access->BootAt()) + " was read",
                                     0});
    // An image cut short (or a damaged size field): the clusters past the
    // source's end cannot be read, and the files there come back partial.
    if (const uint64_t have = m_handle->Size(); have && m_access->ClaimedBytes() > have)
      results.AddProblem(ScanProblem{ScanProblem::kReadError, "boot sector",
                                     "the FAT boot sector claims " + std::to_string(m_access->ClaimedBytes()) +
                                         " bytes but the source holds " + std::to_string(have) +
                                         " (the image is cut short or the boot sector is damaged); only the bytes "
                                         "present are read",
                                     have});
    if (!m_access->FatDoubt().empty())
      results.AddProblem(ScanProblem{ScanProblem::kCorrupt, "boot sector", m_access->FatDoubt(), 0});
    // A root cluster outside the data area: the root folder cannot be read
    // (its files are then only found as lost folders in free space).
    if (const uint64_t root = m_access->GetRootCluster();
        !m_access->HasFixedRoot() && (root < 2 || root >= m_access->GetClusterCount() + 2))
      results.AddProblem(ScanProblem{ScanProblem::kCorrupt, "boot sector",
                                     "the root folder's cluster " + std::to_string(root) +
                                         " lies outside the volume's clusters (2 to " +
                                         std::to_string(m_access->GetClusterCount() + 1) +
                                         "): the root folder cannot be read",
                                     0});
    results.Keep(m_scan);
    m_scan->Emit(results);
  }

 private:
  VolumeHandle m_handle;
  std::shared_ptr<CFAT32VolumeAccess> m_access;
  std::shared_ptr<FatScan> m_scan;
};

bool ProbeFat(ByteSource& volume, const std::string& fsName) {
  if (fsName == "FAT32" || fsName == "FAT16" || fsName == "FAT12") return true;
  // Nothing recognised at the start: a FAT32 volume known by its backup.
  if (!fsName.empty() && fsName != "unknown") return false;
  auto backup = FindBackupBootSector(volume, nullptr);
  return backup && backup->fsName == "FAT32";
}

std::shared_ptr<VolumeEngine> MakeFat(VolumeHandle volume) { return std::make_shared<FatEngineVolume>(volume); }

}  // namespace

const EngineInfo& FatEngine() {
  static const EngineInfo info{"FAT", kResultFat32, ProbeFat, MakeFat};
  return info;
}

}  // namespace tavrin
