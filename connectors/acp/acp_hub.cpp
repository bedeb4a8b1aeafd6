/*
 * Keeps a map of agent connectors in step with a list of specs and sends phone commands,
 * agent-opened links and periodic session listings to the matching connector. Public coroutines
 * hop to one strand through run or resolveOn, look the agent up there and then forward the work.
 * reconcile has to create an agent's connector before a command, a hello or a refresh can reach
 * it. Two functions feed the store: publishAgentEntries rebuilds the agent entries from specs,
 * health and links, and publishTasksOnStrand gathers the session records. Loops that await walk a
 * copy of the connector map, since another call may change the real one meanwhile.
 */
#include "connectors/acp/acp_hub.hpp"

#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelConnectorKit/store/connector_registry.hpp"
#include "MobrelConnectorKit/store/session_observer.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/transports/json_rpc_peer.hpp"
#include "MobrelProtocol/task_record.hpp"
#include "platform/log.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <utility>

namespace mobrel::connectors::acp {

using kit::Awaitable;
using kit::ConnectorError;
using kit::ConnectorOutcome;

namespace {

std::string newUUID() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

// A refused hello is an ordinary JSON result with a reason the agent can read, not a JSON-RPC
// error. Only params that cannot be decoded raise an error.
JSONValue refusal(std::string reason) {
  return JSONValue::object({{"accepted", false}, {"reason", std::move(reason)}});
}

}  // namespace

// Bodies passed here capture `self` from shared_from_this(), which keeps the hub alive while the
// body is suspended.
template <class Body>
auto AcpHub::run(Body body) -> decltype(body()) {
  return kit::onStrand(strand_, std::move(body));
}

std::shared_ptr<AcpHub> AcpHub::create(kit::Executor executor, std::shared_ptr<kit::TaskStore> store,
                                       MakeConnector makeConnector, std::shared_ptr<kit::Clock> clock) {
  if (!clock) clock = kit::RealClock::shared();
  // The constructor is private, so std::make_shared cannot be used. The hub must be owned by a
  // shared_ptr because nearly every operation calls shared_from_this().
  return std::shared_ptr<AcpHub>(new AcpHub(std::move(executor), std::move(store), std::move(makeConnector), std::move(clock)));
}

AcpHub::AcpHub(kit::Executor executor, std::shared_ptr<kit::TaskStore> store, MakeConnector makeConnector,
               std::shared_ptr<kit::Clock> clock)
    : executor_(executor),
      strand_(kit::makeStrand(executor)),
      store_(std::move(store)),
      makeConnector_(std::move(makeConnector)),
      clock_(std::move(clock)) {}

// The loop holds the hub weakly, so it does not delay this destructor. Without the cancel it would
// notice the missing hub only after its current sleep, up to 5 seconds later.
AcpHub::~AcpHub() {
  if (refreshTask_) refreshTask_->cancel();
}

// Asks the registry on each call instead of keeping an answer. lastEnabled_ is no substitute: it
// is what the last enable pass saw and serves only for comparison.
bool AcpHub::isEnabled(const std::string& id) const { return store_->connectorRegistry()->isAcpEnabled(id); }

// ---- agents ----

Awaitable<void> AcpHub::reconcile(std::vector<AcpAgentSpec> specs) {
  return run([self = shared_from_this(), specs = std::move(specs)]() mutable -> Awaitable<void> {
    co_await self->reconcileOnStrand(std::move(specs));
  });
}

// Works in two halves. Up to the snapshot nothing awaits, so no other hub call sees the maps half
// edited. The slow work, stopping removed connectors and handing over changed specs, comes
// afterwards.
Awaitable<void> AcpHub::reconcileOnStrand(std::vector<AcpAgentSpec> list) {
  if (isShutDown_) co_return;
  std::map<std::string, AcpAgentSpec> index;
  // The first spec of an id wins: for ids a, b, a the third is dropped.
  for (auto& spec : list) index.try_emplace(spec.id, std::move(spec));

  std::vector<std::shared_ptr<AcpConnector>> removed;
  // The ids are copied first because forgetAgent erases from connectors_, which would invalidate
  // both the loop's iterator and a reference to its key. `removed` keeps the connectors alive
  // until they are stopped below.
  std::vector<std::string> removedIds;
  for (const auto& [id, connector] : connectors_) {
    if (!index.contains(id)) {
      removed.push_back(connector);
      removedIds.push_back(id);
    }
  }
  for (const auto& id : removedIds) forgetAgent(id);

  std::vector<std::string> changedIds;
  std::vector<std::string> created;
  for (const auto& [id, spec] : index) {
    auto old = specs_.find(id);
    // A known agent keeps its connector and token even when its spec changes; the new spec is
    // passed on through updateSpec below.
    if (old != specs_.end() && connectors_.contains(id)) {
      if (old->second == spec) continue;
      changedIds.push_back(id);
      // Any change of the spec ends the hiding, even one that does not touch how the agent is
      // launched.
      unverified_.erase(id);
      // Only the launch fields put earlier results in doubt. A new name keeps the verified mark
      // and the health; a new argument clears both, and also the list time, so the next
      // refreshSessionLists treats the agent as due.
      const bool launchChanged = old->second.executable != spec.executable || old->second.arguments != spec.arguments ||
                                 old->second.environment != spec.environment;
      if (launchChanged) {
        verified_.erase(id);
        health_.erase(id);
        lastListRefresh_.erase(id);
      }
      continue;
    }
    // One token per created connector. If an agent is removed and added again under the same id, a
    // late report from the old connector carries the old token and applyHealthReport drops it.
    const std::string token = newUUID();
    tokens_[id] = token;
    // The hub owns the connector and the connector is given these callbacks, so a strong pointer
    // in them could form a cycle that keeps both alive.
    std::weak_ptr<AcpHub> weak = weak_from_this();
    AcpConnector::HealthCallback onHealth = [weak, token](std::string agentId, Status status,
                                                          std::optional<std::string> message,
                                                          bool launchFailed) -> Awaitable<void> {
      if (auto hub = weak.lock()) co_await hub->applyHealthReport(std::move(agentId), token, status, std::move(message), launchFailed);
    };
    AcpConnector::TasksChangedCallback onTasksChanged = [weak]() -> Awaitable<void> {
      if (auto hub = weak.lock()) co_await hub->publishTasks();
    };
    connectors_[id] = makeConnector_(spec, std::move(onHealth), std::move(onTasksChanged));
    created.push_back(id);
  }
  // Replaced only now because the loop above compares against the old specs. This also removes the
  // specs of forgotten agents, which forgetAgent leaves in place.
  specs_ = index;
  const bool changed = publishAgentEntries();
  // Entered here so that refresh() does not take a just created agent for a newly enabled one. Its
  // first list comes from refreshSessionLists, where an agent without a recorded time is due.
  for (const auto& id : created) {
    if (isEnabled(id)) lastEnabled_.insert(id);
  }
  if (changed) store_->publishSnapshot();
  for (const auto& connector : removed) co_await connector->stop();
  // Looked up again by id, because a stop or update awaited above may have let another reconcile
  // remove the agent or replace its spec.
  for (const auto& id : changedIds) {
    auto connector = connectors_.find(id);
    auto spec = specs_.find(id);
    if (connector == connectors_.end() || spec == specs_.end()) continue;
    // Own reference: the map entry may be erased while updateSpec is suspended.
    auto target = connector->second;
    co_await target->updateSpec(spec->second);
  }
  // Runs even if no agent entry changed, so that sessions of removed agents leave the store.
  co_await publishTasksOnStrand();
}

// Clears all per-agent state except specs_, which reconcileOnStrand replaces as a whole. It does
// not stop the connector; the caller must hold a reference and do that.
void AcpHub::forgetAgent(const std::string& id) {
  connectors_.erase(id);
  lastEnabled_.erase(id);
  tokens_.erase(id);
  health_.erase(id);
  verified_.erase(id);
  unverified_.erase(id);
  lastListRefresh_.erase(id);
  // Later messages on these links find no connector, and linkClosed for them returns early.
  std::erase_if(reverseLinks_, [&](const auto& entry) { return entry.second.agentId == id; });
}

// Turns a connector's report into either hiding or visible health. Example for a registry agent: a
// failed first launch hides it, a later ok report verifies and shows it, and a launch failure
// after that is kept as health because the agent is now verified.
Awaitable<void> AcpHub::applyHealthReport(std::string agentId, std::string token, Status status,
                                          std::optional<std::string> message, bool launchFailed) {
  return run([self = shared_from_this(), agentId = std::move(agentId), token = std::move(token), status,
              message = std::move(message), launchFailed]() mutable -> Awaitable<void> {
    auto known = self->tokens_.find(agentId);
    // An unknown agent or an outdated token means the report comes from a connector that is no
    // longer in use.
    if (known == self->tokens_.end() || known->second != token) co_return;
    auto spec = self->specs_.find(agentId);
    if (spec == self->specs_.end()) co_return;
    // An agent of another origin is not hidden: its failure falls through and is stored as health.
    if (launchFailed && spec->second.origin == AcpAgentSpec::Origin::registry && !self->verified_.contains(agentId)) {
      // A repeated failure of an already hidden agent changes nothing, so it is neither logged nor
      // published again.
      if (!self->unverified_.insert(agentId).second) co_return;
      self->health_.erase(agentId);
      platform::log("acp")->info("acp registry agent {} failed its first handshake; hidden", agentId);
      if (self->publishAgentEntries()) self->store_->publishSnapshot();
      // publishTasksOnStrand skips hidden agents, so this takes the agent's sessions out of the
      // store.
      co_await self->publishTasksOnStrand();
      co_return;
    }
    // One report that is not an error is enough. The mark then survives later errors, until the
    // launch fields change or the agent is forgotten.
    if (status != Status::error) {
      self->verified_.insert(agentId);
      self->unverified_.erase(agentId);
    }
    self->health_[agentId] = Health{status, std::move(message)};
    if (self->publishAgentEntries()) self->store_->publishSnapshot();
  });
}

// An agent without an executable can take a new task only through an open link whose hello offered
// newSession. The answer therefore changes as links come and go, which is why the hello and
// linkClosed rebuild the entries.
bool AcpHub::canStartTask(const AcpAgentSpec& spec) const {
  if (spec.executable) return true;
  return std::any_of(reverseLinks_.begin(), reverseLinks_.end(), [&](const auto& entry) {
    return entry.second.agentId == spec.id && entry.second.capabilities.newSession;
  });
}

// Rebuilds the whole entry list and hands it to the registry. Callers treat true as the signal to
// publish a snapshot, so the result must not be ignored where the entries may have changed.
bool AcpHub::publishAgentEntries() {
  std::vector<kit::ConnectorRegistry::AcpEntry> entries;
  for (const auto& [id, spec] : specs_) {
    if (unverified_.contains(id)) continue;
    kit::ConnectorRegistry::AcpEntry entry;
    entry.id = spec.id;
    entry.displayName = spec.name;
    entry.defaultEnabled = spec.defaultEnabled;
    entry.canStartTask = canStartTask(spec);
    // Without a stored report, status and lastError stay at the entry's defaults.
    if (auto h = health_.find(id); h != health_.end()) {
      entry.status = h->second.status;
      entry.lastError = h->second.message;
    }
    entries.push_back(std::move(entry));
  }
  return store_->connectorRegistry()->setAcpEntries(std::move(entries));
}

Awaitable<void> AcpHub::publishTasks() {
  return run([self = shared_from_this()]() -> Awaitable<void> { co_await self->publishTasksOnStrand(); });
}

// Collects records over several awaits and replaces the store's tasks in one step. Disabled and
// hidden agents add nothing, so a run also clears what they had.
Awaitable<void> AcpHub::publishTasksOnStrand() {
  // The run that started last wins. If run 5 is suspended while run 6 starts, run 5 finds 6 in the
  // counter, discards its records and cannot overwrite newer ones.
  const std::uint64_t generation = ++reconcileGeneration_;
  std::vector<protocol::TaskRecord> records;
  std::set<std::string> complete;
  const auto snapshot = connectors_;
  for (const auto& [id, connector] : snapshot) {
    if (unverified_.contains(id) || !isEnabled(id)) continue;
    // Asked before the records are read. A list that becomes ready between the two awaits is
    // merely not marked complete this time, instead of being marked complete with records read too
    // early.
    if (co_await connector->sessionListReady()) complete.insert(id);
    auto more = co_await connector->taskRecords();
    for (auto& record : more) records.push_back(std::move(record));
  }
  const auto identity = store_->identity();
  // No await may be placed between this check and replaceAcpTasks, or a newer run could slip in
  // between.
  if (reconcileGeneration_ != generation) co_return;
  // Must come before the call below, which moves the records away.
  auto projects = kit::SessionFormatting::projects(records, identity.agentId());
  store_->replaceAcpTasks(std::move(records), std::move(projects), std::move(complete));
}

Awaitable<std::set<std::string>> AcpHub::runningAgentIDs() {
  return run([self = shared_from_this()]() -> Awaitable<std::set<std::string>> {
    std::set<std::string> running;
    if (self->isShutDown_) co_return running;
    const auto snapshot = self->connectors_;
    for (const auto& [id, connector] : snapshot) {
      const bool isRunning = co_await connector->isRunning();
      // Checked after the await, since the agent may have been disabled or hidden, or the hub shut
      // down, while the connector answered.
      if (isRunning && !self->isShutDown_ && !self->unverified_.contains(id) && self->isEnabled(id)) running.insert(id);
    }
    co_return running;
  });
}

// Ends the loop and stops the connectors but leaves isShutDown_ unset. refreshTask_ is empty
// afterwards, so startRefreshLoop can start a new loop.
Awaitable<void> AcpHub::stopAll() {
  return run([self = shared_from_this()]() -> Awaitable<void> {
    if (auto task = std::exchange(self->refreshTask_, std::nullopt)) task->cancel();
    const auto snapshot = self->connectors_;
    for (const auto& [id, connector] : snapshot) co_await connector->stop();
  });
}

// Unlike stopAll this leaves the refresh loop running.
Awaitable<void> AcpHub::stopAllProcesses() {
  return run([self = shared_from_this()]() -> Awaitable<void> {
    if (self->isShutDown_) co_return;
    const auto snapshot = self->connectors_;
    for (const auto& [id, connector] : snapshot) co_await connector->stopProcess();
  });
}

Awaitable<void> AcpHub::shutdown() {
  return run([self = shared_from_this()]() -> Awaitable<void> {
    // Set before the first await, so that calls resuming during the connector shutdowns already
    // see it. Nothing resets it: from here on connector() throws and the loop cannot be started
    // again.
    self->isShutDown_ = true;
    std::optional<kit::SpawnedTask<void>> task = std::exchange(self->refreshTask_, std::nullopt);
    if (task) task->cancel();
    const auto snapshot = self->connectors_;
    for (const auto& [id, connector] : snapshot) co_await connector->shutdown();
  });
}

// ---- refresh loop and enable pass ----

void AcpHub::startRefreshLoop() {
  auto self = shared_from_this();
  // Test and assignment both happen on the strand, so two calls at once cannot start two loops.
  boost::asio::dispatch(strand_, [self] {
    if (self->refreshTask_ || self->isShutDown_) return;
    // Spawned on the executor, not the strand: the loop enters the strand only through the hub
    // calls it makes.
    self->refreshTask_ = kit::spawnTask(self->executor_, [weak = std::weak_ptr<AcpHub>(self), clock = self->clock_] {
      return loop(weak, clock);
    });
  });
}

// Makes a first pass at once, then one after each sleep. The hub is locked separately for each
// call and released before the sleep, so a sleeping loop does not keep it alive.
Awaitable<void> AcpHub::loop(std::weak_ptr<AcpHub> weak, std::shared_ptr<kit::Clock> clock) {
  for (;;) {
    auto cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled();
    if (cancelled != boost::asio::cancellation_type::none) co_return;
    if (auto hub = weak.lock()) co_await hub->refreshLocalTasks();
    if (auto hub = weak.lock()) {
      // Called on every pass; whether an agent's list is really fetched is decided there by its
      // interval.
      co_await hub->refreshSessionLists(clock->steadyNow());
    } else {
      co_return;
    }
    try {
      co_await clock->sleep(loopPeriod);
    } catch (const boost::system::system_error&) {
      co_return;  // cancelled
    }
  }
}

// Looks at whether a task is held, not at the coroutine itself: true from the start until stopAll
// or shutdown takes the task out.
Awaitable<bool> AcpHub::isRefreshLoopRunning() {
  return run([self = shared_from_this()]() -> Awaitable<bool> { co_return self->refreshTask_.has_value(); });
}

Awaitable<void> AcpHub::refreshLocalTasks() {
  return run([self = shared_from_this()]() -> Awaitable<void> {
    if (self->isShutDown_) co_return;
    const auto snapshot = self->connectors_;
    for (const auto& [id, connector] : snapshot) {
      if (self->unverified_.contains(id) || !self->isEnabled(id)) continue;
      co_await connector->refreshLocalTasks();
    }
  });
}

// First picks the agents that are due, then lists them in parallel. `now` comes from the caller
// and is used for all agents of the pass.
Awaitable<void> AcpHub::refreshSessionLists(kit::Clock::SteadyTime now) {
  return run([self = shared_from_this(), now]() -> Awaitable<void> {
    if (self->isShutDown_) co_return;
    std::vector<std::shared_ptr<AcpConnector>> due;
    const auto snapshot = self->connectors_;
    for (const auto& [id, connector] : snapshot) {
      if (self->unverified_.contains(id) || !self->isEnabled(id)) continue;
      const bool running = co_await connector->isRunning();
      // With 70 seconds since the last list, a running agent is due (60) and an idle one is not
      // (600). An agent that starts running is measured against the shorter interval from the next
      // pass on.
      const auto interval = running ? runningListInterval : idleListInterval;
      auto last = self->lastListRefresh_.find(id);
      const bool isDue = last == self->lastListRefresh_.end() || now - last->second >= interval;
      if (!isDue || self->isShutDown_) continue;
      // isRunning() was awaited, so the id may be gone or belong to a new connector by now.
      // Comparing the pointers keeps the old connector from using up the new one's turn.
      auto current = self->connectors_.find(id);
      if (current == self->connectors_.end() || current->second != connector) continue;
      if (self->unverified_.contains(id) || !self->isEnabled(id)) continue;
      // Recorded before the list is fetched, so an overlapping pass does not fetch it again. It
      // also means that a failed list waits a full interval before the next try.
      self->lastListRefresh_[id] = now;
      due.push_back(connector);
    }
    if (self->isShutDown_) co_return;
    // At the same time, one task each; the pass ends when all have.
    std::vector<kit::SpawnedTask<void>> tasks;
    for (const auto& connector : due) {
      tasks.push_back(kit::spawnTask(self->executor_, [connector]() -> Awaitable<void> { co_await connector->refreshSessionList(); }));
    }
    for (const auto& task : tasks) {
      // Caught for each task, so one agent's failure is logged and the others are still waited
      // for.
      try {
        co_await task.wait();
      } catch (const boost::system::system_error& error) {
        // The loop was cancelled: the lists go on without it.
        if (error.code() == boost::asio::error::operation_aborted) co_return;
        platform::log("acp")->warn("acp session list failed: {}", error.what());
      } catch (const std::exception& error) {
        platform::log("acp")->warn("acp session list failed: {}", error.what());
      }
    }
  });
}

Awaitable<void> AcpHub::refresh() {
  return run([self = shared_from_this()]() -> Awaitable<void> { co_await self->refreshOnStrand(); });
}

// Compares the enabled agents with those of the previous pass. Disabled agents are stopped on
// every pass, not only when they change, while the first listing is limited to the newly enabled.
Awaitable<void> AcpHub::refreshOnStrand() {
  if (isShutDown_) co_return;
  std::set<std::string> enabledNow;
  for (const auto& [id, connector] : connectors_) {
    if (isEnabled(id)) enabledNow.insert(id);
  }
  std::set<std::string> newlyEnabled;
  // Both inputs must be sorted, which std::set guarantees. Now {a, b, c} against before {b, d}
  // gives {a, c}.
  std::set_difference(enabledNow.begin(), enabledNow.end(), lastEnabled_.begin(), lastEnabled_.end(),
                      std::inserter(newlyEnabled, newlyEnabled.end()));
  // Stored before the first await, so a second pass that starts meanwhile does not count the same
  // agents as new.
  lastEnabled_ = enabledNow;
  const auto snapshot = connectors_;
  for (const auto& [id, connector] : snapshot) {
    if (!isEnabled(id) && !unverified_.contains(id)) co_await connector->stop();
  }
  co_await publishTasksOnStrand();
  const auto now = clock_->steadyNow();
  // The awaits above may have let an agent be removed, hidden or disabled again, so each one is
  // checked anew.
  for (const auto& id : newlyEnabled) {
    if (isShutDown_) continue;
    auto connector = connectors_.find(id);
    if (connector == connectors_.end() || unverified_.contains(id) || !isEnabled(id)) continue;
    // Keeps the loop from listing the agent again on its next pass. The spawned list is not waited
    // for, so refresh() can return before the sessions arrive.
    lastListRefresh_[id] = now;
    (void)kit::spawnTask(executor_, [target = connector->second]() -> Awaitable<void> { co_await target->refreshSessionList(); });
  }
}

// ---- routing ----

std::shared_ptr<AcpConnector> AcpHub::connector(const std::string& agentId) const {
  // Checked first, so after shutdown each lookup reports the exit, whatever the id.
  if (isShutDown_) throw ConnectorError("Mobrel 正在退出");
  auto found = connectors_.find(agentId);
  // A hidden agent gets the same error as an unknown one. Only a visible but disabled agent is
  // reported as disabled, by name.
  if (found != connectors_.end() && !unverified_.contains(agentId)) {
    if (isEnabled(agentId)) return found->second;
    auto spec = specs_.find(agentId);
    throw ConnectorError((spec != specs_.end() ? spec->second.name : agentId) + " 已停用");
  }
  throw ConnectorError("本机没有这个 ACP agent：" + agentId);
}

// Takes the agent from the task id and applies the same checks as connector(); an id that does not
// parse is an error of its own.
std::shared_ptr<AcpConnector> AcpHub::route(const std::string& taskId) const {
  auto parts = protocol::AcpTaskID::parse(taskId);
  if (!parts) throw ConnectorError("无法识别的任务 id：" + taskId);
  return connector(parts->connectorId);
}

Awaitable<void> AcpHub::ensureCanStartTask(std::string connectorId) {
  return run([self = shared_from_this(), connectorId = std::move(connectorId)]() -> Awaitable<void> {
    (void)self->connector(connectorId);
    // The call above has already thrown for an unknown, hidden or disabled agent. What is left is
    // a usable agent that has neither an executable nor a link able to open sessions.
    auto spec = self->specs_.find(connectorId);
    if (spec == self->specs_.end() || !self->canStartTask(spec->second)) {
      throw ConnectorError("这个 Agent 只能在电脑上发起任务");
    }
    co_return;
  });
}

// Plain lookup without the checks of connector(): disabled and hidden agents are returned too, and
// an unknown id gives null instead of an exception.
Awaitable<std::shared_ptr<AcpConnector>> AcpHub::connectorFor(std::string agentId) {
  return run([self = shared_from_this(), agentId = std::move(agentId)]() -> Awaitable<std::shared_ptr<AcpConnector>> {
    auto found = self->connectors_.find(agentId);
    co_return found == self->connectors_.end() ? nullptr : found->second;
  });
}

namespace {
// The resolution runs on the hub; the forwarded call runs on the connector, with the hub free.
template <class Resolve>
Awaitable<std::shared_ptr<AcpConnector>> resolveOn(kit::Strand strand, Resolve resolve) {
  co_return co_await kit::onStrand(strand, [resolve = std::move(resolve)]() -> Awaitable<std::shared_ptr<AcpConnector>> {
    // An exception from `resolve` passes through to the awaiting caller, which is how the errors
    // of connector() and route() reach the phone operations.
    co_return resolve();
  });
}
}  // namespace

Awaitable<ConnectorOutcome> AcpHub::startTask(std::string connectorId, std::string projectPath, std::string prompt,
                                              kit::LocalImages images) {
  auto self = shared_from_this();
  auto target = co_await resolveOn(strand_, [self, connectorId] { return self->connector(connectorId); });
  co_return co_await target->startTask(std::move(projectPath), std::move(prompt), std::move(images));
}

Awaitable<ConnectorOutcome> AcpHub::startTask(std::string, std::string, kit::LocalImages) {
  throw ConnectorError("缺少 connectorId：ACP 任务要指明发给哪个 agent");
  // Never reached, but it makes the function a coroutine, so the error is thrown when the result
  // is awaited and not at the call.
  co_return ConnectorOutcome{};
}

Awaitable<ConnectorOutcome> AcpHub::startTaskWithModel(std::string, std::string, kit::LocalImages, kit::ModelSelection model) {
  // A chosen model is reported before the missing connector id.
  if (model.isChoice()) throw ConnectorError("这个 agent 不能从手机选模型");
  throw ConnectorError("缺少 connectorId：ACP 任务要指明发给哪个 agent");
  co_return ConnectorOutcome{};
}

Awaitable<ConnectorOutcome> AcpHub::followUp(std::string taskId, std::string prompt, kit::LocalImages images) {
  auto self = shared_from_this();
  // The lambda takes a copy of taskId because the original is moved into the forwarded call
  // afterwards.
  auto target = co_await resolveOn(strand_, [self, taskId] { return self->route(taskId); });
  co_return co_await target->followUp(std::move(taskId), std::move(prompt), std::move(images));
}

Awaitable<ConnectorOutcome> AcpHub::followUpWithModel(std::string taskId, std::string prompt, kit::LocalImages images,
                                                      kit::ModelSelection model) {
  // Without a chosen model this is an ordinary follow-up.
  if (model.isChoice()) throw ConnectorError("这个 agent 不能从手机换模型");
  co_return co_await followUp(std::move(taskId), std::move(prompt), std::move(images));
}

Awaitable<ConnectorOutcome> AcpHub::approve(std::string taskId, std::string requestId,
                                            protocol::CommandApprove::Decision decision) {
  co_return co_await approveWithAnswers(std::move(taskId), std::move(requestId), decision, std::nullopt);
}

Awaitable<ConnectorOutcome> AcpHub::approveWithAnswers(std::string taskId, std::string requestId,
                                                       protocol::CommandApprove::Decision decision,
                                                       std::optional<kit::ApprovalAnswers> answers) {
  auto self = shared_from_this();
  auto target = co_await resolveOn(strand_, [self, taskId] { return self->route(taskId); });
  co_return co_await target->approveWithAnswers(std::move(taskId), std::move(requestId), decision, std::move(answers));
}

Awaitable<ConnectorOutcome> AcpHub::interrupt(std::string taskId) {
  auto self = shared_from_this();
  auto target = co_await resolveOn(strand_, [self, taskId] { return self->route(taskId); });
  co_return co_await target->interrupt(std::move(taskId));
}

Awaitable<kit::TranscriptPage> AcpHub::readMessages(std::string taskId, int limit) {
  auto self = shared_from_this();
  // Reading goes through route() as well, so the messages of a disabled or hidden agent are
  // refused.
  auto target = co_await resolveOn(strand_, [self, taskId] { return self->route(taskId); });
  co_return co_await target->readMessages(std::move(taskId), limit);
}

// ---- reverse links ----

Awaitable<JSONValue> AcpHub::acceptHello(LinkID link, JSONValue params, std::shared_ptr<kit::JSONRPCPeer> peer,
                                         std::function<void()> close) {
  return run([self = shared_from_this(), link = std::move(link), params = std::move(params), peer = std::move(peer),
              close = std::move(close)]() mutable -> Awaitable<JSONValue> {
    co_return co_await self->acceptHelloOnStrand(std::move(link), std::move(params), std::move(peer), std::move(close));
  });
}

// Checks the hello, records the link, attaches it to the connector and then checks again, undoing
// everything if the agent went away during the attach. Snapshots are held back until the outcome
// is known, so `changed` and `changed2` remember that one is owed.
Awaitable<JSONValue> AcpHub::acceptHelloOnStrand(LinkID link, JSONValue params, std::shared_ptr<kit::JSONRPCPeer> peer,
                                                 std::function<void()> close) {
  auto hello = AcpHello::decode(params);
  if (!hello) throw kit::JSONRPCError(kit::JSONRPCError::invalidParams, "_mobrel/hello 缺少 id 或 version");
  if (hello->version != extensionVersion) co_return refusal("Mobrel 只支持扩展版本 " + std::to_string(extensionVersion));
  // A link names its agent once; a second hello cannot move it to another agent.
  if (reverseLinks_.contains(link)) co_return refusal("这条连接已经握过手了");
  if (isShutDown_) co_return refusal("Mobrel 正在退出");
  const std::string id = hello->id;
  auto found = connectors_.find(id);
  if (found == connectors_.end()) {
    co_return refusal("Mobrel 没有发现 id 为 " + id + " 的 agent（清单放进 ~/.mobrel/agents/ 了吗？）");
  }
  auto connector = found->second;
  // An agent that connects by itself counts as working, so the hello also ends its hiding. This
  // stays in force even if the hello is refused below.
  verified_.insert(id);
  bool changed = false;
  if (unverified_.erase(id) > 0) changed = publishAgentEntries();
  auto registry = store_->connectorRegistry();
  const auto ids = registry->acpEntryIds();
  // The registry may hold fewer agents than it was offered. One that did not fit is refused,
  // although its connector exists.
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
    if (changed) store_->publishSnapshot();
    co_return refusal("Mobrel 最多同时接入 " + std::to_string(registry->acpCapacity()) + " 个 ACP agent，这个没排上");
  }
  if (!isEnabled(id)) {
    if (changed) store_->publishSnapshot();
    co_return refusal("用户在 Mobrel 里停用了这个 agent");
  }
  // Recorded before the attach, so that requests arriving on the link meanwhile find their
  // connector and canStartTask counts its capabilities.
  reverseLinks_[link] = ReverseLinkInfo{id, hello->capabilities};
  const bool changed2 = publishAgentEntries();
  co_await connector->attachReverseLink(link, peer, hello->capabilities, close);
  // During the attach the link may have closed, or the agent may have been removed, replaced or
  // disabled. Accepting requires the same connector object, not just the same id.
  auto current = connectors_.find(id);
  if (reverseLinks_.contains(link) && current != connectors_.end() && current->second == connector && isEnabled(id)) {
    if (changed || changed2) store_->publishSnapshot();
    co_return JSONValue::object({{"accepted", true}});
  }
  // Erased first, so that the entries and link lookups no longer count this link while the detach
  // is awaited.
  reverseLinks_.erase(link);
  if (co_await connector->detachReverseLink(link)) co_await publishTasksOnStrand();
  if (close) close();
  // publishAgentEntries() stands first because `||` would skip it if an earlier flag were already
  // true.
  if (publishAgentEntries() || changed2 || changed) store_->publishSnapshot();
  co_return refusal("这个 agent 已被停用或移除");
}

