#include "ui/results/thumbnail_loader.h"

#include <algorithm>
#include <chrono>

#include "core/file_data.h"
#include "ui/results/thumbnail_decode.h"

namespace tavrin {

std::mutex& SourceReadGate() {
  static std::mutex gate;
  return gate;
}

CThumbnailLoader::CThumbnailLoader(int edge, size_t capacity, QObject* parent, int workers)
    : QObject(parent), m_edge(edge), m_capacity(std::max<size_t>(capacity, 1)) {
  // One decoder a core (a thread more measured slower on 2 cores).
  if (workers <= 0) workers = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  for (int i = 0; i < workers; ++i) m_workers.emplace_back([this] { Run(); });
}

CThumbnailLoader::~CThumbnailLoader() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
    m_queue.clear();
  }
  m_wake.notify_all();
  for (std::thread& t : m_workers) t.join();
}

const CThumbnailLoader::Entry* CThumbnailLoader::Find(size_t record) {
  auto it = m_entries.find(record);
  if (it == m_entries.end()) return nullptr;
  m_order.splice(m_order.begin(), m_order, it->second.second);
  return &it->second.first;
}

void CThumbnailLoader::Want(std::vector<Job> jobs) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.clear();
    m_wanted.clear();
    for (const Job& j : jobs) m_wanted.insert(j.record);
    for (const Job& j : jobs)
      if (j.data && !m_entries.count(j.record)) m_queue.push_back({j.record, j.data, false});
    for (Job& j : jobs) {
      auto it = m_entries.find(j.record);
      if (j.data && (it == m_entries.end() || !it->second.first.final))
        m_queue.push_back({j.record, std::move(j.data), true});
    }
  }
  m_wake.notify_all();
}

bool CThumbnailLoader::Busy() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_working > 0 || !m_queue.empty();
}

void CThumbnailLoader::Store(size_t record, Entry entry) {
  auto it = m_entries.find(record);
  if (it != m_entries.end()) {
    it->second.first = std::move(entry);
    m_order.splice(m_order.begin(), m_order, it->second.second);
  } else {
    m_order.push_front(record);
    m_entries.emplace(record, std::make_pair(std::move(entry), m_order.begin()));
  }
  while (m_entries.size() > m_capacity) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_final.erase(m_order.back());  // made again when it comes back into view
    }
    m_entries.erase(m_order.back());
    m_order.pop_back();
  }
  emit Ready(record);
}

void CThumbnailLoader::Run() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
    if (m_stop) return;
    Job job = std::move(m_queue.front());
    m_queue.pop_front();
    if (m_final.count(job.record)) continue;  // made already (a quick look that did it all)
    ++m_working;
    lock.unlock();
    // The window may hold the gate for a whole recovery: wait without
    // keeping the window from closing.
    std::unique_lock<std::mutex> gate(SourceReadGate(), std::defer_lock);
    bool stopped = false;
    while (!gate.try_lock()) {
      std::unique_lock<std::mutex> wait(m_mutex);
      if (m_wake.wait_for(wait, std::chrono::milliseconds(20), [this] { return m_stop; })) {
        stopped = true;
        break;
      }
    }
    Entry entry;
    bool dropped = false;
    if (!stopped) {
      PictureBytes bytes = ReadPictureBytes(*job.data, job.full ? kThumbnailReadCap : kQuickReadCap);
      if (!job.full) {
        entry.image = EmbeddedThumbnail(bytes.bytes.data(), bytes.bytes.size(), m_edge);
        entry.final = false;
        // None to show quickly: the full decode now, in place of the quick look.
        if (entry.image.isNull()) bytes = ReadPictureBytes(*job.data, kThumbnailReadCap);
      }
      gate.unlock();
      if (entry.image.isNull()) {
        // A video's helper is killed as soon as the window closes or the
        // grid stops wanting this picture (left, or scrolled far away).
        Thumbnail t = DecodePictureBytes(bytes, m_edge, [this, record = job.record] {
          std::lock_guard<std::mutex> check(m_mutex);
          return m_stop || !m_wanted.count(record);
        });
        dropped = t.stopped;
        entry = Entry{std::move(t.image), t.damaged, true};
      }
    }
    lock.lock();
    --m_working;
    if (stopped || m_stop) return;
    if (dropped) continue;  // nothing known: made again when wanted again
    if (entry.final) m_final[job.record] = true;
    QMetaObject::invokeMethod(
        this, [this, record = job.record, entry = std::move(entry)]() mutable { Store(record, std::move(entry)); },
        Qt::QueuedConnection);
  }
}

}  // namespace tavrin
