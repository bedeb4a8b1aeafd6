// The OpenClaw connector: attaches to a running OpenClaw Gateway on loopback and mirrors its
// sessions as phone tasks ("openclaw:<session key>"). It never starts OpenClaw: it keeps one
// gateway connection alive with a back-off loop (1, 2, 4 ... 60 s), loads the session list and
// the pending exec approvals after every connect, follows the gateway's events, and reports
// its health (ok, or degraded with a text) to the host. Start, follow-up, approval answers and
// interrupts go through the gateway it holds at that moment.
//
// An actor: every operation runs on the connector's strand and resumes the caller on its own
// executor; operations interleave at their awaits, so each re-reads the maps afterwards.
// Events are handled one at a time, in the gateway's order. The store is called
// synchronously (it is a locked object).
//
// stop() returns at once; shutdown() stops and waits until the loop and the closing work end.
// A stopped connector reports itself degraded ("OpenClaw 连接器已停止"), so a stopped OpenClaw
// never shows as running.
#pragma once

#include "MobrelConnectorKit/dispatch/connector.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "MobrelConnectorKit/runtime/request_reader.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "MobrelConnectorKit/transports/web_socket_transport.hpp"
#include "MobrelProtocol/agent_info.hpp"
#include "MobrelProtocol/snapshot.hpp"
#include "MobrelProtocol/task_record.hpp"
#include "connectors/openclaw/openclaw_config.hpp"

#include <chrono>
#include <cstdint>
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
class TaskStore;
}

namespace mobrel::connectors::openclaw {

class OpenClawGateway;

class OpenClawConnector final : public kit::TaskConnector, public std::enable_shared_from_this<OpenClawConnector> {
 public:
  using Status = protocol::ConnectorInfo::Status;
  using HealthCallback = std::function<kit::Awaitable<void>(Status, std::optional<std::string>)>;
  using ConfigProvider = std::function<OpenClawConfig()>;
  using TimePoint = std::chrono::system_clock::time_point;

  static constexpr const char* stoppedText = "OpenClaw 连接器已停止";

  struct Timing {
    double initialBackoff = 1;
    double maxBackoff = 60;
    double refreshDelay = 0.5;
    double refreshRetryDelay = 10;
    double requestTimeout = 15;
    double challengeTimeout = 2;
    double pingInterval = 30;
  };

  struct Session {
    std::string key;
    std::string title;
    std::string projectPath;
    protocol::TaskStatus runStatus = protocol::TaskStatus::idle;
    std::optional<std::string> lastMessage;
    TimePoint startedAt;
    TimePoint updatedAt;
    // When, on the gateway's clock, the run state shown (runStatus, lastMessage) held: the time
    // of the event that set it, or for a session row the start of its running run or the end
    // of its last one. The gateway sends session rows late and out of order (a row taken
    // before a run's final "chat" event can come after it), so a row that is not newer than
    // this leaves the run state alone. Nothing when unknown.
    std::optional<TimePoint> stateAt;
    bool operator==(const Session&) const = default;
  };

  // The answer that allows for good, and what it does: OpenClaw keeps the program (by its
  // path, with the same arguments in the same folder) on the agent's allowlist, on this
  // computer, for every later session, until it is taken off there.
  static constexpr std::string_view kAllowAlways = "以后都允许";
  static constexpr std::string_view kAllowAlwaysEffect =
      "记进 OpenClaw 这个 Agent 的白名单，一直有效（以后的会话也算）：以后在这个目录里用同样的参数运行这条命令里的程序，不再询问";

  struct Approval {
    // One labelled part of the detail: a line, or the command as a block.
    struct Part {
      std::string text;
      bool block = false;
      bool operator==(const Part&) const = default;
    };
    std::string id;
    std::string sessionKey;
    // The command as sent (the summary).
    std::string command;
    // Everything of the request that decides what an allow runs, where and as whom, in the
    // order the phone shows it; then the gateway's own warning, the only text a cut may take.
    std::vector<Part> parts;
    std::optional<std::string> warning;
    // Why the request cannot be put to the phone (a member it could not be shown, or what
    // decides past the limit): it is denied with this on its task, never shown, never allowed.
    std::optional<std::string> unshown;
    TimePoint createdAt;
    std::optional<TimePoint> expiresAt;
    // The gateway may refuse a permanent allowance for this command.
    bool allowAlways = true;
    bool operator==(const Approval&) const = default;
  };

