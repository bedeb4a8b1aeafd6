#include "tools/cli_runner.hpp"

#include "tools/tests/fake_tools_service.hpp"

#include "testing/process_run.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace mobrel::tools
