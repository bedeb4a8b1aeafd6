#include "MobrelAgentCore/host/agent_host.hpp"
#include "MobrelConnectorKit/runtime/stable_sort.hpp"

#include "MobrelAgentCore/host/host_connector_descriptors.hpp"
#include "MobrelAgentCore/host/host_connector_manager.hpp"
#include "MobrelAgentCore/relay/agent_settings.hpp"
#include "MobrelConnectorKit/agents/agent_binary.hpp"
#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"
#include "MobrelConnectorKit/store/connector_registry.hpp"
#include "MobrelConnectorKit/store/directory_probe.hpp"
#include "MobrelConnectorKit/agents/host_identity.hpp"
#include "MobrelConnectorKit/runtime/main_actor.hpp"
#include "MobrelConnectorKit/store/project_roots.hpp"
#include "MobrelConnectorKit/store/task_context_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/transports/web_socket_transport.hpp"
#include "MobrelConnectorKit/store/worktree_resolver.hpp"
#include "connectors/claude/claude_hook_installer.hpp"
#include "connectors/claude/claude_message_reader.hpp"
#include "connectors/claude/claude_paths.hpp"
#include "MobrelAgentCore/host/host_claude_hooks.hpp"
#include "connectors/codex/codex_paths.hpp"
#include "connectors/codex/codex_thread_reader.hpp"
#include "connectors/pi-hermes/hermes_message_reader.hpp"
#include "connectors/pi-hermes/pi_message_reader.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <spdlog/spdlog.h>

#include <signal.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace mobrel::core {

using protocol::ConnectorKind;
using protocol::TaskStatus;
using Property = AgentHost::Property;

namespace {

kit::Awaitable<protocol::Snapshot> snapshotOf(std::shared_ptr<kit::TaskStore> store, std::weak_ptr<AgentHost> host) {
  if (auto strong = host.lock()) co_await strong->awaitConnectorStarts();
  co_return store->snapshot();
}

kit::Awaitable<protocol::CommandResult> runCommand(std::shared_ptr<kit::CommandDispatcher> dispatcher,
                                                   std::weak_ptr<AgentHost> host, protocol::Command command) {
  const auto kind = command.kind;
  // A connector switched on and still starting (right after the link came up, or after a
  // restart) is waited for rather than reported missing.
  if (auto strong = host.lock()) co_await strong->awaitConnectorFor(command);
  if (kind == protocol::CommandKind::setConnectorEnabled) {
    // Saved before it is made: a switch the settings file cannot take is answered failed and
    // never shows, in memory neither (the connector does not stop, its tasks stay).
    std::optional<std::string> notSaved;
    if (auto strong = host.lock()) notSaved = co_await strong->saveConnectorSwitchAhead(command);
    if (notSaved) {
      protocol::CommandResult failed{};
      failed.commandId = command.id;
      failed.ok = false;
      failed.error = std::move(*notSaved);
      failed.finishedAt = protocol::ProtocolJSON::timestamp(std::chrono::system_clock::now());
      co_return failed;
    }
  }
  auto result = co_await dispatcher->dispatch(std::move(command));
  if (kind == protocol::CommandKind::setConnectorEnabled) {
    if (auto strong = host.lock()) {
      if (result.ok) {
        co_await strong->persistConnectorToggles();
      } else {
        co_await strong->restoreConnectorSwitches();
      }
    }
  }
  co_return result;
}

// A process another user runs (EPERM) is not this user's bridge.
bool isProcessAlive(std::int32_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0;
}


// Stops `pool` on a thread of its own and resumes once its running jobs have ended. The
// wait must not hold the main actor: a job still running may need it to end.
kit::Awaitable<void> stopOffTheMainActor(std::shared_ptr<kit::BlockingPool> pool) {
  auto start = [&pool](kit::detail::PendingOpPtr<> op, boost::asio::cancellation_slot) {
    auto stopped = std::make_shared<kit::detail::ContextBoundOp<>>(std::move(op));
    try {
      std::thread([stopped, pool = std::move(pool)] {
        pool->stop();
        stopped->complete(nullptr);
      }).detach();
    } catch (const std::exception&) {
      stopped->complete(nullptr);  // no thread to wait on: the pool ends with the host
    }
  };
  co_await kit::detail::suspend<>(std::move(start));
}

}  // namespace

// ---- construction ----

