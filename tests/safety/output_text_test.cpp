// What the command line prints about hostile names: JSON stays valid UTF-8
// with control characters escaped, and the text outputs never hand a control
// character to the terminal.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/fixtures.h"

namespace fs = std::filesystem;

namespace tavrin {
namespace {

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates.
bool ValidUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    unsigned char d = n > 1 ? static_cast<unsigned char>(s[i + 1]) : 0;
    if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F))
      return false;
    i += n;
  }
  return true;
}

bool HasControl(const std::string& s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
  return false;
}

// The fixture with one deleted file renamed "ESC CR LF é <lone surrogate>ésumé.txt".
std::string HostileNameImage() {
  std::string image = test::FixtureCopy("ntfs/ntfs-basic.img", "hostile-names.img");
  std::vector<uint8_t> bytes = test::ReadFileBytes(image);
  auto utf16 = [](const std::u16string& s) {
    std::vector<uint8_t> out;
    for (char16_t c : s) {
      out.push_back(static_cast<uint8_t>(c & 0xFF));
      out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
  };
  std::vector<uint8_t> from = utf16(u"Café Résumé"), to = utf16(u"\x1b\r\né \xD800ésumé");
  size_t patched = 0;
  for (auto it = std::search(bytes.begin(), bytes.end(), from.begin(), from.end()); it != bytes.end();
       it = std::search(it, bytes.end(), from.begin(), from.end())) {
    std::copy(to.begin(), to.end(), it);
    ++patched;
  }
  EXPECT_GT(patched, 0u);
  test::WriteFileBytes(image, bytes);
  return image;
}

TEST(OutputText, JsonIsValidUtf8WithHostileNamesAndATargetPathThatIsNotUtf8) {
  std::string image = HostileNameImage();
  std::string out, err;
  ASSERT_EQ(test::RunCommand({TAVRIN_CLI_PATH, "scan", "--json", image}, &out, &err), 0) << err;
  EXPECT_TRUE(ValidUtf8(out));
  EXPECT_FALSE(HasControl(out));
  test::Json scan = test::ParseJson(out);
  bool found = false;
  for (const test::Json& f : scan["files"].arr) found |= f["name"].str.rfind("\x1b\r\n", 0) == 0;
  EXPECT_TRUE(found) << "the control characters come back when the JSON is read";

  std::string to = test::TempDir("json-target") + "/bad\xff\xfe name\x1b";
  ASSERT_EQ(test::RunCommand({TAVRIN_CLI_PATH, "recover", "--json", "--to", to, image}, &out, &err), 0) << err;
  EXPECT_TRUE(ValidUtf8(out));
  EXPECT_FALSE(HasControl(out));
  test::Json report = test::ParseJson(out);
  EXPECT_NE(report["recoveryFolder"].str.find("bad\xEF\xBF\xBD\xEF\xBF\xBD name\x1b"), std::string::npos)
      << report["recoveryFolder"].str;
  EXPECT_GT(report["files"].arr.size(), 0u);
}

TEST(OutputText, ErrorsWithJsonAreAJsonDocument) {
  std::string out, err;
  std::string missing = "/nonexistent/\xff\x1b.img";
  EXPECT_EQ(test::RunCommand({TAVRIN_CLI_PATH, "scan", "--json", missing}, &out, &err), 1);
  EXPECT_TRUE(ValidUtf8(out));
  test::Json doc = test::ParseJson(out);
  ASSERT_TRUE(doc.Has("error")) << out;
  EXPECT_NE(doc["error"].str.find("No such file"), std::string::npos);
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(HasControl(err));
}

TEST(OutputText, ControlCharactersInNamesAreShownEscaped) {
  std::string image = HostileNameImage();
  std::string out, err;
  ASSERT_EQ(test::RunCommand({TAVRIN_CLI_PATH, "scan", image}, &out, &err), 0) << err;
  EXPECT_FALSE(HasControl(out));
  EXPECT_NE(out.find("\\x1b\\x0d\\x0a"), std::string::npos) << out;
  std::string to = test::TempDir("text-target") + "/out\x1b[2J\r";
  ASSERT_EQ(test::RunCommand({TAVRIN_CLI_PATH, "recover", "--to", to, image}, &out, &err), 0) << err;
  EXPECT_FALSE(HasControl(out));
  EXPECT_NE(out.find("out\\x1b[2J\\x0d"), std::string::npos) << out;
}

}  // namespace
}  // namespace tavrin
