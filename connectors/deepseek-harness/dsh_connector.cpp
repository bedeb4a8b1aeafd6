// The connector object, its run loop and lifecycle, the phone's task operations, transcripts
// and the ACP profile. The web link is in dsh_connector_web.cpp, the task list and health in
// dsh_connector_lists.cpp.
#include "connectors/deepseek-harness/dsh_connector.hpp"

#include "MobrelConnectorKit/agents/agent_binary.hpp"
#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelConnectorKit/runtime/platform_path.hpp"
#include "MobrelConnectorKit/store/directory_probe.hpp"
#include "MobrelConnectorKit/store/task_context_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "connectors/deepseek-harness/dsh_tools_context.hpp"
#include "connectors/deepseek-harness/dsh_transcript_parser.hpp"
#include "connectors/deepseek-harness/dsh_web_mux.hpp"
#include "platform/log.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>

namespace mobrel::connectors::dsh {

namespace fs = std::filesystem;
using kit::Awaitable;
using kit::ConnectorError;
using kit::ConnectorOutcome;
using protocol::CommandApprove;

namespace {

const char* const kNoImages = "这个 Agent 暂不支持发图";
const char* const kNoRequest = "没有待审批的请求（可能已经处理过了）";

std::shared_ptr<spdlog::logger> logger() { return platform::log("dsh"); }

}  // namespace

// ---- construction ----

DshConnector::DshConnector(Options options)
    : options_(std::move(options)), strand_(kit::makeStrand(options_.executor)), liveOwnerToken_(randomUUIDText()) {}

DshConnector::~DshConnector() {
  for (auto& [id, follow] : follows_) follow.second.cancel();
  for (auto& [id, timer] : settleTimers_) timer.cancel();
  loop_.cancel();
  if (pool_) pool_->stop();
}

std::shared_ptr<DshConnector> DshConnector::create(Options options) {
  if (!options.clock) options.clock = kit::RealClock::shared();
  if (!options.loadSecret) {
    options.loadSecret = [](const DshPaths& paths) { return DshWebCredentials::loadSecret(paths.home); };
  }
  if (!options.transcriptRunner) options.transcriptRunner = &DshTranscriptDecoder::runProcess;
  if (!options.installation) options.installation = [] { return std::optional<DshInstallation>(); };
  if (!options.listing) options.listing = std::make_shared<SystemDshProcessListing>();
  std::shared_ptr<DshConnector> self(new DshConnector(std::move(options)));
  self->pool_ = std::make_shared<kit::BlockingPool>(kit::BlockingPool::Options{.threads = 1, .maxInFlight = 2});
  std::weak_ptr<DshConnector> weak = self;
  const auto& o = self->options_;
  self->acp_ = acp::AcpConnector::create(acp::AcpConnector::Options{
      .spec = acpAgentSpec(o.installation(), o.paths),
      .identity = acp::AcpTaskIdentity::builtin(protocol::TaskSource::dsh),
      .store = o.store,
      .launcher = o.launcher,
      .tools = o.tools,
      .registry = o.registry,
      .archive = o.archive ? o.archive
                           : std::make_shared<acp::AcpSessionArchive>(std::nullopt, [clock = o.clock] { return clock->now(); }),
      .directoryProbe = kit::DirectoryProbe(kit::AgentBinary::expandTilde("~"), std::chrono::seconds(2), o.clock),
      .clientVersion = o.clientVersion,
      .idleTimeout = std::chrono::seconds(0),
      .initializeTimeout = std::chrono::seconds(10),
      .clock = o.clock,
      .onHealth = [weak](std::string, Status status, std::optional<std::string> message, bool) -> Awaitable<void> {
        if (auto strong = weak.lock()) {
          auto body = [strong, status, message]() { return strong->applyAcpHealth(status, message); };
          co_await kit::onStrand(strong->strand_, std::move(body));
        }
      },
      .onTasksChanged = [weak]() -> Awaitable<void> {
        if (auto strong = weak.lock()) {
          auto body = [strong]() { return strong->publishTaskList(); };
          co_await kit::onStrand(strong->strand_, std::move(body));
        }
      },
      .executor = o.executor,
  });
  auto installation = o.installation;
  auto runner = o.transcriptRunner;
  self->scanner_ = DshSessionScanner::make(
      o.executor, o.paths.home, [clock = o.clock] { return clock->now(); },
      [installation, runner](std::vector<fs::path> logs) -> Awaitable<std::map<fs::path, DshSessionHeader>> {
        // A failed run throws: the scanner then asks for the same logs again next time.
        const auto found = installation();
        DshTranscriptDecoder decoder{found ? found->node : std::nullopt, runner};
        co_return co_await decoder.readHeaders(std::move(logs));
      });
  return self;
}

kit::Clock::WallTime DshConnector::now() const { return options_.clock->now(); }

Awaitable<void> DshConnector::sleepFor(double value) { co_await options_.clock->sleep(seconds(value)); }

// ---- the ACP profile ----

acp::AcpAgentSpec DshConnector::acpAgentSpec(const std::optional<DshInstallation>& installation, const DshPaths& paths) {
  acp::AcpAgentSpec spec;
  spec.id = "dsh";
  spec.name = "DeepSeek Harness";
  if (installation) {
    spec.executable = installation->executable;
    spec.arguments = installation->acpArguments();
  }
  spec.environment = paths.childEnvironment();
  spec.origin = acp::AcpAgentSpec::Origin::manifest;
  spec.defaultEnabled = true;
  return spec;
}

std::string DshConnector::nativeSessionID(std::string_view taskId) {
  if (auto id = acp::AcpTaskIdentity::builtin(protocol::TaskSource::dsh).sessionID(std::string(taskId))) return *id;
  throw ConnectorError("任务 id 不属于 DeepSeek Harness：" + std::string(taskId));
}

std::exception_ptr DshConnector::connectorError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const DshWebError& web) {
    return std::make_exception_ptr(ConnectorError(web.what(), web.isHostReported()));
  } catch (...) {
    return error;
  }
}

