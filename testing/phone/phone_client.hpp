// The phone's side of the road, for tests and for trying the agent on one machine: claims a
// pairing link at the relay, reads the sealed snapshot, posts sealed commands and opens the
// events the agent sends. It is a stand-in for the phone application, not a part of it.
//
// Sealing is PairSealer's; the relay's REST calls are RelayAPI's phone-side calls; the key
// a new pair starts with is made and wrapped as TestPhone does it; events arrive on the
// loopback test relay's phone link (<relay>/client/ws), which replays what a phone missed
// while its link was down, so nextEvent() reconnects on its own and loses nothing.
//
// Awaitables resume on the caller's executor and are the caller's to bound (the tests use
// kTestTimeout). One PhoneClient is used from one coroutine at a time.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelProtocol/Sealing/pair_key.hpp"
#include "MobrelProtocol/command.hpp"
#include "MobrelProtocol/event.hpp"
#include "MobrelProtocol/message.hpp"
#include "MobrelProtocol/pair_sealer.hpp"
#include "MobrelProtocol/relay_bodies.hpp"
#include "MobrelProtocol/snapshot.hpp"

#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mobrel::kit {
class WebSocketConnection;
class WebSocketTransport;
}  // namespace mobrel::kit
namespace mobrel::core {
class RelayHTTPSession;
}  // namespace mobrel::core

namespace mobrel::phone {

class PhoneError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No event came within the wait's time.
class PhoneTimeout : public PhoneError {
 public:
  PhoneTimeout() : PhoneError("no event within the time given") {}
};

// The wait's own condition to stop held before an event came.
class PhoneWaitStopped : public PhoneError {
 public:
  PhoneWaitStopped() : PhoneError("the wait was stopped") {}
};

// The link a computer shows for pairing: mobrel://pair?relay=...&code=...&agent=...&pk=...
// (a new pair) or mobrel://pair?relay=...&code=...&key=... (joining the computer's pair).
struct PairingLink {
  std::string relay;
  std::string code;
  std::optional<std::string> key;    // the group key (base64url), joining an existing pair
  std::optional<std::string> agent;  // the computer's agent id, a new pair
  std::optional<std::string> pk;     // the computer's offer public key (base64url), a new pair

  // Throws PhoneError for anything that is not such a link (the error never repeats the key).
  static PairingLink parse(std::string_view text);
};

// What a phone keeps after claiming: its identity at the relay and the group key. Secret:
// stored only in a 0600 file, never printed.
struct PhonePairing {
  std::string relayURL;
  std::string agentId;
  std::string pairId;
  std::string clientToken;
  std::string pairKey;            // base64url of the 32-byte group key
  std::int64_t lastEventIndex = 0;  // the last event this phone has seen on the relay's link

  protocol::PairKey key() const;
  boost::json::value toJSON() const;
  static PhonePairing fromJSON(const boost::json::value& value);

  // Throws PhoneError when the file is missing or not a pairing; platform::FileError from
  // the disk.
  static PhonePairing load(const std::filesystem::path& file);
  // Atomically, mode 0600, its folder created 0700.
  void save(const std::filesystem::path& file) const;
};

// $MOBREL_PHONE_STATE, else ${XDG_STATE_HOME:-~/.local/state}/mobrel-test-phone/pairing.json.
std::filesystem::path defaultStateFile();

class PhoneClient {
 public:
  struct Options {
    // Between attempts to bring the event link back.
    std::chrono::milliseconds reconnectDelay{100};
    // Told of each attempt nextEvent makes to open the event link: the failure, in the one
    // line connect() would throw it, or nullptr once the link is open. Called on the
    // client's executor, from inside nextEvent.
    std::function<void(const std::exception* failure)> onLinkAttempt;
  };

