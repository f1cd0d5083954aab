/*
 * Reads and writes an INI-style settings file held as plain text lines. Every read and write loads
 * the whole file again, and a write replaces the file through a temporary file and a rename.
 * Values may be stored scrambled: converted to the configured code page, each byte XORed with a
 * key and then lowered by an offset, and Base64-encoded. LoadSettings picks the shared file or,
 * when that cannot be created, the user's own, then loads the scramble pair and code page from it.
 */
#include "app/settings.h"

#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/text.h"

namespace tavrin {
namespace {

std::string Trim(const std::string& s) {
  // Newlines never reach here, since lines are already split; an all-blank string gives an empty
  // result.
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool EqualNoCase(const std::string& a, const std::string& b) { return LowerAscii(a) == LowerAscii(b); }

std::vector<std::string> ReadLines(const std::string& path, bool* exists) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  *exists = static_cast<bool>(in);
  std::string line;
  while (std::getline(in, line)) {
    // Strips the CR of CRLF lines so files written here, which end lines with CRLF, compare
    // cleanly.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// "[name]" → name; nullopt for any other line.
std::optional<std::string> SectionName(const std::string& line) {
  std::string t = Trim(line);
  // A lone "[" is rejected; text after the first "]" is ignored, so "[ a ]x" gives "a".
  if (t.size() < 2 || t.front() != '[') return std::nullopt;
  size_t close = t.find(']');
  if (close == std::string::npos) return std::nullopt;
  return Trim(t.substr(1, close - 1));
}

// "key=value" → key; nullopt for comments and lines without "=".
std::optional<std::string> KeyName(const std::string& line) {
  std::string t = Trim(line);
  if (t.empty() || t[0] == ';' || t[0] == '#') return std::nullopt;
  // Only the first "=" splits, so "a = b=c" has key "a" and value "b=c".
  size_t eq = t.find('=');
  if (eq == std::string::npos) return std::nullopt;
  return Trim(t.substr(0, eq));
}

// UTF-8 to the code page of the settings; characters the code page lacks
// become "?", as the system's own conversion does.
std::string Utf8ToCodePage(const std::string& text) {
  iconv_t cd = iconv_open(AnsiCodePage().c_str(), "UTF-8");
  // Falls back to CP936 when the configured code page is unknown; if that also fails the text is
  // returned unconverted.
  if (cd == reinterpret_cast<iconv_t>(-1)) cd = iconv_open("CP936", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return text;
  std::string out;
  char buf[256];
  char* ip = const_cast<char*>(text.data());
  size_t il = text.size();
  while (il > 0) {
    char* op = buf;
    size_t ol = sizeof buf;
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    out.append(buf, static_cast<size_t>(op - buf));
    // E2BIG only means the 256-byte buffer filled, so the loop goes round to drain the rest.
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      // Skip one UTF-8 sequence (or one stray byte) and mark it.
      out.push_back('?');
      size_t n = 1;
      unsigned char c = static_cast<unsigned char>(*ip);
      // The lead byte gives the sequence length, e.g. 0xE4 starts a three-byte sequence.
      if (c >= 0xF0) n = 4;
      else if (c >= 0xE0) n = 3;
      else if (c >= 0xC0) n = 2;
      // Clamped so a sequence cut off at the end never moves past the input.
      n = std::min(n, il);
      ip += n;
      il -= n;
      // Resets the converter's shift state after the skipped bytes.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

std::string CommonDocsFolder() {
  const char* env = std::getenv("TAVRIN_COMMON_DOCS");
  // A set but empty variable counts as unset.
  if (env && *env) return env;
  return "/var/lib";
}

std::string SettingsFilePath() { return CommonDocsFolder() + "/tavrin/config.ini"; }

std::string UserSettingsFilePath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Only an absolute XDG_CONFIG_HOME counts; a relative one is ignored.
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/tavrin/config.ini";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.config/tavrin/config.ini";
  // An empty path means no user file can be used.
  return {};
}

CIniFile::CIniFile(const std::string& programPath) {
  std::string p = programPath;
  if (p.empty()) {
    std::error_code ec;
    // With no path given, the running executable's own path is used.
    p = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  }
  size_t dot = p.rfind('.');
  size_t slash = p.rfind('/');
  // The dot must follow the last slash, so "/opt/a.b/tavrin.bin" becomes "/opt/a.b/tavrin.ini".
  if (dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash))
    m_path = p.substr(0, dot + 1) + "ini";
  else
    m_path = p + "ini";
}

std::string CIniFile::ReadValue(const std::string& section, const std::string& key, const std::string& defaultText,
                                bool scrambled) const {
  bool exists = false;
  std::vector<std::string> lines = ReadLines(m_path, &exists);
  bool inSection = false;
  std::optional<std::string> found;
  for (const std::string& line : lines) {
    if (auto s = SectionName(line)) {
      // Each header switches matching on or off, so a later section with the same name is searched
      // as well.
      inSection = EqualNoCase(*s, section);
      continue;
    }
    if (!inSection) continue;
    if (auto k = KeyName(line); k && EqualNoCase(*k, key)) {
      found = Trim(line.substr(line.find('=') + 1));
      break;
    }
  }
  std::string text = found ? *found : defaultText;
  // Only text that differs from the default is decoded, so the default comes back as given; bad
  // Base64 decodes to an empty string.
  if (scrambled && text != defaultText) return DecodeValue(text);
  return text;
}

bool CIniFile::WriteValue(const std::string& section, const std::string& key, const std::string& value,
                          bool scrambled) {
  const std::string stored = scrambled ? EncodeValue(value) : value;
  // A line break in a name or value would add lines of its own to the file.
  for (const std::string* s : {&section, &key, &stored})
    if (s->find_first_of("\r\n") != std::string::npos) return false;
  // "]" would end the section name early and "=" would split the key on reading back.
  if (section.find(']') != std::string::npos || key.find('=') != std::string::npos || Trim(key).empty())
    return false;

  bool exists = false;
  std::vector<std::string> lines = ReadLines(m_path, &exists);
  std::string newLine = key + "=" + stored;
  bool inSection = false, done = false;
  size_t insertAt = std::string::npos;  // after the last line of the section
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    if (auto s = SectionName(lines[i])) {
      // The search ends at the header after the matched section; a later section of the same name
      // is not looked at.
      if (inSection) break;
      inSection = EqualNoCase(*s, section);
      if (inSection) insertAt = i + 1;
      continue;
    }
    if (!inSection) continue;
    if (auto k = KeyName(lines[i])) {
      if (EqualNoCase(*k, key)) {
        lines[i] = newLine;
        done = true;
      } else {
        // insertAt follows the section's last key, so comments or blank lines after it stay below
        // the new key.
        insertAt = i + 1;
      }
    }
  }
  if (!done) {
    if (insertAt != std::string::npos) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), newLine);
    } else {
      // No matching section: a new one is appended at the end of the file.
      lines.push_back("[" + section + "]");
      lines.push_back(newLine);
    }
  }

