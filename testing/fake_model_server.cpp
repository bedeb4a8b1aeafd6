/*
 * Runs a loopback HTTP server that answers each request with a Reply chosen by the test's script,
 * and builds the response.* event streams for those replies. start() fills a shared State and
 * begins accepting; each connection then runs as a serve() coroutine on one strand, which records
 * the request, calls the script and writes the result. A held reply pauses in the middle of its
 * stream until release() or stop(). Tests may call in from other threads, so the request log and
 * the release event are guarded by a mutex, while the socket list is touched on the strand alone.
 */
#include "testing/fake_model_server.hpp"

#include "MobrelConnectorKit/runtime/async_event.hpp"
#include "testing/loopback_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <mutex>
#include <utility>

namespace mobrel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using kit::JSONValue;

// Owned jointly by the FakeModelServer and by each running serve(), so it can outlive the server
// object while connections wind down. script and port are set before accepting starts and not
// changed afterwards.
struct FakeModelServer::State : std::enable_shared_from_this<State> {
  State(const kit::Executor& executor, Options options)
      : strand(kit::makeStrand(executor)),
        listener(executor, {.port = options.port}),
        recordsRequests(options.recordsRequests) {}

  kit::Strand strand;
  LoopbackListener listener;
  bool recordsRequests;
  Script script;
  unsigned short port = 0;
  // Guards requests, requestCount and released.
  mutable std::mutex mutex;
  std::vector<Request> requests;
  std::size_t requestCount = 0;
  // The streams held now wait on this event; release() sets it and puts a fresh one in its
  // place (under `mutex`), so a stream held after a release waits for the next one.
  kit::AsyncEvent released;
  // Set once by stop() and not replaced, unlike released, so a stream that reaches its hold after
  // the stop does not wait.
  kit::AsyncEvent stopped;
  // Atomic because it is read outside the strand, in the accept callback, and set by whichever
  // thread calls stop().
  std::atomic<bool> stopping{false};
  // Weak, so that the list does not keep a finished connection's socket alive; expired entries
  // stay in the list and are skipped by stop().
  std::vector<std::weak_ptr<tcp::socket>> sockets;  // touched on `strand`

  // Every connection is served on the server's strand.
  void startAccepting() {
    // The listener is a member of this State, so a strong pointer kept in its callback would make
    // the State keep itself alive.
    listener.acceptEach([weak = weak_from_this()](tcp::socket accepted) {
      auto self = weak.lock();
      if (!self || self->stopping) return;
      auto socket = std::make_shared<tcp::socket>(std::move(accepted));
      // The callback may run outside the strand, so the socket is handed over before the list is
      // touched and the coroutine started.
      asio::post(self->strand, [self, socket] {
        self->sockets.push_back(socket);
        asio::co_spawn(self->strand, self->serve(self, socket), asio::detached);
      });
    });
  }

  // The self parameter is not read: its copy in the coroutine frame keeps the State alive across
  // every suspension, as the detached coroutine has no other owner.
  kit::Awaitable<void> serve([[maybe_unused]] std::shared_ptr<State> self, std::shared_ptr<tcp::socket> socket) {
    using namespace asio::experimental::awaitable_operators;
    try {
      // Lives outside the loop because a read may take in bytes of the next request on a
      // kept-alive connection, and those must still be there for the next round.
      beast::flat_buffer buffer;
      for (;;) {
        // A Beast parser handles one message, so each request needs a new one.
        http::request_parser<http::string_body> parser;
        // 64 MiB. Beast's default for a request body is 1 MiB, which a long conversation can pass.
        // A larger body makes the read throw, and the connection closes without a reply.
        parser.body_limit(64 * 1024 * 1024);
        co_await http::async_read(*socket, buffer, parser, asio::use_awaitable);
        const auto& message = parser.get();
        Request request{std::string(message.method_string()), std::string(message.target()), message.body()};
        std::size_t index;
        {
          // The index counts requests over all connections, in the order they were fully read, and
          // goes on counting even when recording is off. The lock ends before the script runs, so
          // a script may call requests() or release() without a deadlock.
          std::lock_guard lock(mutex);
          index = requestCount++;
          if (recordsRequests) requests.push_back(request);
        }
        // Runs on the strand, so a script that blocks holds up every other connection too. A
        // standard exception thrown by it ends this connection without a reply.
        const Reply reply = script ? script(request, index) : Reply{.status = 404, .body = "no script"};
        if (reply.status != 200) {
          // Here body alone is sent; events, hold and contentType have no effect. Content-Length
          // marks the end of the body, which lets the connection serve a further request if the
          // client asked to keep it.
          std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\nContent-Type: application/json\r\n"
                            "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
          co_await asio::async_write(*socket, asio::buffer(out), asio::use_awaitable);
          if (!message.keep_alive()) break;
          continue;
        }
        // There is no Content-Length, as a held stream's end is not known yet: the client knows
        // the body is complete when the connection closes. That is why this path leaves the loop.
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + reply.contentType +
                           "\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
        co_await asio::async_write(*socket, asio::buffer(head), asio::use_awaitable);
        for (const std::string& event : reply.events) {
          co_await asio::async_write(*socket, asio::buffer(event), asio::use_awaitable);
        }
        if (reply.hold) {
          // Held until the test lets it go or the server stops; the agent may also hang up.
          kit::AsyncEvent gate;
          {
            std::lock_guard lock(mutex);
            // Copied under the lock because release() swaps the member. A release() that came
            // before this copy does not count for this stream, which then waits for the next one.
            gate = released;
          }
          // Whichever event comes first ends the wait and cancels the other.
          co_await (gate.wait() || stopped.wait());
          // After stop() the stream is cut off without its ending, so the client sees an
          // unfinished response.
          if (!stopping) {
            const std::vector<std::string> end = reply.afterHold.empty() ? std::vector<std::string>{completed()} : reply.afterHold;
            for (const std::string& event : end) co_await asio::async_write(*socket, asio::buffer(event), asio::use_awaitable);
          }
        }
        break;  // the stream ends with the connection
      }
    } catch (const std::exception&) {
      // The agent hung up, or the server stopped.
    }
    // The overloads that take an error code do not throw if the peer or stop() has already closed
    // the socket.
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
    socket->close(ignored);
  }
};

