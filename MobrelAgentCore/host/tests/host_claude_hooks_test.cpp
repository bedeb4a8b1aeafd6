// The host's Claude side: the hook server that comes and goes with the Claude connector (a new
// port and secret at every start, the secret required, a crashed run's port file replaced),
// and the hooks switch of the desktop shell with the probe the phone sees.
#include "MobrelAgentCore/host/host_claude_hooks.hpp"
#include "MobrelAgentCore/host/host_connector_manager.hpp"

#include "MobrelAgentCore/relay/agent_settings.hpp"
#include "MobrelAgentCore/relay/key_value_store.hpp"
#include "MobrelConnectorKit/runtime/main_actor.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/tests/kit_test_home.hpp"
#include "MobrelConnectorKit/transports/local_hook_server.hpp"
#include "connectors/claude/claude_hook_installer.hpp"
#include "connectors/claude/claude_paths.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <future>
#include <regex>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using connectors::claude::ClaudeHookInstaller;

// Runs a real AgentHost and its connector manager in a temporary home, and watches the Claude hook
// server and hook installer through the files they leave and the HTTP statuses they answer. Test
// bodies are coroutines driven on the fixture's io_context; changes to the host go through
// kit::MainActor, and blocking curl calls go to another thread so that the server can answer
// meanwhile. The server's port and secret are read back from its support directory. A settings
// change is applied first, then settled, and a stop is waited for before its effects are checked.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The HTTP status curl got for a POST, or 0.
int post(int port, const std::string& path, const std::optional<std::string>& secret, const std::string& body) {
  // Only the status reaches stdout, because the body goes to /dev/null. A proxy set in the
  // environment is bypassed for the loopback address, and a hanging request ends after five
  // seconds.
  std::string command = "curl -s -o /dev/null -w '%{http_code}' --noproxy '*' --max-time 5 -H 'content-type: application/json'";
  if (secret) command += " -H 'X-Mobrel-Hook-Secret: " + *secret + "'";
  // The values are put between single quotes as they are, so path, secret and body must not
  // contain a single quote.
  command += " --data-binary '" + body + "' 'http://127.0.0.1:" + std::to_string(port) + path + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  std::array<char, 64> buffer{};
  std::string out;
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  ::pclose(pipe);
  // When no connection is made curl prints 000, which becomes 0, the same value as a failed popen;
  // "204" becomes 204.
  return std::atoi(out.c_str());
}

class HostClaudeHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves SetUp before anything is installed or created, yet googletest still calls
    // TearDown.
    if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    kit::MainActor::install(io.get_executor());
    auto d = AgentHost::Dependencies::standard(io.get_executor(), nullptr);
    // Settings live in memory and the credential loader answers Unpaired, so a test has to call
    // setCredentials itself when it wants the connectors started.
    host = AgentHost::create(std::make_shared<AgentSettings>(std::make_shared<InMemoryKeyValueStore>()),
                             []() { return CredentialLoad{CredentialLoad::Unpaired{}}; }, std::move(d),
                             AgentHost::Runtime{.executor = io.get_executor()});
    // The manager is built around the host and then handed back to it, so the host must exist
    // first. No Claude binary is offered to the connector, and its home lies in the temporary
    // folder, so the developer's own .claude is not the one in use.
    manager = HostConnectorManager::create(
        host, HostConnectorManager::Options{.executor = io.get_executor(),
                                            .codexLauncher = [] { return std::shared_ptr<connectors::codex::CodexProcessLauncher>(); },
                                            .codexConfiguration = HostConnectorManager::standardCodexConfiguration(),
                                            .claudeBinary = [] { return std::optional<std::string>(); },
                                            .claudeHome = home.home() / ".claude"});
    host->setConnectorManagement(manager);
  }

  void TearDown() override {
    // After a skipped SetUp there is no actor and no host, and nothing to undo.
    if (!kit::MainActor::isInstalled()) return;
    // Shutdown is a coroutine and needs the io_context and the actor, so it runs before either
    // pointer is dropped.
    if (host) run([this]() -> kit::Awaitable<void> { co_await host->shutdown(); });
    manager.reset();
    host.reset();
    // A stopped io_context runs no handler until it is restarted. The half second lets handlers
    // left over from the shutdown finish while the actor is still installed.
    io.restart();
    io.run_for(std::chrono::milliseconds(500));
    kit::MainActor::uninstall();
  }

  void run(std::function<kit::Awaitable<void>()> body) {
    mobrel::testing::runCo(io, std::move(body), {.timeout = std::chrono::seconds(60), .threads = 2});
  }

  // A blocking call on a thread of its own while the io_context keeps serving.
  template <class F>
  kit::Awaitable<std::invoke_result_t<F>> offThread(F f) {
    // With the default launch policy the call could be deferred; wait_for would then never report
    // ready and the polling below could not succeed.
    auto future = std::async(std::launch::async, std::move(f));
    // Polling with a zero wait keeps this coroutine yielding; calling get() at once would block a
    // thread that the hook server may need.
    co_await mobrel::testing::eventually([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    co_return future.get();
  }

  fs::path state() const { return kit::LocalHookServer::defaultSupportDirectory(); }
  // Gives 0 while the file is absent or holds no port, since reading a missing file yields an
  // empty string; {"port":1} gives 1.
  int portInFile() const {
    std::smatch match;
    const auto text = readAll(state() / "agent.json");
    static const std::regex pattern(R"("port":(\d+))");
    return std::regex_search(text, match, pattern) ? std::stoi(match[1]) : 0;
  }
  // Empty means that no secret is on disk at the moment, which lets callers poll for its arrival.
  std::string secretInFile() const {
    std::smatch match;
    const auto text = readAll(state() / "agent-secret.curlrc");
    static const std::regex pattern(R"(X-Mobrel-Hook-Secret: ([0-9a-f]+))");
    return std::regex_search(text, match, pattern) ? std::string(match[1]) : "";
  }
  // The two directions are not mirror images: on sets credentials, off disables only the Claude
  // connector and leaves the credentials in place. After an off, a second on would not enable the
  // connector again; that takes setConnectorEnabledAndPublish with true.
  kit::Awaitable<void> setRunning(bool on) {
    co_await kit::MainActor::run([this, on]() -> kit::Awaitable<void> {
      if (on) {
        host->setCredentials(RelayCredentials{.relayURL = "http://127.0.0.1:9", .agentId = "a", .agentToken = "t"});
      } else {
        host->store()->setConnectorEnabledAndPublish(protocol::ConnectorKind::claude, false);
      }
      host->applyConnectorSettings();
      co_await manager->settle();
    });
  }

  // Declared first and so destroyed last, after the host and the io_context that work inside this
  // folder.
  kit::testsupport::TempHome home;
  boost::asio::io_context io;
  std::shared_ptr<AgentHost> host;
  std::shared_ptr<HostConnectorManager> manager;
};

TEST_F(HostClaudeHooksTest, TheHookServerComesAndGoesWithTheConnector) {
  // A crashed run left its port file behind.
  fs::create_directories(state());
  // The stale port is 1, which is why the wait below asks for a port above 1: a test for any port
  // at all would pass on this leftover file.
  std::ofstream(state() / "agent.json") << R"({"port":1})";
  run([&]() -> kit::Awaitable<void> {
    co_await setRunning(true);
    co_await mobrel::testing::eventually([&] { return portInFile() > 1 && !secretInFile().empty(); });
    const int port = portInFile();
    const std::string secret = secretInFile();
    struct stat info {};
    EXPECT_EQ(::stat((state() / "agent-secret.curlrc").c_str(), &info), 0);
    // The mask drops the file type bits. The secret lies in the file as plain text, so group and
    // others must have no access.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const std::string payload = R"({"hook_event_name":"UserPromptSubmit","session_id":"5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f","cwd":")" +
                                home.home().string() + R"(","prompt":"typed at the computer"})";
    EXPECT_EQ(co_await offThread([&] { return post(port, "/hooks/claude", std::nullopt, payload); }), 403);
    EXPECT_EQ(co_await offThread([&] { return post(port, "/hooks/claude", std::string(64, '0'), payload); }), 403);
    // An unknown path gets the same 204 as the real one, so the status does not prove that an
    // event was handled. That is why the store is polled for the task afterwards.
    EXPECT_EQ(co_await offThread([&] { return post(port, "/elsewhere", secret, payload); }), 204);
    EXPECT_EQ(co_await offThread([&] { return post(port, "/hooks/claude", secret, payload); }), 204);
    const bool arrived = co_await mobrel::testing::eventually(
        [&] { return host->store()->task("claude:5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f").has_value(); });
    EXPECT_TRUE(arrived) << "the hook event did not reach the connector";
    // EXPECT_TRUE does not end the test, and the optional must not be dereferenced when the task
    // never came.
    if (arrived) {
      EXPECT_EQ(host->store()->task("claude:5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f")->origin, protocol::TaskOrigin::desktop);
    }

    co_await setRunning(false);
    // The files belong to the running server, so they are checked only once the stop has finished.
    co_await manager->waitForStop(protocol::ConnectorKind::claude);
    EXPECT_FALSE(fs::exists(state() / "agent.json"));
    EXPECT_FALSE(fs::exists(state() / "agent-secret.curlrc"));
    // A result of 0 means that no HTTP answer came at all: the port is closed, where a server
    // still running would have answered 204 to this secret.
    EXPECT_EQ(co_await offThread([&] { return post(port, "/hooks/claude", secret, payload); }), 0);

    // Again: a new secret.
    co_await kit::MainActor::run([this]() -> kit::Awaitable<void> {
      host->store()->setConnectorEnabledAndPublish(protocol::ConnectorKind::claude, true);
      host->applyConnectorSettings();
      co_await manager->settle();
    });
    // The old file is known to be gone, so the first secret that can be read belongs to the new
    // start.
    co_await mobrel::testing::eventually([&] { return !secretInFile().empty(); });
    EXPECT_NE(secretInFile(), secret);
  });
}

