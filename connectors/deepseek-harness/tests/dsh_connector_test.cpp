// The DeepSeek Harness connector against the loopback web-host fake (real HTTP and WebSocket,
// cookie checked) and the scripted ACP agent installed as a fake `dsh`, on an injected clock.
#include "connectors/deepseek-harness/dsh_connector.hpp"
#include "MobrelConnectorKit/runtime/shell_quote.hpp"
#include "connectors/deepseek-harness/dsh_tools_context.hpp"
#include "connectors/deepseek-harness/tests/dsh_test_support.hpp"

#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "MobrelConnectorKit/store/connector_registry.hpp"
#include "MobrelConnectorKit/store/task_context_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/transports/http_client.hpp"
#include "MobrelConnectorKit/transports/web_socket_transport.hpp"
#include "connectors/acp/tests/acp_peer_support.hpp"
#include "testing/fake_dsh_web_host.hpp"
#include "testing/hostile_strings.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <atomic>

#include <sys/stat.h>

#include <mutex>

namespace mobrel::connectors::dsh {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using kit::JSONValue;
using mobrel::testing::FakeDshWebHost;
using mobrel::testing::TempDirectory;
using mobrel::testing::eventually;
using protocol::TaskStatus;
using Reply = FakeDshWebHost::Reply;

FakeDshWebHost::Key testKey(unsigned char seed = 11) {
  FakeDshWebHost::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(seed + 3 * i);
  return key;
}

using FakeListing = testsupport::FakeDshListing;

// This process's descriptors open on `path`.
std::size_t descriptorsOn(const std::string& path) {
  std::size_t count = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code unreadable;
    const auto target = fs::read_symlink(entry.path(), unreadable);
    if (!unreadable && target == path) ++count;
  }
  return count;
}

class DshConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(project);
    testsupport::writeFile(dir.path() / "bin/mobrel", "#!/bin/sh\n");
    fs::permissions(dir.path() / "bin/mobrel", fs::perms(0755));
    kit::WebSocketTransportConfiguration config;
    config.checkRelayProtocol = false;
    webSocket = std::make_shared<kit::BeastWebSocketTransport>(io.get_executor(), config);
    host = FakeDshWebHost::start(io.get_executor(), {.key = testKey(), .now = [clock = clock] { return clock->now(); }},
                                 [this](const FakeDshWebHost::Call& call, std::size_t index) { return script(call, index); });
  }

  void TearDown() override {
    if (connector) testing::runCo(io, [this]() -> kit::Awaitable<void> { co_await connector->shutdown(); });
    host->stop();
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
  }

  Reply script(const FakeDshWebHost::Call& call, std::size_t) {
    if (call.method == "session/list") return Reply::ok(JSONValue::object({{"items", sessionList()}}));
    if (call.method == "session/page") return Reply::ok(JSONValue::object({{"records", JSONValue::array()}}));
    if (call.method == "workspace/create" && handoffReplies) {
      return Reply::ok(JSONValue::object({{"workspace", JSONValue::object({{"workspaceId", "w1"}})}}));
    }
    if (call.method == "session/create" && handoffReplies) {
      return Reply::ok(JSONValue::object({{"sessionId", *call.args.lookup({"request", "sessionId"})}}));
    }
    if (call.method == "session/prompt") return Reply::ok(JSONValue::object({{"accepted", true}}));
    if (call.method == "$events/result" && failResults) return Reply::error("BUSY", "try later");
    return Reply::okWithoutValue();
  }

  std::atomic<bool> listRunning = false;  // how the web host lists s1
  std::atomic<bool> listTwice = false;    // s1 listed a second time under another title
  std::atomic<bool> failResults = false;  // answers to waterfall requests refused

  JSONValue sessionList() const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count();
    JSONValue::Array items;
    items.push_back(JSONValue::object({{"sessionId", "s1"},
                                       {"cwd", project.string()},
                                       {"updatedAt", ms},
                                       {"running", listRunning.load()},
                                       {"projections", JSONValue::object({{"values", JSONValue::object({{"title", "Fix the parser"}})}})}}));
    if (listTwice) {
      items.push_back(JSONValue::object({{"sessionId", "s1"},
                                         {"cwd", project.string()},
                                         {"updatedAt", ms},
                                         {"running", true},
                                         {"projections", JSONValue::object({{"values", JSONValue::object({{"title", "Other"}})}})}}));
    }
    return JSONValue(std::move(items));
  }

  void makeConnector(std::optional<FakeDshWebHost::Key> secret = testKey()) {
    auto installed = installation;
    connector = DshConnector::create(DshConnector::Options{
        .store = store,
        .paths = DshPaths{home},
        .installation = [installed] { return *installed; },
        .tools = [this]() -> std::optional<kit::AgentToolsConfiguration> {
          return kit::AgentToolsConfiguration{(dir.path() / "bin/mobrel").string(), "http://127.0.0.1:4100"};
        },
        .registry = contexts,
        .http = std::make_shared<KitDshHTTPTransport>(std::make_shared<kit::HTTPClient>(io.get_executor())),
        .webSocket = webSocket,
        .listing = listing,
        .loadSecret = [secret](const DshPaths&) -> std::optional<DshWebSecret> {
          if (!secret) return std::nullopt;
          DshWebSecret::Bytes bytes{};
          std::copy(secret->begin(), secret->end(), bytes.begin());
          return DshWebSecret::adopt(bytes);
        },
        .transcriptRunner = transcriptRunner,
        .clientVersion = "test",
        .clock = clock,
        .onHealth = [reports = health](DshConnector::Status status, std::optional<std::string> text) -> kit::Awaitable<void> {
          reports->push_back({status, std::move(text)});
          co_return;
        },
        .executor = io.get_executor(),
        .temporaryFolder = dir.path(),
        .maxToolsContexts = toolsCap,
    });
  }

  // The id of the newest stream the connector opened at `endpoint`.
  std::optional<std::string> openedStream(std::string_view endpoint, std::size_t nth = 0) const {
    std::size_t seen = 0;
    for (const auto& frame : host->muxFrames()) {
      if (frame["type"] && *frame["type"] == JSONValue("open") && frame["endpoint"] &&
          *frame["endpoint"] == JSONValue(std::string(endpoint))) {
        if (seen++ == nth) return *frame["streamId"]->stringValue();
      }
    }
    return std::nullopt;
  }

  std::vector<FakeDshWebHost::Call> callsTo(std::string_view method) const {
    std::vector<FakeDshWebHost::Call> out;
    for (auto& call : host->calls()) {
      if (call.method == method) out.push_back(call);
    }
    return out;
  }

  // Starts the connector with one web host listed and answers its ready frame.
  kit::Awaitable<std::string> attach(std::size_t nth = 0) {
    if (nth == 0) {
      listing->host(4242, home, {host->port()});
      makeConnector();
      co_await connector->start();
    }
    CO_REQUIRE(co_await eventually([&] { return openedStream("$events", nth).has_value(); }));
    const auto events = *openedStream("$events", nth);
    host->sendItem(events, JSONValue::object({{"type", "ready"}, {"clientId", "client-7"}}));
    CO_REQUIRE(co_await eventually([&] { return callsTo("session/list").size() > nth && store->task("dsh:s1"); }));
    co_return events;
  }

  kit::Awaitable<void> pause(std::chrono::milliseconds d = std::chrono::milliseconds(50)) {
    boost::asio::steady_timer timer(io, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }

  template <class F>
  kit::Awaitable<bool> until(F check) {
    const auto deadline = std::chrono::steady_clock::now() + testing::kTestTimeout / 4;
    while (std::chrono::steady_clock::now() < deadline) {
      if (co_await check()) co_return true;
      co_await pause(std::chrono::milliseconds(5));
    }
    co_return false;
  }

  JSONValue record(std::string type, std::int64_t seq, JSONValue data = JSONValue::object()) const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count();
    return JSONValue::object({{"type", "event"},
                              {"event", JSONValue::object({{"type", std::move(type)}, {"seq", seq}, {"time", ms}, {"data", std::move(data)}})}});
  }
  // The host asks the approval e1 of s1 for the bash call call-1.
  JSONValue approvalAsked(std::optional<std::string> reason = std::nullopt) const {
    auto request = JSONValue::object({{"toolName", "bash"}, {"callId", "call-1"}});
    if (reason) request.set("reason", JSONValue(*reason));
    return JSONValue::object({{"type", "waterfall"},
                              {"eventId", "e1"},
                              {"agentId", "s1"},
                              {"event", "approval/request"},
                              {"request", std::move(request)}});
  }
  // The record of the call an approval asks about, on the follow the approval opened.
  kit::Awaitable<void> sendCall(std::string callId, std::string arguments) {
    CO_REQUIRE(co_await eventually([&] { return openedStream("session/follow").has_value(); }));
    host->sendItem(*openedStream("session/follow"),
                   record("tool/call", 5, JSONValue::object({{"callId", callId}, {"name", "bash"}, {"arguments", arguments}})));
  }
  JSONValue emit(std::string event, JSONValue::Array args) const {
    return JSONValue::object({{"type", "emit"}, {"event", std::move(event)}, {"args", JSONValue(std::move(args))}});
  }

  boost::asio::io_context io;
  TempDirectory dir{"dsh-connector"};
  fs::path home = dir.path() / "home" / ".dsh";
  fs::path project = dir.path() / "project";
  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  std::shared_ptr<kit::TaskStore> store = mobrel::testing::makeTestStore(
      io.get_executor(), clock, mobrel::testing::singleConnectorRegistry(protocol::ConnectorKind::dsh, "DeepSeek Harness"),
      dir.path() / "home");
  std::shared_ptr<kit::TaskContextRegistry> contexts = kit::TaskContextRegistry::make(io.get_executor());
  std::shared_ptr<kit::BeastWebSocketTransport> webSocket;
  std::shared_ptr<FakeDshWebHost> host;
  std::shared_ptr<FakeListing> listing = std::make_shared<FakeListing>();
  std::shared_ptr<std::optional<DshInstallation>> installation = std::make_shared<std::optional<DshInstallation>>();
  std::shared_ptr<std::vector<DshConnector::Health>> health = std::make_shared<std::vector<DshConnector::Health>>();
  std::shared_ptr<DshConnector> connector;
  std::atomic<bool> handoffReplies = false;
  std::size_t toolsCap = 1000;  // set before makeConnector
  DshTranscriptDecoder::Runner transcriptRunner;  // set before makeConnector
};

