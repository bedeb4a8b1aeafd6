// A real WebSocket server for tests: Boost.Beast on 127.0.0.1 with a free port, plain or TLS
// (with certificates made at test time), whose upgrade answer can be shaped: a refusal with
// any status, no answer at all, with or without "X-Protocol-Version", a server that never
// answers pings, one that reads the upgrade request and never answers. Plain (non-upgrade)
// requests get a fixed status, which is how a client's status probe is seen. Every request
// is recorded.
//
// The accepted links come out of nextPeer() as Peer objects that send text or binary
// messages, close with a code and reason, and receive what the client sent. Awaitables
// resume on the caller's executor. All waits are the caller's to bound.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "testing/test_certificates.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mobrel::testing {

class TestWebSocketServer {
 public:
  struct Options {
    std::optional<TestCertificates> tls;
    int upgradeStatus = 101;                             // not 101: refuse the upgrade with it
    std::optional<std::string> protocolVersion = "3.0";  // the upgrade answer's version header
    bool answerPings = true;                             // false: bytes after the upgrade are only counted
    bool dropUpgrades = false;                           // close on an upgrade request, unanswered
    bool holdUpgrades = false;                           // read an upgrade request, never answer it
    int plainStatus = 404;                               // the answer to a plain request
    std::map<std::string, std::string> plainHeaders;     // extra headers of that answer
  };

  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
    bool upgrade = false;
  };

  class Peer {
   public:
    virtual ~Peer() = default;
    virtual kit::Awaitable<void> sendText(std::string text) = 0;
    virtual kit::Awaitable<void> sendBinary(std::string bytes) = 0;
    virtual kit::Awaitable<void> close(int code, std::string reason) = 0;
    // The next message the client sent (only while pings are answered).
    virtual kit::Awaitable<std::string> receive() = 0;
  };

  TestWebSocketServer(kit::Executor executor, Options options);
  ~TestWebSocketServer();
  TestWebSocketServer(const TestWebSocketServer&) = delete;
  TestWebSocketServer& operator=(const TestWebSocketServer&) = delete;

  std::uint16_t port() const;
  // Bytes the clients sent after an upgrade while pings go unanswered (a ping, for one).
  std::size_t unansweredBytes() const;
  std::vector<Request> requests() const;
  kit::Awaitable<std::shared_ptr<Peer>> nextPeer();
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace mobrel::testing