// The connector of the agent an accepted link named; none before its hello.
Awaitable<std::shared_ptr<AcpConnector>> AcpHub::linkConnector(LinkID link) {
  auto self = shared_from_this();
  co_return co_await resolveOn(strand_, [self, link]() -> std::shared_ptr<AcpConnector> {
    auto info = self->reverseLinks_.find(link);
    // Also null when the agent was forgotten after its hello.
    if (info == self->reverseLinks_.end()) return nullptr;
    auto found = self->connectors_.find(info->second.agentId);
    return found == self->connectors_.end() ? nullptr : found->second;
  });
}

Awaitable<JSONValue> AcpHub::handleLinkRequest(LinkID link, std::string method, JSONValue params, std::string text) {
  auto target = co_await linkConnector(link);
  if (!target) throw kit::JSONRPCError(kit::JSONRPCError::invalidParams, "请先发 _mobrel/hello");
  co_return co_await target->handleAgentRequest(std::move(method), std::move(params), link, std::move(text));
}

Awaitable<void> AcpHub::handleLinkNotification(LinkID link, std::string method, JSONValue params, std::string text) {
  auto target = co_await linkConnector(link);
  // A notification has no reply, so one that comes before the hello is dropped without an error.
  if (target) co_await target->handleAgentNotification(std::move(method), std::move(params), link, std::move(text));
}

