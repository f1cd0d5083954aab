// Makes the thumbnail view's pictures on worker threads and keeps the
// latest few hundred of them (least recently shown go first), so memory is
// bounded however many pictures a scan found. The view asks for the files on
// and near the screen; each new request replaces the queue, so pictures
// scrolled past are not made. Two passes: a quick look first (a camera
// JPEG's own small picture, read from its first bytes), then the full
// decode, which also finds damage.
//
// Found files are read by one thread at a time: the worker reads under
// SourceReadGate(), which the window also holds while it previews or
// recovers (the volume objects under a FileData keep state of their own).
#pragma once

#include <QImage>
#include <QObject>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tavrin {

class FileData;

// Held by whoever reads found files' bytes while the window is open.
std::mutex& SourceReadGate();

class CThumbnailLoader : public QObject {
  Q_OBJECT
 public:
  struct Entry {
    QImage image;          // null: nothing decoded
    bool damaged = false;  // shown with a mark
    bool final = true;     // false: the quick look, the full decode still to come
  };
  struct Job {
    size_t record;
    std::shared_ptr<FileData> data;
    bool full = false;  // the full decode (else the quick look where there is one)
  };

  // workers: threads that decode (the reading is one at a time).
  CThumbnailLoader(int edge, size_t capacity, QObject* parent = nullptr, int workers = 0);
  ~CThumbnailLoader() override;

  // The picture of a record, or null while it is not made (or was let go).
  const Entry* Find(size_t record);
  // Replaces what is still to be made: these files, first first (quick
  // looks of all of them before any full decode).
  void Want(std::vector<Job> jobs);
  bool Busy() const;
  size_t Cached() const { return m_entries.size(); }
  size_t Capacity() const { return m_capacity; }
  int Edge() const { return m_edge; }
  int Workers() const { return int(m_workers.size()); }

 signals:
  void Ready(size_t record);

 private:
  void Run();
  void Store(size_t record, Entry entry);

  const int m_edge;
  const size_t m_capacity;
  // The cache (interface thread only): entries and their order of use.
  std::list<size_t> m_order;  // front: most recently shown
  std::unordered_map<size_t, std::pair<Entry, std::list<size_t>::iterator>> m_entries;

  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<Job> m_queue;
  std::unordered_map<size_t, bool> m_final;  // records whose full decode is made and kept
  std::unordered_set<size_t> m_wanted;       // the latest request's records: a helper run for another is killed
  int m_working = 0;
  bool m_stop = false;
  std::vector<std::thread> m_workers;
};

}  // namespace tavrin