  // A fresh temporary file beside the target (never an existing name, so no
  // planted link is followed), then one rename over the old file.
  std::string tmp = m_path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return false;
  std::string text;
  // CRLF line ends, which ReadLines strips again.
  for (const std::string& l : lines) text += l + "\r\n";
  const char* p = text.data();
  size_t left = text.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    // An interrupted write is retried; a short write continues from where it stopped.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // mkstemp creates the file readable only by its owner; 0644 lets other users read the settings.
  ok = ::fchmod(fd, 0644) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), m_path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::string CIniFile::Base64Encode(const std::vector<uint8_t>& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(bytes[i]) << 16;
    // n is the number of bytes left in this group of three; missing ones are padded with "=". One
    // byte 0x4D gives "TQ==".
    size_t n = std::min<size_t>(3, bytes.size() - i);
    if (n > 1) v |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (n > 2) v |= bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(n > 1 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(n > 2 ? kAlphabet[v & 63] : '=');
  }
  return out;
}

std::optional<std::vector<uint8_t>> CIniFile::Base64Decode(const std::string& text) {
  auto index = [](int c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Characters past the end read as 0, which is in no class.
  auto at = [&](size_t i) -> int { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
  std::vector<uint8_t> out;
  for (size_t i = 0;; i += 4) {
    int a = index(at(i));
    // Decoding stops without error at the first group that does not begin with a Base64 character,
    // including the end of the text; an empty string gives an empty result.
    if (a < 0) return out;
    int b = index(at(i + 1));
    if (b < 0) return std::nullopt;
    int c3 = at(i + 2), c4 = at(i + 3);
    int c = index(c3), d = index(c4);
    if (c < 0 && c3 != '=') return std::nullopt;
    if (d < 0 && c4 != '=') return std::nullopt;
    // "=" in the third place demands "=" in the fourth; "x=" at the end of a group is rejected.
    if (c3 == '=' && c4 != '=') return std::nullopt;
    uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                 (static_cast<uint32_t>(c < 0 ? 0 : c) << 6) | static_cast<uint32_t>(d < 0 ? 0 : d);
    out.push_back(static_cast<uint8_t>(v >> 16));
    // A padded group ends decoding; anything after it is ignored.
    if (c3 == '=') return out;
    out.push_back(static_cast<uint8_t>(v >> 8));
    if (c4 == '=') return out;
    out.push_back(static_cast<uint8_t>(v));
  }
}

std::string CIniFile::EncodeValue(const std::string& text) const {
  std::string mb = Utf8ToCodePage(text);
  std::vector<uint8_t> bytes(mb.size());
  for (size_t i = 0; i < mb.size(); ++i)
    bytes[i] = static_cast<uint8_t>((static_cast<uint8_t>(mb[i]) ^ m_scrambleKey) - m_scrambleOffset);
  return Base64Encode(bytes);
}

std::string CIniFile::DecodeValue(const std::string& text) const {
  auto bytes = Base64Decode(text);
  if (!bytes) return {};
  std::string mb(bytes->size(), '\0');
  for (size_t i = 0; i < bytes->size(); ++i)
    mb[i] = static_cast<char>(static_cast<uint8_t>((*bytes)[i] + m_scrambleOffset) ^ m_scrambleKey);
  // The bytes are taken as the code page and turned back into UTF-8.
  return AnsiToUtf8(mb);
}

void InitSettingsFile(CIniFile& settings) {
  std::error_code ec;
  // Errors are ignored here; LoadSettings checks afterwards whether the file exists.
  std::filesystem::create_directories(std::filesystem::path(CommonDocsFolder()) / "tavrin", ec);
  // Hidden and system attributes have no meaning here.
  settings.WriteValue(kSettingsSection, kSourceKey, kSourceDefault, true);
}

std::string LoadSettings(CIniFile& settings) {
  std::string path = SettingsFilePath();
  settings.SetPath(path);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    InitSettingsFile(settings);
    const std::string user = UserSettingsFilePath();
    // Still missing after the attempt means the shared folder could not be written.
    if (!std::filesystem::exists(path, ec) && !user.empty()) {
      // The shared folder cannot be written: the user's own file.
      path = user;
      settings.SetPath(path);
      if (!std::filesystem::exists(path, ec)) {
        const std::filesystem::path dir = std::filesystem::path(path).parent_path();
        std::filesystem::create_directories(dir, ec);
        ::chmod(dir.c_str(), 0700);
        settings.WriteValue(kSettingsSection, kSourceKey, kSourceDefault, true);
      }
    }
  }
  auto readByte = [&](const char* key, uint8_t def) -> uint8_t {
    std::string v = settings.ReadValue(kSettingsSection, key, "", false);
    if (v.empty()) return def;
    char* end = nullptr;
    // Base 0 accepts decimal, "0x" hex and leading-0 octal: "0x1F" gives 31, while "300" or "12a"
    // fall back to the default.
    unsigned long n = std::strtoul(v.c_str(), &end, 0);
    if (!end || *end != '\0' || n > 255) return def;
    return static_cast<uint8_t>(n);
  };
  settings.SetScramblePair(readByte(kScrambleKeyKey, kDefaultScrambleKey),
                           readByte(kScrambleOffsetKey, kDefaultScrambleOffset));
  std::string cp = settings.ReadValue(kSettingsSection, kCodePageKey, kCodePageDefault, false);
  // An empty code page setting keeps the current one.
  if (!cp.empty()) SetAnsiCodePage(cp);
  return path;
}

std::string CodePageSetting() {
  std::error_code ec;
  for (const std::string& path : {SettingsFilePath(), UserSettingsFilePath()}) {
    // The first existing file decides, even when it lacks the key, and its default is then
    // returned.
    if (path.empty() || !std::filesystem::is_regular_file(path, ec)) continue;
    CIniFile settings;
    settings.SetPath(path);
    std::string cp = settings.ReadValue(kSettingsSection, kCodePageKey, kCodePageDefault, false);
    return cp.empty() ? kCodePageDefault : cp;
  }
  return kCodePageDefault;
}

}  // namespace tavrin