Awaitable<kit::JSONRPCError> AcpHub::handleUnreadableLinkRequest(LinkID link, kit::JSONRPCUnreadableRequest request) {
  auto target = co_await linkConnector(link);
  if (!target) co_return kit::JSONRPCPeer::unreadableAnswer(request);
  // Built before the next call moves request.method away.
  auto answer = AcpConnector::unreadableRequestAnswer(request.method);
  co_await target->noteUnreadableLinkRequest(std::move(request.method), std::move(request.text), std::move(request.why),
                                             std::move(link));
  co_return answer;
}

// Does nothing for a link that never completed a hello, or whose agent was forgotten, since
// neither has an entry.
Awaitable<void> AcpHub::linkClosed(LinkID link) {
  return run([self = shared_from_this(), link = std::move(link)]() -> Awaitable<void> {
    auto info = self->reverseLinks_.find(link);
    if (info == self->reverseLinks_.end()) co_return;
    // Copied because the erase below destroys the entry it comes from.
    const std::string agentId = info->second.agentId;
    self->reverseLinks_.erase(info);
    auto found = self->connectors_.find(agentId);
    if (found == self->connectors_.end()) co_return;
    auto connector = found->second;
    // Without this link an agent that has no executable may no longer be able to start tasks, so
    // the entries are rebuilt.
    if (self->publishAgentEntries()) self->store_->publishSnapshot();
    if (co_await connector->detachReverseLink(link)) co_await self->publishTasksOnStrand();
  });
}