std::shared_ptr<AgentHost> AgentHost::create(std::shared_ptr<AgentSettings> settings, CredentialLoader loader,
                                             Dependencies dependencies, Runtime runtime) {
  std::shared_ptr<AgentHost> host(
      new AgentHost(std::move(settings), std::move(loader), std::move(dependencies), std::move(runtime)));
  host->construct();
  // The connectors this build has, over the host's own executor and clock.
  host->setConnectorManagement(HostConnectorManager::create(
      host, HostConnectorManager::Options{.executor = host->runtime_.executor,
                                          .clock = host->runtime_.clock,
                                          .codexConfiguration = HostConnectorManager::standardCodexConfiguration()}));
  return host;
}

AgentHost::AgentHost(std::shared_ptr<AgentSettings> settings, CredentialLoader loader, Dependencies dependencies,
                     Runtime runtime)
    : ownsBlockingPool_(runtime.blocking == nullptr),
      runtime_([&] {
        if (!runtime.clock) runtime.clock = kit::RealClock::shared();
        if (!runtime.blocking) runtime.blocking = std::make_shared<kit::BlockingPool>(kit::BlockingPool::Options{2, 2});
        return std::move(runtime);
      }()),
      credentialLoader_(std::move(loader)),
      dependencies_(std::move(dependencies)),
      settings_(std::move(settings)) {}

AgentHost::~AgentHost() = default;

void AgentHost::construct() {
  log_ = platform::log("model");
  taskContexts_ = kit::TaskContextRegistry::make(runtime_.executor);
  if (!settings_) settings_ = std::make_shared<AgentSettings>();
  codexHome_ = settings_->codexHomeURL();
  codexMessageMemo_ = std::make_shared<connectors::codex::CodexAgentMessageMemo>();

  std::weak_ptr<AgentHost> weak = weak_from_this();
  auto codexHome = [weak]() -> std::filesystem::path {
    auto host = weak.lock();
    return host ? host->codexHome() : std::filesystem::path();
  };
  auto hooksInstalled = [] {
    return connectors::claude::ClaudeHookInstaller::isInstalled(claudeHooksHome(), claudeHooksDirectory());
  };
  registry_ = std::make_shared<kit::ConnectorRegistry>(
      builtInConnectorDescriptors(BuiltInConnectorInputs::standard(codexHome, hooksInstalled, dependencies_.dshHome)),
                                                       settings_->connectorStates(),
                                                       settings_->acpEnabledOverrides());

  const auto home = platform::homeDirectory().string();
  const auto now = [clock = runtime_.clock]() { return clock->now(); };
  auto worktrees = std::make_shared<kit::WorktreeResolver>(dependencies_.worktreesURL, now);
  // The workspace (files, terminals, the screen) is made at the start, before the relay link
  // can carry a snapshot, so the phone is told of it from the first one.
  const bool offersWorkspace = true;
  store_ = kit::TaskStore::create(kit::TaskStore::Options{
      .identity = kit::AgentIdentity("", kit::AgentIdentity::localHostName(), kit::AgentIdentity::currentAppVersion()),
      .host = dependencies_.host,
      .connectors = registry_,
      .artifactsURL = dependencies_.artifactsURL,
      .phoneTasksURL = dependencies_.phoneTasksURL,
      .autoApproveURL = dependencies_.autoApproveURL,
      .hiddenTasksURL = dependencies_.hiddenTasksURL,
      .turnsInFlightURL = dependencies_.turnsInFlightURL,
      .artifactSaveDelay = std::chrono::seconds(1),
      .systemPermissionInspectionTimeout = std::chrono::seconds(10),
      .supportsWorktrees = true,
      .supportsWorkspace = offersWorkspace,
      .supportsConnectorRestart = true,
      .supportsProjectParent = true,
      .outsideProjects = kit::OutsideProjectRule{.homeDirectory = home,
                                                 .projectsRoot = settings_->projectsRootPath()},
      .worktrees = worktrees,
      .directoryProbe = kit::DirectoryProbe(home, std::chrono::seconds(2), runtime_.clock),
      .clock = runtime_.clock,
      .executor = runtime_.executor,
  });

  auto git = makeGitServices();
  auto artifacts = makeArtifactServices();
  // The restarter reaches the host only through hostRef_, which points at the host once it is
  // built (below), so the dispatcher never keeps the host alive.
  dispatcher_ = kit::CommandDispatcher::create(kit::CommandDispatcher::Options{
      .store = store_,
      .readers = {makeCodexMessageReader(runtime_.blocking),
                  std::make_shared<connectors::pi::PiMessageReader>(nullptr, runtime_.blocking),
                  std::make_shared<connectors::hermes::HermesMessageReader>(nullptr, runtime_.blocking),
                  std::make_shared<connectors::claude::ClaudeMessageReader>(nullptr, runtime_.blocking)},
      .attachments = artifacts.attachments,
      .inbox = artifacts.inbox,
      .files = artifacts.files,
      .changes = git.changes,
      .worktrees = git.worktrees,
      .restarter = std::make_shared<HostConnectorRestarter>(hostRef_),
      .systemPermissionInspectionTimeout = std::chrono::seconds(10),
      .directoryProbe = kit::DirectoryProbe(home, std::chrono::seconds(2), runtime_.clock),
      .clock = runtime_.clock,
      .executor = runtime_.executor,
  });

  assign(connectorInfos_, registry_->connectorInfos({}), Property::connectorInfos);
  hostRef_->model = weak;
  constructTerminals();
}

