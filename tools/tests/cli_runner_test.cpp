#include "tools/cli_runner.hpp"

#include "tools/mcp_server.hpp"
#include "tools/tests/fake_http_server.hpp"
#include "tools/tests/fake_tools_service.hpp"

#include "testing/process_run.hpp"
#include "testing/run_co.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

extern char** environ;

namespace mobrel::tools {
namespace MOBREL_UNITY_ID {

using testing::FakeToolsService;
using namespace std::chrono_literals;

const auto kNow = std::chrono::sys_days{std::chrono::January / 1 / 2026} + 0s;

struct CLIRun {
  int status = -1;
  std::vector<std::string> out;
  std::vector<std::string> err;
};

class CLIRunnerTest : public ::testing::Test {
 protected:
  CLIRun run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {
                                                    {"MOBREL_TOOLS_URL", "http://127.0.0.1:9"}, {"MOBREL_TASK_TOKEN", "t"}}) {
    CLIRun result;
    CLIContext context;
    context.environment = std::move(env);
    context.currentDirectory = "/w/p";
    context.homeDirectory = "/h";
    context.version = "1.4.0";
    context.now = [] { return kNow; };
    context.makeService = [this](const ToolsEnvironment& e) -> std::shared_ptr<ToolsService> {
      madeFor = e;
      return service;
    };
    context.standardOutput = [&](const std::string& line) { result.out.push_back(line); };
    context.standardError = [&](const std::string& line) { result.err.push_back(line); };
    context.standardInputLines = [this] {
      auto lines = std::make_shared<std::deque<std::string>>(input);
      return [lines]() -> std::optional<std::string> {
        if (lines->empty()) return std::nullopt;
        auto line = lines->front();
        lines->pop_front();
        return line;
      };
    };
    result.status = CLIRunner::run(args, std::move(context));
    return result;
  }

