// The connector's life, status, event loop, hand-off guard and the phone commands.
#include "connectors/codex/codex_connector.hpp"
#include "connectors/codex/codex_connector_support.hpp"

#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelConnectorKit/store/task_context_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "platform/log.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include <charconv>
#include <cmath>

namespace mobrel::connectors::codex {

using kit::Awaitable;
using kit::ConnectorError;
using kit::ConnectorOutcome;
using protocol::TaskStatus;

namespace {

constexpr std::string_view kHandoffText = "Codex 桌面正在连接，请稍后重试";

// The words of `text` (split at white space) joined by single spaces.
std::string collapsedWords(std::string_view text) {
  // Words are gathered in `word` and moved to `out` by `flush`, which adds a space only between
  // words, so leading, trailing and repeated white space leaves nothing behind: "  a \n b "
  // becomes "a b", and text of white space alone becomes "".
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  std::size_t offset = 0;
  protocol::unicode::forEachScalar(text, [&](char32_t scalar) {
    // Re-read the scalar's bytes from the text so ill-formed input passes unchanged.
    std::size_t length = 1;
    // The lead byte gives the encoded length: 0xE4 falls in the second range and takes 3 bytes,
    // and anything below 0xC0 counts as one byte.
    const auto lead = static_cast<unsigned char>(text[offset]);
    if (lead >= 0xF0) {
      length = 4;
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC0) {
      length = 2;
    }
    // A sequence cut off at the end of the text would otherwise claim more bytes than remain,
    // pushing `offset` past the end.
    length = std::min(length, text.size() - offset);
    if (protocol::unicode::isWhiteSpace(scalar)) {
      flush();
    } else {
      word.append(text.substr(offset, length));
    }
    offset += length;
    return offset < text.size();
  });
  // The last word has no white space after it to trigger a flush, so it is added here.
  flush();
  return out;
}

// Delays below one second keep their fraction, so 0.5 gives "0.5" instead of rounding to a whole
// second. From one second up the value is rounded to the nearest whole number, halves away from
// zero: 1.5 gives "2" and 2.4 gives "2".
std::string formatSeconds(double seconds) {
  if (seconds < 1) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds);
    return std::string(buffer, result.ptr);
  }
  return std::to_string(static_cast<long long>(std::llround(seconds)));
}

}  // namespace

namespace detail {
std::string collapseWhitespace(std::string_view text) { return collapsedWords(text); }

// Answers true only when the thread's reply shows that writes stay inside the sandbox; a missing
// or non-text sandbox type gives false. An absent `approvalsReviewer` passes, while one that is
// present must be exactly "user".
bool sandboxConfinesWrites(const JSONValue& threadResult) {
  const auto* type = threadResult.lookup({"sandbox", "type"});
  if (type == nullptr || type->stringValue() == nullptr) return false;
  // Whatever leaves the sandbox is asked on the phone only when the user reviews approvals
  // (an automatic reviewer may let it out unseen).
  if (const auto* reviewer = threadResult["approvalsReviewer"];
      reviewer != nullptr && (reviewer->stringValue() == nullptr || *reviewer->stringValue() != "user")) {
    return false;
  }
  if (*type->stringValue() == "readOnly") return true;
  if (*type->stringValue() != "workspaceWrite") return false;
  // Roots beyond the workspace and the temporary folders may be anywhere.
  const auto* roots = threadResult.lookup({"sandbox", "writableRoots"});
  // For "workspaceWrite", a missing root list or an empty array counts as confined. A list such as
  // ["/data"] does not, nor does a value that is not an array, since it can't be shown to be
  // empty.
  return roots == nullptr || (roots->arrayValue() != nullptr && roots->arrayValue()->empty());
}
}  // namespace detail

// ---- decisions ----

std::string_view toRawValue(CodexApprovalDecision decision) noexcept {
  switch (decision) {
    case CodexApprovalDecision::accept: return "accept";
    case CodexApprovalDecision::acceptForSession: return "acceptForSession";
    case CodexApprovalDecision::decline: return "decline";
    case CodexApprovalDecision::cancel: return "cancel";
  }
  return "decline";
}

// Searches by way of toRawValue, so the spellings are kept in one place. The match is exact:
// "accept" is found, while "Accept" or an empty string gives nullopt.
std::optional<CodexApprovalDecision> codexApprovalDecisionFromRaw(std::string_view raw) noexcept {
  for (auto d : {CodexApprovalDecision::accept, CodexApprovalDecision::acceptForSession, CodexApprovalDecision::decline,
                 CodexApprovalDecision::cancel}) {
    if (toRawValue(d) == raw) return d;
  }
  return std::nullopt;
}

std::string_view approvalScope(CodexApprovalDecision decision) noexcept {
  return decision == CodexApprovalDecision::acceptForSession ? "session" : "turn";
}

// ---- status ----

std::string CodexConnector::Status::text() const {
  using C = Phase::Case;
  switch (phase.value) {
    case C::stopped: return "app-server：未运行";
    case C::starting: return "app-server：正在启动…";
    case C::ready:
      if (liveTaskCount < 1) return "app-server：运行中";
      return "app-server：运行中 · 正在驱动 " + std::to_string(liveTaskCount) + " 个任务";
    case C::restarting: {
      std::string text = "app-server：已退出，" + formatSeconds(phase.after) + " 秒后重启";
      if (detail && !detail->empty()) text += "（" + *detail + "）";
      return text;
    }
  }
  return {};
}

