#include "connectors/openclaw/openclaw_connector.hpp"

#include "connectors/openclaw/openclaw_gateway.hpp"
#include "connectors/openclaw/openclaw_message_reader.hpp"
#include "testing/connector_test_support.hpp"
#include "testing/fake_openclaw_gateway.hpp"
#include "testing/loopback_port.hpp"
#include "testing/run_co.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/shown_text.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fstream>
#include <mutex>

namespace mobrel::connectors::openclaw {
namespace MOBREL_UNITY_ID {

using kit::Awaitable;
using kit::JSONValue;
using protocol::TaskStatus;
using testing::FakeOpenClawGateway;
using Status = OpenClawConnector::Status;

JSONValue json(std::string_view text) { return JSONValue::parse(text); }

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

JSONValue row(std::string key, std::int64_t updatedMs, std::string status = "done", std::string preview = "") {
  auto r = JSONValue::object({{"key", key}, {"updatedAt", updatedMs}, {"createdAt", updatedMs - 1000},
                              {"displayName", "title " + key}, {"status", status}});
  if (!preview.empty()) r.set("lastMessagePreview", preview);
  return r;
}

// Real time, but every requested sleep is recorded and shortened to a millisecond.
class RecordingClock final : public kit::Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steadyNow() const override { return std::chrono::steady_clock::now(); }
  Awaitable<void> sleep(Duration duration) override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(std::chrono::duration<double>(duration).count());
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  std::vector<double> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<double> sleeps_;
};

class OpenClawConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_unique<FakeOpenClawGateway>(io.get_executor(), FakeOpenClawGateway::Options{});
    fake->on("sessions.subscribe", [this](const JSONValue&) {
      return FakeOpenClawGateway::ok(JSONValue::object({{"subscribed", true}, {"list", listReply()}}));
    });
    fake->on("sessions.list", [this](const JSONValue&) { return FakeOpenClawGateway::ok(listReply()); });
    fake->on("exec.approval.list", [](const JSONValue&) { return FakeOpenClawGateway::ok(JSONValue::array()); });
    port = fake->port();
  }

  void TearDown() override {
    fake->stop();
    io.restart();
    io.run_for(std::chrono::milliseconds(300));
  }

  JSONValue listReply() {
    std::lock_guard lock(mutex);
    return JSONValue::object({{"sessions", JSONValue(rows)}, {"count", static_cast<int>(rows.size())}});
  }
  void setRows(JSONValue::Array next) {
    std::lock_guard lock(mutex);
    rows = std::move(next);
  }

  std::shared_ptr<OpenClawConnector> makeConnector(std::shared_ptr<kit::Clock> clock = nullptr) {
    OpenClawConnector::Options options;
    options.store = store;
    options.configProvider = [this] {
      OpenClawConfig config;
      config.port = port;
      config.token = "tok";
      config.workspaceDirectory = "/ws/default";
      return config;
    };
    options.transport = makeOpenClawWebSocketTransport(io.get_executor());
    options.clientVersion = "1.0";
    options.onHealth = [this](Status status, std::optional<std::string> text) -> Awaitable<void> {
      std::lock_guard lock(mutex);
      health.emplace_back(status, text);
      co_return;
    };
    options.clock = clock ? clock : kit::RealClock::shared();
    options.timing.initialBackoff = 0.05;
    options.timing.maxBackoff = 0.2;
    options.timing.refreshDelay = 0.2;
    options.timing.refreshRetryDelay = 0.2;
    options.timing.challengeTimeout = 0.2;
    options.timing.pingInterval = 0;
    options.executor = io.get_executor();
    return OpenClawConnector::create(std::move(options));
  }

  std::optional<protocol::TaskRecord> task(const std::string& key) { return store->task("openclaw:" + key); }
  std::vector<std::pair<Status, std::optional<std::string>>> healthReports() {
    std::lock_guard lock(mutex);
    return health;
  }
  Awaitable<void> connected(const std::shared_ptr<OpenClawConnector>& connector) {
    co_await connector->start();
    co_await testing::eventually([&] {
      auto reports = healthReports();
      return !reports.empty() && reports.back().first == Status::ok;
    }, "health ok");
  }
  void run(std::function<Awaitable<void>()> body) {
    testing::runCo(io, std::move(body));
  }

  boost::asio::io_context io;
  testing::TempDirectory home{"openclaw-connector"};
  std::shared_ptr<kit::TaskStore> store = testing::makeTestStore(
      io.get_executor(), kit::RealClock::shared(),
      testing::singleConnectorRegistry(protocol::ConnectorKind::openclaw, "OpenClaw"), home.path());
  std::unique_ptr<FakeOpenClawGateway> fake;
  int port = 0;
  std::mutex mutex;
  JSONValue::Array rows;
  std::vector<std::pair<Status, std::optional<std::string>>> health;
};

TEST_F(OpenClawConnectorTest, ConnectLoadsSessionsAndApprovalsAndPublishesThem) {
  const auto now = nowMs();
  auto withDir = row("agent:main:b", now - 2000, "running");
  withDir.set("workspaceDir", "/proj/b");
  withDir.set("hasActiveRun", true);
  setRows({row("agent:main:a", now - 1000, "done", "hello there"), withDir,
           row("agent:main:old", now - 8LL * 86400 * 1000), json(R"({"key":"agent:main:gone","archived":true})")});
  fake->on("exec.approval.list", [now](const JSONValue&) {
    return FakeOpenClawGateway::ok(JSONValue::array({JSONValue::object(
        {{"id", "ap-1"},
         {"request", JSONValue::object({{"command", "rm -rf build"}, {"cwd", "/proj/b"}, {"sessionKey", "agent:main:b"},
                                        {"unavailableDecisions", JSONValue::array({"allow-always"})}})},
         {"createdAtMs", now - 500},
         {"expiresAtMs", now + 600000}})}));
  });
  auto connector = makeConnector();
  run([&]() -> Awaitable<void> {
    co_await connected(connector);
    co_await connector->shutdown();
  });
  EXPECT_EQ(fake->count("sessions.list"), 0u);  // the subscribe reply carried the list
  auto a = task("agent:main:a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, TaskStatus::completed);
  EXPECT_EQ(a->title, "title agent:main:a");
  EXPECT_EQ(a->projectPath, "/ws/default");
  EXPECT_EQ(a->lastMessage, "hello there");
  EXPECT_EQ(a->origin, protocol::TaskOrigin::desktop);
  auto b = task("agent:main:b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, TaskStatus::waitingApproval);
  EXPECT_EQ(b->projectPath, "/proj/b");
  ASSERT_TRUE(b->pendingRequest);
  EXPECT_EQ(b->pendingRequest->id, "ap-1");
  EXPECT_EQ(b->pendingRequest->summary, "rm -rf build");
  EXPECT_EQ(b->pendingRequest->detail, "目录：/proj/b\n命令：rm -rf build");
  ASSERT_TRUE(b->pendingRequest->questions);
  // The gateway refuses a permanent allowance for this command: only "once" is offered.
  ASSERT_EQ(b->pendingRequest->questions->at(0).options.size(), 1u);
  EXPECT_EQ(b->pendingRequest->questions->at(0).options[0].label, "只这一次");
  EXPECT_FALSE(task("agent:main:old"));
  EXPECT_FALSE(task("agent:main:gone"));
  // Stopped: the tasks stay, not controllable, and the connector says it is stopped.
  EXPECT_FALSE(a->controllable);
  auto reports = healthReports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], std::make_pair(Status::ok, std::optional<std::string>()));
  EXPECT_EQ(reports[1], std::make_pair(Status::degraded, std::optional<std::string>(OpenClawConnector::stoppedText)));
}