  struct Options {
    std::shared_ptr<kit::TaskStore> store;
    ConfigProvider configProvider;  // default: OpenClawConfig::load of ~/.openclaw
    std::shared_ptr<kit::WebSocketTransport> transport;  // default: makeOpenClawWebSocketTransport
    std::string clientVersion;                            // default: OpenClawGateway::defaultClientVersion
    HealthCallback onHealth;
    std::shared_ptr<kit::Clock> clock;  // now and sleep; default: the real clock
    Timing timing;
    kit::Executor executor;
  };

  static std::shared_ptr<OpenClawConnector> create(Options options);
  ~OpenClawConnector() override;

  protocol::ConnectorKind kind() const override { return protocol::ConnectorKind::openclaw; }
  bool runsAgentLocally() const override { return false; }

  kit::Awaitable<kit::ConnectorOutcome> startTask(std::string projectPath, std::string prompt,
                                                  kit::LocalImages images) override;
  kit::Awaitable<kit::ConnectorOutcome> followUp(std::string taskId, std::string prompt,
                                                 kit::LocalImages images) override;
  kit::Awaitable<kit::ConnectorOutcome> approve(std::string taskId, std::string requestId,
                                                protocol::CommandApprove::Decision decision) override;
  kit::Awaitable<kit::ConnectorOutcome> approveWithAnswers(std::string taskId, std::string requestId,
                                                           protocol::CommandApprove::Decision decision,
                                                           std::optional<kit::ApprovalAnswers> answers) override;
  kit::Awaitable<kit::ConnectorOutcome> interrupt(std::string taskId) override;

  // Starts the connect loop unless it runs. Returns at once.
  kit::Awaitable<void> start();
  // Ends the loop and any pending refresh; the gateway is closed and the tasks republished as
  // not controllable by a task of its own. Returns at once.
  kit::Awaitable<void> stop();
  // stop(), then waits for the loop and the closing work.
  kit::Awaitable<void> shutdown();
  // The last health report again (for a host that re-checked its connectors).
  kit::Awaitable<void> republishHealth();

  kit::Awaitable<bool> isConnected();
  // "chat.history" over the held gateway; ConnectorError "OpenClaw Gateway 没有连上" without one.
  kit::Awaitable<kit::JSONValue> chatHistory(std::string sessionKey, int limit);
  // The same, but nullopt (nothing sent) while no gateway is held.
  kit::Awaitable<std::optional<kit::JSONValue>> chatHistoryIfConnected(std::string sessionKey, int limit);

  // ---- inspection (tests) ----
  kit::Awaitable<std::map<std::string, Session>> sessions();
  kit::Awaitable<std::map<std::string, Approval>> approvals();
  kit::Awaitable<std::optional<std::pair<Status, std::optional<std::string>>>> lastHealth();
  kit::Awaitable<std::string> address();

  // ---- pure pieces ----
  static protocol::TaskStatus mapRunStatus(const std::string* status, std::optional<bool> hasActiveRun);
  // An approval row (its own members and its request's) read through the kit's request
  // reader; nothing for a row without an id or a session, or one that has expired.
  static std::optional<Approval> parseApproval(kit::RequestReader row, TimePoint now);
  static std::optional<Approval> parseApproval(std::string_view rowText, TimePoint now);
  // The row of an "exec.approval.requested" frame (its payload), from the frame's text; a
  // frame holding its payload twice gives each, declined; one our parser refuses gives its
  // row read on its own (parseApprovalRow).
  static std::vector<Approval> parseApprovalFrame(std::string_view frameText, TimePoint now);
  // The rows of an "exec.approval.list" answer (its payload, a list or {"approvals": [...]}),
  // from the answer's text; nothing for an answer of another shape.
  static std::optional<std::vector<Approval>> parseApprovalList(std::string_view replyText, TimePoint now);
  // The same for an answer whose text our parser refuses as a whole (one row holding a lone
  // surrogate, NaN, ...): each row read on its own; a row that cannot be read is kept by its
  // id, declined with the reason (`unshown`), and never drops the others.
  static std::optional<std::vector<Approval>> parseUnreadableApprovalList(std::string_view replyText, TimePoint now);
  // One row's text (a list's row, an event's payload): as parseApproval when our parser reads
  // it; else kept by its id and declined with the reason, or nothing (logged, `what` naming
  // the row) when no id can be read.
  static std::optional<Approval> parseApprovalRow(std::string_view row, std::string_view what, TimePoint now);
  static std::optional<Session> parseSession(const kit::JSONValue& row, TimePoint now, const std::string& workspace);
  // "deny" / "allow-always" / "allow-once".
  static std::string approvalDecision(bool deny, const std::optional<kit::ApprovalAnswers>& answers);
  // The session key of a task id ("openclaw:<key>", or the whole id without the prefix).
  static std::string sessionKey(const std::string& taskId);
  static const kit::JSONValue& listParameters();