// Status changes made in this file go through here. The caller's `liveTaskCount` is overwritten
// with a fresh count, so the zeros passed by the mark functions are placeholders. An unchanged
// status returns early, which keeps the observer from being told twice. The observer runs
// synchronously, after `status_` already holds the new value.
void CodexConnector::setStatus(Status next) {
  next.liveTaskCount = ownedCount();
  if (next == status_) return;
  status_ = std::move(next);
  if (statusObserver_) statusObserver_(status_);
}

// Counts along `order_`, so an id without an entry in `threads_` is skipped, and a thread that is
// loaded but not owned does not add to the total.
std::int64_t CodexConnector::ownedCount() const {
  std::int64_t count = 0;
  for (const auto& id : order_) {
    auto it = threads_.find(id);
    if (it != threads_.end() && it->second.owned) ++count;
  }
  return count;
}

// Copies the current status and replaces only the phase, so the last generation and detail survive
// until the server reports the new process through markStarted.
void CodexConnector::markStarting() {
  Status next = status_;
  next.phase = Status::Phase::starting();
  setStatus(std::move(next));
}

void CodexConnector::markStarted(std::int64_t generation) {
  setStatus(Status{Status::Phase::starting(), generation, 0, std::nullopt});
}

void CodexConnector::markReady(std::int64_t generation) {
  setStatus(Status{Status::Phase::ready(), generation, 0, std::nullopt});
}

// The generation is kept after a stop, so the status still tells which run of the app-server was
// the last one.
void CodexConnector::markStopped() {
  setStatus(Status{Status::Phase::stopped(), status_.generation, 0, std::nullopt});
}

// Passing the unchanged status back makes setStatus recount the owned threads. Code that changes
// `owned` directly needs this call, because beginDesktopHandoff reads the stored count rather than
// counting again.
void CodexConnector::refreshLiveTaskCount() { setStatus(status_); }

// A restart delay means the server will come back, so the phase becomes restarting with that
// delay; without one the phase is stopped. The exit detail is kept in both cases, but text() shows
// it only while restarting.
void CodexConnector::applyExit(std::optional<double> restartDelay, std::int32_t status,
                               const std::optional<std::string>& reason) {
  Status next;
  next.phase = restartDelay ? Status::Phase::restarting(*restartDelay) : Status::Phase::stopped();
  next.generation = status_.generation;
  next.detail = exitDetail(status, reason);
  setStatus(std::move(next));
}

// ---- construction and life ----

class CodexConnector::CommandScope {
 public:
  // Counts a phone command as active for as long as its coroutine frame lives, including the time
  // it spends suspended, and whether it ends by return or by exception. The command bodies create
  // it after the hand-off check with no co_await in between, so a hand-off cannot begin unnoticed
  // between the two.
  explicit CommandScope(CodexConnector& connector) : connector_(connector) { ++connector_.activeCommands_; }
  ~CommandScope() { --connector_.activeCommands_; }
  CommandScope(const CommandScope&) = delete;
  CommandScope& operator=(const CommandScope&) = delete;

 private:
  CodexConnector& connector_;
};

// The public methods call shared_from_this, which works only on an object already owned by a
// shared_ptr, so instances have to be made here.
std::shared_ptr<CodexConnector> CodexConnector::create(Options options) {
  return std::shared_ptr<CodexConnector>(new CodexConnector(std::move(options)));
}

// A caller may leave the clock unset, in which case the shared real clock is used; the connector's
// waits and timestamps can then rely on `clock_`. The strand is built over the same executor that
// runs the event loop.
CodexConnector::CodexConnector(Options options)
    : server_(std::move(options.server)),
      store_(std::move(options.store)),
      clock_(options.clock ? std::move(options.clock) : kit::RealClock::shared()),
      statusObserver_(std::move(options.statusObserver)),
      tools_(std::move(options.tools)),
      registry_(std::move(options.registry)),
      sharedDesktop_(options.sharedDesktop),
      executor_(options.executor),
      unloadDelay_(options.unloadDelay),
      strand_(kit::makeStrand(options.executor)),
      log_(platform::log("codexconnector")) {}

// A destructor cannot co_await, so it only requests cancellation and waits for nothing. The
// orderly end, which releases threads and reports the stopped status, is stop().
CodexConnector::~CodexConnector() {
  eventLoop_.cancel();
  for (auto& [id, timer] : unloadTimers_) timer.task.cancel();
}

kit::Clock::WallTime CodexConnector::now() const { return clock_->now(); }

ConnectorOutcome CodexConnector::outcome(const std::string& threadId) {
  return ConnectorOutcome{.taskId = taskIdOf(threadId), .retainsLiveOwnership = true, .runsUnderMobrel = true};
}

// Once a hand-off has been granted, the commands that call this are refused until
// cancelDesktopHandoff clears the flag. archiveBody tests the flag itself, because it must not
// throw.
void CodexConnector::checkHandoff() const {
  if (handoffRequested_) throw ConnectorError(std::string(kHandoffText));
}

