// The DeepSeek Harness connector: dsh sessions as phone tasks ("dsh:<session id>"), reached
// three ways at once: a running dsh web host (found in the process table, logged in with a
// signed cookie, one WebSocket multiplexer), dsh's own session logs in its home, and an
// embedded ACP connector that runs dsh itself in its ACP profile. New tasks always start
// through the embedded connector; follow-ups, answers and interrupts go, per session, to
// whichever side holds the session.
//
// An actor: every operation runs on the connector's strand and resumes the caller on its own
// executor. Operations interleave at each await (the embedded connector, the web host, the
// scanner), so each re-reads the state it relies on afterwards; generation counters (the web
// link's, the tools contexts', the list publications') and follow ids turn work of an older
// run into no-ops. Timers and follow tasks hold the connector weakly.
//
// Phone commands fail with kit::ConnectorError (web host failures mapped by connectorError);
// errors of the embedded connector pass through.
#pragma once

#include "MobrelConnectorKit/dispatch/connector.hpp"
#include "MobrelConnectorKit/dispatch/message_reader.hpp"
#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "MobrelProtocol/agent_info.hpp"
#include "connectors/acp/acp_connector.hpp"
#include "connectors/deepseek-harness/dsh_installation.hpp"
#include "connectors/deepseek-harness/dsh_live_state.hpp"
#include "connectors/deepseek-harness/dsh_records.hpp"
#include "connectors/deepseek-harness/dsh_session_log.hpp"
#include "connectors/deepseek-harness/dsh_session_scanner.hpp"
#include "connectors/deepseek-harness/dsh_web_client.hpp"
#include "connectors/deepseek-harness/dsh_web_credentials.hpp"
#include "connectors/deepseek-harness/dsh_web_locator.hpp"
#include "connectors/deepseek-harness/dsh_web_mux.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mobrel::kit {
class BlockingPool;
class TaskStore;
class TaskContextRegistry;
class WebSocketTransport;
}  // namespace mobrel::kit

namespace mobrel::connectors::dsh {

class DshToolsContext;
class DshWebMux;

class DshConnector final : public kit::TaskConnector, public std::enable_shared_from_this<DshConnector> {
 public:
  using Status = protocol::ConnectorInfo::Status;
  using Health = std::pair<Status, std::optional<std::string>>;
  using HealthCallback = std::function<kit::Awaitable<void>(Status, std::optional<std::string>)>;
  using InstallationProvider = std::function<std::optional<DshInstallation>()>;
  using SecretLoader = std::function<std::optional<DshWebSecret>(const DshPaths&)>;

  struct Timing {
    double tick = 5;
    double authRetry = 30;
    double listRefresh = 60;
    double ping = 30;
    double readyTimeout = 5;
    double settleGrace = 3;
    double promptStartTimeout = 20;
  };

  struct WebLink {
    std::int64_t generation = 0;
    std::int32_t pid = 0;
    std::shared_ptr<DshWebClient> client;
    std::shared_ptr<DshWebMux> mux;
    std::string clientId;
    bool isDesktopHost = false;
  };

  struct Options {
    std::shared_ptr<kit::TaskStore> store;
    DshPaths paths;
    InstallationProvider installation;
    acp::AcpConnector::Launcher launcher;  // default: the ACP connector's own
    acp::AcpConnector::ToolsProvider tools;
    std::shared_ptr<kit::TaskContextRegistry> registry;
    std::shared_ptr<acp::AcpSessionArchive> archive;
    std::shared_ptr<DshHTTPTransport> http;
    std::shared_ptr<kit::WebSocketTransport> webSocket;
    std::shared_ptr<DshProcessListing> listing;
    SecretLoader loadSecret;  // default: DshWebCredentials::loadSecret of the home
    DshTranscriptDecoder::Runner transcriptRunner;  // default: DshTranscriptDecoder::runProcess
    std::string clientVersion = "0";
    std::shared_ptr<kit::Clock> clock;  // now and sleep; default: the real clock
    Timing timing;
    HealthCallback onHealth;
    kit::Executor executor;
    // Where the tools context pipes get their folders (the system's temporary folder).
    std::filesystem::path temporaryFolder = std::filesystem::temp_directory_path();
    // Tools pipes open at once; beyond it the one used longest ago is closed.
    std::size_t maxToolsContexts = 1000;
  };

