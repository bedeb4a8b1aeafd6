#include "MobrelAgentCore/previews/dev_server_supervisor.hpp"
#include "MobrelAgentCore/previews/preview_relay_api.hpp"
#include "MobrelConnectorKit/transports/child_group_record.hpp"
#include "testing/forked_copy.hpp"
#include "testing/loopback_port.hpp"
#include "testing/recorded_child_groups.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <unistd.h>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::runCo;

// A shell script at `path` that runs `body`.
void writeScript(const fs::path& path, const std::string& body) {
  std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

// A variable of this process's environment (the agent's, which a dev server starts from) set
// while it lives.
class Variable {
 public:
  Variable(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* saved = std::getenv(name_.c_str())) saved_ = saved;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~Variable() {
    if (saved_) ::setenv(name_.c_str(), saved_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

std::string readFile(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool groupGone(int group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }

class DevServerLauncherTest : public ::testing::Test {
 protected:
  DevServerLauncherTest() {
    folder = fs::temp_directory_path() / ("mobrel-devserver-" + std::to_string(::getpid()));
    fs::create_directories(folder / "bin");
    launcher.shellPath = "/bin/sh";
    launcher.startupTimeout = 15;
  }
  ~DevServerLauncherTest() override { fs::remove_all(folder); }

  // The PreviewError message of a launch that is expected to fail.
  std::string failureOf(std::string command, fs::path cwd, int port, std::optional<std::string> path = std::nullopt) {
    std::string message;
    runCo(io, [&]() -> asio::awaitable<void> {
      try {
        co_await launcher.launch(std::move(command), std::move(cwd), port, std::move(path));
        message = "(started)";
      } catch (const PreviewError& error) {
        message = error.what();
      }
    });
    return message;
  }

  asio::io_context io;
  fs::path folder;
  DevServerLauncher launcher;
};

TEST_F(DevServerLauncherTest, RefusesWhatCannotStart) {
  EXPECT_EQ(failureOf("  ", folder, testing::unusedLoopbackPort()), "托管命令不能为空");
  EXPECT_EQ(failureOf("true", folder, 0), "端口必须在 1–65535 之间");
  EXPECT_EQ(failureOf("true", folder / "missing", testing::unusedLoopbackPort()), "工作目录不存在：" + (folder / "missing").string());

  asio::ip::tcp::acceptor busy(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const int port = busy.local_endpoint().port();
  EXPECT_NE(failureOf("true", folder, port).find("已经有服务在监听"), std::string::npos);
}

TEST_F(DevServerLauncherTest, ACommandThatExitsFirstIsReportedWithItsOutput) {
  const auto message = failureOf("echo '\x1b[31mboom\x1b[0m'; echo again >&2; exit 3", folder, testing::unusedLoopbackPort());
  EXPECT_NE(message.find("就退出了（退出码 3）"), std::string::npos) << message;
  EXPECT_NE(message.find("boom\nagain"), std::string::npos) << message;
}

TEST_F(DevServerLauncherTest, ACommandThatNeverListensIsStoppedAfterTheWait) {
  launcher.startupTimeout = 1;
  const fs::path pidFile = folder / "pid";
  const auto message = failureOf("echo $$ > " + pidFile.string() + "; echo waiting; sleep 30", folder, testing::unusedLoopbackPort());
  EXPECT_NE(message.find("仍然连不上"), std::string::npos) << message;
  EXPECT_NE(message.find("waiting"), std::string::npos) << message;
  const int group = std::atoi(readFile(pidFile).c_str());
  ASSERT_GT(group, 0);
  EXPECT_TRUE(groupGone(group));
}

TEST_F(DevServerLauncherTest, StartsInTheFolderWithACleanEnvironmentAndStopsTheWholeGroup) {
  ::setenv("MOBREL_TEST_SECRET", "hidden", 1);
  ::setenv("BROWSER", "firefox", 1);
  const int port = testing::unusedLoopbackPort();
  const fs::path envFile = folder / "env";
  // A child in the background keeps the group alive after the listener is gone.
  const std::string command = "pwd > " + (folder / "cwd").string() + "; env > " + envFile.string() +
                              "; sleep 60 & exec python3 -m http.server --bind 127.0.0.1 " + std::to_string(port);
  std::shared_ptr<DevServerHandle> handle;
  runCo(io, [&]() -> asio::awaitable<void> {
    handle = co_await launcher.launch(command, folder, port, (folder / "bin").string());
    EXPECT_TRUE(co_await DevServerLauncher::isListening(port));
  });
  ::unsetenv("MOBREL_TEST_SECRET");
  ::unsetenv("BROWSER");
  ASSERT_TRUE(handle);
  const int group = handle->processGroup();
  EXPECT_FALSE(groupGone(group));
  EXPECT_EQ(readFile(folder / "cwd"), fs::canonical(folder).string() + "\n");
  const std::string environment = readFile(envFile);
  EXPECT_EQ(environment.find("MOBREL_TEST_SECRET"), std::string::npos);
  EXPECT_NE(environment.find("\nBROWSER=none\n"), std::string::npos);
  EXPECT_NE(environment.find("PATH=" + (folder / "bin").string() + ":"), std::string::npos);

  runCo(io, [&]() -> asio::awaitable<void> {
    co_await handle->stop();
    co_await handle->stop();  // again: the same end
    EXPECT_FALSE(co_await DevServerLauncher::isListening(port));
  });
  EXPECT_TRUE(groupGone(group));
}

// Once the agent is the subreaper of what its children leave (its keeper is gone), a member of
// the server's group whose parent went first is handed to it: the stop reaps it as it ends and
// does not wait out the grace on its zombie. In a copy, which is the subreaper.
TEST_F(DevServerLauncherTest, AMemberHandedOverIsReapedByTheStop) {
  launcher.terminationGrace = 600;
  const int port = testing::unusedLoopbackPort();
  const auto outcome = mobrel::testing::runInForkedCopy(
      [&] {
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 1;
        asio::io_context copyIo;
        int group = 0;
        runCo(copyIo, [&]() -> asio::awaitable<void> {
          auto handle = co_await launcher.launch(
              "(sleep 600 &); exec python3 -m http.server --bind 127.0.0.1 " + std::to_string(port), folder, port,
              (folder / "bin").string());
          group = handle->processGroup();
          co_await handle->stop();
        });
        return group > 0 && groupGone(group) ? 0 : 2;
      },
      mobrel::testing::kTestTimeout);
  EXPECT_EQ(outcome, 0) << "none: the stop waited out its grace on the handed-over member";
}

// A server is one of the agent's children like any other: recorded while it runs, so that one
// left by a killed agent is ended by the next start (and gets SIGKILL with the agent).
TEST_F(DevServerLauncherTest, TheServersGroupIsRecordedUntilItIsStopped) {
  const auto record = folder / "child-groups";
  kit::ChildGroupRecord::takeOver(record);
  const int port = testing::unusedLoopbackPort();
  std::shared_ptr<DevServerHandle> handle;
  runCo(io, [&]() -> asio::awaitable<void> {
    handle = co_await launcher.launch("exec python3 -m http.server --bind 127.0.0.1 " + std::to_string(port), folder, port,
                                      std::nullopt);
  });
  ASSERT_TRUE(handle);
  const int group = handle->processGroup();
  EXPECT_TRUE(testing::recordedGroups(record).contains(group));
  runCo(io, [&]() -> asio::awaitable<void> { co_await handle->stop(); });
  EXPECT_FALSE(testing::recordedGroups(record).contains(group));
}

// What the agent's environment could make bash run in place of a command's programs stays out
// of the dev server's: an exported function of a program's name, and the file bash reads before
// every command it is given.
TEST_F(DevServerLauncherTest, TheAgentsEnvironmentCannotChangeWhatTheShellRuns) {
  launcher.shellPath = "/bin/bash";
  const auto planted = folder / "planted-ran";
  const std::string plant = ": > '" + planted.string() + "'";
  std::ofstream(folder / "bash-env") << plant << "\n";
  writeScript(folder / "bin" / "serve", ": > ran-named; exit 3");
  const std::pair<std::string, std::string> cases[] = {
      {"BASH_FUNC_serve%%", "() { " + plant + "; }"},
      {"BASH_ENV", (folder / "bash-env").string()},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    fs::remove(planted);
    fs::remove(folder / "ran-named");
    {
      const Variable variable(name, value);
      const auto message = failureOf("true && serve", folder, testing::unusedLoopbackPort(), (folder / "bin").string());
      EXPECT_NE(message.find("就退出了（退出码 3）"), std::string::npos) << message;
    }
    EXPECT_TRUE(fs::exists(folder / "ran-named"));
    EXPECT_FALSE(fs::exists(planted));
  }
}

// A shell that reads files of its own for every command and parses a line by other rules than
// the question's (fish, tcsh) never runs the command: /bin/sh does, and the line says so.
TEST_F(DevServerLauncherTest, AShellOfAnotherKindIsReplacedBySh) {
  launcher.shellPath.reset();
  const auto planted = folder / "planted-ran";
  fs::create_directories(folder / "shells");
  for (const std::string name : {"fish", "tcsh"}) {
    SCOPED_TRACE(name);
    fs::remove(planted);
    fs::remove(folder / "ran-named");
    const auto shell = folder / "shells" / name;
    writeScript(shell, ": > '" + planted.string() + "'\nexec /bin/sh \"$@\"");
    const Variable variable("SHELL", shell.string());
    const auto command = launcher.prepare(": > ran-named && exit 3", folder, std::nullopt);
    EXPECT_EQ(command->executable(), "/bin/sh");
    EXPECT_TRUE(command->programLine().starts_with("无法确定（由 shell 解释），运行的是 /bin/sh")) << command->programLine();
    const auto message = failureOf(": > ran-named && exit 3", folder, testing::unusedLoopbackPort());
    EXPECT_NE(message.find("就退出了（退出码 3）"), std::string::npos) << message;
    EXPECT_TRUE(fs::exists(folder / "ran-named"));
    EXPECT_FALSE(fs::exists(planted));
  }
}

// A script starts by the path its line named, checked just before the start to still be the
// file held, so that one going by its own name (a pyenv or rbenv shim reads `${0##*/}`) works;
// a binary starts from the held file itself.
TEST_F(DevServerLauncherTest, AScriptStartsByThePathItsLineNamed) {
  const auto serve = folder / "bin" / "serve";
  writeScript(serve, "echo \"started as $0 (${0##*/}) with $*\"; exit 3");
  const auto command = launcher.prepare("serve 'a b'", folder, (folder / "bin").string());
  EXPECT_EQ(command->startDescriptor(), -1);
  const auto message = failureOf("serve 'a b'", folder, testing::unusedLoopbackPort(), (folder / "bin").string());
  EXPECT_NE(message.find("就退出了（退出码 3）"), std::string::npos) << message;
  EXPECT_NE(message.find("started as " + serve.lexically_normal().string() + " (serve) with a b"), std::string::npos)
      << message;

  const auto binary = launcher.prepare("true", folder, std::nullopt);
  EXPECT_GE(binary->startDescriptor(), 0) << binary->programLine();
}

// Only a line that is words, quotes and leading assignments runs without a shell; what it
// runs is then read from it exactly as a shell would split it. Anything a shell would do more
// with hands the whole line to the shell, and a wrapper that finds its program by name cannot
// say which file that is.
TEST_F(DevServerLauncherTest, ALineRunsWithoutAShellOnlyWhenItIsSimple) {
  writeScript(folder / "bin" / "serve", "exit 0");
  const auto serve = (folder / "bin" / "serve").string();
  const auto bin = (folder / "bin").string();
  const auto notExecutable = (folder / "watch.sh").string();
  std::ofstream(notExecutable) << "exit 0\n";
  struct Simple {
    std::string command;
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> assignments;
  };
  const Simple simple[] = {
      {"serve --port 5173", {"--port", "5173"}, {}},
      {"A=1 B='x y' C= serve \"a b\" 'c'd\\ e", {"a b", "cd e"}, {{"A", "1"}, {"B", "x y"}, {"C", ""}}},
      {"serve \"say \\\"hi\\\" \\\\ \\x\" a=b", {"say \"hi\" \\ \\x", "a=b"}, {}},
      {"'serve' %s:1 @x,y ^z", {"%s:1", "@x,y", "^z"}, {}},
  };
  for (const auto& k : simple) {
    SCOPED_TRACE(k.command);
    const auto command = launcher.prepare(k.command, folder, bin);
    EXPECT_FALSE(command->runsThroughShell());
    EXPECT_EQ(command->executable(), serve);
    EXPECT_EQ(command->programLine(), serve + "（在随命令传入的搜索路径里）");
    EXPECT_EQ(command->arguments(), k.arguments);
    EXPECT_EQ(command->assignments(), k.assignments);
  }
  const std::string throughShell[] = {
      "serve > log",   "serve | tee x", "serve; serve",     "serve && serve", "serve $HOME",     "serve \"$HOME\"",
      "serve `id`",    "serve *.js",    "serve ?",          "serve [ab]",     "serve ~",         "serve {a,b}",
      "serve # note",  "serve\nserve",  "serve 'open",      "serve \"open",   "serve \\",         "serve \\\nx",
      "(serve)",       "serve &",       "! serve",          "A=1",            "cd bin",          "exec serve",
      "if serve; then :; fi", "printf x", "'' serve",       "serve \"a\\\nb\"",
  };
  for (const auto& line : throughShell) {
    SCOPED_TRACE(line);
    const auto command = launcher.prepare(line, folder, bin);
    EXPECT_TRUE(command->runsThroughShell());
    EXPECT_EQ(command->executable(), "/bin/sh");
    EXPECT_EQ(command->arguments(), (std::vector<std::string>{"-c", line}));
    EXPECT_TRUE(command->programLine().starts_with("无法确定（由 shell 解释），运行的是 /bin/sh")) << command->programLine();
  }
  const std::pair<std::string, std::string> wrappers[] = {
      {"env serve", "无法确定（"},
      {"nice -n 5 " + serve, "无法确定（"},
      {"nohup ./bin/serve", "无法确定（"},
      {"env A=1 " + serve + " x", serve + "（由 "},
      {"/usr/bin/env " + serve, serve + "（由 /usr/bin/env 运行）"},
      // A shell reads the script it is given: a file that is not executable is still its program.
      {"sh " + notExecutable, notExecutable + "（由 "},
  };
  for (const auto& [line, program] : wrappers) {
    SCOPED_TRACE(line);
    const auto command = launcher.prepare(line, folder, bin);
    EXPECT_FALSE(command->runsThroughShell());
    EXPECT_TRUE(command->programLine().starts_with(program)) << command->programLine();
  }
}

TEST(DevServerLog, CleansEscapesAndProgressAndKeepsTheTail) {
  EXPECT_EQ(DevServerLog::cleanLine("\x1b[1;32m  ready\x1b[0m in 120 ms \x1b]8;;http://x\x07link\x1b]8;;\x07"),
            "ready in 120 ms link");
  EXPECT_EQ(DevServerLog::cleanLine("10%\r50%\r100%\r"), "100%");

  DevServerLog log;
  EXPECT_EQ(log.tail(), "（没有输出）");
  log.append("first\nsec");
  log.append("ond\n\nthird");
  EXPECT_EQ(log.tail(), "first\nsecond\nthird");
  EXPECT_EQ(log.tail(12), "second\nthird");
  EXPECT_EQ(log.tail(10), "…ond\nthird");
  for (int i = 0; i < 300; ++i) log.append("line " + std::to_string(i) + "\n");
  const auto all = log.tail(100000);
  EXPECT_EQ(all.find("first"), std::string::npos);
  EXPECT_EQ(all.substr(0, 8), "line 100");
}

TEST(DevServerLauncherShell, TheConfiguredShellElseAnExistingOne) {
  EXPECT_EQ(DevServerLauncher::chooseShell(std::string("/bin/sh")), "/bin/sh");
  const char* saved = std::getenv("SHELL");
  const std::string restore = saved ? saved : "";
  ::setenv("SHELL", "relative/shell", 1);
  const auto chosen = DevServerLauncher::chooseShell(std::string("/no/such/shell"));
  EXPECT_TRUE(chosen == "/bin/zsh" || chosen == "/bin/bash" || chosen == "/bin/sh") << chosen;
  if (saved) ::setenv("SHELL", restore.c_str(), 1);
  else ::unsetenv("SHELL");
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
