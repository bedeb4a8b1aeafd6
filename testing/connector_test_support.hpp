// Shared pieces of the connectors' tests: a temporary folder, a real task store over it, a
// bounded wait for a condition that other actors make true, and the text an operation
// fails with.
#pragma once

#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelConnectorKit/store/connector_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/store/worktree_resolver.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>

namespace mobrel::testing {

class TempDirectory {
 public:
  explicit TempDirectory(std::string_view prefix) {
    namespace fs = std::filesystem;
    path_ = fs::temp_directory_path() / (std::string(prefix) + "-" + std::to_string(std::random_device()()));
    fs::create_directories(path_);
    path_ = fs::canonical(path_);
  }
  ~TempDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A registry with one enabled, available connector of `kind`.
inline std::shared_ptr<kit::ConnectorRegistry> singleConnectorRegistry(protocol::ConnectorKind kind, std::string name) {
  return std::make_shared<kit::ConnectorRegistry>(std::vector<kit::ConnectorDescriptor>{kit::ConnectorDescriptor{
      kind, std::move(name), true, true, [] { return kit::ConnectorProbe{.available = true}; }}});
}

inline std::shared_ptr<kit::TaskStore> makeTestStore(const kit::Executor& executor, std::shared_ptr<kit::Clock> clock,
                                                     std::shared_ptr<kit::ConnectorRegistry> registry,
                                                     const std::filesystem::path& home,
                                                     std::optional<std::filesystem::path> turnsInFlightURL = std::nullopt) {
  return kit::TaskStore::create(kit::TaskStore::Options{
      .identity = kit::AgentIdentity("agent-1", "Mac", "1.0"),
      .host = kit::HostIdentity::current(),
      .connectors = std::move(registry),
      .turnsInFlightURL = std::move(turnsInFlightURL),
      .outsideProjects = kit::OutsideProjectRule{.homeDirectory = home.string()},
      .worktrees = std::make_shared<kit::WorktreeResolver>(std::nullopt, [clock] { return clock->now(); }),
      .clock = clock,
      .executor = executor,
  });
}

// Polls `condition` every few milliseconds (real time) until it holds; throws after `limit`
// with `what`. Pass a lambda that captures only references (or a named one).
template <class Condition>
kit::Awaitable<void> eventually(Condition condition, std::string what, std::chrono::milliseconds limit = kTestTimeout) {
  auto executor = co_await boost::asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("timed out waiting for " + what);
    boost::asio::steady_timer timer(executor, std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

// The message of the ConnectorError (or other exception) an awaitable fails with.
template <class T>
kit::Awaitable<std::string> failureText(kit::Awaitable<T> operation) {
  try {
    (void)co_await std::move(operation);
  } catch (const std::exception& error) {
    co_return std::string(error.what());
  }
  co_return std::string("<no error>");
}
inline kit::Awaitable<std::string> failureText(kit::Awaitable<void> operation) {
  try {
    co_await std::move(operation);
  } catch (const std::exception& error) {
    co_return std::string(error.what());
  }
  co_return std::string("<no error>");
}

}  // namespace mobrel::testing