// Start and stop are requested in one actor body with no co_await between them, so the stop
// arrives before the start has been waited for. A start that went on regardless would leave the
// port and secret files behind.
TEST_F(HostClaudeHooksTest, AStopRightAfterTheStartBindsNoServer) {
  run([&]() -> kit::Awaitable<void> {
    co_await kit::MainActor::run([this]() -> kit::Awaitable<void> {
      host->setCredentials(RelayCredentials{.relayURL = "http://127.0.0.1:9", .agentId = "a", .agentToken = "t"});
      host->applyConnectorSettings();
      host->store()->setConnectorEnabledAndPublish(protocol::ConnectorKind::claude, false);
      host->applyConnectorSettings();
      co_await manager->settle();
      co_await manager->waitForStop(protocol::ConnectorKind::claude);
    });
    EXPECT_FALSE(fs::exists(state() / "agent.json"));
    EXPECT_FALSE(fs::exists(state() / "agent-secret.curlrc"));
    EXPECT_FALSE(host->claudeConnectorRunning());
  });
}

TEST_F(HostClaudeHooksTest, TheShellsSwitchInstallsRemovesAndReportsFailures) {
  // The expected rows depend on whether this machine has claude, so both outcomes are spelled out
  // below.
  const bool hasClaude = connectors::claude::ClaudePaths::findClaudeExecutable().has_value();
  const auto settings = home.home() / ".claude" / "settings.json";
  run([&]() -> kit::Awaitable<void> {
    co_await kit::MainActor::run([&]() -> kit::Awaitable<void> {
      // Before start() the switch must refuse and also leave no settings file behind.
      EXPECT_FALSE(host->setClaudeHooksInstalled(true)) << "not ready yet";
      EXPECT_FALSE(fs::exists(settings));
      co_return;
    });
    co_await host->start();
    co_await kit::MainActor::run([&]() -> kit::Awaitable<void> {
      // Asks the registry afresh at each call, so every check sees the effect of the latest
      // switch. An unlisted connector gives a default row, whose empty text fails the comparisons
      // of lastError.
      auto row = [&] {
        for (const auto& info : host->registry()->connectorInfos({}))
          if (info.kind == protocol::ConnectorKind::claude) return info;
        return protocol::ConnectorInfo{};
      };
      EXPECT_TRUE(host->setClaudeHooksInstalled(true));
      EXPECT_TRUE(host->claudeHooksInstalled());
      EXPECT_FALSE(host->lastError());
      if (hasClaude) {
        EXPECT_EQ(row().status, protocol::ConnectorInfo::Status::ok);
      } else {
        EXPECT_EQ(row().lastError, "未找到 claude 可执行文件，只能看不能发起新任务");
        EXPECT_TRUE(row().available);
      }

      // A settings file the installer must not touch.
      std::ofstream(settings) << "[1]";
      EXPECT_FALSE(host->setClaudeHooksInstalled(false));
      EXPECT_EQ(host->lastError(), "卸载 Claude hooks 失败：" + settings.string() + " 不是一个 JSON 对象，没敢改它");
      EXPECT_EQ(readAll(settings), "[1]");
      // The hooks written earlier were already overwritten, so this removal finds none. It must
      // still succeed and clear the error of the failed attempt.
      std::ofstream(settings) << "{}";
      EXPECT_TRUE(host->setClaudeHooksInstalled(false));
      EXPECT_FALSE(host->lastError());
      EXPECT_FALSE(host->claudeHooksInstalled());
      if (hasClaude) {
        EXPECT_EQ(row().lastError, "还没安装 hooks，看不到电脑上的 Claude 会话（设置里可一键安装）");
      } else {
        EXPECT_EQ(row().lastError, "本机未检测到 Claude Code");
        EXPECT_FALSE(row().available);
      }
      co_return;
    });
  });
}