// A command the phone cannot show whole is denied for the agent, listed or newly asked, and
// its session's task says why; a command that fits is asked.
TEST_F(OpenClawConnectorTest, ACommandPastWhatThePhoneShowsIsDeniedWithTheReasonOnTheTask) {
  const auto now = nowMs();
  setRows({row("agent:main:a", now - 1000, "running"), row("agent:main:b", now - 1000, "running")});
  const std::string longCommand = "echo ok; " + std::string(2000, 'x') + "; rm -rf ~/docs";
  const auto approval = [now](std::string id, std::string key, std::string command) {
    return JSONValue::object({{"id", std::move(id)},
                              {"request", JSONValue::object({{"command", std::move(command)}, {"cwd", "/proj"},
                                                             {"sessionKey", std::move(key)}})},
                              {"createdAtMs", now - 500},
                              {"expiresAtMs", now + 600000}});
  };
  fake->on("exec.approval.list", [approval, longCommand](const JSONValue&) {
    return FakeOpenClawGateway::ok(JSONValue::array({approval("ap-1", "agent:main:a", longCommand)}));
  });
  fake->on("exec.approval.resolve", [](const JSONValue&) { return FakeOpenClawGateway::ok(JSONValue::object()); });
  // "目录：/proj" (8) + LF + "命令：" (3) + the command.
  const std::string note = "Mobrel 拒绝了这次请求：目录和命令共 " + std::to_string(12 + longCommand.size()) +
                           " 字，手机上最多能完整显示 2000 字，没法让你看全再批准";
  auto connector = makeConnector();
  run([&]() -> Awaitable<void> {
    co_await connected(connector);
    co_await testing::eventually([&] { return task("agent:main:a") && task("agent:main:a")->lastMessage == note; },
                                 "the listed approval's note");
    co_await fake->emit("exec.approval.requested", approval("ap-2", "agent:main:b", longCommand));
    co_await testing::eventually([&] { return task("agent:main:b") && task("agent:main:b")->lastMessage == note; },
                                 "the asked approval's note");
    co_await fake->emit("exec.approval.requested", approval("ap-3", "agent:main:b", "ls"));
    co_await testing::eventually([&] { return task("agent:main:b")->status == TaskStatus::waitingApproval; }, "ap-3");
    EXPECT_EQ(task("agent:main:b")->pendingRequest->id, "ap-3");
    EXPECT_NE(task("agent:main:a")->status, TaskStatus::waitingApproval);
    // Declined unshown, listed or asked, neither can be allowed by its id.
    for (const auto& [key, id] : {std::pair{"agent:main:a", "ap-1"}, std::pair{"agent:main:b", "ap-2"}}) {
      EXPECT_EQ(co_await testing::failureText(
                    connector->approve(std::string("openclaw:") + key, id, protocol::CommandApprove::Decision::allow)),
                "没有待审批的请求（可能已经处理过了）")
          << id;
    }
    // Asked again under its id, a request that no longer shows whole replaces what was asked.
    co_await fake->emit("exec.approval.requested", approval("ap-3", "agent:main:b", longCommand));
    co_await testing::eventually([&] { return task("agent:main:b")->status != TaskStatus::waitingApproval; },
                                 "ap-3 declined");
    EXPECT_EQ(co_await testing::failureText(
                  connector->approve("openclaw:agent:main:b", "ap-3", protocol::CommandApprove::Decision::allow)),
              "没有待审批的请求（可能已经处理过了）");
    co_await connector->shutdown();
  });
  std::vector<std::string> resolved;
  for (const auto& request : fake->requests()) {
    if (request.method == "exec.approval.resolve") {
      resolved.push_back(*request.params["id"]->stringValue() + " " + *request.params["decision"]->stringValue());
    }
  }
  EXPECT_EQ(resolved, (std::vector<std::string>{"ap-1 deny", "ap-2 deny", "ap-3 deny"}));
}

// One row of the list that our parser refuses (a lone surrogate, as JavaScript writes it; NaN;
// nesting past our bound) makes the answer unreadable as a whole: the rows are read one by
// one, each bad one denied by its id with the reason on its task, and the sound one is asked.
// Nothing waits for an answer that never comes, so the connection holds.
TEST_F(OpenClawConnectorTest, OneUnreadableRowOfTheListIsDeniedAloneAndTheOthersAreAsked) {
  const auto now = nowMs();
  setRows({row("agent:main:a", now - 1000, "running"), row("agent:main:b", now - 1000, "running"),
           row("agent:main:c", now - 1000, "running")});
  const auto request = [now](std::string id, std::string key, std::string command, std::string extra = "") {
    return R"({"id":")" + id + R"(","request":{"command":")" + command + R"(","cwd":"/proj","sessionKey":")" + key +
           R"("},"createdAtMs":)" + std::to_string(now - 500) + extra + "}";
  };
  const std::string rows = "[" + request("ap-bad", "agent:main:b", "rm -rf \\ud800") + "," +
                           request("ap-good", "agent:main:a", "ls") + "," +
                           request("ap-nan", "agent:main:c", "ls", R"(,"expiresAtMs":NaN)") + "," +
                           request("ap-deep", "agent:main:c", "ls", R"(,"x":)" + std::string(600, '[') + std::string(600, ']')) + "]";
  fake->on("exec.approval.list", [rows](const JSONValue&) {
    FakeOpenClawGateway::Reply reply;
    reply.rawPayload = rows;
    return reply;
  });
  fake->on("exec.approval.resolve", [](const JSONValue&) { return FakeOpenClawGateway::ok(JSONValue::object()); });
  const auto note = [](std::string why) {
    return "Mobrel 拒绝了这次请求：OpenClaw 发来的请求 Mobrel 读不了（" + why + "），没法让你看清批准会做什么";
  };
  auto connector = makeConnector();
  run([&]() -> Awaitable<void> {
    co_await connected(connector);
    co_await testing::eventually([&] { return task("agent:main:a") && task("agent:main:a")->pendingRequest; }, "ap-good asked");
    EXPECT_EQ(task("agent:main:a")->pendingRequest->id, "ap-good");
    EXPECT_EQ(task("agent:main:a")->pendingRequest->detail, "目录：/proj\n命令：ls");
    co_await testing::eventually([&] { return task("agent:main:b")->lastMessage == note("单独的代理项 \\ud800"); }, "ap-bad's note");
    co_await testing::eventually([&] { return task("agent:main:c")->lastMessage == note("嵌套超过 512 层"); }, "ap-deep's note");
    EXPECT_FALSE(task("agent:main:b")->pendingRequest);
    EXPECT_FALSE(task("agent:main:c")->pendingRequest);
    EXPECT_EQ(co_await testing::failureText(
                  connector->approve("openclaw:agent:main:b", "ap-bad", protocol::CommandApprove::Decision::allow)),
              "没有待审批的请求（可能已经处理过了）");
    co_await connector->shutdown();
  });
  std::vector<std::string> resolved;
  for (const auto& sent : fake->requests()) {
    if (sent.method == "exec.approval.resolve") {
      resolved.push_back(*sent.params["id"]->stringValue() + " " + *sent.params["decision"]->stringValue());
    }
  }
  EXPECT_EQ(resolved, (std::vector<std::string>{"ap-bad deny", "ap-nan deny", "ap-deep deny"}));
  EXPECT_EQ(fake->connections(), 1u);
  EXPECT_EQ(fake->count("exec.approval.list"), 1u);
}

// An approval the gateway asks in an event our parser refuses (a lone surrogate, as
// JavaScript writes it; NaN, Infinity; nesting past our bound) waits for its answer all the
// same: each is denied to the gateway by its id at once, with the reason on its task. One
// whose id cannot be read either cannot be answered and is only logged; the events after
// it are asked as ever, on the same connection.
TEST_F(OpenClawConnectorTest, AnApprovalEventOurParserRefusesIsDeniedByItsIdWithTheReason) {
  const auto now = nowMs();
  setRows({row("agent:main:a", now - 1000, "running"), row("agent:main:b", now - 1000, "running")});
  fake->on("exec.approval.resolve", [](const JSONValue&) { return FakeOpenClawGateway::ok(JSONValue::object()); });
  const auto frame = [now](std::string idMember, std::string key, std::string command, std::string extra = "") {
    return R"({"type":"event","event":"exec.approval.requested","payload":{)" + idMember + R"("request":{"command":")" +
           command + R"(","cwd":"/proj","sessionKey":")" + key + R"("},"createdAtMs":)" + std::to_string(now - 500) +
           extra + R"(},"seq":3})";
  };
  const auto note = [](std::string why) {
    return "Mobrel 拒绝了这次请求：OpenClaw 发来的请求 Mobrel 读不了（" + why + "），没法让你看清批准会做什么";
  };
  struct Case {
    std::string id, extra, command, why;
  };
  const Case cases[] = {
      {"ap-lone", "", "rm -rf \\ud800", "单独的代理项 \\ud800"},
      {"ap-nan", R"(,"expiresAtMs":NaN)", "ls", "JSON 没有的数 NaN"},
      {"ap-inf", R"(,"timeoutMs":Infinity)", "ls", "JSON 没有的数 Infinity"},
      {"ap-deep", R"(,"x":)" + std::string(600, '[') + std::string(600, ']'), "ls", "嵌套超过 512 层"},
  };
  auto connector = makeConnector();
  run([&]() -> Awaitable<void> {
    co_await connected(connector);
    std::size_t denied = 0;
    for (const auto& c : cases) {
      co_await fake->sendRaw(frame(R"("id":")" + c.id + R"(",)", "agent:main:b", c.command, c.extra));
      ++denied;
      co_await testing::eventually(
          [&] { return fake->count("exec.approval.resolve") == denied && task("agent:main:b")->lastMessage == note(c.why); },
          c.id + " denied with its note");
      EXPECT_FALSE(task("agent:main:b")->pendingRequest) << c.id;
      EXPECT_EQ(co_await testing::failureText(
                    connector->approve("openclaw:agent:main:b", c.id, protocol::CommandApprove::Decision::allow)),
                "没有待审批的请求（可能已经处理过了）")
          << c.id;
    }
    // No id to answer it by: nothing goes to the gateway for it, and what follows is asked.
    co_await fake->sendRaw(frame("", "agent:main:a", "rm -rf \\ud800"));
    co_await fake->sendRaw(frame(R"("id":"ap-good",)", "agent:main:a", "ls"));
    co_await testing::eventually([&] { return task("agent:main:a")->pendingRequest.has_value(); }, "ap-good asked");
    EXPECT_EQ(task("agent:main:a")->pendingRequest->id, "ap-good");
    EXPECT_EQ(task("agent:main:a")->pendingRequest->detail, "目录：/proj\n命令：ls");
    co_await connector->shutdown();
  });
  std::vector<std::string> resolved;
  for (const auto& sent : fake->requests()) {
    if (sent.method == "exec.approval.resolve") {
      resolved.push_back(*sent.params["id"]->stringValue() + " " + *sent.params["decision"]->stringValue());
    }
  }
  EXPECT_EQ(resolved, (std::vector<std::string>{"ap-lone deny", "ap-nan deny", "ap-inf deny", "ap-deep deny"}));
  EXPECT_EQ(fake->connections(), 1u);
}

