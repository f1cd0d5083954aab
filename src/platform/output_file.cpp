#include "platform/output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin {

namespace {

thread_local OutputRoute* t_route = nullptr;

// Hashes a large write on a second thread while the write itself runs: the
// digest costs about as much as the copy into the page cache, and the two
// overlap. One per writing thread, one job at a time; the writer waits for
// it before the buffer may change.
class Hasher {
 public:
  static Hasher& Get() {
    thread_local Hasher hasher;
    return hasher;
  }
  void Start(Sha256* hash, const void* data, size_t len) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_job = {hash, data, len};
    m_busy = true;
    m_wake.notify_one();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_done.wait(lock, [&] { return !m_busy; });
  }
  ~Hasher() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
      m_wake.notify_one();
    }
    m_thread.join();
  }

 private:
  struct Job {
    Sha256* hash;
    const void* data;
    size_t len;
  };
  Hasher() : m_thread([this] { Run(); }) {}
  void Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      m_wake.wait(lock, [&] { return m_stop || m_busy; });
      if (m_busy) {
        const Job job = m_job;
        lock.unlock();
        job.hash->Update(job.data, job.len);
        lock.lock();
        m_busy = false;
        m_done.notify_one();
      }
      if (m_stop && !m_busy) return;
    }
  }
  std::mutex m_mutex;
  std::condition_variable m_wake, m_done;
  Job m_job{};
  bool m_busy = false, m_stop = false;
  std::thread m_thread;
};

// Below this a write is hashed where it is made: handing it over would
// cost more than it saves.
constexpr size_t kOverlapBytes = 64 * 1024;

// Gives an open file its modification time; the access time stays the time
// of writing.
void Date(int fd, const struct timespec& modified) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, modified};
  ::futimens(fd, times);
}

// A hole's bytes, as the digest counts them.
void HashZeros(Sha256* hash, uint64_t len) {
  static const std::vector<uint8_t> zeros(1 << 16, 0);
  for (uint64_t left = len; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
    hash->Update(zeros.data(), n);
    left -= n;
  }
}

}  // namespace

ScopedOutputRoute::ScopedOutputRoute(OutputRoute* route) : m_previous(t_route) { t_route = route; }
ScopedOutputRoute::~ScopedOutputRoute() { t_route = m_previous; }

bool OutputFile::Refuse(int error, std::string why) {
  m_error = error;
  m_refusal = std::move(why);
  if (m_route) m_route->refusal = m_refusal;
  return false;
}

bool OutputFile::Create(const std::string& path) {
  Close();
  m_route = nullptr;
  if (t_route && t_route->path == path && !t_route->created) {
    m_route = t_route;
    bool ok = CreateAt(m_route->dirfd, m_route->name, m_route->guard);
    m_route->created = ok;
    return ok;
  }
  // A path chosen by the user: its folder is taken as they named it, the
  // file itself is never followed through a link.
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return Refuse(errno, "the folder cannot be opened");
  bool ok = CreateAt(dirfd, name, nullptr);
  ::close(dirfd);
  return ok;
}

