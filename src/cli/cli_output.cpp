#include "cli/cli_output.h"

namespace tavrin::cli {

std::string TerminalText(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // Printable ASCII goes over a run at a time.
    size_t plain = i;
    while (plain < s.size() && static_cast<unsigned char>(s[plain]) >= 0x20 && static_cast<unsigned char>(s[plain]) < 0x7F)
      ++plain;
    if (plain > i) {
      out.append(s, i, plain - i);
      i = plain;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = Utf8Length(s, i);
    // C1 controls (U+0080..U+009F) act on terminals as ESC sequences do.
    bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0;
    if (n > 1 && !c1) {
      out.append(s, i, n);
      i += n;
      continue;
    }
    if (n == 1 && c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    char buf[8];
    if (c1) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(s[i + 1]));
      i += 2;
    } else {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      ++i;
    }
    out += buf;
  }
  return out;
}

void TerminalProgress::SetCaption(const std::string& text) {
  m_caption = text;
  Draw(true);
}
void TerminalProgress::SetProgressRange(uint64_t low, uint64_t high) {
  m_low = low;
  m_high = high;
  m_pos = low;
  Draw(true);
}
void TerminalProgress::SetProgressPos(uint64_t pos) {
  m_pos = pos;
  Draw(false);
}
void TerminalProgress::SetPercentText(const std::string& text) {
  m_percent = text;
  Draw(false);
}
void TerminalProgress::SetFoundText(const std::string& text) {
  m_found = text;
  Draw(false);
}
void TerminalProgress::ShowMessage(const std::string& caption, const std::string& text) {
  if (!m_enabled) return;
  // Erasing the bar first keeps the message from landing after the half-drawn line.
  Finish();
  std::fprintf(stderr, "%s%s%s\n", TerminalText(caption).c_str(), text.empty() ? "" : ": ", TerminalText(text).c_str());
}

void TerminalProgress::Draw(bool force) {
  if (!m_enabled) return;
  auto now = std::chrono::steady_clock::now();
  // Unforced redraws are limited to one per 100 ms, so frequent position updates cost little.
  if (!force && now - m_lastDraw < std::chrono::milliseconds(100)) return;
  m_lastDraw = now;
  constexpr int kWidth = 30;
  // For example, range 0..200 at position 50 gives 0.25, and 0.25 × 30 truncates to 7 '#' then 23
  // '-'.
  double frac = m_high > m_low ? static_cast<double>(m_pos - m_low) / static_cast<double>(m_high - m_low) : 0.0;
  if (frac < 0) frac = 0;
  if (frac > 1) frac = 1;
  int filled = static_cast<int>(frac * kWidth);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kWidth - filled), '-');
  std::fprintf(stderr, "\r\033[K[%s] %6s  %s  %s", bar.c_str(), TerminalText(m_percent).c_str(),
               TerminalText(m_caption).c_str(), TerminalText(m_found).c_str());
  std::fflush(stderr);
  m_drawn = true;
}

void TerminalProgress::Finish() {
  // m_drawn skips the erase sequence when nothing was drawn since the last Finish.
  if (m_enabled && m_drawn) {
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    m_drawn = false;
  }
}

}  // namespace tavrin::cli
