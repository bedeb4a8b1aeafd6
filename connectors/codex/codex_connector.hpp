// The Codex connector: Codex threads as phone tasks ("codex:<thread id>").
//
// It drives one CodexAppServer (a private `codex app-server` child, or the desktop app's
// app-server through the desktop bridge when built with `sharedDesktop`), keeps every
// thread it knows as a LiveThread, publishes each as a TaskRecord through the task store,
// holds the store's live ownership of the threads whose turns it drives, shows Codex's
// approval requests and questions as pending requests (or answers them at once in
// auto-approve projects), and keeps the phone's model list.
//
// An actor: every public operation runs on the connector's strand and resumes the caller on
// the caller's own executor. Operations interleave at every await (app-server calls, the
// task-context registry), so each step re-reads the thread it changes. The event loop
// applies the app-server's events one at a time, in arrival order. The status observer is
// called on the strand; it must be quick and must not call back into the connector.
//
// Phone commands fail with kit::ConnectorError (message only) for the connector's own
// refusals; errors of the app-server client (CodexAppServerError) pass through unchanged.
//
// Beyond the bare protocol:
// - An automatic approval whose reply cannot be sent is shown on the phone as a pending
//   request instead of vanishing, so the turn cannot hang unseen.
// - In an auto-approve project a permission request is granted at once only when everything
//   it asks for lies inside the thread's project (canonical containment, no network);
//   anything wider waits for the phone.
// - A thread of the private app-server whose turn has ended and that waits for nothing is
//   unloaded after `idleUnloadDelay` ("thread/unsubscribe"; Codex then closes it, and the
//   `mobrel` MCP server it started for the task ends with it). Left loaded, every task would
//   keep its MCP server process until the app-server exits. The next follow-up resumes it.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/agents/agent_tools_injection.hpp"
#include "MobrelConnectorKit/runtime/async_event.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/dispatch/connector.hpp"
#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "MobrelProtocol/agent_info.hpp"
#include "MobrelProtocol/task_record.hpp"
#include "connectors/codex/codex_app_server.hpp"
#include "connectors/codex/codex_app_server_event.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
}

namespace mobrel::kit {
class TaskStore;
class TaskContextRegistry;
}  // namespace mobrel::kit

namespace mobrel::connectors::codex {

// The decision values of the app-server protocol.
enum class CodexApprovalDecision { accept, acceptForSession, decline, cancel };
std::string_view toRawValue(CodexApprovalDecision decision) noexcept;
std::optional<CodexApprovalDecision> codexApprovalDecisionFromRaw(std::string_view raw) noexcept;
// "session" for acceptForSession, "turn" for every other decision.
std::string_view approvalScope(CodexApprovalDecision decision) noexcept;

// The connector's record of one Codex thread.
struct LiveThread {
  std::string threadId;
  std::string projectPath;
  std::string projectName;
  std::string title;
  protocol::TaskStatus status = protocol::TaskStatus::running;
  std::optional<std::string> lastMessage;
  std::optional<protocol::PendingRequest> pendingRequest;
  protocol::TaskOrigin origin = protocol::TaskOrigin::watch;
  kit::Clock::WallTime startedAt;
  kit::Clock::WallTime updatedAt;
  std::optional<std::string> pendingKey;
  // The sub-agent thread whose request the task shows (none: the thread's own request).
  std::optional<std::string> pendingFrom;
  // What the thread said of itself while the request was shown (its turn may end meanwhile):
  // the status once the request goes.
  std::optional<protocol::TaskStatus> statusBehindRequest;
  std::optional<std::string> currentTurnId;
  std::optional<std::int64_t> loadedGeneration;
  bool owned = false;
  bool hasFinalAnswer = false;
  std::optional<protocol::FailureDiagnosis> diagnosis;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  bool phoneTurn = false;
  // Its turn died with the app-server process. The thread stays failed, whatever the resumed
  // thread's status says, until the connector drives it again; meanwhile it keeps the store's
  // live ownership, since Codex's own history still shows the dead turn in progress.
  bool turnLost = false;

  bool operator==(const LiveThread&) const = default;
};

class CodexConnector final : public kit::TaskConnector, public std::enable_shared_from_this<CodexConnector> {
 public:
  // The app-server's state as the user sees it.
  struct Status {
    struct Phase {
      enum class Case { restarting, stopped, starting, ready };
      Case value = Case::stopped;
      double after = 0;  // seconds until the next start, for `restarting`

