// The client against an app-server that lives in the test, on virtual time.
#include "connectors/codex/codex_app_server.hpp"
#include "connectors/codex/tests/in_memory_codex_process.hpp"

#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace mobrel::connectors::codex {
namespace MOBREL_UNITY_ID {

using namespace std::chrono_literals;
using kit::Awaitable;
using testing::InMemoryCodexProcess;
using testing::InMemoryLauncher;
using Event = CodexAppServerEvent;
using Reason = CodexAppServerError::Reason;

// "a b c" as a list, so that no initializer list sits next to a co_await (g++ 12 rejects it).
std::vector<std::string> names(std::string_view spaceSeparated) {
  // The text is cut at single spaces: for "t1 t2" the first find gives 2, so "t1" is taken and
  // start becomes 3. An empty text gives an empty list, and two spaces in a row would give an
  // empty string between them.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < spaceSeparated.size()) {
    std::size_t end = spaceSeparated.find(' ', start);
    // The last word has no space after it, so its end is the end of the text. start then becomes
    // size + 1, which ends the loop.
    if (end == std::string_view::npos) end = spaceSeparated.size();
    out.emplace_back(spaceSeparated.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The test body plays the app-server: it reads what the client writes with nextWritten(), sends
// answers through the in-memory process, and reads the client's events in order. Time passes when
// a test advances the clock, so the delays and time-outs set in config take no real time.
class CodexAppServerTest : public ::testing::Test {
 protected:
  // The client is built but not activated, so a test can first prepare the launcher or subscribe
  // to the events.
  void SetUp() override { makeClient(); }

  void makeClient() { client = std::make_unique<CodexAppServer>(io.get_executor(), launcher, config, clock); }

  // Stops the client while the loop still runs, so that its tasks end and release it.
  void TearDown() override {
    // A test may have dropped the client itself, as ADroppedClientIsFreedOnceItsServerIsReaped
    // does.
    if (!client) return;
    mobrel::testing::runCo(io, [this]() -> Awaitable<void> { co_await client->stop(); });
    client.reset();
    // An io_context that has stopped runs no handler until it is restarted, so this has to come
    // before poll(). The poll then runs the handlers that are ready, without waiting for more.
    io.restart();
    io.poll();
  }

  // The captures of a lambda coroutine live in the closure and not in the coroutine's frame, so
  // the closure is handed over together with the body and has to live until the body ends.
  void run(std::function<Awaitable<void>()> body) { mobrel::testing::runCo(io, std::move(body)); }

  // Takes one event off the current subscription. An empty result means that the stream has ended,
  // which throws here, so a test can't go on with an event that never came.
  Awaitable<Event> next() {
    auto event = co_await events->pop();
    if (!event) throw std::runtime_error("the event stream ended");
    co_return std::move(*event);
  }

  // Nothing is skipped while looking for a T: the very next event is consumed and has to be one. A
  // test therefore reads past the events it doesn't care about, and an extra or missing event
  // shows up as an exception.
  template <class T>
  Awaitable<T> nextOf() {
    Event event = co_await next();
    if (!std::holds_alternative<T>(event.value)) throw std::runtime_error("unexpected event");
    co_return std::get<T>(event.value);
  }

  // Answers "initialize" (checking its id) and reads "initialized".
  Awaitable<void> handshake(InMemoryCodexProcess& process, std::int64_t id) {
    // The id is passed in because the client's numbering goes on across restarts: the first
    // handshake uses 1, while the one after a restart uses whatever number comes next.
    const JSONValue init = co_await process.nextWritten();
    EXPECT_EQ(*init["method"]->stringValue(), "initialize");
    EXPECT_EQ(init["id"]->int64Value(), id);
    // The answer has to go out before "initialized" is read, since the client writes that
    // notification in reply to it.
    process.send(R"({"id":)" + std::to_string(id) + R"(,"result":{"userAgent":"test"}})");
    const JSONValue initialized = co_await process.nextWritten();
    EXPECT_EQ(initialized, JSONValue::object({{"method", "initialized"}}));
  }

  // Activates and completes the first handshake.
  Awaitable<std::shared_ptr<InMemoryCodexProcess>> startReady() {
    // Subscribing comes before activating, so that the Started event has a stream to arrive on.
    events = co_await client->events();
    co_await client->activate();
    EXPECT_EQ(std::get<Event::Started>((co_await next()).value).generation, 1);
    auto process = launcher->process(0);
    // The handshake uses up id 1, so the first request of a test that begins with startReady()
    // carries id 2.
    co_await handshake(*process, 1);
    EXPECT_EQ((co_await nextOf<Event::Ready>()).generation, 1);
    co_return process;
  }

  // The request is spawned and not awaited, because it ends once the test, in the part of the
  // server, has answered it. Awaiting it here would leave nobody to send that answer.
  kit::SpawnedTask<JSONValue> requestTask(std::string method, std::optional<JSONValue> params = std::nullopt) {
    return kit::spawnTask(io.get_executor(), [this, method = std::move(method), params = std::move(params)]() {
      return client->request(method, params);
    });
  }

  template <class F>
  static CodexAppServerError failure(F&& call) {
    try {
      call();
    } catch (const CodexAppServerError& e) {
      return e;
    }
    return CodexAppServerError(Reason::transport, "<no error>");
  }

  // The JSON-RPC ids of the pending requests, in order.
  Awaitable<std::vector<std::string>> pendingIds() {
    // logDescription() tells the two kinds of JSON-RPC id apart: the number 12 reads "#12" and the
    // text "12" reads "$12".
    std::vector<std::string> out;
    for (const auto& r : co_await client->pendingServerRequests()) out.push_back(r.id.logDescription());
    co_return out;
  }
  // The key of the pending request whose JSON-RPC id is `rpc` ("#12").
  Awaitable<std::string> keyOf(std::string rpc) {
    for (const auto& r : co_await client->pendingServerRequests()) {
      if (r.id.logDescription() == rpc) co_return r.key;
    }
    // Returning a text that is no key lets the test go on to a readable failure: the later
    // respond() or comparison shows which id was not pending.
    co_return "<no pending " + rpc + ">";
  }

  // An awaitable does not start until it is awaited, so the operation runs wholly inside the try
  // block. Exceptions of other types pass through to the test.
  static Awaitable<CodexAppServerError> failureOf(Awaitable<void> operation) {
    try {
      co_await std::move(operation);
    } catch (const CodexAppServerError& e) {
      co_return e;
    }
    // An operation that succeeds yields a transport error with the message "<no error>", so a
    // check for another reason or for a certain message fails and shows why.
    co_return CodexAppServerError(Reason::transport, "<no error>");
  }
  // Unlike an awaitable, a spawned task is already on its way and may have failed long before this
  // call; waiting for it then just hands over the stored outcome. The parameter is a copy of the
  // caller's handle.
  static Awaitable<CodexAppServerError> failureOf(kit::SpawnedTask<JSONValue> task) {
    try {
      (void)co_await task.wait();
    } catch (const CodexAppServerError& e) {
      co_return e;
    }
    co_return CodexAppServerError(Reason::transport, "<no error>");
  }

  // Members are destroyed in reverse order, so the loop, declared first, outlives the clock, the
  // launcher, the client and the event stream that use it.
  boost::asio::io_context io;
  // Tests wait for the expected number of sleepers before they advance the clock. Advancing
  // earlier would move the time on before the sleep in question has begun, and its deadline would
  // then lie beyond the advance.
  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  std::shared_ptr<InMemoryLauncher> launcher = std::make_shared<InMemoryLauncher>();
  // The steps of the clock in the tests follow from these seconds: 60 for a request's time-out, 3
  // for a restart, 5 for each stage of ending a server. The line limit is so small that a short
  // text exceeds it, so changing it changes what the framing test covers.
  CodexAppServer::Configuration config{
      .clientName = "Mobrel", .clientVersion = "1.2", .requestTimeout = 60, .restartDelay = 3, .maxLineBytes = 64, .exitGrace = 5};
  std::unique_ptr<CodexAppServer> client;
  // Holds the subscription that next() reads. A test that doesn't use startReady() has to fill it
  // before its first call of next().
  CodexAppServer::EventStream events;
};

TEST_F(CodexAppServerTest, HandshakeSendsClientInfoAndRequestsGetAnswers) {
  run([&]() -> Awaitable<void> {
    events = co_await client->events();
    co_await client->activate();
    // Activating twice must start one server: the launch count is checked further down, and a
    // second Started event would break the sequence of events read here.
    co_await client->activate();
    EXPECT_EQ(std::get<Event::Started>((co_await next()).value).generation, 1);
    auto process = launcher->process(0);
    const JSONValue init = co_await process->nextWritten();
    EXPECT_EQ(init, JSONValue::parse(R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"Mobrel","version":"1.2"},
                                   "capabilities":{"experimentalApi":true}}})"));
    // A request made during the handshake waits for it.
    auto early = requestTask("thread/start", JSONValue::object({{"cwd", "/p"}}));
    process->send(R"({"id":1,"result":{}})");
    EXPECT_EQ(co_await process->nextWritten(), JSONValue::parse(R"({"method":"initialized"})"));
    EXPECT_EQ((co_await nextOf<Event::Ready>()).generation, 1);
    // The early request was made before the handshake was answered, yet it comes after
    // "initialized" in the output and has id 2. It was held back, neither refused nor sent ahead.
    const JSONValue sent = co_await process->nextWritten();
    EXPECT_EQ(sent, JSONValue::parse(R"({"id":2,"method":"thread/start","params":{"cwd":"/p"}})"));
    process->send(R"({"id":2,"result":{"thread":{"id":"th1"}}})");
    EXPECT_EQ(co_await early.wait(), JSONValue::parse(R"({"thread":{"id":"th1"}})"));
    // No one marked th1 as controlled: the client took the thread's id from the answer to
    // "thread/start".
    EXPECT_EQ(co_await client->controlledThreads(), names("th1"));
    EXPECT_EQ(launcher->launches, 1);
    EXPECT_TRUE(co_await client->isRunning());
    co_await client->notify("x/y", JSONValue::parse(R"({"a":1})"));
    EXPECT_EQ(co_await process->nextWritten(), JSONValue::parse(R"({"method":"x/y","params":{"a":1}})"));
  });
}

// The server answers "initialize" and its output ends while "initialized" is still being
// written: that generation is dead and must neither become ready nor resume anything.
TEST_F(CodexAppServerTest, AServerWhoseOutputEndsDuringTheHandshakeNeverBecomesReady) {
  run([&]() -> Awaitable<void> {
    events = co_await client->events();
    co_await client->activate();
    EXPECT_EQ(std::get<Event::Started>((co_await next()).value).generation, 1);
    auto process = launcher->process(0);
    // The handshake is played by hand here, because writes have to be held before the answer goes
    // out. The helper would read "initialized" straight away.
    EXPECT_EQ(*(co_await process->nextWritten())["method"]->stringValue(), "initialize");
    auto waiting = requestTask("thread/list");  // waits for the handshake
    // Holding writes before the answer keeps "initialized" unfinished, which opens the gap in
    // which the output can end.
    process->holdWrites();
    process->send(R"({"id":1,"result":{}})");
    // Each post lets other handlers of the loop run once more. The bound of 10000 rounds turns a
    // condition that never comes true into a false result instead of a hang.
    auto yieldUntil = [](std::function<bool()> done) -> Awaitable<bool> {
      for (int i = 0; i < 10000 && !done(); ++i) {
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      }
      co_return done();
    };
    EXPECT_TRUE(co_await yieldUntil([&] { return process->heldWrites == 1; })) << "\"initialized\" is being written";
    process->closeOutput();
    bool running = true;
    // The end of the output reaches the client through its read loop, some turns of the event loop
    // later, so the state is asked for repeatedly until it changes.
    for (int i = 0; i < 10000 && running; ++i) running = co_await client->isRunning();
    EXPECT_FALSE(running) << "the read loop saw the end";
    // The held write now completes although its server is gone. The client has to notice this
    // after the write and must not go on to Ready.
    process->releaseWrites();
    process->exitWith({0, std::nullopt});
    const Event event = co_await next();
    EXPECT_TRUE(std::holds_alternative<Event::Exited>(event.value)) << "a dead generation became ready";
    // The request that waited for the handshake fails together with the generation it waited for;
    // it isn't carried over to the next server.
    const CodexAppServerError failed = co_await failureOf(waiting);
    EXPECT_EQ(failed.reason(), Reason::processExited);
  });
}

TEST_F(CodexAppServerTest, FailedLaunchesRetryUnderNewGenerationsAndRequestsFailAtOnce) {
  launcher->failuresLeft = 2;
  run([&]() -> Awaitable<void> {
    events = co_await client->events();
    co_await client->activate();
    for (int attempt = 0; attempt < 2; ++attempt) {
      // A launch that fails brings no Started event, so Exited is the very next event. Its status
      // is -1, as no process ran that could have given one.
      const auto exited = co_await nextOf<Event::Exited>();
      EXPECT_EQ(exited.exit, (CodexProcessExit{-1, "无法启动 codex app-server"}));
      EXPECT_EQ(exited.restartingIn, 3.0);
      // Between two launches a request fails at once, without the clock being advanced. This
      // differs from a request made during a handshake, which waits.
      const auto error = co_await failureOf(kit::spawnTask(io.get_executor(), [&] { return client->request("m"); }));
      EXPECT_EQ(error.reason(), Reason::notRunning);
      EXPECT_EQ(error.message(), "Codex app-server 还没就绪");
      EXPECT_EQ(error.diagnosis(), protocol::FailureDiagnosis::agentNotInstalled());
      co_await clock->waitForSleepers(1);
      clock->advance(3s);
    }
    // Failed launches count as generations too: the two failures took 1 and 2, so the first server
    // that runs is generation 3.
    EXPECT_EQ(std::get<Event::Started>((co_await next()).value).generation, 3);
    // The launcher's index counts servers that did start, hence 0 here. The id is still 1 because
    // neither the failed launches nor the refused requests used one up.
    co_await handshake(*launcher->process(0), 1);
    EXPECT_EQ((co_await nextOf<Event::Ready>()).generation, 3);
    EXPECT_EQ(co_await client->generation(), 3);
  });
}

TEST_F(CodexAppServerTest, ErrorAnswersTimeOutsAndLateAnswers) {
  run([&]() -> Awaitable<void> {
    auto process = co_await startReady();
    auto refused = requestTask("turn/start");
    EXPECT_EQ((co_await process->nextWritten())["id"]->int64Value(), 2);
    process->send(R"({"id":2,"error":{"code":-32600,"message":"bad"}})");
    const auto error = co_await failureOf(refused);
    EXPECT_EQ(error.reason(), Reason::server);
    EXPECT_EQ(error.code(), -32600);
    EXPECT_EQ(error.message(), "Codex 返回错误 -32600：bad");

    auto slow = requestTask("thread/list");
    EXPECT_EQ((co_await process->nextWritten())["id"]->int64Value(), 3);
    // The one sleeper is the time-out of the request. It has to be asleep before the 60 seconds
    // pass, or the request would not run out.
    co_await clock->waitForSleepers(1);
    clock->advance(60s);
    const auto timeout = co_await failureOf(slow);
    EXPECT_EQ(timeout.reason(), Reason::timedOut);
    EXPECT_EQ(timeout.message(), "Codex thread/list 等了 60 秒没有应答");
    // The late answer, an answer to a text id and one nobody asked for are dropped.
    process->send(R"({"id":3,"result":{}})");
    // The text id "4" looks like the number the next request will get. If the client mixed the two
    // up, that request could end with the empty result sent here and not with the data sent below.
    process->send(R"({"id":"4","result":{}})");
    auto fine = requestTask("model/list");
    const JSONValue sent = co_await process->nextWritten();
    EXPECT_EQ(sent["id"]->int64Value(), 4);
    process->send(R"({"id":4,"result":{"data":[]}})");
    EXPECT_EQ(co_await fine.wait(), JSONValue::parse(R"({"data":[]})"));
  });
}

TEST_F(CodexAppServerTest, FramesLinesAcrossChunksAndDropsBadOnes) {
  run([&]() -> Awaitable<void> {
    auto process = co_await startReady();
    // CRLF line, empty CRLF line, garbage, then a line split over three chunks.
    process->sendRaw("{\"method\":\"a\"}\r\n\r\nnot json\n[1]\n{\"meth");
    process->sendRaw("od\":");
    process->sendRaw("\"b\"}\n");
    EXPECT_EQ((co_await nextOf<Event::Notification>()).notification.method(), "a");
    // Between "a" and "b" lay an empty line, a line that isn't JSON and "[1]", which is JSON but
    // not an object. None of them makes an event or stops the reading. "b" itself was put together
    // from three chunks.
    EXPECT_EQ((co_await nextOf<Event::Notification>()).notification.method(), "b");
    // A remainder over the limit (64 bytes here) is dropped with the rest of its line.
    process->sendRaw("{\"method\":\"huge\",\"params\":\"" + std::string(80, 'x'));
    // The first chunk holds 27 + 80 = 107 bytes with no line end, so it is over 64 and dropped.
    // The rest of that line, up to its line end, has to go as well; otherwise it would be read as
    // a line of its own. "after" follows in the same chunk and is kept.
    process->sendRaw(std::string(10, 'y') + "\"}\n{\"method\":\"after\"}\n");
    EXPECT_EQ((co_await nextOf<Event::Notification>()).notification.method(), "after");
    // A complete line longer than the limit within one chunk is handled.
    process->send("{\"method\":\"long\",\"params\":{\"pad\":\"" + std::string(100, 'z') + "\"}}");
    // The limit bounds what is stored while a line end is awaited. This line has 137 bytes but
    // arrives whole, so it never becomes such a remainder.
    EXPECT_EQ((co_await nextOf<Event::Notification>()).notification.method(), "long");
  });
}

TEST_F(CodexAppServerTest, ServerRequestsAreKeptUntilAnsweredResolvedOrTheirTurnEnds) {
  run([&]() -> Awaitable<void> {
    auto process = co_await startReady();
    // The changes come with the item and not with the approval request. The client has to remember
    // them by item id, so this notification must arrive before the request that names "it".
    process->send(R"({"method":"item/started","params":{"threadId":"t","item":{"id":"it","type":"fileChange","changes":[{"path":"a.txt","diff":"+a"}]}}})");
    (void)co_await nextOf<Event::Notification>();
    process->send(R"({"id":12,"method":"item/fileChange/requestApproval","params":{"threadId":"t","turnId":"u1","itemId":"it"}})");
    // The text "12" and the number 12 are different ids in JSON-RPC, so both requests must be
    // pending side by side, and each answer has to carry its id in the type it came in.
    process->send(R"({"id":"12","method":"item/tool/requestUserInput","params":{"threadId":"t","turnId":"u2"}})");
    process->send(R"({"id":13,"method":"item/commandExecution/requestApproval","params":{"threadId":"t","turnId":"u1"}})");
    process->send(R"({"id":14,"method":"item/commandExecution/requestApproval","params":{"threadId":"other"}})");
    const auto first = (co_await nextOf<Event::ServerRequest>()).request;
    EXPECT_EQ(first.kind.value, CodexServerRequest::Kind::Case::fileChange);
    EXPECT_EQ(first.fileChanges.size(), 1u);
    // A gtest ASSERT contains a plain return, which a coroutine doesn't allow. The check is thus
    // followed by co_return, so that the index below is not used on an empty list.
    if (first.fileChanges.size() != 1u) co_return;
    EXPECT_EQ(first.fileChanges[0].path, "a.txt");
    for (int i = 0; i < 3; ++i) (void)co_await nextOf<Event::ServerRequest>();
    auto keys = [&]() -> Awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      for (const auto& r : co_await client->pendingServerRequests()) out.push_back(r.id.logDescription());
      co_return out;
    };
    EXPECT_EQ(co_await keys(), names("#12 $12 #13 #14"));
    const std::string number12 = co_await keyOf("#12");
    const std::string text12 = co_await keyOf("$12");
    EXPECT_EQ(CodexAppServer::requestIdOfKey(number12), "#12");
    EXPECT_EQ(CodexAppServer::requestIdOfKey(text12), "$12");

    co_await client->respond(number12, JSONValue::parse(R"({"decision":"accept"})"));
    EXPECT_EQ(co_await process->nextWritten(), JSONValue::parse(R"({"id":12,"result":{"decision":"accept"}})"));
    co_await client->respondWithError(text12, -1, "no");
    EXPECT_EQ(co_await process->nextWritten(), JSONValue::parse(R"({"error":{"code":-1,"message":"no"},"id":"12"})"));
    // An answered request is no longer pending, so its key now names nothing and a second answer
    // is refused before anything is written.
    const auto unknown = co_await failureOf(client->respond(number12, JSONValue()));
    EXPECT_EQ(unknown.reason(), Reason::unknownRequest);
    EXPECT_EQ(unknown.message(), "没有挂起的 Codex 请求 " + number12);
    // The bare JSON-RPC id names nothing.
    EXPECT_EQ((co_await failureOf(client->respond("#13", JSONValue()))).reason(), Reason::unknownRequest);

    // The server withdraws #14; the end of turn u1 drops #13 without an answer.
    process->send(R"({"method":"serverRequest/resolved","params":{"threadId":"other","requestId":14}})");
    (void)co_await nextOf<Event::Notification>();
    // #13 belongs to turn u1 of thread t, which ends here. #14 names no turn and is of another
    // thread, so it needed the "serverRequest/resolved" above.
    process->send(R"({"method":"turn/completed","params":{"threadId":"t","turn":{"id":"u1","status":"completed"}}})");
    (void)co_await nextOf<Event::Notification>();
    EXPECT_TRUE((co_await keys()).empty());
    // Requests that are withdrawn or end with their turn are dropped silently; an answer to them
    // would show up here as a waiting write.
    EXPECT_EQ(process->writesWaiting(), 0u);
  });
}