Awaitable<bool> DshConnector::refreshAcpDescriptor() {
  const auto installation = options_.installation();
  co_await acp_->updateSpec(acpAgentSpec(installation, options_.paths));
  co_return installation.has_value();
}

// ---- lifecycle ----

Awaitable<void> DshConnector::start() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<void> {
    if (self->started_ || self->isShutDown_) co_return;
    self->started_ = true;
    std::weak_ptr<DshConnector> weak = self;
    auto clock = self->options_.clock;
    const auto tick = self->options_.timing.tick;
    self->loop_ = kit::spawnTask(self->strand_, [weak, clock, tick]() -> Awaitable<void> {
      // A started connector stays alive until it is stopped; a pass that has begun runs to
      // its end, and cancellation is looked at only between passes.
      auto strong = weak.lock();
      if (!strong) co_return;
      auto pass = [strong]() -> Awaitable<void> {
        strong->pass_ = kit::spawnTask(strong->strand_, [strong]() { return strong->runLoop(); });
        co_await strong->pass_.wait();
      };
      co_await pass();
      while (true) {
        co_await clock->sleep(seconds(tick));
        co_await pass();
      }
    });
  });
}

Awaitable<void> DshConnector::stop() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<void> {
    self->started_ = false;
    co_await self->endLoop();
    co_await self->closeToolsContexts();
    self->desktopHandoffs_.clear();
    co_await self->closeWebLink();
    self->hasBaseline_ = false;
    self->scanned_.reset();
    self->live_.clear();
    co_await self->acp_->stop();
  });
}

