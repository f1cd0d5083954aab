#include "ui/results/thumbnail_loader.h"

#include <chrono>

#include "core/file_data.h"
#include "ui/results/thumbnail_decode.h"

namespace tavrin {

std::mutex& SourceReadGate() {
  static std::mutex gate;
  return gate;
}

CThumbnailLoader::CThumbnailLoader(int edge, size_t capacity, QObject* parent)
    : QObject(parent), m_edge(edge), m_capacity(std::max<size_t>(capacity, 1)) {
  m_worker = std::thread([this] { Run(); });
}

CThumbnailLoader::~CThumbnailLoader() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
    m_queue.clear();
  }
  m_wake.notify_all();
  m_worker.join();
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
    for (Job& j : jobs)
      if (j.data && !m_entries.count(j.record)) m_queue.push_back(std::move(j));
  }
  m_wake.notify_one();
}

bool CThumbnailLoader::Busy() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_working || !m_queue.empty();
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
    m_entries.erase(m_order.back());
    m_order.pop_back();
  }
  emit Ready(record);
}

void CThumbnailLoader::Run() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_working = false;
      m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
      if (m_stop) return;
      job = std::move(m_queue.front());
      m_queue.pop_front();
      m_working = true;
    }
    // The window may hold the gate for a whole recovery: wait without
    // keeping the window from closing.
    std::unique_lock<std::mutex> gate(SourceReadGate(), std::defer_lock);
    while (!gate.try_lock()) {
      std::unique_lock<std::mutex> lock(m_mutex);
      if (m_wake.wait_for(lock, std::chrono::milliseconds(20), [this] { return m_stop; })) return;
    }
    const PictureBytes bytes = ReadPictureBytes(*job.data);
    gate.unlock();
    Thumbnail t = DecodePictureBytes(bytes, m_edge);
    Entry entry{std::move(t.image), t.damaged};
    QMetaObject::invokeMethod(
        this, [this, record = job.record, entry = std::move(entry)]() mutable { Store(record, std::move(entry)); },
        Qt::QueuedConnection);
  }
}

}  // namespace tavrin
