#include "app/disk_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/image_source.h"

namespace tavrin {

namespace {

using Clock = std::chrono::steady_clock;

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Opens (or makes) a file to write that is no part of the source, relative
// to its folder and never through a link; -1 with *why otherwise. A file made
// here and then refused is removed again.
int OpenTarget(const std::string& path, const TargetGuard& guard, bool fresh, std::string* why) {
  const std::string folder = FolderOf(path);
  const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  if (guard.RefuseFolderPath(folder, why)) return -1;
  const int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) {
    *why = std::strerror(errno);
    return -1;
  }
  // fresh: whatever lies at the name (a link included) goes, a new file comes.
  if (fresh) ::unlinkat(dirfd, name.c_str(), 0);
  bool made = true;
  int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST && !fresh) {
    // The image of an earlier run, to go on with: never through a link.
    made = false;
    fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd < 0) {
    *why = std::strerror(errno);
    ::close(dirfd);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || guard.RefuseFile(st, why)) {
    if (why->empty()) *why = "it cannot be looked at";
    ::close(fd);
    if (made) ::unlinkat(dirfd, name.c_str(), 0);
    ::close(dirfd);
    return -1;
  }
  ::close(dirfd);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// The map goes to a new file that then takes the map's name, so a stop or a
// crash while saving leaves the previous map whole.
bool SaveMap(const std::string& path, const TargetGuard& guard, const RescueMap& map, std::string* error) {
  const std::string temp = path + ".tmp";
  std::string why;
  const int fd = OpenTarget(temp, guard, true, &why);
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


class Copier {
 public:
  Copier(ByteSource& source, int fd, RescueMap& map,
         const std::function<bool(const RescueMap&, std::string*)>& save, const ImageCopyOptions& options,
         std::string* error)
      : m_source(source), m_fd(fd), m_map(map), m_save(save), m_options(options), m_error(error) {
    m_progress.size = map.Size();
    const uint32_t ss = source.SectorSize();
    m_ss = ss == 0 || ss > (1u << 16) ? 512 : ss;
    m_chunk = std::max<uint64_t>(m_ss, m_options.chunk / m_ss * m_ss);
    m_buffer.resize(static_cast<size_t>(m_chunk));
  }

  ImageCopyResult Run() {
    m_map.m_pass = 1;
    m_map.m_currentStatus = '?';
    if (auto r = CopyPass(); r != ImageCopyResult::kDone) return r;
    m_map.m_pass = 2;
    m_map.m_currentStatus = '/';
    if (auto r = ScrapePass(); r != ImageCopyResult::kDone) return r;
    // The image is as long as the source, holes included.
    struct stat st {};
    if (::fstat(m_fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < m_map.Size() &&
        ::ftruncate(m_fd, static_cast<off_t>(m_map.Size())) != 0)
      return Fail(std::string("the image could not be extended: ") + std::strerror(errno));
    m_map.m_currentStatus = '+';
    m_map.m_currentPos = 0;
    Report(true);
    return Save() ? ImageCopyResult::kDone : ImageCopyResult::kFailed;
  }

 private:
  ImageCopyResult Fail(const std::string& why) {
    if (m_error && m_error->empty()) *m_error = why;
    Save();  // what was copied is kept
    return ImageCopyResult::kFailed;
  }

  bool Write(uint64_t pos, const uint8_t* data, uint64_t n) {
    while (n) {
      const ssize_t k = ::pwrite(m_fd, data, n, static_cast<off_t>(pos));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return false;
      pos += static_cast<uint64_t>(k);
      data += k;
      n -= static_cast<uint64_t>(k);
    }
    return true;
  }

  // The map is written only after the bytes it calls copied are on disk.
  bool Save() {
    if (::fdatasync(m_fd) != 0 && errno != EINVAL) {
      if (m_error && m_error->empty()) *m_error = std::string("the image could not be written: ") + std::strerror(errno);
      return false;
    }
    m_lastSave = Clock::now();
    return m_save(m_map, m_error);
  }

  bool Stopped() {
    Report();
    return m_options.stop && m_options.stop();
  }

  // At most a few times a second: it counts over the whole map.
  void Report(bool now = false) {
    if (!m_options.progress) return;
    const Clock::time_point t = Clock::now();
    if (!now && std::chrono::duration<double>(t - m_lastReport).count() < 0.25) return;
    m_lastReport = t;
    m_progress.pass = m_map.m_pass;
    m_progress.copied = 0;
    m_progress.unreadable = 0;
    m_progress.areas = 0;
    for (const RescueMap::Block& b : m_map.Blocks()) {
      if (b.status == '+') {
        m_progress.copied += b.size;
      } else if (b.status != '?') {
        m_progress.unreadable += b.size;
        ++m_progress.areas;
      }
    }
    m_progress.seconds = std::chrono::duration<double>(t - m_started).count();
    m_options.progress(m_progress);
  }

  bool DueToSave() const {
    return std::chrono::duration<double>(Clock::now() - m_lastSave).count() >= m_options.saveSeconds;
  }

  // Marks [begin, end) with status; the map keeps a bounded number of blocks.
  bool Mark(uint64_t begin, uint64_t end, char status) {
    if (m_map.Set(begin, end, status)) return true;
    Fail("too many bad areas to keep in the map");
    return false;
  }

  // Everything not tried yet, a chunk at a time; failing stretches are
  // jumped over and left for the second pass.
  ImageCopyResult CopyPass() {
    RescueOptions rescue;
    rescue.tries = 1;
    rescue.fillGaps = false;  // the failed stretches are the second pass's
    rescue.areaSeconds = m_options.areaSeconds;
    for (const RescueMap::Block& block : m_map.WithStatus('?')) {
      const uint64_t end = block.pos + block.size;
      for (uint64_t pos = block.pos; pos < end;) {
        if (Stopped()) return Save() ? ImageCopyResult::kStopped : ImageCopyResult::kFailed;
        // Chunks on chunk boundaries, so a resumed copy reads the same ones.
        const uint64_t next = std::min(end, (pos / m_chunk + 1) * m_chunk);
        std::vector<ByteRange> failed;
        const uint64_t got = RescueRead(m_source, pos, m_buffer.data(), next - pos, rescue,
                                        [&](uint64_t b, uint64_t e, RescueMark) { failed.push_back({b, e}); });
        const uint64_t readEnd = pos + got;
        std::sort(failed.begin(), failed.end(), [](const ByteRange& a, const ByteRange& b) { return a.begin < b.begin; });
        uint64_t at = pos;
        for (const ByteRange& f : failed) {
          if (f.begin > at && !CopyGood(pos, at, f.begin)) return ImageCopyResult::kFailed;
          if (!Mark(f.begin, f.end, '/')) return ImageCopyResult::kFailed;
          at = std::max(at, f.end);
        }
        if (at < readEnd && !CopyGood(pos, at, readEnd)) return ImageCopyResult::kFailed;
        if (readEnd < next && !Mark(readEnd, next, '-')) return ImageCopyResult::kFailed;  // the source ended early
        m_map.m_currentPos = next;
        pos = next;
        if (DueToSave() && !Save()) return ImageCopyResult::kFailed;
      }
    }
    return Save() ? ImageCopyResult::kDone : ImageCopyResult::kFailed;
  }

  // Bytes [b, e) of the buffer read at bufferPos go to the image.
  bool CopyGood(uint64_t bufferPos, uint64_t b, uint64_t e) {
    if (!Write(b, m_buffer.data() + (b - bufferPos), e - b)) {
      Fail(std::string("the image could not be written: ") + std::strerror(errno ? errno : EIO));
      return false;
    }
    m_progress.copiedNow += e - b;
    return Mark(b, e, '+');
  }

  // The failed areas sector by sector, each sector tried a bounded number of
  // times: what reads is copied, what does not is a bad sector.
  ImageCopyResult ScrapePass() {
    std::vector<RescueMap::Block> todo = m_map.WithStatus('/');
    for (const RescueMap::Block& b : m_map.WithStatus('*')) todo.push_back(b);
    std::sort(todo.begin(), todo.end(), [](const auto& a, const auto& b) { return a.pos < b.pos; });
    for (const RescueMap::Block& block : todo) {
      const uint64_t end = block.pos + block.size;
      for (uint64_t pos = block.pos; pos < end;) {
        if (Stopped()) return Save() ? ImageCopyResult::kStopped : ImageCopyResult::kFailed;
        const uint64_t next = std::min(end, (pos / m_ss + 1) * m_ss);
        bool ok = false;
        for (unsigned i = 0; i < std::max(1u, m_options.tries) && !ok; ++i)
          ok = m_source.ReadAt(pos, m_buffer.data(), next - pos) == static_cast<int64_t>(next - pos);
        if (ok) {
          if (!CopyGood(pos, pos, next)) return ImageCopyResult::kFailed;
        } else if (!Mark(pos, next, '-')) {
          return ImageCopyResult::kFailed;
        }
        m_map.m_currentPos = next;
        pos = next;
        if (DueToSave() && !Save()) return ImageCopyResult::kFailed;
      }
    }
    return Save() ? ImageCopyResult::kDone : ImageCopyResult::kFailed;
  }

  ByteSource& m_source;
  int m_fd;
  RescueMap& m_map;
  const std::function<bool(const RescueMap&, std::string*)>& m_save;
  const ImageCopyOptions& m_options;
  std::string* m_error;
  uint64_t m_ss = 512;
  uint64_t m_chunk = 1u << 20;
  std::vector<uint8_t> m_buffer;
  ImageCopyProgress m_progress;
  Clock::time_point m_started = Clock::now();
  Clock::time_point m_lastSave = Clock::now();
  Clock::time_point m_lastReport{};
};

}  // namespace

ImageCopyResult CopyToImage(ByteSource& source, int targetFd, RescueMap& map,
                            const std::function<bool(const RescueMap&, std::string*)>& saveMap,
                            const ImageCopyOptions& options, std::string* error) {
  return Copier(source, targetFd, map, saveMap, options, error).Run();
}

ImageCopyFiles::~ImageCopyFiles() {
  if (fd >= 0) ::close(fd);
}

bool ImageCopyFiles::Open(const std::string& sourcePath, const std::string& target, const std::string& map,
                          std::string* error) {
  mapPath = map.empty() ? target + ".map" : map;
  if (mapPath == target) {
    *error = "the map file and the image must be two files";
    return false;
  }
  std::string why;
  if (!guard.AddSourcePath(sourcePath, &why)) {
    *error = why.compare(0, sourcePath.size(), sourcePath) == 0 ? why : sourcePath + ": " + why;
    return false;
  }
  source = OpenImage(sourcePath, DetectContainer(sourcePath), error);
  if (!source) {
    if (error->empty()) *error = sourcePath + ": cannot be opened";
    return false;
  }
  if (!LoadRescueMap(mapPath, source->Size(), &this->map, &resumed, error)) return false;
  fd = OpenTarget(target, guard, false, &why);
  if (fd < 0) {
    *error = "target refused: " + target + ": " + why;
    return false;
  }
  // The map's own file is checked the same way before the copy begins.
  const int probe = OpenTarget(mapPath + ".tmp", guard, true, &why);
  if (probe < 0) {
    *error = "target refused: " + mapPath + ": " + why;
    return false;
  }
  ::close(probe);
  ::unlink((mapPath + ".tmp").c_str());
  return true;
}

ImageCopyResult ImageCopyFiles::Copy(const ImageCopyOptions& options, std::string* error) {
  const auto save = [this](const RescueMap& m, std::string* err) { return SaveMap(mapPath, guard, m, err); };
  ImageCopyResult result = CopyToImage(*source, fd, map, save, options, error);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0 && result == ImageCopyResult::kDone) {
    *error = std::string("the image could not be written: ") + std::strerror(errno);
    result = ImageCopyResult::kFailed;
  }
  return result;
}

}  // namespace tavrin