template <class F>
kit::Awaitable<std::optional<std::string>> errorOf(F f) {
  try {
    co_await f();
  } catch (const kit::ConnectorError& error) {
    co_return error.message();
  } catch (const std::exception& error) {
    co_return std::string("other: ") + error.what();
  }
  co_return std::nullopt;
}

TEST(DshConnectorPureTest, TaskIdsWebErrorsAndPageSizes) {
  EXPECT_EQ(DshConnector::nativeSessionID("dsh:abc"), "abc");
  for (const std::string id : {"dsh:", "acp:dsh:x", "openclaw:x", "dsh"}) {
    try {
      DshConnector::nativeSessionID(id);
      ADD_FAILURE() << id << " was taken";
    } catch (const kit::ConnectorError& error) {
      EXPECT_EQ(error.message(), "任务 id 不属于 DeepSeek Harness：" + id);
    }
  }
  auto mapped = [](const DshWebError& error) {
    try {
      std::rethrow_exception(DshConnector::connectorError(std::make_exception_ptr(error)));
    } catch (const kit::ConnectorError& out) {
      return std::make_pair(out.message(), out.containsPrivateDetail());
    }
  };
  EXPECT_EQ(mapped(DshWebError::unauthorized()), std::make_pair(std::string("DeepSeek Harness 网页端拒绝了 Mobrel 的登录"), false));
  EXPECT_TRUE(mapped(DshWebError::remote("E", "file /secret/x is busy")).second);
  EXPECT_EQ(DshConnector::webPageSize(5), 30);
  EXPECT_EQ(DshConnector::webPageSize(40), 120);
  EXPECT_EQ(DshConnector::webPageSize(100), 200);

  const auto spec = DshConnector::acpAgentSpec(std::nullopt, DshPaths{"/h/.dsh"});
  EXPECT_FALSE(spec.executable);
  EXPECT_TRUE(spec.arguments.empty());
  EXPECT_EQ(spec.environment.at("DSH_HOME"), "/h/.dsh");
  const auto npx = DshConnector::acpAgentSpec(
      DshInstallation{DshInstallation::Kind::npxCache, "/n/node", {"/p/lib/bin.js"}, "1.0.0", "/n/node"}, DshPaths{"/h"});
  EXPECT_EQ(npx.executable, "/n/node");
  EXPECT_EQ(npx.arguments, (std::vector<std::string>{"/p/lib/bin.js", "--profile", "acp"}));
}

TEST(DshConnectorPureTest, LocalSummariesCountAsOpenForFiveMinutes) {
  const auto now = kit::ManualClock::defaultStart();
  const double at = std::chrono::duration<double>(now.time_since_epoch()).count();
  DshSessionSummary summary{.sessionId = "s", .cwd = "/p", .updatedAt = at - 300, .hasOpenTurn = true};
  EXPECT_TRUE(DshConnector::factsFromLocalSummary(summary, now).openTurnRecent);
  summary.updatedAt = at - 301;
  EXPECT_FALSE(DshConnector::factsFromLocalSummary(summary, now).openTurnRecent);
}

TEST_F(DshConnectorTest, WithoutDshOrAWebHostOnlyReadingIsOfferedAndSaidOnce) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    makeConnector();
    co_await connector->start();
    CO_REQUIRE(co_await eventually([&] { return !health->empty(); }));
    clock->advance(std::chrono::seconds(5));
    co_await pause(std::chrono::milliseconds(100));
    CO_REQUIRE(health->size() == 1);
    EXPECT_EQ(health->front(), DshConnector::Health(DshConnector::Status::degraded, "没找到 dsh 可执行文件，只能看电脑上的会话"));
    EXPECT_EQ(co_await errorOf([&] { return connector->startTask(project.string(), "hi", {}); }),
              "本机没找到 DeepSeek Harness 的可执行文件（dsh），没法从手机新建任务");
    try {
      co_await connector->startTask(project.string(), "hi", {});
    } catch (const kit::ConnectorError& error) {
      EXPECT_EQ(error.diagnosis(), protocol::FailureDiagnosis::agentNotInstalled());
    }
    EXPECT_EQ(co_await errorOf([&] { return connector->startTask(project.string(), "hi", {"/tmp/a.png"}); }),
              "这个 Agent 暂不支持发图");
    EXPECT_EQ(co_await errorOf([&] { return connector->followUp("dsh:s9", "hi", {}); }),
              "DeepSeek Harness 网页端没有运行，本机也没找到 dsh 可执行文件，没法续聊");
    EXPECT_EQ(co_await errorOf([&] { return connector->readMessages("dsh:s9", 20); }),
              "没找到这个 DeepSeek Harness 会话的记录");
    EXPECT_EQ(co_await errorOf([&] { return connector->interrupt("dsh:s9"); }), "这个会话现在没有在运行");
  });
}

// The first header run fails as a timed-out node does; later ones name the log's folder.
kit::Awaitable<std::string> headerRun(int run, std::string folder, std::vector<std::string> arguments) {
  if (run == 1) throw kit::ConnectorError("解会话记录超时");
  CO_REQUIRE(arguments.size() == 5u && arguments[3] == "headers");
  co_return JSONValue::object({{"file", arguments[4]},
                               {"header", JSONValue::object({{"type", "session"}, {"id", "z1"}, {"cwd", folder}})}})
                .jsonText() +
      "\n";
}