// The public methods share this shape: they hop to the strand and hold `self` in the closure so
// the connector outlives the call. The strand keeps two pieces of code from running at once, but a
// co_await lets other work in, so pointers into `threads_` and values read earlier must be looked
// up again or copied beforehand.
Awaitable<void> CodexConnector::start() {
  return kit::onStrand(strand_, [self = shared_from_this()]() { return self->startOnStrand(); });
}

Awaitable<void> CodexConnector::startOnStrand() {
  // A second start while the loop is still running does nothing. A loop that has ended may be
  // replaced.
  if (eventLoop_ && !eventLoop_.done()) co_return;
  // The event queue is fetched and its reader spawned before activate(), so the reader is already
  // in place when the server begins to report.
  auto events = co_await server_->events();
  // The loop holds the connector weakly; a strong pointer stored in its own task would keep the
  // connector alive for as long as the loop ran. A strong one is taken only for the event being
  // handled.
  std::weak_ptr<CodexConnector> weak = weak_from_this();
  auto loop = [weak, events]() -> Awaitable<void> {
    for (;;) {
      auto event = co_await events->pop();
      if (!event) co_return;
      auto self = weak.lock();
      // With the connector gone the loop goes on emptying the queue without handling anything, and
      // ends when pop() returns no event or when it is cancelled.
      if (!self) continue;
      auto body = [self, e = std::move(*event)]() mutable { return self->handleEvent(std::move(e)); };
      // The next event is popped only after this one has been handled in full, so events take
      // effect in the order they were queued. The price is that a slow handler delays those behind
      // it.
      co_await kit::onStrand(self->strand_, std::move(body));
    }
  };
  eventLoop_ = kit::spawnTask(executor_, std::move(loop));
  // Set before activate(), so that statuses derived from the server's own events come after it and
  // are not overwritten.
  markStarting();
  co_await server_->activate();
}

Awaitable<void> CodexConnector::stop() {
  return kit::onStrand(strand_, [self = shared_from_this()]() { return self->stopOnStrand(); });
}

// The order matters: the loop is cancelled, the server stopped and the loop awaited before any
// table is touched, since a handler still running could use or refill them. Clearing `eventLoop_`
// at the start also lets a later start() create a new loop.
Awaitable<void> CodexConnector::stopOnStrand() {
  auto loop = std::move(eventLoop_);
  eventLoop_ = {};
  loop.cancel();
  co_await server_->stop();
  // The loop may be inside an event; let it finish on this strand before the table goes.
  try {
    // The wait gives up the strand, which a half-finished handler needs in order to complete. An
    // exception from the cancelled loop is dropped, because the shutdown has to go on.
    co_await loop.wait();
  } catch (const std::exception&) {
  }
  for (auto& [id, timer] : unloadTimers_) timer.task.cancel();
  unloadTimers_.clear();
  // A copy is walked because `order_` may change while releaseThread is suspended, which would
  // invalidate the iteration.
  const auto ids = order_;
  for (const auto& id : ids) {
    co_await releaseThread(id, false);
    // The thread is looked up again after the await, since its entry may no longer be there.
    if (LiveThread* thread = find(id)) dropLostTurnClaim(*thread);
  }
  threads_.clear();
  order_.clear();
  messageBuffers_.clear();
  // Comes after the tables are cleared, so the recount in setStatus finds no owned threads and the
  // stopped status carries 0.
  markStopped();
}

Awaitable<CodexConnector::Status> CodexConnector::status() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<Status> { co_return self->status_; });
}

// Grants the hand-off only when no command is under way and no thread is being driven. Test and
// flag sit in one step without a co_await, so no command can start between them. A refusal leaves
// the flag as it was, and the caller may ask again later.
Awaitable<bool> CodexConnector::beginDesktopHandoff() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<bool> {
    if (self->activeCommands_ > 0 || self->status_.liveTaskCount > 0) co_return false;
    self->handoffRequested_ = true;
    co_return true;
  });
}

Awaitable<void> CodexConnector::cancelDesktopHandoff() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<void> {
    self->handoffRequested_ = false;
    co_return;
  });
}

Awaitable<std::vector<std::string>> CodexConnector::order() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<std::vector<std::string>> {
    co_return self->order_;
  });
}

// Returns nullopt both for a thread the connector does not know and for a known one without a
// running turn.
Awaitable<std::optional<std::string>> CodexConnector::currentTurnId(std::string threadId) {
  return kit::onStrand(strand_, [self = shared_from_this(), threadId]() -> Awaitable<std::optional<std::string>> {
    const LiveThread* thread = self->find(threadId);
    co_return thread ? thread->currentTurnId : std::nullopt;
  });
}

Awaitable<bool> CodexConnector::isLoaded(std::string threadId) {
  return kit::onStrand(strand_, [self = shared_from_this(), threadId]() -> Awaitable<bool> {
    const LiveThread* thread = self->find(threadId);
    if (thread == nullptr || !thread->loadedGeneration) co_return false;
    // Copied out before the await, as the entry behind `thread` may be gone by the time the server
    // answers. A thread loaded in generation 3 no longer counts as loaded once the server is at
    // generation 4, because the new process has not loaded it.
    const auto loaded = *thread->loadedGeneration;
    co_return loaded == co_await self->server_->generation();
  });
}

