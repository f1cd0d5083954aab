#include "cli/cli_output.h"

namespace tavrin::cli {

std::string JsonString(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      }
    }
  }
  out.append(s, start, std::string::npos);
  out += '"';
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
  Finish();
  std::fprintf(stderr, "%s%s%s\n", caption.c_str(), text.empty() ? "" : ": ", text.c_str());
}

void TerminalProgress::Draw(bool force) {
  if (!m_enabled) return;
  auto now = std::chrono::steady_clock::now();
  if (!force && now - m_lastDraw < std::chrono::milliseconds(100)) return;
  m_lastDraw = now;
  constexpr int kWidth = 30;
  double frac = m_high > m_low ? static_cast<double>(m_pos - m_low) / static_cast<double>(m_high - m_low) : 0.0;
  if (frac < 0) frac = 0;
  if (frac > 1) frac = 1;
  int filled = static_cast<int>(frac * kWidth);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kWidth - filled), '-');
  std::fprintf(stderr, "\r\033[K[%s] %6s  %s  %s", bar.c_str(), m_percent.c_str(), m_caption.c_str(), m_found.c_str());
  std::fflush(stderr);
  m_drawn = true;
}

void TerminalProgress::Finish() {
  if (m_enabled && m_drawn) {
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    m_drawn = false;
  }
}

}  // namespace tavrin::cli