// A header run that fails (here: at its time-out) is tried again at the next pass, so a
// session that only its log header places in a folder is listed then.
TEST_F(DshConnectorTest, AFailedHeaderRunIsTriedAgainAtTheNextPass) {
  const auto log = home / "sessions" / "g" / "z1" / "session.jsonl.zstd";
  testsupport::writeFile(log, "not read by the fake run");
  *installation = DshInstallation{DshInstallation::Kind::binary, (dir.path() / "bin/dsh").string(), {}, std::nullopt, "/usr/bin/node"};
  auto runs = std::make_shared<std::atomic<int>>(0);
  const std::string folder = project.string();
  transcriptRunner = [runs, folder](std::string, std::vector<std::string> arguments, std::chrono::milliseconds) {
    return headerRun(++*runs, folder, std::move(arguments));
  };
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    makeConnector();
    co_await connector->start();
    CO_REQUIRE(co_await eventually([&] { return runs->load() == 1; }));
    co_await pause();
    EXPECT_FALSE(store->task("dsh:z1"));
    clock->advance(std::chrono::seconds(5));
    co_await eventually([&] { return store->task("dsh:z1").has_value(); }, "the session listed", testing::kTestTimeout / 4);
    EXPECT_EQ(store->task("dsh:z1")->projectPath, project.string());
    EXPECT_EQ(runs->load(), 2);
  });
}

TEST_F(DshConnectorTest, ARefusedLoginIsShownAndRetriedOnlyAfterTheBackOff) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    listing->host(4242, home, {host->port()});
    makeConnector(testKey(99));
    co_await connector->start();
    const char* refused = "DeepSeek Harness 网页端拒绝了 Mobrel 的登录，只能读电脑上的会话记录";
    CO_REQUIRE(co_await eventually([&] { return !health->empty(); }));
    EXPECT_EQ(health->back(), DshConnector::Health(DshConnector::Status::degraded, refused));
    const auto upgrades = host->upgrades() + host->refusedLogins();
    clock->advance(std::chrono::seconds(5));
    co_await pause(std::chrono::milliseconds(150));
    EXPECT_EQ(host->upgrades() + host->refusedLogins(), upgrades) << "no new attempt before 30 s";
    clock->advance(std::chrono::seconds(30));
    CO_REQUIRE(co_await eventually([&] { return host->refusedLogins() > upgrades; }));
  });
}

TEST_F(DshConnectorTest, AHostThatNeverSaysReadyIsLeftAfterTheTimeout) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    listing->host(4242, home, {host->port()});
    makeConnector();
    co_await connector->start();
    CO_REQUIRE(co_await eventually([&] { return openedStream("$events").has_value() && host->openLinks() == 1; }));
    co_await clock->waitForSleepers(1);  // the ready timer
    clock->advance(std::chrono::seconds(5));
    CO_REQUIRE(co_await eventually([&] { return host->openLinks() == 0; }));
    EXPECT_FALSE(co_await connector->hasWebLink());
    CO_REQUIRE(co_await eventually([&] { return !health->empty(); }));
    EXPECT_EQ(health->back().second, "没找到 dsh 可执行文件，只能看电脑上的会话") << "no login problem: the host just did not answer";
    // A ready frame after the time-out changes nothing; the next pass tries again.
    host->sendItem(*openedStream("$events"), JSONValue::object({{"type", "ready"}, {"clientId", "late"}}));
    co_await clock->waitForSleepers(1);  // the run loop
    clock->advance(std::chrono::seconds(5));
    CO_REQUIRE(co_await eventually([&] { return openedStream("$events", 1).has_value(); }));
  });
}

TEST_F(DshConnectorTest, StopStartAndShutdown) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    makeConnector();
    co_await connector->replayHealth();
    EXPECT_TRUE(health->empty()) << "nothing to replay before the first report";
    co_await connector->start();
    co_await connector->start();
    CO_REQUIRE(co_await eventually([&] { return health->size() == 1; }));
    co_await connector->stop();
    co_await connector->replayHealth();
    EXPECT_EQ(health->size(), 2u) << "the last report again";
    co_await connector->start();
    co_await pause();
    co_await connector->shutdown();
    co_await connector->start();
    clock->advance(std::chrono::seconds(10));
    co_await pause();
    EXPECT_EQ(clock->sleepers(), 0u) << "no loop runs after the shutdown";
    EXPECT_EQ(co_await errorOf([&] { return connector->followUp("dsh:x", "hi", {"/a.png"}); }), "这个 Agent 暂不支持发图");
  });
}

// An allow and a deny sent at almost the same moment: only the first reaches the host, and the
// second hears that the request is gone. An answer the host refuses leaves the request open.
TEST_F(DshConnectorTest, OneRequestTakesOneAnswer) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    const auto events = co_await attach();
    host->sendItem(events, approvalAsked());
    co_await sendCall("call-1", R"({"command":"ls"})");
    CO_REQUIRE(co_await eventually([&] {
      auto task = store->task("dsh:s1");
      return task && task->pendingRequest && task->pendingRequest->id == "e1";
    }));
    failResults = true;
    EXPECT_TRUE(co_await errorOf([&] { return connector->approve("dsh:s1", "e1", protocol::CommandApprove::Decision::allow); }));
    failResults = false;

    auto allow = kit::spawnTask(io.get_executor(), [&]() { return connector->approve("dsh:s1", "e1", protocol::CommandApprove::Decision::allow); });
    auto deny = kit::spawnTask(io.get_executor(), [&]() { return connector->approve("dsh:s1", "e1", protocol::CommandApprove::Decision::deny); });
    (void)co_await allow.wait();
    EXPECT_EQ(co_await errorOf([&] { return deny.wait(); }), "没有待审批的请求（可能已经处理过了）");
    const auto results = callsTo("$events/result");
    CO_REQUIRE(results.size() == 2);
    EXPECT_EQ(*results[1].args.lookup({"outcome", "value"}), JSONValue("allowed-once"));
    EXPECT_FALSE(store->task("dsh:s1")->pendingRequest);
  });
}

// An approval the phone cannot show whole is rejected for the agent as soon as its call is
// known, never asked, and the task says why until the session moves on: also through the
// retirement the rejection brings and every later publication of the task list.
TEST_F(DshConnectorTest, AnApprovalPastWhatThePhoneShowsIsRejectedWithTheReasonOnTheTask) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    const auto events = co_await attach();
    const auto before = store->task("dsh:s1")->lastMessage;
    host->sendItem(events, approvalAsked(std::string(2000, 'r')));
    co_await sendCall("call-1", R"({"command":"ls"})");
    // "命令：ls" (5) + LF + "理由：" (3) + the reason.
    const std::string note =
        "Mobrel 拒绝了这次请求：命令和理由共 2009 字，手机上最多能完整显示 2000 字，没法让你看全再批准";
    CO_REQUIRE(co_await eventually([&] {
      return callsTo("$events/result").size() == 1 && store->task("dsh:s1")->lastMessage == note;
    }));
    const auto results = callsTo("$events/result");
    EXPECT_EQ(*results[0].args.lookup({"outcome", "value"}), JSONValue("rejected"));
    const auto task = store->task("dsh:s1");
    EXPECT_FALSE(task->pendingRequest);
    EXPECT_NE(task->status, protocol::TaskStatus::waitingApproval);
    EXPECT_NE(before, note);
    EXPECT_EQ(co_await errorOf([&] { return connector->approve("dsh:s1", "e1", protocol::CommandApprove::Decision::allow); }),
              "没有待审批的请求（可能已经处理过了）");

    // The host renames the session: the list published again still carries the note.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count();
    host->sendItem(events, emit("api-session/added",
                                {JSONValue::object({{"sessionId", "s1"},
                                                    {"cwd", project.string()},
                                                    {"updatedAt", ms},
                                                    {"running", false},
                                                    {"projections", JSONValue::object({{"values", JSONValue::object(
                                                                                           {{"title", "Renamed"}})}})}})}));
    CO_REQUIRE(co_await eventually([&] { return store->task("dsh:s1")->title == "Renamed"; }));
    EXPECT_EQ(store->task("dsh:s1")->lastMessage, note);
  });
}