Awaitable<std::optional<LiveThread>> CodexConnector::liveThread(std::string threadId) {
  return kit::onStrand(strand_, [self = shared_from_this(), threadId]() -> Awaitable<std::optional<LiveThread>> {
    const LiveThread* thread = self->find(threadId);
    co_return thread ? std::optional<LiveThread>(*thread) : std::nullopt;
  });
}

Awaitable<std::size_t> CodexConnector::messageBufferCount() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<std::size_t> {
    co_return self->messageBuffers_.size();
  });
}

Awaitable<std::size_t> CodexConnector::pendingUnloadCount() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<std::size_t> {
    // Covers both stages of an unload: timers still counting down and unloads already under way.
    // One of each gives 2.
    co_return self->unloadTimers_.size() + self->unloading_.size();
  });
}

// ---- events ----

Awaitable<void> CodexConnector::handleEvent(CodexAppServerEvent event) {
  using E = CodexAppServerEvent;
  if (auto* started = std::get_if<E::Started>(&event.value)) {
    log_->info("app-server 第 {} 代起来了", started->generation);
    markStarted(started->generation);
  } else if (auto* ready = std::get_if<E::Ready>(&event.value)) {
    markReady(ready->generation);
    std::weak_ptr<CodexConnector> weak = weak_from_this();
    // Run apart from the event loop: awaiting the model refresh inside the handler would hold up
    // the events behind it. The weak pointer lets the connector go away before the refresh gets
    // its turn.
    auto refresh = [weak]() -> Awaitable<void> {
      auto self = weak.lock();
      if (!self) co_return;
      auto body = [self]() { return self->refreshModels(); };
      co_await kit::onStrand(self->strand_, std::move(body));
    };
    boost::asio::co_spawn(executor_, std::move(refresh), boost::asio::detached);
  } else if (auto* notification = std::get_if<E::Notification>(&event.value)) {
    co_await handleNotification(std::move(notification->notification));
  } else if (auto* request = std::get_if<E::ServerRequest>(&event.value)) {
    co_await handleServerRequest(std::move(request->request));
  } else if (auto* exited = std::get_if<E::Exited>(&event.value)) {
    const auto exit = exited->exit;
    const auto delay = exited->restartingIn;
    // The threads are reset before the status is applied, so the count that setStatus takes no
    // longer includes threads the dead process was driving.
    co_await resetAfterExit(exit);
    applyExit(delay, exit.status, exit.reason);
  } else if (auto* resuming = std::get_if<E::ResumingAfterRestart>(&event.value)) {
    log_->info("app-server 重启后正在 resume {} 个线程", resuming->threadIds.size());
  }
}

// ---- start and follow-up ----

Awaitable<ConnectorOutcome> CodexConnector::startTask(std::string projectPath, std::string prompt,
                                                      kit::LocalImages images) {
  return startTaskWithModel(std::move(projectPath), std::move(prompt), std::move(images), kit::ModelSelection{});
}

Awaitable<ConnectorOutcome> CodexConnector::startTaskWithModel(std::string projectPath, std::string prompt,
                                                               kit::LocalImages images, kit::ModelSelection selection) {
  return kit::onStrand(strand_, [self = shared_from_this(), projectPath = std::move(projectPath),
                                 prompt = std::move(prompt), images = std::move(images),
                                 selection = std::move(selection)]() mutable {
    return self->startTaskBody(std::move(projectPath), std::move(prompt), std::move(images), std::move(selection));
  });
}