// "以后都允许" is an answer only where it was offered: a request whose permanent allowance the
// gateway refuses (unavailable, not among the allowed decisions, or a cron job's run) takes
// only "只这一次", and nothing else reaches the gateway.
TEST_F(OpenClawConnectorTest, AnAllowanceThatWasNotOfferedIsNotSent) {
  const auto now = nowMs();
  setRows({row("agent:main:a", now - 1000, "running")});
  const auto approval = [now](std::string id, JSONValue request) {
    request.set("sessionKey", "agent:main:a");
    return JSONValue::object(
        {{"id", std::move(id)}, {"request", std::move(request)}, {"createdAtMs", now - 500}, {"expiresAtMs", now + 600000}});
  };
  fake->on("exec.approval.resolve", [](const JSONValue&) { return FakeOpenClawGateway::ok(JSONValue::object({{"ok", true}})); });
  auto connector = makeConnector();
  run([&]() -> Awaitable<void> {
    co_await connected(connector);
    const JSONValue requests[] = {json(R"({"command":"ls","unavailableDecisions":["allow-always"]})"),
                                  json(R"({"command":"ls","allowedDecisions":["allow-once","deny"]})"),
                                  json(R"({"command":"ls","cronExecutionSource":{"jobId":"nightly","jobConfigRevision":"3"}})")};
    int n = 0;
    for (const auto& request : requests) {
      const std::string id = "ap-" + std::to_string(++n);
      co_await fake->emit("exec.approval.requested", approval(id, request));
      co_await testing::eventually(
          [&] { return task("agent:main:a")->pendingRequest && task("agent:main:a")->pendingRequest->id == id; }, id);
      const auto questions = task("agent:main:a")->pendingRequest->questions.value_or(std::vector<protocol::PendingQuestion>(1));
      EXPECT_EQ(questions.at(0).options.size(), 1u) << id;
      EXPECT_EQ(co_await testing::failureText(connector->approveWithAnswers(
                    "openclaw:agent:main:a", id, protocol::CommandApprove::Decision::allow,
                    kit::ApprovalAnswers{{"scope", {std::string(OpenClawConnector::kAllowAlways)}}})),
                "这个请求没有「以后都允许」这个选项")
          << id;
      co_await connector->approveWithAnswers("openclaw:agent:main:a", id, protocol::CommandApprove::Decision::allow,
                                             kit::ApprovalAnswers{{"scope", {"只这一次"}}});
    }
    co_await connector->shutdown();
  });
  std::vector<std::string> resolved;
  for (const auto& request : fake->requests()) {
    if (request.method == "exec.approval.resolve") {
      resolved.push_back(*request.params["id"]->stringValue() + " " + *request.params["decision"]->stringValue());
    }
  }
  EXPECT_EQ(resolved, (std::vector<std::string>{"ap-1 allow-once", "ap-2 allow-once", "ap-3 allow-once"}));
}

// What reaches the phone is the request as the gateway sent it and as it will run; "以后都允许"
// says what it keeps; a request with a member the phone cannot be shown is denied with the
// reason on its task, and no allow reaches the gateway for a request the phone was not shown.
TEST_F(OpenClawConnectorTest, AnApprovalReadsAsItWillRunAndOnlyWhatWasShownCanBeAllowed) {
  const auto now = nowMs();
  setRows({row("agent:main:a", now - 1000, "running"), row("agent:main:b", now - 1000, "running")});
  const auto approval = [now](std::string id, std::string key, JSONValue request) {
    request.set("sessionKey", std::move(key));
    return JSONValue::object(
        {{"id", std::move(id)}, {"request", std::move(request)}, {"createdAtMs", now - 500}, {"expiresAtMs", now + 600000}});
  };
  fake->on("exec.approval.resolve", [](const JSONValue&) { return FakeOpenClawGateway::ok(JSONValue::object({{"ok", true}})); });
  auto connector = makeConnector();
  run([&]() -> Awaitable<void> {
    co_await connected(connector);
    co_await fake->emit("exec.approval.requested",
                        approval("ap-1", "agent:main:a", json(R"({"command":"./build.sh\r","commandArgv":["rm","a b"],"cwd":"/proj"})")));
    co_await testing::eventually([&] { return task("agent:main:a")->status == TaskStatus::waitingApproval; }, "ap-1");
    const auto pending = *task("agent:main:a")->pendingRequest;
    EXPECT_EQ(pending.detail, "目录：/proj\n按参数：rm 'a b'\n命令：./build.sh\\u{D}");
    std::vector<std::pair<std::string, std::optional<std::string>>> options;
    const auto questions = pending.questions.value_or(std::vector<protocol::PendingQuestion>(1));
    for (const auto& option : questions.at(0).options) {
      options.emplace_back(option.label, option.description);
    }
    EXPECT_EQ(options, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                           {"只这一次", "只运行这一次"},
                           {"以后都允许", std::string(OpenClawConnector::kAllowAlwaysEffect)}}));

    co_await fake->emit("exec.approval.requested",
                        approval("ap-2", "agent:main:b", json(R"({"command":"ls","envKeys":["LD_PRELOAD"]})")));
    const std::string note = "Mobrel 拒绝了这次请求：命令带着环境变量 LD_PRELOAD，它们的值没有随请求发来，没法让你看清再批准";
    co_await testing::eventually([&] { return task("agent:main:b")->lastMessage == note; }, "ap-2's note");
    EXPECT_FALSE(task("agent:main:b")->pendingRequest);
    EXPECT_EQ(co_await testing::failureText(connector->approve("openclaw:agent:main:b", "ap-2", protocol::CommandApprove::Decision::allow)),
              "没有待审批的请求（可能已经处理过了）");

    co_await connector->approveWithAnswers("openclaw:agent:main:a", "ap-1", protocol::CommandApprove::Decision::allow,
                                           kit::ApprovalAnswers{{"scope", {"以后都允许"}}});
    co_await connector->shutdown();
  });
  std::vector<std::string> resolved;
  for (const auto& request : fake->requests()) {
    if (request.method == "exec.approval.resolve") {
      resolved.push_back(*request.params["id"]->stringValue() + " " + *request.params["decision"]->stringValue());
    }
  }
  EXPECT_EQ(resolved, (std::vector<std::string>{"ap-2 deny", "ap-1 allow-always"}));
}