kit::Awaitable<void> HostConnectorManagement::waitForStop(protocol::ConnectorKind) { co_return; }
kit::Awaitable<void> HostConnectorManagement::waitForStart(protocol::ConnectorKind) { co_return; }
kit::Awaitable<void> HostConnectorManagement::waitForFirstListing(protocol::ConnectorKind kind) {
  co_await waitForStart(kind);
}
kit::Awaitable<void> HostConnectorManagement::republishConnectorHealth() { co_return; }

// ---- observation ----

AgentHost::ObserverID AgentHost::addObserver(Observer observer) {
  const auto id = nextObserverID_++;
  observers_.emplace(id, std::move(observer));
  return id;
}

void AgentHost::removeObserver(ObserverID id) { observers_.erase(id); }

void AgentHost::notify(Property property) {
  // An observer may add or remove observers while it runs.
  const auto observers = observers_;
  for (const auto& [id, observer] : observers) observer(property);
}

void AgentHost::assignAlways(std::shared_ptr<RelayClient>& field, std::shared_ptr<RelayClient> value,
                             Property property) {
  field = std::move(value);
  notify(property);
}

void AgentHost::setCredentials(std::optional<RelayCredentials> value) {
  assign(credentials_, std::move(value), Property::credentials);
  // The workspace's remote-control sealing follows the credentials.
  configureWorkspaceSealing();
}

void AgentHost::setLastError(std::optional<std::string> value) {
  assign(lastError_, std::move(value), Property::lastError);
}

void AgentHost::setCodexBridgeLaunching(bool value) {
  assign(codexBridgeLaunching_, value, Property::codexBridgeLaunching);
}

void AgentHost::setCodexBridgeAwaitingDesktop(bool value) {
  assign(codexBridgeAwaitingDesktop_, value, Property::codexBridgeAwaitingDesktop);
}

void AgentHost::setCodexConnectorRunning(bool value) {
  assign(codexConnectorRunning_, value, Property::codexConnectorRunning);
}

void AgentHost::setClaudeConnectorRunning(bool value) {
  assign(claudeConnectorRunning_, value, Property::claudeConnectorRunning);
}

void AgentHost::setOpenClawRunning(bool value) { assign(openClawRunning_, value, Property::openClawRunning); }
void AgentHost::setDshRunning(bool value) { assign(dshRunning_, value, Property::dshRunning); }

void AgentHost::setCodexStatus(std::string value) { assign(codexStatus_, std::move(value), Property::codexStatus); }

kit::Awaitable<void> HostConnectorManagement::shutdown() { co_return; }
kit::Awaitable<void> HostConnectorManagement::checkCodexDesktopBridge() { co_return; }
kit::Awaitable<std::set<std::string>> HostConnectorManagement::runningAcpAgentIds() { co_return std::set<std::string>{}; }
kit::Awaitable<std::optional<std::int64_t>> HostConnectorManagement::dshWebPort() { co_return std::nullopt; }

void AgentHost::setConnectorManagement(std::shared_ptr<HostConnectorManagement> management) {
  connectorManagement_ = std::move(management);
}

std::optional<kit::AgentToolsConfiguration> AgentHost::toolsConfiguration() const {
  std::lock_guard lock(toolsLock_);
  return toolsConfiguration_;
}

std::filesystem::path AgentHost::codexHome() const {
  std::lock_guard lock(codexHomeLock_);
  return codexHome_;
}