Awaitable<ConnectorOutcome> CodexConnector::startTaskBody(std::string projectPath, std::string prompt,
                                                          kit::LocalImages images, kit::ModelSelection selection) {
  // The checks up to validateModelSelection come before any request, so a refused command leaves
  // no thread behind on the server. A prompt may be empty as long as there is at least one image.
  checkHandoff();
  CommandScope scope(*this);
  const std::string path = protocol::unicode::trimmed(projectPath);
  if (path.empty()) throw ConnectorError("startTask 没有给项目目录");
  const std::string text = protocol::unicode::trimmed(prompt);
  if (text.empty() && images.empty()) throw ConnectorError("startTask 的 prompt 是空的");
  validateModelSelection(selection.model, selection.effort, std::nullopt);

  std::optional<kit::AgentToolsConfiguration> configuration = tools_ ? tools_() : std::nullopt;
  std::optional<kit::AgentToolsInjection> injection;
  // The task has no id until the server has created the thread, so the injection is prepared
  // without one and its token is bound to the task once the reply arrives.
  if (registry_) injection = co_await kit::AgentToolsInjection::prepare(configuration, registry_, std::nullopt);

  JSONValue startParams = threadParams(path, injection, "cwd");
  const JSONValue result = co_await server_->request("thread/start", std::move(startParams));
  const JSONValue* idValue = result.lookup({"thread", "id"});
  // Everything below is keyed by the thread id, so a missing, non-text or empty one ends the
  // command here.
  if (idValue == nullptr || idValue->stringValue() == nullptr || idValue->stringValue()->empty()) {
    throw ConnectorError("Codex 没有返回线程 id");
  }
  const std::string threadId = *idValue->stringValue();
  if (injection) {
    (void)co_await registry_->bind(injection->token, taskIdOf(threadId));
    co_await registry_->noteWritesConfined(taskIdOf(threadId), detail::sandboxConfinesWrites(result));
  }

  std::string directory = path;
  // The directory reported by the server wins over the one requested; the request's path is only
  // the fallback.
  if (const JSONValue* cwd = result["cwd"]; cwd != nullptr && cwd->stringValue() != nullptr) directory = *cwd->stringValue();
  // A prompt of several lines becomes a one-line title cut to `maxTitleLength` characters. The cut
  // comes after collapsing, so line breaks and indentation do not use up the length. A task with
  // images alone gets a fixed title.
  std::string title = text.empty() ? std::string("图片") : protocol::unicode::prefixCharacters(collapsedWords(text), maxTitleLength);

  upsertLiveThread(threadId, directory, title, protocol::TaskOrigin::watch);
  applyThreadModel(result, threadId);
  const std::int64_t generation = co_await server_->generation();
  // The generation is fetched first because it needs a co_await, which the plain update callback
  // cannot contain. Recording it lets a later follow-up see that the thread is loaded and skip the
  // resume.
  update(threadId, [&](LiveThread& t) {
    t.loadedGeneration = generation;
    t.status = TaskStatus::running;
  });
  co_await claimThread(threadId);
  co_await publishThread(threadId);
  // Set before the request goes out, because events of the new turn can be handled while this
  // command is still waiting for the reply.
  update(threadId, [](LiveThread& t) { t.phoneTurn = true; });

  // C++ does not allow co_await inside a catch handler, so the exception is stored and the
  // asynchronous clean-up happens after the block. The other commands with such a clean-up do the
  // same.
  std::exception_ptr failure;
  try {
    JSONValue turnParams = turnStartParams(threadId, text, images, selection.model, selection.effort);
    (void)co_await server_->request("turn/start", std::move(turnParams));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The thread exists on the server but its first turn failed, so the mark and the claim are
    // taken back and an unload is scheduled before the caller sees the original error.
    update(threadId, [](LiveThread& t) { t.phoneTurn = false; });
    co_await releaseThread(threadId, true);
    scheduleUnload(threadId);
    std::rethrow_exception(failure);
  }
  // Recorded only after the turn was accepted. A choice the phone left open keeps the value
  // already held for the thread.
  update(threadId, [&](LiveThread& t) {
    if (selection.model) t.model = selection.model;
    if (selection.effort) t.effort = selection.effort;
  });
  co_await publishThread(threadId);
  co_return outcome(threadId);
}

Awaitable<ConnectorOutcome> CodexConnector::followUp(std::string taskId, std::string prompt, kit::LocalImages images) {
  return followUpWithModel(std::move(taskId), std::move(prompt), std::move(images), kit::ModelSelection{});
}

Awaitable<ConnectorOutcome> CodexConnector::followUpWithModel(std::string taskId, std::string prompt,
                                                              kit::LocalImages images, kit::ModelSelection selection) {
  return kit::onStrand(strand_, [self = shared_from_this(), taskId = std::move(taskId), prompt = std::move(prompt),
                                 images = std::move(images), selection = std::move(selection)]() mutable {
    return self->followUpBody(std::move(taskId), std::move(prompt), std::move(images), std::move(selection));
  });
}