// A server request keeps its line, and the changes of the file-change item it names their
// exact text, so that an approval is read as Codex wrote it: with keys the JSON value merges
// and changes `CodexFileChange` does not take.
TEST_F(CodexAppServerTest, AServerRequestKeepsItsLineAndItsItemsChanges) {
  run([&]() -> Awaitable<void> {
    auto process = co_await startReady();
    // Of the three changes just the first has a path that is plain text; the second has an object
    // there and the third has none. The parsed list therefore has one entry, while the kept text
    // has all three.
    const std::string changes = R"([{"path":"a.txt","diff":"+a"},{"path":{"p":"b"},"kind":{"type":"add"}},{"diff":"-"}])";
    process->send(R"({"method":"item/started","params":{"threadId":"t","item":{"id":"it","type":"fileChange","changes":)" +
                  changes + "}}}");
    (void)co_await nextOf<Event::Notification>();
    const std::string line =
        R"({"id":3,"method":"item/fileChange/requestApproval","params":{"threadId":"t","itemId":"it","K":1,"\u212A":2}})";
    process->send(line);
    const auto request = (co_await nextOf<Event::ServerRequest>()).request;
    EXPECT_EQ(request.text, line);
    EXPECT_EQ(request.changesText, changes);
    EXPECT_EQ(request.fileChanges.size(), 1u);
    // A request of an item never seen has no changes text.
    process->send(R"({"id":4,"method":"item/fileChange/requestApproval","params":{"threadId":"t","itemId":"none"}})");
    EXPECT_EQ((co_await nextOf<Event::ServerRequest>()).request.changesText, "");
  });
}

