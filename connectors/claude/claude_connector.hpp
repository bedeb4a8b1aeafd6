// The Claude Code connector: Claude Code sessions as phone tasks ("claude:<session id>").
//
// A phone turn runs `claude -p` with stream-JSON input and output as a child process of its
// own; its permission prompts come as control requests on its standard output and are
// answered on its standard input. A further phone message continues the session in a new
// process ("--resume=<id>"), or waits in the session's queue while a process of the session
// is starting or running. Sessions started at the computer reach the connector as Claude
// Code hook events (handleHookEvent). Every change of the session table is handed to the
// task store as a whole.
//
// An actor: every public operation runs on the connector's strand and resumes the caller on
// the caller's own executor; operations interleave at every await (process starts, the
// task-context registry), so each step re-reads the session it changes. Phone commands fail
// with kit::ConnectorError carrying the user-visible text.
//
// Beyond the bare protocol:
// - The session id of a task to continue must be a UUID; it reaches claude as one argv
//   element "--resume=<uuid>", checked before anything changes.
// - The task token reaches claude only through its environment and a 0600 MCP file.
// - A process that does not report its session id in time is terminated and reaped.
// - Resuming a session that the table does not hold runs in the folder its transcript names,
//   or is refused; never in the agent's own working directory.
// - A control request held under a key that is held already answers the older one (deny).
// - Removing sessions over the cap releases their holds and drops their queued turns.
#pragma once

#include "MobrelConnectorKit/agents/agent_tools_injection.hpp"
#include "MobrelConnectorKit/dispatch/connector.hpp"
#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/runtime/one_shot_continuation.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "MobrelConnectorKit/store/directory_probe.hpp"
#include "MobrelConnectorKit/transports/local_hook_server.hpp"
#include "MobrelConnectorKit/transports/stream_json_reader.hpp"
#include "MobrelProtocol/snapshot.hpp"
#include "MobrelProtocol/task_record.hpp"
#include "connectors/claude/claude_control_channel.hpp"
#include "connectors/claude/claude_desktop_session_index.hpp"
#include "connectors/claude/claude_hook_event.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace mobrel::kit {
class BlockingPool;
class TaskStore;
class TaskContextRegistry;
class ChildProcess;
}  // namespace mobrel::kit

namespace mobrel::connectors::claude {

struct ClaudeSessionHistoryEntry;

class ClaudeConnector final : public kit::TaskConnector, public std::enable_shared_from_this<ClaudeConnector> {
 public:
  enum class TitleSource { placeholder = 0, prompt = 1, generated = 2, named = 3 };

  struct Session {
    std::string sessionID;
    std::string projectPath;
    std::string title;
    TitleSource titleSource = TitleSource::placeholder;
    protocol::TaskStatus status = protocol::TaskStatus::running;
    protocol::TaskOrigin origin = protocol::TaskOrigin::desktop;
    std::optional<std::string> lastMessage;
    std::optional<protocol::PendingRequest> pendingRequest;
    std::string startedAt;
    std::string updatedAt;
    std::optional<std::string> transcriptPath;
    std::optional<kit::Clock::WallTime> turnStartedAt;
    std::optional<std::string> model;
    std::optional<std::string> chosenModel;
    std::optional<std::string> chosenEffort;
    std::optional<protocol::FailureDiagnosis> failureDiagnosis;
    bool operator==(const Session&) const = default;
  };

  struct PendingHold {
    enum class Channel { hook, control };
    Channel channel = Channel::control;
    std::shared_ptr<kit::LocalHookServer::Hold> hook;
    std::shared_ptr<ClaudeControlChannel> control;
    std::string requestID;  // claude's own id, for the answer line
    std::string input;      // the tool input claude sent
    std::string token;
  };

  struct QueuedTurn {
    std::string prompt;
    std::string input;  // the whole standard-input line
    bool hasImages = false;
    std::optional<std::string> model;
    std::optional<std::string> effort;
  };

  struct QuestionHold {
    std::string sessionID;
    ClaudeAskedQuestions asked;
  };

  using BinaryLookup = std::function<std::optional<std::string>()>;
  using ToolsProvider = std::function<std::optional<kit::AgentToolsConfiguration>()>;