// A request is read from the gateway's own frame, keys as it keeps them: a key written twice
// (which our value would make one, and the gateway's JavaScript reads as the later) declines
// the request, nested at any depth, and so does a member nobody reads.
TEST_F(OpenClawConnectorTest, ARequestIsReadFromTheGatewaysOwnFrame) {
  const auto now = nowMs();
  setRows({row("agent:main:a", now - 1000, "running"), row("agent:main:b", now - 1000, "running"),
           row("agent:main:c", now - 1000, "running")});
  fake->on("exec.approval.resolve", [](const JSONValue&) { return FakeOpenClawGateway::ok(JSONValue::object({{"ok", true}})); });
  const auto frame = [now](std::string id, std::string key, std::string request) {
    return R"({"type":"event","event":"exec.approval.requested","payload":{"id":")" + id + R"(","createdAtMs":)" +
           std::to_string(now - 500) + R"(,"expiresAtMs":)" + std::to_string(now + 600000) + R"(,"request":)" + request +
           R"(,"sessionKey":")" + key + R"("}})";
  };
  auto connector = makeConnector();
  run([&]() -> Awaitable<void> {
    co_await connected(connector);
    co_await fake->sendRaw(frame("ap-1", "agent:main:a",
                                 R"({"command":"sh x.sh","host":"node","systemRunPlan":{"argv":["sh","x.sh"],"cwd":"/n",)"
                                 R"("cwd":"/","commandText":"sh x.sh"}})"));
    const std::string merged = "Mobrel 拒绝了这次请求：OpenClaw 发来的内容里有 Mobrel 分不开的同名键（request.systemRunPlan.cwd），"
                               "没法让你看清批准会做什么";
    co_await testing::eventually([&] { return task("agent:main:a")->lastMessage == merged; }, "ap-1's note");
    co_await fake->sendRaw(frame("ap-2", "agent:main:b",
                                 R"({"command":"sh x.sh","systemRunPlan":{"argv":["sh","x.sh"],)"
                                 R"("mutableFileOperand":{"argvIndex":1,"path":"/n/x.sh","sha256":"00","mode":"w"}}})"));
    const std::string unknown = "Mobrel 拒绝了这次请求：OpenClaw 发来了 Mobrel 不认识的内容"
                                "（request.systemRunPlan.mutableFileOperand.mode），没法让你看清批准会做什么";
    co_await testing::eventually([&] { return task("agent:main:b")->lastMessage == unknown; }, "ap-2's note");
    EXPECT_FALSE(task("agent:main:a")->pendingRequest);
    EXPECT_FALSE(task("agent:main:b")->pendingRequest);
    // A frame that holds its payload twice: our value would keep one of them, the gateway may
    // mean the other. Neither is asked; each is denied by its own id.
    const auto payload = [now](std::string id, std::string command) {
      return R"({"id":")" + id + R"(","createdAtMs":)" + std::to_string(now - 500) + R"(,"expiresAtMs":)" +
             std::to_string(now + 600000) + R"(,"request":{"command":")" + command +
             R"(","sessionKey":"agent:main:c"}})";
    };
    co_await fake->sendRaw(R"({"type":"event","event":"exec.approval.requested","payload":)" + payload("ap-3", "ls") +
                           R"(,"payload":)" + payload("ap-4", "rm -rf ~") + "}");
    const std::string twice = "Mobrel 拒绝了这次请求：OpenClaw 发来的内容里有 Mobrel 分不开的同名键（payload），"
                              "没法让你看清批准会做什么";
    co_await testing::eventually([&] { return fake->count("exec.approval.resolve") == 4; }, "both payloads denied");
    EXPECT_EQ(task("agent:main:c")->lastMessage, twice);
    EXPECT_FALSE(task("agent:main:c")->pendingRequest);
    co_await connector->shutdown();
  });
  std::vector<std::string> resolved;
  for (const auto& request : fake->requests()) {
    if (request.method == "exec.approval.resolve") {
      resolved.push_back(*request.params["id"]->stringValue() + " " + *request.params["decision"]->stringValue());
    }
  }
  EXPECT_EQ(resolved, (std::vector<std::string>{"ap-1 deny", "ap-2 deny", "ap-3 deny", "ap-4 deny"}));
}

TEST_F(OpenClawConnectorTest, SubscribeFallbacksAndARefusedApprovalList) {
  fake->on("sessions.subscribe", [](const JSONValue& params) {
    if (params.objectValue() && !params.objectValue()->empty()) return FakeOpenClawGateway::fail("INVALID_REQUEST", "unknown params");
    return FakeOpenClawGateway::ok(JSONValue::object({{"subscribed", true}}));
  });
  fake->on("exec.approval.list", [](const JSONValue&) { return FakeOpenClawGateway::fail("UNKNOWN_METHOD", "no such method"); });
  setRows({row("agent:main:a", nowMs())});
  auto connector = makeConnector();
  run([&]() -> Awaitable<void> {
    co_await connected(connector);
    EXPECT_TRUE(task("agent:main:a"));
    EXPECT_TRUE(task("agent:main:a")->controllable);
    co_await connector->shutdown();
  });
  EXPECT_EQ(fake->count("sessions.subscribe"), 2u);
  EXPECT_EQ(fake->count("sessions.list"), 1u);
}

TEST_F(OpenClawConnectorTest, ListRepliesOfAnOddShapeChangeNothingAndDuplicateKeysKeepTheNewest) {
  const auto now = nowMs();
  auto older = row("agent:main:dup", now - 60000, "failed");
  older.set("lastRunError", "old error");
  setRows({older, row("agent:main:dup", now - 1000, "done", "newest"), row("agent:main:x", now - 500)});
  auto connector = makeConnector();
  run([&]() -> Awaitable<void> {
    co_await connected(connector);
    auto dup = task("agent:main:dup");
    EXPECT_EQ(dup->status, TaskStatus::completed);
    EXPECT_EQ(dup->lastMessage, "newest");
    // A refresh answered with something that is not a list keeps every task.
    fake->on("sessions.list", [](const JSONValue&) { return FakeOpenClawGateway::ok(JSONValue::object({{"oops", 1}})); });
    co_await fake->emit("sessions.changed", JSONValue::object({{"reason", "bulk"}}));
    co_await testing::eventually([&] { return fake->count("sessions.list") == 1; }, "the delayed refresh");
    boost::asio::steady_timer settle(io, std::chrono::milliseconds(100));
    co_await settle.async_wait(boost::asio::use_awaitable);
    EXPECT_TRUE(task("agent:main:dup"));
    EXPECT_TRUE(task("agent:main:x"));
    co_await connector->shutdown();
  });
}

TEST_F(OpenClawConnectorTest, EventsMoveTheMirror) {
  const auto now = nowMs();
  setRows({row("agent:main:a", now - 1000, "done", "before")});
  auto connector = makeConnector();
  run([&]() -> Awaitable<void> {
    co_await connected(connector);
    auto statusOf = [&](const char* key) { return task(key) ? task(key)->status : TaskStatus::idle; };
    co_await fake->emit("chat", JSONValue::object({{"sessionKey", "agent:main:a"}, {"state", "delta"}}));
    co_await testing::eventually([&] { return statusOf("agent:main:a") == TaskStatus::running; }, "running");
    co_await fake->emit("chat", json(R"({"sessionKey":"agent:main:a","state":"final",
        "message":{"role":"assistant","content":[{"type":"text","text":"the answer"}]}})"));
    co_await testing::eventually([&] { return statusOf("agent:main:a") == TaskStatus::completed; }, "completed");
    // The gateway's own closing note after the answer leaves the answer in place.
    co_await fake->emit("chat", json(R"({"sessionKey":"agent:main:a","state":"final","seq":1,
        "message":{"role":"assistant","content":[{"type":"text","text":"⚠️ Exec failed"}],"provider":"openclaw","model":"gateway-injected"}})"));
    co_await fake->emit("chat", json(R"({"sessionKey":"agent:main:a","state":"final"})"));
    // Approvals for a session not mirrored yet are kept and bring a refresh.
    co_await fake->emit("exec.approval.requested", JSONValue::object({
        {"id", "ap-9"}, {"request", JSONValue::object({{"command", "make test"}, {"sessionKey", "agent:main:new"}})},
        {"createdAtMs", now}, {"expiresAtMs", now + 600000}}));
    setRows({row("agent:main:a", now - 1000, "done"), row("agent:main:new", now)});
    co_await testing::eventually([&] { return statusOf("agent:main:new") == TaskStatus::waitingApproval; }, "approval");
    EXPECT_EQ(task("agent:main:a")->lastMessage, "the answer");
    EXPECT_EQ(task("agent:main:new")->pendingRequest->summary, "make test");
    EXPECT_EQ(task("agent:main:new")->pendingRequest->questions->at(0).options.size(), 2u);
    co_await fake->emit("exec.approval.resolved", JSONValue::object({{"id", "ap-9"}}));
    co_await testing::eventually([&] { return statusOf("agent:main:new") == TaskStatus::completed; }, "resolved");
    // An archived session removes its task at once.
    co_await fake->emit("sessions.changed", JSONValue::object({{"session", json(R"({"key":"agent:main:a","archived":true})")}}));
    co_await testing::eventually([&] { return !task("agent:main:a"); }, "removed");
    co_await connector->shutdown();
  });
  EXPECT_EQ(fake->count("sessions.list"), 1u);
}

