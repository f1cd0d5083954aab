// The exFAT engine: the directory walk from the root (deleted entry sets,
// deleted folders), and the free clusters of the allocation bitmap for the
// signature scan, which always runs, as on the other FAT volumes.
#include "exfat/exfat_engine.h"

#include "fat/cluster_use.h"

#include <atomic>
#include <cstdio>

#include "exfat/exfat_file_data.h"
#include "exfat/exfat_scan.h"
#include "exfat/exfat_volume.h"
#include "platform/partitions_search.h"
#include "volume/volume_access.h"

namespace tavrin {

namespace {

class ExfatEngineVolume : public VolumeEngine {
 public:
  explicit ExfatEngineVolume(VolumeHandle volume) : m_handle(std::move(volume)) {}

  Opened Open(std::string* error) override {
    try {
      m_volume = std::make_shared<ExfatVolume>(m_handle);
    } catch (const VolumeOpenError& e) {
      *error = e.message;
      return Opened::kNotMine;
    }
    return Opened::kYes;
  }

  bool AlwaysCarves() const override { return true; }
  std::shared_ptr<CVolumeAccess> FreeUnits() override {
    if (!m_access) m_access = std::make_shared<CExfatVolumeAccess>(m_volume);
    return m_access;
  }

  void Harvest(ScanReporter* reporter, ScanResults& results) override {
    std::atomic<bool> stop{false};
    ExfatScanOptions options;
    options.stop = &stop;
    options.progress = [&](uint64_t) {
      if (reporter->StopRequested()) stop = true;
    };
    ExfatScanResult found = ScanExfat(*m_volume, options);
    if (found.usedBackupBoot)
      results.AddProblem(ScanProblem{ScanProblem::kCorrupt, "boot sector",
                                     "damaged (" + m_volume->BootDamage() + "): the backup boot region at byte " +
                                         std::to_string(m_volume->BootAt()) + " was read",
                                     0});
    if (found.badChecksumSets)
      results.AddProblem(ScanProblem{ScanProblem::kCorrupt, "directory",
                                     std::to_string(found.badChecksumSets) +
                                         " entry sets passed over (their checksum does not match)",
                                     ScanProblem::kNoPosition});
    for (uint32_t cluster : found.unreadableDirClusters)
      results.AddProblem(ScanProblem{ScanProblem::kReadError, "folder cluster " + std::to_string(cluster),
                                     "unreadable: entries of the folder stored there are not found",
                                     m_volume->ClusterOffset(cluster)});
    if (found.unreadableDirClusterCount > found.unreadableDirClusters.size())
      results.AddProblem(ScanProblem{ScanProblem::kReadError, "folder clusters",
                                     std::to_string(found.unreadableDirClusterCount -
                                                    found.unreadableDirClusters.size()) +
                                         " more unreadable",
                                     ScanProblem::kNoPosition});
    auto keyOf = [](int64_t folder) {
      return folder < 0 ? FolderKey::Deleted() : FolderKey{FolderKey::kFatFolder, static_cast<uint64_t>(folder) + 1};
    };
    for (size_t i = 0; i < found.folders.size(); ++i) {
      const ExfatFolder& f = found.folders[i];
      results.AddFolder(keyOf(static_cast<int64_t>(i)), FolderInfo{keyOf(f.parent), f.name, f.deleted});
    }
    const ClusterUse use = ClusterUse::FromBitmap(m_volume->Bitmap(), m_volume->ClusterCount());
    // A partly or wholly overwritten file names the live file that holds
    // the first of its clusters in use.
    std::vector<std::pair<size_t, uint32_t>> asked;  // index in results, cluster
    for (const ExfatFile& e : found.files) {
      FoundFile f;
      f.state = StateOf(use, e);
      if (e.size > 0 && m_volume->IsValidCluster(e.firstCluster)) f.firstByte = m_volume->ClusterOffset(e.firstCluster);
      f.folder = keyOf(e.folder);
      f.name = e.name;
      f.modified = e.modified.LocalFiletime();
      f.size = e.size;
      f.kind = FileKind::kExfat;
      f.data = std::make_shared<ExfatFileData>(m_volume, e);
      if (f.state == FileState::kPartlyOverwritten || f.state == FileState::kOverwritten)
        if (const uint64_t c = use.FirstUsedOfRun(e.firstCluster, e.size, m_volume->ClusterSize()))
          asked.emplace_back(results.Files().size(), static_cast<uint32_t>(c));
      results.AddFile(std::move(f));
    }
    if (!asked.empty()) {
      std::vector<uint32_t> clusters;
      for (const auto& [index, cluster] : asked) clusters.push_back(cluster);
      const std::map<uint32_t, std::string> owners = ExfatLiveOwners(*m_volume, std::move(clusters));
      for (const auto& [index, cluster] : asked)
        if (auto it = owners.find(cluster); it != owners.end()) results.Files()[index].overwrittenBy = it->second;
    }
  }

 private:
  // What the allocation bitmap says of the clusters the file is read from.
  FileState StateOf(const ClusterUse& use, const ExfatFile& e) const {
    // The walk follows a chain only when it adds up and every cluster of it
    // is free: all of what will be read is still there.
    if (e.read == ExfatFile::Read::kFatChain) return FileState::kIntact;
    return use.StateOfRun(e.firstCluster, e.size, m_volume->ClusterSize());
  }

  VolumeHandle m_handle;
  std::shared_ptr<ExfatVolume> m_volume;
  std::shared_ptr<CExfatVolumeAccess> m_access;
};

bool ProbeExfat(ByteSource& volume, const std::string& fsName) {
  if (fsName == "exFAT") return true;
  uint8_t boot[11] = {};
  if (volume.ReadExact(0, boot, sizeof boot) && std::string(reinterpret_cast<char*>(boot + 3), 8) == "EXFAT   ")
    return true;
  // Nothing recognised at the start: a volume known by its backup region.
  if (!fsName.empty() && fsName != "unknown") return false;
  auto backup = FindBackupBootSector(volume, nullptr);
  return backup && backup->fsName == "exFAT";
}

std::shared_ptr<VolumeEngine> MakeExfat(VolumeHandle volume) { return std::make_shared<ExfatEngineVolume>(volume); }

}  // namespace

const EngineInfo& ExfatEngine() {
  static const EngineInfo info{"exFAT", kResultFat32, ProbeExfat, MakeExfat};
  return info;
}

}  // namespace tavrin
