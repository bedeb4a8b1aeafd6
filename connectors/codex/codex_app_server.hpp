// The JSON-RPC client of one Codex app-server: launching it (through a CodexProcessLauncher:
// a local child or the desktop bridge link), the initialize handshake, restarts after an
// exit with "thread/resume" for the threads that were busy, requests with time-outs, the
// app-server's own requests (approvals, questions) until they are answered, and one event
// stream for the Codex connector.
//
// An actor: every operation runs on the client's strand, one at a time, and resumes the
// caller on the caller's own executor. Errors are CodexAppServerError. Delays (restart,
// request time-outs, exit grace) run on the injected clock.
//
// Soundness beyond the bare protocol:
// - A server request pushed out by the 65th pending one is answered with an error
//   (kEvictedRequestCode), so the turn that waits for it does not hang.
// - When a server's output has ended but it does not exit, it is terminated after
//   `exitGrace` seconds and killed after as many more, so a restart never waits for ever;
//   after a stop, the old server is reaped the same way.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/async_queue.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "connectors/codex/codex_app_server_event.hpp"
#include "connectors/codex/codex_process.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::connectors::codex {

class CodexAppServer {
 public:
  struct Configuration {
    std::string clientName = "Mobrel";
    std::string clientVersion = "0";
    double requestTimeout = 60;  // seconds, for every request that brings none of its own
    double restartDelay = 3;     // seconds between an exit (or failed launch) and the next launch
    std::int64_t maxLineBytes = 16777216;  // largest unterminated output remainder kept
    double exitGrace = 5;        // seconds an ended output waits for the exit before terminate/kill
  };

  // The stream of events: the newest 512 undelivered events are kept. A new subscription
  // finishes the previous stream; dropping the stream ends the subscription.
  using EventStream = std::shared_ptr<kit::AsyncQueue<CodexAppServerEvent>>;
  static constexpr std::size_t kEventBuffer = 512;

  static constexpr std::size_t kMaxPendingServerRequests = 64;
  static constexpr std::size_t kMaxThreads = 256;
  static constexpr std::size_t kMaxCachedItems = 128;
  // The JSON-RPC error sent for a server request pushed out of the pending table.
  static constexpr std::int64_t kEvictedRequestCode = -32000;

  CodexAppServer(const kit::Executor& executor, std::shared_ptr<CodexProcessLauncher> launcher,
                 Configuration configuration, std::shared_ptr<kit::Clock> clock);
  // Stops the server (asynchronously) when the client goes away.
  ~CodexAppServer();
  CodexAppServer(const CodexAppServer&) = delete;
  CodexAppServer& operator=(const CodexAppServer&) = delete;

  kit::Awaitable<EventStream> events();
  // Launches the server unless already active.
  kit::Awaitable<void> activate();
  // Deactivates, terminates the server and fails everything outstanding; emits nothing.
  // Completes once the server has ended and been reaped (one that lingers is killed after
  // twice `exitGrace`), so nothing of the client is left waiting on it.
  kit::Awaitable<void> stop();
  kit::Awaitable<bool> isRunning();
  // The number of the latest launch attempt (0 before the first).
  kit::Awaitable<std::int64_t> generation();

  // Waits for the handshake of a starting server; fails at once when none runs.
  kit::Awaitable<void> notify(std::string method, std::optional<JSONValue> params = std::nullopt);
  kit::Awaitable<JSONValue> request(std::string method, std::optional<JSONValue> params = std::nullopt,
                                    std::optional<double> timeout = std::nullopt);

  // A server request is known under its key: the JSON-RPC id ("#12", "$abc"), a colon, and a
  // tag of this client and the server generation that sent it ("#12:5f3a9c1e-2"), so a key
  // never names a request of another server process, nor of another agent run. The key is
  // what the phone names the request by (opaque to it).
  //
  // Answers the pending server request known under `key`. The request leaves the table when
  // the answer is written: a second answer to it fails with Reason::unknownRequest. A failed
  // write leaves it pending.
  kit::Awaitable<void> respond(std::string key, JSONValue result);
  kit::Awaitable<void> respondWithError(std::string key, std::int64_t code, std::string message);

  kit::Awaitable<std::vector<CodexServerRequest>> pendingServerRequests();
  kit::Awaitable<std::optional<CodexServerRequest>> serverRequest(std::string key);
  // Removes and returns the pending requests of a thread (and turn, when given).
  kit::Awaitable<std::vector<CodexServerRequest>> serverRequestsMatching(std::string threadId,
                                                                         std::optional<std::string> turnId);
  kit::Awaitable<void> takeServerRequest(std::string key);

  kit::Awaitable<void> markControlled(std::string threadId);
  kit::Awaitable<void> forgetThread(std::string threadId);
  kit::Awaitable<std::vector<std::string>> controlledThreads();
  kit::Awaitable<std::vector<std::string>> runningThreads();

  // "#12" or "$abc" for a JSON-RPC id (an integral number or a text); nullopt otherwise.
  static std::optional<std::string> requestIdDescription(const JSONValue& id);
  // The JSON-RPC part of a key ("#12" of "#12:5f3a9c1e-2").
  static std::string_view requestIdOfKey(std::string_view key) noexcept;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace mobrel::connectors::codex