bool OutputFile::CreateAt(int dirfd, const std::string& name, const TargetGuard* guard, const dev_t* folderDevice) {
  if (m_fd >= 0) Close();
  m_written = 0;
  m_endsInHole = false;
  m_error = 0;
  m_refusal.clear();
  m_digest.clear();
  m_hash = Sha256();
  m_hashBroken = false;
  m_later.reset();
  m_keepModified = false;
  if (!guard) {
    if (!m_ownGuard) m_ownGuard = std::make_unique<TargetGuard>();
    guard = m_ownGuard.get();
  }
  if (dirfd < 0) return Refuse(EBADF, "the folder was not made");
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return Refuse(EINVAL, "not a file name");
  // Even an empty file must not be made on a file system built on a source.
  struct stat st {};
  std::string why;
  if (folderDevice) {
    st.st_dev = *folderDevice;
  } else {
    if (::fstat(dirfd, &st) != 0) return Refuse(errno, "the folder cannot be looked at");
    if (guard->RefuseDevice(st.st_dev, &why)) return Refuse(EPERM, why);
  }
  m_device = st.st_dev;
  // Made new where nothing lies at the name (the usual case): then it is a
  // regular file with one name on the folder's file system, and no source,
  // without a further look. A link, a mount point, a FIFO or any file at the
  // name makes it fail, and the name is looked at as below.
  int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) {
    Opened(fd);
    return true;
  }
  if (errno != EEXIST) {
    int e = errno;
    return Refuse(e, e == ELOOP ? "a symbolic link lies at its name" : "it cannot be created");
  }
  // Whatever lies at the name already is looked at before it is opened: a
  // FIFO or a device must not even be opened.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return Refuse(ELOOP, "a symbolic link lies at its name");
    if (!S_ISREG(st.st_mode)) return Refuse(EEXIST, "something that is not a regular file lies at its name");
  }
  fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    int e = errno;
    return Refuse(e, e == ELOOP ? "a symbolic link lies at its name" : "it cannot be created");
  }
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Refuse(e, "it cannot be looked at");
  }
  if (guard->RefuseFile(st, &why)) {
    ::close(fd);
    int e = !S_ISREG(st.st_mode) || st.st_nlink != 1 ? EEXIST : EPERM;
    return Refuse(e, why);
  }
  m_device = st.st_dev;
  // A file just made is already empty. Truncating it anyway costs a flush
  // per file on ext4, which writes a truncated file out when it is closed.
  if (st.st_size != 0 && ::ftruncate(fd, 0) != 0) {
    int e = errno;
    ::close(fd);
    return Refuse(e, "it cannot be emptied");
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  Opened(fd);
  return true;
}

