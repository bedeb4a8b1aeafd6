// The connector's state and connection: start and stop, the connect loop, health, the initial
// load, the gateway's events, the delayed list refresh, and the mirror of sessions and
// approvals that becomes the phone's task records.
#include "connectors/openclaw/openclaw_connector.hpp"
#include "connectors/openclaw/openclaw_display_text.hpp"
#include "MobrelConnectorKit/runtime/raw_json.hpp"
#include "MobrelConnectorKit/runtime/request_reader.hpp"
#include "MobrelConnectorKit/runtime/shell_quote.hpp"
#include "MobrelConnectorKit/runtime/stable_sort.hpp"

#include "MobrelConnectorKit/store/session_observer.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/shown_text.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "connectors/openclaw/openclaw_gateway.hpp"
#include "connectors/openclaw/openclaw_message_reader.hpp"
#include "platform/log.hpp"

#include <boost/asio/this_coro.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>

namespace mobrel::connectors::openclaw {

namespace asio = boost::asio;
using kit::Awaitable;
using kit::JSONValue;
using protocol::TaskStatus;
using GatewayKind = OpenClawGatewayError::Kind;

namespace {

constexpr double kWeek = 604800;
constexpr double kDay = 86400;
constexpr std::size_t kMaxSessions = 200;

kit::Clock::Duration seconds(double value) {
  if (!(value > 0)) return kit::Clock::Duration::zero();
  return std::chrono::duration_cast<kit::Clock::Duration>(std::chrono::duration<double>(value));
}

OpenClawConnector::TimePoint::duration wallSeconds(double value) {
  return std::chrono::duration_cast<OpenClawConnector::TimePoint::duration>(std::chrono::duration<double>(value));
}

Awaitable<bool> isCancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

std::string trimmed(std::string_view text) { return protocol::unicode::trimmed(text); }

const std::string* stringMember(const JSONValue& value, std::string_view key) {
  const auto* member = value[key];
  return member ? member->stringValue() : nullptr;
}

// The first member of `keys` that is a string with a non-empty trimmed text, trimmed.
std::optional<std::string> firstText(const JSONValue& row, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (const auto* text = stringMember(row, key)) {
      auto value = trimmed(*text);
      if (!value.empty()) return value;
    }
  }
  return std::nullopt;
}

std::shared_ptr<spdlog::logger> logger() { return platform::log("openclaw"); }

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const OpenClawGatewayError& gatewayError) {
    return gatewayError.message();
  } catch (const std::exception& other) {
    return other.what();
  } catch (...) {
  }
  return "未知错误";
}

bool isTerminal(TaskStatus status) {
  return status == TaskStatus::completed || status == TaskStatus::failed || status == TaskStatus::interrupted;
}

// The extra terminal "chat" event the gateway itself adds after a run (for example
// "⚠️ Exec failed"): its message is marked as the gateway's own.
bool isGatewayInjected(const JSONValue& payload) {
  const auto* message = payload["message"];
  for (const JSONValue* holder : {message, &payload}) {
    if (!holder) continue;
    const auto* model = stringMember(*holder, "model");
    if (model && *model == "gateway-injected") return true;
  }
  return false;
}

// How an exec approval is read for the phone, through the kit's request reader (keys as the
// gateway keeps them, every member at every depth). Every member of the gateway's request is
// one of: shown (it decides what an allow runs, where, on which host, for which agent, under
// which policy: a labelled line, the command a block), read for routing or for the choices
// offered, or only a description the gateway made of the command. Whatever else the request
// holds, at any depth, or a value of another type than the one read, is left over, and a
// request with anything left over is not asked (denied, the reason on its task). So whatever
// the gateway adds later is declined until it is read here.
enum class Use { shown, command, argv, route, decisions, env, envHash, cron, file, warning, described, plan, binding };

struct MemberUse {
  std::string_view key;
  Use use;
  std::string_view label;  // for shown members
};

constexpr MemberUse kRequestMembers[] = {
    {"command", Use::command, "命令："},
    {"commandArgv", Use::argv, "按参数："},
    {"cwd", Use::shown, "目录："},
    {"host", Use::shown, "执行位置："},
    {"nodeId", Use::shown, "节点："},
    {"agentId", Use::shown, "Agent："},
    {"security", Use::shown, "安全模式："},
    {"ask", Use::shown, "询问方式："},
    {"resolvedPath", Use::shown, "程序："},
    {"envKeys", Use::env, ""},
    {"systemRunPlan", Use::plan, ""},
    {"systemRunBinding", Use::binding, ""},
    {"cronExecutionSource", Use::cron, "定时任务："},
    {"cronOperationBinding", Use::described, ""},
    {"warningText", Use::warning, ""},
    {"allowedDecisions", Use::decisions, ""},
    {"unavailableDecisions", Use::decisions, ""},
    {"sessionKey", Use::route, ""},
    {"sessionId", Use::route, ""},
    {"runId", Use::route, ""},
    {"toolCallId", Use::route, ""},
    {"turnSourceChannel", Use::route, ""},
    {"turnSourceTo", Use::route, ""},
    {"turnSourceAccountId", Use::route, ""},
    {"turnSourceThreadId", Use::route, ""},
    {"commandPreview", Use::described, ""},
    {"commandAnalysis", Use::described, ""},
    {"commandSpans", Use::described, ""},
    {"scope", Use::described, ""},
};

// The members of the request the gateway writes through its display (openclaw_display_text).
constexpr std::string_view kDisplayedMembers[] = {"command", "cwd", "host", "resolvedPath"};

