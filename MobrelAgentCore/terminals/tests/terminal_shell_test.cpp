#include "MobrelAgentCore/terminals/terminal_shell.hpp"
#include "MobrelAgentCore/terminals/tests/terminal_test_support.hpp"

#include "testing/run_co.hpp"

#include <gtest/gtest.h>

#include <set>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

using namespace TerminalShell;

ExecutableTest only(std::set<std::string> executables) {
  return [executables](const std::string& path) { return executables.count(path) > 0; };
}

TEST(TerminalShell, LoginShellChoice) {
  struct Case {
    std::optional<std::string> database;
    Environment environment;
    std::set<std::string> executables;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/false", {{"SHELL", "/bin/bash"}}, {"/bin/bash", "/usr/bin/false"}, "/bin/bash"},
      {"/sbin/nologin", {}, {"/bin/zsh", "/sbin/nologin"}, "/bin/zsh"},
      {"/sbin/nologin", {}, {"/sbin/nologin"}, "/bin/sh"},
      {std::nullopt, {{"SHELL", "zsh"}}, {"zsh", "/bin/sh"}, "/bin/sh"},
      {"/bin/fish", {{"SHELL", "/bin/bash"}}, {}, "/bin/sh"},
      {"/bin/fish", {{"SHELL", "/bin/bash"}}, {"/bin/fish", "/bin/bash"}, "/bin/fish"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(loginShell(c.database, c.environment, only(c.executables)), c.expected) << c.database.value_or("-");
}

TEST(TerminalShell, TheRealUserDatabaseGivesAnAbsoluteShell) {
  const auto shell = loginShell();
  EXPECT_EQ(shell.front(), '/');
  EXPECT_TRUE(isExecutableFile(shell)) << shell;
}

TEST(TerminalShell, LaunchArguments) {
  EXPECT_EQ(launch("/opt/homebrew/bin/fish", "/tmp", 80, 24, {}, Flavor::posix).arguments,
            (std::vector<std::string>{"fish", "-l"}));
  EXPECT_EQ(launch("C:\\Program Files\\PowerShell\\7\\pwsh.exe", "C:\\", 80, 24, {}, Flavor::windows).arguments,
            (std::vector<std::string>{"pwsh", "-NoLogo"}));
  EXPECT_EQ(launch("C:\\Windows\\System32\\cmd.exe", "C:\\", 80, 24, {}, Flavor::windows).arguments,
            (std::vector<std::string>{"cmd"}));
  EXPECT_EQ(displayName("C:\\Windows\\System32\\CMD.EXE", Flavor::windows), "CMD");
  EXPECT_EQ(displayName("/bin/zsh", Flavor::posix), "zsh");
  const auto l = launch("/bin/bash", "/work", 100, 30, {{"A", "1"}}, Flavor::posix);
  EXPECT_EQ(l.executable, "/bin/bash");
  EXPECT_EQ(l.directory, "/work");
  EXPECT_EQ(l.cols, 100);
  EXPECT_EQ(l.rows, 30);
  EXPECT_EQ(l.environment.at("A"), "1");
}

TEST(TerminalShell, PosixEnvironmentDropsTheAgentsSecretsAndSetsTheTerminal) {
  const auto env = environment({{"MOBREL_TASK_TOKEN", "secret"}, {"MOBREL_TOOLS_URL", "http://x"}, {"TERM", "dumb"},
                                {"LANG", "en_GB.UTF-8"}, {"Mobrel_X", "kept"}, {"HOME", "/home/u"}},
                               "/bin/bash", Flavor::posix);
  EXPECT_EQ(env, (Environment{{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"SHELL", "/bin/bash"},
                              {"LANG", "en_GB.UTF-8"}, {"Mobrel_X", "kept"}, {"HOME", "/home/u"}}));
}

TEST(TerminalShell, PosixEnvironmentLocaleRules) {
  struct Case {
    Environment base;
    Environment locale;  // the locale variables expected afterwards
  };
  const std::vector<Case> cases = {
      {{{"LC_ALL", "C"}, {"LANG", "de_DE.UTF-8"}}, {{"LANG", "en_US.UTF-8"}}},
      {{{"LC_ALL", ""}, {"LC_CTYPE", "UTF-8"}}, {{"LC_ALL", ""}, {"LC_CTYPE", "UTF-8"}}},
      {{}, {{"LANG", "en_US.UTF-8"}}},
      {{{"LC_CTYPE", "en_US.utf8"}, {"LANG", "C"}}, {{"LC_CTYPE", "en_US.utf8"}, {"LANG", "C"}}},
      {{{"LC_ALL", "POSIX"}, {"LC_CTYPE", "fr_FR.UTF-8"}}, {{"LC_CTYPE", "fr_FR.UTF-8"}, {"LANG", "en_US.UTF-8"}}},
  };
  for (const auto& c : cases) {
    auto env = environment(c.base, "/bin/sh", Flavor::posix);
    Environment locale;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"})
      if (env.count(name)) locale[name] = env[name];
    EXPECT_EQ(locale, c.locale);
  }
}

TEST(TerminalShell, WindowsEnvironmentFiltersWithoutRegardToCase) {
  const auto env = environment({{"Mobrel_X", "1"}, {"Term", "vt100"}, {"colorterm", "x"}, {"Path", "C:\\"}}, "cmd.exe",
                               Flavor::windows);
  EXPECT_EQ(env, (Environment{{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"Path", "C:\\"}}));
}

TEST(TerminalShell, WindowsShellChoice) {
  EXPECT_EQ(windowsShell({{"PATH", "\"C:\\Tools\\\";;tools"}}, only({"C:\\Tools\\pwsh.exe"})), "C:\\Tools\\pwsh.exe");
  EXPECT_EQ(windowsShell({{"ProgramFiles", "C:\\Program Files"}},
                         only({"C:\\Program Files\\PowerShell\\7\\pwsh.exe"})),
            "C:\\Program Files\\PowerShell\\7\\pwsh.exe");
  EXPECT_EQ(windowsShell({{"systemroot", "D:\\Win"}}, only({"D:\\Win\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"})),
            "D:\\Win\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(windowsShell({{"ComSpec", "E:\\cmd.exe"}, {"SystemRoot", ""}}, only({"E:\\cmd.exe"})), "E:\\cmd.exe");
  EXPECT_EQ(windowsShell({}, only({})), "C:\\Windows\\System32\\cmd.exe");
}

TEST(TerminalShell, TheLoginShellRunsOnARealTerminalWithTheTerminalEnvironment) {
  // The whole road: the user's shell as a login shell, an agent secret in the base environment.
  const std::string shell = "/bin/bash";
  auto base = terminaltest::plainEnvironment();
  base["MOBREL_TASK_TOKEN"] = "do-not-leak";
  auto terminal = terminaltest::spawnTerminal(launch(shell, "/tmp", 80, 24, environment(base, shell, Flavor::posix),
                                                Flavor::posix));
  boost::asio::io_context& io = terminaltest::terminalTestIo();
  mobrel::testing::runCo(io, [&]() -> boost::asio::awaitable<void> {
    std::string seen;
    EXPECT_TRUE(terminal->write(terminaltest::bytesOf("echo \"[$0|$TERM|$COLORTERM|${MOBREL_TASK_TOKEN:-none}]\"; shopt -q login_shell && echo LOGIN; exit\n")));
    seen = co_await terminaltest::readAll(*terminal);
    EXPECT_NE(seen.find("[bash|xterm-256color|truecolor|none]"), std::string::npos) << seen;
    EXPECT_NE(seen.find("LOGIN"), std::string::npos) << seen;
    EXPECT_EQ(co_await terminal->waitExit(), 0);
  });
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