// An approval whose frame our parser refuses (a lone surrogate, NaN, nesting past our bound:
// what the host's JSON may hold) still waits for its answer: each is rejected at once, and the
// task says what could not be read.
TEST_F(DshConnectorTest, AnApprovalWhoseFrameOurParserRefusesIsRejectedWithTheReason) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("reason":"\ud800")", "单独的代理项 \\ud800"},
      {R"("timeout":NaN)", "JSON 没有的数 NaN"},
      {R"("nested":)" + std::string(600, '[') + std::string(600, ']'), "嵌套超过 512 层"},
  };
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    const auto events = co_await attach();
    std::size_t asked = 0;
    for (const auto& [member, why] : cases) {
      const std::string eventId = "e-bad-" + std::to_string(++asked);
      // The event's own members after the request, as a host may write them.
      host->sendMux(R"({"type":"item","streamId":")" + events +
                    R"(","value":{"type":"waterfall","request":{"toolName":"bash","callId":"call-9",)" + member +
                    R"(},"eventId":")" + eventId + R"(","agentId":"s1","event":"approval/request"}})");
      const std::string note =
          "Mobrel 拒绝了这次请求：DeepSeek Harness 发来的请求 Mobrel 读不了（" + why + "），没法让你看清批准会做什么";
      CO_REQUIRE(co_await eventually([&] {
        return callsTo("$events/result").size() == asked && store->task("dsh:s1")->lastMessage == note;
      }));
      const auto result = callsTo("$events/result").back();
      EXPECT_EQ(*result.args["eventId"], JSONValue(eventId)) << why;
      EXPECT_EQ(*result.args.lookup({"outcome", "value"}), JSONValue("rejected")) << why;
      EXPECT_FALSE(store->task("dsh:s1")->pendingRequest) << why;
    }
  });
}

// Questions whose frame our parser refuses wait for their answer as well: each event is
// declined at once the way the host takes a declined question (an empty answer to each
// question, by the ids read without the parser), and the task says what could not be read.
// One whose question ids cannot be read either is left to the computer, never asked, and the
// events after it are asked as ever.
TEST_F(DshConnectorTest, QuestionsWhoseFrameOurParserRefusesAreDeclinedWithTheReason) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("question":"Pick \ud800")", "单独的代理项 \\ud800"},
      {R"("question":"Pick","weight":NaN)", "JSON 没有的数 NaN"},
      {R"("question":"Pick","nested":)" + std::string(600, '[') + std::string(600, ']'), "嵌套超过 512 层"},
  };
  const auto frame = [](const std::string& events, const std::string& eventId, const std::string& questions) {
    return R"({"type":"item","streamId":")" + events + R"(","value":{"type":"waterfall","request":{"questions":[)" +
           questions + R"(]},"eventId":")" + eventId + R"(","agentId":"s1","event":"user-questions/request"}})";
  };
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    const auto events = co_await attach();
    std::size_t asked = 0;
    for (const auto& [member, why] : cases) {
      const std::string eventId = "e-q-" + std::to_string(++asked);
      host->sendMux(frame(events, eventId, R"({"id":"q1",)" + member + R"(},{"id":"q2","question":"And?"})"));
      const std::string note =
          "Mobrel 拒绝了这次请求：DeepSeek Harness 发来的请求 Mobrel 读不了（" + why + "），没法让你看清批准会做什么";
      CO_REQUIRE(co_await eventually([&] {
        return callsTo("$events/result").size() == asked && store->task("dsh:s1")->lastMessage == note;
      }));
      const auto result = callsTo("$events/result").back();
      EXPECT_EQ(*result.args["eventId"], JSONValue(eventId)) << why;
      EXPECT_EQ(*result.args.lookup({"outcome", "value"}),
                JSONValue::object({{"answers", JSONValue::array({JSONValue::object({{"id", "q1"}, {"selected", JSONValue::array()}}),
                                                                 JSONValue::object({{"id", "q2"}, {"selected", JSONValue::array()}})})}}))
          << why;
      EXPECT_FALSE(store->task("dsh:s1")->pendingRequest) << why;
    }
    // No question id to answer by: nothing is sent, nothing asked; a follow-up is a prompt.
    host->sendMux(frame(events, "e-q-noid", R"({"id":"\ud800","question":"Pick"})"));
    host->sendMux(frame(events, "e-q-ok", R"({"id":"q1","question":"Which one?"})"));
    CO_REQUIRE(co_await eventually([&] {
      auto task = store->task("dsh:s1");
      return task && task->pendingRequest && task->pendingRequest->id == "e-q-ok";
    }));
    EXPECT_EQ(callsTo("$events/result").size(), asked);
  });
}

