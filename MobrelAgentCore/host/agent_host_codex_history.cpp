// The host's side of Codex's history: the transcript reader the dispatcher serves Codex tasks
// from, and the observer that lists Codex's recent threads, with its availability check and
// its status line.
#include "MobrelAgentCore/host/agent_host.hpp"

#include "MobrelAgentCore/host/host_connector_descriptors.hpp"
#include "MobrelAgentCore/relay/agent_settings.hpp"
#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelConnectorKit/runtime/main_actor.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "connectors/codex/codex_message_reader.hpp"
#include "connectors/codex/codex_paths.hpp"
#include "connectors/codex/codex_thread_reader.hpp"
#include "platform/paths.hpp"

#include <spdlog/spdlog.h>

namespace mobrel::core {

using connectors::codex::CodexMessageReader;
using connectors::codex::CodexObserver;
using connectors::codex::CodexPaths;
using connectors::codex::CodexThreadReader;
using connectors::codex::CodexThreadReaderSource;

std::shared_ptr<kit::MessageReader> AgentHost::makeCodexMessageReader(std::shared_ptr<kit::BlockingPool> blocking) {
  // Transcripts are always read from ~/.codex, whatever Codex home the settings name.
  return std::make_shared<CodexMessageReader>(CodexMessageReader::Options{
      .paths = [] { return CodexPaths{platform::homeDirectory() / ".codex"}; },
      .blocking = std::move(blocking),
  });
}

namespace {

std::optional<protocol::ConnectorInfo> codexEntryOf(const std::vector<protocol::ConnectorInfo>& infos) {
  for (const auto& info : infos) {
    if (info.kind == protocol::ConnectorKind::codex && !info.connectorId) return info;
  }
  return std::nullopt;
}

}  // namespace

CodexObserver::Availability AgentHost::codexAvailability() const {
  const std::filesystem::path home = codexHome();
  // Each cycle makes a new reader; the memo keys its entries by the history database, so a
  // changed Codex home starts afresh.
  auto reader = CodexThreadReader::make(CodexPaths{home}, [clock = runtime_.clock] { return clock->now(); },
                                        codexMessageMemo_);
  if (!reader) return CodexObserver::Availability::unavailable(std::string(codexDatabaseMissingText) + home.string());
  return CodexObserver::Availability::ready(std::make_shared<CodexThreadReaderSource>(std::move(*reader)));
}

void AgentHost::handleCodexObserverStatus(const CodexObserver::Status& status) {
  // The history counts as failing from the read whose failure the status text shows.
  const bool failing = status.consecutiveFailures >= CodexObserver::failureThreshold;
  const bool changed = codexStatus_ != status.text || codexHistoryFailing_ != failing;
  codexHistoryFailing_ = failing;
  // Only a change notifies, as for every observed field with equality.
  if (codexStatus_ != status.text) {
    codexStatus_ = status.text;
    notify(Property::codexStatus);
  }
  if (pendingCount_ != status.pendingCount) {
    pendingCount_ = status.pendingCount;
    notify(Property::pendingCount);
  }
  if (!changed) return;

  // The connector entry follows what the reads find: Codex's own probe (its databases may
  // have appeared, its executable may be gone), degraded with the reason while the history
  // cannot be read, and the entry's task count after the tasks the read changed.
  const auto update = ++codexEntryUpdates_;
  std::optional<std::string> failure = failing ? std::optional<std::string>(status.text) : std::nullopt;
  spawnOnMain([weak = weak_from_this(), update, failure = std::move(failure)]() -> kit::Awaitable<void> {
    auto host = weak.lock();
    if (!host) co_return;
    auto job = [home = host->codexHome()] {
      return probeCodexAgent(home, [] { return CodexPaths::configuredCodexExecutable(); });
    };
    kit::ConnectorProbe probe = co_await host->runtime_.blocking->run(std::move(job));
    if (update != host->codexEntryUpdates_) co_return;
    if (failure) {
      probe.status = protocol::ConnectorInfo::Status::degraded;
      probe.lastError = *failure;
    }
    const bool reported = host->registry_->reportStatus(probe.status, probe.lastError, protocol::ConnectorKind::codex);
    const auto before = codexEntryOf(host->connectorInfos_);
    co_await host->refreshFromStore();
    // The phone hears of the entry only when it changed (its task count included).
    if (reported || codexEntryOf(host->connectorInfos_) != before) host->store_->publishSnapshot();
  });
}

void AgentHost::startCodexObserver() {
  if (!observer_) {
    std::weak_ptr<AgentHost> weak = weak_from_this();
    auto observer = CodexObserver::create(CodexObserver::Options{
        .store = store_,
        .availability =
            [weak] {
              auto host = weak.lock();
              if (!host) return CodexObserver::Availability::unavailable(std::string(codexDatabaseMissingText));
              return host->codexAvailability();
            },
        .interval = [weak]() -> kit::Awaitable<double> {
          // The settings live on the main actor.
          auto read = [weak]() -> kit::Awaitable<double> {
            auto host = weak.lock();
            co_return host ? host->settings_->pollIntervalSeconds() : CodexObserver::defaultInterval;
          };
          co_return co_await kit::MainActor::run(std::move(read));
        },
        .statusObserver =
            [weak](const CodexObserver::Status& status) {
              kit::MainActor::post([weak, status] {
                if (auto host = weak.lock()) host->handleCodexObserverStatus(status);
              });
            },
        .clock = runtime_.clock,
        .blocking = runtime_.blocking,
        .executor = runtime_.executor,
    });
    observer_ = std::move(observer);
  }
  notify(Property::observer);
  keep(kit::spawnTask(kit::MainActor::strand(),
                      [observer = observer_]() -> kit::Awaitable<void> { co_await observer->start(); }));
  if (connectorManagement_) connectorManagement_->reconcileSessionObservers();
}

kit::Awaitable<void> AgentHost::stopCodexObserver() {
  if (auto observer = observer_) co_await observer->stop();
}

}  // namespace mobrel::core