// The node host's plan and the binding the gateway checks the run against.
constexpr MemberUse kPlanMembers[] = {
    {"argv", Use::argv, "按参数："},
    {"cwd", Use::shown, "目录："},
    {"commandText", Use::command, "命令："},
    {"agentId", Use::shown, "Agent："},
    {"mutableFileOperand", Use::file, "文件："},
    {"sessionKey", Use::route, ""},
    {"commandPreview", Use::described, ""},
    {"policySnapshot", Use::described, ""},
};
constexpr MemberUse kBindingMembers[] = {
    {"argv", Use::argv, "按参数："},
    {"cwd", Use::shown, "目录："},
    {"agentId", Use::shown, "Agent："},
    {"envHash", Use::envHash, ""},
    {"sessionKey", Use::route, ""},
};

// The order of the shown lines; the command block comes last.
constexpr std::string_view kLineOrder[] = {"目录：", "执行位置：", "节点：", "Agent：", "安全模式：", "询问方式：",
                                           "定时任务：", "程序：", "文件：", "按参数："};

class ApprovalReading {
 public:
  explicit ApprovalReading(OpenClawConnector::Approval& approval) : approval_(approval) {}

  // `inRequest`: the object is the gateway's request itself, some of whose texts it wrote for
  // display (its own escapes, secrets masked); a node plan and a binding hold what runs as it is.
  template <std::size_t N>
  void read(kit::RequestReader& object, const MemberUse (&members)[N], bool inRequest = false) {
    for (const auto& member : members) take(member, object, inRequest);
  }

  // After every read: what was left over declines the request, then the lines in their order.
  void finish(const kit::RequestReader& request) {
    if (auto why = request.declineReason("OpenClaw"); why && !approval_.unshown) {
      approval_.unshown = protocol::shown::declinedNote(*why);
    }
    for (const auto& [label, text] : displayed_) {
      // A node's plan holds the command and its folder as they run; the request's own text,
      // when it is the gateway's display of the plan's, shows nothing the plan's does not.
      const auto run = std::find_if(runs_.begin(), runs_.end(), [&](const auto& r) {
        return r.first == label && openClawDisplayText(r.second) == text;
      });
      if (run != runs_.end()) {
        if (run->second != text) std::erase(label == "命令：" ? commands_ : lines_[label], text);
        continue;
      }
      if (auto why = openClawNotationProblem(label.substr(0, label.size() - std::string_view("：").size()), text)) {
        refuse(std::move(*why));
      }
    }
    for (auto label : kLineOrder) {
      for (const auto& text : lines_[std::string(label)]) approval_.parts.push_back({std::string(label) + text, false});
    }
    for (const auto& text : commands_) approval_.parts.push_back({"命令：" + text, true});
    if (!commands_.empty()) {
      approval_.command = commands_.front();
    } else if (const auto& argv = lines_["按参数："]; !argv.empty()) {
      approval_.command = argv.front();
    } else {
      refuse("OpenClaw 的请求没有写要运行的命令");
    }
    if (cron_) approval_.allowAlways = false;
  }

 private:
  void refuse(std::string why) {
    if (!approval_.unshown) approval_.unshown = "Mobrel 拒绝了这次请求：" + why + "，没法让你看清再批准";
  }

  void add(std::vector<std::string>& into, std::string text) {
    if (std::find(into.begin(), into.end(), text) == into.end()) into.push_back(std::move(text));
  }

  // Reads one member as its use says. A member of another type than the one read is left
  // over by the reader; one absent or null is nothing.
  void take(const MemberUse& use, kit::RequestReader& object, bool inRequest) {
    const auto key = use.key;
    const std::string label(use.label);
    const bool displayed = inRequest && std::find(std::begin(kDisplayedMembers), std::end(kDisplayedMembers), key) !=
                                            std::end(kDisplayedMembers);
    switch (use.use) {
      case Use::shown:
        if (auto text = object.text(key); text && !text->empty()) {
          add(lines_[label], *text);
          (displayed ? displayed_ : runs_).emplace_back(label, *text);
        }
        return;
      case Use::command:
        // As sent: a CR or a leading space is part of what runs.
        if (auto text = object.text(key); text && !protocol::unicode::trimmed(*text).empty()) {
          add(commands_, *text);
          (displayed ? displayed_ : runs_).emplace_back(label, *text);
        }
        return;
      case Use::argv:
        if (auto words = object.texts(key); words && !words->empty()) add(lines_[label], kit::shellCommandLine(*words));
        return;
      case Use::route:
        if (key == "sessionKey") {
          if (auto text = object.text(key); text && !text->empty() && approval_.sessionKey.empty()) approval_.sessionKey = *text;
        } else {
          object.pass({key});
        }
        return;
      case Use::decisions:
        // A permanent allowance the gateway refuses for this command is not offered.
        if (auto list = object.texts(key)) {
          const bool listed = std::find(list->begin(), list->end(), "allow-always") != list->end();
          if (listed == (key == "unavailableDecisions")) approval_.allowAlways = false;
        }
        return;
      case Use::env:
        // Only the names reach the gateway's request; the values, which decide what runs
        // (PATH, LD_PRELOAD, ...), do not, so the phone cannot be shown them.
        if (auto names = object.texts(key); names && !names->empty()) {
          std::string joined;
          for (const auto& name : *names) joined += (joined.empty() ? "" : "、") + protocol::shown::summary(name);
          refuse("命令带着环境变量 " + joined + "，它们的值没有随请求发来");
        }
        return;
      case Use::envHash:
        if (object.text(key)) refuse("命令带着环境变量，它们的值没有随请求发来");
        return;
      case Use::cron:
        // A cron job's run: shown by its job, bound to the job's configuration revision.
        if (auto source = object.object(key)) {
          const auto job = source->text("jobId");
          source->text("jobConfigRevision");
          add(lines_[label], job ? *job : source->wholeValue());
          cron_ = true;
        }
        return;
      case Use::file:
        // The file the plan runs, which the gateway binds by its place in the argv and its hash.
        if (auto file = object.object(key)) {
          file->integer("argvIndex");
          file->text("sha256");
          if (auto path = file->text("path"); path && !path->empty()) {
            add(lines_[label], *path);
          } else {
            refuse("OpenClaw 请求里的「" + protocol::shown::summary(key) + "」没有写文件的路径");
          }
        }
        return;
      case Use::warning:
        if (auto text = object.text(key); text && !text->empty()) approval_.warning = "警告：" + *text;
        return;
      case Use::described:
        object.pass({key});
        return;
      case Use::plan:
        if (auto plan = object.object(key)) read(*plan, kPlanMembers);
        return;
      case Use::binding:
        if (auto binding = object.object(key)) read(*binding, kBindingMembers);
        return;
    }
  }