// A shell call reaches the phone with every member the host will run it with; one with a member
// the phone cannot show is rejected for the agent, and the task says which.
TEST_F(DshConnectorTest, AShellCallIsAskedWithEveryArgumentOrRejected) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    const auto events = co_await attach();
    host->sendItem(events, approvalAsked("run the tests"));
    co_await sendCall("call-1",
                      R"({"command":"npm test","cwd":"/p/app","env":{"NODE_OPTIONS":"--require /tmp/hook.js"},"background":true})");
    CO_REQUIRE(co_await eventually([&] {
      auto task = store->task("dsh:s1");
      return task->pendingRequest && task->pendingRequest->id == "e1";
    }));
    const auto asked = *store->task("dsh:s1")->pendingRequest;
    EXPECT_EQ(asked.summary, "执行命令：npm test");
    EXPECT_EQ(asked.detail,
              "工作目录：/p/app\n环境变量：NODE_OPTIONS=--require /tmp/hook.js\n后台：是（不等命令结束）\n命令：npm test\n"
              "理由：run the tests");
    (void)co_await connector->approve("dsh:s1", "e1", protocol::CommandApprove::Decision::deny);

    host->sendItem(events, JSONValue::object({{"type", "waterfall"},
                                              {"eventId", "e2"},
                                              {"agentId", "s1"},
                                              {"event", "approval/request"},
                                              {"request", JSONValue::object({{"toolName", "bash"}, {"callId", "call-2"}})}}));
    CO_REQUIRE(co_await eventually([&] { return openedStream("session/follow").has_value(); }));
    std::string follow;
    for (std::size_t nth = 0; openedStream("session/follow", nth); ++nth) follow = *openedStream("session/follow", nth);
    host->sendItem(follow, record("tool/call", 6,
                                  JSONValue::object({{"callId", "call-2"},
                                                     {"name", "bash"},
                                                     {"arguments", R"({"command":"make","stdin":"y\n","timeout":600})"}})));
    const std::string note =
        "Mobrel 拒绝了这次请求：DeepSeek Harness 发来了 Mobrel 不认识的内容（stdin、timeout），没法让你看清批准会做什么";
    CO_REQUIRE(co_await eventually([&] {
      return callsTo("$events/result").size() == 2 && store->task("dsh:s1")->lastMessage == note;
    }));
    const auto results = callsTo("$events/result");
    EXPECT_EQ(*results[0].args.lookup({"outcome", "value"}), JSONValue("rejected"));
    EXPECT_EQ(*results[1].args["eventId"], JSONValue("e2"));
    EXPECT_EQ(*results[1].args.lookup({"outcome", "value"}), JSONValue("rejected"));
    EXPECT_FALSE(store->task("dsh:s1")->pendingRequest);

    // The host keeps "KUBECONFIG" and "\u212AUBECONFIG" (a KELVIN SIGN) apart and sets both; our
    // value would make them one and show one path: declined, and the task says why. (The
    // session is idle again, its follow closed: the next approval opens another.)
    CO_REQUIRE(co_await eventually([&] {
      for (const auto& frame : host->muxFrames()) {
        if (frame["type"] && *frame["type"] == JSONValue("cancel") && frame["streamId"] &&
            *frame["streamId"] == JSONValue(follow)) {
          return true;
        }
      }
      return false;
    }));
    std::size_t follows = 0;
    while (openedStream("session/follow", follows)) ++follows;
    host->sendItem(events, JSONValue::object({{"type", "waterfall"},
                                              {"eventId", "e3"},
                                              {"agentId", "s1"},
                                              {"event", "approval/request"},
                                              {"request", JSONValue::object({{"toolName", "bash"}, {"callId", "call-3"}})}}));
    CO_REQUIRE(co_await eventually([&] { return openedStream("session/follow", follows).has_value(); }));
    host->sendItem(*openedStream("session/follow", follows), record("tool/call", 7,
                                  JSONValue::object({{"callId", "call-3"},
                                                     {"name", "bash"},
                                                     {"arguments", R"({"command":"kubectl delete ns app","env":{"KUBECONFIG":"/k/dev",)"
                                                                   R"("\u212AUBECONFIG":"/k/prod"}})"}})));
    const std::string merged = "Mobrel 拒绝了这次请求：DeepSeek Harness 发来的内容里有 Mobrel 分不开的同名键（env.KUBECONFIG、env.\\u{212A}UBECONFIG），"
                               "没法让你看清批准会做什么";
    CO_REQUIRE(co_await eventually([&] {
      return callsTo("$events/result").size() == 3 && store->task("dsh:s1")->lastMessage == merged;
    }));
    EXPECT_EQ(*callsTo("$events/result")[2].args["eventId"], JSONValue("e3"));
    EXPECT_EQ(*callsTo("$events/result")[2].args.lookup({"outcome", "value"}), JSONValue("rejected"));
    EXPECT_FALSE(store->task("dsh:s1")->pendingRequest);

    // The approval's request itself is read from the host's frame: a member nobody reads
    // declines it at once, before its call is known.
    host->sendItem(events, JSONValue::object({{"type", "waterfall"},
                                              {"eventId", "e4"},
                                              {"agentId", "s1"},
                                              {"event", "approval/request"},
                                              {"request", JSONValue::object({{"toolName", "bash"},
                                                                             {"callId", "call-4"},
                                                                             {"remember", "session"}})}}));
    const std::string unread =
        "Mobrel 拒绝了这次请求：DeepSeek Harness 发来了 Mobrel 不认识的内容（remember），没法让你看清批准会做什么";
    CO_REQUIRE(co_await eventually([&] {
      return callsTo("$events/result").size() == 4 && store->task("dsh:s1")->lastMessage == unread;
    }));
    EXPECT_EQ(*callsTo("$events/result")[3].args["eventId"], JSONValue("e4"));
    EXPECT_EQ(*callsTo("$events/result")[3].args.lookup({"outcome", "value"}), JSONValue("rejected"));
  });
}

// The host may ask before the record of the call it asks about reaches the follow: until the
// call is there the phone is not asked and cannot answer; then it is shown the command whole.
TEST_F(DshConnectorTest, AnApprovalIsAskedOnlyOnceItsCallIsKnown) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    const auto events = co_await attach();
    host->sendItem(events, approvalAsked("tidy up"));
    CO_REQUIRE(co_await eventually([&] { return openedStream("session/follow").has_value(); }));
    const auto follow = *openedStream("session/follow");
    // The follow opens once the approval is stored: the task with this title was made with it.
    host->sendItem(follow, record("session/title", 3, JSONValue::object({{"title", "Tidy the build"}})));
    CO_REQUIRE(co_await eventually([&] { return store->task("dsh:s1")->title == "Tidy the build"; }));
    EXPECT_FALSE(store->task("dsh:s1")->pendingRequest);
    EXPECT_NE(store->task("dsh:s1")->status, TaskStatus::waitingApproval);
    EXPECT_EQ(co_await errorOf([&] { return connector->approve("dsh:s1", "e1", protocol::CommandApprove::Decision::allow); }),
              "没有待审批的请求（可能已经处理过了）");
    EXPECT_TRUE(callsTo("$events/result").empty());

    co_await sendCall("call-1", R"({"command":"rm -rf build\nmake"})");
    CO_REQUIRE(co_await eventually([&] {
      auto task = store->task("dsh:s1");
      return task->pendingRequest && task->pendingRequest->id == "e1";
    }));
    EXPECT_EQ(store->task("dsh:s1")->status, TaskStatus::waitingApproval);
    EXPECT_EQ(store->task("dsh:s1")->pendingRequest->detail, "命令：rm -rf build\nmake\n理由：tidy up");
    (void)co_await connector->approve("dsh:s1", "e1", protocol::CommandApprove::Decision::allow);
    const auto results = callsTo("$events/result");
    CO_REQUIRE(results.size() == 1);
    EXPECT_EQ(*results[0].args.lookup({"outcome", "value"}), JSONValue("allowed-once"));
  });
}

