/*
 * Reads a deleted NTFS file's bytes back from the volume. Prepare rereads the record through a
 * record object of its own, checks that the slot still holds the same deleted file, and picks the
 * data attribute. Read, NextData and StoredBytes then work through that attribute until Finish
 * drops it. Read goes in 1 MiB pieces and, when a piece fails, steps by clusters to return the
 * bytes before the first bad spot.
 */
#include "ntfs/ntfs_file_data.h"

#include <algorithm>

#include "ntfs/layout.h"

namespace tavrin {

using namespace ntfs;

namespace {
// Reads go to the attribute in pieces of this size (its reads take 32-bit lengths).
constexpr uint64_t kPiece = 1u << 20;
}  // namespace

NtfsFileData::NtfsFileData(std::shared_ptr<CNTFSVolume> volume, uint64_t recordNumber, uint16_t sequence)
    : m_recordNumber(recordNumber), m_sequence(sequence), m_volume(std::move(volume)) {}

// An aliasing shared_ptr with an empty owner points at the volume but never deletes it, so the
// caller keeps ownership.
NtfsFileData::NtfsFileData(CNTFSVolume* volume, uint64_t recordNumber, uint16_t sequence)
    : NtfsFileData(std::shared_ptr<CNTFSVolume>(std::shared_ptr<void>(), volume), recordNumber, sequence) {}

NtfsFileData::NtfsFileData(CNTFSVolume* volume, uint64_t recordNumber, uint16_t sequence, std::u16string stream)
    : NtfsFileData(volume, recordNumber, sequence) {
  m_stream = std::move(stream);
}

FileData::Open NtfsFileData::Prepare(uint64_t* size) {
  // Cleared first, so after a failed Prepare, Read returns 0.
  m_data = nullptr;
  m_size = 0;
  *size = 0;
  if (!m_volume || !m_volume->m_isNtfs) return Open::kUnreadable;
  if (!m_record) {
    m_record = std::make_unique<CFileRecord>(m_volume.get());
    // Records from 16 on are read straight through the MFT's runs rather than the volume's shared
    // window, and the $MFTMirr fallback is skipped.
    m_record->m_bypassWindow = true;
  }
  if (Open o = LoadRecord(*m_record); o != Open::kOk) return o;
  // Set before the parse, which gathers only the types in the mask.
  m_record->m_attrMask = m_attrMask;
  if (!m_record->ParseAttributes()) return Open::kUnreadable;
  CAttrBase* d = m_record->FindDataAttribute(m_stream);
  if (!d) return Open::kUnreadable;
  // A non-resident stream flagged encrypted is refused even when the parse let the record through.
  if (auto* nr = dynamic_cast<CAttrNonResident*>(d); nr && nr->IsEncrypted()) return Open::kUnreadable;
  m_data = d;
  m_size = d->GetDataSize();
  *size = m_size;
  return Open::kOk;
}

FileData::Open NtfsFileData::LoadRecord(CFileRecord& record) {
  if (!record.ReadRecord(m_recordNumber)) return Open::kUnreadable;
  // Example: listed with sequence 5, now 6, means another file took the slot, so kReused.
  if ((record.Flags() & kRecFlagInUse) || record.SequenceNumber() != m_sequence) return Open::kReused;
  return Open::kOk;
}

void NtfsFileData::Finish() {
  m_data = nullptr;
  m_record.reset();
}

bool NtfsFileData::ReadWhole(uint64_t offset, uint8_t* buf, uint64_t n) {
  uint32_t got = 0;
  return m_data->ReadAttrData(offset, buf, static_cast<uint32_t>(n), &got) && got == n;
}

size_t NtfsFileData::Read(uint64_t offset, uint8_t* buf, size_t n) {
  if (!m_data || offset >= m_size) return 0;
  // Example: size 1000, offset 900, n 4096 gives n = 100.
  n = static_cast<size_t>(std::min<uint64_t>(n, m_size - offset));
  size_t done = 0;
  while (done < n) {
    uint64_t piece = std::min<uint64_t>(kPiece, n - done);
    if (ReadWhole(offset + done, buf + done, piece)) {
      done += piece;
      continue;
    }
    // Something in this piece cannot be read: find the first bad spot in
    // steps of a cluster (a compression unit is read whole or not at all,
    // so the same steps find its start), and count every byte before it.
    const uint64_t step = std::max<uint32_t>(m_volume->m_clusterSize, 512);
    uint64_t at = offset + done, end = at + piece;
    while (at < end) {
      // Example: step 4096, at 5000 gives next = 8192, the next cluster boundary.
      uint64_t next = std::min(end, (at / step + 1) * step);
      if (!ReadWhole(at, buf + (at - offset), next - at)) break;
      at = next;
    }
    return static_cast<size_t>(at - offset);
  }
  return done;
}

uint64_t NtfsFileData::NextData(uint64_t offset) {
  auto* nr = dynamic_cast<CAttrNonResident*>(m_data);
  // A compressed stream's sparse runs stand for zeros inside units: read.
  if (!nr || nr->IsCompressed() || offset >= m_size) return offset;
  // Everything past the initialized size reads as zeros, so the hole runs to the end.
  if (offset >= nr->GetInitializedSize()) return m_size;
  const uint64_t cs = m_volume->m_clusterSize;
  if (cs == 0) return offset;
  size_t i = nr->RunOf(offset / cs);
  if (i >= nr->m_runs.size() || nr->m_runs[i].lcn != -1) return offset;
  uint64_t last = nr->m_runs[i].lastVcn;
  while (i + 1 < nr->m_runs.size() && nr->m_runs[i + 1].lcn == -1) last = nr->m_runs[++i].lastVcn;
  // Example: cluster 4096, size 10000, sparse through VCN 1 gives 8192; sparse through VCN 2 or
  // later gives the size.
  return last >= m_size / cs ? m_size : std::min(m_size, (last + 1) * cs);
}

uint64_t NtfsFileData::StoredBytes(uint64_t size) {
  auto* nr = dynamic_cast<CAttrNonResident*>(m_data);
  if (!nr || nr->IsCompressed()) return size;
  const uint64_t cs = m_volume->m_clusterSize;
  const uint64_t end = std::min(size, nr->GetInitializedSize());
  uint64_t stored = 0;
  for (const tagDataRun_Entry& r : nr->m_runs) {
    if (r.lcn == -1 || r.lastVcn < r.firstVcn) continue;
    if (r.firstVcn >= (end + cs - 1) / cs) break;
    const uint64_t from = r.firstVcn * cs;
    // Guards against (lastVcn + 1) * cs overflowing by taking end instead.
    const uint64_t to = std::min(end, r.lastVcn >= UINT64_MAX / cs - 1 ? end : (r.lastVcn + 1) * cs);
    if (to > from) stored += to - from;
  }
  return stored;
}

}  // namespace tavrin
