// Disk-image containers: E01/Ex01 (libewf), qcow2 (libqcow), VHD/VHDX
// (libvhdi) and VMDK (libvmdk) opened read-only as the bytes of the disk they
// hold, through the same ByteSource interface as a raw image.
#pragma once

#include <string>

#include "platform/byte_source.h"

namespace tavrin {

enum class ContainerKind { kRaw, kEwf, kQcow, kVhdi, kVmdk };

// "raw", "E01", "qcow2", "VHD", "VMDK": for messages and listings.
const char* ContainerName(ContainerKind kind);

// The container format of a file by the libraries' own signature checks;
// kRaw for anything else (also for a block device or an unreadable path).
ContainerKind DetectContainer(const std::string& path);

// When the media's first bytes are a compressed stream (a disk image packed
// with gzip, xz, bzip2 or zstd), what the user should do first: "unpack it
// first: gunzip -k NAME"; empty otherwise. The packed bytes hold no volume.
std::string CompressedImageAdvice(ByteSource& media, const std::string& path);

// Opens the media a container holds. For kRaw this is the file itself. E01
// segments are found beside the first one. Returns null and a message naming
// the file and the library's reason when the container is damaged, truncated,
// encrypted or needs a parent image. A container that claims more bytes
// than its own tables can map is read only as far as they map, and
// *warning (when given) says so.
VolumeHandle OpenImage(const std::string& path, ContainerKind kind, std::string* error,
                       std::string* warning = nullptr);

}  // namespace tavrin