  // Claims the link's code at its relay. A new-pair link: a fresh group key, wrapped for the
  // computer's offer key, goes with the claim. A join link: the phone takes the key it
  // carries. `name` is sealed (the relay stores it unread).
  static kit::Awaitable<PhonePairing> claim(kit::Executor executor, PairingLink link,
                                            std::optional<std::string> name = std::nullopt);

  PhoneClient(kit::Executor executor, PhonePairing pairing, Options options);
  PhoneClient(kit::Executor executor, PhonePairing pairing) : PhoneClient(std::move(executor), std::move(pairing), Options{}) {}
  ~PhoneClient();
  PhoneClient(const PhoneClient&) = delete;
  PhoneClient& operator=(const PhoneClient&) = delete;

  const PhonePairing& pairing() const noexcept { return pairing_; }
  const protocol::PairSealer& sealer() const noexcept { return sealer_; }

  // The relay's copy of the computer's state, opened; nullopt before the computer sent one
  // (or when nothing changed since `since`).
  kit::Awaitable<std::optional<protocol::Snapshot>> snapshot(std::int64_t since = 0);

  // A command of `payload`'s kind for this pair's computer, with a fresh id and the time now.
  template <class Payload>
  protocol::Command command(Payload payload) const {
    return protocol::Command::make(std::move(payload), now(), newCommandId(), pairing_.agentId);
  }
  // A command from its kind's name and its payload as JSON, decoded (and so checked) the way
  // the computer will decode it. Throws protocol::DecodingError.
  protocol::Command command(std::string_view kind, const boost::json::value& payload) const;

  // Seals and posts the command.
  kit::Awaitable<protocol::CommandAccepted> send(const protocol::Command& command);

  // Seals and uploads an image to attach to a prompt, under a fresh id; the attachment that
  // names it (size is the image's own byte count). Throws core::RelayAPIError.
  kit::Awaitable<protocol::MessageAttachment> uploadImage(protocol::Bytes image, std::string contentType);
  // Downloads an artifact the computer shared and opens it: its plain bytes. Throws
  // core::RelayAPIError (404 when the relay has no such artifact) or the opening's error.
  kit::Awaitable<protocol::Bytes> fetchArtifact(std::string artifactId);

  // Opens the event link (after the last event seen) unless it is open. Throws what the
  // connection throws (kit::WebSocketHandshakeFailed for a refusal).
  kit::Awaitable<void> connect();
  // The next event, opened: the relay's snapshot when the link (re)opens, then the agent's
  // events in order. A dropped link is opened again, every reconnectDelay, until it works.
  // Throws PhoneTimeout after `timeout` (the link is dropped then, and reopened by the next
  // call after the last event seen); an event that does not open under this pair's key ends
  // the wait with its error. `stop`, when given, is asked every quarter second while the wait
  // lasts: once it holds, the wait ends as a time-out does, with PhoneWaitStopped.
  kit::Awaitable<protocol::Event> nextEvent(std::chrono::milliseconds timeout, std::function<bool()> stop = {});
  void disconnect();

  static std::string now();
  static std::string newCommandId();

  // Whether two pairings are the same phone in the same group (the place in its events aside).
  static bool samePairing(const PhonePairing& a, const PhonePairing& b) noexcept;

 private:
  // A failure to open the event link in one line, as connect() throws it.
  std::exception_ptr oneLineLinkFailure(std::exception_ptr failure) const;
  kit::Awaitable<std::shared_ptr<kit::WebSocketConnection>> openLink();

  kit::Executor executor_;
  PhonePairing pairing_;
  Options options_;
  protocol::PairSealer sealer_;
  std::shared_ptr<kit::WebSocketTransport> transport_;
  // One REST session for the client's calls, so that they share kept-alive connections.
  std::shared_ptr<mobrel::core::RelayHTTPSession> session_;
  std::shared_ptr<kit::WebSocketConnection> link_;
};

// One event as the tool prints it: the opened event's JSON (sorted keys, one line).
std::string eventLine(const protocol::Event& event);

}  // namespace mobrel::phone