  static constexpr std::int64_t logTailBytes = 4194304;
  static constexpr std::int64_t followMessages = 20;

  static std::shared_ptr<DshConnector> create(Options options);
  ~DshConnector() override;

  // ---- TaskConnector ----
  protocol::ConnectorKind kind() const override { return protocol::ConnectorKind::dsh; }
  bool runsAgentLocally() const override { return false; }
  kit::Awaitable<kit::ConnectorOutcome> startTask(std::string projectPath, std::string prompt,
                                                  kit::LocalImages images) override;
  kit::Awaitable<kit::ConnectorOutcome> followUp(std::string taskId, std::string prompt, kit::LocalImages images) override;
  kit::Awaitable<kit::ConnectorOutcome> approve(std::string taskId, std::string requestId,
                                                protocol::CommandApprove::Decision decision) override;
  kit::Awaitable<kit::ConnectorOutcome> approveWithAnswers(std::string taskId, std::string requestId,
                                                           protocol::CommandApprove::Decision decision,
                                                           std::optional<kit::ApprovalAnswers> answers) override;
  kit::Awaitable<kit::ConnectorOutcome> interrupt(std::string taskId) override;

  kit::Awaitable<kit::TranscriptPage> readMessages(std::string taskId, int limit);

  // ---- lifecycle ----
  // Starts the run loop (one pass at once, then one every `tick`) unless it runs or the
  // connector was shut down.
  kit::Awaitable<void> start();
  kit::Awaitable<void> stop();
  kit::Awaitable<void> stopAcpProcess();
  kit::Awaitable<void> shutdown();
  kit::Awaitable<void> replayHealth();
  // One pass of the run loop.
  kit::Awaitable<void> runLoop();

  kit::Awaitable<bool> hasWebLink();
  kit::Awaitable<std::optional<std::int64_t>> webPort();
  const std::shared_ptr<acp::AcpConnector>& acpConnector() const noexcept { return acp_; }

  // ---- inspection (tests) ----
  kit::Awaitable<std::optional<Health>> lastHealth();
  kit::Awaitable<std::optional<std::string>> toolsContextPath(std::string taskId);
  kit::Awaitable<std::optional<DshLiveState>> liveState(std::string sessionId);
  kit::Awaitable<bool> isSessionActiveNow(std::string sessionId);
  kit::Awaitable<std::size_t> followCount();
  kit::Awaitable<std::optional<std::string>> webAuthProblemText();

  // ---- pure pieces ----
  static acp::AcpAgentSpec acpAgentSpec(const std::optional<DshInstallation>& installation, const DshPaths& paths);
  // The dsh session id of a phone task id; ConnectorError otherwise.
  static std::string nativeSessionID(std::string_view taskId);
  // A web host failure as the phone's ConnectorError; any other error unchanged.
  static std::exception_ptr connectorError(std::exception_ptr error);
  static DshSessionFacts factsFromLocalSummary(const DshSessionSummary& summary, kit::Clock::WallTime now);
  // The number of records asked of the web host for `limit` messages.
  static std::int64_t webPageSize(int limit);

 private:
  struct DesktopHandoff {
    std::string cwd;
    kit::Clock::WallTime nextAttempt;
  };
  enum class AttachOutcome { attached, unauthorized, failed };

  explicit DshConnector(Options options);

  // Runs `body` on the connector as a task of its own and waits for it. A follow, a timer or
  // the run loop may be cancelled by the very work it started (a retirement ends the
  // session's follow and settle timer; a stop ends the loop): the cancellation then ends only
  // the wait, never that work half-way.
  template <class Body>
  static kit::Awaitable<void> shielded(kit::Strand strand, Body body) {
    auto task = kit::spawnTask(strand, std::move(body));
    try {
      co_await task.wait();
    } catch (const std::exception&) {
    }
  }

