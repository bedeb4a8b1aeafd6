// What the ACP connector's tests share: the pinned test peers (the scripted agent on the ACP
// SDK, codex-acp), a task store that shows ACP tasks, and a connector wired to them.
#pragma once

#include "MobrelConnectorKit/runtime/platform_path.hpp"
#include "MobrelConnectorKit/store/connector_registry.hpp"
#include "MobrelConnectorKit/store/task_context_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "connectors/acp/acp_connector.hpp"
#include "connectors/codex/tests/codex_connector_support.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// ASSERT_* cannot return from a coroutine: this ends the test body with an exception instead.
#define CO_REQUIRE(condition)                                                              \
  do {                                                                                     \
    if (!(condition)) throw std::runtime_error("required, but false: " #condition);       \
  } while (0)

namespace mobrel::connectors::acp::testing {

using codex::testing::TempDirectory;
using kit::JSONValue;

// The peers folder scripts/setup fills.
inline std::optional<std::string> peersDirectory(std::string_view probe) {
  std::vector<std::string> roots;
  if (const char* peers = std::getenv("MOBREL_PEERS_DIR"); peers && *peers) roots.emplace_back(peers);
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache) roots.push_back(std::string(cache) + "/mobrel-test-peers");
  if (const char* home = std::getenv("HOME"); home && *home) roots.push_back(std::string(home) + "/.cache/mobrel-test-peers");
  for (const auto& root : roots) {
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::path(root) / probe, error)) return root;
  }
  return std::nullopt;
}

inline constexpr std::string_view kSdkModule = "node_modules/@agentclientprotocol/sdk/dist/v1/stable/acp.js";
inline constexpr std::string_view kCodexAcp = "node_modules/@zed-industries/codex-acp-linux-x64/bin/codex-acp";

inline std::optional<std::string> sdkModule() {
  auto root = peersDirectory(kSdkModule);
  if (!root) return std::nullopt;
  return *root + "/" + std::string(kSdkModule);
}

inline std::optional<std::string> codexAcpBinary() {
  auto root = peersDirectory(kCodexAcp);
  if (!root) return std::nullopt;
  return *root + "/" + std::string(kCodexAcp);
}

inline constexpr std::string_view kOpenCode = "node_modules/opencode-ai/bin/opencode.exe";

inline std::optional<std::string> openCodeBinary() {
  auto root = peersDirectory(kOpenCode);
  if (!root) return std::nullopt;
  return *root + "/" + std::string(kOpenCode);
}

// OpenCode's configuration for running offline: one provider "fake" at `baseURL` (the
// chat-completions fake), bash and edits asked for.
inline void writeOpenCodeConfig(const std::filesystem::path& file, const std::string& baseURL) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file)
      << R"({"model": "fake/fake-model", "small_model": "fake/fake-model", "autoupdate": false, "share": "disabled",)"
      << R"( "provider": {"fake": {"npm": "@ai-sdk/openai-compatible", "name": "Fake",)"
      << R"( "options": {"baseURL": ")" << baseURL << R"(", "apiKey": "fake-key"},)"
      << R"( "models": {"fake-model": {"name": "Fake model", "tool_call": true, "attachment": true,)"
      << R"( "modalities": {"input": ["text", "image"], "output": ["text"]},)"
      << R"( "limit": {"context": 100000, "output": 4000}}}}}, "permission": {"bash": "ask", "edit": "ask"}})";
}

// codex-acp's configuration (`config.toml` in its CODEX_HOME) for running offline: one
// provider "fake" at `baseURL` (the Responses fake), approvals asked for, a read-only sandbox.
// The model is one the agent knows: an unknown one adds a warning chunk to every answer.
inline void writeCodexAcpConfig(const std::filesystem::path& codexHome, const std::string& baseURL) {
  std::filesystem::create_directories(codexHome);
  std::ofstream(codexHome / "config.toml")
      << "model = \"gpt-5.4-mini\"\nmodel_provider = \"fake\"\napproval_policy = \"on-request\"\n"
         "sandbox_mode = \"read-only\"\n[model_providers.fake]\nname = \"Fake\"\nbase_url = \""
      << baseURL << "\"\nwire_api = \"responses\"\nrequest_max_retries = 0\nstream_max_retries = 0\n";
}

inline std::optional<std::string> nodeBinary() {
  for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node"}) {
    if (kit::PlatformPath::isExecutable(candidate)) return std::string(candidate);
  }
  return std::nullopt;
}

// Whether the process has ended (a zombie counts: nobody may have reaped it yet).
inline bool processGone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