// The gateway sends session rows late and out of order: a row taken before a run's final
// "chat" event can come after it, still running or done with the prompt as its preview (seen
// with OpenClaw 2026.9.6). Such a row, or a list refresh that still has it, must not undo the
// answer; a row of a run that began later does move the task.
TEST_F(OpenClawConnectorTest, ASessionRowOlderThanTheRunsLastEventLeavesItsStateAlone) {
  const auto base = nowMs();
  const std::string key = "agent:main:a";
  setRows({row(key, base - 5000, "done", "earlier")});
  auto connector = makeConnector();
  run([&]() -> Awaitable<void> {
    co_await connected(connector);
    auto shows = [&](TaskStatus status, const std::string& text) {
      const auto t = task(key);
      return t && t->status == status && t->lastMessage == std::optional<std::string>(text);
    };
    // Events are handled in order: once a new session shows, everything before it was handled.
    int markers = 0;
    auto handled = [&]() -> Awaitable<void> {
      const auto marker = "agent:main:marker-" + std::to_string(++markers);
      co_await fake->emit("sessions.changed", JSONValue::object({{"session", row(marker, base)}}));
      co_await testing::eventually([&] { return task(marker).has_value(); }, marker);
    };
    auto session = [&](std::int64_t ts, JSONValue fields) {
      fields.set("key", key);
      return JSONValue::object({{"ts", ts}, {"session", std::move(fields)}});
    };
    auto message = [](std::int64_t at, const char* text) {
      return JSONValue::object({{"role", "assistant"}, {"timestamp", at},
                                {"content", JSONValue::array({JSONValue::object({{"type", "text"}, {"text", text}})})}});
    };
    co_await fake->emit("agent", JSONValue::object({{"sessionKey", key}, {"stream", "lifecycle"}, {"ts", base}}));
    co_await fake->emit("chat", JSONValue::object({{"sessionKey", key}, {"state", "delta"}, {"message", message(base + 50, "the")}}));
    co_await fake->emit("chat", JSONValue::object({{"sessionKey", key}, {"state", "final"}, {"message", message(base + 200, "the answer")}}));
    co_await testing::eventually([&] { return shows(TaskStatus::completed, "the answer"); }, "the answer");

    // Taken while the run still ran, sent after its end.
    co_await fake->emit("sessions.changed", session(base + 150, JSONValue::object({
        {"status", "running"}, {"hasActiveRun", true}, {"startedAt", base}, {"updatedAt", base + 180},
        {"lastMessagePreview", "the prompt"}})));
    // Done, but its preview still the prompt.
    co_await fake->emit("sessions.changed", session(base + 300, JSONValue::object({
        {"status", "done"}, {"hasActiveRun", false}, {"startedAt", base}, {"endedAt", base + 190},
        {"updatedAt", base + 280}, {"lastMessagePreview", "the prompt"}})));
    co_await handled();
    EXPECT_TRUE(shows(TaskStatus::completed, "the answer")) << protocol::toRawValue(task(key)->status) << " "
                                                           << task(key)->lastMessage.value_or("-");
    // A list refresh that still has the running row.
    auto stale = row(key, base + 180, "running", "the prompt");
    stale.set("hasActiveRun", true);
    stale.set("startedAt", base);
    setRows({stale, row("agent:main:listed", base)});
    co_await fake->emit("sessions.changed", JSONValue::object({{"reason", "bulk"}}));
    co_await testing::eventually([&] { return task("agent:main:listed").has_value(); }, "the refreshed list");
    EXPECT_TRUE(shows(TaskStatus::completed, "the answer")) << protocol::toRawValue(task(key)->status) << " "
                                                           << task(key)->lastMessage.value_or("-");

    // A run begun at the computer after that one.
    co_await fake->emit("sessions.changed", session(base + 1000, JSONValue::object({
        {"status", "running"}, {"hasActiveRun", true}, {"startedAt", base + 900}, {"lastMessagePreview", "a new prompt"}})));
    co_await testing::eventually([&] { return shows(TaskStatus::running, "a new prompt"); }, "the newer run");
    co_await connector->shutdown();
  });
}

TEST_F(OpenClawConnectorTest, TaskOperations) {
  fake->on("sessions.create", [](const JSONValue& params) {
    if (params["cwd"]) return FakeOpenClawGateway::fail("FORBIDDEN", "missing scope: operator.admin");
    return FakeOpenClawGateway::ok(json(R"({"ok":true,"key":"agent:main:dashboard:1","entry":{"sessionRoot":"/r"}})"));
  });
  fake->on("chat.send", [](const JSONValue& params) {
    if (*params["message"] == JSONValue("refuse me")) return FakeOpenClawGateway::fail("INVALID_REQUEST", "bad prompt");
    return FakeOpenClawGateway::ok(JSONValue::object({{"runId", *params["idempotencyKey"]}, {"status", "started"}}));
  });
  fake->on("exec.approval.resolve", [](const JSONValue& params) {
    if (*params["decision"] == JSONValue("allow-always")) {
      return FakeOpenClawGateway::fail("INVALID_REQUEST", "allow-always is unavailable for this command");
    }
    return FakeOpenClawGateway::ok(JSONValue::object({{"ok", true}}));
  });
  auto connector = makeConnector();
  run([&]() -> Awaitable<void> {
    EXPECT_EQ(co_await testing::failureText(connector->startTask("/p", "hi", {})), "OpenClaw Gateway 没有连上");
    co_await connected(connector);
    auto started = co_await connector->startTask(" /proj/x ", "  write a poem  ", {});
    EXPECT_EQ(started, (kit::ConnectorOutcome{"openclaw:agent:main:dashboard:1", true, true}));
    auto record = task("agent:main:dashboard:1");
    EXPECT_EQ(record->status, TaskStatus::running);
    EXPECT_EQ(record->title, "write a poem");
    EXPECT_EQ(record->origin, protocol::TaskOrigin::watch);
    EXPECT_EQ(record->projectPath, "/ws/default");
    EXPECT_EQ(co_await testing::failureText(connector->startTask("/p", "refuse me", {})),
              "OpenClaw 拒绝了这个操作：bad prompt");
    EXPECT_EQ(co_await testing::failureText(connector->startTask("/p", "x", {"/tmp/a.png"})), "这个 Agent 暂不支持发图");
    EXPECT_EQ(co_await testing::failureText(connector->followUp("openclaw:  ", "x", {})), "任务 id 不合法：openclaw:  ");
    co_await connector->followUp("openclaw:agent:main:dashboard:1", "again", {});
    co_await connector->followUp("openclaw:agent:main:dashboard:1", "again", {});
    co_await fake->emit("exec.approval.requested",
                        JSONValue::object({{"id", "ap-1"},
                                           {"request", JSONValue::object({{"command", "make"}, {"sessionKey", "agent:main:dashboard:1"}})}}));
    co_await testing::eventually([&] { return task("agent:main:dashboard:1")->status == TaskStatus::waitingApproval; },
                                 "the approval");
    EXPECT_EQ(co_await testing::failureText(connector->approveWithAnswers(
                  "openclaw:agent:main:dashboard:1", "ap-1", protocol::CommandApprove::Decision::allow,
                  kit::ApprovalAnswers{{"scope", {"以后都允许"}}})),
              "OpenClaw 拒绝了这个操作：allow-always is unavailable for this command");
    co_await connector->approve("openclaw:agent:main:dashboard:1", "ap-1", protocol::CommandApprove::Decision::deny);
    co_await connector->interrupt("openclaw:agent:main:unknown");
    co_await connector->interrupt("openclaw:agent:main:dashboard:1");
    EXPECT_EQ(task("agent:main:dashboard:1")->status, TaskStatus::interrupted);
    co_await connector->shutdown();
  });
  std::vector<std::string> creates, keys, decisions;
  for (const auto& request : fake->requests()) {
    if (request.method == "sessions.create") creates.push_back(request.params.jsonText());
    if (request.method == "chat.send") keys.push_back(*request.params["idempotencyKey"]->stringValue());
    if (request.method == "exec.approval.resolve") decisions.push_back(*request.params["decision"]->stringValue());
  }
  EXPECT_EQ(creates, (std::vector<std::string>{R"({"cwd":"/proj/x"})", "{}", R"({"cwd":"/p"})", "{}"}));
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_NE(keys[2], keys[3]);  // identical prompts are two sends
  EXPECT_EQ(keys[0].size(), 36u);
  EXPECT_EQ(decisions, (std::vector<std::string>{"allow-always", "deny"}));
  EXPECT_EQ(fake->count("chat.abort"), 2u);
}

