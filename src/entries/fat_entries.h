// The tree of FAT32 entries found by a scan: folders with their subfolders and
// files, the root, and lost folders rebuilt from directory clusters met in
// free space. Objects are owned by the shared scan state (KeepAlive); folders
// refer to their children by plain pointers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "entries/del_file.h"

namespace tavrin {

using DirEntryImage = std::array<uint8_t, 32>;

class CEntry {
 public:
  CEntry() { m_dirEntry.fill(0); }
  CEntry(const DirEntryImage& image, std::vector<uint8_t> longNameSlots, uint8_t inDeletedFolder);
  virtual ~CEntry() = default;

  // Names are UTF-8 here. The short name is the 8.3 image as stored (padding
  // kept, "#" for the deleted marker, bytes in the ANSI code page).
  virtual std::string GetShortName() const;
  // Empty when the entry has no long-name slots.
  virtual std::string GetLongName() const;
  virtual uint32_t GetEntrySpan() const { return (m_longNameCount + 1u) * 32u; }
  virtual std::string GetName() const;

  uint32_t FileSize() const;
  uint16_t WriteDate() const;
  uint16_t WriteTime() const;
  uint32_t FirstClusterOfImage() const;

  DirEntryImage m_dirEntry;
  std::vector<uint8_t> m_longNameEntries;  // m_longNameCount × 32 bytes, in disk order
  uint16_t m_longNameCount = 0;
  uint8_t m_inDeletedFolder = 0;
};

class CFileEntry;

class CFolderEntry : public CEntry {
 public:
  CFolderEntry() = default;
  CFolderEntry(const DirEntryImage& image, std::vector<uint8_t> longNameSlots, uint32_t parentCluster,
               uint8_t inDeletedFolder);
  virtual uint32_t GetFirstCluster() const { return FirstClusterOfImage(); }
  // Reads the folder's directory data and adds its children; true when
  // something was kept.
  virtual bool Load();

  uint32_t m_parentCluster = 0;
  std::vector<CFolderEntry*> m_subfolders;
  std::vector<CFileEntry*> m_files;
  uint8_t m_hasDeletedContent = 0;
  uint32_t m_depth = 0;  // levels below the root, to bound recursion
};

class CRootFolder : public CFolderEntry {
 public:
  std::string GetName() const override { return "ROOT"; }
  uint32_t GetFirstCluster() const override;
};

// A lost folder: one directory cluster found by the signature scan.
class CRawFolder : public CFolderEntry {
 public:
  CRawFolder(const uint8_t* clusterData, uint64_t cluster);
  // A new number ("dir%d") at every call.
  std::string GetName() const override;
  uint32_t GetFirstCluster() const override { return static_cast<uint32_t>(m_cluster); }
  bool Load() override;

  const uint8_t* m_clusterData;  // valid only during the Load the scan calls at once
  uint64_t m_cluster;
};

class CFileEntry : public CDelFile, public CEntry {
 public:
  CFileEntry(const DirEntryImage& image, std::vector<uint8_t> longNameSlots, uint8_t inDeletedFolder);
  WriteReport WriteTo(const std::string& path) override;
  const uint8_t* ReadData(uint32_t* size) override;
  virtual uint32_t GetFirstCluster() const { return FirstClusterOfImage(); }
};

// Tests of directory data, shared by folder loading and the signature scan.
bool IsDotOrLabelEntry(const uint8_t* entry);
bool IsPlausibleEntry(const uint8_t* entry);
bool IsValidDeletedEntry(const uint8_t* entry);
// True when data (one cluster) looks like the first cluster of a FAT directory
// whose "." entry names cluster.
bool IsDirectoryCluster(const uint8_t* data, uint32_t clusterSize, uint64_t cluster);

}  // namespace tavrin