  static kit::Clock::Duration seconds(double value) {
    return std::chrono::duration_cast<kit::Clock::Duration>(std::chrono::duration<double>(value));
  }

  // Everything below runs on strand_.
  kit::Clock::WallTime now() const;
  kit::Awaitable<void> sleepFor(double seconds);
  bool isStarted() const { return started_ && !isShutDown_; }
  kit::Awaitable<bool> refreshAcpDescriptor();

  // task operations (dsh_connector.cpp)
  kit::Awaitable<kit::ConnectorOutcome> startTaskOnStrand(std::string projectPath, std::string prompt, std::size_t images);
  kit::Awaitable<kit::ConnectorOutcome> followUpOnStrand(std::string taskId, std::string prompt, std::size_t images);
  kit::Awaitable<kit::ConnectorOutcome> approveOnStrand(std::string taskId, std::string requestId,
                                                        protocol::CommandApprove::Decision decision,
                                                        std::optional<kit::ApprovalAnswers> answers);
  kit::Awaitable<kit::ConnectorOutcome> interruptOnStrand(std::string taskId);
  kit::Awaitable<kit::TranscriptPage> readMessagesOnStrand(std::string taskId, int limit);
  kit::Awaitable<kit::ConnectorOutcome> sendWebPrompt(std::string sessionId, std::string taskId, std::string prompt,
                                                      WebLink link);
  kit::Awaitable<void> answerWaterfall(DshWaterfall request, WebLink link, bool allowed,
                                       std::optional<std::vector<DshQuestionAnswer>> answers);
  kit::Awaitable<void> retryDesktopHandoffs();
  kit::Awaitable<std::shared_ptr<DshToolsContext>> toolsContext(std::string taskId);
  kit::Awaitable<void> closeToolsContexts();
  // A prompt sent with the task's pipe whose turn has not started, no longer pending.
  void forgetUnstartedPrompt(const std::string& taskId);
  // Closes the task's pipe unless a prompt sent with it can still be waiting for its turn.
  kit::Awaitable<void> closeIdleToolsContext(const std::string& taskId);
  // What a command the web host carries out answers: its turns run in the user's web host,
  // which goes on without this agent (the embedded connector's run in this agent's child).
  kit::ConnectorOutcome webOutcome(const std::string& taskId, const std::string& sessionId) const;
  std::optional<std::filesystem::path> sessionLogFile(const std::string& sessionId);

  // web link, list and follows, settling (dsh_connector_web.cpp)
  kit::Awaitable<void> ensureWebLink();
  kit::Awaitable<void> connectWeb();
  kit::Awaitable<AttachOutcome> attachWeb(int port, std::int32_t pid, bool isDesktopHost, DshWebSecret secret);
  // Reads a link's "$events" stream to its end, holding the connector only weakly.
  static kit::Awaitable<void> consumeEvents(std::weak_ptr<DshConnector> weak, DshWebStream stream,
                                            std::int64_t generation,
                                            std::shared_ptr<kit::OneShotContinuation<std::string>> ready);
  kit::Awaitable<void> dropWebLink(std::int64_t generation);
  kit::Awaitable<void> closeWebLink();
  std::set<std::string> resetWebState();
  void releaseClaims(const std::set<std::string>& taskIds);
  kit::Awaitable<void> refreshSessionList();
  void applySessionList(const std::vector<DshWebSessionSummary>& list);
  void followRunningSessions();
  kit::Awaitable<void> handleEventsFrame(DshEventsFrame frame, std::int64_t generation);
  kit::Awaitable<void> applySessionEmit(DshSessionEmit emit);
  void startFollow(const std::string& sessionId);
  void markLiveRunning(const std::string& sessionId);
  kit::Awaitable<void> followEnded(std::string sessionId, std::string followId);
  kit::Awaitable<void> applyFollowFrame(std::string sessionId, DshFollowFrame frame, std::int64_t generation,
                                        std::string followId);
  void scheduleSettle(const std::string& sessionId, double delay);
  kit::Awaitable<void> settleExpired(std::string sessionId);
  void watchPromptStart(const std::string& sessionId);
  kit::Awaitable<void> promptStartExpired(std::string sessionId, std::optional<kit::Clock::WallTime> stamp);
  kit::Awaitable<void> retireIfIdle(std::string sessionId, bool force);
  bool isSessionActive(const std::string& sessionId) const;

