// Views of $FILE_NAME values: the attribute in a file's own record and the key
// of a directory index entry.
#pragma once

#include <cstdint>
#include <string>

#include "ntfs/attribute.h"

namespace tavrin {

class CFileName {
 public:
  virtual ~CFileName() = default;
  // Reads the name length from the viewed value; 0 when there is no value or
  // the name does not fit inside it.
  void SetFileName(ByteSpan value);

  uint64_t ParentRef() const { return Le64Or(m_fileNameValue, 0x00); }
  uint64_t DataSize() const { return Le64Or(m_fileNameValue, 0x30); }
  uint8_t NameSpace() const { return U8Or(m_fileNameValue, 0x41); }
  std::string Name() const;  // UTF-8

  ByteSpan m_fileNameValue;
  int m_nameLength = 0;
};

class CAttr_FileName : public CAttrResident, public CFileName {
 public:
  CAttr_FileName(ByteSpan header, CFileRecord* record);
};

class CIndexEntry : public CFileName {
 public:
  explicit CIndexEntry(ByteSpan entry);
  uint64_t Reference() const { return Le64Or(m_entry, 0); }
  ByteSpan m_entry;
};

class CAttr_IndexRoot : public CAttrResident, public CSList<CIndexEntry> {
 public:
  CAttr_IndexRoot(ByteSpan header, CFileRecord* record);
  ByteSpan m_indexRoot;
};

}  // namespace tavrin