std::string AgentHost::toolsCLIPath() const {
  return dependencies_.toolsCLIPath ? *dependencies_.toolsCLIPath : Dependencies::bundledToolsCLIPath();
}

void AgentHost::keep(kit::SpawnedTask<void> task) {
  std::erase_if(background_, [](const kit::SpawnedTask<void>& t) { return t.done(); });
  background_.push_back(std::move(task));
}

void AgentHost::spawnOnMain(std::function<kit::Awaitable<void>()> body) {
  keep(kit::spawnTask(kit::MainActor::strand(), [body = std::move(body), log = log_]() -> kit::Awaitable<void> {
    try {
      co_await body();
    } catch (const std::exception& error) {
      log->warn("host task ended with an error: {}", error.what());
    }
  }));
}

// ---- start-up ----

kit::Awaitable<void> AgentHost::start() {
  return kit::MainActor::run([self = shared_from_this()]() { return self->startOnMain(); });
}

kit::Awaitable<void> AgentHost::startOnMain() {
  if (started_ || isShuttingDown_) co_return;
  assign(started_, true, Property::started);
  // Each step is logged at debug level, so that a start that hangs shows where.
  auto step = [log = log_](std::string_view name) { log->debug("start step: {}", name); };
  const auto starts = runtime_.starts;
  if (starts == Runtime::Starts::everything) {
    step("local services");
    startToolServer();
    step("preview refresh");
    if (connectorManagement_) connectorManagement_->startRefresh();
    startSharingRefresh();
    step("inbox cleanup");
    startInboxCleanup();
    step("codex observer");
    startCodexObserver();
    // ACP runs paired or not: its agents' own sessions show, and agents started elsewhere can
    // connect back, before the computer is paired.
    step("acp");
    if (connectorManagement_) connectorManagement_->startAcp();
    step("workspace");
    co_await attachWorkspace();
  }

  step("credentials");

  CredentialLoad load{CredentialLoad::Failed{"no credential loader"}};
  if (credentialLoader_) {
    try {
      // Named before the co_await: g++ 12 destroys a capturing lambda temporary in a co_await
      // operand twice.
      auto job = [loader = credentialLoader_]() {
        try {
          return loader();
        } catch (const std::exception& error) {
          return CredentialLoad{CredentialLoad::Failed{error.what()}};
        }
      };
      load = co_await runtime_.blocking->run(std::move(job));
    } catch (const std::exception& error) {
      load = CredentialLoad{CredentialLoad::Failed{error.what()}};
    }
  }
  if (isShuttingDown_) co_return;

  if (load.failure()) {
    assign(lastError_, std::optional<std::string>(std::string(keychainUnreadableText) + *load.failure()),
           Property::lastError);
    assign(started_, false, Property::started);
    co_return;
  }
  if (load.unpaired()) {
    if (const auto* unpaired = std::get_if<CredentialLoad::Unpaired>(&load.value); unpaired && unpaired->notice) {
      credentialNotice_ = unpaired->notice;
      log_->info("the stored credentials were damaged and set aside; this computer starts unpaired");
    }
    assign(isReady_, true, Property::isReady);
    co_return;
  }
  if (load.protocolUpgraded()) {
    assign(lastError_, std::optional<std::string>(protocolUpgradedText), Property::lastError);
    assign(isReady_, true, Property::isReady);
    co_return;
  }
  const RelayCredentials loaded = *load.credentials();

  store_->setAgentId(loaded.agentId);
  if (isShuttingDown_) co_return;
  // A command that only reads or changes the pairing needs it, not its link.
  if (starts == Runtime::Starts::nothing) {
    setCredentials(loaded);
    assign(isReady_, true, Property::isReady);
    co_return;
  }
  // The link is opened below: it was never lost, so it is shown as connecting from the moment
  // the pairing is known, not as a link that dropped and waits to retry.
  if (connectionState_ != RelayConnectionState::connecting()) log_->info("relay state: connecting");
  assign(connectionState_, RelayConnectionState::connecting(), Property::connectionState);
  setCredentials(loaded);

  step("permission inspection");
  co_await startPermissionInspection();
  step("remote-control auto start");
  co_await autoStartRemoteControl();
  if (isShuttingDown_) co_return;
  // Something replaced or removed the credentials meanwhile: this start must not open a link
  // for the old ones.
  if (credentials_ != std::optional<RelayCredentials>(loaded)) co_return;

  step("relay");
  connectRelay(loaded);
  step("device poll");
  startDevicePolling();
  step("connector settings");
  applyConnectorSettings();
  step("ready");
  assign(isReady_, true, Property::isReady);
}

