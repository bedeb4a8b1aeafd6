// The web link (find a host, log in, "$events", ready frame, drop and close), the web host's
// session list and follow streams, and when a session counts as active, settles or retires.
#include "connectors/deepseek-harness/dsh_connector.hpp"

#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelConnectorKit/runtime/one_shot_continuation.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "connectors/deepseek-harness/dsh_tools_context.hpp"
#include "connectors/deepseek-harness/dsh_web_mux.hpp"
#include "platform/log.hpp"

namespace mobrel::connectors::dsh {

using kit::Awaitable;

namespace {

const char* const kRefused = "DeepSeek Harness 网页端拒绝了 Mobrel 的登录，只能读电脑上的会话记录";

std::shared_ptr<spdlog::logger> logger() { return platform::log("dsh"); }

bool isUnauthorized(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const DshWebError& web) {
    return web.kind() == DshWebError::Kind::unauthorized;
  } catch (...) {
    return false;
  }
}

std::string taskIdOf(const std::string& sessionId) { return kit::makeTaskId(protocol::ConnectorKind::dsh, sessionId); }

}  // namespace

// ---- connecting ----

Awaitable<void> DshConnector::ensureWebLink() {
  while (connecting_) {
    auto attempt = *connecting_;
    try {
      co_await attempt.wait();
    } catch (const std::exception&) {
    }
    if (connecting_ && connecting_->done()) connecting_.reset();
  }
  if (web_ || !isStarted()) co_return;
  std::weak_ptr<DshConnector> weak = weak_from_this();
  auto attempt = kit::spawnTask(strand_, [weak]() -> Awaitable<void> {
    if (auto strong = weak.lock()) co_await strong->connectWeb();
  });
  connecting_ = attempt;
  try {
    co_await attempt.wait();
  } catch (const std::exception&) {
  }
}

Awaitable<void> DshConnector::connectWeb() {
  struct Clear {
    DshConnector* self;
    ~Clear() { self->connecting_.reset(); }
  } clear{this};
  if (web_ || !isStarted()) co_return;
  auto listing = options_.listing;
  auto home = options_.paths.home;
  std::vector<DshWebInstance> instances;
  try {
    instances = co_await pool_->run([listing, home] { return DshWebLocator::findInstances(home, *listing); });
  } catch (const std::exception&) {
    co_return;
  }
  if (instances.empty()) {
    webAuthProblem_.reset();
    co_return;
  }
  auto secret = options_.loadSecret(options_.paths);
  if (!secret) {
    webAuthProblem_ = "读不到 DeepSeek Harness 网页端的登录密钥，连不上网页端";
    nextConnectAttempt_ = now() + seconds(options_.timing.authRetry);
    co_return;
  }
  bool refused = false;
  for (const auto& instance : instances) {
    for (int port : instance.ports) {
      if (web_ || !isStarted()) co_return;
      const auto outcome = co_await attachWeb(port, instance.pid, instance.isDesktopHost, *secret);
      if (outcome == AttachOutcome::attached) {
        webAuthProblem_.reset();
        co_return;
      }
      if (outcome == AttachOutcome::unauthorized) {
        if (web_) co_return;
        refused = true;
      }
    }
  }
  if (refused) {
    webAuthProblem_ = kRefused;
    nextConnectAttempt_ = now() + seconds(options_.timing.authRetry);
  }
}

