// The settings file: a small INI file shared by every user of the machine,
// holding the channel identifier "source" (stored scrambled) and the settings
// that stand in for values a user may want to change: the contact line shown
// in the mode dialog, the information server's host and the code page of FAT
// short names. No Qt here: the command line reads the same file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

// Section and keys of the settings file.
inline constexpr const char* kSettingsSection = "tavrinSet";
inline constexpr const char* kSourceKey = "source";
inline constexpr const char* kSourceDefault = "Kelvorav1.6";
inline constexpr const char* kContactKey = "contact";        // plain, empty by default
inline constexpr const char* kInfoHostKey = "infoHost";      // plain, empty by default
inline constexpr const char* kCodePageKey = "ansiCodePage";  // plain, CP936 by default
inline constexpr const char* kCodePageDefault = "CP936";
// The scrambling pair may be changed in the file; both sides of a value must
// use the same pair, so change it only together with the stored values.
inline constexpr const char* kScrambleKeyKey = "scrambleKey";
inline constexpr const char* kScrambleOffsetKey = "scrambleOffset";
inline constexpr uint8_t kDefaultScrambleKey = 0x5A;
inline constexpr uint8_t kDefaultScrambleOffset = 0x17;

// The folder shared by all users: $TAVRIN_COMMON_DOCS when set, else /var/lib.
std::string CommonDocsFolder();
// CommonDocsFolder()/tavrin/config.ini
std::string SettingsFilePath();
// The user's own settings file, for when the shared one cannot be made:
// $XDG_CONFIG_HOME/tavrin/config.ini, by default ~/.config/tavrin/config.ini.
// Empty when neither XDG_CONFIG_HOME nor HOME is set.
std::string UserSettingsFilePath();

class CIniFile {
 public:
  // The default path is the program's own path with its extension replaced
  // by "ini" (or "ini" appended when it has none).
  explicit CIniFile(const std::string& programPath = {});
  virtual ~CIniFile() = default;

  void SetPath(const std::string& path) { m_path = path; }
  const std::string& GetPath() const { return m_path; }

  // The value of key in section, or defaultText when the file, the section or
  // the key is missing. A scrambled value is decoded unless it is exactly the
  // default text. Values are read whole, whatever their length.
  std::string ReadValue(const std::string& section, const std::string& key, const std::string& defaultText,
                        bool scrambled) const;
  // Creates or replaces key in section (creating the file and the section).
  // The file is replaced as a whole so a crash never leaves it half written.
  bool WriteValue(const std::string& section, const std::string& key, const std::string& value,
                  bool scrambled);

  // UTF-8 text → code-page bytes → scrambled → Base64.
  std::string EncodeValue(const std::string& text) const;
  // Base64 → unscrambled → code-page bytes → UTF-8; empty when the text is
  // not valid Base64.
  std::string DecodeValue(const std::string& text) const;

  void SetScramblePair(uint8_t key, uint8_t offset) {
    m_scrambleKey = key;
    m_scrambleOffset = offset;
  }

  // Base64 alone (standard alphabet, "=" padding), for tests and callers.
  static std::string Base64Encode(const std::vector<uint8_t>& bytes);
  // The decoding rules of the settings file: ends quietly at a group whose
  // first character is outside the alphabet; nullopt for an invalid group.
  static std::optional<std::vector<uint8_t>> Base64Decode(const std::string& text);

 private:
  const char* m_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string m_path;
  uint8_t m_scrambleKey = kDefaultScrambleKey;
  uint8_t m_scrambleOffset = kDefaultScrambleOffset;
};

// First run: creates CommonDocsFolder()/tavrin/ and writes "source" scrambled.
// Failures are not reported (a user without rights runs on the defaults).
void InitSettingsFile(CIniFile& settings);

// Binds settings to SettingsFilePath(), creating it on first run; when that
// file is missing and cannot be made (a user without rights to the shared
// folder), to UserSettingsFilePath(), created the same way. Reads the
// scrambling pair and applies the code-page setting. Returns the path.
std::string LoadSettings(CIniFile& settings);

// The code page of FAT short names as the settings say, for programs that
// only read them (the command line): the shared file when it exists, else the
// user's; kCodePageDefault when neither holds one. Creates nothing.
std::string CodePageSetting();

}  // namespace tavrin
