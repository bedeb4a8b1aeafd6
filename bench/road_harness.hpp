// What the round-trip benchmarks share: a loopback test relay, the agent host paired with it
// (scripted instant agents in its dispatcher, its files in a temporary home), the test phone
// of that pair, and beside them the bare sealed echo: a second pair whose agent side is a
// bare WebSocket link that opens each command and seals its result at once, with a phone of
// its own. Everything runs on one io thread; the benchmark's thread drives it and waits.
#pragma once

#include "MobrelConnectorKit/dispatch/connector.hpp"
#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelProtocol/command.hpp"
#include "MobrelProtocol/connector_kind.hpp"
#include "MobrelProtocol/task_record.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mobrel::kit {
class TaskStore;
}
namespace mobrel::core {
class AgentHost;
}
namespace mobrel::phone {
class PhoneClient;
}

namespace mobrel::bench {

using Clock = std::chrono::steady_clock;

double microseconds(Clock::duration d);

struct Spread {
  double median = 0;
  double p99 = 0;
};
Spread spread(std::vector<Clock::duration> samples);

protocol::TaskSource sourceOf(protocol::ConnectorKind kind);

// Commands per side of a run: 200, or MOBREL_BENCH_COMMANDS (a longer steady road to profile).
int commandCount();

// A task of `kind` that finished the moment it started, as a scripted agent records it.
protocol::TaskRecord finishedTask(protocol::ConnectorKind kind, std::string taskId, const std::string& projectPath,
                                  const std::string& prompt, std::optional<std::string> connectorId = std::nullopt);

// What a scripted agent answers to everything but a start: at once, for the same task.
template <class Base>
class InstantTurns : public Base {
 public:
  kit::Awaitable<kit::ConnectorOutcome> followUp(std::string taskId, std::string, kit::LocalImages) override {
    co_return kit::ConnectorOutcome{.taskId = std::move(taskId)};
  }
  kit::Awaitable<kit::ConnectorOutcome> approve(std::string taskId, std::string, protocol::CommandApprove::Decision) override {
    co_return kit::ConnectorOutcome{.taskId = std::move(taskId)};
  }
  kit::Awaitable<kit::ConnectorOutcome> approveWithAnswers(std::string taskId, std::string, protocol::CommandApprove::Decision,
                                                           std::optional<kit::ApprovalAnswers>) override {
    co_return kit::ConnectorOutcome{.taskId = std::move(taskId)};
  }
  kit::Awaitable<kit::ConnectorOutcome> interrupt(std::string taskId) override {
    co_return kit::ConnectorOutcome{.taskId = std::move(taskId)};
  }
};

// A scripted agent of one kind that starts every task at once: the dispatcher's whole road
// with no agent time. With a store it records each task there as finished, as a connector
// does.
class InstantAgent final : public InstantTurns<kit::TaskConnector> {
 public:
  InstantAgent(protocol::ConnectorKind kind, std::shared_ptr<kit::TaskStore> store);
  protocol::ConnectorKind kind() const override { return kind_; }
  bool runsAgentLocally() const override { return true; }
  kit::Awaitable<kit::ConnectorOutcome> startTask(std::string projectPath, std::string prompt, kit::LocalImages) override;

 private:
  protocol::ConnectorKind kind_;
  std::shared_ptr<kit::TaskStore> store_;
  std::atomic<int> serial_{0};
};

class RoadHarness {
 public:
  struct Options {
    // The kinds switched on in the host's settings (its defaults when empty).
    std::vector<protocol::ConnectorKind> enabledKinds;
    // Called on the io thread once the host has settled: the connectors the dispatcher gets.
    std::function<std::vector<std::shared_ptr<kit::TaskConnector>>(core::AgentHost&)> connectors;
  };
  explicit RoadHarness(Options options);
  ~RoadHarness();
  RoadHarness(const RoadHarness&) = delete;
  RoadHarness& operator=(const RoadHarness&) = delete;

  // Runs `body` on the io thread and waits for it.
  void block(std::function<kit::Awaitable<void>()> body);
  template <class T>
  T block(std::function<kit::Awaitable<T>()> body) {
    std::optional<T> out;
    block([&out, body = std::move(body)]() -> kit::Awaitable<void> { out.emplace(co_await body()); });
    return std::move(*out);
  }

  // The paired host's phone, and the echo's.
  phone::PhoneClient& roadPhone() { return *roadPhone_; }
  phone::PhoneClient& echoPhone() { return *echoPhone_; }
  core::AgentHost& host() { return *host_; }
  const std::filesystem::path& root() const { return root_; }
  // Where the host keeps its state.
  std::filesystem::path stateFolder() const;

  // One command from posting to its result on the phone. `posted`, when given, gets the time
  // the REST post took (until the relay's answer).
  Clock::duration roundTrip(phone::PhoneClient& client, const protocol::Command& command,
                            std::vector<Clock::duration>* posted = nullptr);
  // Events the phone opened on its way to the last round trip's result (the result included).
  int eventsOfLastRoundTrip() const { return lastEvents_; }
  // A WebSocket ping-pong on the echo's agent link.
  Clock::duration ping();
  // A `startTask` of `kind` into the project folder (an ACP start names the agent "scripted").
  protocol::Command startTask(phone::PhoneClient& client, protocol::ConnectorKind kind, int serial) const;

  struct Parts;

 private:
  std::filesystem::path root_;
  std::unique_ptr<Parts> parts_;
  std::shared_ptr<core::AgentHost> host_;
  std::unique_ptr<phone::PhoneClient> roadPhone_;
  std::unique_ptr<phone::PhoneClient> echoPhone_;
  int lastEvents_ = 0;
};

}  // namespace mobrel::bench
