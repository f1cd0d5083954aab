// Text conversions: UTF-16 from the volume to UTF-8, ANSI code-page bytes (FAT
// short names) to UTF-8, the Windows FILETIME to local calendar time, and the
// lower-casing rule of the find command.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace tavrin {

// UTF-16LE code units (n of them at data) to UTF-8. Unpaired surrogates become
// U+FFFD, so any name read from a volume gives valid UTF-8. Stops at a 0 unit
// when stopAtNul is set.
std::string Utf16LeToUtf8(ByteSpan units, bool stopAtNul = false);
std::string Utf16ToUtf8(std::u16string_view s);

// The code page used for FAT short names; default CP936.
void SetAnsiCodePage(const std::string& name);
std::string AnsiCodePage();
// Bytes in the ANSI code page to UTF-8; bytes that do not convert become U+FFFD.
std::string AnsiToUtf8(std::string_view bytes);

// 100-ns ticks since 1601 (UTC) to the same count in local time. Returns the
// input unchanged when it cannot be converted.
uint64_t FileTimeToLocal(uint64_t utcTicks);

struct CalendarTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
// A FILETIME (already local) to calendar fields; false when out of range.
bool FileTimeToCalendar(uint64_t ticks, CalendarTime* out);

// A..Z to a..z, everything else unchanged.
std::string LowerAscii(std::string_view s);

}  // namespace tavrin
