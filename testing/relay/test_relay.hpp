// A loopback stand-in for the relay server, for tests: Boost.Beast on 127.0.0.1 with a free
// port, plain or TLS (certificates made at test time). It speaks what this computer expects
// of the relay:
//
// - REST: register, invite, devices, remove a phone, revoke, phone uploads, artifact
//   uploads, and the phone's calls (claim, add an agent, snapshot, post a command). Every
//   answer carries "X-Protocol-Version" (the announced version, settable). A pairing or
//   invitation code claims for Options::codeLifetime (10 minutes), and only while it is its
//   agent's newest.
// - The agent WebSocket at <base>/agent/ws: 401 for a wrong token or a revoked pair, 409
//   while the pairing code is unclaimed, 412 for an agent protocol older than 3.0; after the
//   upgrade it waits for `ready`, answers `hello` (pair id, and the key envelope the phone
//   left at the claim), delivers the commands not yet acknowledged, takes `event` and `ack`
//   frames. A second link of the same agent replaces the first (close code 4000); a revoked
//   pair closes its link with 4001.
// - The phone WebSocket at <base>/client/ws (the pair's bearer token and "X-Pair-Id"): a
//   `snapshot` client frame with the sealed snapshot the relay keeps (when it has one), then
//   every event the agent sent, forwarded as the agent's own `event` frame with one extra
//   member, "index" (1, 2, ... per agent). "?after=N" replays the events after index N that
//   the relay still holds (the newest 4096, and no more than Options::eventLogBytes of them),
//   so a phone that lost its link misses nothing.
//   The stand-in's own way of handing events to a phone; phones send nothing on it.
// - Previews: POST agent/previews (201 with a preview id and an expiry), DELETE
//   agent/previews/<id>, the agent's tunnel WebSocket agent/previews/<id>/tunnel and a phone's
//   link client/previews/<id>/tunnel; binary tunnel frames pass through unchanged both ways
//   (test_relay_previews.cpp).
// - Faults on demand, one plan per coming upgrade: refuse with a status, drop before
//   answering, drop right after the upgrade, drop after N frames, withhold the hello; REST
//   answers with a given status for the next N requests; and an outage (goDown/comeBack):
//   every link ends and every new connection is closed unanswered until it comes back, with
//   its state (agents, pairs, unacknowledged commands, events) kept.
//
// It records every byte it relays (request lines, headers and bodies, reply bodies, every
// frame both ways), so a test can check that only routing fields cross it in the clear. Left
// uninspected (Options::inspectable false, as mobrel-test-relay runs) it keeps none of that in
// memory, so what it holds stays bounded however much it relays.
//
// TestPhone is the phone's half: it holds the pair key (which the relay never sees), seals
// commands and opens events with PairSealer.
//
// Direct operations are synchronous and safe from any thread; awaitables resume on the
// caller's executor and are the caller's to bound (kTestTimeout).
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelProtocol/Sealing/pair_key.hpp"
#include "MobrelProtocol/Sealing/x25519.hpp"
#include "MobrelProtocol/command.hpp"
#include "MobrelProtocol/event.hpp"
#include "MobrelProtocol/pair_sealer.hpp"
#include "MobrelProtocol/relay_bodies.hpp"
#include "MobrelProtocol/sealed_records.hpp"
#include "testing/test_certificates.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mobrel::testing {

