// A loopback fake of a model provider's streaming Responses API, for tests that run a real
// agent (Codex) offline: a Beast HTTP server on 127.0.0.1:0 that answers every POST with
// the reply a per-test script gives, as a server-sent-event stream.
//
//   auto server = FakeModelServer::start(io.get_executor(), [](const auto& request, std::size_t n) {
//     return FakeModelServer::textAnswer("Hello");
//   });
//   config: base_url = server->baseURL()   // "http://127.0.0.1:PORT/v1"
//
// Requests are recorded (thread-safe) so tests can look at what the agent sent. A reply
// may hold its stream open after its events (`hold`) until release() or stop(): that is
// the "slow stream" a test kills an agent in.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/json_value.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::testing {

class FakeModelServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string body;
    // The body as JSON (null when it is not JSON).
    kit::JSONValue json() const;
  };

  struct Reply {
    int status = 200;
    std::string contentType = "text/event-stream";
    // For 200: the stream, already framed as SSE blocks; otherwise the body.
    std::vector<std::string> events;
    std::string body;
    // Keep the stream open after the events until release() or stop().
    bool hold = false;
    // Written when a held stream is released; empty: the Responses API's completion.
    std::vector<std::string> afterHold;
  };

  // Called for every request (on the server's strand) with its index from 0.
  using Script = std::function<Reply(const Request& request, std::size_t index)>;

  struct Options {
    std::uint16_t port = 0;       // 0: a free port
    bool recordsRequests = true;  // off for a long-running stand-in that nobody asks
  };

  static std::shared_ptr<FakeModelServer> start(const kit::Executor& executor, Script script);
  // Throws boost::system::system_error when the port cannot be bound.
  static std::shared_ptr<FakeModelServer> start(const kit::Executor& executor, Script script, Options options);
  ~FakeModelServer();

  unsigned short port() const;
  std::string baseURL() const;  // "http://127.0.0.1:PORT/v1"
  std::vector<Request> requests() const;
  // Lets every stream held now finish (they end with response.completed when the reply says
  // so); a stream held after it waits for the next release().
  void release();
  void stop();

  // ---- reply builders (the Responses API's stream events) ----

  // "event: <type>\ndata: <json with type>\n\n"
  static std::string sse(std::string_view type, kit::JSONValue data);
  static std::string created(std::string_view responseId = "resp_1");
  static std::string completed(std::string_view responseId = "resp_1");
  // An assistant message streamed as one delta.
  static std::vector<std::string> message(std::string_view itemId, std::string_view text);
  static Reply textAnswer(std::string_view text);
  // A function call of a tool (arguments as JSON text).
  static Reply functionCall(std::string_view callId, std::string_view name, std::string_view arguments);
  // A free-form ("custom") tool call, as apply_patch is offered to current models.
  static Reply customToolCall(std::string_view callId, std::string_view name, std::string_view input);
  // The account's usage limit is reached: HTTP 429 with the provider's error body.
  static Reply usageLimit();
  // A message started and partly streamed, then held open.
  static Reply slowAnswer(std::string_view firstDelta);

  struct State;

 private:
  explicit FakeModelServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace mobrel::testing
