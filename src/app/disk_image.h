// Copying a failing disk to a raw image once, so the recovery works from the
// copy: the readable areas first at full speed, the bad areas last sector by
// sector, with a map of what was copied (GNU ddrescue's map format) that lets
// a stopped copy go on where it stopped, with this program or with ddrescue.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/byte_source.h"
#include "platform/rescue_map.h"
#include "platform/target_guard.h"

namespace tavrin {

struct ImageCopyProgress {
  int pass = 1;             // 1: copying, 2: scraping the bad areas
  uint64_t size = 0;        // bytes of the source
  uint64_t copied = 0;      // bytes copied so far (also by earlier runs)
  uint64_t copiedNow = 0;   // bytes copied by this run
  uint64_t unreadable = 0;  // bytes that failed so far
  uint64_t areas = 0;       // stretches that failed so far
  double seconds = 0;       // time this run has taken
};

struct ImageCopyOptions {
  unsigned tries = 3;          // attempts per sector when the bad areas are scraped
  double areaSeconds = 2.0;    // time the first pass spends in one bad area
  uint64_t chunk = 1u << 20;   // bytes read at a time in the first pass
  double saveSeconds = 5.0;    // the map is saved at least this often
  std::function<bool()> stop;  // true: stop now (the map is saved)
  std::function<void(const ImageCopyProgress&)> progress;
};

enum class ImageCopyResult { kDone, kStopped, kFailed };

// Copies what the map says is still to do from source into the target file
// (same offsets) and updates the map; saveMap writes it out (false: it could
// not be, *error says why there). The source is only read. kDone when every
// pass ran to its end, whatever stayed unreadable (the map says what).
ImageCopyResult CopyToImage(ByteSource& source, int targetFd, RescueMap& map,
                            const std::function<bool(const RescueMap&, std::string*)>& saveMap,
                            const ImageCopyOptions& options, std::string* error);

// One copy as the command line and the window run it: the source opened
// read-only, the target and the map checked against the source (never on it,
// never through a link) and the map of an earlier run loaded.
struct ImageCopyFiles {
  ~ImageCopyFiles();
  // mapPath empty: the target's name + ".map". False with *error.
  bool Open(const std::string& source, const std::string& target, const std::string& mapPath, std::string* error);
  ImageCopyResult Copy(const ImageCopyOptions& options, std::string* error);

  TargetGuard guard;
  VolumeHandle source;
  int fd = -1;
  std::string mapPath;
  RescueMap map;
  bool resumed = false;  // an earlier run's map was found
};

}  // namespace tavrin