 private:
  explicit OpenClawConnector(Options options);

  kit::Awaitable<void> runConnectLoop();
  kit::Awaitable<void> syncAfterConnect(std::shared_ptr<OpenClawGateway> gateway);
  kit::Awaitable<void> setHealth(Status status, std::optional<std::string> text);
  kit::Awaitable<void> handleEvent(const std::string& name, const std::optional<kit::JSONValue>& payload,
                                   const std::string& text);
  kit::Awaitable<void> refreshSessions();
  void scheduleRefresh(double delay);
  // False (nothing changed) for a reply of an unexpected shape.
  bool applySessionList(const kit::JSONValue& reply);
  void upsertSession(Session session);
  // `incoming` (from a session row) with the run state of the session already mirrored kept,
  // when the row is not newer than that state.
  Session withNewerRunState(Session incoming) const;
  // The gateway's clock as its events last told it (their "ts", a message's "timestamp").
  void noteGatewayTime(const std::optional<TimePoint>& time);
  protocol::TaskRecord taskRecord(const Session& session, bool controllable, TimePoint now) const;
  // Denies an approval the phone cannot be shown whole (a member it cannot show, or deciding
  // parts past the limit), with the reason on its session's task and in its `unshown`; false
  // (nothing done) when it can be asked.
  kit::Awaitable<bool> declineIfUnshown(Approval& approval, std::shared_ptr<OpenClawGateway> gateway);
  void publish(bool force);

  kit::Awaitable<kit::ConnectorOutcome> createSessionAndSend(std::string projectPath, std::string prompt);
  kit::Awaitable<kit::ConnectorOutcome> sendFollowUp(std::string taskId, std::string prompt);
  kit::Awaitable<kit::ConnectorOutcome> resolveApproval(std::string taskId, std::string approvalId, std::string decision);
  kit::Awaitable<kit::ConnectorOutcome> abortRun(std::string taskId);
  kit::Awaitable<void> chatSend(std::string message, std::string key, std::shared_ptr<OpenClawGateway> gateway);
  kit::ConnectorOutcome outcome(const std::string& key) const;
  // Runs an operation body with the gateway's refusals turned into ConnectorError.
  template <class Body>
  kit::Awaitable<kit::ConnectorOutcome> mapped(Body body);
  kit::Awaitable<kit::JSONValue> request(const std::shared_ptr<OpenClawGateway>& gateway, std::string method,
                                         kit::JSONValue params);

  Options options_;
  kit::Strand strand_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, Approval> approvals_;
  std::set<std::string> ownKeys_;
  std::set<std::string> published_;
  std::optional<std::vector<protocol::Project>> publishedProjects_;
  std::shared_ptr<OpenClawGateway> gateway_;
  kit::SpawnedTask<void> loop_;
  kit::SpawnedTask<void> refreshTask_;
  std::vector<kit::SpawnedTask<void>> stopTasks_;
  std::optional<std::pair<Status, std::optional<std::string>>> lastHealth_;
  std::string address_;
  std::string workspace_;
  std::optional<std::string> configProblem_;
  std::uint64_t loopGeneration_ = 0;
  // The latest gateway time seen in an event: what a change made here (a follow-up, an
  // interrupt) is at least as new as.
  std::optional<TimePoint> gatewayTime_;
};

}  // namespace mobrel::connectors::openclaw