// Below the checks above: only a file made or checked there is handed on.
//
// The one thread that writes the later files, from copies of their bytes, in
// the order they came: each piece is written where it belongs in its file
// (pwrite, so holes need no seek), hashed, and the file dated and closed at
// its end. The copies go to one ring of memory made once (an allocation a
// write would cost the kernel fresh pages to clear). The thread is woken when
// a good batch has come (a wake a file would cost as much as it saves) or
// when someone waits.
class WriterThread {
 public:
  static WriterThread& Get() {
    // The library first: statics end in the reverse order they were made.
    static const bool ready = (Sha256Init(), true);
    static WriterThread thread;
    (void)ready;
    return thread;
  }
  void Add(const std::shared_ptr<LaterWrite>& file, const void* data, size_t len, uint64_t offset) {
    auto* p = static_cast<const uint8_t*>(data);
    while (len > 0) {
      const size_t n = std::min(len, kPiece);
      std::unique_lock<std::mutex> lock(m_mutex);
      size_t skip = 0;
      const size_t at = Take(n, &skip, lock);
      // Copied under the lock: the ring is handed out in the order of the
      // queue, whichever thread writes.
      std::memcpy(m_ring.get() + at, p, n);
      Queue({file, at, n, skip + n, offset, 0, false}, lock);
      p += n;
      len -= n;
      offset += n;
    }
  }
  // Room in the ring for up to kPiece bytes to be read into, kept until
  // Release: pieces of it go to AddRead without a copy. The room *r held
  // before is given up first, under the same lock (a read at a time asks).
  using Room = RingRoom;
  void Renew(Room* r, size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    GiveBack(r, lock);
    r->len = std::min(n, kPiece);
    r->at = Take(r->len, &r->skip, lock);
    r->held = true;
  }
  uint8_t* At(const Room& r) const { return m_ring.get() + r.at; }
  void AddRead(const std::shared_ptr<LaterWrite>& file, const Room& r, size_t from, size_t len, uint64_t offset) {
    std::unique_lock<std::mutex> lock(m_mutex);
    Queue({file, r.at + from, len, 0, offset, 0, false}, lock);
  }
  void Release(Room* r) {
    if (!r->held) return;
    std::unique_lock<std::mutex> lock(m_mutex);
    GiveBack(r, lock);
  }
  void AddZeros(const std::shared_ptr<LaterWrite>& file, uint64_t len) {
    std::unique_lock<std::mutex> lock(m_mutex);
    Queue({file, 0, 0, 0, 0, len, false}, lock);
  }
  // holeEnd: the file's size, set at its end when it ends in a hole (0: it
  // does not). modified: its time, when it is given one.
  void Finish(const std::shared_ptr<LaterWrite>& file, uint64_t holeEnd, const struct timespec* modified) {
    std::unique_lock<std::mutex> lock(m_mutex);
    Item item{file, 0, 0, 0, 0, 0, true};
    item.holeEnd = holeEnd;
    if (modified) {
      item.dated = true;
      item.modified = *modified;
    }
    Queue(std::move(item), lock);
  }
  void Hurry() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hurry = true;
    m_wake.notify_one();
  }
  ~WriterThread() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
      m_wake.notify_one();
    }
    m_thread.join();
  }

 private:
  struct Item {
    std::shared_ptr<LaterWrite> file;  // null: only frees ring room
    size_t at, len;  // the bytes in the ring
    size_t free;     // ring bytes given back once done (with the ring's end a wrap left)
    uint64_t offset;  // where they go in the file
    uint64_t zeros;
    bool last;
    uint64_t holeEnd = 0;  // the last item's: the file's size when it ends in a hole
    bool dated = false;
    struct timespec modified {};
  };
  static constexpr size_t kRing = 2 << 20;  // two reads' worth: more costs a small recovery its first touch
  static constexpr size_t kPiece = 1 << 20;
  // Woken when this much waits, or this many files.
  static constexpr size_t kBatchBytes = 256 << 10;
  static constexpr size_t kBatchFiles = 32;

  // The ring is cleared as it is made, so its pages are had here, on the
  // thread that makes the writer, rather than a fault at a time in reads.
  WriterThread() : m_ring(new uint8_t[kRing]()), m_thread([this] { Run(); }) {
    // Named, so that a look at the process's threads tells them apart.
    ::pthread_setname_np(m_thread.native_handle(), "tavrin-writer");
  }
  // n bytes of the ring, waiting for the writing to free them. A piece that
  // does not fit before the ring's end starts at its beginning; the end it
  // leaves (*skip) is freed with the piece.
  size_t Take(size_t n, size_t* skip, std::unique_lock<std::mutex>& lock) {
    bool wrap = false;
    for (;;) {
      if (m_used == 0) m_head = 0;
      wrap = m_head + n > kRing;
      *skip = wrap ? kRing - m_head : 0;
      if (m_used + *skip + n <= kRing) break;
      m_hurry = true;
      m_wake.notify_one();
      m_room.wait(lock);
    }
    const size_t at = wrap ? 0 : m_head;
    m_head = at + n;
    m_used += *skip + n;
    return at;
  }
  // Held room is freed once the pieces queued from it before are written.
  void GiveBack(Room* r, std::unique_lock<std::mutex>& lock) {
    if (!r->held) return;
    Queue({nullptr, r->at, 0, r->skip + r->len, 0, 0, false}, lock);
    r->held = false;
  }
  void Queue(Item item, std::unique_lock<std::mutex>&) {
    m_bytes += item.len;
    m_files += item.last;
    m_items.push_back(std::move(item));
    if (m_bytes >= kBatchBytes || m_files >= kBatchFiles) m_wake.notify_one();
  }

  static void Fail(LaterWrite& f, int e) {
    f.m_outcome.error = e;
    f.m_failed.store(e, std::memory_order_relaxed);
  }
  static void Write(LaterWrite& f, const uint8_t* p, size_t len, uint64_t offset) {
    while (len > 0 && !f.m_outcome.error) {
      const ssize_t n = ::pwrite(f.m_fd, p, len, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Fail(f, n < 0 ? errno : EIO);
        return;
      }
      p += n;
      len -= static_cast<size_t>(n);
      offset += static_cast<uint64_t>(n);
      f.m_reached = offset;
    }
  }
  static void Close(LaterWrite& f, const Item& item) {
    LaterWrite::Outcome& o = f.m_outcome;
    // A file that ends in a hole gets its size without a byte written there.
    if (!o.error && item.holeEnd) {
      if (::ftruncate(f.m_fd, static_cast<off_t>(item.holeEnd)) != 0) Fail(f, errno);
      else f.m_reached = item.holeEnd;
    }
    if (item.dated) Date(f.m_fd, item.modified);
    if (::close(f.m_fd) != 0 && !o.error) Fail(f, errno);
    f.m_fd = -1;
    o.written = f.m_reached;
    std::string hex = o.error ? std::string() : f.m_hash.HexDigest();
    std::lock_guard<std::mutex> done(f.m_mutex);
    o.sha256 = std::move(hex);
    f.m_ready = true;
    f.m_done.notify_all();
  }

  // Takes all that waits at once and works through it without the lock: a
  // lock and a wake per file cost the reader more than the handing saves.
  void Run() {
    std::deque<Item> batch;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      m_wake.wait(lock, [&] {
        return m_stop || (!m_items.empty() && (m_hurry || m_bytes >= kBatchBytes || m_files >= kBatchFiles));
      });
      m_hurry = false;
      if (m_items.empty()) {
        if (m_stop) return;
        continue;
      }
      batch.swap(m_items);
      m_bytes = 0;
      m_files = 0;
      lock.unlock();
      size_t freed = 0;
      for (Item& item : batch) {
        if (!item.file) {
          freed += item.free;
          continue;
        }
        LaterWrite& f = *item.file;
        if (item.len && !f.m_outcome.error) {
          Write(f, m_ring.get() + item.at, item.len, item.offset);
          // Only what was written is hashed; a file not written whole has no digest.
          if (!f.m_outcome.error) f.m_hash.Update(m_ring.get() + item.at, item.len);
        }
        if (item.zeros && !f.m_outcome.error) {
          HashZeros(&f.m_hash, item.zeros);
          f.m_reached += item.zeros;
        }
        if (item.last) Close(f, item);
        item.file.reset();
        // The ring is given back as it is read, so a reader waiting for room
        // need not wait for the whole batch.
        freed += item.free;
        if (freed >= kPiece) {
          std::lock_guard<std::mutex> relock(m_mutex);
          m_used -= freed;
          freed = 0;
          m_room.notify_all();
        }
      }
      batch.clear();
      lock.lock();
      if (freed) {
        m_used -= freed;
        m_room.notify_all();
      }
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_wake, m_room;
  std::deque<Item> m_items;
  std::unique_ptr<uint8_t[]> m_ring;
  size_t m_head = 0, m_used = 0;  // where the next copy goes; bytes of the ring in use
  size_t m_bytes = 0, m_files = 0;
  bool m_hurry = false, m_stop = false;
  std::thread m_thread;
};

