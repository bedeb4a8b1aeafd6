// The history readers on the databases the real, pinned Codex writes: two turns run through
// the app-server client against the loopback fake model, then the transcript, the thread
// list and the observer read Codex's own files while the app-server still has them open.
#include "connectors/codex/codex_app_server.hpp"
#include "connectors/codex/codex_message_reader.hpp"
#include "connectors/codex/codex_observer.hpp"
#include "connectors/codex/codex_thread_reader.hpp"
#include "connectors/codex/tests/codex_peer_support.hpp"

#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelConnectorKit/store/connector_registry.hpp"
#include "MobrelConnectorKit/transports/sqlite_database.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/tests/kit_test_home.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace mobrel::connectors::codex {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kit::Awaitable;
using mobrel::testing::FakeModelServer;
using Event = CodexAppServerEvent;
using N = CodexNotification;

// A 1x1 PNG.
const std::string kPNGBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4DwABAQEABRjYTgAAAABJRU5ErkJggg==";

// The tables and columns the readers rely on, as docs/codex-peer.md lists them for the
// pinned version.
const std::map<std::string, std::set<std::string>> kStateColumns = {
    {"threads", {"id", "cwd", "name", "title", "first_user_message", "created_at_ms", "updated_at_ms", "model",
                 "reasoning_effort", "archived", "source"}},
    {"projects", {"id", "name", "updated_at_ms"}},
    {"project_roots", {"project_id", "path", "position"}},
};
// Both tables are checked as subsets: extra columns in Codex's files pass, a missing one fails.
const std::map<std::string, std::set<std::string>> kHistoryColumns = {
    {"thread_turns", {"thread_id", "status", "rollout_ordinal"}},
    {"thread_items", {"thread_id", "item_id", "item_type", "item_json", "created_at_ms", "rollout_ordinal",
                      "updated_at_ordinal"}},
};

std::set<std::string> columnsOf(kit::SQLiteDatabase& db, const std::string& table) {
  std::set<std::string> names;
  // The table name is one of the constants above.
  for (const auto& row : db.query("SELECT name FROM pragma_table_info(?)", {kit::SQLiteValue::text(table)})) {
    if (auto name = row.at("name").textValue()) names.insert(*name);
  }
  return names;
}