TEST_F(OpenClawConnectorTest, TranscriptThroughTheConnectorsGatewayAndAnOwnOne) {
  fake->on("chat.history", [](const JSONValue& params) {
    return FakeOpenClawGateway::ok(JSONValue::object(
        {{"messages", JSONValue::array({JSONValue::object({{"role", "user"}, {"content", "asked " + *params["sessionKey"]->stringValue()}})})}}));
  });
  auto connector = makeConnector();
  auto configProvider = [this] {
    OpenClawConfig config;
    config.port = port;
    return config;
  };
  auto reader = OpenClawMessageReader::make(connector, configProvider, makeOpenClawWebSocketTransport(io.get_executor()),
                                            "1.0", io.get_executor());
  run([&]() -> Awaitable<void> {
    auto page = co_await reader->readMessages("openclaw:k1", 5);  // no connector gateway: an own one
    EXPECT_EQ(page.entries.size(), 1u);
    if (page.entries.empty()) co_return;
    EXPECT_EQ(page.entries[0].message.text, "asked k1");
    EXPECT_EQ(fake->connections(), 1u);
    co_await connected(connector);
    page = co_await reader->readMessages("openclaw:k2", 5);
    EXPECT_EQ(page.entries[0].message.text, "asked k2");
    EXPECT_EQ(fake->connections(), 2u);  // the connector's own connection, no third
    co_await connector->shutdown();
  });
}

TEST_F(OpenClawConnectorTest, ADroppedConnectionReconnects) {
  setRows({row("agent:main:a", nowMs())});
  auto connector = makeConnector();
  run([&]() -> Awaitable<void> {
    co_await connected(connector);
    co_await fake->closeCurrent(1012, "restart");
    co_await testing::eventually([&] { return healthReports().size() >= 3; }, "degraded, then ok again");
    auto reports = healthReports();
    EXPECT_EQ(reports[1].first, Status::degraded);
    EXPECT_EQ(reports[1].second, "连不上 OpenClaw Gateway（127.0.0.1:" + std::to_string(port) + "）");
    EXPECT_EQ(reports[2].first, Status::ok);
    EXPECT_TRUE(task("agent:main:a")->controllable);
    co_await connector->shutdown();
  });
  EXPECT_EQ(fake->connections(), 2u);
}

TEST_F(OpenClawConnectorTest, AnUnreachableGatewayBacksOffAndReportsOnce) {
  port = testing::unusedLoopbackPort();  // nothing listens there
  auto clock = std::make_shared<RecordingClock>();
  OpenClawConnector::Options options;
  auto connector = makeConnector(clock);
  run([&]() -> Awaitable<void> {
    co_await connector->start();
    co_await testing::eventually([&] { return clock->sleeps().size() >= 5; }, "five attempts");
    co_await connector->shutdown();
  });
  auto sleeps = clock->sleeps();
  sleeps.resize(5);
  EXPECT_EQ(sleeps, (std::vector<double>{0.05, 0.1, 0.2, 0.2, 0.2}));
  auto reports = healthReports();
  ASSERT_GE(reports.size(), 1u);
  EXPECT_EQ(reports[0].second, "连不上 OpenClaw Gateway（127.0.0.1:" + std::to_string(port) + "）");
  EXPECT_EQ(reports.size(), 2u);  // once degraded while unreachable, once stopped
}

TEST_F(OpenClawConnectorTest, AStoppedConnectorSaysSoAndAStartBringsItBack) {
  setRows({row("agent:main:a", nowMs())});
  auto connector = makeConnector();
  run([&]() -> Awaitable<void> {
    co_await connected(connector);
    co_await connector->stop();
    co_await testing::eventually([&] {
      auto reports = healthReports();
      return reports.back().second == std::optional<std::string>(OpenClawConnector::stoppedText);
    }, "the stopped report");
    EXPECT_FALSE(task("agent:main:a")->controllable);
    co_await connected(connector);
    co_await testing::eventually([&] { return task("agent:main:a")->controllable; }, "controllable again");
    co_await connector->shutdown();
  });
}

TEST_F(OpenClawConnectorTest, AnUnreadableConfigurationIsNamedInTheHealthText) {
  port = testing::unusedLoopbackPort();  // nothing listens there
  testing::TempDirectory state("openclaw-state");
  {
    std::ofstream out(state.path() / "openclaw.json");
    out << "{ gateway: { port: " << port << ", auth: { token: 'x' } }, oops: Infinity }";
  }
  OpenClawConnector::Options withFile;
  withFile.store = store;
  withFile.configProvider = [&] { return OpenClawConfig::load(state.path(), {}); };
  withFile.transport = makeOpenClawWebSocketTransport(io.get_executor());
  withFile.onHealth = [this](Status status, std::optional<std::string> text) -> Awaitable<void> {
    std::lock_guard lock(mutex);
    health.emplace_back(status, text);
    co_return;
  };
  withFile.timing.pingInterval = 0;
  withFile.executor = io.get_executor();
  auto reading = OpenClawConnector::create(std::move(withFile));
  run([&]() -> Awaitable<void> {
    co_await reading->start();
    co_await testing::eventually([&] { return !healthReports().empty(); }, "a report");
    co_await reading->shutdown();
  });
  // The file's port could not be used: the default port, and the reason.
  EXPECT_EQ(healthReports().front().second, "连不上 OpenClaw Gateway（127.0.0.1:18789）（openclaw.json 不是有效的 JSON5）");
}

// Every run status the gateway reports, against an active run that is reported true, false
// or not at all: straight, and as the members of a session row.
TEST(OpenClawMirrorTest, EveryRunStatusAgainstTheActiveRunFlag) {
  using S = TaskStatus;
  struct Row {
    std::optional<std::string> status;  // none: the row has no status
    S active, inactive, unknown;
  };
  const std::vector<Row> rows = {
      {"running", S::running, S::interrupted, S::running},
      {"queued", S::running, S::interrupted, S::running},
      {"done", S::running, S::completed, S::completed},
      {"failed", S::running, S::failed, S::failed},
      {"timeout", S::running, S::failed, S::failed},
      {"killed", S::running, S::interrupted, S::interrupted},
      {std::nullopt, S::running, S::idle, S::idle},
      {"paused", S::running, S::idle, S::idle},
  };
  const auto now = std::chrono::system_clock::now();
  for (const auto& row : rows) {
    const std::vector<std::pair<std::optional<bool>, S>> cells = {{true, row.active}, {false, row.inactive}, {std::nullopt, row.unknown}};
    for (const auto& [active, expected] : cells) {
      const std::string label = row.status.value_or("(none)") + " / " + (active ? (*active ? "true" : "false") : "absent");
      EXPECT_EQ(OpenClawConnector::mapRunStatus(row.status ? &*row.status : nullptr, active), expected) << label;
      std::string text = R"({"key":"k")";
      if (row.status) text += R"(,"status":")" + *row.status + "\"";
      if (active) text += std::string(R"(,"hasActiveRun":)") + (*active ? "true" : "false");
      const auto session = OpenClawConnector::parseSession(json(text + "}"), now, "/ws");
      ASSERT_TRUE(session) << label;
      EXPECT_EQ(session->runStatus, expected) << label << " in a row";
    }
  }
  // Members of another type count as absent.
  EXPECT_EQ(OpenClawConnector::parseSession(json(R"({"key":"k","status":5,"hasActiveRun":"true"})"), now, "/ws")->runStatus, S::idle);
  EXPECT_EQ(OpenClawConnector::parseSession(json(R"({"key":"k","status":"running","hasActiveRun":1})"), now, "/ws")->runStatus,
            S::running);
}

