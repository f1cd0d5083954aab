/*
 * Reads back the file of an NTFS record found outside the MFT now. LoadRecord rereads the record
 * at the volume position where it was found and reports kReused unless the bytes still form that
 * same record. Prepare adds one rule to the base preparation: when the clusters are not on the
 * source, a file with non-resident data opens as unreadable.
 */
#include "lost/old_ntfs_file_data.h"

#include "ntfs/layout.h"

namespace tavrin {

OldNtfsFileData::OldNtfsFileData(std::shared_ptr<CNTFSVolume> geometry, const OldNtfsRecord& record, bool dataOnSource)
    : NtfsFileData(std::move(geometry), record.number, record.sequence),
      m_position(record.position),
      m_recordSize(record.recordSize),
      m_dataOnSource(dataOnSource) {
  // The attribute list is followed only to extension records found where
  // they lie; the MFT it would look them up in is gone.
  m_attrMask = Volume() && Volume()->m_recordPlaces ? 0x87 : 0x85;
}

FileData::Open OldNtfsFileData::LoadRecord(CFileRecord& record) {
  // Cleared first, so any early return leaves the record marked as holding nothing.
  record.m_hasRecord = false;
  record.m_record.resize(m_recordSize);
  CNTFSVolume* v = Volume();
  if (!v->m_hVolume || !v->m_hVolume->ReadExact(m_position, record.m_record.data(), m_recordSize))
    return Open::kUnreadable;
  // A different declared size or a failed update sequence means the record is gone from this
  // place.
  if (OldNtfsRecords::DeclaredSize(record.m_record) != m_recordSize ||
      ApplyUpdateSequence(record.m_record.data(), m_recordSize) != RecordRead::kOk)
    return Open::kReused;
  record.m_hasRecord = true;
  record.m_readStatus = RecordRead::kOk;
  record.m_recordNumber = m_recordNumber;
  // The record number at 0x2C and the sequence must both still match, or the record now serves
  // another file.
  if (Le32Or(record.Bytes(), 0x2C) != m_recordNumber || record.SequenceNumber() != m_sequence) return Open::kReused;
  return Open::kOk;
}

FileData::Open OldNtfsFileData::Prepare(uint64_t* size) {
  Open o = NtfsFileData::Prepare(size);
  // Non-resident data has no clusters to read here, so the file reports size 0 and unreadable.
  if (o == Open::kOk && !m_dataOnSource && DataAttribute() && DataAttribute()->m_header[ntfs::kAttrNonResident]) {
    Finish();
    *size = 0;
    return Open::kUnreadable;
  }
  return o;
}

}  // namespace tavrin