// The session the web host lists becomes a task; its approval and its question reach the
// phone's task record and are answered there; a prompt carries the tools pipe.
TEST_F(DshConnectorTest, AWebHostSessionIsFollowedPromptedAndAnswered) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    const auto events = co_await attach();
    EXPECT_EQ(store->task("dsh:s1")->title, "Fix the parser");
    EXPECT_EQ(host->refusedLogins(), 0u);

    host->sendItem(events, approvalAsked("run ls"));
    co_await sendCall("call-1", R"({"command":"ls"})");
    CO_REQUIRE(co_await eventually([&] {
      auto task = store->task("dsh:s1");
      return task && task->pendingRequest && task->pendingRequest->id == "e1";
    }));
    EXPECT_TRUE(store->isLiveOwned("dsh:s1"));
    CO_REQUIRE(co_await eventually([&] { return openedStream("session/follow").has_value(); }));
    EXPECT_EQ(co_await errorOf([&] { return connector->approve("dsh:s1", "e0", protocol::CommandApprove::Decision::allow); }),
              "没有待审批的请求（可能已经处理过了）");
    const auto outcome = co_await connector->approve("dsh:s1", "e1", protocol::CommandApprove::Decision::allow);
    EXPECT_EQ(outcome.taskId, "dsh:s1");
    EXPECT_TRUE(outcome.runsUnderMobrel);
    EXPECT_TRUE(outcome.turnOutlivesAgent) << "the web host runs the turn on without this agent";
    const auto results = callsTo("$events/result");
    CO_REQUIRE(results.size() == 1);
    EXPECT_EQ(results[0].args, JSONValue::object({{"clientId", "client-7"},
                                                  {"eventId", "e1"},
                                                  {"outcome", JSONValue::object({{"kind", "result"}, {"value", "allowed-once"}})}}));
    EXPECT_FALSE(store->task("dsh:s1")->pendingRequest);

    // A question: the phone's follow-up text is the answer, and no prompt goes out.
    host->sendItem(events,
                   JSONValue::object({{"type", "waterfall"},
                                      {"eventId", "e2"},
                                      {"agentId", "s1"},
                                      {"event", "user-questions/request"},
                                      {"request", JSONValue::object({{"questions", JSONValue::array({JSONValue::object(
                                                                                      {{"id", "q1"},
                                                                                       {"question", "Which one?"},
                                                                                       {"options", JSONValue::array({JSONValue::object({{"label", "A"}}),
                                                                                                                     JSONValue::object({{"label", "B"}})})}})})}})}}));
    CO_REQUIRE(co_await eventually([&] {
      auto task = store->task("dsh:s1");
      return task && task->pendingRequest && task->pendingRequest->id == "e2";
    }));
    EXPECT_EQ(co_await errorOf([&] {
                return connector->approveWithAnswers("dsh:s1", "e2", protocol::CommandApprove::Decision::allow, kit::ApprovalAnswers{});
              }),
              "请先选一个选项或写下回答");
    co_await connector->followUp("dsh:s1", "use B", {});
    CO_REQUIRE(callsTo("$events/result").size() == 2);
    EXPECT_EQ(*callsTo("$events/result")[1].args.lookup({"outcome", "value"}),
              JSONValue::object({{"answers", JSONValue::array({JSONValue::object(
                                                 {{"id", "q1"}, {"selected", JSONValue::array()}, {"custom", "use B"}})})}}));
    EXPECT_TRUE(callsTo("session/prompt").empty());

    // A prompt: sent with the tools block, under a "mobrel-tools-" request id, the pipe private.
    const auto sent = co_await connector->followUp("dsh:s1", "next step", {});
    EXPECT_TRUE(sent.retainsLiveOwnership) << "the prompt waits for the host to report the session running";
    EXPECT_TRUE(sent.turnOutlivesAgent);
    const auto prompts = callsTo("session/prompt");
    CO_REQUIRE(prompts.size() == 1);
    const auto& request = *prompts[0].args["request"];
    EXPECT_TRUE(request["requestId"]->stringValue()->starts_with("mobrel-tools-"));
    EXPECT_EQ(*request["sessionId"], JSONValue("s1"));
    const auto text = *(*request["content"]->arrayValue())[0]["text"]->stringValue();
    EXPECT_TRUE(text.starts_with("next step\n\n<mobrel-cli-context>\n"));
    const auto pipe = co_await connector->toolsContextPath("dsh:s1");
    CO_REQUIRE(pipe.has_value());
    EXPECT_NE(text.find(*pipe), std::string::npos);
    struct stat info {};
    CO_REQUIRE(::stat(pipe->c_str(), &info) == 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(descriptorsOn(*pipe), 2u) << "the pipe's two ends";

    // The host runs the turn and ends it: the session retires, and with no prompt of the task
    // still waiting for its turn the pipe goes; the task's next prompt opens another.
    host->sendItem(events, emit("api-session/status", {JSONValue("s1"), JSONValue(true)}));
    CO_REQUIRE(co_await until([&]() -> kit::Awaitable<bool> { co_return co_await connector->followCount() == 1; }));
    // The connector counts a follow as soon as it decides on it; its open frame goes after.
    CO_REQUIRE(co_await eventually([&] { return openedStream("session/follow").has_value(); }));
    const auto follow = *openedStream("session/follow");
    host->sendItem(follow, record("turn/start", 10));
    host->sendItem(events, emit("api-session/status", {JSONValue("s1"), JSONValue(false)}));
    host->sendItem(follow, record("turn/end", 11, JSONValue::object({{"reason", JSONValue::object({{"kind", "completed"}})}})));
    CO_REQUIRE(co_await until([&]() -> kit::Awaitable<bool> { co_return !co_await connector->isSessionActiveNow("s1"); }));
    CO_REQUIRE(co_await eventually([&] { return !store->isLiveOwned("dsh:s1"); }));
    EXPECT_EQ(co_await connector->followCount(), 0u);
    CO_REQUIRE(co_await until([&]() -> kit::Awaitable<bool> { co_return !co_await connector->toolsContextPath("dsh:s1"); }));
    EXPECT_TRUE(co_await eventually([&] { return !fs::exists(fs::path(*pipe).parent_path()); }))
        << "the pipe is removed once its turn is over";
    EXPECT_EQ(descriptorsOn(*pipe), 0u);
    (void)co_await connector->followUp("dsh:s1", "one more", {});
    const auto again = co_await connector->toolsContextPath("dsh:s1");
    CO_REQUIRE(again.has_value());
    CO_REQUIRE(::stat(again->c_str(), &info) == 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    CO_REQUIRE(callsTo("session/prompt").size() == 2);
    EXPECT_NE((*(*callsTo("session/prompt")[1].args["request"])["content"]->arrayValue())[0]["text"]->stringValue()->find(*again),
              std::string::npos);
    co_await connector->stop();
    EXPECT_FALSE(co_await connector->toolsContextPath("dsh:s1"));
    EXPECT_TRUE(co_await eventually([&] { return !fs::exists(fs::path(*again).parent_path()); }))
        << "the pipe is removed at the stop";
  });
}

// A prompt sent while the host runs another turn of the session waits in the host's queue;
// the turn before it ends and the session retires meanwhile. The prompt's turn still finds
// the tools pipe its text names.
TEST_F(DshConnectorTest, APromptQueuedBehindARunningTurnKeepsItsToolsPipe) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    const auto events = co_await attach();
    host->sendItem(events, emit("api-session/status", {JSONValue("s1"), JSONValue(true)}));
    CO_REQUIRE(co_await until([&]() -> kit::Awaitable<bool> { co_return co_await connector->followCount() == 1; }));
    // The connector counts a follow as soon as it decides on it; its open frame goes after.
    CO_REQUIRE(co_await eventually([&] { return openedStream("session/follow").has_value(); }));
    const auto follow = *openedStream("session/follow");
    host->sendItem(follow, record("turn/start", 10));
    (void)co_await connector->followUp("dsh:s1", "after this one", {});
    const auto prompts = callsTo("session/prompt");
    CO_REQUIRE(prompts.size() == 1);
    const auto text = *(*(*prompts[0].args["request"])["content"]->arrayValue())[0]["text"]->stringValue();
    const auto pipe = co_await connector->toolsContextPath("dsh:s1");
    CO_REQUIRE(pipe.has_value());
    CO_REQUIRE(text.find(*pipe) != std::string::npos);

    // The running turn ends; the host has not started the queued prompt yet.
    host->sendItem(events, emit("api-session/status", {JSONValue("s1"), JSONValue(false)}));
    host->sendItem(follow, record("turn/end", 11, JSONValue::object({{"reason", JSONValue::object({{"kind", "completed"}})}})));
    CO_REQUIRE(co_await until([&]() -> kit::Awaitable<bool> { co_return !co_await connector->isSessionActiveNow("s1"); }));
    CO_REQUIRE(co_await until([&]() -> kit::Awaitable<bool> { co_return co_await connector->followCount() == 0; }));
    EXPECT_EQ(co_await connector->toolsContextPath("dsh:s1"), pipe);
    struct stat info {};
    CO_REQUIRE(::stat(pipe->c_str(), &info) == 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));

    // The queued prompt's turn: the same pipe goes with the task's next prompt too.
    host->sendItem(events, emit("api-session/status", {JSONValue("s1"), JSONValue(true)}));
    CO_REQUIRE(co_await until([&]() -> kit::Awaitable<bool> { co_return co_await connector->isSessionActiveNow("s1"); }));
    EXPECT_EQ(co_await connector->toolsContextPath("dsh:s1"), pipe);
  });
}