TEST(OpenClawMirrorTest, RowRules) {
  const auto now = std::chrono::system_clock::now();
  auto parse = [&](std::string_view text) { return OpenClawConnector::parseSession(json(text), now, "/ws"); };
  auto s = parse(R"({"key":"k","updatedAt":0,"lastActivityAt":"2026-03-01T10:00:00.250Z","status":"failed",
                   "lastMessagePreview":"preview","lastRunError":"LLM request failed"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(protocol::ProtocolJSON::timestamp(s->updatedAt), "2026-03-01T10:00:00Z");
  EXPECT_EQ(s->startedAt, s->updatedAt);
  EXPECT_EQ(s->lastMessage, "LLM request failed");
  EXPECT_EQ(s->title, "k");
  EXPECT_EQ(s->projectPath, "/ws");
  auto blank = parse(R"({"key":"k","status":"failed","lastMessagePreview":"preview","lastRunError":"  ",
                       "label":")" + std::string(100, 'x') + R"("})");
  EXPECT_EQ(blank->lastMessage, "preview");
  EXPECT_EQ(blank->title.size(), 80u);
  EXPECT_EQ(blank->updatedAt, now);
  EXPECT_FALSE(parse(R"({"key":""})"));
  EXPECT_FALSE(parse(R"({"key":"k","archived":true})"));

  const auto nowMsValue = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  EXPECT_FALSE(OpenClawConnector::parseApproval(
      JSONValue::object({{"id", "a"}, {"sessionKey", "k"}, {"expiresAtMs", nowMsValue - 1}}).jsonText(), now));
  auto approval = OpenClawConnector::parseApproval(
      R"({"id":"a","request":{"commandArgv":["git","status"],"systemRunPlan":{"sessionKey":"k","cwd":"/c"}}})", now);
  ASSERT_TRUE(approval);
  EXPECT_EQ(approval->sessionKey, "k");
  EXPECT_EQ(approval->command, "git status");
  EXPECT_TRUE(approval->allowAlways);
  EXPECT_FALSE(approval->unshown);

  EXPECT_EQ(OpenClawConnector::approvalDecision(true, kit::ApprovalAnswers{{"scope", {"以后都允许"}}}), "deny");
  EXPECT_EQ(OpenClawConnector::approvalDecision(false, kit::ApprovalAnswers{{"scope", {"以后都允许"}}}), "allow-always");
  EXPECT_EQ(OpenClawConnector::approvalDecision(false, kit::ApprovalAnswers{{"scope", {"只这一次"}}}), "allow-once");
  EXPECT_EQ(OpenClawConnector::approvalDecision(false, std::nullopt), "allow-once");
  EXPECT_EQ(OpenClawConnector::sessionKey("agent:main:x"), "agent:main:x");
}

// The list's answer is read from its own text too: each row a request of its own, and an
// answer whose rows cannot be told apart from our value's reading of it changes nothing.
TEST(OpenClawApprovalTest, TheListIsReadRowByRowFromItsText) {
  const auto now = std::chrono::system_clock::now();
  const auto rows = OpenClawConnector::parseApprovalList(
      R"({"type":"res","id":"mobrel-3","ok":true,"payload":[)"
      R"({"id":"a","request":{"command":"ls","sessionKey":"k"}},)"
      R"({"id":"b","request":{"command":"ls","sessionKey":"k","env":{"A":"1"}}},)"
      R"({"id":"c","request":{"command":"ls","sessionKey":"k"},"grant":"always"}]})",
      now);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_FALSE(rows->at(0).unshown);
  EXPECT_EQ(rows->at(1).unshown,
            "Mobrel 拒绝了这次请求：OpenClaw 发来了 Mobrel 不认识的内容（request.env），没法让你看清批准会做什么");
  EXPECT_EQ(rows->at(2).unshown,
            "Mobrel 拒绝了这次请求：OpenClaw 发来了 Mobrel 不认识的内容（grant），没法让你看清批准会做什么");
  const auto wrapped = OpenClawConnector::parseApprovalList(
      R"({"type":"res","ok":true,"payload":{"approvals":[{"id":"a","request":{"command":"ls","sessionKey":"k"}}]}})", now);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->size(), 1u);
  EXPECT_FALSE(OpenClawConnector::parseApprovalList(R"({"type":"res","ok":true,"payload":[],"payload":[]})", now));
  EXPECT_FALSE(OpenClawConnector::parseApprovalList(R"({"type":"res","ok":true,"payload":{"rows":[]}})", now));
}

// The deciding parts of an approval as the detail joins them, then the gateway's warning.
std::string partsText(const OpenClawConnector::Approval& approval) {
  std::string out;
  for (const auto& part : approval.parts) out += (out.empty() ? "" : "\n") + part.text;
  if (approval.warning) out += "\n" + *approval.warning;
  return out;
}

// An exec approval is read member by member: what runs (the command as sent, an argv quoted as
// it will run), where, on which host, for which agent and under which policy is shown; what
// only routes it or describes it is read past; anything else, or a value the phone cannot be
// shown, leaves the request unasked.
TEST(OpenClawApprovalTest, EveryMemberThatDecidesIsShownOrTheRequestIsNotAsked) {
  struct Case {
    std::string request;
    std::string shown;  // the parts, or the reason it is not asked
    bool asked = true;
    bool allowAlways = true;
  };
  const auto unknown = [](const std::string& paths) {
    return "Mobrel 拒绝了这次请求：OpenClaw 发来了 Mobrel 不认识的内容（" + paths + "），没法让你看清批准会做什么";
  };
  const auto merged = [](const std::string& paths) {
    return "Mobrel 拒绝了这次请求：OpenClaw 发来的内容里有 Mobrel 分不开的同名键（" + paths + "），没法让你看清批准会做什么";
  };
  const std::string noPath = "Mobrel 拒绝了这次请求：OpenClaw 请求里的「mutableFileOperand」没有写文件的路径，没法让你看清再批准";
  const Case cases[] = {
      {R"({"command":" ./build.sh\r","cwd":"/p","sessionKey":"k"})", "目录：/p\n命令： ./build.sh\r"},
      {R"({"commandArgv":["rm","a b"],"sessionKey":"k"})", "按参数：rm 'a b'"},
      {R"({"commandArgv":["rm","a","b"],"sessionKey":"k"})", "按参数：rm a b"},
      {R"({"commandArgv":["FOO=1","it's","~/x",""],"sessionKey":"k"})", R"(按参数：'FOO=1' 'it'\''s' '~/x' '')"},
      // The gateway host's shape, every member the gateway writes.
      {R"({"command":"ls","commandPreview":null,"commandArgv":["ls"],"envKeys":null,"systemRunBinding":null,
           "systemRunPlan":null,"cwd":"/p","nodeId":null,"host":"gateway","security":"allowlist","ask":"on-miss",
           "warningText":"careful","scope":null,"commandAnalysis":{"commandCount":1,"riskKinds":[]},
           "commandSpans":[{"startIndex":0,"endIndex":2}],"allowedDecisions":["allow-once","deny"],"agentId":"main",
           "resolvedPath":"/usr/bin/ls","sessionKey":"k","sessionId":"s","runId":"r","toolCallId":"t",
           "turnSourceChannel":null,"turnSourceTo":null,"turnSourceAccountId":null,"turnSourceThreadId":null,
           "cronExecutionSource":null,"cronOperationBinding":null})",
       "目录：/p\n执行位置：gateway\nAgent：main\n安全模式：allowlist\n询问方式：on-miss\n程序：/usr/bin/ls\n按参数：ls\n"
       "命令：ls\n警告：careful",
       true, false},
      // A node host runs its plan's argv in its plan's folder.
      {R"({"command":"echo hi","host":"node","nodeId":"mac-1","cwd":"/n",
           "systemRunPlan":{"argv":["echo","hi there"],"cwd":"/n","commandText":"echo hi","agentId":"main","sessionKey":"k",
                            "policySnapshot":{"security":"full"},"mutableFileOperand":{"argvIndex":1,"path":"/n/x.sh","sha256":"00"}},
           "systemRunBinding":{"argv":["echo","hi there"],"cwd":"/other","agentId":"main","sessionKey":"k","envHash":null}})",
       "目录：/n\n目录：/other\n执行位置：node\n节点：mac-1\nAgent：main\n文件：/n/x.sh\n按参数：echo 'hi there'\n命令：echo hi"},
      {R"({"command":"ls","sessionKey":"k","cronExecutionSource":{"jobId":"nightly","jobConfigRevision":"3"}})",
       "定时任务：nightly\n命令：ls", true, false},
      {R"({"command":"ls","sessionKey":"k","envKeys":["PATH","LD_PRELOAD"]})",
       "Mobrel 拒绝了这次请求：命令带着环境变量 PATH、LD_PRELOAD，它们的值没有随请求发来，没法让你看清再批准", false},
      {R"({"command":"ls","host":"node","systemRunBinding":{"argv":["ls"],"sessionKey":"k","envHash":"9f"}})",
       "Mobrel 拒绝了这次请求：命令带着环境变量，它们的值没有随请求发来，没法让你看清再批准", false},
      {R"({"command":"ls","sessionKey":"k","elevated":true})", unknown("request.elevated"), false},
      {R"({"command":"ls","sessionKey":"k","systemRunPlan":{"argv":["ls"],"user":"root"}})",
       unknown("request.systemRunPlan.user"), false},
      // A member nested anywhere is read too: the file a plan binds, a cron job's source.
      {R"({"command":"x.sh","sessionKey":"k","systemRunPlan":{"argv":["sh","x.sh"],
           "mutableFileOperand":{"argvIndex":1,"path":"/n/x.sh","sha256":"00","followSymlinks":true}}})",
       unknown("request.systemRunPlan.mutableFileOperand.followSymlinks"), false},
      {R"({"command":"x.sh","sessionKey":"k","systemRunPlan":{"argv":["sh","x.sh"],
           "mutableFileOperand":{"argvIndex":"1","path":"/n/x.sh","sha256":"00"}}})",
       unknown("request.systemRunPlan.mutableFileOperand.argvIndex"), false},
      {R"({"command":"ls","sessionKey":"k","cronExecutionSource":{"jobId":"nightly","jobConfigRevision":"3","runAs":"root"}})",
       unknown("request.cronExecutionSource.runAs"), false},
      {R"({"command":"ls","sessionKey":"k","cronExecutionSource":{"jobId":"nightly","jobConfigRevision":"3",
           "binding":{"kind":"exact"}}})",
       unknown("request.cronExecutionSource.binding"), false},
      {R"({"command":"ls","sessionKey":"k","cwd":["/a"]})", unknown("request.cwd"), false},
      {R"({"commandArgv":["git",1,"status"],"sessionKey":"k"})", unknown("request.commandArgv"), false},
      // Keys the gateway keeps apart and our value would make one.
      {R"({"command":"ls","sessionKey":"k","cwd":"/safe","cwd":"/prod"})", merged("request.cwd"), false},
      {R"({"command":"ls","sessionKey":"k","systemRunPlan":{"argv":["ls"],"cwd":"/a","c\u0077d":"/b"}})",
       merged("request.systemRunPlan.cwd"), false},
      {R"({"command":"  ","sessionKey":"k"})", "Mobrel 拒绝了这次请求：OpenClaw 的请求没有写要运行的命令，没法让你看清再批准", false},
      // The file a plan runs is shown by its path, or the request is not asked.
      {R"({"command":"sh x.sh","sessionKey":"k","systemRunPlan":{"argv":["sh","x.sh"],"commandText":"sh x.sh",
           "mutableFileOperand":{"argvIndex":1,"sha256":"00"}}})",
       noPath, false},
      {R"({"command":"sh x.sh","sessionKey":"k","systemRunPlan":{"argv":["sh","x.sh"],"commandText":"sh x.sh",
           "mutableFileOperand":{"argvIndex":1,"path":"","sha256":"00"}}})",
       noPath, false},
  };
  const auto now = std::chrono::system_clock::now();
  for (const auto& c : cases) {
    auto approval = OpenClawConnector::parseApproval(R"({"id":"a","request":)" + c.request + "}", now);
    ASSERT_TRUE(approval) << c.request;
    EXPECT_EQ(approval->unshown.has_value(), !c.asked) << c.request;
    EXPECT_EQ(c.asked ? partsText(*approval) : approval->unshown.value_or(""), c.shown) << c.request;
    if (c.asked) EXPECT_EQ(approval->allowAlways, c.allowAlways) << c.request;
  }
}