// Codex numbers its requests from 0 in every process: an answer meant for request 0 of a
// server that has gone must not reach request 0 of the next one, nor of another client.
TEST_F(CodexAppServerTest, AKeyNamesTheRequestOfOneServerOfOneClientOnly) {
  run([&]() -> Awaitable<void> {
    auto process = co_await startReady();
    // The same line, with the same id 0, is sent by three servers in this test, so nothing in the
    // message itself can tell the requests apart.
    const std::string ask = R"({"id":0,"method":"item/commandExecution/requestApproval","params":{"threadId":"t"}})";
    process->send(ask);
    const std::string old = (co_await nextOf<Event::ServerRequest>()).request.key;
    EXPECT_EQ(CodexAppServer::requestIdOfKey(old), "#0");
    process->end({1, "crashed"});
    (void)co_await nextOf<Event::Exited>();
    co_await clock->waitForSleepers(1);
    clock->advance(3s);
    (void)co_await nextOf<Event::Started>();
    auto second = launcher->process(1);
    // The first server saw just its handshake with id 1, so this one gets 2.
    co_await handshake(*second, 2);
    (void)co_await nextOf<Event::Ready>();
    second->send(ask);
    const std::string fresh = (co_await nextOf<Event::ServerRequest>()).request.key;
    EXPECT_EQ(CodexAppServer::requestIdOfKey(fresh), "#0");
    EXPECT_NE(fresh, old);

    const auto late = co_await failureOf(client->respond(old, JSONValue::parse(R"({"decision":"accept"})")));
    EXPECT_EQ(late.reason(), Reason::unknownRequest);
    // The refusal alone would not be enough: the old answer must not have been written to the new
    // server, and the new request must still be open.
    EXPECT_EQ(second->writesWaiting(), 0u);
    EXPECT_EQ((co_await client->pendingServerRequests()).size(), 1u);
    // "serverRequest/resolved" of the new server takes the new request.
    second->send(R"({"method":"serverRequest/resolved","params":{"threadId":"t","requestId":0}})");
    (void)co_await nextOf<Event::Notification>();
    EXPECT_TRUE((co_await client->pendingServerRequests()).empty());

    // Another client (the agent started again) tells its requests apart from this one's.
    auto otherLauncher = std::make_shared<InMemoryLauncher>();
    // This client is also in its first generation and its request also has id 0, exactly as when
    // the old key was made. A key built from generation and id alone would be equal to the old
    // one.
    auto other = std::make_shared<CodexAppServer>(io.get_executor(), otherLauncher, config, clock);
    auto otherEvents = co_await other->events();
    co_await other->activate();
    (void)co_await otherEvents->pop();  // started
    co_await handshake(*otherLauncher->process(0), 1);
    (void)co_await otherEvents->pop();  // ready
    otherLauncher->process(0)->send(ask);
    auto otherRequest = co_await otherEvents->pop();
    EXPECT_TRUE(otherRequest && std::holds_alternative<Event::ServerRequest>(otherRequest->value));
    if (otherRequest && std::holds_alternative<Event::ServerRequest>(otherRequest->value)) {
      EXPECT_NE(std::get<Event::ServerRequest>(otherRequest->value).request.key, old);
    }
    // TearDown stops the fixture's client but not this one, so it has to be stopped here while the
    // loop is still running.
    co_await other->stop();
  });
}

