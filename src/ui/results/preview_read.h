// Reads the first bytes of a found file for the preview pane on a thread of
// its own, so a slow or failing disk (the rescue layer retries unreadable
// spots) never freezes the window. One read at a time: a new one drops the
// one under way, whose answer is never reported; the dropped read stops at
// its next chunk. The read holds SourceReadGate() like every other reader.
#pragma once

#include <QObject>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/write_out.h"

namespace tavrin {

class FileData;

class CPreviewRead : public QObject {
  Q_OBJECT
 public:
  // done gets each read's bytes on the interface thread, unless the read
  // was dropped first.
  explicit CPreviewRead(std::function<void(Preview)> done, QObject* parent = nullptr);
  // Drops the read under way and waits for its current chunk at most.
  ~CPreviewRead() override;

  // Reads file's first cap bytes (its head and last tailCap bytes, when
  // given and the file is larger: ReadPreview), dropping the read under way.
  void Start(std::shared_ptr<FileData> file, uint64_t cap, uint64_t tailCap = 0);
  // Drops the read under way; nothing is reported for it.
  void Cancel();
  bool Running() const { return m_running; }

 private:
  struct Job {
    std::shared_ptr<FileData> file;
    uint64_t cap = 0;
    uint64_t tailCap = 0;
    uint64_t ticket = 0;
  };
  void Work();

  std::function<void(Preview)> m_done;
  bool m_running = false;  // interface thread only
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::unique_ptr<Job> m_job;  // waiting to be taken by the worker
  uint64_t m_ticket = 0;       // the read that may still report
  bool m_quit = false;
  std::thread m_worker;
};

}  // namespace tavrin