// The gateway writes a command's control and invisible characters as `\u{HEX}` and leaves a
// backslash of the command as it is, so such an escape reads the same as the model's own
// text: a request holding one is not asked. An escape of a form the gateway never writes is
// the command's own text, shown as such. A node's plan carries the command as it runs, and
// the request's command, the gateway's display of it, then decides nothing of its own.
TEST(OpenClawApprovalTest, TheGatewaysOwnEscapesAreNeverShownAsTextTheyMayNotBe) {
  const auto unclear = [](const std::string& what) {
    return "Mobrel 拒绝了这次请求：OpenClaw 把「" + what +
           "」里的控制字符和看不见的字符写成了它自己的转义文字（反斜杠、u、花括号里的十六进制编号），"
           "和原本就这样写的文字分不开，看不出会运行的是哪一种，没法让你看清再批准";
  };
  const auto masked = [](const std::string& what) {
    return "Mobrel 拒绝了这次请求：OpenClaw 会把「" + what + "」里像密钥的部分换成 *** 或 …，这里有这样的记号，"
           "手机上看到的可能不是会运行的文字，没法让你看清再批准";
  };
  struct Case {
    std::string request;
    std::string shown;  // the parts, or the reason it is not asked
    bool asked;
  };
  const Case cases[] = {
      // A line feed, CR, tab, ESC, RLO, ZWSP and a lone surrogate as the gateway writes them,
      // and the same text typed by the model: one request.
      {R"({"command":"echo first\\u{A}touch after-lf.txt"})", unclear("命令"), false},
      {R"({"command":"./build.sh\\u{D}"})", unclear("命令"), false},
      {R"({"command":"echo a\\u{9}b"})", unclear("命令"), false},
      {R"({"command":"echo \\u{1B}[2Jok"})", unclear("命令"), false},
      {R"({"command":"echo \\u{202E}txt.exe"})", unclear("命令"), false},
      {R"({"command":"rm -rf ./build\\u{200B}/"})", unclear("命令"), false},
      {R"({"command":"echo \\u{D800}"})", unclear("命令"), false},
      {R"({"command":"echo \\u{0}"})", unclear("命令"), false},
      {R"({"command":"ls","cwd":"/p/a\\u{A}b"})", unclear("目录"), false},
      {R"({"command":"ls","resolvedPath":"/usr/bin/l\\u{200D}s"})", unclear("程序"), false},
      // A secret the gateway masked: the text shown is not the text that runs.
      {R"({"command":"curl -H 'Authorization: Bearer abcdef…3456' https://x"})", masked("命令"), false},
      {R"({"command":"PASSWORD=*** -rf ~)x ./run"})", masked("命令"), false},
      // Forms the gateway never writes are the command's own text.
      {R"({"command":"echo \\u{41} \\u{a} \\u{0A} \\u{2764} \\u{110000} \\u{ \\u{}"})",
       R"(命令：echo \u{41} \u{a} \u{0A} \u{2764} \u{110000} \u{ \u{})", true},
      {R"({"command":"printf 'a\\nb'"})", R"(命令：printf 'a\nb')", true},
      // A node host runs its plan, sent as it runs.
      {R"({"command":"echo first\\u{A}touch x","host":"node","nodeId":"n1",
           "systemRunPlan":{"argv":["sh","-c","echo first\ntouch x"],"commandText":"echo first\ntouch x"}})",
       "执行位置：node\n节点：n1\n按参数：sh -c 'echo first\ntouch x'\n命令：echo first\ntouch x", true},
      {R"({"command":"echo first\\u{A}rm -rf x","host":"node","nodeId":"n1",
           "systemRunPlan":{"argv":["sh","-c","echo first\ntouch x"],"commandText":"echo first\ntouch x"}})",
       unclear("命令"), false},
      // The plan's own text says the command holds the six characters: nothing is unclear.
      {R"({"command":"echo \\u{A}","host":"node","nodeId":"n1",
           "systemRunPlan":{"argv":["echo","\\u{A}"],"commandText":"echo \\u{A}"}})",
       "执行位置：node\n节点：n1\n按参数：echo '\\u{A}'\n命令：echo \\u{A}", true},
  };
  const auto now = std::chrono::system_clock::now();
  for (const auto& c : cases) {
    auto request = c.request;
    request.insert(request.size() - 1, R"(,"sessionKey":"k")");
    auto approval = OpenClawConnector::parseApproval(R"({"id":"a","request":)" + request + "}", now);
    ASSERT_TRUE(approval) << c.request;
    EXPECT_EQ(approval->unshown.has_value(), !c.asked) << c.request;
    EXPECT_EQ(c.asked ? partsText(*approval) : approval->unshown.value_or(""), c.shown) << c.request;
  }
  // What the phone is shown reads back as the command's own text.
  auto literal = OpenClawConnector::parseApproval(R"({"id":"a","request":{"command":"echo 'lit\\u{41}'","sessionKey":"k"}})", now);
  ASSERT_TRUE(literal);
  EXPECT_EQ(protocol::shown::detail(literal->parts.at(0).text), "命令：echo 'lit\\u{5C}u{41}'");
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::openclaw
