// Reading an NTFS deleted file back: the record is read again through the
// record object the scan left behind, and its unnamed data stream copied in
// 64 KiB chunks. A record that has been reused since the scan (now in use, or
// its sequence number changed) holds another file: nothing is handed over.
#include <algorithm>
#include <vector>

#include "app/scan_state.h"
#include "entries/del_file.h"
#include "ntfs/layout.h"
#include "ntfs/ntfs_volume.h"
#include "platform/output_file.h"

namespace tavrin {

using namespace ntfs;

namespace {

enum class Open { kOk, kUnreadable, kReused };

Open OpenStream(uint32_t recordNumber, uint16_t sequence, CAttrBase** data) {
  CFileRecord* rec = g_recoveryRecord;
  if (!rec || !rec->ReadRecord(recordNumber)) return Open::kUnreadable;
  if ((rec->Flags() & kRecFlagInUse) || rec->SequenceNumber() != sequence) return Open::kReused;
  rec->m_attrMask = kMaskData;
  if (!rec->ParseAttributes()) return Open::kUnreadable;
  *data = rec->FindDataAttribute();
  return *data ? Open::kOk : Open::kUnreadable;
}

// Feeds the stream to sink chunk by chunk up to limit; false when a read
// stopped early.
template <typename Sink>
bool ChunkedRead(CAttrBase* d, uint64_t limit, std::vector<uint8_t>& chunk, Sink sink) {
  for (uint64_t offset = 0; offset < limit; offset += kChunkSize) {
    uint32_t actual = 0;
    uint64_t missing = limit - offset;
    if (!d->ReadAttrData(offset, chunk.data(), kChunkSize, &actual) || (actual != kChunkSize && actual != missing)) {
      // Something in this chunk cannot be read: hand over what can be, one
      // cluster at a time up to the bad spot, so a partial file keeps every
      // byte before it.
      const uint64_t step = std::max<uint32_t>(d->m_clusterSize, 512);
      const uint64_t end = offset + std::min<uint64_t>(kChunkSize, missing);
      for (uint64_t at = offset; at < end; at += step) {
        uint32_t want = static_cast<uint32_t>(std::min(step, end - at)), got = 0;
        if (!d->ReadAttrData(at, chunk.data(), want, &got) || got != want || !sink(chunk.data(), got)) break;
      }
      return false;
    }
    if (!sink(chunk.data(), std::min<uint64_t>(actual, missing))) return false;
  }
  return true;
}

}  // namespace

WriteReport CDelFile::WriteTo(const std::string& path) {
  WriteReport report;
  CAttrBase* d = nullptr;
  switch (OpenStream(m_recordNumber, m_sequence, &d)) {
    case Open::kUnreadable: report.status = WriteReport::kUnreadable; return report;
    case Open::kReused: report.status = WriteReport::kReused; return report;
    case Open::kOk: break;
  }
  uint64_t size = d->GetDataSize();
  report.expected = size;
  OutputFile out;
  if (!out.Create(path)) {
    report.status = WriteReport::kNotCreated;
    report.error = out.Error();
    return report;
  }
  std::vector<uint8_t> chunk(kChunkSize);
  bool targetFailed = false;
  bool complete = ChunkedRead(d, size, chunk, [&](const uint8_t* p, uint64_t n) {
    if (out.Write(p, n)) return true;
    targetFailed = true;
    return false;
  });
  out.Close();
  report.written = out.Written();
  report.error = out.Error();
  if (targetFailed || out.Error())
    report.status = WriteReport::kTargetFailed;
  else if (!complete)
    report.status = WriteReport::kPartial;
  return report;
}

const uint8_t* CDelFile::ReadData(uint32_t* size) {
  static const uint8_t kEmpty = 0;
  *size = 0;
  CAttrBase* d = nullptr;
  if (OpenStream(m_recordNumber, m_sequence, &d) != Open::kOk) return nullptr;
  uint64_t n = std::min<uint64_t>(d->GetDataSize(), kPreviewCap);
  // Zeroed first, so a read that stops early leaves no stale bytes behind.
  g_previewBuffer.assign(n, 0);
  *size = static_cast<uint32_t>(n);
  std::vector<uint8_t> chunk(kChunkSize);
  uint64_t pos = 0;
  ChunkedRead(d, n, chunk, [&](const uint8_t* p, uint64_t len) {
    std::copy(p, p + len, g_previewBuffer.begin() + static_cast<ptrdiff_t>(pos));
    pos += len;
    return true;
  });
  return n ? g_previewBuffer.data() : &kEmpty;
}

}  // namespace tavrin