Awaitable<DshConnector::AttachOutcome> DshConnector::attachWeb(int port, std::int32_t pid, bool isDesktopHost,
                                                                DshWebSecret secret) {
  auto clock = options_.clock;
  auto client = std::make_shared<DshWebClient>(DshWebEndpoint{port}, secret, options_.http, [clock] { return clock->now(); });
  auto mux = client->makeMux(options_.executor, options_.webSocket);
  std::exception_ptr failure;
  try {
    co_await mux->connect();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await mux->close();
    co_return isUnauthorized(failure) ? AttachOutcome::unauthorized : AttachOutcome::failed;
  }
  DshWebStream events;
  try {
    events = co_await mux->subscribeEvents();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await mux->close();
    co_return AttachOutcome::failed;
  }
  const auto generation = ++webGeneration_;
  auto ready = kit::OneShotContinuation<std::string>::make();
  std::weak_ptr<DshConnector> weak = weak_from_this();
  kit::spawnTask(strand_, [weak, events, generation, ready]() { return consumeEvents(weak, events, generation, ready); });
  const auto readyTimeout = options_.timing.readyTimeout;
  auto timer = kit::spawnTask(strand_, [clock, ready, readyTimeout]() -> Awaitable<void> {
    co_await clock->sleep(seconds(readyTimeout));
    ready->resumeThrowing(DshWebError::timeout());
  });
  std::string clientId;
  attachingReady_ = ready;
  try {
    clientId = co_await ready->value();
  } catch (...) {
    failure = std::current_exception();
  }
  if (attachingReady_ == ready) attachingReady_.reset();
  timer.cancel();
  if (failure) {
    co_await mux->close();
    co_return AttachOutcome::failed;
  }
  if (webGeneration_ != generation || web_ || !isStarted()) {
    co_await mux->close();
    co_return AttachOutcome::failed;
  }
  web_ = WebLink{generation, pid, client, mux, clientId, isDesktopHost};
  co_await mux->setOnClose([weak, generation]() -> Awaitable<void> {
    if (auto strong = weak.lock()) {
      auto body = [strong, generation]() { return strong->dropWebLink(generation); };
      co_await kit::onStrand(strong->strand_, std::move(body));
    }
  });
  std::vector<DshWebSessionSummary> list;
  try {
    list = co_await client->listSessions();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await dropWebLink(generation);
    co_return isUnauthorized(failure) ? AttachOutcome::unauthorized : AttachOutcome::failed;
  }
  if (!web_ || web_->generation != generation || !started_) co_return AttachOutcome::failed;
  lastPing_ = now();
  logger()->info("connected to dsh web on port {}", port);
  applySessionList(list);
  hasBaseline_ = true;
  scanned_.reset();
  followRunningSessions();
  co_await publishTaskList();
  co_await reportHealth();
  co_return AttachOutcome::attached;
}

Awaitable<void> DshConnector::consumeEvents(std::weak_ptr<DshConnector> weak, DshWebStream stream,
                                            std::int64_t generation,
                                            std::shared_ptr<kit::OneShotContinuation<std::string>> ready) {
  try {
    while (auto item = co_await stream.nextItem()) {
      // A request is read from the item's own frame, as the host wrote it.
      auto frame = DshEventsFrame::decode(item->value, item->frame.get());
      if (const auto* isReady = std::get_if<DshEventsFrame::Ready>(&frame.value)) {
        ready->resumeReturning(isReady->clientId);
        continue;
      }
      auto strong = weak.lock();
      if (!strong) break;
      co_await shielded(strong->strand_, [strong, frame = std::move(frame), generation]() {
        return strong->handleEventsFrame(frame, generation);
      });
    }
  } catch (const std::exception&) {
  }
  ready->resumeThrowing(DshWebError::disconnected());
  if (auto strong = weak.lock()) {
    co_await shielded(strong->strand_, [strong, generation]() { return strong->dropWebLink(generation); });
  }
}

Awaitable<void> DshConnector::dropWebLink(std::int64_t generation) {
  if (!web_ || web_->generation != generation) co_return;
  auto link = std::exchange(web_, std::nullopt);
  auto claims = resetWebState();
  co_await link->mux->close();
  logger()->info("dsh web connection closed");
  releaseClaims(claims);
  if (isStarted()) {
    co_await scanLocalSessions();
    co_await publishTaskList();
    co_await reportHealth();
  }
}

Awaitable<void> DshConnector::closeWebLink() {
  ++webGeneration_;
  auto link = std::exchange(web_, std::nullopt);
  auto claims = resetWebState();
  if (link) co_await link->mux->close();
  releaseClaims(claims);
}

std::set<std::string> DshConnector::resetWebState() {
  for (auto& [id, follow] : follows_) follow.second.cancel();
  follows_.clear();
  for (auto& [id, timer] : settleTimers_) timer.cancel();
  settleTimers_.clear();
  webRunning_.clear();
  webSessions_.clear();
  pending_.clear();
  expecting_.clear();
  for (auto& [id, state] : live_) state.running = false;
  return std::exchange(claimed_, {});
}

void DshConnector::releaseClaims(const std::set<std::string>& taskIds) {
  for (const auto& taskId : taskIds) {
    if (!claimed_.contains(taskId)) options_.store->releaseLiveOwnership(taskId, liveOwnerToken_);
  }
}

// ---- the session list ----

