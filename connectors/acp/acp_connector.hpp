// One ACP agent driven for the phone: the agent as a child process speaking line-delimited
// JSON-RPC on its standard input and output, and sessions of the same agent that the user
// runs at the computer and that connect back over reverse links. Its sessions are tasks
// ("acp:<agent id>:<session id>", or "<source>:<session id>" for a built-in identity) in the
// task store.
//
// An actor: every public operation runs on the connector's strand and resumes the caller on
// the caller's own executor. Operations interleave at every await (the agent, the task store
// callbacks, the owner's callbacks), so each one re-checks what may have changed after a wait:
// the session's link owner, the process generation, the id of the turn being ended.
//
// The agent process is started on demand (one start shared by concurrent callers), stopped
// after `idleTimeout` without activity, and always stopped by its process group, so that the
// native child of an npm wrapper ends with it; nothing is left running after stop, crash or
// shutdown. A permission request of the agent is never answered without the phone.
//
// Every session the agent opens runs the agent-tools MCP server given to it, for as long as
// the session stays open. On an agent that can close sessions and load or resume them again,
// a session whose turn has ended
// and that waits for nothing is closed after `idleCloseDelay`; the next follow-up reopens it
// (load or resume) as it would after a restart of the agent.
//
// Phone commands fail with kit::ConnectorError (or AcpConnectorError) for what the phone
// should read; the agent's JSON-RPC errors pass through diagnoseFailure first.
#pragma once

#include "MobrelConnectorKit/agents/agent_tools_injection.hpp"
#include "MobrelConnectorKit/dispatch/connector.hpp"
#include "MobrelConnectorKit/dispatch/message_reader.hpp"
#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/async_event.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/runtime/one_shot_continuation.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "MobrelConnectorKit/store/directory_probe.hpp"
#include "MobrelProtocol/agent_info.hpp"
#include "MobrelProtocol/task_record.hpp"
#include "connectors/acp/acp_client.hpp"
#include "connectors/acp/acp_messages.hpp"
#include "connectors/acp/acp_session_archive.hpp"
#include "connectors/acp/acp_session_state.hpp"
#include "connectors/acp/opencode_session_reader.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mobrel::kit {
class JSONRPCPeer;
class JSONRPCError;
struct JSONRPCNotification;
class TaskStore;
class TaskContextRegistry;
}  // namespace mobrel::kit

namespace mobrel::connectors::codex {
class CodexProcessHandle;
class CodexProcessLauncher;
}  // namespace mobrel::connectors::codex

namespace mobrel::connectors::acp {

// An ACP agent the host can run.
struct AcpAgentSpec {
  enum class Origin { builtin, manifest, registry };
  std::string id;
  std::string name;
  std::optional<std::string> executable;  // absent: only reverse links can drive it
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;
  Origin origin = Origin::manifest;
  bool defaultEnabled = true;
  bool operator==(const AcpAgentSpec&) const = default;
};

struct AcpLaunchRequest {
  std::string executable;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;  // the child's whole environment
  std::string workingDirectory;
  bool operator==(const AcpLaunchRequest&) const = default;
};

// A link id: the hub's UUID text of one reverse-link connection.
using LinkID = std::string;

class AcpConnector final : public std::enable_shared_from_this<AcpConnector> {
 public:
  using Status = protocol::ConnectorInfo::Status;
  using Launcher = std::function<std::shared_ptr<codex::CodexProcessLauncher>(const AcpLaunchRequest&)>;
  using HealthCallback = std::function<kit::Awaitable<void>(std::string agentId, Status status,
                                                            std::optional<std::string> message, bool conclusive)>;
  using TasksChangedCallback = std::function<kit::Awaitable<void>()>;
  using ToolsProvider = std::function<std::optional<kit::AgentToolsConfiguration>()>;