kit::Awaitable<void> AgentHost::autoStartRemoteControl() {
  if (runtime_.starts != Runtime::Starts::everything) co_return;
  assign(remoteControlAutoStartGeneration_, remoteControlAutoStartGeneration_ + 1,
         Property::remoteControlAutoStartGeneration);
  armRemoteControlAutoStart(remoteControlAutoStartGeneration_);
  co_return;
}

// ---- relay client wiring ----

void AgentHost::connectRelay(const RelayCredentials& credentials) {
  if (isShuttingDown_) return;
  if (auto previous = relay_) {
    keep(kit::spawnTask(kit::MainActor::strand(),
                        [previous]() -> kit::Awaitable<void> { co_await previous->stop(); }));
  }
  assign(relayGeneration_, relayGeneration_ + 1, Property::relayGeneration);
  const auto generation = relayGeneration_;
  std::weak_ptr<AgentHost> weak = weak_from_this();

  RelayClient::Options options;
  options.credentials = credentials;
  options.transport = dependencies_.transport ? dependencies_.transport() : nullptr;
  options.snapshotProvider = [store = store_, weak]() { return snapshotOf(store, weak); };
  options.commandHandler = [dispatcher = dispatcher_, weak](protocol::Command command) {
    return runCommand(dispatcher, weak, std::move(command));
  };
  options.runsCommands = runtime_.runsPhoneCommands;
  options.events = RelayClient::taskStoreEvents(store_);
  options.stateObserver = [weak, generation](const RelayConnectionState& state) {
    kit::MainActor::post([weak, generation, state]() {
      if (auto host = weak.lock()) host->handleRelayState(state, generation);
    });
  };
  options.pairIdObserver = [weak, generation, credentials](const std::string& pairId) {
    kit::MainActor::post([weak, generation, credentials, pairId]() {
      if (auto host = weak.lock()) host->handlePairId(pairId, credentials, generation);
    });
  };
  options.pairKeyObserver = [weak, generation, credentials](const protocol::PairKey& key) {
    kit::MainActor::post([weak, generation, credentials, key]() {
      if (auto host = weak.lock()) host->handlePairKey(key, credentials, generation);
    });
  };
  options.pingInterval = RelayClient::Seconds(30);
  options.initialBackoff = RelayClient::Seconds(1);
  options.maxBackoff = RelayClient::Seconds(60);
  options.backoffJitter = {0.5, 1.5};
  options.awaitingClaimRetryInterval = RelayClient::Seconds(5);
  options.minClientProtocol = dependencies_.host.minClientProtocol;
  // A new client (a new pairing, a restart of the link) must not forget what ran before it.
  if (!replayGuard_) {
    replayGuard_ = std::make_shared<CommandReplayGuard>(
        CommandReplayGuard::Options{.clock = runtime_.clock, .file = dependencies_.commandReplayURL});
  }
  options.replayGuard = replayGuard_;
  // Results the previous client (or the previous run) could not deliver go out on this
  // client's links; the client drops those of another pairing.
  if (!resultOutbox_) resultOutbox_ = CommandResultOutbox::create({.file = dependencies_.commandOutboxURL});
  options.resultOutbox = resultOutbox_;
  options.clock = runtime_.clock;
  options.executor = runtime_.executor;

  std::shared_ptr<RelayClient> client;
  try {
    client = RelayClient::create(std::move(options));
  } catch (const std::exception& error) {
    // The previous client is on its way out: the host must not go on pointing at it, nor
    // show the state it last reported.
    log_->error("relay client could not be made: {}", error.what());
    assignAlways(relay_, nullptr, Property::relay);
    assign(connectionState_, RelayConnectionState::disconnected(), Property::connectionState);
    return;
  }
  assignAlways(relay_, client, Property::relay);
  keep(kit::spawnTask(kit::MainActor::strand(), [client]() -> kit::Awaitable<void> { co_await client->start(); }));
}