Awaitable<void> DshConnector::refreshSessionList() {
  if (!web_) co_return;
  const auto link = *web_;
  lastListRefresh_ = now();
  std::vector<DshWebSessionSummary> list;
  std::exception_ptr failure;
  try {
    list = co_await link.client->listSessions();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (isUnauthorized(failure)) {
      webAuthProblem_ = kRefused;
      co_await dropWebLink(link.generation);
      co_return;
    }
    std::string text = "other";
    try {
      std::rethrow_exception(failure);
    } catch (const DshWebError& error) {
      text = error.logDescription();
    } catch (...) {
    }
    logger()->error("dsh session/list failed: {}", text);
    co_return;
  }
  if (!web_ || web_->generation != link.generation) co_return;
  applySessionList(list);
  followRunningSessions();
  co_await publishTaskList();
}

void DshConnector::applySessionList(const std::vector<DshWebSessionSummary>& list) {
  lastListRefresh_ = now();
  webSessions_.clear();
  const auto wasRunning = std::exchange(webRunning_, {});
  for (const auto& summary : list) {
    if (!webSessions_.emplace(summary.sessionId, summary).second) continue;
    if (!summary.running) continue;
    webRunning_.insert(summary.sessionId);
    if (!wasRunning.contains(summary.sessionId)) forgetUnstartedPrompt(taskIdOf(summary.sessionId));
  }
}

void DshConnector::followRunningSessions() {
  const auto running = webRunning_;
  for (const auto& sessionId : running) {
    if (!web_) return;
    if (follows_.contains(sessionId)) continue;
    markLiveRunning(sessionId);
    startFollow(sessionId);
  }
}

// ---- events ----

Awaitable<void> DshConnector::handleEventsFrame(DshEventsFrame frame, std::int64_t generation) {
  if (!web_ || web_->generation != generation) co_return;
  if (auto* emit = std::get_if<DshEventsFrame::Emit>(&frame.value)) {
    co_await applySessionEmit(emit->emit);
  } else if (auto* waterfall = std::get_if<DshEventsFrame::Waterfall>(&frame.value)) {
    if (std::holds_alternative<DshWaterfall::Other>(waterfall->waterfall.request)) co_return;
    if (const auto* questions = std::get_if<DshWaterfall::Questions>(&waterfall->waterfall.request);
        questions && questions->unshown && questions->questions.empty()) {
      // The host takes a declined question as an answer to it by its id: with none readable
      // there is nothing to decline it with, and it is left to the computer.
      platform::log("dsh")->error("question {} cannot be read, nor the ids of its questions; not answered",
                                  waterfall->waterfall.eventId);
      co_return;
    }
    const auto sessionId = waterfall->waterfall.sessionId;
    pending_.insert_or_assign(sessionId, waterfall->waterfall);
    startFollow(sessionId);
    co_await publishTask(sessionId);
  } else if (auto* cancel = std::get_if<DshEventsFrame::Cancel>(&frame.value)) {
    auto found = std::find_if(pending_.begin(), pending_.end(),
                              [&](const auto& entry) { return entry.second.eventId == cancel->eventId; });
    if (found == pending_.end()) co_return;
    const auto sessionId = found->first;
    pending_.erase(found);
    co_await publishTask(sessionId);
    co_await retireIfIdle(sessionId, false);
  }
}

