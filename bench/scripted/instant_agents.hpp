// Scripted instant agents, one of each connector kind: each records the task it is given in
// the host's task store as finished and answers at once, so that a benchmark measures the
// dispatcher's whole road with no agent time. Shared by the round-trip benchmarks (the host in
// the benchmark's process) and mobrel_agent_idle (the host in a process of its own).
#pragma once

#include "MobrelConnectorKit/dispatch/connector.hpp"
#include "MobrelProtocol/command.hpp"
#include "MobrelProtocol/connector_kind.hpp"
#include "MobrelProtocol/task_record.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mobrel::kit {
class TaskStore;
}

namespace mobrel::bench {

protocol::TaskSource sourceOf(protocol::ConnectorKind kind);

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

// A scripted agent of one kind that starts every task at once. With a store it records each
// task there as finished, as a connector does.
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

// The ACP kind fronts several agents, each started by its connector id; this one lists one
// agent, "scripted", as the hub lists its agents (the store drops a task of an ACP agent it
// does not know), and finishes every task the moment it is started.
class InstantAcpHub final : public InstantTurns<kit::MultiAgentConnector> {
 public:
  static constexpr const char* kAgentId = "scripted";
  explicit InstantAcpHub(std::shared_ptr<kit::TaskStore> store);
  protocol::ConnectorKind kind() const override { return protocol::ConnectorKind::acp; }
  bool runsAgentLocally() const override { return true; }
  kit::Awaitable<void> ensureCanStartTask(std::string) override { co_return; }
  kit::Awaitable<kit::ConnectorOutcome> startTask(std::string connectorId, std::string projectPath, std::string prompt,
                                                  kit::LocalImages) override;
  kit::Awaitable<kit::ConnectorOutcome> startTask(std::string, std::string, kit::LocalImages) override;

 private:
  std::shared_ptr<kit::TaskStore> store_;
  std::atomic<int> serial_{0};
};

// Every connector kind, ACP included.
inline constexpr std::array kEveryKind{protocol::ConnectorKind::codex,  protocol::ConnectorKind::claude,
                                       protocol::ConnectorKind::acp,    protocol::ConnectorKind::pi,
                                       protocol::ConnectorKind::hermes, protocol::ConnectorKind::openclaw,
                                       protocol::ConnectorKind::dsh};
// The kinds a user switches on in the settings (ACP has no switch; OpenClaw is off until
// turned on).
std::vector<protocol::ConnectorKind> switchableKinds();

// One scripted agent of every kind, recording into `store`.
std::vector<std::shared_ptr<kit::TaskConnector>> everyInstantAgent(const std::shared_ptr<kit::TaskStore>& store);

}  // namespace mobrel::bench
