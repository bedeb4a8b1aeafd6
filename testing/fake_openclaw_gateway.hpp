// A scripted OpenClaw Gateway for tests and the benchmark: a real WebSocket server on
// 127.0.0.1 (TestWebSocketServer) speaking the gateway's frames. For every connection it sends
// the "connect.challenge" event (or not, or twice), answers "connect" with hello-ok (or the
// scripted refusal, or never), and answers every other request from its handler table
// (default: ok with an empty object). Events are pushed to the newest connection; a
// connection can be closed with any code. Requests are recorded.
//
// What the real gateway cannot be made to do lives here: late or duplicate challenges,
// integer ids, replies that never come, a drop mid-handshake.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/json_value.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mobrel::testing {

class FakeOpenClawGateway {
 public:
  struct Options {
    int challenges = 1;              // how many "connect.challenge" events before anything else
    bool integerIds = false;         // answer with the request number as an integer id
    // How "connect" is answered: hello-ok, an error frame, a hello of another protocol, no
    // answer, or the socket closed right after the request arrived.
    enum class Connect { hello, refuse, noAnswer, drop } connect = Connect::hello;
    int helloProtocol = 4;
    std::string refuseCode = "INVALID_REQUEST";
    std::string refuseMessage = "unauthorized: gateway token mismatch";
    int refuseCloseCode = 1008;
    std::optional<std::string> expectedToken;  // set: a connect without it is refused
  };

  struct Reply {
    bool ok = true;
    std::optional<kit::JSONValue> payload;
    std::string errorCode;
    std::string errorMessage;
    bool never = false;  // no answer at all
    // Set: the payload's text as it stands, in place of `payload` (what a JSON writer of
    // another kind sends: a lone surrogate, NaN).
    std::optional<std::string> rawPayload;
  };
  using Handler = std::function<Reply(const kit::JSONValue& params)>;

  struct Request {
    std::string method;
    kit::JSONValue params;
    kit::JSONValue frame;
  };

  FakeOpenClawGateway(kit::Executor executor, Options options);
  ~FakeOpenClawGateway();
  FakeOpenClawGateway(const FakeOpenClawGateway&) = delete;
  FakeOpenClawGateway& operator=(const FakeOpenClawGateway&) = delete;

  std::uint16_t port() const;
  void setOptions(Options options);
  void on(std::string method, Handler handler);
  static Reply ok(kit::JSONValue payload) { return Reply{.ok = true, .payload = std::move(payload)}; }
  static Reply fail(std::string code, std::string message) {
    return Reply{.ok = false, .errorCode = std::move(code), .errorMessage = std::move(message)};
  }

  std::vector<Request> requests() const;
  std::size_t count(const std::string& method) const;
  std::size_t connections() const;
  bool connected() const;  // a connection that finished the handshake is open

  // To the newest connection that finished the handshake; false when none is open.
  kit::Awaitable<bool> emit(std::string event, std::optional<kit::JSONValue> payload);
  // Raw text to the newest connection.
  kit::Awaitable<bool> sendRaw(std::string text);
  kit::Awaitable<void> closeCurrent(int code, std::string reason);
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mobrel::testing