  static constexpr int listPageLimit = 5;
  static constexpr std::size_t transcriptLimit = 100;
  static constexpr std::size_t maxLinkSessions = 50;
  // How long a terminated agent gets before its process group is killed.
  static constexpr std::chrono::seconds terminateGrace{3};
  // How long an open session waits for nothing before it is closed in the agent.
  static constexpr std::chrono::seconds idleCloseDelay{30};

  struct Options {
    AcpAgentSpec spec;
    std::optional<AcpTaskIdentity> identity;  // default: acp with the agent's id
    std::shared_ptr<kit::TaskStore> store;
    Launcher launcher;  // default: defaultLauncher
    ToolsProvider tools;
    std::shared_ptr<kit::TaskContextRegistry> registry;
    std::shared_ptr<AcpSessionArchive> archive;
    std::optional<OpenCodeSessionReader> openCodeReader;
    std::optional<kit::DirectoryProbe> directoryProbe;
    std::string clientVersion = "0";
    std::chrono::duration<double> idleTimeout = std::chrono::seconds(600);
    std::chrono::duration<double> initializeTimeout = AcpClient::defaultInitializeTimeout;
    kit::Clock::Duration closeDelay = idleCloseDelay;
    std::shared_ptr<kit::Clock> clock;
    HealthCallback onHealth;
    TasksChangedCallback onTasksChanged;
    kit::Executor executor;
  };

  struct Running {
    std::shared_ptr<codex::CodexProcessHandle> handle;
    AcpClient client;
    AcpCapabilities capabilities;
    std::int64_t generation = 0;
  };

  struct ReverseLink {
    std::shared_ptr<kit::JSONRPCPeer> peer;
    AcpHello::Capabilities capabilities;
    std::function<void()> close;
  };

  static std::shared_ptr<AcpConnector> create(Options options);
  ~AcpConnector();
  AcpConnector(const AcpConnector&) = delete;
  AcpConnector& operator=(const AcpConnector&) = delete;

  // The child process of a request: the executable with its arguments, the given environment
  // and working directory, standard error captured, terminated by its process group.
  static std::shared_ptr<codex::CodexProcessLauncher> defaultLauncher(const AcpLaunchRequest& request);

  const std::string& id() const noexcept { return id_; }
  const AcpTaskIdentity& identity() const noexcept { return identity_; }

  // ---- process life ----
  kit::Awaitable<bool> isRunning();
  kit::Awaitable<bool> sessionListReady();
  kit::Awaitable<AcpAgentSpec> spec();
  kit::Awaitable<void> updateSpec(AcpAgentSpec spec);
  kit::Awaitable<void> stop();
  kit::Awaitable<void> stopProcess();
  kit::Awaitable<void> shutdown();
  // The running process's pid (tests and diagnostics); nullopt without one.
  kit::Awaitable<std::optional<int>> processId();

  // ---- phone commands ----
  kit::Awaitable<kit::ConnectorOutcome> startTask(std::string projectPath, std::string prompt, kit::LocalImages images);
  kit::Awaitable<kit::ConnectorOutcome> followUp(std::string taskId, std::string prompt, kit::LocalImages images);
  kit::Awaitable<kit::ConnectorOutcome> approve(std::string taskId, std::string requestId,
                                                protocol::CommandApprove::Decision decision);
  kit::Awaitable<kit::ConnectorOutcome> approveWithAnswers(std::string taskId, std::string requestId,
                                                           protocol::CommandApprove::Decision decision,
                                                           std::optional<kit::ApprovalAnswers> answers);
  kit::Awaitable<kit::ConnectorOutcome> interrupt(std::string taskId);
  kit::Awaitable<kit::TranscriptPage> readMessages(std::string taskId, int limit);
  kit::Awaitable<std::optional<kit::TranscriptPage>> liveMessages(std::string taskId, int limit);

