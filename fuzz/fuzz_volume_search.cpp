// A disk image without a trusted table: the partition table reader (both GPT
// copies compared), the volume search (quick and deep) and the backup boot
// sector lookup. Every volume found must lie inside the disk.
#include "fuzz_common.h"
#include "platform/partitions.h"
#include "platform/partitions_search.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 512 || size > (8u << 20)) return 0;
  auto disk = fuzz::SourceOf(data, size);
  for (bool deep : {false, true}) {
    VolumeSearchOptions options;
    options.deep = deep;
    for (const FoundVolume& v : SearchVolumes(*disk, options))
      if (v.start > size || v.size > size - v.start) __builtin_trap();
  }
  uint64_t at = 0;
  if (auto f = FindBackupBootSector(*disk, &at))
    if (at >= size || f->volumeBytes > size) __builtin_trap();
  PartitionTable table;
  std::string error;
  ReadPartitionTable(disk, &table, &error);
  return 0;
}