void AgentHost::handleRelayState(const RelayConnectionState& state, std::int64_t generation) {
  if (generation != relayGeneration_) return;
  // Once per change: a link that keeps retrying reports the same state again and again.
  if (state != connectionState_) log_->info("relay state: {}", state.description());
  assign(connectionState_, state, Property::connectionState);
  if (state.kind() == RelayConnectionState::Kind::revoked) {
    // The relay no longer knows this pairing: end it completely. The client ends its own
    // loop after a revocation; it is still stopped, so its event forwarding ends with it.
    assign(pairingGeneration_, pairingGeneration_ + 1, Property::pairingGeneration);
    assign(isPairing_, false, Property::isPairing);
    std::string revoked(revokedText);
    if (dependencies_.deleteCredentials) {
      try {
        dependencies_.deleteCredentials();
      } catch (const std::exception& error) {
        // The next start finds them and the relay says again that they are revoked.
        log_->error("撤销后的凭据没能删除：{}", platform::privateText(error.what()));
        revoked += "（凭据没能从磁盘删除：" + std::string(error.what()) + "）";
      }
    }
    forgetPairingLocally();
    if (auto dropped = relay_) {
      spawnOnMain([dropped]() -> kit::Awaitable<void> { co_await dropped->stop(); });
    }
    assignAlways(relay_, nullptr, Property::relay);
    assign(hasBeenClaimed_, false, Property::hasBeenClaimed);
    assign(lastError_, std::optional<std::string>(revoked), Property::lastError);
    if (connectorManagement_) connectorManagement_->stopAllPreviews();
    closeAllTerminals();
    stopAllPreviews();
    spawnOnMain([store = store_]() -> kit::Awaitable<void> {
      store->setAgentId("");
      co_return;
    });
  } else if (state.kind() == RelayConnectionState::Kind::connected) {
    assign(lastError_, std::optional<std::string>{}, Property::lastError);
    assign(hasBeenClaimed_, true, Property::hasBeenClaimed);
    clearOfferOnceClaimed();
  }
  applyConnectorSettings();
}

namespace {
bool sameIdentity(const std::optional<RelayCredentials>& current, const RelayCredentials& client) {
  return current && current->agentId == client.agentId && current->agentToken == client.agentToken;
}
}  // namespace

void AgentHost::saveCredentialsLogged(const RelayCredentials& credentials, bool reportFailure) {
  if (!dependencies_.saveCredentials) return;
  try {
    dependencies_.saveCredentials(credentials);
  } catch (const std::exception& error) {
    if (reportFailure) {
      // A group key only this run would know: the phone would hold a pairing that the next
      // start has lost. It is withdrawn now, while the relay can still be told.
      log_->error("保存组密钥失败：{}", platform::privateText(error.what()));
      abandonPairing(error.what());
    } else {
      // Only a route hint: the relay's next hello brings it again.
      log_->error("保存 pairId 路由提示失败：{}", platform::privateText(error.what()));
    }
  }
}

void AgentHost::handlePairId(const std::string& pairId, const RelayCredentials& clientCredentials,
                             std::int64_t generation) {
  if (isShuttingDown_ || generation != relayGeneration_ || !sameIdentity(credentials_, clientCredentials)) return;
  if (credentials_->pairId == pairId) return;
  auto updated = *credentials_;
  updated.pairId = pairId;
  setCredentials(updated);
  saveCredentialsLogged(updated, false);
}

void AgentHost::handlePairKey(const protocol::PairKey& key, const RelayCredentials& clientCredentials,
                              std::int64_t generation) {
  if (isShuttingDown_ || generation != relayGeneration_ || !sameIdentity(credentials_, clientCredentials)) return;
  if (const auto stored = credentials_->groupKey(); stored && *stored == key) return;
  // The offer key has done its work once the group key arrived: it is dropped here.
  auto updated = credentials_->withPairKey(key);
  setCredentials(updated);
  saveCredentialsLogged(updated, true);
  if (credentials_ != std::optional<RelayCredentials>(updated)) return;  // not saved: withdrawn
  spawnOnMain([self = shared_from_this()]() { return self->autoStartRemoteControl(); });
  clearOfferOnceClaimed();
}

void AgentHost::startDevicePolling() {
  if (devicePollTask_) {
    devicePollTask_.cancel();
    keep(devicePollTask_);
  }
  devicePollTask_ = kit::spawnTask(kit::MainActor::strand(), [weak = weak_from_this(), clock = runtime_.clock]() {
    return devicePollLoop(weak, clock);
  });
  notify(Property::devicePollTask);
}

kit::Awaitable<void> AgentHost::devicePollLoop(std::weak_ptr<AgentHost> weak, std::shared_ptr<kit::Clock> clock) {
  try {
    for (;;) {
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) co_return;
      if (auto host = weak.lock()) co_await host->refreshDevicesOnMain();
      co_await clock->sleep(std::chrono::duration_cast<kit::Clock::Duration>(devicePollInterval));
    }
  } catch (const boost::system::system_error&) {
    // A cancelled sleep or fetch ends the loop.
  }
}