// Two answers to one request sent at almost the same moment: only the first is written; a
// write that fails leaves the request to be answered again.
TEST_F(CodexAppServerTest, OneRequestTakesOneAnswer) {
  run([&]() -> Awaitable<void> {
    auto process = co_await startReady();
    process->send(R"({"id":3,"method":"item/commandExecution/requestApproval","params":{"threadId":"t"}})");
    process->send(R"({"id":4,"method":"item/commandExecution/requestApproval","params":{"threadId":"t"}})");
    (void)co_await nextOf<Event::ServerRequest>();
    (void)co_await nextOf<Event::ServerRequest>();
    const std::string key = co_await keyOf("#3");

    // With writes held, the first answer stays halfway: it has been accepted but not yet written,
    // which is the moment in which the second one arrives.
    process->holdWrites();
    auto allow = kit::spawnTask(io.get_executor(), [&]() { return client->respond(key, JSONValue::parse(R"({"decision":"accept"})")); });
    // runCo's time-out bounds this wait.
    while (process->heldWrites == 0) co_await boost::asio::post(io.get_executor(), boost::asio::use_awaitable);
    // The request counts as taken from the moment its answer starts to be written, not from the
    // end of the write. The second answer is therefore refused while the first is still held.
    const auto deny = co_await failureOf(client->respond(key, JSONValue::parse(R"({"decision":"decline"})")));
    EXPECT_EQ(deny.reason(), Reason::unknownRequest);
    process->releaseWrites();
    co_await allow.wait();
    EXPECT_EQ(co_await process->nextWritten(), JSONValue::parse(R"({"id":3,"result":{"decision":"accept"}})"));
    EXPECT_EQ(process->writesWaiting(), 0u);

    const std::string four = co_await keyOf("#4");
    // #5 arrives while #4 is pending so that the order can be checked after the failed write: #4
    // has to be found in its old place before #5, not behind it.
    process->send(R"({"id":5,"method":"item/commandExecution/requestApproval","params":{"threadId":"t"}})");
    (void)co_await nextOf<Event::ServerRequest>();
    process->failWrites = true;
    EXPECT_EQ((co_await failureOf(client->respond(four, JSONValue::parse(R"({"decision":"accept"})")))).reason(),
              Reason::transport);
    EXPECT_EQ(co_await pendingIds(), names("#4 #5"));
    process->failWrites = false;
    co_await client->respond(four, JSONValue::parse(R"({"decision":"accept"})"));
    EXPECT_EQ(co_await process->nextWritten(), JSONValue::parse(R"({"id":4,"result":{"decision":"accept"}})"));
  });
}