      static Phase restarting(double seconds) { return {Case::restarting, seconds}; }
      static Phase stopped() { return {Case::stopped, 0}; }
      static Phase starting() { return {Case::starting, 0}; }
      static Phase ready() { return {Case::ready, 0}; }
      bool operator==(const Phase& other) const noexcept {
        return value == other.value && (value != Case::restarting || after == other.after);
      }
    };

    Phase phase;
    std::int64_t generation = 0;
    std::int64_t liveTaskCount = 0;
    std::optional<std::string> detail;

    // The one-line text ("app-server：运行中", ...).
    std::string text() const;
    bool operator==(const Status&) const = default;
  };

  using StatusObserver = std::function<void(const Status&)>;
  using ToolsProvider = std::function<std::optional<kit::AgentToolsConfiguration>()>;

  static constexpr std::size_t maxTitleLength = 80;
  static constexpr std::size_t maxTrackedThreads = 256;
  // Sub-agent threads remembered (the oldest go first), and how far a chain of sub-agents of
  // sub-agents is followed up to the task that started it.
  static constexpr std::size_t maxSubAgents = 1024;
  static constexpr std::size_t maxSubAgentDepth = 8;
  static constexpr std::size_t maxExitDetailLength = 120;
  static constexpr std::size_t maxLastMessageLength = 500;
  static constexpr std::size_t maxDetailLength = 4000;
  static constexpr std::int64_t unimplementedRequestCode = -32601;
  static constexpr std::int64_t modelListLimit = 50;
  // How long a thread of the private app-server stays loaded once its turn has ended and it
  // waits for nothing: a follow-up within it goes straight to its turn.
  static constexpr std::chrono::seconds idleUnloadDelay{30};
  // How long a resume refused because the app-server is closing the thread waits for the
  // close before it tries again (the close itself took about 2 s on Codex 0.177.3).
  static constexpr std::chrono::seconds closeWait{30};

  struct Options {
    std::shared_ptr<CodexAppServer> server;
    std::shared_ptr<kit::TaskStore> store;
    std::shared_ptr<kit::Clock> clock;  // every timestamp the connector writes
    StatusObserver statusObserver;
    ToolsProvider tools;  // asked afresh for every thread start or resume
    std::shared_ptr<kit::TaskContextRegistry> registry;
    bool sharedDesktop = false;
    kit::Executor executor;
    // Measured on `clock`.
    kit::Clock::Duration unloadDelay = idleUnloadDelay;
  };

  // Starts nothing.
  static std::shared_ptr<CodexConnector> create(Options options);
  ~CodexConnector() override;
  CodexConnector(const CodexConnector&) = delete;
  CodexConnector& operator=(const CodexConnector&) = delete;

  // ---- life ----
  // Subscribes to the app-server's events and activates it; nothing while the loop runs.
  kit::Awaitable<void> start();
  // Stops the loop and the app-server, releases and forgets every thread.
  kit::Awaitable<void> stop();
  kit::Awaitable<Status> status();
  // False while a command runs or a thread is owned; else marks a hand-off under way.
  kit::Awaitable<bool> beginDesktopHandoff();
  kit::Awaitable<void> cancelDesktopHandoff();

  // ---- inspection ----
  kit::Awaitable<std::vector<std::string>> order();
  kit::Awaitable<std::optional<std::string>> currentTurnId(std::string threadId);
  kit::Awaitable<bool> isLoaded(std::string threadId);
  kit::Awaitable<std::optional<LiveThread>> liveThread(std::string threadId);
  kit::Awaitable<std::size_t> messageBufferCount();
  // Threads whose unload is scheduled or under way.
  kit::Awaitable<std::size_t> pendingUnloadCount();
  const std::shared_ptr<CodexAppServer>& server() const noexcept { return server_; }