  OpenClawConnector::Approval& approval_;
  std::map<std::string, std::vector<std::string>> lines_;
  std::vector<std::string> commands_;
  // The request's own texts, as the gateway wrote them for display, by label.
  std::vector<std::pair<std::string, std::string>> displayed_;
  // The texts of a node plan and binding, by label, as they run.
  std::vector<std::pair<std::string, std::string>> runs_;
  bool cron_ = false;
};

// The member `key` of a frame or a reply, when it is there once: two members that are one
// key to our value (which routed the frame) and two to the gateway leave it unread.
const kit::PeerJSON* soleMember(const kit::PeerJSON& object, std::string_view key) {
  const kit::PeerJSON* found = nullptr;
  const auto* members = object.objectValue();
  if (members == nullptr) return nullptr;
  for (const auto& member : *members) {
    if (!kit::PeerJSON::sameKey(member.key, key)) continue;
    if (found != nullptr) return nullptr;
    found = &member.value;
  }
  return found;
}

// What the allow decides, whole, then the gateway's warning.
protocol::shown::Detail approvalDetail(const OpenClawConnector::Approval& approval) {
  protocol::shown::Detail detail;
  for (const auto& part : approval.parts) {
    if (part.block) {
      detail.block(part.text);
    } else {
      detail.line(part.text);
    }
  }
  if (approval.warning) detail.bulk(*approval.warning);
  return detail;
}

}  // namespace

// ---- construction and lifecycle ----

std::shared_ptr<OpenClawConnector> OpenClawConnector::create(Options options) {
  return std::shared_ptr<OpenClawConnector>(new OpenClawConnector(std::move(options)));
}

OpenClawConnector::OpenClawConnector(Options options)
    : options_(std::move(options)), strand_(kit::makeStrand(options_.executor)) {
  if (!options_.clock) options_.clock = kit::RealClock::shared();
  if (!options_.configProvider) {
    options_.configProvider = [] {
      return OpenClawConfig::load(OpenClawPaths::defaultStateDirectory(), OpenClawConfig::processEnvironment());
    };
  }
  if (!options_.transport) options_.transport = makeOpenClawWebSocketTransport(options_.executor);
  if (options_.clientVersion.empty()) options_.clientVersion = OpenClawGateway::defaultClientVersion();
  address_ = "127.0.0.1:" + std::to_string(OpenClawConfig::defaultPort);
  workspace_ = OpenClawConfig::defaultWorkspace(OpenClawPaths::defaultStateDirectory());
}

OpenClawConnector::~OpenClawConnector() {
  loop_.cancel();
  refreshTask_.cancel();
}

const JSONValue& OpenClawConnector::listParameters() {
  static const JSONValue kParameters =
      JSONValue::object({{"limit", 200}, {"includeLastMessage", true}, {"includeDerivedTitles", true}});
  return kParameters;
}

Awaitable<void> OpenClawConnector::start() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<void> {
    if (self->loop_ && !self->loop_.done()) co_return;
    std::weak_ptr<OpenClawConnector> weak = self;
    ++self->loopGeneration_;
    self->loop_ = kit::spawnTask(self->strand_, [weak]() -> Awaitable<void> {
      auto strong = weak.lock();
      if (!strong) co_return;
      co_await strong->runConnectLoop();
    });
  });
}

Awaitable<void> OpenClawConnector::stop() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<void> {
    auto loop = std::exchange(self->loop_, {});
    loop.cancel();
    self->refreshTask_.cancel();
    self->refreshTask_ = {};
    auto gateway = std::exchange(self->gateway_, nullptr);
    const auto generation = ++self->loopGeneration_;
    std::weak_ptr<OpenClawConnector> weak = self;
    self->stopTasks_.push_back(kit::spawnTask(self->strand_, [weak, gateway, loop, generation]() -> Awaitable<void> {
      if (gateway) co_await gateway->close();
      auto strong = weak.lock();
      if (!strong) co_return;
      strong->publish(false);
      // The loop may still be unwinding; let it end before the stopped state is reported.
      try {
        co_await loop.wait();
      } catch (...) {
      }
      if (strong->loopGeneration_ == generation) co_await strong->setHealth(Status::degraded, stoppedText);
    }));
    co_return;
  });
}

Awaitable<void> OpenClawConnector::shutdown() {
  co_await stop();
  auto body = [self = shared_from_this()]() -> Awaitable<std::vector<kit::SpawnedTask<void>>> {
    co_return std::exchange(self->stopTasks_, {});
  };
  auto tasks = co_await kit::onStrand(strand_, std::move(body));
  for (auto& task : tasks) {
    try {
      co_await task.wait();
    } catch (const std::exception& error) {
      logger()->warn("OpenClaw 连接器停止时出错：{}", error.what());
    }
  }
}

Awaitable<void> OpenClawConnector::republishHealth() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<void> {
    if (self->lastHealth_ && self->options_.onHealth) {
      co_await self->options_.onHealth(self->lastHealth_->first, self->lastHealth_->second);
    }
  });
}

