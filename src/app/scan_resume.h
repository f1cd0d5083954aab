// A universal scan that keeps itself as it goes and goes on after a stop:
// the signature scan reports each stretch of units after which no carved
// file is open, with the units file-system structures took before it; a
// resumed scan starts at such a stretch, reads again only the taken units
// before it, and begins with the files carved before it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "app/scan_context.h"
#include "volume/volume_access.h"

namespace tavrin {

class CRawScanner;

class StretchKeeper {
 public:
  // Seeds the results with what scan.m_resume kept (if any).
  StretchKeeper(ScanContext& scan, CVolumeAccess* access);
  // The access the signature scan reads: on resume, units before the
  // resume point count as used, except the claimed ones.
  CVolumeAccess* Access() const { return m_access; }
  // Wraps the scanner's claim test so taken units are recorded, and calls
  // scan.m_onStretch at each stretch boundary.
  void Hook(CRawScanner& scanner, std::function<bool(const uint8_t*, uint32_t, uint64_t)> claim);

 private:
  ScanContext& m_scan;
  CVolumeAccess* m_access;
  uint64_t m_from = 0;
  std::vector<uint64_t> m_claimed;
};

}  // namespace tavrin