  std::shared_ptr<FakeToolsService> service = std::make_shared<FakeToolsService>();
  std::optional<ToolsEnvironment> madeFor;
  std::deque<std::string> input;
};

TEST_F(CLIRunnerTest, SharesAndPrints) {
  service->artifact.size = 1536;
  service->artifact.expiresAt = "2026-01-01T02:00:00Z";
  auto r = run({"share", "shot.png", "--title", "Shot"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, (std::vector<std::string>{"已分享到手机：Shot（文件，1.5 KB，2 小时后过期）"}));
  EXPECT_EQ(service->calls().back().argument, "/w/p/shot.png");
  r = run({"share", "~/a.png", "--json"});
  EXPECT_EQ(service->calls().back().argument, "/h/a.png");
  EXPECT_EQ(r.out, (std::vector<std::string>{
                       R"({"createdAt":"2026-01-01T00:00:00Z","expiresAt":"2026-01-01T02:00:00Z","id":"a1","kind":"file","size":1536,"title":"Shot"})"}));

  service->artifact = protocol::Artifact{.id = "p1", .kind = protocol::ArtifactKind::preview, .title = "Web",
                                         .createdAt = "2026-01-01T00:00:00Z", .port = 5173};
  r = run({"preview", "--port", "5173", "--cmd", "npm run dev"},
          {{"MOBREL_TOOLS_URL", "http://127.0.0.1:9"}, {"MOBREL_TASK_TOKEN", "t"}, {"Path", "/bin"}});
  EXPECT_EQ(r.out, (std::vector<std::string>{"已分享到手机：Web（localhost:5173）\n预览 ID：p1（停止分享：mobrel stop p1）"}));
  EXPECT_EQ(service->calls().back().argument, R"({"command":"npm run dev","cwd":"/w/p","env":{"PATH":"/bin"},"port":5173})");

  EXPECT_EQ(run({"stop", "p1"}).out, std::vector<std::string>{"已停止分享：p1"});
  EXPECT_EQ(run({"stop", "p1", "--json"}).out, std::vector<std::string>{"{}"});
  service->list.clear();
  EXPECT_EQ(run({"list"}).out, std::vector<std::string>{"这个任务还没有分享任何内容。"});
  EXPECT_EQ(run({"list", "--json"}).out, std::vector<std::string>{"[]"});
  service->list = {service->artifact, protocol::Artifact{.id = "l1", .kind = protocol::ArtifactKind::link,
                                                         .title = "Docs", .createdAt = "", .url = "https://x.dev/d"}};
  EXPECT_EQ(run({"list"}).out, std::vector<std::string>{"[预览] Web（localhost:5173）  ID：p1\n[链接] Docs（x.dev）  ID：l1"});
}

TEST_F(CLIRunnerTest, FailuresAndStatuses) {
  auto r = run({"nosuch"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, std::vector<std::string>{"mobrel：未知子命令：nosuch\n运行 mobrel --help 查看用法。"});
  r = run({"list"}, {});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, std::vector<std::string>{std::string(kMissingEnvironmentText)});
  EXPECT_TRUE(service->calls().empty());
  r = run({"list"}, {{"MOBREL_TOOLS_URL", "ftp://x"}, {"MOBREL_TASK_TOKEN", "t"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, std::vector<std::string>{"MOBREL_TOOLS_URL 不是有效的 http 地址：ftp://x"});
  service->failure = ToolsError::server(401, "任务 token 无效");
  r = run({"link", "https://x.dev"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::vector<std::string>{"任务 token 无效"});
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(run({"--version"}).out, std::vector<std::string>{"mobrel 1.4.0"});
  EXPECT_EQ(run({"--help"}, {}).status, 0);
}

TEST_F(CLIRunnerTest, MCPWithoutEnvironmentStillServes) {
  input = {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_shares"}})"};
  const auto r = run({"mcp"}, {{"MOBREL_CLI", "/m"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, std::vector<std::string>{"mobrel mcp：" + std::string(kMissingEnvironmentText) + "；工具调用都会返回这条错误。"});
  ASSERT_EQ(r.out.size(), 1u);
  EXPECT_NE(r.out[0].find("\"isError\":true"), std::string::npos);
}

TEST_F(CLIRunnerTest, AnUnreadableContextPipeFailsEverything) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"--version"}, {"list"}, {"mcp"}}) {
    const auto r = run(args, {{"MOBREL_CONTEXT_PIPE", "/nonexistent/pipe"}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::vector<std::string>{std::string(kMissingEnvironmentText)});
    EXPECT_TRUE(r.out.empty());
  }
}

// ---- the real executable ----

// The real executable, run with `args`.
mobrel::testing::ProcessRun runProcess(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> argv{MOBREL_CLI_EXECUTABLE};
  argv.insert(argv.end(), args.begin(), args.end());
  return mobrel::testing::runProcess(std::move(argv), env);
}

TEST(MobrelExecutableTest, HelpVersionAndStatuses) {
  auto r = runProcess({"--help"}, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(CLIRunner::helpText) + "\n");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 30);
  EXPECT_TRUE(r.out.starts_with("mobrel：把这台电脑上的成果分享到用户的手机（Mobrel）。\n\n只能在"));
  EXPECT_NE(r.out.find("\n  mobrel preview --port <端口> [--cmd \"<命令>\" [--cwd <目录>]] [--title 标题] [--json]\n"),
            std::string::npos);
  EXPECT_TRUE(r.out.ends_with("  - 退出码：0 成功；1 Mobrel 报错或连不上；2 用法错误或不在 Mobrel 任务里。\n"));

  r = runProcess({"--version"}, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("mobrel ")) << r.out;

  r = runProcess({"share"}, {});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "mobrel：缺少要分享的文件：mobrel share <文件>\n运行 mobrel --help 查看用法。\n");

  r = runProcess({"list"}, {});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, std::string(kMissingEnvironmentText) + "\n");

  r = runProcess({"list"}, {"MOBREL_TOOLS_URL=http://127.0.0.1:1", "MOBREL_TASK_TOKEN=t"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("连不上 Mobrel（")) << r.err;

  r = runProcess({"agent"}, {});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("mobrel agent list"), std::string::npos);

  // The agent commands are the ACP ones: with no manifest and nothing on PATH, an empty list.
  const std::string home = ::testing::TempDir() + "agent-list-home-" + std::to_string(::getpid());
  r = runProcess({"agent", "list"}, {"HOME=" + home});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(home + "/.mobrel/agents"), std::string::npos) << r.out;