// The 65th pending request pushes out the oldest; that one is answered with an error so
// that the turn waiting for it goes on.
TEST_F(CodexAppServerTest, AnEvictedServerRequestIsAnsweredWithAnError) {
  run([&]() -> Awaitable<void> {
    auto process = co_await startReady();
    for (int i = 1; i <= 65; ++i) {
      process->send(R"({"id":)" + std::to_string(i) + R"(,"method":"item/commandExecution/requestApproval","params":{"threadId":"t"}})");
    }
    // Every one of the 65 requests is announced as an event, also the one that is pushed out
    // afterwards.
    for (int i = 1; i <= 65; ++i) (void)co_await nextOf<Event::ServerRequest>();
    const auto pending = co_await client->pendingServerRequests();
    EXPECT_EQ(pending.size(), 64u);
    if (pending.size() != 64u) co_return;
    EXPECT_EQ(pending.front().id, CodexRequestID::number(2));
    const JSONValue answer = co_await process->nextWritten();
    EXPECT_EQ(answer["id"]->int64Value(), 1);
    // The error carries the id of the request that was pushed out, 1, while the list of pending
    // ones now begins with 2.
    EXPECT_EQ(answer.lookup({"error", "code"})->int64Value(), CodexAppServer::kEvictedRequestCode);
  });
}