  // ---- lists ----
  kit::Awaitable<std::vector<protocol::TaskRecord>> taskRecords();
  kit::Awaitable<void> refreshLocalTasks();
  kit::Awaitable<void> refreshSessionList();
  kit::Awaitable<bool> isSessionLoaded(std::string taskId);
  kit::Awaitable<bool> isSessionBusy(std::string taskId);
  kit::Awaitable<bool> applySessionList(std::set<std::string> reported, kit::Clock::WallTime coverageStart,
                                        kit::Clock::WallTime now);
  kit::Awaitable<void> markSeenInSource(std::set<std::string> ids);
  kit::Awaitable<std::map<std::string, kit::Clock::WallTime>> knownSessionTimes();

  // ---- agent messages (the process peer and the hub's links) ----
  // `text` is the request's message as the agent wrote it, which a permission request is read
  // from (empty for a request made in memory: its params' own text is read).
  kit::Awaitable<JSONValue> handleAgentRequest(std::string method, JSONValue params, std::optional<LinkID> link,
                                               std::string text = {});
  // `text`: the notification's line (empty for one made in memory), which a tool call's input
  // is read from.
  kit::Awaitable<void> handleAgentNotification(std::string method, JSONValue params, std::optional<LinkID> link,
                                               std::string text = {});
  // A request of a link whose line cannot be read (kit::RawJSON names `why`): a permission
  // request of a session the link drives says on its task why it was declined, as one of the
  // own process does. Its answer is unreadableRequestAnswer.
  kit::Awaitable<void> noteUnreadableLinkRequest(std::string method, std::string text, std::string why, LinkID link);
  // The answer to an agent's request whose line cannot be read: a permission request is
  // declined as one that cannot be read at all, anything else is not served.
  static kit::JSONRPCError unreadableRequestAnswer(const std::string& method);
  // A run of the notifications of the process of `generation` in one visit to the strand, in
  // order; those after its peer closed are dropped, as the peer drops lines after its close,
  // and so are those after the process was terminated (its pipe may deliver for a while).
  kit::Awaitable<void> handleAgentNotifications(std::vector<kit::JSONRPCNotification> notifications,
                                                std::weak_ptr<kit::JSONRPCPeer> peer, std::int64_t generation);

  // ---- reverse links ----
  kit::Awaitable<void> attachReverseLink(LinkID link, std::shared_ptr<kit::JSONRPCPeer> peer,
                                         AcpHello::Capabilities capabilities, std::function<void()> close);
  kit::Awaitable<bool> detachReverseLink(LinkID link);

  // ---- inspection (tests) ----
  kit::Awaitable<std::optional<AcpSessionState>> session(std::string sessionId);
  // Whether the session counts as one a reverse link created from the phone.
  kit::Awaitable<bool> isLinkCreated(std::string sessionId);
  // Sessions whose idle close is scheduled or under way.
  kit::Awaitable<std::size_t> pendingCloseCount();

 private:
  struct Turn {
    std::uint64_t id = 0;
    std::int64_t generation = 0;
  };
  struct TakenOverByReverse {};

  explicit AcpConnector(Options options);
  template <class Body>
  auto run(Body body) -> decltype(body());

  // Everything below runs on strand_.
  std::string nowText() const;
  // The same text, kept until the clock reaches the next second: good until the next call.
  const std::string& nowStamp() const;
  kit::Clock::WallTime now() const;
  kit::Awaitable<void> report(Status status, std::optional<std::string> message, bool conclusive);
  kit::Awaitable<void> reportOkIfDegraded();
  kit::Awaitable<void> tasksChanged();
  void publish(const protocol::TaskRecord& record);
  void openBracket();
  void closeBracket(const std::optional<std::string>& preparingSession = std::nullopt);