Awaitable<void> DshConnector::shutdown() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<void> {
    self->isShutDown_ = true;
    self->desktopHandoffs_.clear();
    self->started_ = false;
    co_await self->endLoop();
    co_await self->closeToolsContexts();
    co_await self->closeWebLink();
    co_await self->acp_->shutdown();
  });
}

Awaitable<void> DshConnector::endLoop() {
  auto loop = std::exchange(loop_, {});
  co_await loop.stop();
  // A pass that had begun runs to its end (it sees the stop at its next check); an attach
  // waiting for its host's ready frame gives up now.
  if (auto ready = std::exchange(attachingReady_, nullptr)) ready->resumeThrowing(DshWebError::disconnected());
  auto pass = std::exchange(pass_, {});
  if (pass) {
    try {
      co_await pass.wait();
    } catch (const std::exception&) {
    }
  }
}

Awaitable<void> DshConnector::stopAcpProcess() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<void> {
    co_await self->closeToolsContexts();
    co_await self->acp_->stopProcess();
  });
}

Awaitable<void> DshConnector::replayHealth() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<void> {
    if (self->lastHealth_ && self->options_.onHealth) {
      co_await self->options_.onHealth(self->lastHealth_->first, self->lastHealth_->second);
    }
  });
}

Awaitable<bool> DshConnector::hasWebLink() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<bool> { co_return self->web_.has_value(); });
}

Awaitable<std::optional<std::int64_t>> DshConnector::webPort() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<std::optional<std::int64_t>> {
    if (!self->web_) co_return std::nullopt;
    co_return std::optional<std::int64_t>(self->web_->client->endpoint().port);
  });
}

Awaitable<std::optional<DshConnector::Health>> DshConnector::lastHealth() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<std::optional<Health>> { co_return self->lastHealth_; });
}

Awaitable<std::optional<std::string>> DshConnector::toolsContextPath(std::string taskId) {
  return kit::onStrand(strand_, [self = shared_from_this(), taskId]() -> Awaitable<std::optional<std::string>> {
    auto found = self->toolsContexts_.find(taskId);
    if (found == self->toolsContexts_.end()) co_return std::nullopt;
    co_return found->second->path();
  });
}

Awaitable<std::optional<DshLiveState>> DshConnector::liveState(std::string sessionId) {
  return kit::onStrand(strand_, [self = shared_from_this(), sessionId]() -> Awaitable<std::optional<DshLiveState>> {
    auto found = self->live_.find(sessionId);
    if (found == self->live_.end()) co_return std::nullopt;
    co_return found->second;
  });
}

Awaitable<bool> DshConnector::isSessionActiveNow(std::string sessionId) {
  return kit::onStrand(strand_, [self = shared_from_this(), sessionId]() -> Awaitable<bool> {
    co_return self->isSessionActive(sessionId);
  });
}

Awaitable<std::size_t> DshConnector::followCount() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<std::size_t> { co_return self->follows_.size(); });
}

Awaitable<std::optional<std::string>> DshConnector::webAuthProblemText() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<std::optional<std::string>> {
    co_return self->webAuthProblem_;
  });
}

Awaitable<void> DshConnector::runLoop() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<void> {
    if (!self->isStarted()) co_return;
    co_await self->refreshAcpDescriptor();
    if (!self->web_ && self->now() >= self->nextConnectAttempt_) co_await self->ensureWebLink();
    if (self->web_) {
      const auto& timing = self->options_.timing;
      if (self->now() - self->lastPing_ >= seconds(timing.ping)) {
        self->lastPing_ = self->now();
        auto link = *self->web_;
        bool failed = false;
        try {
          co_await link.mux->ping();
        } catch (const std::exception&) {
          failed = true;
        }
        if (failed) co_await self->dropWebLink(link.generation);
      }
      if (self->web_ && self->now() - self->lastListRefresh_ >= seconds(timing.listRefresh)) {
        co_await self->refreshSessionList();
      }
    }
    co_await self->retryDesktopHandoffs();
    if (!self->web_) {
      co_await self->scanLocalSessions();
      co_await self->publishTaskList();
    }
    co_await self->reportHealth();
  });
}