Awaitable<ConnectorOutcome> CodexConnector::followUpBody(std::string taskId, std::string prompt,
                                                         kit::LocalImages images, kit::ModelSelection selection) {
  checkHandoff();
  CommandScope scope(*this);
  const std::string threadId = nativeThreadId(taskId);
  const std::string text = protocol::unicode::trimmed(prompt);
  if (text.empty() && images.empty()) throw ConnectorError("followUp 的 prompt 是空的");
  validateModelSelection(selection.model, selection.effort, threadId);

  // While the agent waits for an answer, the follow-up text is tried as that answer first. If it
  // is taken, the command ends here without a new turn; if not, the text goes on as an ordinary
  // prompt. Images cannot be part of an answer, so they are refused up front.
  if (auto question = co_await pendingQuestionRequest(threadId)) {
    if (!images.empty()) throw ConnectorError("Agent 正在等你回答问题，先回答再发图");
    if (co_await answerQuestionsWithFollowUp(*question, text)) {
      update(threadId, [](LiveThread& t) { dropShownRequest(t); });
      co_await publishThread(threadId);
      co_await showWaiting(threadId);
      co_return outcome(threadId);
    }
  }

  // From here on the thread is about to be driven: an idle unload must not begin, and one
  // under way must be over before the thread is resumed.
  cancelUnload(threadId);
  co_await awaitUnload(threadId);
  // Asked anew at each use, because adopting the thread or a server restart can change the result
  // between the awaits.
  auto loadedNow = [&]() -> Awaitable<bool> {
    const LiveThread* thread = find(threadId);
    if (thread == nullptr || !thread->loadedGeneration) co_return false;
    const auto loaded = *thread->loadedGeneration;
    co_return loaded == co_await server_->generation();
  };
  bool loaded = co_await loadedNow();
  // With a shared desktop the server may already have the thread loaded without this connector
  // having recorded it. In that case it is adopted and stamped with the current generation, which
  // makes the second loadedNow() true and skips the resume. If it is not listed, the ordinary
  // resume follows.
  if (sharedDesktop_ && !loaded) {
    JSONValue empty = JSONValue::object();
    const JSONValue listed = co_await server_->request("thread/loaded/list", std::move(empty));
    bool present = false;
    if (const JSONValue* data = listed["data"]; data != nullptr && data->arrayValue() != nullptr) {
      for (const JSONValue& element : *data->arrayValue()) {
        if (element.stringValue() != nullptr && *element.stringValue() == threadId) present = true;
      }
    }
    if (present) {
      co_await adoptThread(threadId, std::nullopt);
      const std::int64_t generation = co_await server_->generation();
      update(threadId, [&](LiveThread& t) { t.loadedGeneration = generation; });
    }
    loaded = co_await loadedNow();
  }
  // A resume made for this follow-up announces the thread idle; until the turn has started
  // the task keeps what it showed (completed, failed, ...), and keeps it when the turn is refused.
  struct ResumeMark {
    std::set<std::string>& marks;
    std::string threadId;
    bool set = false;
    // Runs when the coroutine frame ends, after success or an exception alike, so the mark cannot
    // outlast the command.
    ~ResumeMark() {
      if (set) marks.erase(threadId);
    }
  } resumeMark{followUpResumes_, threadId};
  if (!loaded) {
    // insert() reports false when another follow-up has already marked this thread. The mark then
    // belongs to that command, and this one must not erase it.
    resumeMark.set = followUpResumes_.insert(threadId).second;
    std::optional<kit::AgentToolsConfiguration> configuration = tools_ ? tools_() : std::nullopt;
    std::optional<kit::AgentToolsInjection> injection;
    // Unlike in startTaskBody, the task id is already known and can be given to the injection from
    // the start.
    if (registry_) injection = co_await kit::AgentToolsInjection::prepare(configuration, registry_, taskIdOf(threadId));
    JSONValue resumeParams = threadParams(threadId, injection, "threadId");
    const JSONValue result = co_await resumeThread(threadId, std::move(resumeParams));
    if (injection) {
      (void)co_await registry_->bind(injection->token, taskIdOf(threadId));
      co_await registry_->noteWritesConfined(taskIdOf(threadId), detail::sandboxConfinesWrites(result));
    }
    co_await adoptThread(threadId, result);
    const std::int64_t generation = co_await server_->generation();
    update(threadId, [&](LiveThread& t) { t.loadedGeneration = generation; });
  }
  // Taken before claimThread changes the state, so a refused turn can be told apart: a claim that
  // existed before stays, and only one made by this command is given back.
  const ClaimBefore before = claimState(threadId);
  co_await claimThread(threadId);

  // The turn to steer is read after the claim, past the last await before the request, so it is
  // the newest one known. The previous `phoneTurn` is saved because a failed follow-up must not
  // relabel a turn that was already running.
  JSONValue input = turnStartParams(threadId, text, images, selection.model, selection.effort);
  bool previousPhoneTurn = false;
  std::optional<std::string> turnToSteer;
  if (LiveThread* thread = find(threadId)) {
    previousPhoneTurn = thread->phoneTurn;
    turnToSteer = thread->currentTurnId;
  }
  update(threadId, [](LiveThread& t) { t.phoneTurn = true; });
  // Steering adds input to the running turn and needs both a shared desktop and a turn id. In the
  // other cases a new turn is requested, even when one is already running.
  const bool steer = sharedDesktop_ && turnToSteer.has_value();
  std::exception_ptr failure;
  try {
    if (steer) {
      // Only the input items are carried over to the steer request, so a model or effort chosen on
      // the phone is not sent with it. That is why the update after success records them only when
      // a new turn was started.
      const JSONValue* items = input["input"];
      JSONValue steerInput = items ? *items : JSONValue::array();
      JSONValue params = JSONValue::object(
          {{"threadId", threadId}, {"expectedTurnId", *turnToSteer}, {"input", std::move(steerInput)}});
      (void)co_await server_->request("turn/steer", std::move(params));
    } else {
      (void)co_await server_->request("turn/start", std::move(input));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The phone mark is undone after any failure, but the claim only after a definite refusal:
    // after a timeout the turn may be running all the same. The status is not touched, so the task
    // keeps showing what it showed before.
    update(threadId, [&](LiveThread& t) { t.phoneTurn = previousPhoneTurn; });
    if (isRefusal(failure)) co_await giveBackClaim(threadId, before);
    std::rethrow_exception(failure);
  }
  update(threadId, [&](LiveThread& t) {
    if (!steer) {
      if (selection.model) t.model = selection.model;
      if (selection.effort) t.effort = selection.effort;
    }
    t.status = TaskStatus::running;
  });
  co_await publishThread(threadId);
  co_return outcome(threadId);
}

// ---- resuming a thread that is being closed ----

bool CodexConnector::isClosingRefusal(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const CodexAppServerError& error) {
    return error.reason() == CodexAppServerError::Reason::server && error.code() == -32600 &&
           error.message().find(" is closing") != std::string::npos;
  } catch (...) {
    return false;
  }
}