  // ---- TaskConnector ----
  protocol::ConnectorKind kind() const override { return protocol::ConnectorKind::codex; }
  bool runsAgentLocally() const override { return !sharedDesktop_; }
  kit::Awaitable<kit::ConnectorOutcome> startTask(std::string projectPath, std::string prompt,
                                                  kit::LocalImages images) override;
  kit::Awaitable<kit::ConnectorOutcome> startTaskWithModel(std::string projectPath, std::string prompt,
                                                           kit::LocalImages images,
                                                           kit::ModelSelection selection) override;
  kit::Awaitable<kit::ConnectorOutcome> followUp(std::string taskId, std::string prompt,
                                                 kit::LocalImages images) override;
  kit::Awaitable<kit::ConnectorOutcome> followUpWithModel(std::string taskId, std::string prompt,
                                                          kit::LocalImages images,
                                                          kit::ModelSelection selection) override;
  kit::Awaitable<kit::ConnectorOutcome> approve(std::string taskId, std::string requestId,
                                                protocol::CommandApprove::Decision decision) override;
  kit::Awaitable<kit::ConnectorOutcome> approveWithAnswers(std::string taskId, std::string requestId,
                                                           protocol::CommandApprove::Decision decision,
                                                           std::optional<kit::ApprovalAnswers> answers) override;
  kit::Awaitable<kit::ConnectorOutcome> interrupt(std::string taskId) override;
  kit::Awaitable<void> deleteTask(std::string taskId) override;
  kit::Awaitable<void> didMergeWorktree(std::string taskId) override;

  // ---- the pure translation layer (safe from any thread) ----
  // "codex:<id>" or a bare id without a colon gives the thread id; anything else throws
  // ConnectorError "不是 Codex 的任务 id：<task id>".
  static std::string nativeThreadId(std::string_view taskId);
  static protocol::TaskRecord taskRecord(const LiveThread& thread, const std::string& agentId = "");
  static void applyStoredRecord(const std::optional<protocol::TaskRecord>& record, LiveThread& thread);
  static JSONValue threadParams(const std::string& value, const std::optional<kit::AgentToolsInjection>& injection,
                                std::string_view key);
  static JSONValue turnStartParams(const std::string& threadId, const std::string& prompt,
                                   const kit::LocalImages& images, const std::optional<std::string>& model,
                                   const std::optional<std::string>& effort);
  static std::optional<JSONValue> decisionParams(const CodexServerRequest& request, CodexApprovalDecision decision);
  static JSONValue grantedPermissions(const JSONValue* permissions);
  static std::optional<JSONValue> declineParams(const CodexServerRequest& request);
  static std::optional<JSONValue> answersParams(const kit::ApprovalAnswers& answers, const CodexServerRequest& request);
  // A permission request's grants as the phone shows them, one line each.
  static std::vector<std::string> permissionLines(const JSONValue* permissions);
  static std::optional<protocol::FailureDiagnosis> failureDiagnosis(const std::optional<std::string>& code);
  static std::optional<std::string> exitDetail(std::int32_t status, const std::optional<std::string>& reason);
  // What a task whose turn died with the app-server shows: that the process exited, and how.
  static std::string lostTurnText(const CodexProcessExit& exit);
  // Why an approval cannot be put to the phone whole (what decides its allow, such as a
  // command, the paths of a file change or a tool call's arguments, does not fit the detail,
  // or is not known), or nothing when it can.
  // `subAgent` names the sub-agent that asks, when the request is a sub-agent's shown on its
  // parent's task: its line ("子 agent：<name>") leads the detail.
  static std::optional<std::string> unshownReason(const CodexServerRequest& request,
                                                  const std::optional<std::string>& subAgent = std::nullopt);
  static protocol::PendingRequest makePendingRequest(const CodexServerRequest& request,
                                                     protocol::PendingRequest::Kind kind,
                                                     const std::optional<std::string>& subAgent = std::nullopt);
  static std::string subAgentLine(const std::string& name);
  static std::optional<std::vector<protocol::PendingQuestion>> pendingQuestions(const JSONValue* questions);
  static std::optional<protocol::ModelOption> modelOption(const JSONValue& entry);
  // Whether everything a permission request asks for lies inside `projectPath`: no network,
  // only absolute file-system paths inside (or equal to) the project, after resolving links.
  static bool permissionsInsideProject(const JSONValue* permissions, const std::string& projectPath);

 private:
  explicit CodexConnector(Options options);

  // Everything below runs on strand_.
  kit::Awaitable<void> startOnStrand();
  kit::Awaitable<void> stopOnStrand();
  kit::Awaitable<void> handleEvent(CodexAppServerEvent event);
  kit::Awaitable<void> handleNotification(CodexNotification notification);
  kit::Awaitable<void> handleServerRequest(CodexServerRequest request);
  void endTurn(LiveThread& thread, const std::string& turnId);

