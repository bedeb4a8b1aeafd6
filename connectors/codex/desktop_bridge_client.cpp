/*
 * Makes a link to the desktop bridge look like a child process: lines written to the handle become
 * HTTP exchanges, polled messages come back as output chunks, and the end of the link becomes an
 * exit status. The handle is thin; the link's state sits in one shared RemoteState whose
 * coroutines run on its strand. The first written message triggers "/connect", later ones wait for
 * that same handshake, and polling starts once "initialized" is written. Every end of the link
 * goes through close(), which cancels what is running and releases those waiting for output or for
 * the exit.
 */
#include "connectors/codex/desktop_bridge_client.hpp"

#include "MobrelConnectorKit/runtime/async_event.hpp"
#include "MobrelConnectorKit/runtime/async_queue.hpp"
#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "connectors/codex/desktop_bridge_http.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <limits>
#include <map>

namespace mobrel::connectors::codex {

namespace asio = boost::asio;
using kit::Awaitable;
using kit::JSONValue;

CodexBridgeError CodexBridgeError::rejected(int status) {
  return CodexBridgeError(Kind::rejected, status, "the Codex desktop bridge refused the request (HTTP " + std::to_string(status) + ")");
}
CodexBridgeError CodexBridgeError::closed() { return CodexBridgeError(Kind::closed, 0, "the Codex desktop bridge link is closed"); }
CodexBridgeError CodexBridgeError::invalidMessage() {
  return CodexBridgeError(Kind::invalidMessage, 0, "invalid message on the Codex desktop bridge link");
}

namespace {

// "/poll" sends this body as it is; sendBody adds the message for "/send".
JSONValue sessionBody(const std::string& session) { return JSONValue::object({{"session", session}}); }
JSONValue sendBody(const std::string& session, JSONValue message) {
  JSONValue body = sessionBody(session);
  body.set("message", std::move(message));
  return body;
}
// The answer carries the id of the caller's own request, since the cached result belongs to a
// handshake the caller took no part in: a request with id 7 gets {"id":7,"result":...}.
JSONValue initializeAnswer(const JSONValue& id, const JSONValue& result) {
  return JSONValue::object({{"id", id}, {"result", result}});
}

// Both parts come from one "/connect" reply: the session goes into every later body, the
// initialize result answers the caller's own "initialize".
struct Handshake {
  std::string session;
  JSONValue initialize;
};

// One link; an actor on `strand`.
struct RemoteState : std::enable_shared_from_this<RemoteState> {
  RemoteState(const kit::Executor& executor, CodexBridgeDescriptor descriptor)
      : strand(kit::makeStrand(executor)), descriptor(std::move(descriptor)) {}

  kit::Strand strand;
  CodexBridgeDescriptor descriptor;
  // The capacity is the largest size_t, so a message is not turned away for lack of room however
  // slowly the output is read.
  kit::AsyncQueue<std::string> output{std::numeric_limits<std::size_t>::max()};
  // Stays set after the exchange has ended, which is how later callers share its result or its
  // error.
  std::optional<kit::SpawnedTask<Handshake>> connecting;
  std::optional<Handshake> handshake;
  std::optional<kit::SpawnedTask<void>> polling;
  // Keyed by a running number so that close() can cancel each one and post() can erase exactly its
  // own.
  std::map<std::uint64_t, kit::SpawnedTask<BridgeHTTPReply>> exchanges;  // running now
  std::uint64_t nextExchange = 0;
  bool closed = false;
  kit::AsyncEvent exited;
  CodexProcessExit exit;  // written once before `exited` is set

  // ---- on `strand` ----