namespace {

long escapedUnit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// An agent's own JSON may hold a lone surrogate (JavaScript writes it as an escape, and sends
// back a tool input that held one): read as U+FFFD, so that the script still sees the turn.
std::string withoutLoneSurrogates(std::string_view text) {
  // No branch writes more than it reads, so the reserved size is enough.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    const long unit = escapedUnit(text, i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long next = escapedUnit(text, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 12;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      out += "\\ufffd";
      i += 6;
      continue;
    }
    out.append(text.substr(i, 2));
    i += 2;
  }
  return out;
}

}  // namespace

// Deeper than the product reads: a model's tool input may nest past that, and comes back in
// every later request of the conversation.
constexpr std::size_t kRequestDepth = 4096;

// Tries the body as sent and repairs it only if that fails, so a body that parses is not altered.
// If both attempts fail the result is a default JSONValue, not an exception. The recorded body
// keeps the original text in either case.
JSONValue FakeModelServer::Request::json() const {
  try {
    return JSONValue::parse(body, kRequestDepth);
  } catch (...) {
  }
  try {
    return JSONValue::parse(withoutLoneSurrogates(body), kRequestDepth);
  } catch (...) {
    return JSONValue();
  }
}

std::shared_ptr<FakeModelServer> FakeModelServer::start(const kit::Executor& executor, Script script) {
  return start(executor, std::move(script), Options{});
}

std::shared_ptr<FakeModelServer> FakeModelServer::start(const kit::Executor& executor, Script script, Options options) {
  auto state = std::make_shared<State>(executor, options);
  state->script = std::move(script);
  state->port = state->listener.port();
  // Must come last: a connection may be served on another thread at once, and it reads script
  // without a lock.
  state->startAccepting();
  return std::shared_ptr<FakeModelServer>(new FakeModelServer(state));
}

// stop() does nothing the second time, so a test may also call it earlier. Running connections are
// not waited for; they hold the State themselves.
FakeModelServer::~FakeModelServer() { stop(); }

unsigned short FakeModelServer::port() const { return state_->port; }

// Ends in "/v1", unlike messages::baseURL(), whose client adds that part itself.
std::string FakeModelServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(state_->port) + "/v1"; }

std::vector<FakeModelServer::Request> FakeModelServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// Lets go the streams that are held now and has no effect on later ones: if A is held, one call
// ends A, and a stream B held afterwards needs another call. With nothing held, the call is not
// saved up.
void FakeModelServer::release() {
  kit::AsyncEvent held;
  {
    std::lock_guard lock(state_->mutex);
    held = std::exchange(state_->released, kit::AsyncEvent());
  }
  // Set after the lock is given up, so nothing that wakes up can run into the mutex while it is
  // held here.
  held.set();
}

void FakeModelServer::stop() {
  // The flag is raised before the event is set, so a held stream that wakes up already sees it and
  // leaves out its ending.
  if (state_->stopping.exchange(true)) return;
  state_->stopped.set();
  state_->listener.close();
  // Closing happens on the strand, where the list and the sockets are used, and makes a pending
  // read or write fail, which ends serve(). The lambda owns the State because it may run after
  // stop() has returned and the server object is gone.
  asio::post(state_->strand, [state = state_] {
    boost::system::error_code ignored;
    for (auto& weak : state->sockets) {
      if (auto socket = weak.lock()) socket->close(ignored);
    }
  });
}

std::string FakeModelServer::sse(std::string_view type, JSONValue data) {
  data.set("type", JSONValue(type));
  return "event: " + std::string(type) + "\ndata: " + data.jsonText() + "\n\n";
}

