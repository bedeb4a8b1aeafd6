// Shared pieces of the Codex connector's tests: a real task store over a temporary folder,
// and a bounded wait for a condition that other actors make true.
#pragma once

#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelConnectorKit/store/connector_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/store/worktree_resolver.hpp"
#include "testing/connector_test_support.hpp"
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

using mobrel::testing::eventually;
using mobrel::testing::failureText;
using mobrel::testing::TempDirectory;

inline std::shared_ptr<kit::ConnectorRegistry> codexRegistry() {
  return mobrel::testing::singleConnectorRegistry(protocol::ConnectorKind::codex, "Codex");
}

inline std::shared_ptr<kit::TaskStore> makeStore(const kit::Executor& executor, std::shared_ptr<kit::Clock> clock,
                                                 std::shared_ptr<kit::ConnectorRegistry> registry, const fs::path& home) {
  return mobrel::testing::makeTestStore(executor, std::move(clock), std::move(registry), home);
}

}  // namespace mobrel::connectors::codex::testing
