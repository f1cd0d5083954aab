// Offsets of the NTFS structures this engine reads, in one place, so that a
// reader of ntfs/ sees the format. See FORMAT.md beside this file.
#pragma once

#include <cstdint>

namespace tavrin::ntfs {

// Boot sector.
constexpr uint32_t kBootOemId = 0x03;          // 8 bytes, "NTFS    "
constexpr uint32_t kBootBytesPerSector = 0x0B;  // 2
constexpr uint32_t kBootSectorsPerCluster = 0x0D;  // 1
constexpr uint32_t kBootTotalSectors = 0x28;    // 8
constexpr uint32_t kBootMftCluster = 0x30;      // 8
constexpr uint32_t kBootMirrorCluster = 0x38;   // 8: $MFTMirr, a copy of the first records
constexpr uint64_t kMirroredRecords = 4;        // records $MFTMirr holds at least
constexpr uint32_t kBootClustersPerRecord = 0x40;  // 1, signed
constexpr uint32_t kBootClustersPerIndex = 0x44;   // 1, signed

// File record header.
constexpr uint32_t kRecSignature = 0x00;  // "FILE"
constexpr uint32_t kRecUsaOffset = 0x04;  // 2
constexpr uint32_t kRecSequence = 0x10;   // 2
constexpr uint32_t kRecFirstAttr = 0x14;  // 2
constexpr uint32_t kRecBaseRecord = 0x20;  // 8: non-zero in extension records
constexpr uint32_t kRecFlags = 0x16;      // 2
constexpr uint16_t kRecFlagInUse = 0x0001;
constexpr uint16_t kRecFlagDirectory = 0x0002;
constexpr uint32_t kRecHeaderMin = 0x30;  // smallest record that can hold a header
constexpr uint32_t kFixupStride = 512;    // one update sequence value per 512 bytes

// Attribute header.
constexpr uint32_t kAttrType = 0x00;
constexpr uint32_t kAttrLength = 0x04;
constexpr uint32_t kAttrNonResident = 0x08;
constexpr uint32_t kAttrNameLength = 0x09;
constexpr uint32_t kAttrValueLength = 0x10;  // resident, 4
constexpr uint32_t kAttrValueOffset = 0x14;  // resident, 2
constexpr uint32_t kAttrResidentHeader = 0x18;
constexpr uint32_t kAttrFirstVcn = 0x10;   // non-resident, 8
constexpr uint32_t kAttrLastVcn = 0x18;    // 8
constexpr uint32_t kAttrRunsOffset = 0x20;  // 2
constexpr uint32_t kAttrAllocSize = 0x28;  // 8
constexpr uint32_t kAttrDataSize = 0x30;   // 8
constexpr uint32_t kAttrInitSize = 0x38;   // 8: valid data length
constexpr uint32_t kAttrFlags = 0x0C;      // 2
constexpr uint16_t kAttrFlagCompressed = 0x00FF;
constexpr uint16_t kAttrFlagEncrypted = 0x4000;
constexpr uint32_t kAttrUnitShift = 0x22;  // 2: log2 of clusters per compression unit
constexpr uint32_t kLznt1UnitShift = 4;    // 16 clusters, the only unit NTFS writes
constexpr uint64_t kMaxUnitBytes = 1u << 20;  // 16 clusters of 64 KiB
constexpr uint32_t kAttrNonResidentHeader = 0x40;
constexpr uint32_t kAttrEnd = 0xFFFFFFFF;

// Attribute types.
constexpr uint32_t kTypeStdInfo = 0x10;
constexpr uint32_t kTypeAttrList = 0x20;
constexpr uint32_t kTypeFileName = 0x30;
constexpr uint32_t kTypeVolName = 0x60;
constexpr uint32_t kTypeVolInfo = 0x70;
constexpr uint32_t kTypeData = 0x80;
constexpr uint32_t kTypeIndexRoot = 0x90;
constexpr uint32_t kTypeIndexAlloc = 0xA0;
constexpr uint32_t kTypeBitmap = 0xB0;

// $STANDARD_INFORMATION value.
constexpr uint32_t kSiModified = 0x08;
constexpr uint32_t kSiFlags = 0x20;
constexpr uint32_t kFlagCompressed = 0x800;
constexpr uint32_t kFlagEncrypted = 0x4000;

// $FILE_NAME value.
constexpr uint32_t kFnParentRef = 0x00;
constexpr uint32_t kFnDataSize = 0x30;
constexpr uint32_t kFnNameLength = 0x40;
constexpr uint32_t kFnNameSpace = 0x41;
constexpr uint32_t kFnName = 0x42;
constexpr uint8_t kNameSpaceDos = 2;

// $ATTRIBUTE_LIST entry.
constexpr uint32_t kAlType = 0x00;
constexpr uint32_t kAlLength = 0x04;
constexpr uint32_t kAlRecordLow = 0x10;   // 4
constexpr uint32_t kAlRecordHigh = 0x14;  // 2
constexpr uint32_t kAlEntrySize = 26;
// An attribute list NTFS writes stays below 256 KiB; a larger one is damaged or
// crafted, and reading more of it would only cost memory and time.
constexpr uint32_t kAlMaxBytes = 256 * 1024;
constexpr uint32_t kAlMaxRecords = 4096;          // distinct extension records
constexpr uint64_t kAlMaxRecordBytes = 16u << 20;  // their bytes held at once

// $INDEX_ROOT value and index entries.
constexpr uint32_t kIrIndexedType = 0x00;
constexpr uint32_t kIrHeader = 0x10;
constexpr uint32_t kIrFirstEntry = 0x10;  // from kIrHeader
constexpr uint32_t kIrTotalSize = 0x14;   // from kIrHeader
constexpr uint32_t kIeLength = 0x08;
constexpr uint32_t kIeStreamLength = 0x0A;
constexpr uint32_t kIeFlags = 0x0C;
constexpr uint32_t kIeStream = 0x10;
constexpr uint32_t kIeFlagLast = 0x02;

// Well-known records.
constexpr uint64_t kMftRecord = 0;
constexpr uint64_t kVolumeRecord = 3;
constexpr uint64_t kRootRecord = 5;
constexpr uint64_t kBitmapRecord = 6;
constexpr uint64_t kFirstUserRecord = 16;

// Attribute masks.
constexpr uint32_t kMaskVolume = 0x63;
constexpr uint32_t kMaskData = 0x83;
constexpr uint32_t kMaskScan = 0x87;

constexpr uint32_t kMftWindowSize = 0x1000000;  // 16 MiB
constexpr uint32_t kChunkSize = 65536;

}  // namespace tavrin::ntfs