TEST_F(CodexAppServerTest, AnExitFailsRequestsRestartsAndResumesBusyThreads) {
  run([&]() -> Awaitable<void> {
    auto process = co_await startReady();
    // Each thread takes two steps: the client's own "turn/start" makes it a controlled thread, and
    // the server's "turn/started" makes it a running one. Both are needed for it to be resumed
    // after the restart.
    for (std::string thread : {"t1", "t2"}) {
      auto start = requestTask("turn/start", JSONValue::object({{"threadId", thread}}));
      const JSONValue sent = co_await process->nextWritten();
      process->send(R"({"id":)" + std::to_string(*sent["id"]->int64Value()) + R"(,"result":{}})");
      (void)co_await start.wait();
      process->send(R"({"method":"turn/started","params":{"threadId":")" + thread + R"(","turn":{"id":"u"}}})");
      (void)co_await nextOf<Event::Notification>();
    }
    // This thread is active too, but the client never asked for anything in it. It must therefore
    // be missing from the running threads and from those resumed.
    process->send(R"({"method":"thread/status/changed","params":{"threadId":"watched","status":{"type":"active"}}})");
    (void)co_await nextOf<Event::Notification>();
    EXPECT_EQ(co_await client->runningThreads(), names("t1 t2"));
    process->send(R"({"id":50,"method":"item/commandExecution/requestApproval","params":{"threadId":"t1"}})");
    (void)co_await nextOf<Event::ServerRequest>();

    auto inFlight = requestTask("thread/read", JSONValue::object({{"threadId", "t1"}}));
    // Id 1 went to the handshake and 2 and 3 to the two turns.
    EXPECT_EQ((co_await process->nextWritten())["id"]->int64Value(), 4);
    process->end({1, "crashed"});
    const auto lost = co_await failureOf(inFlight);
    EXPECT_EQ(lost.reason(), Reason::processExited);
    EXPECT_EQ(lost.message(), "Codex app-server 在 在途请求 应答前退出了");
    const auto exited = co_await nextOf<Event::Exited>();
    EXPECT_EQ(exited.exit, (CodexProcessExit{1, "crashed"}));
    EXPECT_EQ(exited.restartingIn, 3.0);
    EXPECT_TRUE((co_await client->pendingServerRequests()).empty());
    // Both lists are empty as soon as the server is gone, although t1 and t2 are resumed later.
    // The client has to note which threads were busy before it clears them.
    EXPECT_TRUE((co_await client->runningThreads()).empty());

    co_await clock->waitForSleepers(1);
    clock->advance(3s);
    EXPECT_EQ(std::get<Event::Started>((co_await next()).value).generation, 2);
    auto second = launcher->process(1);
    co_await handshake(*second, 5);  // ids go on across restarts
    EXPECT_EQ((co_await nextOf<Event::Ready>()).generation, 2);
    EXPECT_EQ((co_await nextOf<Event::ResumingAfterRestart>()).threadIds, names("t1 t2"));
    const JSONValue resume1 = co_await second->nextWritten();
    EXPECT_EQ(resume1, JSONValue::parse(R"({"id":6,"method":"thread/resume","params":{"threadId":"t1"}})"));
    // A thread that can't be resumed must not hold up the others: t2 is still asked for after the
    // error for t1.
    second->send(R"({"id":6,"error":{"code":-32000,"message":"gone"}})");
    const JSONValue resume2 = co_await second->nextWritten();
    EXPECT_EQ(resume2, JSONValue::parse(R"({"id":7,"method":"thread/resume","params":{"threadId":"t2"}})"));
    second->send(R"({"id":7,"result":{}})");
  });
}

