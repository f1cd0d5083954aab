/*
 * Defines the preview buffer all file kinds share and a short English label for each write status.
 */
#include "entries/del_file.h"

namespace tavrin {

std::vector<uint8_t> g_previewBuffer;

const char* WriteStatusText(WriteReport::Status s) {
  switch (s) {
    case WriteReport::kOk: return "ok";
    case WriteReport::kNotCreated: return "not created";
    case WriteReport::kUnreadable: return "unreadable";
    case WriteReport::kPartial: return "partial";
    case WriteReport::kTargetFailed: return "target failed";
    case WriteReport::kReused: return "record reused";
    case WriteReport::kDamaged: return "damaged";
  }
  // Reached only for a value outside the enum.
  return "?";
}

}  // namespace tavrin
