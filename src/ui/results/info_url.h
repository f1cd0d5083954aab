// The address of the information page shown in the results window: the
// channel identifier from the settings, appended to a fixed path on the
// information server and percent-encoded. No Qt here, so the rules can be
// tested on their own.
#pragma once

#include <string>

namespace tavrin {

// "%" and the byte in two upper-case hexadecimal digits; only the low 8 bits
// of b count.
std::string HexEscape(int b);

// Percent-encodes UTF-8 text: "%" first, then (with encodeReserved) the
// reserved characters, the unsafe characters, control characters, DEL, and
// last every character above U+007F as the escapes of its UTF-8 bytes.
std::string UrlEncode(const std::string& text, bool encodeReserved);

// "http://<host>/tavrin/tavrin.html?<source>", encoded with the reserved
// characters kept. Empty when no host is set: then nothing is requested.
std::string BuildInfoUrl(const std::string& host, const std::string& source);

}  // namespace tavrin