  kit::Awaitable<kit::ConnectorOutcome> startTaskBody(std::string projectPath, std::string prompt,
                                                      kit::LocalImages images, kit::ModelSelection selection);
  kit::Awaitable<kit::ConnectorOutcome> followUpBody(std::string taskId, std::string prompt, kit::LocalImages images,
                                                     kit::ModelSelection selection);
  kit::Awaitable<kit::ConnectorOutcome> approveBody(std::string taskId, std::string requestId,
                                                    protocol::CommandApprove::Decision decision,
                                                    std::optional<kit::ApprovalAnswers> answers);
  kit::Awaitable<kit::ConnectorOutcome> interruptBody(std::string taskId);
  kit::Awaitable<void> deleteBody(std::string taskId);
  kit::Awaitable<void> archiveBody(std::string taskId);

  // Server requests, questions and auto-approval.
  kit::Awaitable<bool> autoApproveIfAllowed(const CodexServerRequest& request, const std::string& threadId);
  kit::Awaitable<void> declineServerRequest(const CodexServerRequest& request);
  kit::Awaitable<std::optional<CodexServerRequest>> pendingQuestionRequest(const std::string& threadId);
  kit::Awaitable<bool> answerQuestionsWithFollowUp(const CodexServerRequest& request, const std::string& text);
  kit::Awaitable<void> clearPendingRequest(const std::string& threadId, const std::string& key);
  static void dropShownRequest(LiveThread& thread);
  // Shows `request` on the task of `threadId` (`subAgent`: the name of the sub-agent that
  // asks), or answers it at once (auto-approve, or declined with the task's note when the
  // phone cannot show it); it waits behind a request the task already shows.
  kit::Awaitable<void> placeRequest(const std::string& threadId, const CodexServerRequest& request,
                                    std::optional<std::string> subAgent);
  // Shows the next waiting request of the task once it shows none.
  kit::Awaitable<void> showWaiting(const std::string& threadId);
  // Takes the requests of `fromThread` off the task of `threadId` (shown or waiting): its
  // turn is over, or Codex says the request is resolved (`key`, when only that one).
  kit::Awaitable<void> withdrawRequests(const std::string& threadId, const std::string& fromThread,
                                        const std::optional<std::string>& key);
  // A request no task can show: declined, and every task that may have asked says so.
  kit::Awaitable<void> declineUnplaced(const CodexServerRequest& request);

  // Sub-agents (Codex's multi-agent tools): their threads' requests are asked on the task of
  // the thread that started them.
  void noteSubAgents(const std::string& threadId, const CodexItem& item);
  // The tracked thread that a chain of sub-agents leads up to, from what is known.
  std::optional<std::string> subAgentTask(const std::string& threadId) const;
  // The same, asking Codex ("thread/read": its `parentThreadId` and `agentNickname`) about a
  // thread not looked at before.
  kit::Awaitable<std::optional<std::string>> lookUpSubAgentTask(const std::string& threadId);
  std::string subAgentName(const std::string& threadId) const;
  kit::Awaitable<void> handleSubAgentNotification(const std::string& threadId, const CodexNotification& notification);
  kit::Awaitable<void> resetAfterExit(const CodexProcessExit& exit);
  // Gives up the store's claim that a lost turn holds (the thread is forgotten or stopped).
  void dropLostTurnClaim(LiveThread& thread);
  void applyExit(std::optional<double> restartDelay, std::int32_t status, const std::optional<std::string>& reason);

  // Models.
  kit::Awaitable<void> refreshModels();
  void validateModelSelection(const std::optional<std::string>& model, const std::optional<std::string>& effort,
                              const std::optional<std::string>& threadId) const;
  void applyThreadModel(const JSONValue& snapshot, const std::string& threadId);