  // process (acp_connector_process.cpp)
  kit::Awaitable<Running> ensureRunning(std::optional<std::string> missingCommandMessage = std::nullopt);
  kit::Awaitable<Running> launchAgent(AcpLaunchRequest request, std::int64_t generation);
  kit::Awaitable<kit::ConnectorError> reportLaunchFailure(std::string message, std::int64_t generation, bool conclusive);
  kit::Awaitable<void> handleProcessExit(std::int64_t generation, std::int32_t status, std::optional<std::string> reason);
  // Ends the running process (its whole group, killed after terminateGrace); returns its
  // handle, so that a stop can wait for the end, or nullptr when none ran.
  std::shared_ptr<codex::CodexProcessHandle> terminateProcess();
  void failPendingPermissions();
  // Answers `cancelled` to the waiting requests of sessions no link owns.
  void cancelProcessWaiters();
  void scheduleIdleStop();
  kit::Awaitable<void> stopIfIdle();
  kit::Awaitable<void> stopOnStrand();
  kit::Awaitable<void> stopProcessOnStrand();
  void refreshLiveOwnership(const std::string& taskId, const std::string& sessionId);
  void recheckLiveOwnership(const std::string& taskId, const std::string& sessionId);
  AcpLaunchRequest launchRequest() const;

  // turns (acp_connector_turns.cpp)
  kit::Awaitable<kit::ConnectorOutcome> startTaskOnStrand(std::string projectPath, std::string prompt, kit::LocalImages images);
  kit::Awaitable<kit::ConnectorOutcome> followUpOnStrand(std::string taskId, std::string prompt, kit::LocalImages images);
  kit::Awaitable<std::optional<kit::ConnectorOutcome>> runTurn(std::string sessionId, AcpSessionState state,
                                                               std::string taskId, std::string prompt,
                                                               std::vector<AcpImage> images, Running running);
  kit::Awaitable<void> finishTurn(std::string sessionId, std::uint64_t turnId, std::optional<AcpStopReason> reason,
                                  std::optional<std::string> errorText);
  kit::Awaitable<void> endTurnAsInterrupted(std::string sessionId);
  void trimTranscripts(const std::string& keep);

  // requests and permissions (acp_connector_requests.cpp)
  // A request or notification of the own process of `generation`. Once that process was
  // terminated its updates are dropped and its permission requests answered `cancelled`:
  // they belong to no turn the phone still drives.
  kit::Awaitable<JSONValue> handleProcessRequest(std::string method, JSONValue params, std::int64_t generation,
                                                 std::string text);
  kit::Awaitable<void> handleProcessNotification(std::string method, JSONValue params, std::int64_t generation);
  // A permission request of the own process whose line cannot be read (kit::RawJSON names
  // `why`): it is answered with an error all the same, and the task its session can be read
  // for says why it was declined.
  kit::Awaitable<void> noteUnreadableProcessRequest(std::string method, std::string text, std::string why,
                                                    std::int64_t generation);
  // Both: only a session the request's sender drives (a link its own, the process a turn the
  // phone drives) gets the note, as a readable request would be asked only there.
  void noteUnreadableRequestOnStrand(const std::string& method, const std::string& text, const std::string& why,
                                     const std::optional<LinkID>& link);
  kit::Awaitable<JSONValue> handleAgentRequestOnStrand(std::string method, JSONValue params, std::optional<LinkID> link,
                                                       std::string text);
  std::optional<AcpPermissionRequest> readPermissionRequest(const JSONValue& params, const std::string& text) const;
  kit::Awaitable<AcpPermissionOutcome> awaitPermissionOutcome(AcpPermissionRequest request);
  kit::Awaitable<void> handleAgentNotificationOnStrand(std::string method, JSONValue params, std::optional<LinkID> link,
                                                       std::string text = {});
  kit::Awaitable<kit::ConnectorOutcome> approveOnStrand(std::string taskId, std::string requestId,
                                                        protocol::CommandApprove::Decision decision,
                                                        std::optional<kit::ApprovalAnswers> answers);
  kit::Awaitable<kit::ConnectorOutcome> interruptOnStrand(std::string taskId);

