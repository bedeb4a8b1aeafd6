// mobrel-agent: the headless stand-in for the desktop application shell. It builds the
// agent host's dependencies for this platform, starts the host, prints what the desktop
// shell would show as status lines on standard error, and shuts the host down cleanly on
// SIGINT or SIGTERM. No secret is ever printed.
#include "MobrelAgentCore/host/agent_host.hpp"
#include "MobrelAgentCore/relay/relay_api.hpp"
#include "MobrelConnectorKit/main_actor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

namespace {

using mobrel::core::AgentHost;
using mobrel::core::RelayAPI;
using mobrel::core::RelayCredentials;
using mobrel::core::UncachedURLSession;
namespace kit = mobrel::kit;
namespace protocol = mobrel::protocol;

kit::Awaitable<protocol::ArtifactUploadResponse> uploadScreenshot(kit::Executor executor, RelayCredentials credentials,
                                                                  std::string artifactId, protocol::Bytes png) {
  RelayAPI api(credentials.relayURL, std::make_shared<UncachedURLSession>(executor));
  co_return co_await api.uploadArtifact(std::move(artifactId), std::move(png), credentials);
}

void printStatus(const AgentHost& host, AgentHost::Property property) {
  switch (property) {
    case AgentHost::Property::connectionState:
      std::fprintf(stderr, "mobrel-agent: relay %s\n", host.connectionState().description().c_str());
      break;
    case AgentHost::Property::isReady:
      std::fprintf(stderr, "mobrel-agent: %s\n", host.isReady() ? "ready" : "not ready");
      break;
    case AgentHost::Property::credentials:
      std::fprintf(stderr, "mobrel-agent: %s\n", host.isPaired() ? "paired" : "not paired");
      break;
    case AgentHost::Property::lastError:
      if (host.lastError()) std::fprintf(stderr, "mobrel-agent: %s\n", host.lastError()->c_str());
      break;
    default:
      break;
  }
}

kit::Awaitable<void> startHost(std::shared_ptr<AgentHost> host) { co_await host->start(); }

kit::Awaitable<void> shutDown(std::shared_ptr<AgentHost> host, boost::asio::io_context& io) {
  std::fprintf(stderr, "mobrel-agent: shutting down\n");
  co_await host->shutdown();
  io.stop();
}

}  // namespace

int main(int, char**) {
  std::signal(SIGPIPE, SIG_IGN);
  boost::asio::io_context io;
  kit::MainActor::install(io.get_executor());
  const kit::Executor executor = io.get_executor();

  std::shared_ptr<AgentHost> host;
  try {
    auto dependencies = AgentHost::Dependencies::standard(
        executor, [executor](RelayCredentials credentials, std::string artifactId, protocol::Bytes png) {
          return uploadScreenshot(executor, std::move(credentials), std::move(artifactId), std::move(png));
        });
    auto store = AgentHost::Dependencies::defaultCredentialStore();
    host = AgentHost::create(nullptr, [store]() { return store->load(); }, std::move(dependencies),
                             AgentHost::Runtime{.executor = executor});
  } catch (const std::exception& error) {
    std::fprintf(stderr, "mobrel-agent: cannot start: %s\n", error.what());
    return 1;
  }
  const AgentHost* observed = host.get();
  host->addObserver([observed](AgentHost::Property property) { printStatus(*observed, property); });

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io, host](const boost::system::error_code& error, int) {
    if (error) return;
    boost::asio::co_spawn(io, shutDown(host, io), boost::asio::detached);
  });
  std::fprintf(stderr, "mobrel-agent: starting; Ctrl-C stops\n");
  boost::asio::co_spawn(io, startHost(host), boost::asio::detached);
  io.run();
  host.reset();
  kit::MainActor::uninstall();
  std::fprintf(stderr, "mobrel-agent: stopped\n");
  return 0;
}
