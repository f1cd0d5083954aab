#include "app/scan_resume.h"

#include <algorithm>

#include "carve/raw_scanner.h"

namespace tavrin {

namespace {

// The free units of a resumed scan: the scanned access, with the units before
// the resume point in use unless a structure took them.
class ResumeAccess : public CVolumeAccess {
 public:
  ResumeAccess(CVolumeAccess* inner, uint64_t from, const std::vector<uint64_t>& claimed)
      : m_inner(inner), m_from(from), m_claimed(claimed) {}
  uint64_t GetClusterCount() override { return m_inner->GetClusterCount(); }
  uint32_t GetClusterSize() override { return m_inner->GetClusterSize(); }
  uint32_t GetSectorSize() override { return m_inner->GetSectorSize(); }
  bool IsClusterUsed(uint64_t c) override {
    if (c < m_from && !std::binary_search(m_claimed.begin(), m_claimed.end(), c)) return true;
    return m_inner->IsClusterUsed(c);
  }
  uint64_t ClusterToSector(uint64_t c) override { return m_inner->ClusterToSector(c); }
  uint64_t SectorBase() const override { return m_inner->SectorBase(); }
  bool ReadSectors(uint64_t first, uint64_t last, uint8_t* buffer) override {
    return m_inner->ReadSectors(first, last, buffer);
  }
  bool ReadClusters(uint64_t first, uint64_t last, uint8_t* buffer) override {
    return m_inner->ReadClusters(first, last, buffer);
  }
  bool IsFat32() const override { return m_inner->IsFat32(); }

 private:
  CVolumeAccess* m_inner;
  uint64_t m_from;
  std::vector<uint64_t> m_claimed;
};

}  // namespace

StretchKeeper::StretchKeeper(ScanContext& scan, CVolumeAccess* access) : m_scan(scan), m_access(access) {
  const auto& resume = scan.m_resume;
  if (!resume || resume->unit == 0) return;
  m_from = resume->unit;
  // Claims are recorded only from the resume point on; the ones before it
  // are replayed.
  m_claimed = resume->claimed;
  ScanResults& results = scan.Results();
  for (auto& [key, info] : resume->folders) results.AddFolder(key, std::move(info));
  for (FoundFile& f : resume->files) results.AddFile(std::move(f));
  resume->folders.clear();
  resume->files.clear();
  m_access = results.Keep(std::make_shared<ResumeAccess>(access, m_from, m_claimed));
}

void StretchKeeper::Hook(CRawScanner& scanner, std::function<bool(const uint8_t*, uint32_t, uint64_t)> claim) {
  scanner.m_completedCount = static_cast<uint32_t>(m_scan.Results().Files().size());
  if (!m_scan.m_onStretch) {
    scanner.m_claimUnit = std::move(claim);
    return;
  }
  scanner.m_claimUnit = [this, claim = std::move(claim)](const uint8_t* d, uint32_t n, uint64_t u) {
    const bool taken = claim(d, n, u);
    if (taken && u >= m_from) m_claimed.push_back(u);
    return taken;
  };
  const uint64_t units = m_access->GetClusterCount();
  scanner.m_atStretch = [this, units](uint64_t unit) {
    // Stretches among the replayed units before the resume point are not
    // places to go on from: the results already hold what follows them.
    if (unit > m_from) m_scan.m_onStretch(unit, units, m_claimed);
  };
}

}  // namespace tavrin
