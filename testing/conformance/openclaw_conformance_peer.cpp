// OpenClaw in the conformance suite: the real pinned gateway (offline, against the fake
// chat-completions model) for a turn, an approval and an interrupt; the scripted fake gateway
// for a malformed and a huge frame, which the real one cannot be made to send. OpenClaw runs
// outside this system (no process of ours exits mid-turn) and its tasks cannot be deleted.
#include "connectors/openclaw/openclaw_connector.hpp"
#include "connectors/openclaw/openclaw_gateway.hpp"
#include "testing/conformance/connector_conformance.hpp"
#include "testing/fake_chat_completions.hpp"
#include "testing/fake_openclaw_gateway.hpp"
#include "testing/openclaw_peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>

namespace mobrel::testing::conformance {
// Inline, so that openClawCase() below, outside it, sees the peer in a batch of files as well.
inline namespace MOBREL_UNITY_ID {

using connectors::openclaw::OpenClawConfig;
using connectors::openclaw::OpenClawConnector;
using kit::JSONValue;
namespace chat = testing::FakeChatCompletions;

// Two setups share one connector: a real gateway with a fake model on a thread of its own, or a
// scripted gateway on the suite's executor. Members of the setup not in use stay null, and stop()
// relies on that.
class OpenClawConformancePeer final : public ConnectorPeer {
 public:
  protocol::TaskSource source() const override { return protocol::TaskSource::openclaw; }
  protocol::ConnectorKind kind() const override { return protocol::ConnectorKind::openclaw; }
  std::string displayName() const override { return "OpenClaw"; }

  std::optional<std::string> unavailable(Scenario scenario) const override {
    switch (scenario) {
      case Scenario::exitMidTurn:
        return "OpenClaw runs outside this system; the gateway killed mid-turn is in the real-gateway test";
      case Scenario::deleteAfterTurn: return "OpenClaw tasks cannot be deleted from the phone";
      // These two return before the executable is looked for, so they run without OpenClaw
      // installed.
      case Scenario::malformedLine:
      case Scenario::hugeLine: return std::nullopt;  // the scripted fake gateway
      default: break;
    }
    if (!OpenClawPeer::executable()) return std::string("openclaw is not installed (run scripts/setup)");
    return std::nullopt;
  }

  kit::Awaitable<std::shared_ptr<kit::TaskConnector>> start(const ConformanceContext& context, Scenario scenario) override {
    OpenClawConfig config;
    if (scenario == Scenario::malformedLine || scenario == Scenario::hugeLine) {
      fake_ = std::make_unique<FakeOpenClawGateway>(context.executor, FakeOpenClawGateway::Options{});
      config.port = fake_->port();
      config.workspaceDirectory = context.project.string();
      // The handlers are in place before the connector is started further down, so its first
      // requests already find their replies.
      scriptFake(context.executor, scenario);
    } else {
      const auto project = context.project;
      // The model gets its own io_context and thread because the gateway's start() below is a
      // plain call that is not awaited: the model can answer even while that call holds one of the
      // suite's threads. modelGuard_ keeps run() from returning before the server has given it
      // work.
      modelThread_ = std::thread([this] { modelIo_.run(); });
      model_ = FakeModelServer::start(modelIo_.get_executor(), [scenario, project](const FakeModelServer::Request& request,
                                                                                  std::size_t) {
        const auto body = request.json();
        const auto* tools = body["tools"];
        // A request without tools gets a plain text whatever the scenario. Were it scripted like
        // the turn, such a side request would hang in the slow case, or be told to call a tool it
        // was not offered in the approval case.
        if (!tools || !tools->arrayValue() || tools->arrayValue()->empty()) return chat::textAnswer("Conformance");
        if (scenario == Scenario::slowTurn) return chat::slowAnswer("thinking");
        if (scenario == Scenario::approval) {
          // Looks at the conversation and not at a request count: the touch command is sent until
          // its output follows the last call, and then the answer. The path is absolute, so the
          // file lands in the project whichever directory the command runs in.
          if (!OpenClawPeer::toolOutputAfterLastCall(body)) {
            // A plain command: the gateway refuses to bind an approval to shell syntax (a redirection).
            const auto command = "touch " + (project / kApprovedFile).string();
            return chat::toolCall("call_fake1", "exec", JSONValue::object({{"command", command}}).jsonText());
          }
        }
        return chat::textAnswer(kAnswer);
      });
      gateway_ = std::make_unique<OpenClawPeer>(context.scratch / "openclaw-home", model_->port(), OpenClawPeer::Options{});
      gateway_->start();
      config = OpenClawConfig::load(gateway_->stateDirectory(), {});
    }
    OpenClawConnector::Options options;
    options.store = context.store;
    options.configProvider = [config] { return config; };
    options.transport = connectors::openclaw::makeOpenClawWebSocketTransport(context.executor);
    options.clientVersion = "0.1.0";
    // Holds the latest health, not a latch: a report other than ok sets it back to false. The
    // callback captures this, so the peer must outlive the connector; the flag is atomic because
    // the callback and the wait below may be on different threads.
    options.onHealth = [this](OpenClawConnector::Status status, std::optional<std::string>) -> kit::Awaitable<void> {
      healthy_ = status == OpenClawConnector::Status::ok;
      co_return;
    };
    options.clock = context.clock;
    options.timing.requestTimeout = 90;
    options.executor = context.executor;
    connector_ = OpenClawConnector::create(std::move(options));
    co_await connector_->start();
    // Starting the connector is not taken as being connected. Without this wait the case's first
    // command could come before the gateway is reachable.
    co_await eventually([this] { return healthy_.load(); }, "the OpenClaw connector to connect", std::chrono::seconds(60));
    co_return connector_;
  }

  void release() override {
    if (model_) model_->release();
  }

  kit::Awaitable<void> stop() override {
    // Goes from the user to the used: the connector leaves its gateway, then the gateway stops,
    // then the model it calls. modelIo_ is stopped only after that, and explicitly, since the
    // guard would otherwise keep run() going and the join would never return. A std::thread still
    // joinable when destroyed ends the program, so the join cannot be left out.
    if (connector_) co_await connector_->shutdown();
    if (gateway_) gateway_->stop();
    if (model_) model_->stop();
    if (fake_) fake_->stop();
    modelIo_.stop();
    if (modelThread_.joinable()) modelThread_.join();
  }

 private:
  // The fake answers a start with a session, then sends the scenario's bad frame and the
  // finished answer.
  void scriptFake(kit::Executor executor, Scenario scenario) {
    fake_->on("sessions.subscribe", [](const JSONValue&) {
      return FakeOpenClawGateway::ok(JSONValue::object({{"list", JSONValue::object({{"sessions", JSONValue::array()}})}}));
    });
    fake_->on("exec.approval.list", [](const JSONValue&) { return FakeOpenClawGateway::ok(JSONValue::array()); });
    fake_->on("sessions.create", [](const JSONValue&) {
      return FakeOpenClawGateway::ok(JSONValue::object({{"key", "agent:main:dashboard:conf"}}));
    });
    // The detached coroutine below outlives this handler and uses the raw pointer, so the fake
    // must stay allocated. stop() stops it but does not free it; that happens with the peer.
    auto* fake = fake_.get();
    fake_->on("chat.send", [fake, executor, scenario](const JSONValue& params) {
      // The events echo the session key that the request named, so that they belong to the session
      // the connector started.
      const auto key = params["sessionKey"] ? *params["sessionKey"] : JSONValue("");
      // The frames are sent from a coroutine of their own, so the handler can return its "started"
      // reply without waiting for them. Nothing here fixes whether the reply or the first event
      // goes out first.
      boost::asio::co_spawn(
          executor,
          [fake, key, scenario]() -> kit::Awaitable<void> {
            co_await fake->emit("chat", JSONValue::object({{"sessionKey", key}, {"state", "delta"}}));
            if (scenario == Scenario::malformedLine) {
              // Two kinds of bad input: a chat event cut off in the middle of its payload, and
              // text that is not JSON at all.
              co_await fake->sendRaw("{\"type\":\"event\",\"event\":\"chat\",\"payload\":{tru");
              co_await fake->sendRaw("not a frame at all");
            } else {
              // This frame is well formed and only its size is unusual: 6 shifted left by 20 is
              // 6,291,456 characters in the blob, a little more on the wire.
              co_await fake->emit("agent", JSONValue::object({{"sessionKey", key}, {"blob", std::string(6u << 20, 'x')}}));
            }
            // Sent last and in both scenarios, so the task can complete only if the connector is
            // still reading after the bad frame.
            co_await fake->emit("chat", JSONValue::object({{"sessionKey", key},
                                                          {"state", "final"},
                                                          {"message", JSONValue::object({{"role", "assistant"},
                                                                                         {"content", kAnswer}})}}));
          },
          boost::asio::detached);
      return FakeOpenClawGateway::ok(JSONValue::object({{"status", "started"}}));
    });
  }

  // The order matters: the guard below is initialised from this context, and the context, declared
  // before the model and the guard, is destroyed after them.
  boost::asio::io_context modelIo_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> modelGuard_{modelIo_.get_executor()};
  std::thread modelThread_;
  std::shared_ptr<FakeModelServer> model_;
  std::unique_ptr<OpenClawPeer> gateway_;
  std::unique_ptr<FakeOpenClawGateway> fake_;
  std::shared_ptr<OpenClawConnector> connector_;
  std::atomic<bool> healthy_{false};
};

}  // namespace MOBREL_UNITY_ID

// The peer is built when the case runs, not when the suite lists its cases, so listing them opens
// no gateway and starts no thread.
ConnectorCase openClawCase() {
  return {"OpenClaw", [] { return std::unique_ptr<ConnectorPeer>(new OpenClawConformancePeer()); }};
}

}  // namespace mobrel::testing::conformance