// Joins a real Codex process to a scripted model. driveTwoTurns pushes two turns through the
// client, Codex writes its databases under codexHome, and the test then opens those files with the
// readers while the process is still running. The client is stopped at the end of the test, and
// again in TearDown for the paths that leave early.
class CodexHistoryRealPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves client and model null, which is why TearDown tests both.
    if (!codex) GTEST_SKIP() << testing::peer::kPinnedCodexMissing;
    codexHome = temp.home() / ".codex";
    project = temp.root() / "project";
    fs::create_directories(project);
    // Real PNG bytes and not a stub, since the transcript reader shows a local image only if the
    // file's content is that of an image.
    image = kit::testsupport::TempHome::writeFile(temp.home() / "shot.png", [] {
      const auto bytes = kit::decodeBase64Strict(kPNGBase64).value();
      return std::string(bytes.begin(), bytes.end());
    }());
  }

  void TearDown() override {
    // The client goes first, while the model server is still up and the loop can run its tasks.
    // Only then is the client released and the loop drained of what is left.
    if (client) mobrel::testing::runCo(io, [this]() -> Awaitable<void> { co_await client->stop(); });
    if (model) model->stop();
    client.reset();
    io.restart();
    io.run_for(mobrel::testing::kTestTimeout);
  }

  void run(std::function<Awaitable<void>()> body) { mobrel::testing::runCo(io, std::move(body), {.threads = 2}); }

  Awaitable<Event> next() {
    auto event = co_await events->pop();
    // Keeps the waiting loops below from running on after the stream has ended.
    if (!event) throw std::runtime_error("the event stream ended");
    co_return std::move(*event);
  }

  // Runs one turn to its end, accepting every approval.
  Awaitable<void> turn(const std::string& threadId, JSONValue input) {
    JSONValue params = JSONValue::object({{"threadId", threadId}, {"input", std::move(input)}});
    (void)co_await client->request("turn/start", std::move(params));
    // The reply to turn/start is not the end of the turn; that comes as a TurnCompleted
    // notification, so the loop reads on until then.
    for (;;) {
      Event event = co_await next();
      if (auto* request = std::get_if<Event::ServerRequest>(&event.value)) {
        JSONValue answer = JSONValue::object({{"decision", "accept"}});
        // Codex waits for this answer before it goes on with the turn, so a request left
        // unanswered would stall the loop.
        co_await client->respond(request->request.key, std::move(answer));
        continue;
      }
      // The client would start a new process, but the turn died with the old one. Throwing gives
      // the reason now instead of a timeout later.
      if (auto* exited = std::get_if<Event::Exited>(&event.value)) {
        throw std::runtime_error("codex app-server exited: " + exited->exit.reason.value_or("no reason"));
      }
      auto* n = std::get_if<Event::Notification>(&event.value);
      if (!n) continue;
      // The thread id is compared so that the end of a turn in another thread is not taken for
      // this one.
      if (auto* done = std::get_if<N::TurnCompleted>(&n->notification.value); done && done->threadId == threadId) {
        co_return;
      }
    }
  }

  // Two turns: a plain answer, then an image with a command that exits 3.
  Awaitable<std::string> driveTwoTurns() {
    // Taken before activate, so that no early event is missed.
    events = co_await client->events();
    co_await client->activate();
    for (;;) {
      Event event = co_await next();
      if (std::holds_alternative<Event::Ready>(event.value)) break;
      // An exit before Ready means Codex could not start. Without this the loop would sit through
      // restarts until the time ran out.
      if (auto* exited = std::get_if<Event::Exited>(&event.value)) {
        throw std::runtime_error("codex app-server exited: " + exited->exit.reason.value_or("no reason"));
      }
    }
    // The cwd given here is what the thread list later reports as the project's path.
    JSONValue start = JSONValue::object({{"cwd", project.string()}, {"approvalPolicy", "on-request"}});
    const JSONValue started = co_await client->request("thread/start", std::move(start));
    const JSONValue* id = started.lookup({"thread", "id"});
    // lookup gives null when a step of the path is missing. Both the pointer and its type are
    // checked before the dereference below, and the raw answer goes into the error.
    if (!id || !id->stringValue()) throw std::runtime_error("thread/start gave no thread id: " + started.jsonText());
    const std::string threadId = *id->stringValue();

    // Named first: g++ 12 mishandles initializer lists inside a co_await operand.
    JSONValue first = JSONValue::array({JSONValue::object({{"type", "text"}, {"text", "Say hi"}})});
    // Each turn is awaited to its end before the next starts, which fixes the order of entries the
    // test compares.
    co_await turn(threadId, std::move(first));
    JSONValue second = JSONValue::array({JSONValue::object({{"type", "text"}, {"text", "Look at this"}}),
                                         JSONValue::object({{"type", "localImage"}, {"path", image.string()}})});
    co_await turn(threadId, std::move(second));
    co_return threadId;
  }

  // Codex may project a finished turn into its history a moment later.
  // A template: a std::function temporary in a co_await operand is destroyed twice by g++ 12.
  template <class Done>
  static Awaitable<kit::TranscriptPage> readUntil(const CodexMessageReader& reader, const std::string& taskId, Done done) {
    // The pause between tries is a timer on the coroutine's own executor, so the loop keeps
    // serving the client while this waits.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + mobrel::testing::kTestTimeout;
    for (;;) {
      std::optional<kit::TranscriptPage> page;
      try {
        // Tried anew on each round, with page empty again. A ConnectorError counts as "not yet";
        // exceptions of other types leave the function and fail the test.
        page = reader.read(taskId, 40);
      } catch (const kit::ConnectorError&) {
        // no history database yet
      }
      if (page && done(*page)) co_return *page;
      // On timeout the page from the last try is returned as it is, or an empty one if that try
      // failed. The caller's checks then print what was found, which says more than a bare
      // timeout.
      if (std::chrono::steady_clock::now() > deadline) co_return page.value_or(kit::TranscriptPage{});
      timer.expires_after(50ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }

  // Looked up before the temporary home replaces HOME, under which the peers cache lies.
  std::optional<std::string> codex = testing::peer::pinnedCodex();
  kit::testsupport::TempHome temp;
  // Declared ahead of model and client, so it outlives both when the fixture is destroyed.
  boost::asio::io_context io;
  fs::path codexHome, project, image;
  std::shared_ptr<FakeModelServer> model;
  std::unique_ptr<CodexAppServer> client;
  CodexAppServer::EventStream events;
};

TEST_F(CodexHistoryRealPeerTest, TheReadersReadWhatCodexWrote) {
  // The script by request: number 0 is the first turn and gets "First answer". The second turn's
  // first request holds no tool output yet and gets a shell call; the follow-up brings the
  // command's output and gets "Second answer". Testing for the output before returning the call is
  // what ends the exchange, as otherwise the command would be asked for again.
  model = FakeModelServer::start(io.get_executor(), [](const FakeModelServer::Request& request, std::size_t index) {
    const JSONValue body = request.json();
    if (index == 0) return FakeModelServer::textAnswer("First answer");
    if (testing::peer::hasToolOutput(body)) return FakeModelServer::textAnswer("Second answer");
    return testing::peer::shellCall(body, "exit 3");
  });
  // Has to follow the model's start, whose URL it needs, and come before the launcher, which takes
  // the resulting environment.
  const auto environment = testing::peer::offlineCodexHome(temp.home(), codexHome, model->baseURL());
  auto launcher = std::make_shared<CodexSubprocessLauncher>(*codex, std::vector<std::string>{"app-server"},
                                                            environment, project);
  client = std::make_unique<CodexAppServer>(
      io.get_executor(), launcher,
      CodexAppServer::Configuration{.clientVersion = "0.0.1", .requestTimeout = 15, .restartDelay = 0.1, .exitGrace = 2},
      kit::RealClock::shared());

  run([&]() -> Awaitable<void> {
    const std::string threadId = co_await driveTwoTurns();
    const std::string taskId = "codex:" + threadId;

    // The pinned version's files, tables and columns.
    const CodexPaths paths{codexHome};
    const auto stateFile = paths.latestStateDatabase();
    const auto historyFile = paths.latestHistoryDatabase();
    EXPECT_TRUE(stateFile && historyFile);
    // Leaves by co_return where a plain test would use ASSERT, whose return statement is not
    // allowed in a coroutine. The same pattern guards the later dereferences and indexing.
    if (!stateFile || !historyFile) co_return;
    // The number in each name is pinned on purpose: when Codex moves to a new schema file, this
    // fails before the less clear column checks do.
    EXPECT_EQ(stateFile->filename(), "state_5.sqlite");
    EXPECT_EQ(historyFile->filename(), "thread_history_1.sqlite");
    {
      // The inner scope closes both connections before the readers open the files themselves.
      kit::SQLiteDatabase state(stateFile->string());
      for (const auto& [table, columns] : kStateColumns) {
        const auto present = columnsOf(state, table);
        for (const auto& column : columns) EXPECT_TRUE(present.count(column)) << table << "." << column;
      }
      kit::SQLiteDatabase history(historyFile->string());
      for (const auto& [table, columns] : kHistoryColumns) {
        const auto present = columnsOf(history, table);
        for (const auto& column : columns) EXPECT_TRUE(present.count(column)) << table << "." << column;
      }
    }

    // The transcript.
    const CodexMessageReader reader({.paths = [this] { return CodexPaths{codexHome}; },
                                     .homeDirectory = [this] { return temp.home(); }});
    // "Second answer" is the last thing written in the second turn, so once it closes the page the
    // four entries before it are expected too.
    const auto page = co_await readUntil(reader, taskId, [](const kit::TranscriptPage& p) {
      return !p.entries.empty() && p.entries.back().message.text == "Second answer";
    });
    std::vector<std::string> texts;
    for (const auto& entry : page.entries) texts.push_back(entry.message.text);
    // Five entries: question and answer of the first turn, then question, command and answer of
    // the second. The image adds none, as it belongs to its question.
    EXPECT_EQ(texts.size(), 5u) << ::testing::PrintToString(texts);
    if (texts.size() != 5u) co_return;
    using Role = protocol::Message::Role;
    EXPECT_EQ(texts[0], "Say hi");
    EXPECT_EQ(page.entries[0].message.role, Role::user);
    EXPECT_EQ(texts[1], "First answer");
    EXPECT_EQ(page.entries[1].message.role, Role::agent);
    EXPECT_EQ(texts[2], "Look at this");
    EXPECT_EQ(page.entries[2].images, std::vector<kit::ImageSource>{kit::ImageSource::file(image.string())});
    // Checked by its ends and a substring, because the text between may hold more than the bare
    // "exit 3". The suffix is there because the exit code is not 0.
    EXPECT_TRUE(texts[3].starts_with("$ ")) << texts[3];
    EXPECT_TRUE(texts[3].ends_with("（退出码 3）")) << texts[3];
    EXPECT_NE(texts[3].find("exit 3"), std::string::npos) << texts[3];
    EXPECT_EQ(page.entries[3].message.role, Role::tool);
    EXPECT_EQ(texts[4], "Second answer");
    // Four conversation entries are far below the limit of 40.
    EXPECT_FALSE(page.hasMore);
    // An item without a time is dated 1970, so the leading "20" shows that a real time was read.
    for (const auto& entry : page.entries) EXPECT_TRUE(entry.message.createdAt.starts_with("20")) << entry.message.createdAt;

    // The thread list.
    const auto threads = CodexThreadReader::make(paths, [] { return std::chrono::system_clock::now(); });
    EXPECT_TRUE(threads);
    if (!threads) co_return;
    const auto tasks = threads->readThreads("agent-1");
    EXPECT_EQ(tasks.size(), 1u);
    if (tasks.size() != 1u) co_return;
    EXPECT_EQ(tasks[0].id, taskId);
    EXPECT_EQ(tasks[0].title, "Say hi");
    EXPECT_EQ(tasks[0].projectPath, project.string());
    // The last component of the cwd. No project record supplies it, as the readProjects check
    // below finds none.
    EXPECT_EQ(tasks[0].projectName, "project");
    EXPECT_EQ(tasks[0].status, protocol::TaskStatus::completed);
    EXPECT_EQ(tasks[0].lastMessage, "Second answer");
    EXPECT_EQ(tasks[0].model, "fake-model");
    EXPECT_EQ(tasks[0].origin, protocol::TaskOrigin::desktop);
    EXPECT_TRUE(tasks[0].controllable);
    // Equality is allowed, since a short run may start and update within one tick of the clock.
    EXPECT_LE(tasks[0].startedAt, tasks[0].updatedAt);
    EXPECT_TRUE(threads->readProjects("agent-1").empty()) << "the app-server makes no projects";

    // The observer publishes it.
    auto registry = std::make_shared<kit::ConnectorRegistry>(std::vector<kit::ConnectorDescriptor>{kit::ConnectorDescriptor{
        .kind = protocol::ConnectorKind::codex, .displayName = "Codex", .probe = [] {
          return kit::ConnectorProbe{.available = true};
        }}});
    auto store = kit::TaskStore::create(kit::TaskStore::Options{
        .identity = kit::AgentIdentity("agent-1", "Mac", "1"),
        .host = kit::HostIdentity::current(),
        .connectors = registry,
        .outsideProjects = kit::OutsideProjectRule{.homeDirectory = temp.home().string()},
        .clock = kit::RealClock::shared(),
        .executor = io.get_executor()});
    auto observer = CodexObserver::create(CodexObserver::Options{
        .store = store,
        .availability = [reader = *threads] {
          // Wraps a copy of the reader tested above, so the observer publishes from the same
          // database.
          return CodexObserver::Availability::ready(std::make_shared<CodexThreadReaderSource>(reader));
        },
        .executor = io.get_executor()});
    // Awaited before status and the store are looked at, because it is the refresh that fills
    // them.
    co_await observer->refresh();
    const CodexObserver::Status published = co_await observer->status();
    // Reads "1 task (within 7 days)": the thread was made moments ago and so falls inside the
    // window.
    EXPECT_EQ(published.text, "Codex：1 个任务（7 天内）");
    // The store uses the same "codex:" id as the transcript reader, which lets one id serve both.
    const auto stored = store->task(taskId);
    EXPECT_TRUE(stored);
    if (stored) {
      EXPECT_EQ(stored->title, "Say hi");
    }
    co_await client->stop();
  });
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::codex