  Awaitable<JSONValue> post(std::string path, JSONValue body) {
    if (closed) throw CodexBridgeError::closed();
    // decode() accepts a port of any size and only load() checks the range, so it is tested again
    // before the cast, which would wrap: 65536 would become 0.
    if (descriptor.port < 1 || descriptor.port > 65535) throw CodexBridgeError::invalidMessage();
    BridgeHTTPRequest request{.port = static_cast<std::uint16_t>(descriptor.port),
                                                                    .path = std::move(path),
                                                                    .authorization = "Bearer " + descriptor.token,
                                                                    .body = body.jsonText(),
                                                                    .timeout = CodexBridgeProcessLauncher::kExchangeTimeout};
    // Each exchange is a task of its own, so that closing the link can cut it short (a "/send"
    // runs in its writer's call, not in a task the link owns).
    auto exchange = kit::spawnTask(strand, [request = std::move(request)]() mutable {
      return postToBridge(std::move(request));
    });
    // The entry is made before the first suspension, so a close() that runs during the wait finds
    // the exchange and cancels it.
    const std::uint64_t id = nextExchange++;
    exchanges.emplace(id, exchange);
    std::optional<BridgeHTTPReply> answered;
    std::exception_ptr failure;
    try {
      answered = co_await exchange.wait();
    } catch (...) {
      // The error is kept rather than left to fly, so that the erase below runs after a failure as
      // well.
      failure = std::current_exception();
    }
    exchanges.erase(id);
    if (failure) std::rethrow_exception(failure);
    BridgeHTTPReply reply = std::move(*answered);
    // Anything but 200 is an error to the caller: a 409 for a replaced session arrives as
    // rejected(409). A 200 whose body is not JSON throws from the parse.
    if (reply.status != 200) throw CodexBridgeError::rejected(reply.status);
    co_return JSONValue::parse(reply.body);
  }

  // Static with an owning parameter: the coroutine frame itself keeps the state alive while the
  // task runs, even when the handle is gone.
  static Awaitable<Handshake> exchangeConnect(std::shared_ptr<RemoteState> self) {
    JSONValue reply = co_await self->post("/connect", JSONValue::object());
    const JSONValue* session = reply["session"];
    const JSONValue* initialize = reply["initialize"];
    // The session must be a string; the initialize value need only be present, as it is passed on
    // unread.
    if (session == nullptr || session->stringValue() == nullptr || initialize == nullptr) {
      throw CodexBridgeError::invalidMessage();
    }
    co_return Handshake{*session->stringValue(), *initialize};
  }

  Awaitable<Handshake> connect() {
    if (handshake) co_return *handshake;
    // Two writes that arrive before the handshake share one task. A second "/connect" would open a
    // new session on the bridge and make the first one stale.
    if (!connecting) {
      auto self = shared_from_this();
      connecting = kit::spawnTask(strand, [self] { return exchangeConnect(self); });
    }
    // Every caller waits for the one exchange; a failed one fails every later connect too.
    auto task = *connecting;
    Handshake result = co_await task.wait();
    handshake = result;
    co_return result;
  }

  void emit(const JSONValue& value) {
    if (closed) return;
    try {
      // The newline restores the line framing that readers of a process's output rely on. A value
      // that cannot be encoded is dropped and the link goes on.
      output.tryPush(value.jsonText() + "\n");
    } catch (const std::exception&) {
    }
  }

  // Takes the handshake before looking at the method, so the first message of any kind opens the
  // session and a failed connect reaches its writer as an exception.
  Awaitable<void> write(JSONValue message) {
    if (closed) throw CodexBridgeError::closed();
    Handshake link = co_await connect();
    const JSONValue* method = message["method"];
    const std::string* name = method ? method->stringValue() : nullptr;
    if (name && *name == "initialize") {
      const JSONValue* id = message["id"];
      if (id == nullptr) throw CodexBridgeError::invalidMessage();
      JSONValue answer = initializeAnswer(*id, link.initialize);
      emit(answer);
      co_return;
    }
    if (name && *name == "initialized") {
      // A repeated "initialized" starts no second loop. `closed` is tested again because connect()
      // may have suspended, and the link may have ended meanwhile.
      if (!polling && !closed) {
        auto self = shared_from_this();
        polling = kit::spawnTask(strand, [self] { return pollLoop(self); });
      }
      co_return;
    }
    JSONValue body = sendBody(link.session, std::move(message));
    // Waits for the bridge's answer, so a refused message throws to the writer; by itself it does
    // not close the link.
    co_await post("/send", std::move(body));
  }