void OutputFile::ReadyLaterWrites() { WriterThread::Get(); }

bool LaterWrite::Ready() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_ready;
}

LaterWrite::Outcome LaterWrite::Wait() const {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_ready) return m_outcome;
  }
  WriterThread::Get().Hurry();
  std::unique_lock<std::mutex> lock(m_mutex);
  m_done.wait(lock, [&] { return m_ready; });
  return m_outcome;
}

void OutputFile::Opened(int fd) {
  m_fd = fd;
  if (m_wantLater) {
    m_later = std::make_shared<LaterWrite>();
    m_later->m_fd = fd;  // written and closed by the writing thread; kept here for CheckRoom
  }
}

uint8_t* OutputFile::ReadRoom(size_t n) {
  if (!m_wantLater || n == 0) return nullptr;
  WriterThread& w = WriterThread::Get();
  w.Renew(&m_room, n);
  return w.At(m_room);
}

void OutputFile::ReleaseRoom() {
  if (m_room.held) WriterThread::Get().Release(&m_room);
}

bool OutputFile::Write(const void* data, size_t len) {
  if (m_fd < 0) return false;
  if (m_later) {
    if (const int e = m_later->m_failed.load(std::memory_order_relaxed)) {
      m_error = e;
      return false;
    }
    WriterThread& w = WriterThread::Get();
    const auto* p = static_cast<const uint8_t*>(data);
    const uint8_t* room = m_room.held ? w.At(m_room) : nullptr;
    if (room && p >= room && len <= m_room.len && size_t(p - room) <= m_room.len - len) {
      w.AddRead(m_later, m_room, size_t(p - room), len, m_written);
    } else {
      // Bytes from elsewhere: the room is given up first, or the copy
      // might wait for ring room that only its release frees.
      ReleaseRoom();
      w.Add(m_later, data, len, m_written);
    }
    m_written += len;
    m_endsInHole = false;
    return true;
  }
  if (len >= kOverlapBytes) {
    Hasher& hasher = Hasher::Get();
    hasher.Start(&m_hash, data, len);
    const bool ok = WriteAll(data, len, false);
    hasher.Wait();
    // What was hashed is more than what was written: no digest is given.
    if (!ok) m_hashBroken = true;
    return ok;
  }
  return WriteAll(data, len, true);
}

