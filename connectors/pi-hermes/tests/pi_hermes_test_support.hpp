// What the Pi and Hermes tests share: a temporary folder, a real task store that knows both
// kinds, bounded waits, the text of a failure, and an in-memory launcher whose "processes" the
// test drives by hand (output chunks, the exit) so that races are replayed deterministically.
#pragma once

#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelConnectorKit/store/connector_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/store/worktree_resolver.hpp"
#include "connectors/pi-hermes/turn_process.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace mobrel::connectors::pihermes::testing {

namespace fs = std::filesystem;

// Creates a folder of its own and removes it with all its contents on destruction, so declare it
// before whatever keeps files in it.
class TempDirectory {
 public:
  explicit TempDirectory(std::string_view prefix) {
    // The random suffix keeps tests that run at the same time apart.
    path_ = fs::temp_directory_path() / (std::string(prefix) + "-" + std::to_string(std::random_device()()));
    fs::create_directories(path_);
    // Works only on a path that exists, hence after the creation. With symbolic links resolved,
    // paths compare equal as strings to those that the code under test resolves itself.
    path_ = fs::canonical(path_);
  }
  ~TempDirectory() {
    std::error_code ignored;
    // A test may have taken rights away from the folder, and without them its contents could not
    // be listed and removed. Errors go into a code because a destructor must not throw.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates missing parent folders and replaces an existing file. The stream is a temporary, so the
// text is written out and the file closed before the function returns.
inline void writeFile(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The probe reports both kinds as available whatever is installed, so the store does not depend on
// the machine.
inline std::shared_ptr<kit::ConnectorRegistry> piHermesRegistry() {
  auto available = [] { return kit::ConnectorProbe{.available = true}; };
  return std::make_shared<kit::ConnectorRegistry>(std::vector<kit::ConnectorDescriptor>{
      kit::ConnectorDescriptor{protocol::ConnectorKind::pi, "Pi", true, false, available},
      kit::ConnectorDescriptor{protocol::ConnectorKind::hermes, "Hermes", true, false, available}});
}

// The worktree resolver reads the time from the same clock as the store, so a ManualClock moves
// both together.
inline std::shared_ptr<kit::TaskStore> makeStore(const kit::Executor& executor, std::shared_ptr<kit::Clock> clock,
                                                 const fs::path& home) {
  return kit::TaskStore::create(kit::TaskStore::Options{
      .identity = kit::AgentIdentity("agent-1", "Mac", "1.0"),
      .host = kit::HostIdentity::current(),
      .connectors = piHermesRegistry(),
      .outsideProjects = kit::OutsideProjectRule{.homeDirectory = home.string()},
      .worktrees = std::make_shared<kit::WorktreeResolver>(std::nullopt, [clock] { return clock->now(); }),
      .clock = clock,
      .executor = executor,
  });
}

// Polls `condition` (real time) until it holds; throws after the test time-out.
template <class Condition>
kit::Awaitable<void> eventually(Condition condition, std::string what,
                                std::chrono::milliseconds limit = mobrel::testing::kTestTimeout) {
  auto executor = co_await boost::asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so one that already holds returns without
  // suspending. The deadline uses real time and also ends the wait when a test's ManualClock
  // stands still.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("timed out waiting for " + what);
    // Suspending between checks lets the other coroutines on this executor run; a plain loop would
    // keep them from making the condition true.
    boost::asio::steady_timer timer(executor, std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

// Turns a refusal into a value that EXPECT_EQ can compare. Exceptions not derived from
// std::exception pass through.
template <class T>
kit::Awaitable<std::string> failureText(kit::Awaitable<T> operation) {
  try {
    (void)co_await std::move(operation);
  } catch (const std::exception& error) {
    co_return std::string(error.what());
  }
  // A marker that matches no real message, so an operation that wrongly succeeds shows up in the
  // failed comparison.
  co_return std::string("<no error>");
}

// A launcher without processes: each launch is recorded, and the test plays the child.
class InMemoryLauncher final : public TurnProcessLauncher {
 public:
  // The child as the test plays it. Requests to interrupt or terminate are only counted; it goes
  // on until the test calls finish().
  struct Process final : TurnProcessHandle {
    TurnOutputCallback output;
    TurnExitCallback exit;
    int interrupts = 0;
    int terminations = 0;
    bool exited = false;
    void interrupt() override { ++interrupts; }
    void terminate() override { ++terminations; }
    kit::Awaitable<void> waitUntilReported() override { co_return; }
    // Delivers the text as one chunk on the caller's thread and adds no newline, so the caller
    // must end each line.
    void print(std::string_view text) { output(text); }
    void finish(std::int32_t status) {
      // The exit is reported at most once. The flag is set before the callback, so a nested call
      // returns here too.
      if (exited) return;
      exited = true;
      exit(status);
    }
  };

  std::shared_ptr<TurnProcessHandle> launch(const TurnLaunchRequest& request, TurnOutputCallback onOutput,
                                            TurnExitCallback onExit) override {
    // Held until launch() returns, including the onLaunch call. That hook must therefore not call
    // count() or at(), which take the same non-recursive mutex.
    std::lock_guard lock(mutex);
    // Thrown before anything is recorded, so count() does not change for a failed launch.
    if (failLaunch) throw std::runtime_error("no such program");
    requests.push_back(request);
    auto process = std::make_shared<Process>();
    process->output = std::move(onOutput);
    process->exit = std::move(onExit);
    processes.push_back(process);
    if (onLaunch) onLaunch(*process);
    return process;
  }

  std::size_t count() {
    std::lock_guard lock(mutex);
    return processes.size();
  }
  std::shared_ptr<Process> at(std::size_t index) {
    std::lock_guard lock(mutex);
    return processes.at(index);
  }

  std::mutex mutex;
  bool failLaunch = false;
  // Runs inside launch(), before it returns (a child that prints at once).
  std::function<void(Process&)> onLaunch;
  // Filled in step with processes: requests[i] is what processes[i] was launched with.
  std::vector<TurnLaunchRequest> requests;
  std::vector<std::shared_ptr<Process>> processes;
};

}  // namespace mobrel::connectors::pihermes::testing