TEST_F(CodexAppServerTest, AForgottenThreadIsNotResumed) {
  run([&]() -> Awaitable<void> {
    auto process = co_await startReady();
    co_await client->markControlled("t1");
    co_await client->markControlled("t2");
    process->send(R"({"method":"turn/started","params":{"threadId":"t1","turn":{"id":"u"}}})");
    process->send(R"({"method":"turn/started","params":{"threadId":"t2","turn":{"id":"u"}}})");
    (void)co_await nextOf<Event::Notification>();
    (void)co_await nextOf<Event::Notification>();
    process->end({0, std::nullopt});
    (void)co_await nextOf<Event::Exited>();
    // The thread is forgotten after the exit and before the restart, when the busy threads are
    // already settled. Forgetting has to reach that list as well, or t1 would still be resumed.
    co_await client->forgetThread("t1");
    co_await clock->waitForSleepers(1);
    clock->advance(3s);
    (void)co_await nextOf<Event::Started>();
    co_await handshake(*launcher->process(1), 2);
    (void)co_await nextOf<Event::Ready>();
    EXPECT_EQ((co_await nextOf<Event::ResumingAfterRestart>()).threadIds, names("t2"));
    EXPECT_EQ(co_await client->controlledThreads(), names("t2"));
  });
}

TEST_F(CodexAppServerTest, StopFailsRequestsEmitsNothingAndALaterActivationStartsAnew) {
  run([&]() -> Awaitable<void> {
    auto process = co_await startReady();
    auto pending = requestTask("turn/start");
    (void)co_await process->nextWritten();
    co_await client->stop();
    const auto stopped = co_await failureOf(pending);
    EXPECT_EQ(stopped.message(), "Codex app-server 已停止");
    // stop() asks the server to terminate, once, and this server ends on that request, so no grace
    // period has to pass.
    EXPECT_EQ(process->terminations, 1);
    EXPECT_FALSE(co_await client->isRunning());
    const auto refused = co_await failureOf(kit::spawnTask(io.get_executor(), [&] { return client->request("m"); }));
    EXPECT_EQ(refused.message(), "Codex app-server 还没就绪");
    // Stopping is not final: the client can be activated again, and the new server gets the next
    // generation number.
    co_await client->activate();
    // The killed server's end brought no `exited`: the next event is the new start.
    EXPECT_EQ(std::get<Event::Started>((co_await next()).value).generation, 2);
  });
}

// A server that closed its output but does not exit is terminated, then killed, so the
// restart does not wait for it for ever.
TEST_F(CodexAppServerTest, ALingeringServerIsTerminatedThenKilled) {
  run([&]() -> Awaitable<void> {
    auto process = co_await startReady();
    // The server now ignores the request to terminate, so only a kill ends it.
    process->exitsOnTerminate = false;
    process->closeOutput();
    co_await clock->waitForSleepers(1);
    // The server first gets 5 seconds to exit by itself after closing its output, then is
    // terminated, and is killed after 5 more. Waiting for the next sleeper before the checks makes
    // sure that the terminate step has been carried out.
    clock->advance(5s);
    co_await clock->waitForSleepers(1);
    EXPECT_EQ(process->terminations, 1);
    EXPECT_EQ(process->kills, 0);
    clock->advance(5s);
    const auto exited = co_await nextOf<Event::Exited>();
    EXPECT_EQ(exited.exit.status, 9);
    EXPECT_EQ(process->kills, 1);
  });
}

