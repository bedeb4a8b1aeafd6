// A loopback stand-in for the DeepSeek Harness web host: HTTP POSTs under /api/ and the
// stream multiplexer WebSocket at /api/remote.mux, on 127.0.0.1:0.
//
// Every request and upgrade must carry the host's login cookie: the name "dsh-auth-" with the
// base64url SHA-256 of "127.0.0.1:<port>", a "v1.<payload>.<signature>" value whose HMAC-SHA256
// under the host's key matches, an authority naming this port, and an issue time not in the
// future and an expiry not passed (on the host's clock). Anything else is answered 401 and
// counted, so a cookie fault fails the test that caused it.
//
// Calls are answered by a per-test script (on the server's strand). The multiplexer records
// every frame it receives; tests send frames to the current link and drop it at will.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/json_value.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::testing {

class FakeDshWebHost {
 public:
  using Key = std::array<unsigned char, 32>;

  struct Call {
    std::string method;      // the path after /api/
    kit::JSONValue envelope;  // the whole body
    kit::JSONValue args;      // payload.args
  };
  struct Reply {
    int status = 200;
    std::string body;
    static Reply ok(kit::JSONValue value);
    static Reply okWithoutValue();
    static Reply error(std::optional<std::string> code, std::optional<std::string> message);
    static Reply http(int status, std::string body = "");
    static Reply raw(std::string body);
  };
  using Script = std::function<Reply(const Call&, std::size_t index)>;

  struct Options {
    Key key{};
    std::function<std::chrono::system_clock::time_point()> now;  // default: the real clock
    // Upgrades of the multiplexer answered with this status (the next N of them).
    int refuseUpgradeStatus = 401;
    int refuseUpgrades = 0;
    // Delay before answering an upgrade, after its cookie is on record (to overlap connects).
    std::chrono::milliseconds upgradeDelay{0};
  };

  static std::shared_ptr<FakeDshWebHost> start(const kit::Executor& executor, Options options, Script script);
  ~FakeDshWebHost();

  unsigned short port() const;
  std::string authority() const;  // "127.0.0.1:<port>"
  std::vector<Call> calls() const;
  std::size_t refusedLogins() const;  // requests or upgrades whose cookie failed a check
  std::vector<std::string> cookies() const;  // every Cookie header seen, in order
  std::size_t upgrades() const;  // multiplexer links opened
  std::size_t openLinks() const;

  // Multiplexer frames received on any link, in order (parsed).
  std::vector<kit::JSONValue> muxFrames() const;
  // Sends one text frame on the newest open link; false when there is none.
  bool sendMux(std::string text);
  bool sendItem(std::string_view streamId, kit::JSONValue value);
  // Closes every open multiplexer link abruptly (no close frame).
  void dropLinks();
  void stop();

  // The checks the host makes on one Cookie header at `now`; empty when it passes.
  static std::string cookieFault(std::string_view header, const Key& key, std::string_view authority,
                                 std::chrono::system_clock::time_point now);

  struct State;

 private:
  explicit FakeDshWebHost(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace mobrel::testing