// ---- inspection ----

Awaitable<std::optional<AcpHub::Health>> AcpHub::health(std::string agentId) {
  return run([self = shared_from_this(), agentId = std::move(agentId)]() -> Awaitable<std::optional<Health>> {
    auto found = self->health_.find(agentId);
    co_return found == self->health_.end() ? std::nullopt : std::optional<Health>(found->second);
  });
}

Awaitable<bool> AcpHub::isHidden(std::string agentId) {
  return run([self = shared_from_this(), agentId = std::move(agentId)]() -> Awaitable<bool> {
    co_return self->unverified_.contains(agentId);
  });
}

Awaitable<bool> AcpHub::isVerified(std::string agentId) {
  return run([self = shared_from_this(), agentId = std::move(agentId)]() -> Awaitable<bool> {
    co_return self->verified_.contains(agentId);
  });
}

Awaitable<std::size_t> AcpHub::reverseLinkCount() {
  return run([self = shared_from_this()]() -> Awaitable<std::size_t> { co_return self->reverseLinks_.size(); });
}

// The time at which a list was last due and begun, not when it finished or whether it succeeded.
Awaitable<std::optional<kit::Clock::SteadyTime>> AcpHub::lastListRefresh(std::string agentId) {
  return run([self = shared_from_this(), agentId = std::move(agentId)]() -> Awaitable<std::optional<kit::Clock::SteadyTime>> {
    auto found = self->lastListRefresh_.find(agentId);
    co_return found == self->lastListRefresh_.end() ? std::nullopt : std::optional(found->second);
  });
}

}  // namespace mobrel::connectors::acp
