// The agent as mobrel-agent runs it (the host with its standard dependencies, the real
// WebSocket transport, one io_context), started with given credentials and 1,000 task records
// already in its store, so that the idle-memory benchmark can read the resident size of a
// connected, idle agent from outside. It is mobrel-agent's main with two differences: the
// credentials come from the file named by the one argument (written by the benchmark, 0600)
// instead of the keychain store, and the store is filled before the host starts. SIGTERM or
// SIGINT shuts the host down as in mobrel-agent.
//
// With "--scripted-agents" after the file it is the agent of the connector road instead:
// every kind switched on, the store left empty (the phone's starts fill it), and once the
// host has started and settled, every kind's scripted instant agent takes its kind's place in
// the dispatcher and the line "ready" goes to standard output.
#include "bench/scripted/instant_agents.hpp"
#include "MobrelAgentCore/host/agent_host.hpp"
#include "MobrelAgentCore/relay/agent_settings.hpp"
#include "MobrelAgentCore/relay/key_value_store.hpp"
#include "MobrelAgentCore/relay/relay_api.hpp"
#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"
#include "MobrelConnectorKit/runtime/main_actor.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

namespace {

using mobrel::core::AgentHost;
using mobrel::core::CredentialLoad;
using mobrel::core::RelayAPI;
using mobrel::core::RelayCredentials;
using mobrel::core::UncachedURLSession;
namespace kit = mobrel::kit;
namespace protocol = mobrel::protocol;

constexpr int kTasks = 1000;

kit::Awaitable<protocol::ArtifactUploadResponse> uploadScreenshot(kit::Executor executor, RelayCredentials credentials,
                                                                  std::string artifactId, protocol::Bytes png) {
  RelayAPI api(credentials.relayURL, std::make_shared<UncachedURLSession>(executor));
  co_return co_await api.uploadArtifact(std::move(artifactId), std::move(png), credentials);
}

// Records of the size a Codex session list gives: a title, a last message of a few hundred
// characters, twenty projects.
protocol::TaskRecord record(int i, const std::string& home) {
  protocol::TaskRecord r{};
  r.id = "codex:019a" + std::to_string(100000 + i);
  r.source = protocol::TaskSource::codex;
  r.title = "Refactor the session store and add tests " + std::to_string(i);
  r.projectPath = home + "/code/app-" + std::to_string(i % 20);
  r.projectName = "app-" + std::to_string(i % 20);
  r.status = i % 3 == 0 ? protocol::TaskStatus::running : protocol::TaskStatus::completed;
  r.lastMessage = std::string(200, 'm');
  r.origin = protocol::TaskOrigin::desktop;
  r.controllable = true;
  r.startedAt = "2026-01-01T00:00:00Z";
  r.updatedAt = "2026-01-01T00:00:00Z";
  r.model = "gpt-5-codex";
  return r;
}

kit::Awaitable<void> startHost(std::shared_ptr<AgentHost> host) { co_await host->start(); }

// The host registers its own connectors as it starts (each finds no agent CLI here); the
// scripted ones take their places once that has settled.
kit::Awaitable<void> startScriptedHost(std::shared_ptr<AgentHost> host) {
  co_await host->start();
  boost::asio::steady_timer settle(co_await boost::asio::this_coro::executor, std::chrono::seconds(1));
  co_await settle.async_wait(boost::asio::use_awaitable);
  for (auto& connector : mobrel::bench::everyInstantAgent(host->store())) {
    co_await host->dispatcher()->registerConnector(connector);
  }
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
}

kit::Awaitable<void> shutDown(std::shared_ptr<AgentHost> host, boost::asio::io_context& io) {
  co_await host->shutdown();
  io.stop();
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const bool scripted = argc == 3 && std::string_view(argv[2]) == "--scripted-agents";
  if (argc != 2 && !scripted) {
    std::fprintf(stderr, "usage: %s <credentials file> [--scripted-agents]\n", argv[0]);
    return 2;
  }
  RelayCredentials credentials;
  try {
    std::ifstream file(argv[1]);
    std::stringstream text;
    text << file.rdbuf();
    credentials = RelayCredentials::fromJSONText(text.str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "mobrel_agent_idle: cannot read the credentials: %s\n", error.what());
    return 2;
  }

  boost::asio::io_context io;
  kit::MainActor::install(io.get_executor());
  const kit::Executor executor = io.get_executor();

  std::shared_ptr<AgentHost> host;
  try {
    auto dependencies = AgentHost::Dependencies::standard(
        executor, [executor](RelayCredentials credentials, std::string artifactId, protocol::Bytes png) {
          return uploadScreenshot(executor, std::move(credentials), std::move(artifactId), std::move(png));
        });
    std::shared_ptr<mobrel::core::AgentSettings> settings;
    if (scripted) {
      settings = std::make_shared<mobrel::core::AgentSettings>(std::make_shared<mobrel::core::InMemoryKeyValueStore>());
      const auto kinds = mobrel::bench::switchableKinds();
      settings->setConnectorStates({kinds.begin(), kinds.end()});
    }
    host = AgentHost::create(std::move(settings), [credentials]() { return CredentialLoad{CredentialLoad::Credentials{credentials}}; },
                             std::move(dependencies), AgentHost::Runtime{.executor = executor});
  } catch (const std::exception& error) {
    std::fprintf(stderr, "mobrel_agent_idle: cannot start: %s\n", error.what());
    return 1;
  }
  const std::string home = host->store()->homeDirectory();
  if (!scripted) {
    for (int i = 0; i < kTasks; ++i) host->store()->upsert(record(i, home), false);
  }

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io, host](const boost::system::error_code& error, int) {
    if (error) return;
    boost::asio::co_spawn(io, shutDown(host, io), boost::asio::detached);
  });
  boost::asio::co_spawn(io, scripted ? startScriptedHost(host) : startHost(host), boost::asio::detached);
  io.run();
  host.reset();
  kit::MainActor::uninstall();
  return 0;
}
