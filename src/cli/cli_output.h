// Output helpers of the command line: JSON text and the terminal progress bar.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "app/recovery_report.h"
#include "core/reporter.h"

namespace tavrin::cli {

// The recovery report's JSON strings: valid UTF-8, controls escaped.
using tavrin::JsonString;
// A name or path for the terminal: control characters (ESC, CR, LF, DEL, the
// C1 range) and bytes that are not UTF-8 shown as \xNN or \uNNNN, never raw.
std::string TerminalText(const std::string& s);

// Draws the scan's reports as one line on stderr when it is a terminal.
class TerminalProgress : public ScanReporter {
 public:
  explicit TerminalProgress(bool enabled) : m_enabled(enabled) {}
  void SetCaption(const std::string& text) override;
  void SetProgressRange(uint64_t low, uint64_t high) override;
  void SetProgressPos(uint64_t pos) override;
  void SetPercentText(const std::string& text) override;
  void SetFoundText(const std::string& text) override;
  void ShowMessage(const std::string& caption, const std::string& text) override;
  void Finish();

  bool m_endedOk = false;
  void EndOk() override { m_endedOk = true; }

 private:
  void Draw(bool force);
  bool m_enabled;
  std::string m_caption, m_percent, m_found;
  uint64_t m_low = 0, m_high = 0, m_pos = 0;
  std::chrono::steady_clock::time_point m_lastDraw{};
  bool m_drawn = false;
};

}  // namespace tavrin::cli