// ---- task operations ----

Awaitable<ConnectorOutcome> DshConnector::startTask(std::string projectPath, std::string prompt, kit::LocalImages images) {
  return kit::onStrand(strand_, [self = shared_from_this(), projectPath, prompt, count = images.size()]() {
    return self->startTaskOnStrand(projectPath, prompt, count);
  });
}

Awaitable<ConnectorOutcome> DshConnector::followUp(std::string taskId, std::string prompt, kit::LocalImages images) {
  return kit::onStrand(strand_, [self = shared_from_this(), taskId, prompt, count = images.size()]() {
    return self->followUpOnStrand(taskId, prompt, count);
  });
}

Awaitable<ConnectorOutcome> DshConnector::approve(std::string taskId, std::string requestId,
                                                  CommandApprove::Decision decision) {
  return approveWithAnswers(std::move(taskId), std::move(requestId), decision, std::nullopt);
}

Awaitable<ConnectorOutcome> DshConnector::approveWithAnswers(std::string taskId, std::string requestId,
                                                             CommandApprove::Decision decision,
                                                             std::optional<kit::ApprovalAnswers> answers) {
  return kit::onStrand(strand_, [self = shared_from_this(), taskId, requestId, decision, answers]() {
    return self->approveOnStrand(taskId, requestId, decision, answers);
  });
}

Awaitable<ConnectorOutcome> DshConnector::interrupt(std::string taskId) {
  return kit::onStrand(strand_, [self = shared_from_this(), taskId]() { return self->interruptOnStrand(taskId); });
}

Awaitable<kit::TranscriptPage> DshConnector::readMessages(std::string taskId, int limit) {
  return kit::onStrand(strand_, [self = shared_from_this(), taskId, limit]() { return self->readMessagesOnStrand(taskId, limit); });
}

ConnectorOutcome DshConnector::webOutcome(const std::string& taskId, const std::string& sessionId) const {
  return ConnectorOutcome{.taskId = taskId,
                          .retainsLiveOwnership = isSessionActive(sessionId),
                          .runsUnderMobrel = true,
                          .turnOutlivesAgent = true};
}

Awaitable<ConnectorOutcome> DshConnector::startTaskOnStrand(std::string projectPath, std::string prompt, std::size_t images) {
  if (images > 0) throw ConnectorError(kNoImages);
  if (!co_await refreshAcpDescriptor()) {
    throw ConnectorError("本机没找到 DeepSeek Harness 的可执行文件（dsh），没法从手机新建任务", false,
                         protocol::FailureDiagnosis::agentNotInstalled());
  }
  std::string folder = projectPath;
  std::error_code error;
  if (auto resolved = fs::canonical(projectPath, error); !error) folder = resolved.string();
  auto outcome = co_await acp_->startTask(folder, prompt, {});
  if (isStarted()) {
    // The session runs from here on: a task id that cannot be read back only costs the
    // desktop handoff, never the start the phone asked for.
    try {
      desktopHandoffs_[nativeSessionID(outcome.taskId)] = DesktopHandoff{folder, kit::Clock::WallTime{}};
    } catch (const std::exception& failure) {
      logger()->warn("no desktop handoff for the new dsh task: {}", failure.what());
    }
  }
  co_return outcome;
}