Awaitable<void> DshConnector::applySessionEmit(DshSessionEmit emit) {
  if (auto* added = std::get_if<DshSessionEmit::Added>(&emit.value)) {
    const auto sessionId = added->summary.sessionId;
    webSessions_.insert_or_assign(sessionId, added->summary);
    if (added->summary.running) {
      if (webRunning_.insert(sessionId).second) forgetUnstartedPrompt(taskIdOf(sessionId));
      startFollow(sessionId);
    }
    co_await publishTaskList();
  } else if (auto* removed = std::get_if<DshSessionEmit::Removed>(&emit.value)) {
    const auto sessionId = removed->sessionId;
    webSessions_.erase(sessionId);
    webRunning_.erase(sessionId);
    pending_.erase(sessionId);
    expecting_.erase(sessionId);
    if (claimed_.contains(taskIdOf(sessionId))) {
      co_await retireIfIdle(sessionId, true);
    } else {
      co_await publishTaskList();
    }
  } else if (auto* status = std::get_if<DshSessionEmit::Status>(&emit.value)) {
    const auto sessionId = status->sessionId;
    if (status->running) {
      // A turn starts: the first prompt still waiting for one has it (the host runs its queue
      // in order).
      if (webRunning_.insert(sessionId).second) forgetUnstartedPrompt(taskIdOf(sessionId));
      expecting_.erase(sessionId);
      if (auto timer = settleTimers_.find(sessionId); timer != settleTimers_.end()) {
        timer->second.cancel();
        settleTimers_.erase(timer);
      }
      markLiveRunning(sessionId);
      startFollow(sessionId);
      co_await publishTask(sessionId);
    } else {
      webRunning_.erase(sessionId);
      expecting_.erase(sessionId);
      auto state = live_.find(sessionId);
      if (state != live_.end() && state->second.running && !state->second.turnEnd) {
        scheduleSettle(sessionId, options_.timing.settleGrace);
      } else {
        co_await retireIfIdle(sessionId, true);
      }
    }
  } else if (auto* activity = std::get_if<DshSessionEmit::Activity>(&emit.value)) {
    if (!webSessions_.contains(activity->sessionId)) co_await refreshSessionList();
  }
}

// ---- follows ----

void DshConnector::markLiveRunning(const std::string& sessionId) {
  auto& state = live_[sessionId];
  state.running = true;
  state.turnEnd.reset();
}

void DshConnector::startFollow(const std::string& sessionId) {
  if (follows_.contains(sessionId) || !web_) return;
  if (webRunning_.contains(sessionId)) markLiveRunning(sessionId);
  const auto followId = randomUUIDText();
  const auto link = *web_;
  std::weak_ptr<DshConnector> weak = weak_from_this();
  auto task = kit::spawnTask(strand_, [weak, link, sessionId, followId]() -> Awaitable<void> {
    std::optional<DshWebStream> stream;
    try {
      stream = co_await link.mux->followSession(sessionId, followMessages);
    } catch (const std::exception&) {
    }
    if (stream) {
      try {
        while (auto item = co_await stream->next()) {
          auto strong = weak.lock();
          if (!strong) co_return;
          auto frame = DshFollowFrame::decode(*item);
          co_await shielded(strong->strand_, [strong, sessionId, frame, generation = link.generation, followId]() {
            return strong->applyFollowFrame(sessionId, frame, generation, followId);
          });
        }
      } catch (const std::exception&) {
      }
      stream->cancel();
    }
    if (auto strong = weak.lock()) {
      co_await shielded(strong->strand_, [strong, sessionId, followId]() { return strong->followEnded(sessionId, followId); });
    }
  });
  follows_.insert_or_assign(sessionId, std::make_pair(followId, task));
}

Awaitable<void> DshConnector::followEnded(std::string sessionId, std::string followId) {
  auto found = follows_.find(sessionId);
  if (found == follows_.end() || found->second.first != followId) co_return;
  follows_.erase(found);
  if (!webRunning_.contains(sessionId)) co_await retireIfIdle(sessionId, true);
}

Awaitable<void> DshConnector::applyFollowFrame(std::string sessionId, DshFollowFrame frame, std::int64_t generation,
                                               std::string followId) {
  if (!web_ || web_->generation != generation) co_return;
  if (auto found = follows_.find(sessionId); found == follows_.end() || found->second.first != followId) co_return;
  DshLiveState state = live_.contains(sessionId) ? live_[sessionId] : DshLiveState::empty();
  const auto before = state;
  std::vector<std::string> decided;
  if (auto* snapshot = std::get_if<DshFollowFrame::Snapshot>(&frame.value)) {
    for (const auto& event : snapshot->events) {
      if (auto call = state.apply(event)) decided.push_back(*call);
    }
    state.running = DshSessionLog::hasOpenTurn(snapshot->events) || webRunning_.contains(sessionId);
  } else if (auto* event = std::get_if<DshFollowFrame::Event>(&frame.value)) {
    if (auto call = state.apply(event->event)) decided.push_back(*call);
  } else {
    co_return;
  }
  live_[sessionId] = state;
  const bool changed = !(state == before);
  bool dropped = false;
  if (auto request = pending_.find(sessionId); request != pending_.end()) {
    const auto* approval = std::get_if<DshWaterfall::Approval>(&request->second.request);
    if (approval && approval->callId &&
        std::find(decided.begin(), decided.end(), *approval->callId) != decided.end()) {
      pending_.erase(request);
      dropped = true;
    } else if (!state.running && before.running) {
      pending_.erase(request);
      dropped = true;
    }
  }
  if (!changed && !dropped) co_return;
  co_await publishTask(sessionId);
  if (!state.running) co_await retireIfIdle(sessionId, false);
}