void AgentHost::applyConnectorSettings() {
  auto management = connectorManagement_;
  if (!management) return;
  if (isConnectorActive(ConnectorKind::codex)) {
    if (codexBridgeLaunching_) {
      // A bridge being launched will hand itself over; leave the connector alone.
    } else if (codexBridgeAwaitingDesktop_) {
      management->startCodexConnector(std::nullopt);
    } else {
      auto descriptor = dependencies_.codexBridgeDescriptor ? dependencies_.codexBridgeDescriptor() : std::nullopt;
      if (descriptor && !isProcessAlive(descriptor->pid)) descriptor.reset();
      management->startCodexConnector(std::move(descriptor));
    }
  } else {
    management->stopCodexConnector();
  }
  if (isConnectorActive(ConnectorKind::claude)) {
    management->startClaudeConnector();
  } else {
    management->stopClaudeConnector();
  }
  management->reconcileSessionObservers();
  management->reconcileSessionConnectors();
}

bool AgentHost::isConnectorActive(ConnectorKind kind) const {
  return runtime_.starts == Runtime::Starts::everything && !isShuttingDown_ && credentials_.has_value() &&
         connectionState_.kind() != RelayConnectionState::Kind::replaced && registry_->isEnabled(kind);
}

kit::Awaitable<void> AgentHost::persistConnectorToggles() {
  return kit::MainActor::run([self = shared_from_this()]() { return self->persistOnMain(); });
}

kit::Awaitable<void> AgentHost::persistOnMain() {
  // Saved ahead of the switch already (saveConnectorSwitchAhead); written again so that the
  // settings follow the registry whatever else changed it.
  try {
    saveConnectorStates(registry_->enabledKinds());
    // Stored and written under "acpEnabled" in one step.
    saveAcpOverrides(registry_->acpEnabledOverrides());
  } catch (const StateNotSavedError&) {
    // Said in lastError; the switch itself was saved before it was made.
  }
  if (auto management = connectorManagement_) management->acpSwitchesChanged();
  co_await refreshOnMain();
  applyConnectorSettings();
}

// ---- refresh from the task store ----

kit::Awaitable<void> AgentHost::refreshFromStore() {
  return kit::MainActor::run([self = shared_from_this()]() { return self->refreshOnMain(); });
}

kit::Awaitable<void> AgentHost::refreshOnMain() {
  storeReadSequence_ += 1;
  notify(Property::storeReadSequence);
  const auto sequence = storeReadSequence_;
  // The observer publishes its status after the read's tasks are in the store: a store read
  // that begins after a status counts what the history held.
  const bool codexHistoryRead = codexStatus_ != codexNotReadText;

  struct Read {
    protocol::Snapshot snapshot;
    std::vector<protocol::TaskRecord> phoneTasks;
  };
  auto store = store_;
  // One visit to the store, off the main actor: a snapshot walks every record.
  auto job = [store]() {
    Read r;
    r.snapshot = store->snapshot();
    r.phoneTasks = store->phoneStartedTasks();
    return r;
  };
  Read read = co_await runtime_.blocking->run(std::move(job));
  std::optional<std::int64_t> port;
  std::set<std::string> runningAgents;
  if (auto management = connectorManagement_) {
    runningAgents = co_await management->runningAcpAgentIds();
    port = co_await management->dshWebPort();
  }

  if (storeReadSequence_ != sequence) co_return;

  auto infos = read.snapshot.agents.empty() ? std::vector<protocol::ConnectorInfo>{} : read.snapshot.agents.front().connectors;
  std::set<protocol::ConnectorRef> acp;
  for (const auto& id : runningAgents) acp.insert(protocol::ConnectorRef::acp(id));
  const bool connectorError = std::any_of(infos.begin(), infos.end(), [](const protocol::ConnectorInfo& info) {
    return info.available && info.enabled && info.status == protocol::ConnectorInfo::Status::error;
  });
  assign(connectorInfos_, std::move(infos), Property::connectorInfos);
  if (codexHistoryRead && !codexTasksCounted_) {
    codexTasksCounted_ = true;
    notify(Property::codexTasksCounted);
  }
  assign(runningAcpConnectors_, std::move(acp), Property::runningAcpConnectors);
  assign(hasConnectorError_, connectorError, Property::hasConnectorError);
  assign(dshWebPort_, port, Property::dshWebPort);
  assign(phoneTasks_, std::move(read.phoneTasks), Property::phoneTasks);

  std::vector<protocol::TaskRecord> pending;
  for (const auto& task : read.snapshot.tasks) {
    if (task.status == TaskStatus::waitingApproval || task.status == TaskStatus::waitingInput) pending.push_back(task);
  }
  kit::stableSort(pending,
                  [](const protocol::TaskRecord& a, const protocol::TaskRecord& b) { return a.updatedAt > b.updatedAt; });
  const auto pendingCount = static_cast<std::int64_t>(pending.size());
  assign(pendingTasks_, std::move(pending), Property::pendingTasks);
  assign(pendingCount_, pendingCount, Property::pendingCount);

  const auto changes = taskTracker_.update(read.snapshot.tasks, runtime_.clock->now());
  notify(Property::taskTracker);
  assign(runningTaskCount_, taskTracker_.runningCount, Property::runningTaskCount);
  assign(approvalTaskCount_, taskTracker_.approvalCount, Property::approvalTaskCount);
  assign(inputTaskCount_, taskTracker_.inputCount, Property::inputTaskCount);
  if (changes.completed > 0) assign(completedTaskCount_, completedTaskCount_ + changes.completed, Property::completedTaskCount);
  if (changes.failed > 0) assign(failedTaskCount_, failedTaskCount_ + changes.failed, Property::failedTaskCount);
}

