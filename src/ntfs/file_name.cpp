/*
 * Reads $FILE_NAME values from a record's own attribute and from directory index entries, and
 * turns a resident index root into a list of entries. Each view keeps its span, and sets a name
 * length only when the whole UTF-16 name fits, so Name needs no further check.
 */
#include "ntfs/file_name.h"

#include "ntfs/layout.h"
#include "platform/text.h"

namespace tavrin {

using namespace ntfs;

void CFileName::SetFileName(ByteSpan value) {
  m_fileNameValue = value;
  m_nameLength = 0;
  if (value.size() < kFnName) return;
  int n = value[kFnNameLength];
  // n is one byte, so at most 255 characters; for example, n = 10 needs kFnName + 20 bytes.
  if (kFnName + 2u * n <= value.size()) m_nameLength = n;
}

std::string CFileName::Name() const {
  if (m_nameLength <= 0) return {};
  return Utf16LeToUtf8(m_fileNameValue.subspan(kFnName, 2u * m_nameLength));
}

CAttr_FileName::CAttr_FileName(ByteSpan header, CFileRecord* record) : CAttrResident(header, record) {
  SetFileName(m_value);
}

CIndexEntry::CIndexEntry(ByteSpan entry) : m_entry(entry) {
  uint16_t streamLength = Le16Or(entry, kIeStreamLength);
  // A zero stream length or a key outside the entry leaves the name length at 0.
  if (streamLength != 0 && InBounds(entry, kIeStream, streamLength)) SetFileName(entry.subspan(kIeStream, streamLength));
}

CAttr_IndexRoot::CAttr_IndexRoot(ByteSpan header, CFileRecord* record) : CAttrResident(header, record) {
  m_indexRoot = m_value;
  // Only indexes keyed by file name are walked; any other index leaves the list empty.
  if (Le32Or(m_value, kIrIndexedType) != kTypeFileName) return;
  uint64_t first = Le32Or(m_value, kIrHeader + kIrFirstEntry);
  uint64_t total = Le32Or(m_value, kIrHeader + kIrTotalSize);
  uint64_t pos = kIrHeader + first;
  uint64_t sum = 0;
  // Every entry must lie inside the value and have a length, so the walk
  // ends within value-length steps.
  while (InBounds(m_value, pos, kIeStream)) {
    uint16_t len = Le16Or(m_value, pos + kIeLength);
    if (len < kIeStream || !InBounds(m_value, pos, len)) break;
    sum += len;
    // The walk stops once the entry lengths together pass the header's total size.
    if (total < sum) break;
    ByteSpan entry = m_value.subspan(pos, len);
    Append(std::make_unique<CIndexEntry>(entry));
    // The entry flagged as last is still appended before the walk ends.
    if (Le32Or(entry, kIeFlags) & kIeFlagLast) break;
    pos += len;
  }
}

}  // namespace tavrin
