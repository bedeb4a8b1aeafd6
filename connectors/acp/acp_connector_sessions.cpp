// Reopening earlier sessions in the current agent process (session/load with its replay, or
// session/resume) and the phone's transcript reads.
#include "connectors/acp/acp_connector_internal.hpp"

#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelConnectorKit/store/task_context_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"

namespace mobrel::connectors::acp {

using kit::Awaitable;
using kit::TranscriptPage;

Awaitable<AcpSessionState> AcpConnector::requireSession(std::string sessionId, std::string taskId) {
  if (auto found = sessions_.find(sessionId); found != sessions_.end()) co_return found->second;
  std::optional<protocol::TaskRecord> stored;
  if (store_) stored = store_->task(taskId);
  if (!stored) throw plainError("本机没有这个任务：" + taskId);
  stored->artifacts.reset();
  stored->systemPermission.reset();
  co_return AcpSessionState::init(std::move(*stored));
}

Awaitable<std::vector<AcpMcpServer>> AcpConnector::mcpServersFor(std::optional<kit::AgentToolsInjection>& injection,
                                                                 std::optional<std::string> taskId) {
  std::optional<kit::AgentToolsConfiguration> configuration;
  if (tools_) configuration = tools_();
  if (configuration && registry_) {
    injection = co_await kit::AgentToolsInjection::prepare(std::move(configuration), registry_, std::move(taskId));
  }
  std::vector<AcpMcpServer> servers;
  if (injection) servers.push_back(AcpMcpServer::agentTools(*injection));
  co_return servers;
}

Awaitable<void> AcpConnector::prepareSession(std::string sessionId, std::string taskId, Running running, bool needsHistory) {
  if (loaded_.contains(sessionId)) co_return;
  if (needsHistory && !running.capabilities.loadSession) {
    throw AcpConnectorError(AcpConnectorError::Reason::transcriptUnavailable, spec_.name + " 不支持读取之前的会话");
  }
  if (auto inFlight = loads_.find(sessionId); inFlight != loads_.end()) {
    auto task = inFlight->second.second;
    co_await task.wait();
    co_return;
  }
  if (!running.capabilities.loadSession && !running.capabilities.resumeSession) {
    throw plainError(spec_.name + " 不支持续聊或读取之前的会话");
  }
  const bool resume = running.capabilities.resumeSession && !running.capabilities.loadSession;
  auto self = shared_from_this();
  auto body = [self, sessionId, taskId, running, resume]() -> Awaitable<void> {
    if (resume) {
      co_await self->resumeSession(sessionId, taskId, running);
    } else {
      co_await self->loadSession(sessionId, taskId, running);
    }
  };
  auto task = kit::spawnTask(strand_, std::move(body));
  const std::uint64_t tag = nextId_++;
  loads_[sessionId] = {tag, task};
  std::exception_ptr failure;
  try {
    co_await task.wait();
  } catch (...) {
    failure = std::current_exception();
  }
  if (auto entry = loads_.find(sessionId); entry != loads_.end() && entry->second.first == tag) loads_.erase(entry);
  if (failure) std::rethrow_exception(failure);
}

Awaitable<void> AcpConnector::loadSession(std::string sessionId, std::string taskId, Running running) {
  // The replay starts from the session's own copy with an empty transcript; the old
  // transcript (up to 500 items) is not copied only to be dropped.
  AcpSessionState replay = co_await requireSession(sessionId, taskId);
  replay.transcript = AcpTranscript{};
  std::optional<kit::AgentToolsInjection> injection;
  auto servers = co_await mcpServersFor(injection, taskId);
  if (reverseOwner_.contains(sessionId)) throw TakenOverByReverse{};
  const std::string workingDirectory = replay.record.workingDirectory();
  replays_[sessionId] = std::move(replay);
  std::exception_ptr failure;
  try {
    co_await running.client.loadSession(sessionId, workingDirectory, std::move(servers));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    replays_.erase(sessionId);
    std::rethrow_exception(co_await diagnoseFailure(failure));
  }
  if (reverseOwner_.contains(sessionId)) {
    replays_.erase(sessionId);
    throw TakenOverByReverse{};
  }
  if (!running_ || running_->generation != running.generation) {
    replays_.erase(sessionId);
    throw plainError("agent 进程已重启，请重试");
  }
  co_await reportOkIfDegraded();
  if (injection && registry_) (void)co_await registry_->bind(injection->token, taskId);
  auto rebuilt = replays_.find(sessionId);
  if (reverseOwner_.contains(sessionId) || rebuilt == replays_.end()) {
    replays_.erase(sessionId);
    throw TakenOverByReverse{};
  }
  AcpSessionState state = std::move(rebuilt->second);
  replays_.erase(rebuilt);
  state.transcript.isComplete = true;
  std::optional<protocol::TaskRecord> before;
  if (auto found = sessions_.find(sessionId); found != sessions_.end()) before = found->second.record;
  const protocol::TaskRecord record = state.record;
  sessions_[sessionId] = std::move(state);
  loaded_.insert(sessionId);
  trimTranscripts(sessionId);
  if (before && *before != record) publish(record);
}

Awaitable<void> AcpConnector::resumeSession(std::string sessionId, std::string taskId, Running running) {
  AcpSessionState fetched = co_await requireSession(sessionId, taskId);
  std::optional<kit::AgentToolsInjection> injection;
  auto servers = co_await mcpServersFor(injection, taskId);
  if (reverseOwner_.contains(sessionId)) throw TakenOverByReverse{};
  std::exception_ptr failure;
  try {
    co_await running.client.resumeSession(sessionId, fetched.record.workingDirectory(), std::move(servers));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(co_await diagnoseFailure(failure));
  if (reverseOwner_.contains(sessionId)) throw TakenOverByReverse{};
  if (!running_ || running_->generation != running.generation) throw plainError("agent 进程已重启，请重试");
  co_await reportOkIfDegraded();
  if (injection && registry_) (void)co_await registry_->bind(injection->token, taskId);
  if (reverseOwner_.contains(sessionId)) throw TakenOverByReverse{};
  auto [entry, inserted] = sessions_.try_emplace(sessionId, std::move(fetched));
  entry->second.transcript.isComplete = false;
  loaded_.insert(sessionId);
}

Awaitable<TranscriptPage> AcpConnector::readMessages(std::string taskId, int limit) {
  auto body = [self = shared_from_this(), taskId = std::move(taskId), limit]() mutable {
    return self->readMessagesOnStrand(std::move(taskId), limit);
  };
  return run(std::move(body));
}

Awaitable<std::optional<TranscriptPage>> AcpConnector::liveMessages(std::string taskId, int limit) {
  auto body = [self = shared_from_this(), taskId = std::move(taskId), limit]() -> Awaitable<std::optional<TranscriptPage>> {
    co_return self->liveMessagesOnStrand(taskId, limit);
  };
  return run(std::move(body));
}

namespace {
TranscriptPage windowOf(const AcpSessionState* state, int limit) {
  if (!state) return {};
  auto window = kit::TranscriptWindow::latest(state->transcript.entries(), limit);
  return TranscriptPage{std::move(window.entries), window.hasOlder};
}
}  // namespace

Awaitable<TranscriptPage> AcpConnector::readMessagesOnStrand(std::string taskId, int limit) {
  const std::string sessionId = sessionIDOrThrow(taskId);
  lastCommandActivity_ = clock_->steadyNow();
  if (openCodeReader_ && !turns_.contains(sessionId) && !reverseOwner_.contains(sessionId)) {
    auto reader = *openCodeReader_;
    co_return co_await acpBlockingPool().run([reader, taskId, limit] { return reader.readMessagesNow(taskId, limit); });
  }
  if (auto found = sessions_.find(sessionId); found != sessions_.end()) {
    const bool live = turns_.contains(sessionId) || reverseOwner_.contains(sessionId) || loaded_.contains(sessionId);
    const bool trusted = !knownCapabilities_ || live || !knownCapabilities_->loadSession;
    if (trusted && (live || !found->second.transcript.items.empty())) co_return windowOf(&found->second, limit);
  }
  openBracket();
  std::exception_ptr failure;
  try {
    Running running = co_await ensureRunning(spec_.name + " 没有配置启动命令，读不到对话记录");
    co_await prepareSession(sessionId, taskId, running, true);
  } catch (const TakenOverByReverse&) {
  } catch (...) {
    failure = std::current_exception();
  }
  closeBracket();
  auto found = sessions_.find(sessionId);
  if (failure && (found == sessions_.end() || found->second.transcript.items.empty())) std::rethrow_exception(failure);
  co_return windowOf(found == sessions_.end() ? nullptr : &found->second, limit);
}

std::optional<TranscriptPage> AcpConnector::liveMessagesOnStrand(const std::string& taskId, int limit) const {
  auto sessionId = identity_.sessionID(taskId);
  if (!sessionId) return std::nullopt;
  auto found = sessions_.find(*sessionId);
  if (found == sessions_.end() || !found->second.transcript.isComplete || found->second.transcript.items.empty()) {
    return std::nullopt;
  }
  return windowOf(&found->second, limit);
}

}  // namespace mobrel::connectors::acp