class TestRelay {
 public:
  struct Options {
    std::optional<TestCertificates> tls;
    std::string basePath;                                // "" or "/base"
    std::optional<std::string> protocolVersion = "3.9";  // announced on every answer
    std::size_t artifactLimit = std::size_t{10} << 20;  // of plaintext: a sealed blob may be 29 bytes more
    std::uint16_t port = 0;  // 0: a free port
    // Where agents, pairs, codes, the port and the commands not yet acknowledged are kept
    // (0600) across runs of a relay process: read when the relay starts (its port is used
    // again), written atomically after each change. The events kept for phones (and the
    // snapshot folded from them) go to a journal beside it, "<stateFile>.events", one line
    // appended per event, so that a relay killed at any moment comes back with what it had
    // taken in (a line cut short by the kill is dropped on reading). The agents' artifacts and
    // the phones' uploads are kept as files in "<stateFile>.blobs".
    std::optional<std::filesystem::path> stateFile;
    // Every piece of traffic is also appended to this file (0600) as it crosses, so that the
    // record of a relay process outlives the process (see readRecord).
    std::optional<std::filesystem::path> recordFile;
    // A test looks at it: every request and every piece of traffic is kept in memory for
    // requests() and traffic(), and upgrades, readies, events and acknowledgements are queued
    // for the next...() calls. Off, none of that is kept (the record file still is written):
    // a relay process nobody inspects would otherwise grow with every byte it relays.
    bool inspectable = true;
    // The events kept per agent for phones that come back (the newest 4096) are bounded by
    // their size as well, the oldest dropped first: an agent's command results can hold a
    // snapshot of hundreds of tasks each. The newest event is kept whatever its size.
    std::size_t eventLogBytes = std::size_t{16} << 20;
    // How long a pairing or invitation code can be claimed, as the real relay's codes do: a
    // link someone gave up (a pairing stopped at its prompt) is not claimable for long. A new
    // code for an agent replaces (drops) the agent's earlier ones.
    std::chrono::seconds codeLifetime = std::chrono::minutes(10);
    // The relay's wall clock (code expiry); the system's unless a test moves it.
    std::function<std::chrono::system_clock::time_point()> clock;
  };

  // What happens to one coming WebSocket upgrade.
  struct LinkPlan {
    enum class Fault { none, refuse, dropBeforeAnswer, dropAfterUpgrade, dropAfterFrames, withholdHello };
    Fault fault = Fault::none;
    int status = 503;  // refuse
    int frames = 0;    // dropAfterFrames: frames received from the agent before the drop

    static LinkPlan normal() { return {}; }
    static LinkPlan refuse(int status) { return {Fault::refuse, status, 0}; }
    static LinkPlan dropBeforeAnswer() { return {Fault::dropBeforeAnswer, 0, 0}; }
    static LinkPlan dropAfterUpgrade() { return {Fault::dropAfterUpgrade, 0, 0}; }
    static LinkPlan dropAfterFrames(int frames) { return {Fault::dropAfterFrames, 0, frames}; }
    static LinkPlan withholdHello() { return {Fault::withholdHello, 0, 0}; }
  };

  struct Registration {
    std::string agentId;
    std::string agentToken;
    std::string code;
  };

