// Databases: SQLite, whose header gives page size and page count.

#include "carve/recognisers.h"
#include "carve/recognisers_walk.h"

namespace tavrin {

std::shared_ptr<CBaseFile> StartSqlite(ByteSpan data, uint64_t sector, uint32_t) {
  if (!BytesEqual(data, 0, "SQLite format 3\0", 16) || data.size() < 100) return nullptr;
  uint32_t page = Be16Or(data, 16);
  if (page == 1) page = 65536;
  if (page < 512 || (page & (page - 1)) != 0) return nullptr;
  if (data[21] != 64 || data[22] != 32 || data[23] != 32) return nullptr;
  // The page count is only kept by writers that also set the version-valid
  // number to the change counter.
  const uint32_t pages = Be32Or(data, 28);
  if (pages == 0 || Be32Or(data, 92) != Be32Or(data, 24)) return nullptr;
  return std::make_shared<CSizedFile>(sector, kKindSqlite, uint64_t{page} * pages);
}

}  // namespace tavrin