  static constexpr std::size_t maxSessions = 200;
  static constexpr std::size_t maxLateRequests = 64;
  static constexpr std::size_t maxTextLength = 500;
  static constexpr std::size_t maxStderrTail = 8 * 1024;
  static constexpr std::size_t transcriptTailBytes = 64 * 1024;

  struct Options {
    std::shared_ptr<kit::TaskStore> store;
    std::filesystem::path claudeHome;  // Claude Code's home folder (~/.claude)
    BinaryLookup binary;               // the `claude` executable now; nothing when none is installed
                                       // (may block: it runs on `blocking`)
    std::shared_ptr<kit::Clock> clock;
    ToolsProvider tools;
    std::shared_ptr<kit::TaskContextRegistry> registry;
    std::optional<kit::DirectoryProbe> directoryProbe;  // default: the home folder's probe
    std::vector<double> titleRetryDelays = {0, 3, 10, 30, 60};
    double turnEndCheckInterval = 30;
    double presenceSweepInterval = 15;
    // The desktop application's sessions folders (default: its own for the default home only).
    std::optional<std::vector<std::filesystem::path>> desktopSessionsDirectories;
    // Transcript and record reads, the executable's look-up, transcript deletes (default: a
    // private pool of one thread).
    std::shared_ptr<kit::BlockingPool> blocking;
    double approvalTimeout = 1800;
    // The environment `claude` starts from (default: this process's own).
    std::optional<std::map<std::string, std::string>> environment;
    std::filesystem::path mcpConfigDirectory;  // default: MCPConfigFile::defaultDirectory()
    std::chrono::milliseconds sessionIDTimeout{20'000};
    std::chrono::milliseconds probeTimeout{3'000};
    std::chrono::milliseconds outputGrace{2'000};  // the reader is finished this long after the exit
    std::chrono::milliseconds stopGrace{2'000};    // SIGTERM to SIGKILL
    kit::Executor executor;
  };

  // Starts nothing.
  static std::shared_ptr<ClaudeConnector> create(Options options);
  ~ClaudeConnector() override;

  // Reads the effort levels of the installed claude (its "--help", killed after the probe
  // time-out) and hands the model list to the connector registry.
  kit::Awaitable<void> start();
  // Answers every hold (deny / 204), closes every channel, terminates the owned processes.
  kit::Awaitable<void> shutdown();
  // Takes in the recent sessions of Claude's transcripts (the last 7 days, at most 200) and
  // of the desktop application's records, publishes them without notices, then starts the
  // presence sweep: every presenceSweepInterval a session of the computer whose transcript
  // is gone (two sweeps in a row), whose desktop record is archived (at once) or deleted
  // (two sweeps in a row, then hidden) leaves the table. Resumes on the caller's executor.
  kit::Awaitable<void> scanSessions();
  // The hook route's handler ("/hooks/claude").
  kit::Awaitable<kit::LocalHookServer::Reply> handleHookEvent(kit::LocalHookServer::Request request);

  // ---- inspection (tests, host) ----
  kit::Awaitable<std::optional<Session>> session(std::string sessionID);
  kit::Awaitable<std::optional<std::vector<protocol::ModelOption>>> models();
  kit::Awaitable<std::size_t> queuedCount(std::string sessionID);
  kit::Awaitable<bool> ownsProcess(std::string sessionID);

  // ---- TaskConnector ----
  protocol::ConnectorKind kind() const override { return protocol::ConnectorKind::claude; }
  bool runsAgentLocally() const override { return true; }
  kit::Awaitable<kit::ConnectorOutcome> startTask(std::string projectPath, std::string prompt,
                                                  kit::LocalImages images) override;
  kit::Awaitable<kit::ConnectorOutcome> startTaskWithModel(std::string projectPath, std::string prompt,
                                                           kit::LocalImages images,
                                                           kit::ModelSelection selection) override;
  kit::Awaitable<kit::ConnectorOutcome> followUp(std::string taskId, std::string prompt, kit::LocalImages images) override;
  kit::Awaitable<kit::ConnectorOutcome> followUpWithModel(std::string taskId, std::string prompt, kit::LocalImages images,
                                                          kit::ModelSelection selection) override;
  kit::Awaitable<kit::ConnectorOutcome> approve(std::string taskId, std::string requestId,
                                                protocol::CommandApprove::Decision decision) override;
  kit::Awaitable<kit::ConnectorOutcome> approveWithAnswers(std::string taskId, std::string requestId,
                                                           protocol::CommandApprove::Decision decision,
                                                           std::optional<kit::ApprovalAnswers> answers) override;
  kit::Awaitable<kit::ConnectorOutcome> interrupt(std::string taskId) override;
  kit::Awaitable<void> deleteTask(std::string taskId) override;
  kit::Awaitable<void> didMergeWorktree(std::string taskId) override;

  // ---- pure pieces ----
  static protocol::TaskRecord taskRecord(const Session& session);
  static std::vector<protocol::Project> projects(const std::map<std::string, Session>& sessions);

 private:
  struct OwnedProcess;
  struct Launched {
    std::string sessionID;
    std::shared_ptr<kit::OneShotContinuation<void>> gate;
  };
  using Change = std::function<void(Session&, const ClaudeHookEvent&)>;

  explicit ClaudeConnector(Options options);

  // ---- table (claude_connector.cpp) ----
  void publish(bool notifyAllowed);
  void pruneSessions();
  std::string nowText() const;
  Session newSession(const std::string& sessionID, const std::string& projectPath, protocol::TaskOrigin origin) const;
  void upsertSession(const ClaudeHookEvent& event, const Change& change);
  void applyPromptTitle(Session& session, const std::string& prompt, bool hasImages) const;
  kit::Awaitable<void> refreshSupportedEfforts();
  // The `claude` executable now and its resolved path, looked up on the blocking pool: choosing
  // between two installations runs `--version` probes of up to probeTimeout each.
  struct FoundBinary {
    std::string path;
    std::string resolved;
  };
  kit::Awaitable<std::optional<FoundBinary>> findBinary();
  std::vector<protocol::ModelOption> modelList() const;
  void noteModel(const std::string& modelID);
  std::filesystem::path projectsDirectory() const;

  // ---- turns (claude_connector_launch.cpp) ----
  kit::Awaitable<kit::ConnectorOutcome> startBody(std::string projectPath, std::string prompt, kit::LocalImages images,
                                                  kit::ModelSelection selection);
  kit::Awaitable<Launched> launchClaude(std::vector<std::string> arguments, std::string projectPath,
                                        std::map<std::string, std::string> extraEnvironment, std::string firstLine,
                                        std::optional<kit::AgentToolsInjection> injection);
  kit::Awaitable<void> processEnded(std::shared_ptr<OwnedProcess> process, kit::StreamJSONReader::Result result);
  static void settleEndedTurn(Session& session, const kit::StreamJSONReader::Result& result, bool hasNext);
  void failSession(const ClaudeHookEvent& event, const std::exception& error);
  std::map<std::string, std::string> childEnvironment(const std::string& executable,
                                                      const std::map<std::string, std::string>& extra) const;

  // ---- requests (claude_connector_requests.cpp) ----
  kit::Awaitable<void> handleControlRequest(std::string line, std::optional<std::string> sessionID,
                                            std::shared_ptr<ClaudeControlChannel> channel, std::string projectPath);
  kit::Awaitable<kit::LocalHookServer::Reply> holdHookRequest(ClaudeHookEvent event);
  void expireApproval(const std::string& key, const std::string& token);
  void declineUnshown(const std::string& sessionID, const std::string& projectPath, const std::string& toolName,
                      const std::string& reason);
  // Hold timers are cancelled at shutdown, when their holds have all been answered.
  void keepTimer(kit::SpawnedTask<void> timer);
  void answerHold(const PendingHold& hold, const ClaudePermissionDecision& decision);
  bool resumeAfterRequest(const std::string& key);
  void rememberLateRequest(ClaudeLateRequest request, const std::string& key);
  kit::Awaitable<kit::ConnectorOutcome> approveBody(std::string taskId, std::string requestId,
                                                    protocol::CommandApprove::Decision decision,
                                                    std::optional<kit::ApprovalAnswers> answers);
  bool deliverDecision(const std::string& key, const std::string& sessionID, const ClaudePermissionDecision& decision);
  kit::Awaitable<kit::ConnectorOutcome> answerLateRequest(std::string taskId, std::string requestId,
                                                          protocol::CommandApprove::Decision decision,
                                                          std::optional<kit::ApprovalAnswers> answers);
  void releaseHold(const Session& session);
  // Whether the session's turn runs in a `claude` this connector started (or is starting):
  // only such a turn ends when this agent stops.
  bool runsOwnProcess(const std::string& sessionID) const;
  kit::ConnectorOutcome answeredOutcome(const std::string& sessionID) const;

  // ---- transcript titles and turn ends (claude_connector_titles.cpp) ----
  struct AwaitedTurn {
    std::string sessionID;
    std::string transcriptPath;
    std::optional<kit::Clock::WallTime> turnStartedAt;
  };
  void scheduleTitleRefresh(const ClaudeHookEvent& event);
  void applyTitle(const std::string& text, TitleSource source, const std::string& sessionID);
  // Computer-started sessions with a turn under way and a transcript to read.
  std::vector<AwaitedTurn> sessionsAwaitingTurnEnd() const;
  void scheduleTurnEndCheck();
  // False when no session awaited a turn end (the loop then stops).
  kit::Awaitable<bool> checkTurnEnds();

  // ---- scan and presence (claude_connector_scan.cpp) ----
  kit::Awaitable<void> scanBody();
  void ingestHistoryEntry(const ClaudeSessionHistoryEntry& entry, kit::Clock::WallTime reference);
  void startPresenceSweep();
  kit::Awaitable<void> sweepPresence();

  // ---- sessions (claude_connector_sessions.cpp) ----
  kit::Awaitable<kit::ConnectorOutcome> followUpBody(std::string taskId, std::string prompt, kit::LocalImages images,
                                                     kit::ModelSelection selection);
  kit::Awaitable<std::string> resumeSession(std::string sessionID, QueuedTurn turn);
  kit::Awaitable<void> forgetBody(std::string taskId);
  kit::Awaitable<kit::LocalHookServer::Reply> hookBody(kit::LocalHookServer::Request request);
  void endSession(const ClaudeHookEvent& event);

  Options options_;
  kit::Strand strand_;
  std::shared_ptr<spdlog::logger> log_;

  // Touched only on strand_.
  std::optional<std::vector<std::string>> supportedEfforts_;
  std::optional<std::string> effortsBinary_;
  bool effortsProbed_ = false;
  std::map<std::string, Session> sessions_;
  std::map<std::string, PendingHold> holds_;
  std::map<std::string, std::shared_ptr<ClaudeControlChannel>> controls_;
  std::map<std::string, QuestionHold> questionHolds_;
  std::map<std::string, ClaudeLateRequest> lateRequests_;
  std::map<std::string, std::shared_ptr<OwnedProcess>> ownProcesses_;
  std::map<std::string, std::vector<QueuedTurn>> queued_;
  std::set<std::string> launching_;
  std::set<std::string> superseded_;
  std::optional<std::string> binaryWithoutName_;
  std::map<std::string, std::vector<int>> modelVersions_;
  bool modelsChanged_ = false;
  std::vector<kit::SpawnedTask<void>> timers_;
  std::map<std::string, kit::SpawnedTask<void>> titleRefreshes_;  // at most one per session
  kit::SpawnedTask<void> turnEndCheck_;
  std::vector<std::filesystem::path> desktopDirectories_;
  std::set<std::string> transcriptSeen_;
  std::set<std::string> transcriptMissing_;
  std::map<std::string, std::string> desktopRecorded_;
  std::set<std::string> desktopMissing_;
  std::set<std::string> desktopArchived_;
  ClaudeDesktopSessionIndex::Cache desktopRecordCache_;
  kit::SpawnedTask<void> presenceSweep_;
  bool shutDown_ = false;
};

}  // namespace mobrel::connectors::claude
