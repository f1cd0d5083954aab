#include "carve/carved_file.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "app/scan_state.h"
#include "platform/output_file.h"
#include "volume/volume_access.h"

namespace tavrin {
namespace {

constexpr uint64_t kChunkBytes = 1024 * 1024;

enum class ReadOutcome { kWhole, kStopped, kSinkFailed };

// Reads byteCount bytes from startSector on, a chunk at a time, handing each
// piece to sink. A chunk that fails is retried sector by sector so that every
// readable sector before the fault still reaches the sink; reading stops at
// the first sector that cannot be read. *delivered counts what the sink took.
ReadOutcome ReadCarvedBytes(CVolumeAccess& access, uint64_t startSector, uint64_t byteCount,
                            const std::function<bool(const uint8_t*, size_t)>& sink, uint64_t* delivered) {
  *delivered = 0;
  const uint32_t ss = access.GetSectorSize();
  if (ss == 0) return byteCount == 0 ? ReadOutcome::kWhole : ReadOutcome::kStopped;
  const uint64_t chunkSectors = std::max<uint64_t>(1, kChunkBytes / ss);
  std::vector<uint8_t> buf(chunkSectors * ss);
  uint64_t sector = startSector;
  while (*delivered < byteCount) {
    uint64_t remaining = byteCount - *delivered;
    uint64_t n = std::min<uint64_t>(chunkSectors, (remaining + ss - 1) / ss);
    uint64_t readable = n;
    bool fault = false;
    if (!access.ReadSectors(sector, sector + n - 1, buf.data())) {
      readable = 0;
      while (readable < n && access.ReadSectors(sector + readable, sector + readable, buf.data() + readable * ss))
        ++readable;
      fault = true;
    }
    uint64_t take = std::min<uint64_t>(remaining, readable * ss);
    if (take > 0) {
      if (!sink(buf.data(), static_cast<size_t>(take))) return ReadOutcome::kSinkFailed;
      *delivered += take;
    }
    if (fault) return ReadOutcome::kStopped;
    sector += n;
  }
  return ReadOutcome::kWhole;
}

}  // namespace

uint64_t CBaseFile::Length(uint32_t sectorSize) const {
  return (m_endSector - m_startSector) * sectorSize + m_tailBytes;
}

const uint8_t* CBaseFile::ReadData(uint32_t* size) {
  if (size) *size = 0;
  if (!g_volumeAccess) return nullptr;
  uint64_t want = std::min(Length(g_volumeAccess->GetSectorSize()), uint64_t{kPreviewCap});
  g_previewBuffer.clear();
  g_previewBuffer.reserve(static_cast<size_t>(want));
  uint64_t got = 0;
  ReadOutcome r = ReadCarvedBytes(
      *g_volumeAccess, m_startSector, want,
      [](const uint8_t* p, size_t n) {
        g_previewBuffer.insert(g_previewBuffer.end(), p, p + n);
        return true;
      },
      &got);
  if (r != ReadOutcome::kWhole) return nullptr;
  if (size) *size = static_cast<uint32_t>(got);
  // A non-null pointer even for an empty file.
  if (g_previewBuffer.empty()) g_previewBuffer.reserve(1);
  return g_previewBuffer.data();
}

WriteReport CBaseFile::WriteTo(const std::string& path) {
  WriteReport report;
  if (!g_volumeAccess) {
    report.status = WriteReport::kUnreadable;
    return report;
  }
  report.expected = Length(g_volumeAccess->GetSectorSize());
  OutputFile out;
  bool created = false;
  bool targetFailed = false;
  auto sink = [&](const uint8_t* p, size_t n) {
    // The file is made only once there is something to put in it.
    if (!created) {
      if (!out.Create(path)) return false;
      created = true;
    }
    if (!out.Write(p, n)) {
      targetFailed = true;
      return false;
    }
    return true;
  };
  uint64_t delivered = 0;
  ReadOutcome r = ReadCarvedBytes(*g_volumeAccess, m_startSector, report.expected, sink, &delivered);
  if (r == ReadOutcome::kWhole && !created) {
    // An empty carved file: nothing to read, still a file.
    if (!out.Create(path)) {
      report.status = WriteReport::kNotCreated;
      report.error = out.Error();
      return report;
    }
    created = true;
  }
  bool closed = created ? out.Close() : true;
  report.written = out.Written();
  if (r == ReadOutcome::kSinkFailed) {
    report.status = targetFailed ? WriteReport::kTargetFailed : WriteReport::kNotCreated;
    report.error = out.Error();
    return report;
  }
  if (!closed) {
    report.status = WriteReport::kTargetFailed;
    report.error = out.Error();
    return report;
  }
  if (r == ReadOutcome::kStopped) {
    report.status = created ? WriteReport::kPartial : WriteReport::kUnreadable;
    return report;
  }
  report.status = m_damaged ? WriteReport::kDamaged : WriteReport::kOk;
  return report;
}

}  // namespace tavrin
