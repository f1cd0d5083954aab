// tavrin-cli image: a failing disk copied once to a raw image, with a map of
// what could not be read, so the recovery works from the copy.
#include "cli/cli_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/disk_image.h"
#include "app/size_text.h"
#include "cli/cli_output.h"
#include "platform/text.h"

namespace tavrin::cli {

namespace {

// The rate is the bytes copied in this run (copiedNow) over the elapsed seconds, so bytes from an
// earlier run do not inflate it. The time left is the remaining bytes over that rate, shown as
// h:mm:ss. For example, 7200 MB left at 2 MB/s gives 3600 s, shown as "1:00:00".
void ShowProgress(const ImageCopyProgress& p) {
  const double rate = p.seconds > 0 ? static_cast<double>(p.copiedNow) / p.seconds : 0;
  // std::min keeps the subtraction from wrapping when copied plus unreadable exceeds the size.
  const uint64_t todo = p.size - std::min(p.size, p.copied + p.unreadable);
  std::string left = "-";
  if (rate > 0) {
    const uint64_t s = static_cast<uint64_t>(static_cast<double>(todo) / rate);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
    left = buf;
  }
  // The leading \r and the trailing spaces let a terminal redraw this line over a longer earlier
  // one.
  std::fprintf(stderr, "\rpass %d: %s of %s copied, %s/s, %s left, %s unreadable in %llu areas   ", p.pass,
               SizeTextEnglish(p.copied).c_str(), SizeTextEnglish(p.size).c_str(),
               SizeTextEnglish(static_cast<uint64_t>(rate)).c_str(), left.c_str(),
               SizeTextEnglish(p.unreadable).c_str(), static_cast<unsigned long long>(p.areas));
}

}  // namespace

// Opens the source, the image and the map; files.resumed is set when an earlier map is taken up.
// It then copies with a stop hook and a progress hook, and reports the totals read back from the
// map.
int CmdImage(const Options& o) {
  if (o.to.empty()) return Fail("image needs --to FILE.img", kExitUsage);
  ImageCopyFiles files;
  std::string error;
  if (!files.Open(o.source, o.to, o.map, &error)) return Fail(error);
  const std::string& mapPath = files.mapPath;
  RescueMap& map = files.map;
  VolumeHandle& source = files.source;
  if (files.resumed)
    std::fprintf(stderr, "tavrin-cli: going on from %s: %s copied before\n", TerminalText(mapPath).c_str(),
                 SizeTextEnglish(map.BytesWith('+')).c_str());

  ImageCopyOptions options;
  // The copy polls this hook, which reads the flag set by the signal handler.
  options.stop = [] { return g_interrupted.load(); };
  const bool tty = ::isatty(STDERR_FILENO) != 0;
  // Starting at -10 lets the first call print on a log: for example 0 - (-10) = 10, which is not
  // below 10.
  double lastLine = -10;
  options.progress = [&](const ImageCopyProgress& p) {
    // A terminal sees one line redrawn; a log gets a line every ten seconds.
    if (!tty && p.seconds - lastLine < 10) return;
    lastLine = p.seconds;
    ShowProgress(p);
    if (!tty) std::fputc('\n', stderr);
  };
  const ImageCopyResult result = files.Copy(options, &error);
  // Ends the line the terminal kept redrawing, so the summary starts on its own line.
  if (tty) std::fputc('\n', stderr);
  // The unreadable total adds the map's '-', '/' and '*' blocks, while the area count uses only
  // '-' blocks.
  const uint64_t bad = map.BytesWith('-') + map.BytesWith('/') + map.BytesWith('*');
  std::fprintf(stderr, "tavrin-cli: %s copied, %s unreadable in %zu areas (map: %s)\n",
               SizeTextEnglish(map.BytesWith('+')).c_str(),
               SizeTextEnglish(bad).c_str(), map.WithStatus('-').size(), TerminalText(mapPath).c_str());
  if (o.verbose) {
    // A sector size of 0 falls back to 512 so the division below is defined. For example, a block
    // at pos 1024 of size 1024 prints sectors 2-3.
    const uint64_t ss = source->SectorSize() ? source->SectorSize() : 512;
    for (const RescueMap::Block& b : map.WithStatus('-'))
      std::fprintf(stderr, "tavrin-cli: unreadable: sectors %llu-%llu\n", static_cast<unsigned long long>(b.pos / ss),
                   static_cast<unsigned long long>((b.pos + b.size - 1) / ss));
  }
  switch (result) {
    case ImageCopyResult::kDone: return kExitOk;
    // The map is already on disk, so running the same command again goes on from it.
    case ImageCopyResult::kStopped:
      return Fail("stopped: run the same command again to go on from the map", kExitInterrupted);
    case ImageCopyResult::kFailed: break;
  }
  // A generic message is used when Copy left no error text.
  return Fail(error.empty() ? "the copy failed" : error);
}

}  // namespace tavrin::cli