// At the cap, the pipe handed to a prompt longest ago is the one closed, whatever its task's
// name.
TEST_F(DshConnectorTest, AtTheCapThePipeUsedLongestAgoIsClosed) {
  toolsCap = 2;
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    (void)co_await attach();
    (void)co_await connector->followUp("dsh:s9", "first", {});
    (void)co_await connector->followUp("dsh:s1", "second", {});
    const auto oldest = co_await connector->toolsContextPath("dsh:s9");
    CO_REQUIRE(oldest.has_value());
    (void)co_await connector->followUp("dsh:s5", "third", {});
    CO_REQUIRE(!co_await connector->toolsContextPath("dsh:s9"));
    EXPECT_TRUE(co_await connector->toolsContextPath("dsh:s1"));
    EXPECT_TRUE(co_await connector->toolsContextPath("dsh:s5"));
    EXPECT_TRUE(co_await eventually([&] { return !fs::exists(fs::path(*oldest).parent_path()); }));
    // Used again, the pipe of s1 is the newest: s5's goes next.
    (void)co_await connector->followUp("dsh:s1", "fourth", {});
    (void)co_await connector->followUp("dsh:s9", "fifth", {});
    EXPECT_TRUE(co_await connector->toolsContextPath("dsh:s1"));
    EXPECT_FALSE(co_await connector->toolsContextPath("dsh:s5"));
    EXPECT_TRUE(co_await connector->toolsContextPath("dsh:s9"));
  });
}

TEST_F(DshConnectorTest, ADroppedWebLinkReleasesItsTasksAndIsAttachedAgain) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    const auto events = co_await attach();
    host->sendItem(events, emit("api-session/status", {JSONValue("s1"), JSONValue(true)}));
    CO_REQUIRE(co_await eventually([&] { return store->isLiveOwned("dsh:s1"); }));
    EXPECT_EQ(co_await connector->webPort(), std::optional<std::int64_t>(host->port()));
    host->dropLinks();
    CO_REQUIRE(co_await until([&]() -> kit::Awaitable<bool> { co_return !co_await connector->hasWebLink(); }));
    CO_REQUIRE(co_await eventually([&] { return !store->isLiveOwned("dsh:s1"); }));
    EXPECT_EQ(co_await connector->webPort(), std::nullopt);
    auto state = co_await connector->liveState("s1");
    CO_REQUIRE(state.has_value());
    EXPECT_FALSE(state->running) << "a dropped link leaves its sessions not running";
    EXPECT_EQ(co_await errorOf([&] { return connector->approve("dsh:s1", "e1", protocol::CommandApprove::Decision::allow); }),
              "没有待审批的请求（可能已经处理过了）");

    clock->advance(std::chrono::seconds(5));
    co_await attach(1);
    CO_REQUIRE(co_await until([&]() -> kit::Awaitable<bool> { co_return co_await connector->hasWebLink(); }));
    EXPECT_EQ(host->upgrades(), 2u);
  });
}

TEST_F(DshConnectorTest, SessionsSettleAndPromptsTimeOutOnTheInjectedClock) {
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    const auto events = co_await attach();
    host->sendItem(events, emit("api-session/status", {JSONValue("s1"), JSONValue(true)}));
    CO_REQUIRE(co_await until([&]() -> kit::Awaitable<bool> { co_return co_await connector->followCount() == 1; }));
    const auto sleepers = clock->sleepers();
    host->sendItem(events, emit("api-session/status", {JSONValue("s1"), JSONValue(false)}));
    // The followed turn has not ended: the session settles only after the grace.
    co_await clock->waitForSleepers(sleepers + 1);
    EXPECT_TRUE(co_await connector->isSessionActiveNow("s1"));
    clock->advance(std::chrono::seconds(3));
    CO_REQUIRE(co_await until([&]() -> kit::Awaitable<bool> { co_return !co_await connector->isSessionActiveNow("s1"); }));
    auto state = co_await connector->liveState("s1");
    CO_REQUIRE(state && state->turnEnd);
    EXPECT_EQ(state->turnEnd->kind, DshTurnEndReason::Kind::interrupted);
    EXPECT_EQ(state->updatedAt, std::chrono::duration<double>(clock->now().time_since_epoch()).count());
    CO_REQUIRE(co_await until([&]() -> kit::Awaitable<bool> { co_return co_await connector->followCount() == 0; }));

    // A prompt the host accepted but never started is given up after 20 s.
    const auto waiting = clock->sleepers();
    co_await connector->followUp("dsh:s1", "go on", {});
    EXPECT_TRUE(co_await connector->isSessionActiveNow("s1"));
    co_await clock->waitForSleepers(waiting + 1);
    clock->advance(std::chrono::seconds(19));
    co_await pause();
    EXPECT_TRUE(co_await connector->isSessionActiveNow("s1"));
    clock->advance(std::chrono::seconds(1));
    CO_REQUIRE(co_await until([&]() -> kit::Awaitable<bool> { co_return !co_await connector->isSessionActiveNow("s1"); }));
  });
}

// A session's transcript comes from its local log (found under an escaped folder name and
// then cached), and from the web host's newest page when no log exists.
TEST_F(DshConnectorTest, TranscriptsComeFromTheLogOrTheWebHost) {
  const std::string user = R"({"type":"user/message","seq":1,"data":{"id":"u1","content":[{"type":"text","text":"read the log"}],"source":{"kind":"user"}}})";
  const std::string agent = R"({"type":"assistant/message","seq":2,"data":{"message":{"id":"a1","content":[{"type":"text","text":"the log says hi"}]}}})";
  testsupport::writeFile(home / "sessions/g1/s~002e1/session.jsonl",
                         R"({"type":"session","id":"s.1","cwd":"/p","createdAt":1000})" "\n" + user + "\n" + agent + "\n");
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    makeConnector();
    const auto page = co_await connector->readMessages("dsh:s.1", 20);
    CO_REQUIRE(page.entries.size() == 2);
    EXPECT_EQ(page.entries[0].message.text, "read the log");
    EXPECT_EQ(page.entries[1].message.text, "the log says hi");
    EXPECT_EQ(co_await errorOf([&] { return connector->readMessages("dsh:s1", 20); }), "没找到这个 DeepSeek Harness 会话的记录");
    EXPECT_EQ(co_await errorOf([&] { return connector->readMessages("openclaw:s1", 20); }),
              "任务 id 不属于 DeepSeek Harness：openclaw:s1");
    connector.reset();

    co_await attach();
    const auto web = co_await connector->readMessages("dsh:s1", 5);
    EXPECT_TRUE(web.entries.empty());
    const auto pages = callsTo("session/page");
    CO_REQUIRE(pages.size() == 1);
    EXPECT_EQ(*pages[0].args.lookup({"request", "maxMessages"}), JSONValue(30));
  });
}

// A task started from the phone is registered with an attached desktop host once the
// embedded connector has let the session go; a plain web host never gets it.
TEST_F(DshConnectorTest, APhoneTaskIsHandedToTheDesktopHost) {
  const auto sdk = acp::testing::sdkModule();
  const auto node = acp::testing::nodeBinary();
  if (!sdk || !node) GTEST_SKIP() << "the pinned @agentclientprotocol/sdk or node is missing: run scripts/setup";
  const auto dsh = dir.path() / "bin/dsh";
  testsupport::writeFile(dsh, "#!/bin/sh\nMOBREL_ACP_SDK=" + kit::shellQuoted(*sdk) + " exec " +
                                  kit::shellQuoted(*node) + " " +
                                  kit::shellQuoted(MOBREL_ACP_SCRIPTED_AGENT) + "\n");
  fs::permissions(dsh, fs::perms(0755));
  *installation = DshInstallation{DshInstallation::Kind::binary, dsh.string(), {}, std::nullopt, std::nullopt};
  handoffReplies = true;
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    {
      std::lock_guard lock(listing->mutex);
      listing->list.push_back(testsupport::FakeDshProcess{4343, {"/usr/bin/node", "/x/node_modules/@deepseek-ai/dsh-desktop-host/lib/index.js"},
                                             {{"DSH_HOME", home.string()}}});
      listing->ports[4343] = {host->port()};
    }
    makeConnector();
    co_await connector->start();
    CO_REQUIRE(co_await eventually([&] { return openedStream("$events").has_value(); }));
    host->sendItem(*openedStream("$events"), JSONValue::object({{"type", "ready"}, {"clientId", "desk"}}));
    CO_REQUIRE(co_await until([&]() -> kit::Awaitable<bool> { co_return co_await connector->hasWebLink(); }));
    const auto outcome = co_await connector->startTask(project.string(), "text for the desktop", {});
    EXPECT_FALSE(outcome.turnOutlivesAgent) << "a new task runs in this agent's dsh, which ends with it";
    CO_REQUIRE(co_await eventually([&] {
      auto task = store->task(outcome.taskId);
      return task && task->status == TaskStatus::completed;
    }));
    const auto sessionId = DshConnector::nativeSessionID(outcome.taskId);
    for (int pass = 0; pass < 20 && callsTo("session/create").empty(); ++pass) {
      clock->advance(std::chrono::seconds(5));
      co_await pause();
    }
    CO_REQUIRE(callsTo("workspace/create").size() == 1);
    EXPECT_EQ(*callsTo("workspace/create")[0].args.lookup({"request", "path"}), JSONValue(project.string()));
    CO_REQUIRE(callsTo("session/create").size() == 1);
    EXPECT_EQ(*callsTo("session/create")[0].args.lookup({"request", "sessionId"}), JSONValue(sessionId));
    clock->advance(std::chrono::seconds(60));
    co_await pause();
    EXPECT_EQ(callsTo("session/create").size(), 1u) << "a registered session is not handed over again";
  });
}