Awaitable<bool> OpenClawConnector::isConnected() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<bool> { co_return self->gateway_ != nullptr; });
}

Awaitable<JSONValue> OpenClawConnector::chatHistory(std::string sessionKey, int limit) {
  return kit::onStrand(strand_, [self = shared_from_this(), sessionKey, limit]() -> Awaitable<JSONValue> {
    auto gateway = self->gateway_;
    if (!gateway) throw kit::ConnectorError("OpenClaw Gateway 没有连上");
    co_return co_await gateway->request("chat.history", JSONValue::object({{"sessionKey", sessionKey}, {"limit", limit}}));
  });
}

Awaitable<std::optional<JSONValue>> OpenClawConnector::chatHistoryIfConnected(std::string sessionKey, int limit) {
  return kit::onStrand(strand_,
                       [self = shared_from_this(), sessionKey, limit]() -> Awaitable<std::optional<JSONValue>> {
                         auto gateway = self->gateway_;
                         if (!gateway) co_return std::nullopt;
                         co_return co_await gateway->request(
                             "chat.history", JSONValue::object({{"sessionKey", sessionKey}, {"limit", limit}}));
                       });
}

Awaitable<std::map<std::string, OpenClawConnector::Session>> OpenClawConnector::sessions() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<std::map<std::string, Session>> {
    co_return self->sessions_;
  });
}
Awaitable<std::map<std::string, OpenClawConnector::Approval>> OpenClawConnector::approvals() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<std::map<std::string, Approval>> {
    co_return self->approvals_;
  });
}
Awaitable<std::optional<std::pair<OpenClawConnector::Status, std::optional<std::string>>>>
OpenClawConnector::lastHealth() {
  using Result = std::optional<std::pair<Status, std::optional<std::string>>>;
  return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<Result> { co_return self->lastHealth_; });
}
Awaitable<std::string> OpenClawConnector::address() {
  return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<std::string> { co_return self->address_; });
}

Awaitable<void> OpenClawConnector::setHealth(Status status, std::optional<std::string> text) {
  std::pair<Status, std::optional<std::string>> report{status, std::move(text)};
  if (lastHealth_ && *lastHealth_ == report) co_return;
  lastHealth_ = report;
  if (options_.onHealth) co_await options_.onHealth(report.first, report.second);
}

// ---- the connect loop ----

