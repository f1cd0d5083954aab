// Which live file or folder holds a cluster: asked for the first reused
// cluster of each partly or wholly overwritten deleted file, so that the
// file that took its place can be named, as NTFS names it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tavrin {

class CFAT32VolumeAccess;

// For each of clusters (any order, repeats allowed) held by a live file or
// folder, its path as the volume names it ("\\Docs\\new.pdf"; the root
// folder is "\\"). Clusters no live entry reaches are left out. The FAT is
// walked once to find the chain each cluster lies on (two bits of memory a
// cluster), then the live folders are read until every chain is named.
std::map<uint32_t, std::string> FatLiveOwners(CFAT32VolumeAccess& fat, std::vector<uint32_t> clusters);

}  // namespace tavrin