bool OutputFile::WriteAll(const void* data, size_t len, bool hash) {
  auto* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(m_fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      m_error = errno;
      return false;
    }
    if (hash) m_hash.Update(p, static_cast<size_t>(n));
    m_endsInHole = false;
    p += n;
    len -= static_cast<size_t>(n);
    m_written += static_cast<uint64_t>(n);
  }
  return true;
}

bool OutputFile::Skip(uint64_t len) {
  if (m_fd < 0) return false;
  if (len == 0) return true;
  if (m_later) {
    WriterThread::Get().AddZeros(m_later, len);
    m_written += len;
    m_endsInHole = true;
    return true;
  }
  if (::lseek(m_fd, static_cast<off_t>(len), SEEK_CUR) < 0) {
    m_error = errno;
    return false;
  }
  HashZeros(&m_hash, len);
  m_written += len;
  m_endsInHole = true;
  return true;
}

namespace {
// What a file of this many bytes may take: whole blocks, and one more for
// what the file system keeps about it.
uint64_t Taken(uint64_t bytes) { return (bytes + 4095) / 4096 * 4096 + 4096; }
}  // namespace

bool OutputFile::CheckRoom(uint64_t bytes) {
  if (m_fd < 0) return false;
  // The free room of the target's file system, asked at most every quarter
  // second while the files written since take a small part of it; each file
  // taken from it until asked again. Another writer filling the target in
  // that time is met by the writes themselves (the file is then reported
  // as not written whole).
  struct Known {
    dev_t device = 0;
    uint64_t room = 0;
    std::chrono::steady_clock::time_point at;
    bool set = false;
  };
  thread_local Known known;
  const auto now = std::chrono::steady_clock::now();
  if (known.set && known.device == m_device && now - known.at < std::chrono::milliseconds(250) &&
      bytes <= known.room / 4) {
    known.room -= std::min(known.room, Taken(bytes));
    return true;
  }
  struct statvfs vfs {};
  if (::fstatvfs(m_fd, &vfs) != 0) return true;  // not known: the writes will tell
  const uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  const uint64_t room = unit && vfs.f_bavail > UINT64_MAX / unit ? UINT64_MAX : static_cast<uint64_t>(vfs.f_bavail) * unit;
  known = {m_device, room, now, true};
  if (bytes <= room) {
    known.room -= std::min(known.room, Taken(bytes));
    return true;
  }
  return Refuse(ENOSPC, "it needs " + std::to_string(bytes) + " bytes and the target has " + std::to_string(room) +
                            " free");
}

bool OutputFile::Close() {
  if (m_fd < 0) {
    ReleaseRoom();
    return true;
  }
  if (m_later) {
    ReleaseRoom();
    WriterThread::Get().Finish(m_later, m_endsInHole ? m_written : 0, m_keepModified ? &m_modified : nullptr);
    m_fd = -1;
    m_keepModified = false;
    m_digest.clear();
    return true;
  }
  // A file that ends in a hole gets its size without a byte written there.
  if (m_endsInHole && !m_error && ::ftruncate(m_fd, static_cast<off_t>(m_written)) != 0) m_error = errno;
  if (m_keepModified) {
    Date(m_fd, m_modified);
    m_keepModified = false;
  }
  int r = ::close(m_fd);
  m_fd = -1;
  if (r != 0 && !m_error) m_error = errno;
  m_digest = m_hashBroken ? std::string() : m_hash.HexDigest();
  if (m_route) m_route->sha256 = m_digest;
  return r == 0;
}

}  // namespace tavrin
