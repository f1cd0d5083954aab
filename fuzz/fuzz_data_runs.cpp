// Run lists: the first byte picks the VCN limit, the rest is the list.
#include "ntfs/attribute.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint64_t maxVcn = data[0] == 0xFF ? UINT64_MAX : (uint64_t(1) << (data[0] % 64)) - 1;
  std::vector<tagDataRun_Entry> runs;
  DecodeDataRuns(ByteSpan(data + 1, size - 1), maxVcn, &runs);
  uint64_t vcn = 0;
  for (const auto& r : runs) {
    // The decoder promises one gap-free row of VCNs within the limit.
    if (r.firstVcn != vcn || r.lastVcn < r.firstVcn || r.lastVcn > maxVcn ||
        r.lastVcn - r.firstVcn + 1 != r.clusterCount || (r.lcn < 0 && r.lcn != -1))
      __builtin_trap();
    vcn = r.lastVcn + 1;
  }
  return 0;
}