  static Awaitable<void> pollLoop(std::shared_ptr<RemoteState> self) {
    std::optional<Handshake> link;
    try {
      link = co_await self->connect();
    } catch (const std::exception&) {
    }
    if (!link) {
      self->close(-1);
      co_return;
    }
    while (!self->closed) {
      std::optional<JSONValue> reply;
      try {
        JSONValue body = sessionBody(link->session);
        reply = co_await self->post("/poll", std::move(body));
      } catch (const std::exception&) {
      }
      // An empty array is a normal answer, from a held poll that ran out, and leads to the next
      // poll. No reply, or one that is not an array, ends the link.
      if (!reply || reply->arrayValue() == nullptr) {
        self->close(-1);
        co_return;
      }
      for (const JSONValue& message : *reply->arrayValue()) self->emit(message);
    }
  }

  // The first status wins: after terminate() has closed with 0, the poll it cancels fails and
  // calls close(-1), which returns at once. `closed` is set before the cancels, so work they wake
  // finds the link shut, and `exit` is written before the event that lets waiters read it.
  void close(std::int32_t status) {
    if (closed) return;
    closed = true;
    if (polling) polling->cancel();
    if (connecting) connecting->cancel();
    for (const auto& [id, exchange] : exchanges) exchange.cancel();
    output.finish();
    exit = CodexProcessExit{.status = status, .reason = std::nullopt};
    exited.set();
  }
};

class CodexBridgeProcessHandle final : public CodexProcessHandle {
 public:
  explicit CodexBridgeProcessHandle(std::shared_ptr<RemoteState> state) : state_(std::move(state)) {}

  Awaitable<std::optional<std::string>> nextChunk() override {
    auto state = state_;
    co_return co_await state->output.pop();
  }

  Awaitable<void> writeStdin(std::string bytes) override {
    auto state = state_;
    std::vector<JSONValue> messages;
    std::string_view rest(bytes);
    // Cuts the bytes at newlines and skips empty pieces; an unterminated last piece counts as a
    // line, so "a\n\nb" yields "a" and "b". Each message is awaited before the next is parsed,
    // which keeps their order; when one throws, those before it are already sent and the rest are
    // not.
    while (!rest.empty()) {
      const std::size_t newline = rest.find('\n');
      const std::string_view piece = rest.substr(0, newline);
      rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
      if (piece.empty()) continue;
      JSONValue message = JSONValue::parse(piece);
      auto body = [state, message = std::move(message)]() mutable -> Awaitable<void> {
        co_await state->write(std::move(message));
      };
      co_await kit::onStrand(state->strand, std::move(body));
    }
  }

  void terminate() noexcept override {
    try {
      // Only posts the close, so the link may still be open on return. The lambda owns the state,
      // so the handle may be destroyed before it runs.
      asio::post(state_->strand, [state = state_] { state->close(0); });
    } catch (...) {
    }
  }

  Awaitable<CodexProcessExit> waitForExit() override {
    auto state = state_;
    // The local copy keeps the state alive if the handle goes away during the wait.
    co_await state->exited.wait();
    co_return state->exit;
  }

 private:
  std::shared_ptr<RemoteState> state_;
};

}  // namespace

std::shared_ptr<CodexProcessHandle> CodexBridgeProcessLauncher::launch(const kit::Executor& executor) {
  return std::make_shared<CodexBridgeProcessHandle>(std::make_shared<RemoteState>(executor, descriptor));
}

}  // namespace mobrel::connectors::codex