  struct Claim {
    std::string pairId;
    std::string clientToken;
  };

  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    bool upgrade = false;
  };

  // One piece of traffic as it crossed the relay.
  struct Traffic {
    enum class Direction { toRelay, fromRelay };
    Direction direction;
    std::string bytes;
  };

  // How one upgrade attempt was answered: 101, a refusal status, or 0 for a drop.
  struct Upgrade {
    std::string agentId;
    int status = 0;
  };

  // Serves plain connections, or TLS ones with options.tls. This constructor is built with the
  // TLS serving (test_relay_tls.cpp), which only the tests' support links.
  TestRelay(kit::Executor executor, Options options);
  // Plain connections only, without the TLS serving: the relay process (mobrel-test-relay) is
  // made so, and links none of it. Throws std::invalid_argument when options.tls is set.
  struct PlainOnly {};
  TestRelay(kit::Executor executor, Options options, PlainOnly);
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port><base>" or "https://localhost:<port><base>".
  std::string baseURL() const;
  void stop();

  // ---- state, directly ----
  Registration registerAgent();
  // Claims a code as a phone would (the envelope is stored for the agent's hello); nullopt
  // for an unknown code.
  // `sealedName` is the phone's display name as the phone seals it (optional).
  std::optional<Claim> claim(const std::string& code, std::optional<protocol::KeyEnvelope> keyEnvelope,
                             std::optional<protocol::Sealed> sealedName = std::nullopt);
  void putUpload(const std::string& agentId, const std::string& uploadId, std::string sealedBytes);
  std::optional<std::string> artifact(const std::string& agentId, const std::string& artifactId) const;
  void addDevice(const std::string& agentId, protocol::AgentDevicesResponse::Device device);
  void revoke(const std::string& agentId);
  bool isRevoked(const std::string& agentId) const;
  std::vector<std::string> clientIds(const std::string& agentId) const;
  // Queues a command for the agent (kept until acknowledged) and sends it when a link is up.
  // Returns whether it went out now.
  bool deliverCommand(const protocol::SealedCommand& command);
  // Commands delivered and not yet acknowledged.
  std::size_t unacknowledged(const std::string& agentId) const;
  // Closes the agent's current link with a close frame; false when none is up.
  bool closeLink(const std::string& agentId, int code, std::string reason = {});
  // Ends the agent's current link without a close frame.
  bool dropLink(const std::string& agentId);
  bool linkUp(const std::string& agentId) const;
  // Sends the hello that a `withholdHello` plan kept back.
  void releaseHello(const std::string& agentId);
  // Sends any text on the agent's link (a stray frame, a late hello).
  bool sendRaw(const std::string& agentId, std::string text);

  // ---- previews ----
  std::vector<std::string> previewIds(const std::string& agentId) const;
  // nullopt for an unknown preview or one created without a title.
  std::optional<std::string> previewTitle(const std::string& previewId) const;
  bool previewTunnelUp(const std::string& previewId) const;
  // Tunnels accepted for the preview so far (0 for an unknown one).
  std::size_t previewTunnelCount(const std::string& previewId) const;
  // Closes the preview's current tunnel with a close frame; false when none is up.
  bool closePreviewTunnel(const std::string& previewId, int code, std::string reason = {});
  // The expiry that coming previews get (default far in the future).
  void setPreviewExpiry(std::string expiresAt);
  // The coming tunnel upgrades are refused with these statuses, one each.
  void refusePreviewTunnels(std::vector<int> statuses);

  // ---- faults ----
  void planLinks(std::vector<LinkPlan> plans);
  void setProtocolVersion(std::optional<std::string> version);
  // The next `count` REST requests (only those to `path`, such as "/agent/invite", when given)
  // are answered with `status`.
  void failRequests(int status, int count, std::string path = {});
  // The outage: ends every agent and phone link now and closes each new connection at once.
  void goDown();
  // Goes down the moment the agent acknowledges this command (before it can answer it).
  void goDownAfterAck(std::string commandId);
  void comeBack();
  bool isDown() const;
  // Phone links open for the agent's pair.
  std::size_t phoneLinkCount(const std::string& agentId) const;

  // ---- what crossed ----
  std::vector<Request> requests() const;
  std::vector<Traffic> traffic() const;
  // The traffic a relay wrote to its record file, oldest first; a last entry cut short (the
  // process was killed while writing it) is left out. Empty when there is no such file.
  static std::vector<Traffic> readRecord(const std::filesystem::path& recordFile);
  std::size_t upgradeCount() const;
  kit::Awaitable<Upgrade> nextUpgrade();
  kit::Awaitable<std::string> nextReady();
  kit::Awaitable<protocol::SealedEvent> nextEvent();
  kit::Awaitable<std::vector<std::string>> nextAck();
  // Events received and not yet taken with nextEvent.
  std::size_t queuedEvents() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

class TestPhone {
 public:
  // What a phone that reads a new-pair offer makes: a fresh pair key and that key wrapped for
  // the agent's offer key (the envelope it leaves with its claim).
  struct KeyOffer {
    protocol::PairKey key;
    protocol::KeyEnvelope envelope;
  };
  static KeyOffer makeKeyOffer(const std::string& agentId, const protocol::X25519PublicKey& agentOffer);

  // Makes a pair key, wraps it for the agent's offer key and claims `code` with it.
  // Throws std::runtime_error for an unknown code.
  static TestPhone claim(TestRelay& relay, const std::string& code, const std::string& agentId,
                         const protocol::X25519PublicKey& agentOffer);
  // A phone that already holds the key (no envelope is left).
  TestPhone(TestRelay& relay, std::string agentId, protocol::PairKey key, TestRelay::Claim claim);

  const protocol::PairKey& key() const noexcept { return key_; }
  const TestRelay::Claim& pairing() const noexcept { return claim_; }
  const protocol::PairSealer& sealer() const noexcept { return sealer_; }

  protocol::SealedCommand seal(const protocol::Command& command) const;
  // Seals and hands the command to the relay; whether it went out at once.
  bool send(const protocol::Command& command);
  // The next event the agent sent, opened.
  kit::Awaitable<protocol::Event> nextEvent();

 private:
  TestRelay* relay_;
  std::string agentId_;
  protocol::PairKey key_;
  TestRelay::Claim claim_;
  protocol::PairSealer sealer_;
};

}  // namespace mobrel::testing