Awaitable<ConnectorOutcome> DshConnector::followUpOnStrand(std::string taskId, std::string prompt, std::size_t images) {
  if (images > 0) throw ConnectorError(kNoImages);
  const auto sessionId = nativeSessionID(taskId);
  if (auto found = pending_.find(sessionId);
      found != pending_.end() && std::holds_alternative<DshWaterfall::Questions>(found->second.request) &&
      !DshPending::unshownReason(found->second, std::nullopt) && web_) {
    const auto request = found->second;
    const auto link = *web_;
    std::vector<DshQuestionAnswer> answers;
    for (const auto& question : std::get<DshWaterfall::Questions>(request.request).questions) {
      answers.push_back(DshQuestionAnswer{.id = question.id, .selected = {}, .custom = prompt});
    }
    co_await answerWaterfall(request, link, true, std::move(answers));
    co_return webOutcome(taskId, sessionId);
  }
  if (co_await acp_->isSessionLoaded(taskId)) co_return co_await acp_->followUp(taskId, prompt, {});
  if (web_) co_return co_await sendWebPrompt(sessionId, taskId, prompt, *web_);
  if (!co_await refreshAcpDescriptor()) {
    throw ConnectorError("DeepSeek Harness 网页端没有运行，本机也没找到 dsh 可执行文件，没法续聊");
  }
  std::optional<acp::AcpConnectorError> busy;
  try {
    co_return co_await acp_->followUp(taskId, prompt, {});
  } catch (const acp::AcpConnectorError& error) {
    if (error.reason() != acp::AcpConnectorError::Reason::sessionBusyElsewhere) throw;
    busy = error;
  }
  if (!web_) co_await ensureWebLink();
  if (web_) co_return co_await sendWebPrompt(sessionId, taskId, prompt, *web_);
  throw acp::AcpConnectorError(busy->reason(), busy->message());
}

