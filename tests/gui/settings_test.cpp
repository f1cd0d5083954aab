// The settings file: first run, plain and scrambled round trips, and the
// Base64 rules for damaged stored values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/settings.h"
#include "common/fixtures.h"
#include "platform/text.h"

namespace tavrin {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = test::TempDir(std::string("settings-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    setenv("TAVRIN_COMMON_DOCS", m_dir.c_str(), 1);
    SetAnsiCodePage("CP936");
  }
  void TearDown() override { unsetenv("TAVRIN_COMMON_DOCS"); }
  std::string m_dir;
};

TEST_F(SettingsTest, FirstRunCreatesFileWithOnlySource) {
  CIniFile ini;
  std::string path = LoadSettings(ini);
  EXPECT_EQ(path, m_dir + "/tavrin/config.ini");
  ASSERT_TRUE(std::filesystem::exists(path));
  std::string text = ReadAll(path);
  EXPECT_EQ(text.find("[tavrinSet]"), 0u);
  std::string stored = ini.ReadValue("tavrinSet", "source", "", false);
  EXPECT_EQ(text, "[tavrinSet]\r\nsource=" + stored + "\r\n");
  EXPECT_NE(stored, "Kelvorav1.6");  // stored scrambled
  EXPECT_EQ(ini.ReadValue("tavrinSet", "source", "Kelvorav1.6", true), "Kelvorav1.6");
  // The contact line and the information host are empty until set.
  EXPECT_EQ(ini.ReadValue(kSettingsSection, kContactKey, "", false), "");
  EXPECT_EQ(ini.ReadValue(kSettingsSection, kInfoHostKey, "", false), "");
}

TEST_F(SettingsTest, ExistingFileIsLeftUntouched) {
  std::filesystem::create_directories(m_dir + "/tavrin");
  const std::string path = m_dir + "/tavrin/config.ini";
  {
    std::ofstream out(path);
    out << "[tavrinSet]\ncontact=QQ 12345\nansiCodePage=CP950\n";
  }
  CIniFile ini;
  LoadSettings(ini);
  EXPECT_EQ(ReadAll(path), "[tavrinSet]\ncontact=QQ 12345\nansiCodePage=CP950\n");
  EXPECT_EQ(AnsiCodePage(), "CP950");
  // A missing key reads as the default, without decoding.
  EXPECT_EQ(ini.ReadValue("tavrinSet", "source", "Kelvorav1.6", true), "Kelvorav1.6");
  EXPECT_EQ(ini.ReadValue("TAVRINSET", "Contact", "", false), "QQ 12345");
  SetAnsiCodePage("CP936");
}

TEST_F(SettingsTest, UserFileWhenTheSharedFolderCannotBeWritten) {
  // Shared folder below a plain file: no one can make it.
  const std::string blocker = m_dir + "/blocker";
  std::ofstream(blocker) << "x";
  setenv("TAVRIN_COMMON_DOCS", (blocker + "/docs").c_str(), 1);
  const std::string config = m_dir + "/xdg";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  {
    CIniFile ini;
    EXPECT_EQ(LoadSettings(ini), config + "/tavrin/config.ini");
    EXPECT_EQ(ini.ReadValue("tavrinSet", "source", "Kelvorav1.6", true), "Kelvorav1.6");
    EXPECT_TRUE(std::filesystem::exists(config + "/tavrin/config.ini"));
    ASSERT_TRUE(ini.WriteValue(kSettingsSection, kContactKey, "QQ 1", false));
  }
  {
    CIniFile ini;  // a second start reads the user's file
    LoadSettings(ini);
    EXPECT_EQ(ini.ReadValue(kSettingsSection, kContactKey, "", false), "QQ 1");
  }
  // Without XDG_CONFIG_HOME: ~/.config.
  unsetenv("XDG_CONFIG_HOME");
  const char* oldHome = std::getenv("HOME");
  const std::string savedHome = oldHome ? oldHome : "";
  setenv("HOME", (m_dir + "/home").c_str(), 1);
  EXPECT_EQ(UserSettingsFilePath(), m_dir + "/home/.config/tavrin/config.ini");
  {
    // A shared file that exists is read first.
    setenv("TAVRIN_COMMON_DOCS", m_dir.c_str(), 1);
    std::filesystem::create_directories(m_dir + "/tavrin");
    std::ofstream(m_dir + "/tavrin/config.ini") << "[tavrinSet]\ncontact=shared\n";
    CIniFile ini;
    EXPECT_EQ(LoadSettings(ini), m_dir + "/tavrin/config.ini");
    EXPECT_EQ(ini.ReadValue(kSettingsSection, kContactKey, "", false), "shared");
  }
  if (oldHome)
    setenv("HOME", savedHome.c_str(), 1);
  else
    unsetenv("HOME");
}

// What the command line reads: the shared file's code page, else the user's,
// else the default; nothing is created on the way.
TEST_F(SettingsTest, CodePageSettingReadsWithoutCreating) {
  const std::string config = m_dir + "/xdg";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  EXPECT_EQ(CodePageSetting(), kCodePageDefault);
  EXPECT_FALSE(std::filesystem::exists(m_dir + "/tavrin"));
  EXPECT_FALSE(std::filesystem::exists(config));
  std::filesystem::create_directories(config + "/tavrin");
  std::ofstream(config + "/tavrin/config.ini") << "[tavrinSet]\nansiCodePage=CP1252\n";
  EXPECT_EQ(CodePageSetting(), "CP1252");
  std::filesystem::create_directories(m_dir + "/tavrin");
  std::ofstream(m_dir + "/tavrin/config.ini") << "[tavrinSet]\nansiCodePage=CP950\n";
  EXPECT_EQ(CodePageSetting(), "CP950");
  unsetenv("XDG_CONFIG_HOME");
}

TEST_F(SettingsTest, MissingFileSectionAndKeyReadAsDefault) {
  CIniFile ini;
  ini.SetPath(m_dir + "/none.ini");
  EXPECT_EQ(ini.ReadValue("s", "k", "dflt", true), "dflt");
  ASSERT_TRUE(ini.WriteValue("s", "k", "v", false));
  EXPECT_EQ(ini.ReadValue("other", "k", "dflt", false), "dflt");
  EXPECT_EQ(ini.ReadValue("s", "other", "dflt", false), "dflt");
}

TEST_F(SettingsTest, WriteReplacesAndKeepsOtherLines) {
  CIniFile ini;
  ini.SetPath(m_dir + "/a.ini");
  ASSERT_TRUE(ini.WriteValue("one", "a", "1", false));
  ASSERT_TRUE(ini.WriteValue("two", "b", "2", false));
  ASSERT_TRUE(ini.WriteValue("one", "c", "3", false));
  ASSERT_TRUE(ini.WriteValue("one", "a", "4", false));
  EXPECT_EQ(ReadAll(m_dir + "/a.ini"), "[one]\r\na=4\r\nc=3\r\n[two]\r\nb=2\r\n");
  // A value with a line break would smuggle in lines of its own.
  EXPECT_FALSE(ini.WriteValue("one", "a", "x\r\n[evil]", false));
  EXPECT_FALSE(ini.WriteValue("one", "k=v", "x", false));
  EXPECT_EQ(ini.ReadValue("one", "a", "", false), "4");
}

TEST_F(SettingsTest, ScrambledRoundTrips) {
  CIniFile ini;
  ini.SetPath(m_dir + "/r.ini");
  const std::string values[] = {"", "Kelvorav1.6", "渠道-测试 channel", std::string(189, 'x'),
                                std::string(300, 'y') /* read whole, beyond the old 255-character buffer */};
  for (const std::string& v : values) {
    ASSERT_TRUE(ini.WriteValue("tavrinSet", "source", v, true));
    EXPECT_EQ(ini.ReadValue("tavrinSet", "source", "Kelvorav1.6", true), v) << v.size();
  }
  // Encode then decode directly: any length.
  std::string big;
  for (int i = 0; i < 765; ++i) big.push_back(static_cast<char>('!' + i % 90));
  EXPECT_EQ(ini.DecodeValue(ini.EncodeValue(big)), big);
  // Chinese goes through the code page: 2 bytes a character in CP936.
  EXPECT_EQ(CIniFile::Base64Decode(ini.EncodeValue("恢复"))->size(), 4u);
  // Another scrambling pair reads the same value differently.
  std::string enc = ini.EncodeValue("abc");
  CIniFile other;
  other.SetScramblePair(0x11, 0x22);
  EXPECT_NE(other.DecodeValue(enc), "abc");
}

TEST(Base64Rules, DecodingOfDamagedValues) {
  struct Case {
    const char* text;
    bool valid;
    const char* bytes;
  } cases[] = {
      {"", true, ""},
      {"TWFu", true, "Man"},
      {"TWE=", true, "Ma"},
      {"TQ==", true, "M"},
      {"TQ==TWFu", true, "M"},         // padding ends decoding
      {"TWFu!WFu", true, "Man"},       // bad first character of a later group: what came before
      {"TWFuT", false, ""},            // the group ends early
      {"T!Fu", false, ""},             // bad second character
      {"TW!u", false, ""},             // bad third character
      {"TWF!", false, ""},             // bad fourth character
      {"TW=u", false, ""},             // "=" third must be followed by "="
      {"TWF", false, ""},              // end of text in fourth place
  };
  for (const Case& c : cases) {
    auto r = CIniFile::Base64Decode(c.text);
    ASSERT_EQ(r.has_value(), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(std::string(r->begin(), r->end()), c.bytes) << c.text;
    }
  }
  EXPECT_EQ(CIniFile::Base64Encode({'M', 'a', 'n', 'M'}), "TWFuTQ==");
}

TEST_F(SettingsTest, DamagedStoredValueReadsAsEmptyOrPrefix) {
  CIniFile ini;
  ini.SetPath(m_dir + "/d.ini");
  ASSERT_TRUE(ini.WriteValue("s", "bad", "T!Fu", false));
  EXPECT_EQ(ini.ReadValue("s", "bad", "dflt", true), "");
  std::string good = ini.EncodeValue("abcdef");  // two whole groups
  ASSERT_TRUE(ini.WriteValue("s", "cut", good.substr(0, 4) + "*" + good.substr(5), false));
  EXPECT_EQ(ini.ReadValue("s", "cut", "dflt", true), "abc");
}

TEST(IniPath, DefaultPathFromProgramPath) {
  EXPECT_EQ(CIniFile("/usr/bin/tavrin.bin").GetPath(), "/usr/bin/tavrin.ini");
  EXPECT_EQ(CIniFile("/usr/bin/tavrin").GetPath(), "/usr/bin/tavrinini");
  EXPECT_EQ(CIniFile("/opt/a.b/tavrin").GetPath(), "/opt/a.b/tavrinini");
}

}  // namespace
}  // namespace tavrin