  // Live-thread bookkeeping and agent messages.
  void upsertLiveThread(const std::string& threadId, const std::string& projectPath, const std::string& title,
                        protocol::TaskOrigin origin);
  void pruneLiveThreads(const std::string& keep);
  kit::Awaitable<void> adoptThread(const std::string& threadId, const std::optional<JSONValue>& snapshot);
  kit::Awaitable<void> publishThread(const std::string& threadId);
  kit::Awaitable<void> claimThread(const std::string& threadId);
  // A command's claim, taken before its request, is given back when the app-server refused
  // the request (not on a time-out, after which the turn may be running after all), so a
  // refused follow-up or answer leaves the thread as free as it found it.
  struct ClaimBefore {
    bool owned = false;
    bool turnLost = false;
  };
  ClaimBefore claimState(const std::string& threadId);
  kit::Awaitable<void> giveBackClaim(const std::string& threadId, ClaimBefore before);
  static bool isRefusal(const std::exception_ptr& failure);
  // "thread/resume", and once more after the thread's close when the app-server refused it
  // because it was closing the thread (Codex 0.177: about 60 s after an unload).
  kit::Awaitable<JSONValue> resumeThread(const std::string& threadId, JSONValue params);
  static bool isClosingRefusal(const std::exception_ptr& failure);
  kit::Awaitable<void> releaseThread(const std::string& threadId, bool forget);
  void appendAgentMessageDelta(const std::string& threadId, const std::string& itemId, const std::string& delta);
  void completeAgentMessage(const std::string& threadId, const CodexItem& item);

  // Applies `change` to a copy of the thread and stores it back, bumping updatedAt only when
  // the phone's record changed. False when the thread is not tracked.
  bool update(const std::string& threadId, const std::function<void(LiveThread&)>& change);
  LiveThread* find(const std::string& threadId);
  void forgetThread(const std::string& threadId);

  // Unloading idle threads. A thread is idle when it is loaded and nothing of it is pending
  // (not owned, no turn, no request, no lost turn).
  static bool isIdle(const LiveThread& thread);
  // (Re)starts the thread's unload timer when it is idle on the private app-server.
  void scheduleUnload(const std::string& threadId);
  void cancelUnload(const std::string& threadId);
  kit::Awaitable<void> unloadIfIdle(std::string threadId, std::uint64_t serial);
  // Waits for an unload of the thread that is under way, so that its resume cannot overtake it.
  kit::Awaitable<void> awaitUnload(const std::string& threadId);

  // Status.
  void setStatus(Status next);
  std::int64_t ownedCount() const;
  void markStarting();
  void markStarted(std::int64_t generation);
  void markReady(std::int64_t generation);
  void markStopped();
  void refreshLiveTaskCount();

  // The command bracket: refuses during a hand-off, counts the command while it runs.
  class CommandScope;
  void checkHandoff() const;

  kit::Clock::WallTime now() const;
  static kit::ConnectorOutcome outcome(const std::string& threadId);
  static std::string taskIdOf(const std::string& threadId) { return "codex:" + threadId; }

  const std::shared_ptr<CodexAppServer> server_;
  const std::shared_ptr<kit::TaskStore> store_;
  const std::shared_ptr<kit::Clock> clock_;
  const StatusObserver statusObserver_;
  const ToolsProvider tools_;
  const std::shared_ptr<kit::TaskContextRegistry> registry_;
  const bool sharedDesktop_;
  const kit::Executor executor_;
  const kit::Clock::Duration unloadDelay_;
  kit::Strand strand_;
  std::shared_ptr<spdlog::logger> log_;

  std::map<std::string, LiveThread> threads_;
  std::vector<std::string> order_;
  std::map<std::string, std::map<std::string, std::string>> messageBuffers_;
  struct SubAgent {
    std::string parentThreadId;
    std::optional<std::string> nickname;
    bool lookedUp = false;  // "thread/read" asked (answered or not)
  };
  std::map<std::string, SubAgent> subAgents_;
  struct WaitingRequest {
    CodexServerRequest request;
    std::optional<std::string> subAgent;
  };
  // Requests behind the one a task shows, by task thread, in arrival order.
  std::map<std::string, std::deque<WaitingRequest>> waiting_;
  kit::SpawnedTask<void> eventLoop_;
  struct UnloadTimer {
    std::uint64_t serial = 0;
    kit::SpawnedTask<void> task;
  };
  std::map<std::string, UnloadTimer> unloadTimers_;
  std::uint64_t unloadSerial_ = 0;
  // Threads whose "thread/unsubscribe" is in flight; set once it has been answered.
  std::map<std::string, kit::AsyncEvent> unloading_;
  // Set on "thread/closed", for the threads a follow-up is resuming.
  std::map<std::string, kit::AsyncEvent> closeWaiters_;
  // Threads a follow-up is resuming, until its turn has started or failed.
  std::set<std::string> followUpResumes_;
  std::int64_t activeCommands_ = 0;
  bool handoffRequested_ = false;
  Status status_;
};

}  // namespace mobrel::connectors::codex
