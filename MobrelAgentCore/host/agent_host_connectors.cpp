// Connector control: the phone's restart (through the dispatcher's restarter) and the shell's
// start, restart and stop of one connector, with the enable switches they go through.
//
// Starting a connector means enabling it and stopping it means disabling it: the choice is
// saved in the settings, and applyConnectorSettings does the start and stop work.
#include "MobrelAgentCore/host/agent_host.hpp"

#include "MobrelAgentCore/relay/agent_settings.hpp"
#include "MobrelConnectorKit/store/connector_registry.hpp"
#include "MobrelConnectorKit/runtime/main_actor.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"

#include "MobrelConnectorKit/dispatch/connector.hpp"
#include "MobrelConnectorKit/runtime/async_event.hpp"
#include "platform/log.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <vector>

namespace mobrel::core {

using Property = AgentHost::Property;
using Refusal = kit::ConnectorControlRefusal;

// ---- the dispatcher's restarter ----

kit::Awaitable<void> HostConnectorRestarter::restartConnector(protocol::ConnectorKind kind,
                                                             std::optional<std::string> connectorId) {
  auto body = [ref = host_, kind, connectorId]() -> kit::Awaitable<void> {
    auto host = ref->model.lock();
    if (!host) throw Refusal(Refusal::Reason::unavailable);
    co_await host->performConnectorControl(protocol::ConnectorRef(kind, connectorId),
                                           AgentHost::ConnectorControl::restart);
  };
  co_await kit::MainActor::run(std::move(body));
}

kit::Awaitable<bool> HostConnectorRestarter::isConnectorBusy(protocol::ConnectorKind kind,
                                                            std::optional<std::string> connectorId) {
  auto body = [ref = host_, kind, connectorId]() -> kit::Awaitable<bool> {
    auto host = ref->model.lock();
    if (!host) co_return false;
    co_return host->connectorControlsInProgress().count(protocol::ConnectorRef(kind, connectorId)) > 0;
  };
  co_return co_await kit::MainActor::run(std::move(body));
}

// ---- control ----

namespace {

// Runs `work` and completes when it has ended or when `limit` has passed on `clock`, whichever
// comes first; true when the work ended. Work that outlives the limit runs on by itself.
kit::Awaitable<bool> endsWithin(kit::Executor executor, std::shared_ptr<kit::Clock> clock,
                                std::function<kit::Awaitable<void>()> work, kit::Clock::Duration limit) {
  kit::AsyncEvent over;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  kit::spawnTask(executor, [over, ended, work = std::move(work)]() -> kit::Awaitable<void> {
    try {
      co_await work();
    } catch (const std::exception&) {
      // A failed stop has ended all the same.
    }
    ended->store(true);
    over.set();
  });
  auto timer = kit::spawnTask(executor, [over, clock, limit]() -> kit::Awaitable<void> {
    co_await clock->sleep(limit);
    over.set();
  });
  co_await over.wait();
  timer.cancel();
  co_return ended->load();
}

}  // namespace

kit::Awaitable<void> AgentHost::controlConnector(protocol::ConnectorRef ref, ConnectorControl control) {
  auto body = [self = shared_from_this(), ref, control]() { return self->performConnectorControl(ref, control); };
  return kit::MainActor::run(std::move(body));
}

kit::Awaitable<void> AgentHost::performConnectorControl(protocol::ConnectorRef ref, ConnectorControl control) {
  if (!isReady_ || isShuttingDown_) throw Refusal(Refusal::Reason::unavailable);
  if (connectorControlsInProgress_.count(ref)) throw Refusal(Refusal::Reason::busy);
  connectorControlsInProgress_.insert(ref);
  notify(Property::connectorControlsInProgress);
  // Phone commands for this kind wait for the control's end (a restart stops the connector
  // before it runs again).
  const kit::AsyncEvent ended;
  connectorControlEnds_.emplace(ref, ended);
  std::exception_ptr failure;
  try {
    if (control == ConnectorControl::start) {
      co_await setConnectorRefEnabled(ref, true);
      co_await refreshOnMain();
    } else {
      co_await setConnectorRefEnabled(ref, false);
      // Wait for the stop work that disabling has begun.
      // One stop that hangs must not keep the connector busy for good: after the limit the
      // control gives up as busy (the stop goes on) and the next control may try again.
      if (auto management = connectorManagement_; management && ref.kind() != protocol::ConnectorKind::acp) {
        const auto kind = ref.kind();
        const bool stopped = co_await endsWithin(
            kit::MainActor::strand(), runtime_.clock, [management, kind] { return management->waitForStop(kind); },
            connectorStopWaitLimit);
        if (!stopped) {
          log_->warn("{} 连接器停了 {} 秒还没停下", protocol::toRawValue(kind),
                     std::chrono::duration_cast<std::chrono::seconds>(connectorStopWaitLimit).count());
          // The phone asked for it to run again: a restart that ends as busy must not leave it
          // switched off. Its start waits for the stop that is still under way.
          if (control == ConnectorControl::restart && !isShuttingDown_) co_await setConnectorRefEnabled(ref, true);
          throw Refusal(Refusal::Reason::busy);
        }
      }
      if (isShuttingDown_) throw Refusal(Refusal::Reason::unavailable);
      if (control == ConnectorControl::restart) co_await setConnectorRefEnabled(ref, true);
      co_await refreshOnMain();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  connectorControlsInProgress_.erase(ref);
  connectorControlEnds_.erase(ref);
  ended.set();
  notify(Property::connectorControlsInProgress);
  if (failure) std::rethrow_exception(failure);
}

namespace {

// The connector kind whose session or transcript reader a phone command needs, if any.
std::optional<protocol::ConnectorKind> connectorKindOf(const protocol::Command& command) {
  using Kind = protocol::CommandKind;
  auto byTask = [](const std::string& taskId) { return kit::connectorKindFromTaskId(taskId); };
  switch (command.kind) {
    case Kind::startTask:
      if (!command.startTask) return std::nullopt;
      return protocol::fromRawValue<protocol::ConnectorKind>(protocol::toRawValue(command.startTask->source));
    case Kind::followUp:
      return command.followUp ? byTask(command.followUp->taskId) : std::nullopt;
    case Kind::approve:
      return command.approve ? byTask(command.approve->taskId) : std::nullopt;
    case Kind::interrupt:
      return command.interrupt ? byTask(command.interrupt->taskId) : std::nullopt;
    case Kind::fetchMessages:
      return command.fetchMessages ? byTask(command.fetchMessages->taskId) : std::nullopt;
    case Kind::fetchFile:
      return command.fetchFile ? byTask(command.fetchFile->taskId) : std::nullopt;
    case Kind::deleteTask:
      return command.deleteTask ? byTask(command.deleteTask->taskId) : std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

kit::Awaitable<void> AgentHost::awaitStarted(protocol::ConnectorKind kind) {
  auto management = connectorManagement_;
  if (!management) co_return;
  std::vector<kit::AsyncEvent> controls;
  for (const auto& [ref, ended] : connectorControlEnds_) {
    if (ref.kind() == kind) controls.push_back(ended);
  }
  // A connector that is switched off, or may not run, is refused by the dispatcher at once.
  if (controls.empty() && !isConnectorActive(kind)) co_return;
  auto work = [weak = weak_from_this(), management, kind, controls]() -> kit::Awaitable<void> {
    for (const auto& ended : controls) co_await ended.wait();
    bool active = false;
    if (auto self = weak.lock()) active = self->isConnectorActive(kind);
    if (active) co_await management->waitForStart(kind);
  };
  // One limit for the control and the start together.
  const bool started = co_await endsWithin(kit::MainActor::strand(), runtime_.clock, std::move(work),
                                           connectorStartWaitLimit);
  if (!started) {
    log_->warn("{} 连接器 {} 秒还没启动好", protocol::toRawValue(kind),
               std::chrono::duration_cast<std::chrono::seconds>(connectorStartWaitLimit).count());
  }
}

kit::Awaitable<void> AgentHost::awaitConnectorFor(protocol::Command command) {
  const auto kind = connectorKindOf(command);
  if (!kind) co_return;
  auto body = [self = shared_from_this(), kind = *kind]() { return self->awaitStarted(kind); };
  try {
    co_await kit::MainActor::run(std::move(body));
  } catch (const std::exception&) {
    // The dispatcher gives the command its answer all the same.
  }
}

kit::Awaitable<void> AgentHost::awaitConnectorStarts() {
  auto body = [self = shared_from_this()]() -> kit::Awaitable<void> {
    auto management = self->connectorManagement_;
    if (!management) co_return;
    using protocol::ConnectorKind;
    std::vector<ConnectorKind> kinds;
    for (const auto kind : {ConnectorKind::codex, ConnectorKind::claude, ConnectorKind::acp, ConnectorKind::pi,
                            ConnectorKind::hermes, ConnectorKind::openclaw, ConnectorKind::dsh}) {
      if (self->isConnectorActive(kind)) kinds.push_back(kind);
    }
    const auto& clock = self->runtime_.clock;
    if (!self->snapshotWaitDeadline_) self->snapshotWaitDeadline_ = clock->steadyNow() + snapshotStartWaitLimit;
    const auto left = *self->snapshotWaitDeadline_ - clock->steadyNow();
    if (kinds.empty() || left <= kit::Clock::Duration::zero()) co_return;
    auto all = [management, kinds]() -> kit::Awaitable<void> {
      for (const auto kind : kinds) co_await management->waitForFirstListing(kind);
    };
    if (!co_await endsWithin(kit::MainActor::strand(), clock, all, left)) {
      self->log_->warn("连接器 {} 秒还没启动好，快照先发出", snapshotStartWaitLimit.count());
    }
  };
  try {
    co_await kit::MainActor::run(std::move(body));
  } catch (const std::exception&) {
    // The snapshot goes out with what the store holds.
  }
}

kit::Awaitable<void> AgentHost::setConnectorRefEnabled(const protocol::ConnectorRef& ref, bool enabled) {
  if (ref.kind() == protocol::ConnectorKind::acp && ref.id()) {
    co_await setAcpAgentEnabled(*ref.id(), enabled);
  } else {
    co_await setConnectorEnabled(ref.kind(), enabled);
  }
}

kit::Awaitable<void> AgentHost::setConnectorEnabled(protocol::ConnectorKind kind, bool enabled) {
  if (!isReady_ || isShuttingDown_) co_return;
  auto kinds = registry_->enabledKinds();
  if (enabled) {
    kinds.insert(kind);
  } else {
    kinds.erase(kind);
  }
  // Saved before it is made: a switch that cannot be saved leaves the connector as it was.
  saveConnectorStates(kinds);
  store_->setConnectorEnabledAndPublish(kind, enabled);
  co_await refreshOnMain();
  applyConnectorSettings();
}

kit::Awaitable<void> AgentHost::setAcpAgentEnabled(std::string agentId, bool enabled) {
  if (!isReady_ || isShuttingDown_) co_return;
  auto overrides = registry_->acpEnabledOverrides();
  overrides[agentId] = enabled;
  saveAcpOverrides(std::move(overrides));
  store_->setAcpEnabledAndPublish(agentId, enabled);
  // What the registry made of it (it may keep no override for an agent's default).
  try {
    saveAcpOverrides(registry_->acpEnabledOverrides());
  } catch (const StateNotSavedError&) {
    // The switch itself is saved; lastError says what was not.
  }
  if (auto management = connectorManagement_) management->acpSwitchesChanged();
  co_await refreshOnMain();
}

void AgentHost::requestConnectorEnabled(protocol::ConnectorKind kind, bool enabled) {
  spawnOnMain([weak = weak_from_this(), kind, enabled]() -> kit::Awaitable<void> {
    try {
      if (auto self = weak.lock()) co_await self->setConnectorEnabled(kind, enabled);
    } catch (const StateNotSavedError&) {
      // In lastError, where the shell shows it.
    }
  });
}

void AgentHost::requestAcpAgentEnabled(std::string agentId, bool enabled) {
  spawnOnMain([weak = weak_from_this(), agentId = std::move(agentId), enabled]() -> kit::Awaitable<void> {
    try {
      if (auto self = weak.lock()) co_await self->setAcpAgentEnabled(agentId, enabled);
    } catch (const StateNotSavedError&) {
      // In lastError, where the shell shows it.
    }
  });
}

kit::Awaitable<std::optional<std::string>> AgentHost::saveConnectorSwitchAhead(protocol::Command command) {
  auto body = [self = shared_from_this(), command = std::move(command)]() -> kit::Awaitable<std::optional<std::string>> {
    if (!command.setConnectorEnabled || !self->isReady_ || command.agentId != self->store_->identity().agentId()) {
      co_return std::nullopt;
    }
    const auto& payload = *command.setConnectorEnabled;
    try {
      if (payload.connector == protocol::ConnectorKind::acp) {
        const auto ids = self->registry_->acpEntryIds();
        if (!payload.connectorId || std::find(ids.begin(), ids.end(), *payload.connectorId) == ids.end()) {
          co_return std::nullopt;  // refused by the dispatcher, with its own text
        }
        auto overrides = self->registry_->acpEnabledOverrides();
        overrides[*payload.connectorId] = payload.enabled;
        self->saveAcpOverrides(std::move(overrides));
      } else {
        const auto kinds = self->registry_->kinds();
        if (std::find(kinds.begin(), kinds.end(), payload.connector) == kinds.end()) co_return std::nullopt;
        auto enabled = self->registry_->enabledKinds();
        if (payload.enabled) {
          enabled.insert(payload.connector);
        } else {
          enabled.erase(payload.connector);
        }
        self->saveConnectorStates(enabled);
      }
    } catch (const StateNotSavedError& error) {
      co_return std::string(error.what());
    }
    co_return std::nullopt;
  };
  co_return co_await kit::MainActor::run(std::move(body));
}

kit::Awaitable<void> AgentHost::restoreConnectorSwitches() {
  auto body = [self = shared_from_this()]() -> kit::Awaitable<void> {
    try {
      self->saveConnectorStates(self->registry_->enabledKinds());
      self->saveAcpOverrides(self->registry_->acpEnabledOverrides());
    } catch (const StateNotSavedError&) {
      // In lastError: the file holds the switch the dispatcher refused until the next write.
    }
    co_return;
  };
  co_await kit::MainActor::run(std::move(body));
}

}  // namespace mobrel::core
