#include "MobrelAgentCore/previews/dev_server_supervisor.hpp"
#include "MobrelAgentCore/previews/preview_relay_api.hpp"
#include "MobrelConnectorKit/transports/child_group_record.hpp"
#include "MobrelConnectorKit/transports/child_process.hpp"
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
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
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
    // As the agent runs its servers: each below a subtree reaper of its own.
    launcher.reaperPath = MOBREL_CLI_EXECUTABLE;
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

  // The same for a command settled before.
  std::string failureOf(std::shared_ptr<const DevServerCommand> command) {
    std::string message;
    runCo(io, [&]() -> asio::awaitable<void> {
      try {
        co_await launcher.launch(std::move(command), testing::unusedLoopbackPort());
        message = "(started)";
      } catch (const PreviewError& error) {
        message = error.what();
      }
    });
    return message;
  }

  // The message of a preparation that is expected to be refused.
  std::string refusalOf(const std::string& command, const std::optional<std::string>& path = std::nullopt) {
    try {
      const auto prepared = launcher.prepare(command, folder, path);
      return "(prepared: " + prepared->programLine() + ")";
    } catch (const PreviewError& error) {
      return error.what();
    }
  }

  asio::io_context io;
  fs::path folder;
  DevServerLauncher launcher;
};

// A file as the program line shows it: the path, and where it leads when it is a link.
std::string shownFile(const fs::path& path) {
  const auto real = fs::canonical(path);
  return path.lexically_normal().string() + (real == path.lexically_normal() ? "" : "（链接到 " + real.string() + "）");
}

std::string sh() { return shownFile("/bin/sh"); }

// The file a name is found as over the agent's own search path, as the program line shows it.
std::string onPath(const std::string& name) {
  std::string list = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (std::size_t start = 0; start <= list.size();) {
    const auto colon = std::min(list.find(':', start), list.size());
    const fs::path candidate = fs::path(list.substr(start, colon - start)) / name;
    if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) {
      const auto real = fs::canonical(candidate);
      return candidate.lexically_normal().string() + (real == candidate.lexically_normal() ? "" : "（链接到 " + real.string() + "）");
    }
    start = colon + 1;
  }
  return "(no " + name + ")";
}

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
  // A death by a signal reaches the report as it was, through the reaper the server ran below.
  const auto killed = failureOf("kill -9 $$", folder, testing::unusedLoopbackPort());
  EXPECT_NE(killed.find("就退出了（被信号 9 终止）"), std::string::npos) << killed;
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

