#include "ui/results/info_url.h"

#include <cstdio>
#include <cstring>

namespace tavrin {

namespace {
constexpr const char* kReserved = "$&+,./:;=?@-_!*()'";
constexpr const char* kUnsafe = " \"<>#{}|\\^~[]`";

bool In(const char* set, unsigned char c) { return c != 0 && std::strchr(set, c) != nullptr; }
}  // namespace

std::string HexEscape(int b) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned>(b) & 0xFFu);
  return buf;
}

std::string UrlEncode(const std::string& text, bool encodeReserved) {
  // One pass gives what the ordered substitutions give: "%" is escaped
  // before any escape is made, so no escape is ever escaped again, and every
  // byte of a UTF-8 sequence is escaped in order.
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool escape = c == '%' || (encodeReserved && In(kReserved, c)) || In(kUnsafe, c) || c < 0x20 || c >= 0x7F;
    if (escape)
      out += HexEscape(c);
    else
      out += ch;
  }
  return out;
}

std::string BuildInfoUrl(const std::string& host, const std::string& source) {
  if (host.empty()) return {};
  return UrlEncode("http://" + host + "/tavrin/tavrin.html?" + source, false);
}

}  // namespace tavrin