// stop() ends only when the server it stopped has ended, so that an owner shutting down
// leaves nothing waiting on it.
TEST_F(CodexAppServerTest, StopWaitsUntilALingeringServerIsKilled) {
  run([&]() -> Awaitable<void> {
    auto process = co_await startReady();
    process->exitsOnTerminate = false;
    // stop() is spawned because it can't end until the clock has been advanced twice, which this
    // body has to do.
    auto stopping = kit::spawnTask(io.get_executor(), [&] { return client->stop(); });
    co_await clock->waitForSleepers(2);  // the grace, and the bound on the whole reaping
    EXPECT_EQ(process->terminations, 1);
    EXPECT_FALSE(stopping.done());
    clock->advance(5s);
    co_await clock->waitForSleepers(2);
    // stop() terminates at once, without the first wait that a server closing its output gets.
    // After 5 seconds it is terminated again, and after 10 it is killed.
    EXPECT_EQ(process->terminations, 2);
    EXPECT_FALSE(stopping.done());
    clock->advance(5s);
    co_await stopping.wait();
    EXPECT_EQ(process->kills, 1);
    EXPECT_FALSE(co_await client->isRunning());
  });
}

// Nothing the client spawned keeps it alive: dropped while its server still lingers, it is
// freed once that server has been reaped (its launcher, held by nobody else, goes with it).
TEST_F(CodexAppServerTest, ADroppedClientIsFreedOnceItsServerIsReaped) {
  // Declared outside both runs, so that the process can still be watched when the client and the
  // launcher are gone.
  std::shared_ptr<InMemoryCodexProcess> process;
  run([&]() -> Awaitable<void> {
    process = co_await startReady();
    process->exitsOnTerminate = false;
  });
  const std::weak_ptr<InMemoryLauncher> held = launcher;
  // The fixture's own reference has to go first; after that the client and what it started are the
  // only holders, so the weak pointer shows when they let go.
  launcher.reset();
  // The client is destroyed without stop(), while its server is still running. What ends that
  // server must not depend on the client object any more.
  client.reset();
  run([&]() -> Awaitable<void> {
    co_await clock->waitForSleepers(2);  // the reaper waits out the grace
    EXPECT_EQ(process->terminations, 1);
    clock->advance(5s);
    co_await clock->waitForSleepers(2);
    clock->advance(5s);
    co_await process->waitForExit();
    EXPECT_EQ(process->kills, 1);
  });
  io.restart();
  // Handlers that are still queued when the body ends may hold the last references; running them
  // lets the launcher go before the check.
  io.poll();
  EXPECT_TRUE(held.expired()) << "the dropped client outlived its server's end";
}

TEST_F(CodexAppServerTest, AStopDuringExitHandlingEndsWithoutRestart) {
  run([&]() -> Awaitable<void> {
    auto process = co_await startReady();
    process->exitsOnTerminate = false;
    process->closeOutput();
    co_await clock->waitForSleepers(1);  // the exit handling waits for the status
    // stop() returns here although the server has not ended yet: its exit status is supplied one
    // line later. The handling of the exit that was under way goes on by itself.
    co_await client->stop();
    process->exitWith({0, std::nullopt});
    const auto exited = co_await nextOf<Event::Exited>();
    // The exit is still reported, unlike after a stop() of a server that was running normally, but
    // without a delay, which means that no restart follows.
    EXPECT_EQ(exited.restartingIn, std::nullopt);
    EXPECT_EQ(launcher->launches, 1);
  });
}

TEST_F(CodexAppServerTest, ANewSubscriptionEndsThePreviousOne) {
  run([&]() -> Awaitable<void> {
    auto first = co_await client->events();
    auto second = co_await client->events();
    // The older stream ends as soon as there is a second subscription, so a reader waiting on it
    // gets an empty result and doesn't wait for ever.
    EXPECT_FALSE((co_await first->pop()).has_value());
    co_await client->activate();
    EXPECT_TRUE(std::holds_alternative<Event::Started>((co_await second->pop())->value));
  });
}

TEST_F(CodexAppServerTest, UncontrolledThreadsAreEvictedFirst) {
  run([&]() -> Awaitable<void> {
    auto process = co_await startReady();
    process->send(R"({"method":"turn/started","params":{"threadId":"watched","turn":{"id":"u"}}})");
    (void)co_await nextOf<Event::Notification>();
    // Together with "watched" this makes 256 known threads, of which 255 are controlled.
    for (int i = 0; i < 255; ++i) co_await client->markControlled("c" + std::to_string(i));
    co_await client->markControlled("new");
    auto controlled = co_await client->controlledThreads();
    // "new" is the 257th thread. Had a controlled one been dropped for it, 255 would be left here;
    // 256 shows that the loss fell on "watched".
    EXPECT_EQ(controlled.size(), 256u);
    // With every thread controlled, nothing more is evicted.
    co_await client->markControlled("more");
    EXPECT_EQ((co_await client->controlledThreads()).size(), 257u);
  });
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::codex