// Makes at most two attempts. If the first is refused because the thread is closing, it waits for
// the close and tries once more; any other failure, or a second refusal of either kind, is passed
// on to the caller. The waiter is removed on both ways out.
Awaitable<JSONValue> CodexConnector::resumeThread(const std::string& threadId, JSONValue params) {
  // Registered before the request: the close may be announced before the refusal arrives.
  kit::AsyncEvent closed;
  closeWaiters_.insert_or_assign(threadId, closed);
  std::exception_ptr failure;
  for (int attempt = 0;; ++attempt) {
    failure = nullptr;
    try {
      // `params` is passed without std::move because the second attempt needs it intact.
      JSONValue result = co_await server_->request("thread/resume", params);
      closeWaiters_.erase(threadId);
      co_return result;
    } catch (...) {
      failure = std::current_exception();
    }
    if (attempt > 0 || !isClosingRefusal(failure)) break;
    // The app-server is closing the thread an unload let go of; it takes a resume only once
    // the thread is closed, which it announces ("thread/closed").
    log_->info("{} 正在被 Codex 关闭，等它关好再 resume", threadId);
    using namespace boost::asio::experimental::awaitable_operators;
    (void)co_await (closed.wait() || clock_->sleep(std::chrono::duration_cast<kit::Clock::Duration>(closeWait)));
  }
  if (auto it = closeWaiters_.find(threadId); it != closeWaiters_.end()) closeWaiters_.erase(it);
  std::rethrow_exception(failure);
}

// ---- claims a refused command gives back ----

bool CodexConnector::isRefusal(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const CodexAppServerError& error) {
    // A request that timed out may still have been carried out, and an exit is handled
    // with the thread's other turns when it arrives.
    using Reason = CodexAppServerError::Reason;
    return error.reason() != Reason::timedOut && error.reason() != Reason::processExited;
  } catch (const boost::system::system_error& error) {
    return error.code() != boost::asio::error::operation_aborted;  // the connector is stopping
  } catch (...) {
    return true;
  }
}

// An unknown thread yields a default ClaimBefore, so a claim made on it later counts as new.
CodexConnector::ClaimBefore CodexConnector::claimState(const std::string& threadId) {
  const LiveThread* thread = find(threadId);
  return thread == nullptr ? ClaimBefore{} : ClaimBefore{.owned = thread->owned, .turnLost = thread->turnLost};
}

// Undoes a claim only if this command made it. For example, with `before.owned` false, `owned` now
// true and no current turn, the thread is released and its unload scheduled. If a turn has begun
// since, the claim now serves that turn and stays.
Awaitable<void> CodexConnector::giveBackClaim(const std::string& threadId, ClaimBefore before) {
  LiveThread* thread = find(threadId);
  // Still driven by what held it before, or by a turn that began meanwhile.
  if (thread == nullptr || before.owned || !thread->owned || thread->currentTurnId) co_return;
  if (before.turnLost) {
    // The lost turn's claim on the store stays (see resetAfterExit).
    thread->owned = false;
    thread->turnLost = true;
    // `owned` was changed directly here, so the stored count has to be brought up to date by hand.
    refreshLiveTaskCount();
    co_await publishThread(threadId);
    co_return;
  }
  co_await releaseThread(threadId, true);
  scheduleUnload(threadId);
}

// ---- approvals, interrupt, deletion and archive ----

Awaitable<ConnectorOutcome> CodexConnector::approve(std::string taskId, std::string requestId,
                                                    protocol::CommandApprove::Decision decision) {
  return approveWithAnswers(std::move(taskId), std::move(requestId), decision, std::nullopt);
}

Awaitable<ConnectorOutcome> CodexConnector::approveWithAnswers(std::string taskId, std::string requestId,
                                                               protocol::CommandApprove::Decision decision,
                                                               std::optional<kit::ApprovalAnswers> answers) {
  return kit::onStrand(strand_, [self = shared_from_this(), taskId = std::move(taskId),
                                 requestId = std::move(requestId), decision, answers = std::move(answers)]() mutable {
    return self->approveBody(std::move(taskId), std::move(requestId), decision, std::move(answers));
  });
}