Awaitable<void> OpenClawConnector::runConnectLoop() {
  const double initial = options_.timing.initialBackoff;
  double backoff = initial;
  for (;;) {
    if (co_await isCancelled()) co_return;
    const auto config = options_.configProvider();
    address_ = config.address();
    workspace_ = config.workspaceDirectory;
    configProblem_ = config.fileProblem;
    if (options_.store) options_.store->setAgentWorkspace(workspace_, protocol::TaskSource::openclaw);

    OpenClawGateway::Configuration settings = OpenClawGateway::Configuration::from(config, options_.clientVersion);
    settings.requestTimeout = options_.timing.requestTimeout;
    settings.connectTimeout = 10;
    settings.challengeTimeout = options_.timing.challengeTimeout;
    settings.pingInterval = options_.timing.pingInterval;
    auto gateway = OpenClawGateway::create(options_.executor, options_.transport, settings, options_.clock);
    std::string failureText = "连不上 OpenClaw Gateway（" + address_ + "）";
    if (configProblem_) failureText += "（" + *configProblem_ + "）";

    std::string reason;
    double delay = backoff;
    std::exception_ptr failure;
    try {
      co_await gateway->connect();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      if (co_await isCancelled()) {
        co_await gateway->close();
        co_return;
      }
      gateway_ = gateway;
      try {
        co_await syncAfterConnect(gateway);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (!failure) {
      co_await setHealth(Status::ok, std::nullopt);
      publish(true);
      for (;;) {
        if (co_await isCancelled()) break;
        std::optional<OpenClawGateway::Event> event;
        try {
          event = co_await gateway->nextEvent();
        } catch (...) {
          break;
        }
        if (!event || event->kind == OpenClawGateway::Event::Kind::disconnected) break;
        if (co_await isCancelled()) break;
        co_await handleEvent(event->name, event->payload, event->text);
      }
      reason = failureText;
      delay = initial;
    } else {
      const auto message = describe(failure);
      logger()->error("OpenClaw Gateway 连接失败：{}", message);
      reason = failureText;
      try {
        std::rethrow_exception(failure);
      } catch (const OpenClawGatewayError& error) {
        if (error.kind() == GatewayKind::rejected || error.kind() == GatewayKind::protocolMismatch) {
          reason = error.message();
        } else if (error.kind() == GatewayKind::requestFailed) {
          reason = "OpenClaw Gateway 拒绝了请求：" + error.message();
        } else if (error.kind() == GatewayKind::unreachable && error.message() != "连不上 OpenClaw Gateway（" + address_ + "）") {
          reason = error.message();  // a port held by another user
        }
      } catch (...) {
      }
      delay = backoff;
    }
    co_await gateway->close();
    if (gateway_ == gateway) gateway_.reset();
    if (co_await isCancelled()) co_return;
    co_await setHealth(Status::degraded, reason);
    publish(true);
    try {
      co_await options_.clock->sleep(seconds(delay));
    } catch (...) {
    }
    if (co_await isCancelled()) co_return;
    backoff = std::min(options_.timing.maxBackoff, delay * 2);
  }
}

Awaitable<void> OpenClawConnector::syncAfterConnect(std::shared_ptr<OpenClawGateway> gateway) {
  JSONValue subscribed;
  bool retried = false;
  try {
    subscribed = co_await gateway->request("sessions.subscribe", listParameters());
  } catch (const OpenClawGatewayError& error) {
    if (error.kind() != GatewayKind::requestFailed) throw;
    retried = true;
  }
  if (retried) co_await gateway->request("sessions.subscribe", JSONValue::object());
  const auto* list = retried ? nullptr : subscribed["list"];
  if (list && !list->isNull()) {
    applySessionList(*list);
  } else {
    applySessionList(co_await gateway->request("sessions.list", listParameters()));
  }

  OpenClawGateway::Reply reply;
  bool listed = true;
  try {
    reply = co_await gateway->requestReply("exec.approval.list", JSONValue::object());
  } catch (const OpenClawGatewayError& error) {
    if (error.kind() != GatewayKind::requestFailed) throw;
    logger()->error("exec.approval.list 失败：{}", error.message());
    listed = false;
  }
  if (!listed) co_return;
  // Read from the answer's own text, as the gateway wrote it.
  auto received = parseApprovalList(reply.text, options_.clock->now());
  if (!received) {
    logger()->error("exec.approval.list 的应答形状不对，待批准的命令保持不变");
    co_return;
  }
  approvals_.clear();
  for (auto& approval : *received) {
    co_await declineIfUnshown(approval, gateway);
    approvals_[approval.id] = std::move(approval);
  }
}

// ---- events and refreshes ----

Awaitable<void> OpenClawConnector::handleEvent(const std::string& name, const std::optional<JSONValue>& payload,
                                               const std::string& text) {
  if (payload) noteGatewayTime(openClawTime((*payload)["ts"]));
  if (name == "sessions.changed") {
    const JSONValue* session = payload ? (*payload)["session"] : nullptr;
    const std::string* key = session && session->objectValue() ? stringMember(*session, "key") : nullptr;
    if (!key) {
      scheduleRefresh(options_.timing.refreshDelay);
      co_return;
    }
    if (auto parsed = parseSession(*session, options_.clock->now(), workspace_)) {
      upsertSession(std::move(*parsed));
    } else {
      sessions_.erase(*key);
    }
    publish(false);
    co_return;
  }
  if (name == "chat") {
    if (!payload) co_return;
    const auto* key = stringMember(*payload, "sessionKey");
    if (!key) co_return;
    auto found = sessions_.find(*key);
    if (found == sessions_.end()) {
      scheduleRefresh(options_.timing.refreshDelay);
      co_return;
    }
    const auto* state = stringMember(*payload, "state");
    if (!state) co_return;
    const auto* message = (*payload)["message"];
    if (message) noteGatewayTime(openClawTime((*message)["timestamp"]));
    Session copy = found->second;
    // The gateway's own events come in order: each is newer than any row taken before it.
    copy.stateAt = gatewayTime_;
    if (*state == "status" || *state == "delta") {
      copy.runStatus = TaskStatus::running;
    } else if (*state == "final") {
      // The gateway's own closing note after the agent's answer leaves that answer in place.
      const bool injectedAfterAnswer = isGatewayInjected(*payload) && isTerminal(found->second.runStatus);
      if (!injectedAfterAnswer) {
        copy.runStatus = TaskStatus::completed;
        if (const auto* message = (*payload)["message"]) {
          if (auto text = OpenClawMessageReader::contentText(*message)) {
            copy.lastMessage = kit::SessionFormatting::clipped(*text, 500);
          }
        }
      }
    } else if (*state == "aborted") {
      copy.runStatus = TaskStatus::interrupted;
    } else if (*state == "error") {
      copy.runStatus = TaskStatus::failed;
      if (const auto* error = stringMember(*payload, "errorMessage"); error && !trimmed(*error).empty()) {
        copy.lastMessage = kit::SessionFormatting::clipped(*error, 500);
      }
    } else {
      co_return;
    }
    Session unchanged = found->second;
    unchanged.stateAt = copy.stateAt;
    if (copy == unchanged) {
      found->second.stateAt = copy.stateAt;
      co_return;
    }
    copy.updatedAt = options_.clock->now();
    found->second = std::move(copy);
    publish(false);
    co_return;
  }
  if (name == "exec.approval.requested") {
    // Read from the event's own text, as the gateway wrote it (also when our parser refuses
    // it, and the event comes without its payload).
    auto approvals = parseApprovalFrame(text, options_.clock->now());
    if (approvals.empty()) co_return;
    for (auto& approval : approvals) {
      logger()->info("exec approval {} requested", approval.id);
      auto gateway = gateway_;
      const bool declined = gateway && co_await declineIfUnshown(approval, gateway);
      const auto key = approval.sessionKey;
      // A declined one is kept too, never shown and never allowed, until the gateway says it
      // is resolved: its id (or an earlier request's of that id) allows nothing.
      approvals_[approval.id] = std::move(approval);
      if (!declined && !sessions_.count(key)) scheduleRefresh(options_.timing.refreshDelay);
    }
    publish(false);
    co_return;
  }
  if (name == "exec.approval.resolved") {
    const auto* id = payload ? stringMember(*payload, "id") : nullptr;
    if (id) logger()->info("exec approval {} resolved", *id);
    if (id && approvals_.erase(*id)) publish(false);
    co_return;
  }
}

void OpenClawConnector::scheduleRefresh(double delay) {
  if (refreshTask_ && !refreshTask_.done()) return;
  std::weak_ptr<OpenClawConnector> weak = weak_from_this();
  refreshTask_ = kit::spawnTask(strand_, [weak, delay, clock = options_.clock]() -> Awaitable<void> {
    try {
      co_await clock->sleep(seconds(delay));
    } catch (...) {
    }
    if (co_await isCancelled()) co_return;
    auto strong = weak.lock();
    if (!strong) co_return;
    co_await strong->refreshSessions();
  });
}

Awaitable<void> OpenClawConnector::refreshSessions() {
  refreshTask_ = {};
  auto gateway = gateway_;
  if (!gateway) co_return;
  std::exception_ptr failure;
  try {
    auto reply = co_await gateway->request("sessions.list", listParameters());
    if (applySessionList(reply)) publish(false);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    logger()->error("sessions.list 刷新失败：{}", describe(failure));
    if (gateway_) scheduleRefresh(options_.timing.refreshRetryDelay);
  }
}

// ---- the mirror ----

TaskStatus OpenClawConnector::mapRunStatus(const std::string* status, std::optional<bool> hasActiveRun) {
  if (hasActiveRun == true) return TaskStatus::running;
  if (!status) return TaskStatus::idle;
  if (*status == "queued" || *status == "running") return hasActiveRun ? TaskStatus::interrupted : TaskStatus::running;
  if (*status == "done") return TaskStatus::completed;
  if (*status == "failed" || *status == "timeout") return TaskStatus::failed;
  if (*status == "killed") return TaskStatus::interrupted;
  return TaskStatus::idle;
}

std::optional<OpenClawConnector::Session> OpenClawConnector::parseSession(const JSONValue& row, TimePoint now,
                                                                          const std::string& workspace) {
  const auto* key = stringMember(row, "key");
  if (!key || key->empty()) return std::nullopt;
  if (const auto* archived = row["archived"]; archived && archived->boolValue() == true) return std::nullopt;
  Session session;
  session.key = *key;
  std::optional<TimePoint> updated;
  for (auto member : {"updatedAt", "lastActivityAt", "lastInteractionAt"}) {
    if ((updated = openClawTime(row[member]))) break;
  }
  session.updatedAt = updated.value_or(now);
  session.startedAt = openClawTime(row["createdAt"]).value_or(session.updatedAt);
  session.title = kit::SessionFormatting::clipped(
      firstText(row, {"label", "displayName", "derivedTitle", "autoLabel"}).value_or(*key), 80);
  session.projectPath =
      firstText(row, {"workspaceDir", "spawnedCwd", "execCwd", "spawnedWorkspaceDir"}).value_or(workspace);
  const auto* active = row["hasActiveRun"];
  session.runStatus = mapRunStatus(stringMember(row, "status"), active ? active->boolValue() : std::nullopt);
  // A row's other times (updatedAt) move with changes that are not the run's: only the run's
  // own start or end dates its state.
  session.stateAt = openClawTime(row[session.runStatus == TaskStatus::running ? "startedAt" : "endedAt"]);
  std::optional<std::string> text;
  if (const auto* preview = stringMember(row, "lastMessagePreview")) text = *preview;
  if (session.runStatus == TaskStatus::failed) {
    if (const auto* error = stringMember(row, "lastRunError"); error && !trimmed(*error).empty()) text = *error;
  }
  if (text) {
    auto clipped = kit::SessionFormatting::clipped(*text, 500);
    if (!clipped.empty()) session.lastMessage = std::move(clipped);
  }
  return session;
}

std::optional<OpenClawConnector::Approval> OpenClawConnector::parseApproval(kit::RequestReader row, TimePoint now) {
  const auto id = row.text("id");
  if (!id || id->empty()) return std::nullopt;
  Approval approval;
  approval.id = *id;
  ApprovalReading reading(approval);
  // A row holds its request, or is its own request (the row's members beside the request's).
  const auto* request = row.value().find("request");
  if (request != nullptr && request->objectValue() != nullptr) {
    auto requestReader = row.object("request");
    reading.read(*requestReader, kRequestMembers, true);
    if (auto key = row.text("sessionKey"); key && approval.sessionKey.empty()) approval.sessionKey = *key;
  } else {
    reading.read(row, kRequestMembers, true);
  }
  row.pass({"approvalKind"});
  if (approval.sessionKey.empty()) return std::nullopt;
  const auto time = [](std::optional<double> ms) -> std::optional<TimePoint> {
    if (!ms) return std::nullopt;
    const JSONValue value(*ms);
    return openClawTime(&value);
  };
  approval.expiresAt = time(row.number("expiresAtMs"));
  if (approval.expiresAt && *approval.expiresAt <= now) return std::nullopt;
  approval.createdAt = time(row.number("createdAtMs")).value_or(now);
  reading.finish(row);
  return approval;
}

std::optional<OpenClawConnector::Approval> OpenClawConnector::parseApproval(std::string_view rowText, TimePoint now) {
  try {
    return parseApproval(kit::RequestReader::parse(rowText), now);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<OpenClawConnector::Approval> OpenClawConnector::parseApprovalFrame(std::string_view frameText, TimePoint now) {
  std::vector<Approval> out;
  std::optional<kit::PeerJSON> parsed;
  try {
    parsed = kit::PeerJSON::parse(frameText);
  } catch (const std::exception&) {
  }
  if (!parsed) {
    // A frame our parser refuses: its request is read on its own, and denied by its id when
    // it cannot be read either.
    const auto payload = kit::RawJSON::member(frameText, {"payload"});
    if (!payload) {
      logger()->error("exec.approval.requested 读不了（{}），也读不出它的 id，没法回答",
                      kit::RawJSON::whyUnreadable(frameText, JSONValue::kMaxParseDepth));
    } else if (auto approval = parseApprovalRow(*payload, "exec.approval.requested 的请求", now)) {
      out.push_back(std::move(*approval));
    }
    return out;
  }
  try {
    const auto& frame = *parsed;
    if (const auto* payload = soleMember(frame, "payload")) {
      if (auto approval = parseApproval(kit::RequestReader(*payload), now)) out.push_back(std::move(*approval));
      return out;
    }
    // A frame of two payloads, which our value would make one: whichever the phone showed,
    // the gateway may hold the other. Each is declined by its own id.
    const auto* members = frame.objectValue();
    if (members == nullptr) return out;
    for (const auto& member : *members) {
      if (!kit::PeerJSON::sameKey(member.key, "payload")) continue;
      auto approval = parseApproval(kit::RequestReader(member.value), now);
      if (!approval || std::any_of(out.begin(), out.end(), [&](const Approval& a) { return a.id == approval->id; })) continue;
      approval->unshown = protocol::shown::declinedNote("OpenClaw 发来的内容里有 Mobrel 分不开的同名键（" +
                                                        protocol::shown::escapedName(member.key) +
                                                        "），没法让你看清批准会做什么");
      out.push_back(std::move(*approval));
    }
  } catch (const std::exception&) {
  }
  return out;
}

std::optional<std::vector<OpenClawConnector::Approval>> OpenClawConnector::parseApprovalList(std::string_view replyText,
                                                                                            TimePoint now) {
  const kit::PeerJSON::Array* rows = nullptr;
  kit::PeerJSON reply;
  try {
    reply = kit::PeerJSON::parse(replyText);
  } catch (const std::exception&) {
    return parseUnreadableApprovalList(replyText, now);
  }
  if (const auto* payload = soleMember(reply, "payload")) {
    rows = payload->arrayValue();
    if (rows == nullptr) {
      if (const auto* member = soleMember(*payload, "approvals")) rows = member->arrayValue();
    }
  }
  if (rows == nullptr) return std::nullopt;
  std::vector<Approval> out;
  for (const auto& row : *rows) {
    // Each row is a request of its own: what one leaves over declines that one.
    if (auto approval = parseApproval(kit::RequestReader(row), now)) out.push_back(std::move(*approval));
  }
  return out;
}

// An answer our parser refuses as a whole: its rows are split without the parser and read
// one by one. A row that cannot be read is declined on its own, by its id, with what could
// not be read on its session's task; the other rows are asked as ever.
std::optional<std::vector<OpenClawConnector::Approval>> OpenClawConnector::parseUnreadableApprovalList(
    std::string_view replyText, TimePoint now) {
  namespace RawJSON = kit::RawJSON;
  const auto payload = RawJSON::member(replyText, {"payload"});
  if (!payload) return std::nullopt;
  auto rows = RawJSON::elements(*payload);
  if (!rows) {
    if (auto member = RawJSON::member(*payload, {"approvals"})) rows = RawJSON::elements(*member);
  }
  if (!rows) return std::nullopt;
  std::vector<Approval> out;
  for (std::string_view row : *rows) {
    if (auto approval = parseApprovalRow(row, "exec.approval.list 有一项", now)) out.push_back(std::move(*approval));
  }
  return out;
}

// A row read on its own: as ever when our parser reads it; else kept by its id, declined
// with what could not be read (`unshown`) on its session's task. Nothing, and logged, when
// not even its id can be read: it cannot be answered.
std::optional<OpenClawConnector::Approval> OpenClawConnector::parseApprovalRow(std::string_view row, std::string_view what,
                                                                               TimePoint now) {
  namespace RawJSON = kit::RawJSON;
  std::optional<kit::RequestReader> reader;
  try {
    reader = kit::RequestReader::parse(row);
  } catch (const std::exception&) {
  }
  if (reader) return parseApproval(std::move(*reader), now);
  const auto why = RawJSON::whyUnreadable(row, JSONValue::kMaxParseDepth);
  auto id = RawJSON::text(row, {"id"});
  if (!id || id->empty()) {
    logger()->error("{}读不了（{}），也读不出它的 id，没法回答", what, why);
    return std::nullopt;
  }
  // One that has run out is no longer asked: nothing to answer.
  if (auto raw = RawJSON::member(row, {"expiresAtMs"})) {
    try {
      const JSONValue value = JSONValue::parse(*raw);
      const auto expires = openClawTime(&value);
      if (expires && *expires <= now) return std::nullopt;
    } catch (const std::exception&) {
    }
  }
  Approval approval;
  approval.id = std::move(*id);
  approval.sessionKey =
      RawJSON::text(row, {"request", "sessionKey"}).value_or(RawJSON::text(row, {"sessionKey"}).value_or(""));
  approval.createdAt = now;
  approval.unshown = protocol::shown::declinedNote(kit::unreadableRequestReason("OpenClaw", why));
  return approval;
}

bool OpenClawConnector::applySessionList(const JSONValue& reply) {
  const JSONValue::Array* rows = reply.arrayValue();
  if (!rows) {
    if (const auto* member = reply["sessions"]) rows = member->arrayValue();
  }
  if (!rows) {
    // Not a list at all: keep the mirror rather than remove every task from the phone.
    logger()->error("会话列表的应答形状不对，镜像保持不变");
    return false;
  }
  const auto now = options_.clock->now();
  const auto cutoff = now - wallSeconds(kWeek);
  std::vector<Session> kept;
  for (const auto& row : *rows) {
    if (auto session = parseSession(row, now, workspace_); session && session->updatedAt >= cutoff) {
      kept.push_back(std::move(*session));
    }
  }
  kit::stableSort(kept, [](const Session& a, const Session& b) { return a.updatedAt > b.updatedAt; });
  std::map<std::string, Session> next;
  for (auto& session : kept) {
    if (next.size() >= kMaxSessions) break;
    // Newest first: a second row of the same key is older and loses.
    if (next.count(session.key)) continue;
    session = withNewerRunState(std::move(session));
    auto key = session.key;
    next.emplace(std::move(key), std::move(session));
  }
  sessions_ = std::move(next);
  return true;
}

void OpenClawConnector::upsertSession(Session session) {
  session = withNewerRunState(std::move(session));
  auto key = session.key;
  sessions_[key] = std::move(session);
}

OpenClawConnector::Session OpenClawConnector::withNewerRunState(Session incoming) const {
  auto old = sessions_.find(incoming.key);
  if (old == sessions_.end()) return incoming;
  const Session& known = old->second;
  // A state of unknown date gives way to a row as before; a row of unknown date (or an older
  // one) does not undo a dated state. Its message preview trails the transcript too (right
  // after a run it still shows the prompt), so it goes with the run state.
  if (known.stateAt && !(incoming.stateAt && *incoming.stateAt > *known.stateAt)) {
    incoming.runStatus = known.runStatus;
    incoming.lastMessage = known.lastMessage;
    incoming.stateAt = known.stateAt;
    incoming.updatedAt = std::max(incoming.updatedAt, known.updatedAt);
  } else if (!incoming.lastMessage) {
    incoming.lastMessage = known.lastMessage;
  }
  return incoming;
}

void OpenClawConnector::noteGatewayTime(const std::optional<TimePoint>& time) {
  if (time && (!gatewayTime_ || *time > *gatewayTime_)) gatewayTime_ = time;
}

protocol::TaskRecord OpenClawConnector::taskRecord(const Session& session, bool controllable, TimePoint now) const {
  const Approval* pending = nullptr;
  for (const auto& [id, approval] : approvals_) {
    if (approval.sessionKey != session.key || approval.unshown) continue;
    if (approval.expiresAt && *approval.expiresAt <= now) continue;
    if (!pending || approval.createdAt < pending->createdAt ||
        (approval.createdAt == pending->createdAt && approval.id < pending->id)) {
      pending = &approval;
    }
  }
  TaskStatus status = session.runStatus;
  if (pending) {
    status = TaskStatus::waitingApproval;
  } else if (status == TaskStatus::completed && session.updatedAt < now - wallSeconds(kDay)) {
    status = TaskStatus::idle;
  }
  std::optional<protocol::PendingRequest> request;
  if (pending) {
    std::vector<protocol::PendingOption> options{protocol::PendingOption{"只这一次", std::string("只运行这一次")}};
    if (pending->allowAlways) {
      options.push_back(protocol::PendingOption{std::string(kAllowAlways), std::string(kAllowAlwaysEffect)});
    }
    auto built = protocol::shown::pendingRequest(pending->id, protocol::PendingRequest::Kind::command, pending->command,
                                                 approvalDetail(*pending).text(kit::SessionFormatting::textLimit));
    built.questions = std::vector<protocol::PendingQuestion>{
        protocol::PendingQuestion::make("scope", "允许范围", std::nullopt, false, std::move(options))};
    request = std::move(built);
  }
  protocol::TaskRecord record{
      .id = taskId(session.key),
      .agentId = "",
      .source = protocol::TaskSource::openclaw,
      .title = session.title,
      .projectPath = session.projectPath,
      .projectName = kit::SessionFormatting::projectName(session.projectPath),
      .status = status,
      .lastMessage = session.lastMessage,
      .pendingRequest = std::move(request),
      .origin = ownKeys_.count(session.key) ? protocol::TaskOrigin::watch : protocol::TaskOrigin::desktop,
      .controllable = controllable,
      .startedAt = protocol::ProtocolJSON::timestamp(session.startedAt),
      .updatedAt = protocol::ProtocolJSON::timestamp(session.updatedAt),
  };
  return record;
}

Awaitable<bool> OpenClawConnector::declineIfUnshown(Approval& approval, std::shared_ptr<OpenClawGateway> gateway) {
  const auto detail = approvalDetail(approval);
  const auto limit = kit::SessionFormatting::textLimit;
  if (!approval.unshown && detail.decidingFits(limit)) co_return false;
  // What the phone cannot show whole, or as it will run, it cannot allow: denied, and the
  // task says why.
  if (!approval.unshown) approval.unshown = protocol::shown::declinedNote("目录和命令", detail, limit);
  logger()->info("exec approval {} denied unasked: {}", approval.id, *approval.unshown);
  if (auto found = sessions_.find(approval.sessionKey); found != sessions_.end()) {
    found->second.lastMessage = *approval.unshown;
    found->second.updatedAt = options_.clock->now();
    if (options_.store) options_.store->holdDeclinedNote(taskId(approval.sessionKey), *found->second.lastMessage);
  }
  try {
    co_await gateway->request("exec.approval.resolve", JSONValue::object({{"id", approval.id}, {"decision", "deny"}}));
  } catch (const OpenClawGatewayError& error) {
    logger()->error("exec.approval.resolve 失败：{}", error.message());
  }
  co_return true;
}

void OpenClawConnector::publish(bool force) {
  auto store = options_.store;
  if (!store) return;
  const auto now = options_.clock->now();
  const bool controllable = gateway_ != nullptr;
  std::vector<protocol::TaskRecord> records;
  records.reserve(sessions_.size());
  std::set<std::string> ids;
  for (const auto& [key, session] : sessions_) {
    records.push_back(taskRecord(session, controllable, now));
    ids.insert(records.back().id);
  }
  auto old = std::exchange(published_, ids);
  for (const auto& record : records) {
    store->claimLiveOwnership(record.id, std::nullopt);
    store->upsertAndPublish(record, !force && old.count(record.id) > 0);
  }
  for (const auto& id : old) {
    if (!ids.count(id)) store->removeTask(id);
  }
  // The source's project list: handed over when it changed (or after a connect or a drop);
  // the records themselves are live-owned, so the store keeps them either way.
  auto projects = kit::SessionFormatting::projects(records, store->identity().agentId());
  if (force || !publishedProjects_ || *publishedProjects_ != projects) {
    publishedProjects_ = projects;
    store->replaceTasks(protocol::TaskSource::openclaw, {}, std::move(projects));
  }
}

}  // namespace mobrel::connectors::openclaw
