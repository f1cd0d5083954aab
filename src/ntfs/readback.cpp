/*
 * Reads a deleted NTFS file back. Prepare rereads its record straight from the volume, refuses a
 * record that now holds another file, and keeps the record's unnamed data attribute. Read copies
 * bytes through that attribute, and Finish drops the attribute and the record. Read answers 0
 * until a Prepare has succeeded, and again after Finish.
 */
#include "ntfs/readback.h"

#include <algorithm>
#include <vector>

#include "ntfs/layout.h"
#include "ntfs/ntfs_volume.h"

namespace tavrin {

using namespace ntfs;

NtfsFileData::NtfsFileData(CNTFSVolume* volume, uint64_t record, uint16_t sequence)
    : m_volume(volume), m_record(record), m_sequence(sequence) {}

NtfsFileData::~NtfsFileData() = default;

FileData::Open NtfsFileData::Prepare(uint64_t* size) {
  *size = 0;
  m_data = nullptr;
  if (!m_rec) {
    m_rec = std::make_unique<CFileRecord>(m_volume);
    m_rec->m_bypassWindow = true;
  }
  if (!m_rec->ReadRecord(m_record)) return Open::kUnreadable;
  if ((m_rec->Flags() & kRecFlagInUse) || m_rec->SequenceNumber() != m_sequence) return Open::kReused;
  // Only data attributes are gathered, which is all FindDataAttribute needs.
  m_rec->m_attrMask = kMaskData;
  if (!m_rec->ParseAttributes()) return Open::kUnreadable;
  m_data = m_rec->FindDataAttribute();
  if (!m_data) return Open::kUnreadable;
  m_size = m_data->GetDataSize();
  *size = m_size;
  return Open::kOk;
}

size_t NtfsFileData::Read(uint64_t offset, uint8_t* buf, size_t n) {
  if (!m_data || offset >= m_size) return 0;
  // Clamp to the bytes left: size 1000, offset 900 and n 4096 give n 100.
  n = static_cast<size_t>(std::min<uint64_t>(n, m_size - offset));
  size_t done = 0;
  while (done < n) {
    uint32_t want = static_cast<uint32_t>(std::min<size_t>(kChunkSize, n - done));
    uint32_t got = 0;
    if (m_data->ReadAttrData(offset + done, buf + done, want, &got) && got == want) {
      done += want;
      continue;
    }
    // Something in this chunk cannot be read: take what can be, a cluster at
    // a time, up to the bad spot.
    const uint32_t step = std::max<uint32_t>(m_data->m_clusterSize, 512);
    for (uint32_t at = 0; at < want;) {
      uint32_t piece = std::min(step, want - at), part = 0;
      if (!m_data->ReadAttrData(offset + done + at, buf + done + at, piece, &part) || part != piece)
        return done + at;
      at += piece;
    }
    done += want;
  }
  return done;
}

void NtfsFileData::Finish() {
  m_data = nullptr;
  m_rec.reset();
}

}  // namespace tavrin