  // sessions and transcripts (acp_connector_sessions.cpp)
  kit::Awaitable<AcpSessionState> requireSession(std::string sessionId, std::string taskId);
  kit::Awaitable<void> prepareSession(std::string sessionId, std::string taskId, Running running, bool needsHistory);
  kit::Awaitable<void> loadSession(std::string sessionId, std::string taskId, Running running);
  kit::Awaitable<void> resumeSession(std::string sessionId, std::string taskId, Running running);
  kit::Awaitable<kit::TranscriptPage> readMessagesOnStrand(std::string taskId, int limit);
  std::optional<kit::TranscriptPage> liveMessagesOnStrand(const std::string& taskId, int limit) const;
  // Closing idle sessions. A session is idle when it is open in the process, the agent can
  // close sessions, and nothing of it is under way: no turn, no waiting permission request,
  // no preparation, no reverse link, no close.
  bool isIdleOpen(const std::string& sessionId) const;
  // (Re)starts the session's close timer when it is idle.
  void scheduleClose(const std::string& sessionId);
  void cancelClose(const std::string& sessionId);
  void cancelAllCloses();
  kit::Awaitable<void> closeIfIdle(std::string sessionId, std::uint64_t serial);
  // Waits for a close of the session that is under way, so that a reopening cannot overtake it.
  kit::Awaitable<void> awaitClose(const std::string& sessionId);
  // Open, or closed here for idleness with its state as it was: what the phone sees of it
  // (reads, lists, control) is what it saw while the session was open.
  bool isHeld(const std::string& sessionId) const;
  kit::Awaitable<std::vector<AcpMcpServer>> mcpServersFor(std::optional<kit::AgentToolsInjection>& injection,
                                                          std::optional<std::string> taskId);

  // lists (acp_connector_lists.cpp)
  kit::Awaitable<std::vector<protocol::TaskRecord>> taskRecordsOnStrand();
  kit::Awaitable<void> refreshLocalTasksOnStrand();
  kit::Awaitable<void> refreshSessionListOnStrand();
  kit::Awaitable<bool> applySessionListOnStrand(std::set<std::string> reported, kit::Clock::WallTime coverageStart,
                                                kit::Clock::WallTime now);
  std::map<std::string, kit::Clock::WallTime> knownSessionTimesOnStrand() const;
  bool isSessionInUse(const std::string& sessionId) const;
  bool isCoveredByLocalScan(const protocol::TaskRecord& record) const;
  bool isControllable(const std::string& sessionId, bool fallback) const;
  protocol::TaskRecord taskRecord(const AcpSessionInfo& info) const;
  std::string sessionIDOrThrow(const std::string& taskId) const;
  kit::Awaitable<std::exception_ptr> diagnoseFailure(std::exception_ptr error);

  // reverse links (acp_connector_links.cpp)
  kit::Awaitable<void> handleLinkNotification(std::string method, JSONValue params, LinkID link);
  kit::Awaitable<void> claimSession(std::string sessionId, JSONValue params, LinkID link);
  bool applyLinkTurn(const std::string& sessionId, const JSONValue& params, const LinkID& link);
  kit::Awaitable<void> publishSession(std::string sessionId);
  std::size_t linkSessionCount(const LinkID& link) const;
  kit::Awaitable<bool> detachReverseLinkOnStrand(LinkID link);
  kit::Awaitable<kit::ConnectorOutcome> startTaskOverLink(std::string projectPath, std::string prompt, kit::LocalImages images);
  kit::Awaitable<kit::ConnectorOutcome> promptOverLink(std::string sessionId, std::string taskId, std::string prompt,
                                                       kit::LocalImages images);
  kit::Awaitable<kit::ConnectorOutcome> cancelOverLink(std::string sessionId, std::string taskId);
  void runLinkPrompt(std::shared_ptr<kit::JSONRPCPeer> peer, std::string sessionId, std::string prompt, std::uint64_t turnId);
  kit::Awaitable<void> finishLinkTurn(std::string sessionId, std::uint64_t turnId, std::optional<AcpStopReason> reason,
                                      std::optional<std::string> errorText);

