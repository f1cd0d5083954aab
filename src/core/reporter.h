// How the engines report to whoever watches a scan: the progress dialog (with
// blocking queued calls to the interface thread), the terminal progress bar of
// the command line, or a recorder in tests. Every call comes from the scan
// thread; m_stop is the only datum both threads touch while the scan runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace tavrin {

class ScanReporter {
 public:
  virtual ~ScanReporter() = default;

  virtual void SetCaption(const std::string& /*text*/) {}
  virtual void SetProgressRange(uint64_t /*low*/, uint64_t /*high*/) {}
  virtual void SetProgressPos(uint64_t /*pos*/) {}
  // The percentage text ("12.5%").
  virtual void SetPercentText(const std::string& /*text*/) {}
  // The found-files text ("找到3个文件"); m_foundCount is set before the call.
  virtual void SetFoundText(const std::string& /*text*/) {}
  // A message box on the dialog (the signature scan's stop notice).
  virtual void ShowMessage(const std::string& /*caption*/, const std::string& /*text*/) {}
  // A line in the dialog, not a box: a problem the scan goes on past.
  virtual void ShowNote(const std::string& /*text*/) {}
  // The scan has finished and no stop was requested.
  virtual void EndOk() {}

  bool StopRequested() const { return m_stop.load(std::memory_order_relaxed) != 0; }

  std::atomic<int> m_stop{0};
  std::atomic<int> m_foundCount{0};
};

}  // namespace tavrin