// ---- settling and retirement ----

void DshConnector::scheduleSettle(const std::string& sessionId, double delay) {
  if (auto found = settleTimers_.find(sessionId); found != settleTimers_.end()) found->second.cancel();
  std::weak_ptr<DshConnector> weak = weak_from_this();
  auto clock = options_.clock;
  settleTimers_.insert_or_assign(sessionId, kit::spawnTask(strand_, [weak, clock, sessionId, delay]() -> Awaitable<void> {
                                   co_await clock->sleep(seconds(delay));
                                   if (auto strong = weak.lock()) {
                                     co_await shielded(strong->strand_, [strong, sessionId]() {
                                       return strong->settleExpired(sessionId);
                                     });
                                   }
                                 }));
}

Awaitable<void> DshConnector::settleExpired(std::string sessionId) {
  if (!webRunning_.contains(sessionId)) {
    if (auto state = live_.find(sessionId); state != live_.end() && state->second.running) {
      state->second.running = false;
      state->second.turnEnd = DshTurnEndReason{.kind = DshTurnEndReason::Kind::interrupted};
      state->second.updatedAt =
          std::chrono::duration<double>(now().time_since_epoch()).count();
    }
  }
  co_await retireIfIdle(sessionId, true);
}

void DshConnector::watchPromptStart(const std::string& sessionId) {
  std::optional<kit::Clock::WallTime> stamp;
  if (auto found = expecting_.find(sessionId); found != expecting_.end()) stamp = found->second;
  std::weak_ptr<DshConnector> weak = weak_from_this();
  auto clock = options_.clock;
  const auto timeout = options_.timing.promptStartTimeout;
  kit::spawnTask(strand_, [weak, clock, sessionId, stamp, timeout]() -> Awaitable<void> {
    co_await clock->sleep(seconds(timeout));
    if (auto strong = weak.lock()) co_await strong->promptStartExpired(sessionId, stamp);
  });
}

Awaitable<void> DshConnector::promptStartExpired(std::string sessionId, std::optional<kit::Clock::WallTime> stamp) {
  if (!stamp) co_return;
  auto found = expecting_.find(sessionId);
  if (found == expecting_.end() || found->second != *stamp) co_return;
  expecting_.erase(found);
  // The prompt never started: nothing more will use the pipe for it.
  forgetUnstartedPrompt(taskIdOf(sessionId));
  co_await retireIfIdle(sessionId, true);
}

Awaitable<void> DshConnector::retireIfIdle(std::string sessionId, bool force) {
  if (webRunning_.contains(sessionId) || pending_.contains(sessionId) || expecting_.contains(sessionId)) co_return;
  auto state = live_.find(sessionId);
  if (force && state != live_.end()) state->second.running = false;
  if (state != live_.end() && state->second.running) co_return;
  if (auto timer = settleTimers_.find(sessionId); timer != settleTimers_.end()) {
    timer->second.cancel();
    settleTimers_.erase(timer);
  }
  if (auto follow = follows_.find(sessionId); follow != follows_.end()) {
    follow->second.second.cancel();
    follows_.erase(follow);
  }
  const auto taskId = taskIdOf(sessionId);
  if (claimed_.contains(taskId)) {
    co_await publishTask(sessionId);
    claimed_.erase(taskId);
    options_.store->releaseLiveOwnership(taskId, liveOwnerToken_);
  }
  co_await publishTaskList();
  // The task's tools pipe goes once no prompt sent with it waits for its turn (counted when it
  // is sent, so also one sent while this retirement waited): one queued at the host behind the
  // turn that just ended names the pipe for the whole of its own turn. The task's next prompt
  // opens another.
  co_await closeIdleToolsContext(taskId);
}

bool DshConnector::isSessionActive(const std::string& sessionId) const {
  if (webRunning_.contains(sessionId) || pending_.contains(sessionId) || expecting_.contains(sessionId)) return true;
  auto state = live_.find(sessionId);
  return state != live_.end() && state->second.running;
}

}  // namespace mobrel::connectors::dsh
