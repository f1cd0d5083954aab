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
#include "cli/cli_output.h"
#include "platform/image_source.h"
#include "platform/target_guard.h"
#include "platform/text.h"

namespace tavrin::cli {

namespace {

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Mib(uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

// Opens (or makes) a file to write that is no part of the source; -1 with
// *why otherwise. A file made here and then refused is removed again.
int OpenTarget(const std::string& path, const TargetGuard& guard, int extraFlags, std::string* why) {
  if (guard.RefuseFolderPath(FolderOf(path), why)) return -1;
  bool made = true;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | extraFlags, 0644);
  if (fd < 0 && errno == EEXIST) {
    made = false;
    fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | extraFlags);
  }
  if (fd < 0) {
    *why = std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || guard.RefuseFile(st, why)) {
    if (why->empty()) *why = "it cannot be looked at";
    ::close(fd);
    if (made) ::unlink(path.c_str());
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// The map goes to a new file that then takes the map's name, so a stop or a
// crash while saving leaves the previous map whole.
bool SaveMap(const std::string& path, const TargetGuard& guard, const RescueMap& map, std::string* error) {
  const std::string temp = path + ".tmp";
  std::string why;
  const int fd = OpenTarget(temp, guard, O_TRUNC, &why);
  if (fd < 0) {
    if (error && error->empty()) *error = temp + ": " + why;
    return false;
  }
  const std::string text = map.Format("tavrin-cli image");
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool ok = done == text.size() && ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    if (error && error->empty()) *error = path + ": the map could not be saved: " + std::strerror(ok ? errno : err);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

void ShowProgress(const ImageCopyProgress& p) {
  const double rate = p.seconds > 0 ? static_cast<double>(p.copiedNow) / p.seconds : 0;
  const uint64_t todo = p.size - std::min(p.size, p.copied + p.unreadable);
  std::string left = "-";
  if (rate > 0) {
    const uint64_t s = static_cast<uint64_t>(static_cast<double>(todo) / rate);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
    left = buf;
  }
  std::fprintf(stderr, "\rpass %d: %s of %s copied, %s/s, %s left, %s unreadable in %llu areas   ", p.pass,
               Mib(p.copied).c_str(), Mib(p.size).c_str(), Mib(static_cast<uint64_t>(rate)).c_str(), left.c_str(),
               Mib(p.unreadable).c_str(), static_cast<unsigned long long>(p.areas));
}

}  // namespace

int CmdImage(const Options& o) {
  if (o.to.empty()) return Fail("image needs --to FILE.img", kExitUsage);
  const std::string mapPath = o.map.empty() ? o.to + ".map" : o.map;
  if (mapPath == o.to) return Fail("the map file and the image must be two files", kExitUsage);
  TargetGuard guard;
  std::string why;
  if (!guard.AddSourcePath(o.source, &why)) return Fail(o.source + ": " + why);
  std::string error;
  VolumeHandle source = OpenImage(o.source, DetectContainer(o.source), &error);
  if (!source) return Fail(error.empty() ? o.source + ": cannot be opened" : error);
  const uint64_t size = source->Size();

  RescueMap map;
  bool resumed = false;
  if (!LoadRescueMap(mapPath, size, &map, &resumed, &error)) return Fail(error);
  const int fd = OpenTarget(o.to, guard, 0, &why);
  if (fd < 0) return Fail("target refused: " + o.to + ": " + why);
  if (resumed)
    std::fprintf(stderr, "tavrin-cli: going on from %s: %s copied before\n", TerminalText(mapPath).c_str(),
                 Mib(map.BytesWith('+')).c_str());

  ImageCopyOptions options;
  options.stop = [] { return g_interrupted.load(); };
  const bool tty = ::isatty(STDERR_FILENO) != 0;
  double lastLine = -10;
  options.progress = [&](const ImageCopyProgress& p) {
    // A terminal sees one line redrawn; a log gets a line every ten seconds.
    if (!tty && p.seconds - lastLine < 10) return;
    lastLine = p.seconds;
    ShowProgress(p);
    if (!tty) std::fputc('\n', stderr);
  };
  const auto save = [&](const RescueMap& m, std::string* err) { return SaveMap(mapPath, guard, m, err); };
  const ImageCopyResult result = CopyToImage(*source, fd, map, save, options, &error);
  if (::close(fd) != 0 && result == ImageCopyResult::kDone) return Fail(o.to + ": " + std::strerror(errno));
  if (tty) std::fputc('\n', stderr);
  const uint64_t bad = map.BytesWith('-') + map.BytesWith('/') + map.BytesWith('*');
  std::fprintf(stderr, "tavrin-cli: %s copied, %s unreadable in %zu areas (map: %s)\n", Mib(map.BytesWith('+')).c_str(),
               Mib(bad).c_str(), map.WithStatus('-').size(), TerminalText(mapPath).c_str());
  if (o.verbose) {
    const uint64_t ss = source->SectorSize() ? source->SectorSize() : 512;
    for (const RescueMap::Block& b : map.WithStatus('-'))
      std::fprintf(stderr, "tavrin-cli: unreadable: sectors %llu-%llu\n", static_cast<unsigned long long>(b.pos / ss),
                   static_cast<unsigned long long>((b.pos + b.size - 1) / ss));
  }
  switch (result) {
    case ImageCopyResult::kDone: return kExitOk;
    case ImageCopyResult::kStopped:
      return Fail("stopped: run the same command again to go on from the map", kExitInterrupted);
    case ImageCopyResult::kFailed: break;
  }
  return Fail(error.empty() ? "the copy failed" : error);
}

}  // namespace tavrin::cli
