#include "ui/results/preview_read.h"

#include <chrono>

#include "core/file_data.h"
#include "ui/results/thumbnail_loader.h"

namespace tavrin {

CPreviewRead::CPreviewRead(std::function<void(Preview)> done, QObject* parent)
    : QObject(parent), m_done(std::move(done)) {}

CPreviewRead::~CPreviewRead() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_quit = true;
    m_job.reset();
  }
  m_wake.notify_all();
  if (m_worker.joinable()) m_worker.join();
}

void CPreviewRead::Start(std::shared_ptr<FileData> file, uint64_t cap, uint64_t tailCap) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_job = std::make_unique<Job>(Job{std::move(file), cap, tailCap, ++m_ticket});
  }
  m_running = true;
  // Started on first use: a window that previews nothing has no thread.
  if (!m_worker.joinable()) m_worker = std::thread([this] { Work(); });
  m_wake.notify_all();
}

void CPreviewRead::Cancel() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_ticket;
    m_job.reset();
  }
  m_running = false;
  m_wake.notify_all();
}

void CPreviewRead::Work() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_wake.wait(lock, [this] { return m_quit || m_job; });
    if (m_quit) return;
    const std::unique_ptr<Job> job = std::move(m_job);
    const auto dropped = [&] { return m_quit || m_ticket != job->ticket; };
    lock.unlock();
    // The thumbnail worker or a recovery may be reading: wait for the gate
    // without keeping a newer read or the window's closing waiting.
    std::unique_lock<std::mutex> gate(SourceReadGate(), std::defer_lock);
    bool stopped = false;
    while (!gate.try_lock()) {
      std::unique_lock<std::mutex> wait(m_mutex);
      if (m_wake.wait_for(wait, std::chrono::milliseconds(20), dropped)) {
        stopped = true;
        break;
      }
    }
    Preview preview;
    if (!stopped) {
      preview = ReadPreview(
          *job->file, job->cap,
          [&] {
            std::lock_guard<std::mutex> check(m_mutex);
            return dropped();
          },
          job->tailCap);
      job->file.reset();  // let go under the gate, should it be the last holder
      gate.unlock();
    }
    lock.lock();
    if (dropped()) continue;
    // Reported only if no newer read or cancel came in the meantime: the
    // ticket is checked again on the interface thread.
    auto shared = std::make_shared<Preview>(std::move(preview));
    QMetaObject::invokeMethod(
        this,
        [this, ticket = job->ticket, shared] {
          {
            std::lock_guard<std::mutex> check(m_mutex);
            if (ticket != m_ticket) return;
          }
          m_running = false;
          m_done(std::move(*shared));
        },
        Qt::QueuedConnection);
  }
}

}  // namespace tavrin