// A settings file that is a symbolic link (a dotfiles manager's) stays one: the hooks go into
// the file it points to, which keeps its mode.
TEST_F(HostClaudeHooksTest, AnInstallThroughALinkedSettingsFileWritesItsTargetAndKeepsItsMode) {
  const auto target = home.home() / "dotfiles" / "claude-settings.json";
  fs::create_directories(target.parent_path());
  std::ofstream(target) << R"({"theme":"dark"})";
  // Mode 0640 is unlike both 0600 and the usual 0644, so a target recreated with either would fail
  // the check below.
  const auto mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  fs::permissions(target, mode);
  const auto settings = home.home() / ".claude" / "settings.json";
  fs::create_directories(settings.parent_path());
  // The link is relative and resolves from .claude, not from the working directory of the test.
  fs::create_symlink("../dotfiles/claude-settings.json", settings);
  run([&]() -> kit::Awaitable<void> {
    co_await host->start();
    co_await kit::MainActor::run([&]() -> kit::Awaitable<void> {
      // Install comes first so that the removal has hooks to take out; both of them rewrite the
      // file.
      for (const bool installed : {true, false}) {
        EXPECT_TRUE(host->setClaudeHooksInstalled(installed));
        EXPECT_EQ(host->claudeHooksInstalled(), installed);
        // Renaming a new file over the path would replace the link itself. is_symlink looks at the
        // link, while status on the next line looks at the target.
        EXPECT_TRUE(fs::is_symlink(settings)) << "replaced by a plain file";
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, mode);
        const auto text = readAll(target);
        // The user's own key has to survive both rewrites.
        EXPECT_NE(text.find("theme"), std::string::npos) << text;
      }
      co_return;
    });
  });
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