  using Waiter = std::shared_ptr<kit::OneShotContinuation<AcpPermissionOutcome>>;
  // Removes the session's waiting request and resumes it with `outcome`; nothing without one.
  void resumeWaiter(const std::string& sessionId, AcpPermissionOutcome outcome);
  // An interrupt's end of a waiting request: the task leaves waitingApproval (published)
  // before the agent hears `cancelled`.
  void cancelWaitingRequest(const std::string& sessionId);

  // Fixed at construction.
  const std::string id_;
  const AcpTaskIdentity identity_;
  const std::shared_ptr<kit::TaskStore> store_;
  const ToolsProvider tools_;
  const std::shared_ptr<kit::TaskContextRegistry> registry_;
  const std::shared_ptr<AcpSessionArchive> archive_;
  const std::optional<OpenCodeSessionReader> openCodeReader_;
  const std::optional<kit::DirectoryProbe> directoryProbe_;
  const std::shared_ptr<kit::Clock> clock_;
  const HealthCallback onHealth_;
  const TasksChangedCallback onTasksChanged_;
  const Launcher launcher_;
  const std::string clientVersion_;
  const std::chrono::duration<double> idleTimeout_;
  const std::chrono::duration<double> initializeTimeout_;
  const kit::Clock::Duration closeDelay_;
  const kit::Executor executor_;
  kit::Strand strand_;
  const std::string liveOwnerToken_;

  // Strand state.
  AcpAgentSpec spec_;
  std::vector<protocol::TaskRecord> localTasks_;
  bool localBaselined_ = false;
  std::optional<kit::Clock::WallTime> localCoverageStart_;
  std::optional<Running> running_;
  std::optional<kit::SpawnedTask<Running>> starting_;
  // The process of the launch in flight, until it answers initialize or fails: a stop ends it too.
  std::shared_ptr<codex::CodexProcessHandle> launching_;
  std::uint64_t startingTag_ = 0;
  std::int64_t generation_ = 0;
  std::set<std::int64_t> exitedEarly_;
  std::optional<AcpCapabilities> knownCapabilities_;
  std::optional<Status> reportedHealth_;
  bool isShutDown_ = false;
  std::map<std::string, AcpSessionState> sessions_;
  std::set<std::string> loaded_;
  std::map<std::string, Turn> turns_;
  std::set<std::string> cancelledTurns_;
  std::set<std::string> preparing_;
  std::map<std::string, std::pair<std::uint64_t, kit::SpawnedTask<void>>> loads_;
  std::map<std::string, AcpSessionState> replays_;
  // The last second the time text was made for, and that text.
  mutable std::optional<std::chrono::system_clock::time_point> stampSecond_;
  mutable std::string stampText_;
  int activeCommands_ = 0;
  int activeListRefreshes_ = 0;
  kit::Clock::SteadyTime lastCommandActivity_{};
  std::map<std::string, Waiter> waiters_;
  std::map<std::string, std::string> resolvedElsewhere_;
  std::map<std::string, AcpSessionInfo> listed_;
  bool listedOnce_ = false;
  std::set<std::string> seenInSource_;
  std::optional<kit::SpawnedTask<void>> idleTask_;
  std::map<LinkID, ReverseLink> links_;
  std::map<std::string, LinkID> reverseOwner_;
  std::map<std::string, std::uint64_t> reverseTurns_;
  // Phone-started sessions that a link created; only these may a link claim among the
  // phone's own sessions. An entry goes with its session's state.
  std::set<std::string> linkCreated_;
  struct CloseTimer {
    std::uint64_t serial = 0;
    kit::SpawnedTask<void> task;
  };
  std::map<std::string, CloseTimer> closeTimers_;
  // Sessions whose `session/close` is in flight; set once it has been answered.
  std::map<std::string, kit::AsyncEvent> closing_;
  // Sessions closed for idleness in the current process; cleared with `loaded_`.
  std::set<std::string> idleClosed_;
  std::uint64_t nextId_ = 1;
};

}  // namespace mobrel::connectors::acp
