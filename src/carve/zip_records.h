// The records of a ZIP archive (and of the Office Open XML packages built
// on it): signatures, fixed sizes and field offsets, for the carving walk
// and the CRC check alike.
#pragma once

#include <cstdint>

namespace tavrin {

inline constexpr uint32_t kZipLocal = 0x04034B50;       // PK 03 04
inline constexpr uint32_t kZipCentral = 0x02014B50;     // PK 01 02
inline constexpr uint32_t kZipDescriptor = 0x08074B50;  // PK 07 08
inline constexpr uint32_t kZipEnd = 0x06054B50;         // PK 05 06
inline constexpr uint32_t kZip64End = 0x06064B50;       // PK 06 06
inline constexpr uint32_t kZip64Locator = 0x07064B50;   // PK 06 07
inline constexpr uint64_t kZipLocalFixed = 30;
inline constexpr uint64_t kZipDescriptorSize = 16;
inline constexpr uint64_t kZipCentralFixed = 46;
inline constexpr uint64_t kZipEndFixed = 22;
inline constexpr uint64_t kZipCentralNameLength = 28;  // offsets within a central record
inline constexpr uint64_t kZipCentralExtraLength = 30;
inline constexpr uint64_t kZipCentralCommentLength = 32;
inline constexpr uint64_t kZipLocalCompressedSize = 18;  // offsets within a local header
inline constexpr uint64_t kZipLocalNameLength = 26;
inline constexpr uint64_t kZipLocalExtraLength = 28;
inline constexpr uint64_t kZipEndCommentLength = 20;

}  // namespace tavrin