std::string FakeModelServer::created(std::string_view responseId) {
  return sse("response.created", JSONValue::object({{"response", JSONValue::object({{"id", responseId}})}}));
}

std::string FakeModelServer::completed(std::string_view responseId) {
  // total_tokens is the sum of the two counts, 10 + 5 = 15, so change the three together.
  auto usage = JSONValue::object({{"input_tokens", 10},
                                  {"input_tokens_details", nullptr},
                                  {"output_tokens", 5},
                                  {"output_tokens_details", nullptr},
                                  {"total_tokens", 15}});
  return sse("response.completed",
             JSONValue::object({{"response", JSONValue::object({{"id", responseId}, {"usage", usage}})}}));
}

// Follows one item through its life: added with no content, the whole text as a single delta, then
// done with the full text. The same itemId links the three events.
std::vector<std::string> FakeModelServer::message(std::string_view itemId, std::string_view text) {
  auto empty = JSONValue::object({{"type", "message"}, {"id", itemId}, {"role", "assistant"}, {"content", JSONValue::array()}});
  auto done = JSONValue::object(
      {{"type", "message"},
       {"id", itemId},
       {"role", "assistant"},
       {"content", JSONValue::array({JSONValue::object({{"type", "output_text"}, {"text", text}, {"annotations", JSONValue::array()}})})}});
  return {
      sse("response.output_item.added", JSONValue::object({{"output_index", 0}, {"item", empty}})),
      sse("response.output_text.delta",
          JSONValue::object({{"item_id", itemId}, {"output_index", 0}, {"content_index", 0}, {"delta", text}})),
      sse("response.output_item.done", JSONValue::object({{"output_index", 0}, {"item", done}})),
  };
}

// Gives five events, one from created(), three from message() and one from completed(), and the
// server writes each separately.
FakeModelServer::Reply FakeModelServer::textAnswer(std::string_view text) {
  Reply reply;
  reply.events.push_back(created());
  for (auto& e : message("msg_1", text)) reply.events.push_back(std::move(e));
  reply.events.push_back(completed());
  return reply;
}

namespace {

// One output item, added and done, between the response's creation and its completion.
FakeModelServer::Reply singleItemReply(const JSONValue& item) {
  FakeModelServer::Reply reply;
  reply.events.push_back(FakeModelServer::created());
  // The added event already carries the complete item, arguments or input included, and no delta
  // events follow it.
  reply.events.push_back(
      FakeModelServer::sse("response.output_item.added", JSONValue::object({{"output_index", 0}, {"item", item}})));
  reply.events.push_back(
      FakeModelServer::sse("response.output_item.done", JSONValue::object({{"output_index", 0}, {"item", item}})));
  reply.events.push_back(FakeModelServer::completed());
  return reply;
}

}  // namespace

// arguments is sent as a string holding JSON text and is not checked here. The item id is the same
// for every call, so callId is what tells two calls in a conversation apart.
FakeModelServer::Reply FakeModelServer::functionCall(std::string_view callId, std::string_view name,
                                                     std::string_view arguments) {
  return singleItemReply(JSONValue::object(
      {{"type", "function_call"}, {"id", "fc_1"}, {"call_id", callId}, {"name", name}, {"arguments", arguments}}));
}

FakeModelServer::Reply FakeModelServer::customToolCall(std::string_view callId, std::string_view name,
                                                       std::string_view input) {
  return singleItemReply(JSONValue::object(
      {{"type", "custom_tool_call"}, {"id", "ctc_1"}, {"call_id", callId}, {"name", name}, {"input", input}}));
}

// The reset time is a duration, 3600 seconds or one hour, whereas messages::usageLimit() takes a
// point in time.
FakeModelServer::Reply FakeModelServer::usageLimit() {
  Reply reply;
  reply.status = 429;
  reply.body = JSONValue::object({{"error", JSONValue::object({{"type", "usage_limit_reached"},
                                                               {"message", "The usage limit has been reached"},
                                                               {"plan_type", "plus"},
                                                               {"resets_in_seconds", 3600}})}})
                   .jsonText();
  return reply;
}

FakeModelServer::Reply FakeModelServer::slowAnswer(std::string_view firstDelta) {
  auto empty = JSONValue::object({{"type", "message"}, {"id", "msg_slow"}, {"role", "assistant"}, {"content", JSONValue::array()}});
  Reply reply;
  reply.events.push_back(created());
  reply.events.push_back(sse("response.output_item.added", JSONValue::object({{"output_index", 0}, {"item", empty}})));
  reply.events.push_back(sse("response.output_text.delta", JSONValue::object({{"item_id", "msg_slow"},
                                                                              {"output_index", 0},
                                                                              {"content_index", 0},
                                                                              {"delta", firstDelta}})));
  // afterHold stays empty, so on release serve() sends completed() alone: the client gets the end
  // of the response without an output_item.done for this message.
  reply.hold = true;
  return reply;
}

}  // namespace mobrel::testing
