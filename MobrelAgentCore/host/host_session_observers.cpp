// The Pi and Hermes session observers: they poll the agents' own session stores (Pi's session
// files, Hermes' state.db) every 3 s and merge what they find into the task store, so that
// sessions run at the computer show on the phone. They follow the kind's switch and whether
// the agent is installed alone: credentials and the relay do not matter.
#include "MobrelAgentCore/host/host_connector_manager.hpp"

#include "MobrelConnectorKit/runtime/main_actor.hpp"
#include "MobrelConnectorKit/store/connector_registry.hpp"
#include "MobrelConnectorKit/store/session_observer.hpp"
#include "connectors/pi-hermes/hermes_state_reader.hpp"
#include "connectors/pi-hermes/pi_session_reader.hpp"
#include "platform/log.hpp"

namespace mobrel::core {

using kit::Awaitable;
using protocol::ConnectorKind;
using protocol::TaskSource;

namespace {

constexpr std::chrono::seconds kObserverInterval{3};

double secondsSince1970(const std::shared_ptr<kit::Clock>& clock) {
  return std::chrono::duration<double>(clock->now().time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<kit::SessionObserver> HostConnectorManager::sessionObserver(TaskSource source) const {
  const auto found = sessionObservers_.find(source);
  return found == sessionObservers_.end() ? nullptr : found->second;
}

void HostConnectorManager::reconcileSessionObservers() {
  auto host = host_.lock();
  if (!host) return;
  for (const auto source : {TaskSource::pi, TaskSource::hermes}) {
    const auto kind = source == TaskSource::pi ? ConnectorKind::pi : ConnectorKind::hermes;
    const bool active =
        !host->isShuttingDown() && host->registry()->isEnabled(kind) && host->registry()->isAvailable(kind);
    auto previous = sessionObserverTransitions_[source];
    auto observer = sessionObserver(source);
    if (!active) {
      if (!observer) continue;
      sessionObserverTransitions_[source] = kit::spawnTask(kit::MainActor::strand(), [previous, observer]() -> Awaitable<void> {
        co_await settleTask(previous);
        observer->stop();
      });
      continue;
    }
    if (!observer) {
      kit::SessionObserver::Provider provider;
      if (source == TaskSource::pi) {
        // One source for the observer's life, so unchanged session files are not read again.
        auto clock = options_.clock;
        auto pi = std::make_shared<connectors::pi::PiSessionSource>(kit::PiPaths{},
                                                                    [clock] { return secondsSince1970(clock); });
        provider = [pi]() -> std::shared_ptr<kit::SessionSnapshotSource> { return pi; };
      } else {
        provider = [clock = options_.clock]() -> std::shared_ptr<kit::SessionSnapshotSource> {
          return std::make_shared<connectors::hermes::HermesStateSource>(kit::HermesPaths{},
                                                                         [clock] { return secondsSince1970(clock); });
        };
      }
      // The observer's own text is not shown: the host's lists are read again instead.
      auto onStatus = [weakHost = host_](const std::string&) {
        kit::spawnTask(kit::MainActor::strand(), [weakHost]() -> Awaitable<void> {
          if (auto strong = weakHost.lock()) co_await strong->refreshFromStore();
        });
      };
      observer = kit::SessionObserver::create(kit::SessionObserver::Options{
          .source = source,
          .store = host->store(),
          .provider = std::move(provider),
          .interval = []() -> Awaitable<kit::Clock::Duration> { co_return kObserverInterval; },
          .statusObserver = std::move(onStatus),
          .clock = options_.clock,
          .executor = options_.executor,
      });
      sessionObservers_[source] = observer;
    }
    sessionObserverTransitions_[source] = kit::spawnTask(kit::MainActor::strand(), [previous, observer]() -> Awaitable<void> {
      co_await settleTask(previous);
      observer->start();  // nothing when it runs
    });
  }
}

Awaitable<void> HostConnectorManager::pollSessionObserverNow(TaskSource source) {
  if (auto observer = sessionObserver(source)) co_await observer->refresh();
}

Awaitable<void> HostConnectorManager::shutdownSessionObservers() {
  for (auto& [source, transition] : sessionObserverTransitions_) co_await settleTask(transition);
  for (auto& [source, observer] : sessionObservers_) observer->stop();
}

}  // namespace mobrel::core