inline std::vector<JSONValue> readJsonLines(const std::filesystem::path& path) {
  std::vector<JSONValue> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    try {
      out.push_back(JSONValue::parse(line));
    } catch (const std::exception&) {
    }
  }
  return out;
}

struct HealthReport {
  std::string agentId;
  protocol::ConnectorInfo::Status status;
  std::optional<std::string> message;
  bool conclusive;
};

// One connector over a store that shows the tasks of ACP agent `agentId`.
class ConnectorFixture : public ::testing::Test {
 protected:
  void makeStore(const std::string& agentId) {
    registry = std::make_shared<kit::ConnectorRegistry>(std::vector<kit::ConnectorDescriptor>{});
    registry->setAcpEntries({kit::ConnectorRegistry::AcpEntry{.id = agentId, .displayName = agentId}});
    store = codex::testing::makeStore(io.get_executor(), clock, registry, dir.path() / "home");
  }

  std::shared_ptr<AcpConnector> makeConnector(AcpAgentSpec spec, std::chrono::duration<double> idle = std::chrono::seconds(600),
                                              std::optional<OpenCodeSessionReader> openCode = std::nullopt) {
    if (!store) makeStore(spec.id);
    auto reports = health;
    auto mutex = healthMutex;
    auto changes = tasksChangedCount;
    connector = AcpConnector::create(AcpConnector::Options{
        .spec = std::move(spec),
        .store = store,
        .tools = tools,
        .registry = contexts,
        .archive = std::make_shared<AcpSessionArchive>(std::nullopt, [] { return std::chrono::system_clock::now(); }),
        .openCodeReader = std::move(openCode),
        .idleTimeout = idle,
        // A real agent's start is its own to finish (OpenCode's takes about 4 s, and well
        // past the product's 10 s when a loaded machine starts dozens of tests at once):
        // waited for with the suite's bound.
        .initializeTimeout = mobrel::testing::kTestTimeout,
        .clock = clock,
        .onHealth = [reports, mutex, hook = healthHook](std::string id, protocol::ConnectorInfo::Status status,
                                                        std::optional<std::string> message, bool conclusive) -> kit::Awaitable<void> {
          {
            std::lock_guard lock(*mutex);
            reports->push_back(HealthReport{std::move(id), status, std::move(message), conclusive});
          }
          if (*hook) co_await (*hook)(status);
        },
        .onTasksChanged = [changes]() -> kit::Awaitable<void> {
          ++*changes;
          co_return;
        },
        .executor = io.get_executor(),
    });
    return connector;
  }

  void TearDown() override {
    if (connector) {
      mobrel::testing::runCo(io, [this]() -> kit::Awaitable<void> { co_await connector->shutdown(); });
    }
  }

  // Lets what a test's peers still have in flight (a stopped fake's connections, a closed
  // link's requests) run to its end, so that nothing is left suspended when the loop goes.
  void drain() {
    io.restart();
    io.run_for(std::chrono::milliseconds(300));
  }

  std::optional<protocol::TaskRecord> task(const std::string& id) const { return store->task(id); }

  kit::Awaitable<void> waitForStatus(const std::string& taskId, protocol::TaskStatus status) {
    auto holds = [&] {
      auto record = store->task(taskId);
      return record && record->status == status;
    };
    co_await codex::testing::eventually(holds, "task " + taskId + " as " + std::string(protocol::toRawValue(status)));
  }

  std::vector<HealthReport> healthReports() const {
    std::lock_guard lock(*healthMutex);
    return *health;
  }

  boost::asio::io_context io;
  TempDirectory dir{"acp-connector"};
  std::shared_ptr<kit::Clock> clock = kit::RealClock::shared();
  std::shared_ptr<kit::ConnectorRegistry> registry;
  std::shared_ptr<kit::TaskStore> store;
  std::shared_ptr<kit::TaskContextRegistry> contexts = kit::TaskContextRegistry::make(io.get_executor());
  std::shared_ptr<AcpConnector> connector;
  AcpConnector::ToolsProvider tools;  // set before makeConnector
  std::shared_ptr<std::vector<HealthReport>> health = std::make_shared<std::vector<HealthReport>>();
  std::shared_ptr<std::mutex> healthMutex = std::make_shared<std::mutex>();
  // Runs inside each health report, on the connector's strand, after it is recorded.
  using HealthHook = std::function<kit::Awaitable<void>(protocol::ConnectorInfo::Status)>;
  std::shared_ptr<HealthHook> healthHook = std::make_shared<HealthHook>();
  std::shared_ptr<std::atomic<int>> tasksChangedCount = std::make_shared<std::atomic<int>>(0);
};

}  // namespace mobrel::connectors::acp::testing
