/*
 * Converts text read from volumes to UTF-8, and FILETIME values to local and calendar time. Both
 * UTF-16 entry points share one decoder that pairs surrogates and replaces lone ones, and it
 * passes each code point to a one-to-four-byte encoder. The ANSI code page is process-wide,
 * guarded by a mutex, and read again for each conversion.
 */
#include "platform/text.h"

#include <iconv.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace tavrin {
namespace {

// Emits 1 to 4 bytes by range, e.g. U+00E9 becomes C3 A9. The decoder never passes a lone
// surrogate or a value past U+10FFFF.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// unit(i) yields the i-th 16-bit unit, so one loop serves both byte spans and char16_t views.
template <typename Get>
std::string DecodeUtf16(size_t n, Get unit, bool stopAtNul) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t u = unit(i);
    if (u == 0 && stopAtNul) break;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      uint32_t v = unit(i + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++i;
        continue;
      }
    }
    // A stray low surrogate, or a high one that is unpaired or comes last, becomes U+FFFD.
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    AppendUtf8(out, u);
  }
  return out;
}

std::mutex g_cpMutex;
std::string g_codePage = "CP936";

}  // namespace

std::string Utf16LeToUtf8(ByteSpan units, bool stopAtNul) {
  // units.size() / 2 drops a trailing odd byte.
  return DecodeUtf16(units.size() / 2, [&](size_t i) { return uint32_t(units[2 * i] | (units[2 * i + 1] << 8)); },
                     stopAtNul);
}

std::string Utf16ToUtf8(std::u16string_view s) {
  return DecodeUtf16(s.size(), [&](size_t i) { return uint32_t(s[i]); }, false);
}

void SetAnsiCodePage(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_cpMutex);
  g_codePage = name.empty() ? "CP936" : name;
}

std::string AnsiCodePage() {
  std::lock_guard<std::mutex> lock(g_cpMutex);
  return g_codePage;
}

std::string AnsiToUtf8(std::string_view bytes) {
  bool ascii = true;
  for (char c : bytes)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  if (ascii) return std::string(bytes);
  iconv_t cd = iconv_open("UTF-8", AnsiCodePage().c_str());
  // An unknown code-page name falls back to CP936; if iconv cannot open that either, each byte at
  // or above 0x80 becomes U+FFFD.
  if (cd == reinterpret_cast<iconv_t>(-1)) cd = iconv_open("UTF-8", "CP936");
  std::string out;
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    for (char c : bytes) out += static_cast<unsigned char>(c) < 0x80 ? std::string(1, c) : std::string("\xEF\xBF\xBD");
    return out;
  }
  std::string in(bytes);
  char* ip = in.data();
  size_t il = in.size();
  char buf[256];
  while (il > 0) {
    char* op = buf;
    size_t ol = sizeof buf;
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    out.append(buf, static_cast<size_t>(op - buf));
    if (r == static_cast<size_t>(-1)) {
      // E2BIG only means buf is full; what was converted is already appended, so the loop resumes
      // from ip.
      if (errno == E2BIG) continue;
      // An invalid or cut-off sequence: one replacement character per byte.
      out += "\xEF\xBF\xBD";
      ++ip;
      --il;
      // Resets the converter's shift state before resuming after the skipped byte.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

namespace {
constexpr uint64_t kTicksPerSecond = 10000000ULL;
constexpr uint64_t kEpochDiff = 11644473600ULL;  // seconds from 1601 to 1970
}  // namespace

uint64_t FileTimeToLocal(uint64_t utc) {
  uint64_t secs = utc / kTicksPerSecond;
  // Times before 1970 are returned as given, because time_t starts there.
  if (secs < kEpochDiff) return utc;
  time_t t = static_cast<time_t>(secs - kEpochDiff);
  struct tm lt {};
  if (!localtime_r(&t, &lt)) return utc;
  int64_t off = lt.tm_gmtoff;
  // A negative offset larger than the value would wrap below zero, so the input is returned
  // instead. For UTC+8, 28,800 s is added as 288,000,000,000 ticks.
  if (off < 0 && static_cast<uint64_t>(-off) * kTicksPerSecond > utc) return utc;
  return utc + static_cast<uint64_t>(off * static_cast<int64_t>(kTicksPerSecond));
}

bool FileTimeToCalendar(uint64_t ticks, CalendarTime* out) {
  // Days since 1601-01-01 to a proleptic Gregorian date, valid for any
  // FILETIME up to year 30828, without the C library's time_t range.
  uint64_t secs = ticks / kTicksPerSecond;
  uint64_t days = secs / 86400, rem = secs % 86400;
  // 134774 days from 1601-01-01 to 1970-01-01, then 719468 to count from 0000-03-01. Ticks 0 give
  // z 584694, era 4, doe 306, yoe 0, doy 306, mp 10, day 1, month 1, and year 1600, raised to 1601
  // below.
  int64_t z = static_cast<int64_t>(days) - 134774 + 719468;  // shift to 0000-03-01
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // Years here run from March to February, so January and February belong to the next calendar
  // year.
  if (m <= 2) ++y;
  if (y > 30828) return false;
  out->year = static_cast<int>(y);
  out->month = static_cast<int>(m);
  out->day = static_cast<int>(d);
  out->hour = static_cast<int>(rem / 3600);
  out->minute = static_cast<int>(rem % 3600 / 60);
  out->second = static_cast<int>(rem % 60);
  return true;
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace tavrin