Awaitable<ConnectorOutcome> CodexConnector::approveBody(std::string taskId, std::string requestId,
                                                        protocol::CommandApprove::Decision decision,
                                                        std::optional<kit::ApprovalAnswers> answers) {
  checkHandoff();
  CommandScope scope(*this);
  const std::string threadId = nativeThreadId(taskId);
  // The server's own table decides whether the request is still open. If it is not, the stale
  // entry is cleared from the task before the error is thrown, so the phone does not keep offering
  // a request that cannot be answered.
  const auto request = co_await server_->serverRequest(requestId);
  if (!request) {
    co_await clearPendingRequest(threadId, requestId);
    throw ConnectorError("审批请求 " + requestId + " 已失效：所属轮次已经结束，或者它已经被回答过了");
  }
  // A sub-agent's request is answered on the task of the thread that started it.
  if (request->threadId && *request->threadId != threadId && subAgentTask(*request->threadId) != threadId) {
    throw ConnectorError("审批请求 " + requestId + " 属于另一个 Codex 线程，不是 " + taskId);
  }
  const bool allow = decision == protocol::CommandApprove::Decision::allow;
  std::optional<JSONValue> reply;
  // Allowing a question sends the answers, or an empty set when none came. Refusing one, like any
  // approval, goes through decisionParams. Only "accept" and "decline" are sent from here, so the
  // phone does not grant session-wide approval this way.
  if (request->kind.value == CodexServerRequest::Kind::Case::userInput && allow) {
    reply = answersParams(answers.value_or(kit::ApprovalAnswers{}), *request);
  }
  if (!reply) reply = decisionParams(*request, allow ? CodexApprovalDecision::accept : CodexApprovalDecision::decline);
  // The reply is built before the claim, so a request of unknown kind ends the command without
  // ownership to give back.
  if (!reply) throw ConnectorError("不认识的审批请求 " + request->method);

  const ClaimBefore before = claimState(threadId);
  co_await claimThread(threadId);
  std::exception_ptr failure;
  try {
    co_await server_->respond(requestId, std::move(*reply));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (isRefusal(failure)) co_await giveBackClaim(threadId, before);
    std::rethrow_exception(failure);
  }
  log_->info("回答审批 {} {} → {}", request->method, requestId, allow ? "accept" : "decline");
  update(threadId, [&](LiveThread& t) {
    // If the answered request is the one the task shows, it is taken down. Otherwise a waiting
    // status returns to running, while a status such as completed, reached during the await, is
    // left alone.
    if (t.pendingKey == requestId) {
      dropShownRequest(t);
    } else if (t.status == TaskStatus::waitingApproval || t.status == TaskStatus::waitingInput) {
      t.status = TaskStatus::running;
    }
  });
  co_await publishThread(threadId);
  co_await showWaiting(threadId);
  co_return outcome(threadId);
}

Awaitable<ConnectorOutcome> CodexConnector::interrupt(std::string taskId) {
  return kit::onStrand(strand_, [self = shared_from_this(), taskId = std::move(taskId)]() mutable {
    return self->interruptBody(std::move(taskId));
  });
}

Awaitable<ConnectorOutcome> CodexConnector::interruptBody(std::string taskId) {
  checkHandoff();
  CommandScope scope(*this);
  const std::string threadId = nativeThreadId(taskId);
  const LiveThread* thread = find(threadId);
  if (thread == nullptr || !thread->currentTurnId || thread->currentTurnId->empty()) {
    throw ConnectorError("Codex 线程 " + threadId + " 上没有本机在驱动的轮次，无法中断");
  }
  // Copied out because claimThread suspends, and the turn or the whole entry may be gone when it
  // resumes.
  const std::string turnId = *thread->currentTurnId;
  co_await claimThread(threadId);
  JSONValue params = JSONValue::object({{"threadId", threadId}, {"turnId", turnId}});
  (void)co_await server_->request("turn/interrupt", std::move(params));
  co_return outcome(threadId);
}

Awaitable<void> CodexConnector::deleteTask(std::string taskId) {
  return kit::onStrand(strand_, [self = shared_from_this(), taskId = std::move(taskId)]() mutable {
    return self->deleteBody(std::move(taskId));
  });
}

Awaitable<void> CodexConnector::deleteBody(std::string taskId) {
  const std::string threadId = nativeThreadId(taskId);
  checkHandoff();
  CommandScope scope(*this);
  // A thread with a running turn is refused, so the user has to let it stop first. An unknown
  // thread passes, since the server may hold one this connector never loaded.
  if (const LiveThread* thread = find(threadId); thread != nullptr && thread->currentTurnId) {
    throw ConnectorError("会话还在进行中，等它停下来再删除");
  }
  JSONValue params = JSONValue::object({{"threadId", threadId}});
  (void)co_await server_->request("thread/delete", std::move(params));
  // Reached only when the server has accepted the deletion; if the request throws, the local entry
  // stays and the command can be repeated.
  forgetThread(threadId);
}

Awaitable<void> CodexConnector::didMergeWorktree(std::string taskId) {
  return kit::onStrand(strand_, [self = shared_from_this(), taskId = std::move(taskId)]() mutable {
    return self->archiveBody(std::move(taskId));
  });
}

// Archiving follows a merge as an extra step, so its failures must not reach the caller: an id
// that is no Codex thread and a hand-off under way both end it quietly, and an error from the
// request is only logged.
Awaitable<void> CodexConnector::archiveBody(std::string taskId) {
  std::string threadId;
  try {
    threadId = nativeThreadId(taskId);
  } catch (const ConnectorError&) {
    co_return;
  }
  if (handoffRequested_) {
    log_->info("桌面正在接管，跳过 thread/archive");
    co_return;
  }
  CommandScope scope(*this);
  try {
    JSONValue params = JSONValue::object({{"threadId", threadId}});
    (void)co_await server_->request("thread/archive", std::move(params));
  } catch (const std::exception& error) {
    log_->error("thread/archive 失败：{}", describeError(error));
  }
}

}  // namespace mobrel::connectors::codex