// ---- shutdown ----

kit::Awaitable<void> AgentHost::shutdown() {
  return kit::MainActor::run([self = shared_from_this()]() { return self->shutdownOnMain(); });
}

kit::Awaitable<void> AgentHost::shutdownOnMain() {
  assign(isShuttingDown_, true, Property::isShuttingDown);
  // Each step is logged at debug level, so that a shutdown that hangs shows where.
  auto step = [log = log_](std::string_view name) { log->debug("shutdown step: {}", name); };
  // The relay takes commands until its client stops, near the end: from here on no phone
  // command reaches the remote control, so nothing starts the screen again once the
  // workspace has stopped.
  step("remote-control commands");
  co_await dispatcher_->setRemoteControl(nullptr);
  step("permission inspection");
  co_await startPermissionInspection();
  step("remote-control auto start");
  co_await autoStartRemoteControl();
  step("ready flag");
  assign(isReady_, false, Property::isReady);
  step("pairing");
  assign(pairingGeneration_, pairingGeneration_ + 1, Property::pairingGeneration);
  assign(isPairing_, false, Property::isPairing);
  // From here on every callback of the current relay client is stale.
  step("relay callbacks");
  assign(relayGeneration_, relayGeneration_ + 1, Property::relayGeneration);
  assign(codexConnectorRunning_, false, Property::codexConnectorRunning);
  assign(claudeConnectorRunning_, false, Property::claudeConnectorRunning);
  step("preview refresh");
  co_await stopPreviewSharing();
  step("inbox cleanup");
  co_await stopInboxCleanup();
  step("previews");
  co_await endPreviews();
  step("workspace");
  co_await stopWorkspace();
  step("tool server");
  co_await stopToolServer();
  assign(openClawRunning_, false, Property::openClawRunning);
  assign(dshRunning_, false, Property::dshRunning);
  // Pending connector work first, then the connectors themselves, ACP, OpenClaw and
  // DeepSeek Harness, and the session observers (each logged by the management).
  if (auto management = connectorManagement_) co_await management->shutdown();
  step("codex observer");
  co_await stopCodexObserver();
  step("device poll");
  if (devicePollTask_) co_await devicePollTask_.stop();

  step("relay");
  if (auto relay = relay_) {
    assignAlways(relay_, nullptr, Property::relay);
    co_await relay->stop();
  }
  // Every relay client start and stop and every replaced device poll the host began.
  while (!background_.empty()) {
    auto pending = std::move(background_);
    background_.clear();
    for (auto& task : pending) {
      try {
        co_await task.wait();
      } catch (const std::exception& error) {
        log_->warn("background task ended with an error: {}", error.what());
      }
    }
  }
  step("archives");
  store_->flushPendingSaves();
  // Every caller of the pool has been awaited above; what still runs there is a job whose
  // caller gave up, which is waited for here rather than left to outlive the host.
  if (ownsBlockingPool_) co_await stopOffTheMainActor(runtime_.blocking);
}

}  // namespace mobrel::core
