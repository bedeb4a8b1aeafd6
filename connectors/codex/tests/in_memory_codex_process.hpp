// An app-server that lives in the test: the test writes its output lines, reads what the
// client wrote, and decides when and how it ends.
#pragma once

#include "MobrelConnectorKit/runtime/async_event.hpp"
#include "MobrelConnectorKit/runtime/async_queue.hpp"
#include "connectors/codex/codex_process.hpp"

#include <atomic>
#include <deque>
#include <mutex>

namespace mobrel::connectors::codex::testing {

class InMemoryCodexProcess final : public CodexProcessHandle {
 public:
  kit::Awaitable<std::optional<std::string>> nextChunk() override { co_return co_await output_.pop(); }

  kit::Awaitable<void> writeStdin(std::string bytes) override {
    if (failWrites) throw std::runtime_error("broken pipe");
    std::optional<kit::AsyncEvent> gate;
    {
      std::lock_guard lock(mutex_);
      if (holding_) {
        gate = released_;
        ++heldWrites;
      }
    }
    // Like a write to a full pipe: it waits, and a cancelled writer stops waiting.
    if (gate) co_await gate->wait();
    written_.tryPush(std::move(bytes));
  }

  void terminate() noexcept override {
    ++terminations;
    if (exitsOnTerminate) end({15, std::nullopt});
  }
  void forceKill() noexcept override {
    ++kills;
    end({9, std::nullopt});
  }

  kit::Awaitable<CodexProcessExit> waitForExit() override {
    co_await exited_.wait();
    std::lock_guard lock(mutex_);
    co_return exit_;
  }

  // ---- the test's side ----

  void sendRaw(std::string bytes) { output_.tryPush(std::move(bytes)); }
  void send(std::string_view line) { sendRaw(std::string(line) + "\n"); }
  // Ends the output and the process.
  void end(CodexProcessExit exit) {
    closeOutput();
    exitWith(exit);
  }
  void closeOutput() { output_.finish(); }
  void exitWith(CodexProcessExit exit) {
    {
      std::lock_guard lock(mutex_);
      if (exited_.isSet()) return;
      exit_ = std::move(exit);
    }
    exited_.set();
  }

  // Writes from now on wait until releaseWrites().
  void holdWrites() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void releaseWrites() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    released_.set();
  }

  // The next line the client wrote, parsed.
  kit::Awaitable<kit::JSONValue> nextWritten() {
    auto bytes = co_await written_.pop();
    if (!bytes) throw std::runtime_error("no more writes");
    if (bytes->empty() || bytes->back() != '\n') throw std::runtime_error("a write that is not one line: " + *bytes);
    co_return kit::JSONValue::parse(std::string_view(*bytes).substr(0, bytes->size() - 1));
  }
  std::size_t writesWaiting() const { return written_.size(); }

  std::atomic<bool> failWrites{false};
  std::atomic<bool> exitsOnTerminate{true};
  std::atomic<int> terminations{0};
  std::atomic<int> kills{0};
  std::atomic<int> heldWrites{0};  // writes that found the writes held

 private:
  kit::AsyncQueue<std::string> output_{1 << 20};
  kit::AsyncQueue<std::string> written_{1 << 20};
  kit::AsyncEvent exited_;
  std::mutex mutex_;
  CodexProcessExit exit_;
  bool holding_ = false;
  kit::AsyncEvent released_;
};

class InMemoryLauncher final : public CodexProcessLauncher {
 public:
  std::shared_ptr<CodexProcessHandle> launch(const kit::Executor&) override {
    std::lock_guard lock(mutex);
    ++launches;
    if (failuresLeft > 0) {
      --failuresLeft;
      CodexAppServerError error(CodexAppServerError::Reason::launchFailed, "无法启动 /nowhere/codex：No such file");
      error.setDiagnosis(protocol::FailureDiagnosis::agentNotInstalled());
      throw error;
    }
    auto process = std::make_shared<InMemoryCodexProcess>();
    processes.push_back(process);
    return process;
  }

  std::shared_ptr<InMemoryCodexProcess> process(std::size_t index) {
    std::lock_guard lock(mutex);
    return index < processes.size() ? processes[index] : nullptr;
  }

  std::mutex mutex;
  int launches = 0;
  int failuresLeft = 0;
  std::vector<std::shared_ptr<InMemoryCodexProcess>> processes;
};

}  // namespace mobrel::connectors::codex::testing
