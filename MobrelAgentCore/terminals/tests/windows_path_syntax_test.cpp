#include "MobrelAgentCore/terminals/windows_path_syntax.hpp"

#include "MobrelProtocol/workspace_records.hpp"

#include <gtest/gtest.h>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

TEST(WindowsPathSyntax, Normalize) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"c:/Users/./me/../you", "C:\\Users\\you"},
      {"C:\\..\\..", "C:\\"},
      {"C:\\", "C:\\"},
      {"C:", std::nullopt},
      {"C:relative", std::nullopt},
      {"/Users/me", std::nullopt},
      {"Users\\me", std::nullopt},
      {"//server/share/dir", "\\\\server\\share\\dir"},
      {"\\\\server\\share\\..\\..", "\\\\server\\share"},
      {"\\\\server", std::nullopt},
      {"\\\\?\\C:\\x", std::nullopt},
      {"\\\\.\\pipe\\x", std::nullopt},
      {"\\??\\C:\\x", std::nullopt},
      {"C:\\a\\con.txt", std::nullopt},
      {"C:\\a\\b.", std::nullopt},
      {"C:\\a\\x<y", std::nullopt},
      {"", std::nullopt},
      {std::string("C:\\a\0b", 6), std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    try {
      EXPECT_EQ(WindowsPathSyntax::normalize(input), expected) << input;
    } catch (const protocol::WorkspaceError& e) {
      EXPECT_EQ(expected, std::nullopt) << input;
      EXPECT_EQ(e.failure(), protocol::WorkspaceFailure{.code = protocol::WorkspaceFailure::Code::invalid}) << input;
    }
  }
}

TEST(WindowsPathSyntax, Names) {
  EXPECT_TRUE(WindowsPathSyntax::isValidName(std::string(255, 'a')));
  EXPECT_FALSE(WindowsPathSyntax::isValidName(std::string(256, 'a')));
  // 128 characters outside the basic plane are 256 UTF-16 units.
  std::string wide;
  for (int i = 0; i < 128; ++i) wide += "\U0001F600";
  EXPECT_FALSE(WindowsPathSyntax::isValidName(wide));
  for (const char* bad : {"con.txt", "LPT1 .log", "COM\u00B9", "nul", "a ", "x|y", "tab\t"})
    EXPECT_FALSE(WindowsPathSyntax::isValidName(bad)) << bad;
  for (const char* good : {"CONSOLE", "con-x", "COM10", "readme.md"}) EXPECT_TRUE(WindowsPathSyntax::isValidName(good)) << good;
  EXPECT_EQ(WindowsPathSyntax::driveLetter("d:/x"), 'D');
  EXPECT_EQ(WindowsPathSyntax::driveLetter("C:"), std::nullopt);
  EXPECT_EQ(WindowsPathSyntax::driveLetter("C:foo"), std::nullopt);
}

TEST(WindowsPathSyntax, RootsParentsJoinAndExtendedLength) {
  EXPECT_TRUE(WindowsPathSyntax::isRoot("C:\\"));
  EXPECT_FALSE(WindowsPathSyntax::isRoot("C:\\x"));
  EXPECT_TRUE(WindowsPathSyntax::isRoot("\\\\srv\\sh"));
  EXPECT_FALSE(WindowsPathSyntax::isRoot("\\\\srv\\sh\\dir"));
  EXPECT_EQ(WindowsPathSyntax::parent("C:\\a\\b"), "C:\\a");
  EXPECT_EQ(WindowsPathSyntax::parent("C:\\a"), "C:\\");
  EXPECT_EQ(WindowsPathSyntax::parent("C:\\"), std::nullopt);
  EXPECT_EQ(WindowsPathSyntax::parent("\\\\srv\\sh"), std::nullopt);
  EXPECT_EQ(WindowsPathSyntax::join("C:\\", "x"), "C:\\x");
  EXPECT_EQ(WindowsPathSyntax::join("C:\\a", "x"), "C:\\a\\x");
  EXPECT_EQ(WindowsPathSyntax::extendedLength("C:\\x"), "\\\\?\\C:\\x");
  EXPECT_EQ(WindowsPathSyntax::extendedLength("\\\\srv\\sh"), "\\\\?\\UNC\\srv\\sh");
}

TEST(WindowsCommandLine, Quote) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a b", "\"a b\""},
      {"", "\"\""},
      {"C:\\x\\", "C:\\x\\"},
      {"a b\\", "\"a b\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"a\\b c", "\"a\\b c\""},
  };
  for (const auto& [argument, expected] : cases) EXPECT_EQ(WindowsCommandLine::quote(argument), expected) << argument;
  EXPECT_EQ(WindowsCommandLine::join({"cmd", "/c", "echo a b"}), "cmd /c \"echo a b\"");
}

TEST(WindowsEnvironment, BlockOrderAndTerminators) {
  const auto block = WindowsEnvironment::block({{"b", "1"}, {"A", "2"}, {"a", "3"}, {"", "x"}});
  const std::u16string text(block.begin(), block.end());
  EXPECT_EQ(text, std::u16string(u"A=2\0a=3\0b=1\0\0", 13));
  EXPECT_EQ(WindowsEnvironment::block({}), (std::vector<std::uint16_t>{0, 0}));
  EXPECT_EQ(WindowsEnvironment::block({{"X", "\u00E9"}}), (std::vector<std::uint16_t>{'X', '=', 0xE9, 0, 0}));
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