Awaitable<ConnectorOutcome> DshConnector::sendWebPrompt(std::string sessionId, std::string taskId, std::string prompt,
                                                        WebLink link) {
  const auto generation = toolsContextGeneration_;
  std::shared_ptr<DshToolsContext> context;
  std::exception_ptr failure;
  try {
    context = co_await toolsContext(taskId);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(connectorError(failure));
  if (toolsContextGeneration_ != generation || !web_ || web_->generation != link.generation) {
    throw ConnectorError(DshWebError::disconnected().what());
  }
  const auto text = context ? context->promptBlock(prompt) : prompt;
  const auto requestId = (context ? "mobrel-tools-" : "mobrel-") + randomUUIDText();
  // Counted before the host is asked: its report that the turn runs may come first.
  if (context) ++unstartedPrompts_[taskId];
  bool accepted = false;
  try {
    accepted = co_await link.client->prompt(sessionId, text, requestId);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure || !accepted) {
    if (context) {
      forgetUnstartedPrompt(taskId);
      if (!isSessionActive(sessionId)) co_await closeIdleToolsContext(taskId);
    }
    if (failure) std::rethrow_exception(connectorError(failure));
    throw ConnectorError("DeepSeek Harness 网页端没有接受这条消息");
  }
  if (!web_ || web_->generation != link.generation) {
    co_return ConnectorOutcome{
        .taskId = taskId, .retainsLiveOwnership = false, .runsUnderMobrel = true, .turnOutlivesAgent = true};
  }
  if (!webRunning_.contains(sessionId)) {
    expecting_[sessionId] = now();
    auto& state = live_[sessionId];
    state.running = true;
    state.turnEnd.reset();
    watchPromptStart(sessionId);
  }
  co_await publishTask(sessionId);
  co_return webOutcome(taskId, sessionId);
}

Awaitable<std::shared_ptr<DshToolsContext>> DshConnector::toolsContext(std::string taskId) {
  const auto generation = toolsContextGeneration_;
  const auto configuration = options_.tools ? options_.tools() : std::nullopt;
  if (!configuration || !configuration->isAvailable()) co_return nullptr;
  const auto token = co_await options_.registry->token(taskId);
  auto check = [&] {
    if (!isStarted() || toolsContextGeneration_ != generation) throw DshWebError::disconnected();
  };
  check();
  const auto use = [&](std::shared_ptr<DshToolsContext> context) {
    toolsContextUse_[taskId] = ++toolsContextUses_;
    return context;
  };
  if (auto found = toolsContexts_.find(taskId); found != toolsContexts_.end()) {
    if (found->second->configuration() == *configuration && found->second->token() == token) co_return use(found->second);
    auto old = found->second;
    toolsContexts_.erase(found);
    co_await old->close();
    check();
  }
  while (!toolsContexts_.empty() && toolsContexts_.size() >= std::max<std::size_t>(options_.maxToolsContexts, 1)) {
    // The pipe handed to a prompt longest ago.
    auto oldest = toolsContexts_.begin();
    for (auto it = toolsContexts_.begin(); it != toolsContexts_.end(); ++it) {
      if (toolsContextUse_[it->first] < toolsContextUse_[oldest->first]) oldest = it;
    }
    auto old = oldest->second;
    toolsContextUse_.erase(oldest->first);
    unstartedPrompts_.erase(oldest->first);
    toolsContexts_.erase(oldest);
    co_await old->close();
    check();
  }
  if (auto found = toolsContexts_.find(taskId);
      found != toolsContexts_.end() && found->second->configuration() == *configuration && found->second->token() == token) {
    co_return use(found->second);
  }
  auto context = DshToolsContext::make(options_.executor, *configuration, token, options_.temporaryFolder);
  toolsContexts_[taskId] = context;
  co_return use(context);
}

Awaitable<void> DshConnector::closeToolsContexts() {
  ++toolsContextGeneration_;
  auto contexts = std::exchange(toolsContexts_, {});
  toolsContextUse_.clear();
  unstartedPrompts_.clear();
  for (auto& [taskId, context] : contexts) co_await context->close();
}

void DshConnector::forgetUnstartedPrompt(const std::string& taskId) {
  auto found = unstartedPrompts_.find(taskId);
  if (found == unstartedPrompts_.end()) return;
  if (--found->second <= 0) unstartedPrompts_.erase(found);
}

Awaitable<void> DshConnector::closeIdleToolsContext(const std::string& taskId) {
  if (unstartedPrompts_.contains(taskId)) co_return;
  auto found = toolsContexts_.find(taskId);
  if (found == toolsContexts_.end()) co_return;
  auto context = found->second;
  toolsContexts_.erase(found);
  toolsContextUse_.erase(taskId);
  co_await context->close();
}

Awaitable<ConnectorOutcome> DshConnector::approveOnStrand(std::string taskId, std::string requestId,
                                                          CommandApprove::Decision decision,
                                                          std::optional<kit::ApprovalAnswers> answers) {
  const auto sessionId = nativeSessionID(taskId);
  if (co_await acp_->isSessionBusy(taskId)) {
    co_return co_await acp_->approveWithAnswers(taskId, requestId, decision, answers);
  }
  auto found = pending_.find(sessionId);
  if (found == pending_.end() || found->second.eventId != requestId) throw ConnectorError(kNoRequest);
  if (std::holds_alternative<DshWaterfall::Approval>(found->second.request)) {
    // Only the approval the phone is shown now can be answered: not one whose arguments are
    // still to come, nor one past what the phone shows whole.
    std::optional<DshLiveState> state;
    if (auto live = live_.find(sessionId); live != live_.end()) state = live->second;
    if (!DshPending::pendingRequest(found->second, state) || DshPending::unshownReason(found->second, state)) {
      throw ConnectorError(kNoRequest);
    }
  } else if (DshPending::unshownReason(found->second, std::nullopt)) {
    throw ConnectorError(kNoRequest);  // questions that could not be read were never asked
  }
  if (!web_) throw ConnectorError("和 DeepSeek Harness 网页端的连接断开了，请在电脑上处理这个请求");
  const auto request = found->second;
  const auto link = *web_;
  const bool allow = decision == CommandApprove::Decision::allow;
  if (std::holds_alternative<DshWaterfall::Approval>(request.request)) {
    co_await answerWaterfall(request, link, allow, std::nullopt);
    co_return webOutcome(taskId, sessionId);
  }
  if (!std::holds_alternative<DshWaterfall::Questions>(request.request)) {
    throw ConnectorError("认不出这个请求，请在电脑上处理");
  }
  std::vector<DshQuestionAnswer> list;
  const auto selections = answers.value_or(kit::ApprovalAnswers{});
  for (const auto& question : std::get<DshWaterfall::Questions>(request.request).questions) {
    list.push_back(allow ? question.answer(selections) : DshQuestionAnswer{.id = question.id, .selected = {}, .custom = {}});
  }
  if (allow && std::all_of(list.begin(), list.end(), [](const auto& answer) { return answer.isEmpty(); })) {
    throw ConnectorError("请先选一个选项或写下回答");
  }
  co_await answerWaterfall(request, link, allow, std::move(list));
  co_return webOutcome(taskId, sessionId);
}

Awaitable<void> DshConnector::answerWaterfall(DshWaterfall request, WebLink link, bool allowed,
                                              std::optional<std::vector<DshQuestionAnswer>> answers) {
  // Taken before the answer goes out: a second answer sent meanwhile (another phone, a phone
  // sending again) finds no request instead of reaching the host as well. A failed answer
  // puts it back, unless the link it was asked on has gone or a newer request came.
  bool taken = false;
  if (auto found = pending_.find(request.sessionId); found != pending_.end() && found->second.eventId == request.eventId) {
    pending_.erase(found);
    taken = true;
  }
  std::exception_ptr failure;
  try {
    if (answers) {
      co_await link.client->answerQuestions(link.clientId, request.eventId, std::move(*answers));
    } else {
      co_await link.client->answerApproval(link.clientId, request.eventId, allowed);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (taken && web_ && web_->generation == link.generation) pending_.try_emplace(request.sessionId, request);
    std::rethrow_exception(connectorError(failure));
  }
  if (taken) co_await publishTask(request.sessionId);
}

Awaitable<ConnectorOutcome> DshConnector::interruptOnStrand(std::string taskId) {
  const auto sessionId = nativeSessionID(taskId);
  if (co_await acp_->isSessionBusy(taskId)) co_return co_await acp_->interrupt(taskId);
  const auto listed = webSessions_.find(sessionId);
  if (web_ && (isSessionActive(sessionId) || (listed != webSessions_.end() && listed->second.running))) {
    const auto link = *web_;
    std::exception_ptr failure;
    try {
      co_await link.client->cancel(sessionId);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(connectorError(failure));
    co_return webOutcome(taskId, sessionId);
  }
  throw ConnectorError("这个会话现在没有在运行");
}

Awaitable<void> DshConnector::retryDesktopHandoffs() {
  if (!web_ || !web_->isDesktopHost || !isStarted()) co_return;
  const auto generation = web_->generation;
  std::set<std::string> visited;
  while (true) {
    std::optional<std::string> next;
    for (const auto& [sessionId, handoff] : desktopHandoffs_) {
      if (!visited.contains(sessionId) && !handingOff_.contains(sessionId) && handoff.nextAttempt <= now()) {
        next = sessionId;
        break;
      }
    }
    if (!next) co_return;
    const auto sessionId = *next;
    visited.insert(sessionId);
    const auto taskId = kit::makeTaskId(protocol::ConnectorKind::dsh, sessionId);
    if (co_await acp_->isSessionLoaded(taskId)) continue;
    if (!options_.store->task(taskId)) {
      desktopHandoffs_.erase(sessionId);
      continue;
    }
    if (!web_ || web_->generation != generation || !isStarted()) co_return;
    auto entry = desktopHandoffs_.find(sessionId);
    if (entry == desktopHandoffs_.end() || !handingOff_.insert(sessionId).second) continue;
    entry->second.nextAttempt = now() + seconds(options_.timing.authRetry);
    const auto cwd = entry->second.cwd;
    const auto link = *web_;
    try {
      co_await link.client->createSession(sessionId, cwd);
      desktopHandoffs_.erase(sessionId);
      if (web_ && web_->generation == generation) co_await refreshSessionList();
    } catch (const DshWebError& error) {
      logger()->debug("desktop handoff failed: {}", error.logDescription());
    } catch (const std::exception&) {
      logger()->debug("desktop handoff failed: transport");
    }
    handingOff_.erase(sessionId);
  }
}

// ---- transcripts ----

std::int64_t DshConnector::webPageSize(int limit) {
  const std::int64_t tripled = std::int64_t{3} * limit;
  return std::min<std::int64_t>(std::max<std::int64_t>(tripled, 30), 200);
}

std::optional<fs::path> DshConnector::sessionLogFile(const std::string& sessionId) {
  if (!DshSessionFiles::isSafeSessionId(sessionId)) return std::nullopt;
  std::optional<fs::path> candidate;
  if (scanned_) {
    if (auto found = scanned_->find(sessionId); found != scanned_->end() && !found->second.logFile.empty()) {
      candidate = found->second.logFile;
    }
  }
  if (!candidate) {
    if (auto found = logFiles_.find(sessionId); found != logFiles_.end()) candidate = found->second;
  }
  std::error_code error;
  if (candidate && fs::exists(*candidate, error)) return candidate;
  std::vector<fs::path> groups;
  for (fs::directory_iterator it(options_.paths.sessionsDirectory(), error), end; !error && it != end; it.increment(error)) {
    if (!it->path().filename().string().starts_with(".")) groups.push_back(it->path());
  }
  for (const auto& group : groups) {
    if (auto log = DshSessionFiles::scanDirectory(group / sessionId)) {
      logFiles_[sessionId] = *log;
      return log;
    }
  }
  for (const auto& group : groups) {
    std::error_code listing;
    for (fs::directory_iterator it(group, listing), end; !listing && it != end; it.increment(listing)) {
      const auto name = it->path().filename().string();
      if (name.find('~') == std::string::npos || DshSessionFiles::unescapeName(name) != sessionId) continue;
      if (auto log = DshSessionFiles::scanDirectory(it->path())) {
        logFiles_[sessionId] = *log;
        return log;
      }
    }
  }
  return std::nullopt;
}

Awaitable<kit::TranscriptPage> DshConnector::readMessagesOnStrand(std::string taskId, int limit) {
  const auto sessionId = nativeSessionID(taskId);
  if (co_await acp_->isSessionLoaded(taskId)) {
    if (auto page = co_await acp_->liveMessages(taskId, limit)) co_return *page;
  }
  if (const auto file = sessionLogFile(sessionId)) {
    const auto installation = options_.installation();
    DshTranscriptDecoder decoder{installation ? installation->node : std::nullopt, options_.transcriptRunner};
    std::exception_ptr failure;
    try {
      const auto log = co_await decoder.readLog(*file, logTailBytes);
      auto result = DshTranscriptParser::messages(log.events, limit, log.truncated);
      co_return kit::TranscriptPage{std::move(result.entries), result.hasMore};
    } catch (...) {
      failure = std::current_exception();
    }
    if (!web_) std::rethrow_exception(failure);
  }
  if (!web_) throw ConnectorError("没找到这个 DeepSeek Harness 会话的记录");
  const auto link = *web_;
  std::exception_ptr failure;
  try {
    const auto page = co_await link.client->latestPage(sessionId, webPageSize(limit));
    auto result = DshTranscriptParser::messages(page.records, limit, page.hasMore);
    co_return kit::TranscriptPage{std::move(result.entries), result.hasMore};
  } catch (...) {
    failure = std::current_exception();
  }
  std::rethrow_exception(connectorError(failure));
}

}  // namespace mobrel::connectors::dsh
