// The scan file reader: the input is a scan file. What loads is listed as a
// tree, then bound to a small volume of zeros (the descriptions' runs are
// checked against it) and a few files are read back: nothing may be read
// outside the volume, and no count in the file may take memory it does not
// back with bytes.
#include "app/scan_file.h"
#include "app/scan_file_bind.h"
#include "fuzz_common.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LoadedScan loaded;
  std::string error;
  if (!LoadScanBytes(data, size, "fuzz", &loaded, nullptr, &error)) return 0;
  fuzz::BuildTree(*loaded.scan);
  auto volume = std::make_shared<MemoryByteSource>(std::vector<uint8_t>(1 << 20));
  if (!BindFiles(*loaded.recipes->binding, volume, loaded.scan->Results(), &error)) return 0;
  int previews = 0;
  for (const FoundFile& f : loaded.scan->Files())
    if (f.data && previews++ < 8) fuzz::ReadBack(*f.data);
  return 0;
}
