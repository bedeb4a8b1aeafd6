// Shared pieces of the Codex connector's tests: a real task store over a temporary folder,
// and a bounded wait for a condition that other actors make true.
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

namespace mobrel::connectors::codex::testing {

namespace fs = std::filesystem;

class TempDirectory {
 public:
  explicit TempDirectory(std::string_view prefix) {
    path_ = fs::temp_directory_path() / (std::string(prefix) + "-" + std::to_string(std::random_device()()));
    fs::create_directories(path_);
    path_ = fs::canonical(path_);
  }
  ~TempDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::shared_ptr<kit::ConnectorRegistry> codexRegistry() {
  return std::make_shared<kit::ConnectorRegistry>(std::vector<kit::ConnectorDescriptor>{kit::ConnectorDescriptor{
      protocol::ConnectorKind::codex, "Codex", true, true, [] { return kit::ConnectorProbe{.available = true}; }}});
}

inline std::shared_ptr<kit::TaskStore> makeStore(const kit::Executor& executor, std::shared_ptr<kit::Clock> clock,
                                                 std::shared_ptr<kit::ConnectorRegistry> registry, const fs::path& home) {
  return kit::TaskStore::create(kit::TaskStore::Options{
      .identity = kit::AgentIdentity("agent-1", "Mac", "1.0"),
      .host = kit::HostIdentity::current(),
      .connectors = std::move(registry),
      .outsideProjects = kit::OutsideProjectRule{.homeDirectory = home.string()},
      .worktrees = std::make_shared<kit::WorktreeResolver>(std::nullopt, [clock] { return clock->now(); }),
      .clock = clock,
      .executor = executor,
  });
}

// Polls `condition` every few milliseconds (real time) until it holds; throws after the
// test time-out with `what`. Pass a lambda that captures only references (or a named one):
// g++ 12 mishandles other temporaries in a co_await operand.
template <class Condition>
kit::Awaitable<void> eventually(Condition condition, std::string what,
                                std::chrono::milliseconds limit = mobrel::testing::kTestTimeout) {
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

}  // namespace mobrel::connectors::codex::testing