// New tasks run dsh in its ACP profile: the fake `dsh` is the scripted ACP agent.
TEST_F(DshConnectorTest, ANewTaskRunsDshInItsAcpProfile) {
  const auto sdk = acp::testing::sdkModule();
  const auto node = acp::testing::nodeBinary();
  if (!sdk || !node) GTEST_SKIP() << "the pinned @agentclientprotocol/sdk or node is missing: run scripts/setup";
  const auto dsh = dir.path() / "bin/dsh";
  testsupport::writeFile(dsh, "#!/bin/sh\nprintf '%s\\n' \"$*\" \"$DSH_HOME\" > " +
                                  kit::shellQuoted((dir.path() / "launch.txt").string()) + "\nMOBREL_ACP_SDK=" +
                                  kit::shellQuoted(*sdk) + " exec " + kit::shellQuoted(*node) + " " +
                                  kit::shellQuoted(MOBREL_ACP_SCRIPTED_AGENT) + "\n");
  fs::permissions(dsh, fs::perms(0755));
  *installation = DshInstallation{DshInstallation::Kind::binary, dsh.string(), {}, std::nullopt, std::nullopt};
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    makeConnector();
    co_await connector->start();
    const auto link = dir.path() / "project-link";
    fs::create_directory_symlink(project, link);
    const auto outcome = co_await connector->startTask(link.string(), "text hello from dsh", {});
    EXPECT_TRUE(outcome.taskId.starts_with("dsh:sess-")) << outcome.taskId;
    CO_REQUIRE(co_await eventually([&] {
      auto task = store->task(outcome.taskId);
      return task && task->status == TaskStatus::completed;
    }));
    EXPECT_EQ(store->task(outcome.taskId)->lastMessage, "hello from dsh");
    EXPECT_EQ(store->task(outcome.taskId)->projectPath, project.string()) << "the folder's real path";
    EXPECT_EQ(testsupport::readFile(dir.path() / "launch.txt"), "--profile acp\n" + home.string() + "\n");
    EXPECT_EQ(health->back(), DshConnector::Health(DshConnector::Status::ok, std::nullopt));
  });
}

TEST_F(DshConnectorTest, ASessionListedTwiceKeepsItsFirstItem) {
  listTwice = true;
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    co_await attach();
    EXPECT_EQ(store->task("dsh:s1")->title, "Fix the parser");
    EXPECT_EQ(co_await errorOf([&] { return connector->interrupt("dsh:s1"); }), "这个会话现在没有在运行")
        << "the second item's running flag is not taken";
  });
}

TEST_F(DshConnectorTest, ASessionTheHostListsAsRunningIsCancelledThere) {
  listRunning = true;
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    co_await attach();
    const auto outcome = co_await connector->interrupt("dsh:s1");
    EXPECT_EQ(outcome.taskId, "dsh:s1");
    const auto cancels = callsTo("session/cancel");
    CO_REQUIRE(cancels.size() == 1);
    EXPECT_EQ(cancels[0].args, JSONValue::object({{"request", JSONValue::object({{"sessionId", "s1"}})}}));
    EXPECT_EQ(co_await errorOf([&] { return connector->interrupt("dsh:zz"); }), "这个会话现在没有在运行");
    EXPECT_EQ(callsTo("session/cancel").size(), 1u);
  });
}

// Each row of the hostile-string table as the command of a shell call the host asks about, as
// its frame carries it: declined, or the command the phone shows, read back through the rule,
// is the one the host holds (and will run), and the allow is sent. Two keys the host keeps
// apart and our value merges come as the call's environment.
class DshHostileStringTest : public DshConnectorTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(DshHostileStringTest, IsDeclinedOrShownAsTheHostWillRunIt) {
  namespace hostile = mobrel::testing::hostile;
  const hostile::Row& row = hostile::rows()[GetParam()];
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    const auto events = co_await attach();
    host->sendItem(events, approvalAsked());
    const std::string arguments =
        row.mergedKeys ? R"({"command":"ls","env":)" + hostile::argumentsJSON(row) + "}"
                       : R"({"command":)" + hostile::jsonLiteral(row.text) + "}";
    co_await sendCall("call-1", arguments);
    CO_REQUIRE(co_await eventually([&] {
      const auto task = store->task("dsh:s1");
      return task && (task->pendingRequest || callsTo("$events/result").size() == 1);
    }));
    const auto task = *store->task("dsh:s1");
    const bool asked = task.pendingRequest.has_value();
    if (row.mergedKeys) EXPECT_FALSE(asked);
    if (!row.mergedKeys && !row.loneSurrogate && !row.longLine) EXPECT_TRUE(asked) << task.lastMessage.value_or("");
    if (!asked) {
      EXPECT_NE(task.lastMessage.value_or("").find("Mobrel 拒绝了这次请求："), std::string::npos) << task.lastMessage.value_or("");
      EXPECT_EQ(*callsTo("$events/result").front().args.lookup({"outcome", "value"}), JSONValue("rejected"));
      co_return;
    }
    const std::string detail = task.pendingRequest->detail.value_or("");
    const auto command = hostile::labelled(detail, "命令：", {"理由："});
    auto shown = command ? hostile::readBack(*command) : std::nullopt;
    // Arguments our reader cannot take apart (a lone surrogate) show whole, as the host's JSON.
    if (const auto whole = hostile::labelled(detail, "参数：", {""}); !command && whole && row.loneSurrogate) {
      const auto json = hostile::readBack(*whole);
      shown = json ? hostile::stringMember(hostile::utf8(*json), "command") : std::nullopt;
    }
    EXPECT_TRUE(shown) << detail;
    // A lone surrogate the host (JavaScript) writes to the shell as U+FFFD: shown as either.
    auto replaced = hostile::codePoints(row.text);
    for (auto& c : replaced) c = c >= 0xD800 && c <= 0xDFFF ? U'\uFFFD' : c;
    if (shown && row.loneSurrogate && *shown == replaced) co_return;
    if (shown) EXPECT_EQ(hostile::describe(*shown), hostile::describe(hostile::codePoints(row.text)));
    (void)co_await connector->approve("dsh:s1", "e1", protocol::CommandApprove::Decision::allow);
    CO_REQUIRE(co_await eventually([&] { return callsTo("$events/result").size() == 1; }));
    EXPECT_NE(*callsTo("$events/result").front().args.lookup({"outcome", "value"}), JSONValue("rejected"));
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, DshHostileStringTest, ::testing::Range<std::size_t>(0, mobrel::testing::hostile::rows().size()),
                         [](const auto& info) { return mobrel::testing::hostile::rowTestName(info.param); });

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::dsh