  // task list and health (dsh_connector_lists.cpp)
  kit::Awaitable<void> publishTask(std::string sessionId);
  // The note of a declined approval in place of the record's last message, while that message
  // is still the one it replaced; once the session has moved on, the note is dropped.
  kit::Awaitable<void> scanLocalSessions();
  kit::Awaitable<void> publishTaskList();
  kit::Awaitable<bool> reconcileAcpSessions(const std::vector<protocol::TaskRecord>& acpRecords,
                                            const std::vector<DshSessionFacts>& facts);
  kit::Awaitable<void> applyAcpHealth(Status status, std::optional<std::string> message);
  kit::Awaitable<void> reportHealth();

  Options options_;
  kit::Strand strand_;
  std::shared_ptr<acp::AcpConnector> acp_;
  std::shared_ptr<DshSessionScanner> scanner_;
  std::shared_ptr<kit::BlockingPool> pool_;

  std::map<std::string, std::shared_ptr<DshToolsContext>> toolsContexts_;
  std::int64_t toolsContextGeneration_ = 0;
  // By task: when its pipe was last handed to a prompt, and how many prompts sent with it
  // wait for their turn to start (queued at the host behind another turn, or not yet begun).
  std::map<std::string, std::uint64_t> toolsContextUse_;
  std::uint64_t toolsContextUses_ = 0;
  std::map<std::string, int> unstartedPrompts_;
  // The run loop: `started_` holds from start() to stop() (the loop's first pass may run
  // before its handle is stored).
  kit::SpawnedTask<void> loop_;
  bool started_ = false;
  // The pass the loop runs now: stop and shutdown wait for it, so that no work of a stopped
  // connector is left running.
  kit::SpawnedTask<void> pass_;
  // The ready frame an attach waits for; a stop ends that wait at once.
  std::shared_ptr<kit::OneShotContinuation<std::string>> attachingReady_;
  kit::Awaitable<void> endLoop();
  bool isShutDown_ = false;
  std::optional<WebLink> web_;
  std::optional<kit::SpawnedTask<void>> connecting_;
  std::int64_t webGeneration_ = 0;
  std::map<std::string, DshWebSessionSummary> webSessions_;
  std::set<std::string> webRunning_;
  kit::Clock::WallTime lastListRefresh_{};
  kit::Clock::WallTime lastPing_{};
  kit::Clock::WallTime nextConnectAttempt_{};
  std::optional<std::string> webAuthProblem_;
  std::map<std::string, DesktopHandoff> desktopHandoffs_;
  std::set<std::string> handingOff_;
  std::optional<std::map<std::string, DshSessionSummary>> scanned_;
  std::map<std::string, std::filesystem::path> logFiles_;
  std::map<std::string, DshLiveState> live_;
  std::map<std::string, std::pair<std::string, kit::SpawnedTask<void>>> follows_;
  std::map<std::string, DshWaterfall> pending_;
  std::map<std::string, kit::Clock::WallTime> expecting_;
  std::map<std::string, kit::SpawnedTask<void>> settleTimers_;
  std::set<std::string> claimed_;
  const std::string liveOwnerToken_;
  bool hasBaseline_ = false;
  std::int64_t reconcileGeneration_ = 0;
  std::optional<Health> acpHealth_;
  std::optional<Health> lastHealth_;
};

class DshMessageReader final : public kit::MessageReader {
 public:
  explicit DshMessageReader(std::shared_ptr<DshConnector> connector) : connector_(std::move(connector)) {}
  protocol::ConnectorKind kind() const override { return protocol::ConnectorKind::dsh; }
  kit::Awaitable<kit::TranscriptPage> readMessages(std::string taskId, int limit) override {
    return connector_->readMessages(std::move(taskId), limit);
  }

 private:
  std::shared_ptr<DshConnector> connector_;
};

}  // namespace mobrel::connectors::dsh
