// Values of the settings file: the first two bytes are the scrambling pair,
// the rest the stored text; the same text is also read as a whole file.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/settings.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  CIniFile ini("/nonexistent/fuzz");
  ini.SetScramblePair(data[0], data[1]);
  std::string decoded = ini.DecodeValue(text);
  (void)CIniFile::Base64Decode(text);
  // What decodes must encode again.
  (void)ini.EncodeValue(decoded);

  static const std::string path = "/tmp/tavrin-fuzz-settings-" + std::to_string(getpid()) + ".ini";
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    ini.SetPath(path);
    (void)ini.ReadValue(kSettingsSection, kSourceKey, kSourceDefault, true);
    (void)ini.ReadValue(kSettingsSection, kContactKey, "", false);
  }
  return 0;
}