// A script is read by its interpreter by the path its line named, checked just before the
// start to still be the file shown, so that one going by its own name (a pyenv or rbenv shim
// reads `${0##*/}`) works; a binary starts from the held file itself.
TEST_F(DevServerLauncherTest, AScriptStartsByThePathItsLineNamed) {
  const auto serve = folder / "bin" / "serve";
  writeScript(serve, "echo \"started as $0 (${0##*/}) with $*\"; exit 3");
  const auto command = launcher.prepare("serve 'a b'", folder, (folder / "bin").string());
  // Its interpreter starts, held, given the script's path, as the kernel would start it.
  EXPECT_GE(command->startDescriptor(), 0);
  EXPECT_EQ(command->executable(), "/bin/sh");
  EXPECT_EQ(command->arguments(), (std::vector<std::string>{serve.string(), "a b"}));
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
    EXPECT_EQ(command->executable(), "/bin/sh");
    EXPECT_EQ(command->programLine(), serve + "（在随命令传入的搜索路径里）（由 " + shownFile("/bin/sh") + " 运行）");
    auto arguments = k.arguments;
    arguments.insert(arguments.begin(), serve);
    EXPECT_EQ(command->arguments(), arguments);
    EXPECT_EQ(command->assignments(), k.assignments);
  }
  const std::string throughShell[] = {
      "serve > log",   "serve | tee x", "serve; serve",     "serve && serve", "serve $HOME",     "serve \"$HOME\"",
      "serve `id`",    "serve *.js",    "serve ?",          "serve [ab]",     "serve ~",         "serve {a,b}",
      "serve # note",  "serve\nserve",  "serve 'open",      "serve \"open",   "serve \\",         "serve \\\nx",
      "(serve)",       "serve &",       "! serve",          "A=1",            "cd bin",          "exec serve",
      "if serve; then :; fi", "printf x", "'' serve",       "serve \"a\\\nb\"",
      // A search path of the line's own: the shell looks its program up there, not this lookup.
      "PATH=/usr/bin serve", "A=1 PATH=" + bin + " serve",
  };
  for (const auto& line : throughShell) {
    SCOPED_TRACE(line);
    const auto command = launcher.prepare(line, folder, bin);
    EXPECT_TRUE(command->runsThroughShell());
    EXPECT_EQ(command->executable(), "/bin/sh");
    EXPECT_EQ(command->arguments(), (std::vector<std::string>{"-c", line}));
    EXPECT_TRUE(command->programLine().starts_with("无法确定（由 shell 解释），运行的是 /bin/sh")) << command->programLine();
  }
  const auto bySh = "（由 " + shownFile("/bin/sh") + " 运行）";
  const std::pair<std::string, std::string> wrappers[] = {
      {"env serve", serve + "（在随命令传入的搜索路径里）" + bySh + "（由 "},
      {"nice -n 5 " + serve, serve + bySh + "（由 "},
      {"nohup ./bin/serve", serve + bySh + "（由 "},
      {"env A=1 " + serve + " x", serve + bySh + "（由 "},
      {"/usr/bin/env " + serve, serve + bySh + "（由 /usr/bin/env 运行）"},
      {"setpriv --reuid 0 serve", "无法确定（"},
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

// Everything the start runs is settled for the question: a script's interpreter (`#!/usr/bin/env
// node` looked up then, over the same search path), and the program at the end of a chain of
// wrappers, each read by its own grammar and handed what was found by its absolute path. So a
// program planted after the question, first in the sent search path, never starts where the
// line named another; where the line says it cannot name the program ("无法确定"), a shell or
// the wrapper looks it up when it runs. /bin/sh is dash here, as on Debian.
TEST_F(DevServerLauncherTest, WhatTheStartRunsIsSettledForTheQuestionWhateverIsPlantedAfterIt) {
  const auto first = folder / "proj";   // first in the sent search path: planted into after the question
  const auto second = folder / "later";  // where the real programs are found
  fs::create_directories(first);
  fs::create_directories(second);
  fs::create_directories(folder / "tools");
  fs::create_symlink("/usr/bin/env", folder / "tools" / "mytool");
  const auto sent = first.string() + ":" + second.string();
  const auto planted = folder / "planted-ran";
  writeScript(second / "python3", "echo \"real python3 ran: $*\"; exit 3");
  std::ofstream(second / "shim") << "#!/usr/bin/env bash\necho \"shim ran by $BASH\"; exit 3\n";
  fs::permissions(second / "shim", fs::perms::owner_all);
  std::ofstream(folder / "lock") << "";
  const auto sh = shownFile("/bin/sh");
  const auto python = (second / "python3").string() + "（在随命令传入的搜索路径里）（由 " + sh + " 运行）";
  const auto by = [](const std::string& wrapper) { return "（由 " + wrapper + " 运行）"; };
  struct Case {
    std::string command;
    std::string line;      // the whole line; for "无法确定" its start
    std::string ran = "real python3 ran";  // what the output shows
  };
  std::string machine = "x86_64";
  if (utsname names{}; ::uname(&names) == 0) machine = names.machine;
  const Case held[] = {
      {"npm --version", onPath("npm") + by(onPath("node")), ""},
      {"shim", (second / "shim").string() + "（在随命令传入的搜索路径里）" + by(onPath("bash")), "shim ran by"},
      {"python3 a", python},
      {"nohup /usr/bin/env python3 a", python + by("/usr/bin/env") + by(onPath("nohup"))},
      {"env A=1 python3 a", python + by(onPath("env"))},
      {"timeout -s TERM 30 python3 a", python + by(onPath("timeout"))},
      {"timeout --sig=TERM 30 python3 a", python + by(onPath("timeout"))},
      {"nice -n 5 python3 a", python + by(onPath("nice"))},
      {"flock " + (folder / "lock").string() + " python3 a", python + by(onPath("flock"))},
      {"setarch " + machine + " python3 a", python + by(onPath("setarch"))},
      {"linux64 --verbose python3 a", python + by(onPath("linux64"))},
      {"prlimit --nofile=512 python3 a", python + by(onPath("prlimit"))},
      // Util-linux's setarch takes the architecture as optional: a flag alone will do.
      {"setarch -R python3 a", python + by(onPath("setarch"))},
      {"setarch --uname-2.6 python3 a", python + by(onPath("setarch"))},
      {"setarch " + machine + " --addr-no-rand python3 a", python + by(onPath("setarch"))},
      // A wrapper is known by the file it is, not by the name a link gives it.
      {"./tools/mytool python3 a", python + by(shownFile(folder / "tools" / "mytool"))},
  };
  const auto plant = [&] {
    for (const auto* name : {"python3", "node", "bash", "env"}) writeScript(first / name, ": > '" + planted.string() + "'; echo planted; exit 3");
  };
  const auto unplant = [&] {
    for (const auto* name : {"python3", "node", "bash", "env"}) fs::remove(first / name);
    fs::remove(planted);
  };
  for (const auto& k : held) {
    SCOPED_TRACE(k.command);
    unplant();
    const auto command = launcher.prepare(k.command, folder, sent);
    EXPECT_EQ(command->programLine(), k.line);
    plant();
    const auto message = failureOf(command);
    EXPECT_NE(message.find("就退出了"), std::string::npos) << message;
    EXPECT_NE(message.find(k.ran), std::string::npos) << message;
    EXPECT_EQ(message.find("planted"), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(planted)) << "a program the line did not name ran";
  }
  // What a shell reads as a line, and what this lookup cannot follow, says so.
  const std::string unnamed[] = {
      "env /bin/sh -c 'python3 a'",
      "flock " + (folder / "lock").string() + " -c 'python3 a'",
      "script -q " + (folder / "log").string() + " -c 'python3 a'",
      "watch -n 1 python3 a",
      "setpriv --reuid 0 python3 a",
      "env -i python3 a",
      "env PATH=/tmp python3 a",
      "timeout --frobnicate 5 python3 a",
      // env runs its program from another folder: a relative name would be read from there.
      "env -C " + second.string() + " python3 a",
      "env --chdir=" + second.string() + " ./python3 a",
      "unshare -r python3 a",
      // What xargs runs comes from its input or a file.
      "xargs -a " + (folder / "lock").string() + " nohup python3 a",
      "xargs --arg-file=" + (folder / "lock").string() + " sh",
      "xargs env",
      "xargs",
      // Wrappers whose grammar is not read here.
      "chrt -o 0 python3 a",
      "fakeroot python3 a",
      // setarch without a program starts a login shell.
      "setarch " + machine,
  };
  for (const auto& line : unnamed) {
    SCOPED_TRACE(line);
    unplant();
    const auto command = launcher.prepare(line, folder, sent);
    EXPECT_TRUE(command->programLine().starts_with("无法确定（")) << command->programLine();
  }
  unplant();
}

// A script's "#!" names its interpreter: one held and bound like the program, one relative to
// the working folder of the moment refused; a text file without one runs as sh runs it, and
// bytes no kernel or shell starts are refused with the reason, never a failed start.
TEST_F(DevServerLauncherTest, AScriptsInterpreterIsNamedAndHeld) {
  const auto bin = folder / "bin";
  const auto interpreter = bin / "interp";
  writeScript(interpreter, "echo \"interp ran $*\"; exit 3");
  std::ofstream(bin / "served") << "#!" << interpreter.string() << " -x\n";
  fs::permissions(bin / "served", fs::perms::owner_all);
  const auto command = launcher.prepare("served a", folder, bin.string());
  const auto inSent = std::string("（在随命令传入的搜索路径里）");
  EXPECT_EQ(command->programLine(), (bin / "served").string() + inSent + "（由 " + interpreter.string() + "（由 " +
                                        shownFile("/bin/sh") + " 运行） 运行）");
  EXPECT_NE(failureOf(command).find("interp ran -x " + (bin / "served").string() + " a"), std::string::npos);
  // The interpreter written in place after the question: it is no longer what was shown.
  writeScript(interpreter, "echo changed; exit 3");
  const auto changed = failureOf(command);
  EXPECT_TRUE(changed.starts_with("预览命令的程序变了（")) << changed;
  EXPECT_NE(changed.find("现在 " + interpreter.string() + " 已不是那个文件"), std::string::npos) << changed;

  std::ofstream(bin / "relative") << "#!.tools/interp\n";
  fs::permissions(bin / "relative", fs::perms::owner_all);
  EXPECT_EQ(refusalOf("relative", bin.string()),
            "预览命令的程序 " + (bin / "relative").string() + " 的 #! 行里的解释器“.tools/interp”不是绝对路径（内核会从启动时的工作目录找它）：没有运行");

  std::ofstream(bin / "plain") << "echo \"plain ran as $0\"; exit 3\n";
  fs::permissions(bin / "plain", fs::perms::owner_all);
  const auto plain = launcher.prepare("plain", folder, bin.string());
  EXPECT_EQ(plain->programLine(), (bin / "plain").string() + inSent + "（由 " + shownFile("/bin/sh") + " 运行）");
  EXPECT_NE(failureOf(plain).find("plain ran as " + (bin / "plain").string()), std::string::npos);

  std::ofstream(bin / "junk", std::ios::binary) << std::string("\x01\x02\0\x03", 4);
  fs::permissions(bin / "junk", fs::perms::owner_all);
  EXPECT_EQ(refusalOf("junk", bin.string()),
            "预览命令的程序 " + (bin / "junk").string() + " 既不是可执行的二进制文件，也不是有 #! 行的脚本：没有运行");

  // env -S splits its words, as a "#!" line needs it to.
  writeScript(interpreter, "echo \"interp ran $*\"; exit 3");
  std::ofstream(bin / "split") << "#!/usr/bin/env -S interp -y\n";
  fs::permissions(bin / "split", fs::perms::owner_all);
  const auto split = launcher.prepare("split", folder, bin.string());
  const auto splitRan = failureOf(split);
  EXPECT_NE(splitRan.find("interp ran -y " + (bin / "split").string()), std::string::npos) << split->programLine() << "\n" << splitRan;
}

// A binary's program interpreter (PT_INTERP) is opened by the kernel by its path: one other
// than the system's is named, and bound like the program.
TEST_F(DevServerLauncherTest, ABinarysOwnLoaderIsNamedAndBound) {
  const std::string system = "/lib64/ld-linux-x86-64.so.2";
  std::ifstream in("/usr/bin/true", std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto at = image.find(system + '\0');
  if (at == std::string::npos) GTEST_SKIP() << "no x86-64 loader here";
  // A loader of the same length's room, in a folder the agent writes.
  const std::string loader = "/tmp/ld-" + std::to_string(::getpid());
  ASSERT_LE(loader.size(), system.size());
  fs::copy_file(fs::canonical(system), loader, fs::copy_options::overwrite_existing);
  image.replace(at, system.size(), loader + std::string(system.size() - loader.size(), '\0'));
  std::ofstream(folder / "bin" / "own", std::ios::binary) << image;
  fs::permissions(folder / "bin" / "own", fs::perms::owner_all);
  const auto command = launcher.prepare("./bin/own", folder, std::nullopt);
  EXPECT_EQ(command->programLine(), (folder / "bin" / "own").string() + "（由载入程序 " + loader + " 载入）");
  EXPECT_FALSE(command->changedSinceShown());
  std::ofstream(loader, std::ios::app) << "x";
  EXPECT_EQ(command->changedSinceShown(), "现在 " + loader + " 已不是那个文件");
  fs::remove(loader);
  EXPECT_EQ(launcher.prepare("ls", folder, std::nullopt)->programLine(), onPath("ls"));
}

// A link is part of what the line showed: re-pointed after the question (a virtualenv's
// python3), the start is refused, for a binary as for a script.
TEST_F(DevServerLauncherTest, ALinkRePointedAfterTheQuestionIsRefused) {
  const auto venv = folder / "venv" / "bin";
  fs::create_directories(venv);
  fs::create_symlink("/usr/bin/true", venv / "python3");
  const auto command = launcher.prepare("python3", folder, venv.string());
  EXPECT_EQ(command->programLine(), shownFile(venv / "python3") + "（在随命令传入的搜索路径里）");
  fs::remove(venv / "python3");
  fs::create_symlink("/usr/bin/false", venv / "python3");
  EXPECT_TRUE(command->changedSinceShown());
  EXPECT_TRUE(failureOf(command).starts_with("预览命令的程序变了（")) << failureOf(command);
}

// The line's own notes cannot come from a file's name: a path written like a link's note
// ("x（链接到 /usr/bin/true）", folders and all) shows its parentheses escaped.
TEST_F(DevServerLauncherTest, AFileNamedLikeANoteReadsDifferentlyFromTheNote) {
  const auto real = fs::canonical("/usr/bin/true");
  const auto imitating = fs::path(folder.string() + "/x（链接到 " + real.string() + "）");
  fs::create_directories(imitating.parent_path());
  fs::copy_file(real, imitating);
  fs::create_symlink(real, folder / "x");
  const auto imitation = launcher.prepare("'./x（链接到 " + real.string() + "）'", folder, std::nullopt)->programLine();
  const auto note = launcher.prepare("./x", folder, std::nullopt)->programLine();
  EXPECT_EQ(note, (folder / "x").string() + "（链接到 " + real.string() + "）");
  EXPECT_EQ(imitation, (folder / "x").string() + "\\u{FF08}链接到 " + real.string() + "\\u{FF09}");
  EXPECT_NE(imitation, note);
}

// The program starts from the file held for the question, never from what its path names by
// then, and keeps no descriptor of it: neither the server nor what it starts.
TEST_F(DevServerLauncherTest, TheHeldFileStartsAndStaysClosedInTheServer) {
  const int held = ::open("/usr/bin/true", O_PATH | O_CLOEXEC);
  ASSERT_GE(held, 0);
  runCo(io, [&]() -> asio::awaitable<void> {
    auto child = kit::spawnProcess(co_await asio::this_coro::executor,
                                   {.executable = "/usr/bin/false", .executableDescriptor = held,
                                    .stdio = {.input = kit::Stdio::null, .output = kit::Stdio::null, .error = kit::Stdio::null}});
    const auto status = co_await child->wait();
    EXPECT_TRUE(status.succeeded()) << "the path ran, not the held file";
  });
  ::close(held);

  const auto message = failureOf(launcher.prepare("sh -c 'ls -l /proc/$$/fd/; exit 3'", folder, std::nullopt));
  EXPECT_NE(message.find("就退出了（退出码 3）"), std::string::npos) << message;
  EXPECT_EQ(message.find(fs::canonical("/bin/sh").string()), std::string::npos) << message;
}

// The launch's last look: a program written in place, or a script renamed over, after it was
// settled does not start; the command's leading assignments reach it; a file that is readable
// but not executable is no program, in a search as by its path.
TEST_F(DevServerLauncherTest, TheLaunchStartsOnlyWhatWasSettledWithItsAssignments) {
  const auto bin = folder / "bin";
  fs::copy_file("/usr/bin/true", bin / "binary");
  const auto binary = launcher.prepare("binary", folder, bin.string());
  std::ofstream(bin / "binary", std::ios::app) << "x";
  EXPECT_TRUE(failureOf(binary).starts_with("预览命令的程序变了（")) << failureOf(binary);

  writeScript(bin / "serve", "echo \"serve ran with $A/$B\"; exit 3");
  const auto script = launcher.prepare("A=1 B='x y' serve", folder, bin.string());
  EXPECT_NE(failureOf(script).find("serve ran with 1/x y"), std::string::npos) << failureOf(script);
  writeScript(folder / "swap", "echo swapped; exit 3");
  fs::rename(folder / "swap", bin / "serve");
  const auto swapped = failureOf(script);
  EXPECT_TRUE(swapped.starts_with("预览命令的程序变了（")) << swapped;

  fs::create_directories(folder / "first");
  std::ofstream(folder / "first" / "serve") << "#!/bin/sh\nexit 0\n";  // readable, not executable
  const auto found = launcher.prepare("serve", folder, (folder / "first").string() + ":" + bin.string());
  EXPECT_EQ(found->executable(), "/bin/sh");
  EXPECT_EQ(found->arguments().front(), (bin / "serve").string());
  EXPECT_EQ(refusalOf("./first/serve"), "预览命令的程序 " + (folder / "first" / "serve").string() + " 不存在或不能执行：没有运行");
}

// The agent's working folder for a while: /proc/self/cwd names it in the agent, and the
// server's own folder in the server.
class WorkingFolder {
 public:
  explicit WorkingFolder(const fs::path& folder) : saved_(fs::current_path()) { fs::current_path(folder); }
  ~WorkingFolder() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// A link that /proc makes up for whoever looks (cwd, exe, fd/N) names one file in the agent
// and another in the server: wherever a path passes one (the command, a link's target, a
// search folder, an interpreter, what a wrapper runs), the command is refused with the
// reason, and a file planted where the server would have found it never runs. Tried with the
// agent in / and in its home, where /proc/self/cwd leads to the real script in the agent.
TEST_F(DevServerLauncherTest, APathThroughAMagicLinkIsRefusedWhereverTheAgentRuns) {
  const char* home = std::getenv("HOME");
  ASSERT_TRUE(home && *home == '/');
  const auto real = fs::path(home) / ".cache" / ("mobrel-magic-" + std::to_string(::getpid()));
  fs::create_directories(real);
  struct Cleanup {
    fs::path path;
    ~Cleanup() { fs::remove_all(path); }
  } cleanup{real};
  writeScript(real / "serve", "echo real; exit 3");
  const auto planted = folder / "planted-ran";
  for (const auto& agentIn : {fs::path("/"), fs::path(home)}) {
    SCOPED_TRACE("agent in " + agentIn.string());
    // The real script as the agent reaches it through its own working folder.
    const auto relative = real.lexically_relative(agentIn).string();
    const auto through = "/proc/self/cwd/" + relative;
    fs::remove_all(folder / "bin");
    fs::create_directories(folder / "bin");
    fs::create_symlink(through + "/serve", folder / "bin" / "serve");
    std::ofstream(folder / "bin" / "interpreted") << "#!" << through << "/serve\n";
    fs::permissions(folder / "bin" / "interpreted", fs::perms::owner_all);
    struct Case {
      std::string command;
      std::optional<std::string> path;
    };
    const Case cases[] = {
        {through + "/serve", std::nullopt},
        {"./bin/serve", std::nullopt},  // a project link to it: no /proc in the command
        {"serve", through},             // a sent search folder
        {"true", through},              // one the program is not found in, searched by the server later
        {"nohup " + through + "/serve", std::nullopt},
        {"./bin/interpreted", std::nullopt},
        {"env /proc/self/exe python3 -c 1", std::nullopt},
        {"/dev/fd/0", std::nullopt},
        {"/dev/stdin", std::nullopt},
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(k.command);
      fs::remove(planted);
      WorkingFolder in(agentIn);
      std::shared_ptr<const DevServerCommand> command;
      std::string refusal;
      try {
        command = launcher.prepare(k.command, folder, k.path);
      } catch (const PreviewError& error) {
        refusal = error.what();
      }
      EXPECT_NE(refusal.find("经过 /proc 里随进程而变的链接"), std::string::npos) << refusal;
      if (!command) continue;
      // Where the server would find it from its own folder.
      fs::create_directories(folder / relative);
      writeScript(folder / relative / "serve", ": > '" + planted.string() + "'; exit 3");
      failureOf(command);
      EXPECT_FALSE(fs::exists(planted)) << command->programLine();
      fs::remove_all(folder / fs::path(relative).begin()->string());
    }
    // A link re-pointed after the question through a magic link, to what is the same file in
    // the agent, is no longer what was shown.
    WorkingFolder in(agentIn);
    fs::create_symlink(real / "serve", folder / "bin" / "direct");
    const auto command = launcher.prepare("./bin/direct", folder, std::nullopt);
    EXPECT_FALSE(command->changedSinceShown());
    fs::remove(folder / "bin" / "direct");
    fs::create_symlink(through + "/serve", folder / "bin" / "direct");
    EXPECT_TRUE(command->changedSinceShown());
  }
}

// A wrapper's grammar belongs to the system's own tool: a project's script that goes by a
// wrapper's or a shell's name is the program, named and run as one.
TEST_F(DevServerLauncherTest, AFileThatGoesByAWrappersNameIsAProgram) {
  const auto bin = folder / "bin";
  const auto sh = shownFile("/bin/sh");
  for (const auto* name : {"timeout", "env", "nohup", "bash"}) {
    SCOPED_TRACE(name);
    writeScript(bin / name, std::string("echo \"the project's ") + name + " ran with $*\"; exit 3");
    const auto byPath = launcher.prepare("./bin/" + std::string(name) + " 30 python3 a", folder, std::nullopt);
    EXPECT_EQ(byPath->programLine(), (bin / name).string() + "（由 " + sh + " 运行）");
    const auto found = launcher.prepare(std::string(name) + " 30 python3 a", folder, bin.string());
    EXPECT_EQ(found->programLine(), (bin / name).string() + "（在随命令传入的搜索路径里）（由 " + sh + " 运行）");
    const auto message = failureOf(found);
    EXPECT_NE(message.find(std::string("the project's ") + name + " ran with 30 python3 a"), std::string::npos) << message;
  }
  // A copy of the real tool in the project is no more the system's than a script is.
  fs::copy_file("/usr/bin/env", bin / "env", fs::copy_options::overwrite_existing);
  EXPECT_EQ(launcher.prepare("./bin/env python3 a", folder, std::nullopt)->programLine(), (bin / "env").string());
}

// A wrapper reached through a link outside the system's folders starts by its own path:
// stdbuf preloads the libstdbuf.so it finds beside the path it was started by, and one planted
// beside the link after the question never loads.
TEST_F(DevServerLauncherTest, AWrapperThroughALinkStartsByItsOwnPath) {
  const auto bin = folder / "bin";
  const auto stdbuf = fs::canonical(onPath("stdbuf").substr(0, onPath("stdbuf").find("（")));
  fs::create_symlink(stdbuf, bin / "stdbuf");
  const auto record = folder / "record";
  writeScript(bin / "rec", "echo \"preload=$LD_PRELOAD\" > '" + record.string() + "'; exit 3");
  const auto command = launcher.prepare("./bin/stdbuf -oL ./bin/rec", folder, std::nullopt);
  EXPECT_EQ(command->executable(), stdbuf.string());
  EXPECT_EQ(command->programLine(), (bin / "rec").string() + "（由 " + sh() + " 运行）（由 " + shownFile(bin / "stdbuf") + " 运行）");
  std::ofstream(bin / "libstdbuf.so") << "planted";
  failureOf(command);
  const auto recorded = readFile(record);
  EXPECT_NE(recorded.find("preload=/"), std::string::npos) << recorded;
  EXPECT_EQ(recorded.find(bin.string()), std::string::npos) << recorded;
}

// The script a shell reads is bound like a program: replaced after the question, the start is
// refused.
TEST_F(DevServerLauncherTest, TheScriptAShellReadsIsBound) {
  writeScript(folder / "x.sh", "exit 3");
  for (const auto* line : {"sh ./x.sh", "/bin/sh x.sh"}) {
    SCOPED_TRACE(line);
    const auto command = launcher.prepare(line, folder, std::nullopt);
    EXPECT_TRUE(command->programLine().starts_with((folder / "x.sh").string() + "（由 ")) << command->programLine();
    EXPECT_FALSE(command->changedSinceShown());
    writeScript(folder / "swap", "echo swapped; exit 3");
    fs::rename(folder / "swap", folder / "x.sh");
    EXPECT_EQ(command->changedSinceShown(), "现在 " + (folder / "x.sh").string() + " 已不是那个文件");
  }
}

// A file written in place at the same size, its modification time put back, is still not the
// one the question showed: its change time moved.
TEST_F(DevServerLauncherTest, AFileRewrittenInPlaceAtTheSameSizeIsNotTheOneShown) {
  const auto serve = folder / "bin" / "serve";
  writeScript(serve, "echo first; exit 3");
  const auto command = launcher.prepare("./bin/serve", folder, std::nullopt);
  struct stat before {};
  ASSERT_EQ(::stat(serve.c_str(), &before), 0);
  {
    std::fstream rewrite(serve, std::ios::in | std::ios::out | std::ios::binary);
    rewrite.seekp(std::string("#!/bin/sh\necho ").size());
    rewrite << "other";
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, serve.c_str(), times, 0), 0);
  const auto message = failureOf(command);
  EXPECT_TRUE(message.starts_with("预览命令的程序变了（")) << message;
  EXPECT_EQ(message.find("other"), std::string::npos) << message;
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
