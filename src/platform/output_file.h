// A recovered file on the target. It is made inside a folder descriptor, never
// through a symbolic link, and checked before a byte of it changes: a regular
// file with one name that is not a scanned source and not on a file system
// built on one; only then is it truncated. A FIFO or a device at its name is
// never opened for writing. The SHA-256 of the bytes written is kept, so the
// report names what this run wrote, whatever else writes the same file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "platform/sha256.h"
#include "platform/target_guard.h"

namespace tavrin {

// Where OutputFile::Create(path) lands on this thread while a recovery walk
// writes one file: the walk has opened and checked the folder, and the file is
// made relative to that descriptor rather than by walking the path again.
struct OutputRoute {
  int dirfd = -1;
  std::string name;  // one component
  std::string path;  // the path the file's writer is given
  const TargetGuard* guard = nullptr;
  // Filled by the writer.
  bool created = false;
  std::string sha256;  // hex, once the file is closed
  std::string refusal;  // why the target was refused, when it was
};

class ScopedOutputRoute {
 public:
  explicit ScopedOutputRoute(OutputRoute* route);
  ~ScopedOutputRoute();
  ScopedOutputRoute(const ScopedOutputRoute&) = delete;
  ScopedOutputRoute& operator=(const ScopedOutputRoute&) = delete;

 private:
  OutputRoute* m_previous;
};

// A file whose bytes were handed to the writing thread: written, hashed, given
// its time and closed there, in the order the files came, while the walk goes
// on to the next files.
class LaterWrite {
 public:
  struct Outcome {
    std::string sha256;  // hex; empty when not every byte was written
    int error = 0;       // errno of the first write, truncation or close that failed
    uint64_t written = 0;  // bytes that reached the file (its size when whole)
  };
  bool Ready() const;
  Outcome Wait() const;

 private:
  friend class WriterThread;
  friend class OutputFile;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_done;
  bool m_ready = false;
  Outcome m_outcome;
  // The writing thread's own from here on.
  int m_fd = -1;
  Sha256 m_hash;
  uint64_t m_reached = 0;
  // Set there at the first failure, so the reader stops reading the file.
  std::atomic<int> m_failed{0};
};

// Bytes of the writing thread's ring held for a file's next read.
struct RingRoom {
  size_t at = 0, len = 0, skip = 0;
  bool held = false;
};

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { Close(); }

  // False (errno in Error(), the reason in Refusal()) when the file cannot be
  // created or is refused. Takes this thread's route when its path matches;
  // otherwise opens the path's folder and checks against every open source.
  bool Create(const std::string& path);
  // The file `name` inside the folder dirfd, checked by guard (null: a guard
  // of the sources open in this process). folderDevice: the folder's device
  // when the caller has had the guard pass it already (a walk checks each
  // folder once, as it opens it); null to check it here.
  bool CreateAt(int dirfd, const std::string& name, const TargetGuard* guard, const dev_t* folderDevice = nullptr);
  // False when the target refused the bytes (disk full, I/O error).
  bool Write(const void* data, size_t len);
  // Leaves a hole of len zero bytes: the target stores nothing for them (the
  // digest counts them as zeros).
  bool Skip(uint64_t len);
  // False, with the reason, when the target's file system has less room
  // than `bytes` for this file: nothing is written then.
  bool CheckRoom(uint64_t bytes);
  bool Close();
  int Error() const { return m_error; }
  const std::string& Refusal() const { return m_refusal; }
  uint64_t Written() const { return m_written; }
  // Hex SHA-256 of the bytes written, once closed; empty before, and empty
  // when the digest is made later.
  const std::string& Sha256Hex() const { return m_digest; }
  // From the next Create on, each file's bytes are copied to the writing
  // thread, which writes, hashes, dates and closes it; what came of it is
  // had from Later(). The caller does not wait for the kernel's copy nor the
  // hashing: a recovery of many small files spends most of its time there.
  // Write() fails once that thread met a failure of this file.
  void WriteLater() { m_wantLater = true; }
  // Makes the writing thread now, with what it needs first (the digest
  // library, which reads its configuration, and the ring's memory): called
  // on another core while a scan runs, the first file waits for neither.
  static void ReadyLaterWrites();
  std::shared_ptr<const LaterWrite> Later() const { return m_later; }
  // With WriteLater, even before Create: room for up to n bytes (fewer when
  // n is large; at least one) that a read may fill and Write then hand over
  // without a copy. Held until the next call, a Write of bytes from
  // elsewhere, or Close. Null without WriteLater.
  uint8_t* ReadRoom(size_t n);
  size_t ReadRoomSize() const { return m_room.len; }
  // The modification time the file is given when it is closed.
  void KeepModified(const struct timespec& t) {
    m_modified = t;
    m_keepModified = true;
  }

 private:
  bool Refuse(int error, std::string why);
  void Opened(int fd);
  void ReleaseRoom();

  int m_fd = -1;
  int m_error = 0;
  uint64_t m_written = 0;
  bool m_endsInHole = false;  // the size is set when closed
  dev_t m_device = 0;         // of the file, for the room it may take
  std::string m_refusal;
  // Writes every byte (hashing them unless the caller does).
  bool WriteAll(const void* data, size_t len, bool hash);
  Sha256 m_hash;
  bool m_hashBroken = false;  // a write failed after its bytes were hashed
  std::string m_digest;
  bool m_wantLater = false;
  std::shared_ptr<LaterWrite> m_later;  // the file's, while it is written later
  RingRoom m_room;  // of the writing thread's ring, while a read may fill it
  struct timespec m_modified {};
  bool m_keepModified = false;
  OutputRoute* m_route = nullptr;
  std::unique_ptr<TargetGuard> m_ownGuard;
};

}  // namespace tavrin