  r = runProcess({"mcp"}, {});  // standard input is /dev/null: ends at once
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

// `mobrel mcp` as a child on real pipes: lines written to it as they come, replies read with
// a bounded wait.
class MCPChild {
 public:
  // `ownGroup`: in a process group of its own, as Codex starts its MCP servers.
  explicit MCPChild(const std::vector<std::string>& environment, bool ownGroup = false) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{MOBREL_CLI_EXECUTABLE, "mcp"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env = environment;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownGroup) {
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attributes, 0);
    }
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()), 0);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~MCPChild() {
    closeInput();
    if (output_ >= 0) ::close(output_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void send(const std::string& line) {
    const std::string bytes = line + "\n";
    for (std::size_t at = 0; at < bytes.size();) {
      const auto n = ::write(input_, bytes.data() + at, bytes.size() - at);
      ASSERT_GT(n, 0) << std::strerror(errno);
      at += static_cast<std::size_t>(n);
    }
  }
  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // The next reply line, or nothing when none comes within the test's wait.
  std::optional<std::string> nextLine() {
    const auto deadline = std::chrono::steady_clock::now() + mobrel::testing::kTestTimeout;
    while (true) {
      if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
        auto line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{output_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const auto n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  pid_t pid() const { return pid_; }
  // Whether the child ends within the test's wait; it is left unreaped.
  bool endsUnreaped() {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(mobrel::testing::kTestTimeout.count()));
    ::close(fd);
    return ready == 1;
  }
  // The exit status, once the child has ended by itself.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

std::string toolCall(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":"list_shares"}})";
}

// A flood of tool calls while the tool service hangs: the calls beyond the bound are answered
// at once with an error result, a ping still gets through, and once the service goes away the
// held calls are answered too; nothing is lost and the process ends normally.
TEST(MobrelExecutableTest, MCPBoundsTheToolCallsInFlight) {
  // A listener that never accepts: every call's connection waits in its backlog.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1024), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  MCPChild child({"MOBREL_TOOLS_URL=" + url, "MOBREL_TASK_TOKEN=t", "PATH=/usr/bin:/bin"});
  const int extra = 40;
  const int calls = static_cast<int>(MCPServer::maxCallsInFlight) + extra;
  for (int id = 1; id <= calls; ++id) child.send(toolCall(id));
  child.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");

  std::set<std::string> answered;
  const auto record = [&](const std::string& line) {
    const auto reply = JSONValue::parse(line);
    const auto id = reply.member("id")->jsonText();
    EXPECT_TRUE(answered.insert(id).second) << "answered twice: " << line;
    return reply;
  };
  int refused = 0;
  bool pinged = false;
  while (refused < extra || !pinged) {
    const auto line = child.nextLine();
    ASSERT_TRUE(line) << "only " << refused << " calls refused while the service hangs";
    const auto reply = record(*line);
    if (reply.member("id")->jsonText() == "\"p\"") {
      pinged = true;
      continue;
    }
    const auto* result = reply.member("result");
    ASSERT_TRUE(result) << *line;
    EXPECT_NE(result->member("isError"), nullptr) << *line;
    EXPECT_EQ(*(*result->member("content")->asArray())[0].member("text")->asString(), MCPServer::busyText());
    ++refused;
  }

  // The service goes away: the held calls fail and are answered.
  ::close(listener);
  for (std::size_t held = 0; held < MCPServer::maxCallsInFlight; ++held) {
    const auto line = child.nextLine();
    ASSERT_TRUE(line) << "a held call was never answered";
    const auto reply = record(*line);
    ASSERT_NE(reply.member("result"), nullptr) << *line;
    EXPECT_NE(reply.member("result")->member("isError"), nullptr) << *line;
  }
  child.closeInput();
  EXPECT_EQ(child.nextLine(), std::nullopt);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(calls) + 1);
}

// Codex ends an MCP server with SIGTERM to its group and then waits until the group is empty,
// reaping the server only after that: however the server ends, on that SIGTERM or at the end
// of its input, its group is empty once it has ended and before it is reaped.
TEST(MobrelExecutableTest, AnEndedServerLeavesItsGroupEmptyBeforeItIsReaped) {
  struct Case {
    const char* end;
    bool byTerm;
    int status;
  };
  for (const Case c : {Case{"SIGTERM to its group", true, 128 + SIGTERM}, Case{"the end of its input", false, 0}}) {
    SCOPED_TRACE(c.end);
    MCPChild child({"MOBREL_TOOLS_URL=http://127.0.0.1:9", "MOBREL_TASK_TOKEN=t", "PATH=/usr/bin:/bin"}, true);
    ASSERT_EQ(::getpgid(child.pid()), child.pid());
    // Answered: the server runs and is ready for its end.
    child.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
    ASSERT_TRUE(child.nextLine().has_value());
    if (c.byTerm) {
      ASSERT_EQ(::kill(-child.pid(), SIGTERM), 0);
    } else {
      child.closeInput();
    }
    ASSERT_TRUE(child.endsUnreaped());
    errno = 0;
    EXPECT_EQ(::kill(-child.pid(), 0), -1) << "its ended leader still holds the group";
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(child.wait(), c.status);
  }
}

// When no thread can be made at all (every thread's stack is refused), every line is still
// answered, a tool call with an error result, and the process ends normally instead of
// aborting.
TEST(MobrelExecutableTest, MCPWithoutThreadsAnswersEveryLine) {
  std::string input;
  const int calls = 20;
  for (int id = 1; id <= calls; ++id) input += toolCall(id) + "\n";
  input += R"({"jsonrpc":"2.0","id":"p","method":"ping"})" "\n";
  // A stack limit of 1 TiB becomes every new thread's stack size, which cannot be mapped.
  const auto r = mobrel::testing::runProcess(
      {"/bin/sh", "-c", "ulimit -s 1073741824 && exec \"$0\" mcp", MOBREL_CLI_EXECUTABLE},
      {"MOBREL_TOOLS_URL=http://127.0.0.1:9", "MOBREL_TASK_TOKEN=t"}, mobrel::testing::ProcessOutput::collected, input);
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  int refused = 0, pings = 0;
  for (std::string line; std::getline(lines, line);) {
    const auto reply = JSONValue::parse(line);
    if (reply.member("id")->jsonText() == "\"p\"") {
      ++pings;
      continue;
    }
    EXPECT_EQ(*(*reply.member("result")->member("content")->asArray())[0].member("text")->asString(),
              MCPServer::busyText());
    ++refused;
  }
  EXPECT_EQ(refused, calls);
  EXPECT_EQ(pings, 1);
}

// The tool service speaks plain HTTP only: an "https" address is refused before anything is
// sent, so the task token never goes out in the clear to whatever listens there.
TEST(MobrelExecutableTest, AnHttpsToolsAddressIsRefusedAndGetsNoToken) {
  testing::FakeHTTPServer server({testing::FakeHTTPServer::response(200, R"({"artifacts":[]})")});
  const auto r = runProcess({"list"}, {"MOBREL_TOOLS_URL=https://127.0.0.1:" + std::to_string(server.port()),
                                       "MOBREL_TASK_TOKEN=secret-token"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "MOBREL_TOOLS_URL 不是有效的 http 地址：https://127.0.0.1:" + std::to_string(server.port()) + "\n");
  EXPECT_TRUE(server.requests().empty()) << server.requests().front();
}

}  // namespace
}  // namespace mobrel::tools
