// The one holder of the remote-control key of the current pairing. It opens the sealed request
// bodies that reach the remote-control server and the workspace endpoints, refuses requests
// that are forged, meant for another path, stale or replayed, seals the JSON replies and the
// stream blocks that go back to the phone, and hands the terminal attachments what they need
// to build their ciphers. The relay and the tunnel carry these bytes but never hold the key.
//
// Sealed request body: {"sealed": base64url of one sealed blob}, sealed under the
// remote-control purpose key with the request label as authenticated data. Its plaintext is
// the request's own JSON object plus "p" (the request path), "t" (the stamp, milliseconds
// since 1970) and an optional "c" (a 22-character channel token).
//
// Freshness: a stamp is admitted only within 120 s either side of now. Requests without a
// channel must come with strictly increasing stamps (server and workspace together); on a
// channel, stamps may come in any order but each at most once, and stamps that leave the
// window lift a floor below which nothing is admitted again. Every (re)configuration lifts
// the floors to the moment of change and bumps a generation: a request opened under an older
// generation is refused at admission.
//
// One instance per agent host, shared by the remote-control server, the workspace endpoints
// and the terminal attachments. Safe from any thread: one mutex guards the state and is held
// only for bookkeeping; decryption and sealing run outside it on copies of the sealer.
#pragma once

#include "MobrelProtocol/Sealing/bytes.hpp"
#include "MobrelProtocol/Sealing/pair_key.hpp"
#include "MobrelProtocol/Sealing/sealer.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace mobrel::core {

// True exactly when `text` is 22 characters of the base64url alphabet whose last character
// carries no bits beyond the 16 bytes it encodes: channel tokens, terminal session ids and
// client nonces all have this form.
bool isWellFormedToken(std::string_view text) noexcept;

// The 4-byte big-endian length of `bytes`, then the bytes. Throws std::length_error when the
// length does not fit 32 bits.
protocol::Bytes lengthPrefixedBlock(protocol::ByteView bytes);

class RemoteControlSealing {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;

  static constexpr std::chrono::milliseconds freshnessWindow{120000};
  static constexpr std::size_t maxChannels = 64;
  static constexpr std::size_t maxStampsPerChannel = 4096;

  enum class Rejection { noKey, malformed, cannotOpen, wrongPath, replayed, stale, badChannel, busy };

  // The error of every check; what() names the case, for logs.
  class Rejected : public std::runtime_error {
   public:
    explicit Rejected(Rejection rejection);
    Rejection rejection() const noexcept { return rejection_; }

   private:
    Rejection rejection_;
  };

  // What a request said about its channel.
  struct ChannelField {
    enum class Kind { valid, absent, invalid };
    Kind kind = Kind::absent;
    std::string token;  // only for `valid`
    bool operator==(const ChannelField&) const = default;
  };

  // An opened request before its freshness was checked.
  struct UnsealedRequest {
    std::string path;
    std::int64_t stamp = 0;
    ChannelField channelField;
    std::string plaintext;
    std::uint64_t generation = 0;  // the generation it was opened under
  };

  // An admitted request; also the reply context of sealJSON and partLabel.
  struct OpenedRequest {
    std::string path;
    std::int64_t stamp = 0;
    std::optional<std::string> channel;
    std::string plaintext;  // the whole opened JSON text, reserved members included

    // Decodes the plaintext with T::fromJSON (extra members are ignored by the decoders).
    // Throws protocol::DecodingError.
    template <class T>
    T decode() const {
      return protocol::ProtocolJSON::decode<T>(plaintext);
    }
    // The plaintext as a JSON object; empty when it is not one.
    boost::json::object fields() const;
  };

  // What a terminal attachment builds its cipher from, taken together under the lock so that a
  // re-key between them cannot mix two pairings.
  struct TerminalKeying {
    protocol::PairKey key;
    std::string agentId;
    std::uint64_t generation = 0;
  };

  explicit RemoteControlSealing(Now now = [] { return std::chrono::system_clock::now(); });
  RemoteControlSealing(const RemoteControlSealing&) = delete;
  RemoteControlSealing& operator=(const RemoteControlSealing&) = delete;

  // Both present: (re)configures, unless they are the ones already in use. Either absent:
  // clears (nothing happens when already clear).
  void configure(std::optional<std::string> agentId, std::optional<protocol::PairKey> key);
  bool isConfigured() const;
  std::uint64_t currentGeneration() const;

  // openEnvelope then admit. Throws Rejected.
  OpenedRequest open(std::string_view body, std::string_view path);
  // Parses and decrypts, without the freshness checks. Throws Rejected.
  UnsealedRequest openEnvelope(std::string_view body, std::string_view path) const;
  // Generation, window and replay checks; records the stamp. Throws Rejected.
  OpenedRequest admit(const UnsealedRequest& request);

  // The sealer and the label a reply to `context` must use (the reply label when the request
  // carried a channel, the request label otherwise). Throws Rejected(noKey).
  std::pair<protocol::Sealer, std::string> currentSealer(const OpenedRequest* context) const;
  // {"sealed":"..."} of the JSON bytes, written without white space. Throws Rejected(noKey),
  // or CryptoError when sealing fails.
  std::string sealJSON(std::string_view json, const OpenedRequest* context) const;
  // One length-prefixed sealed block, under `label` or else the request label.
  protocol::Bytes sealBinary(protocol::ByteView bytes, const std::optional<std::string>& label = std::nullopt) const;
  // The label of part `part` of a streamed reply; nothing when the request had no channel or
  // nothing is configured.
  std::optional<std::string> partLabel(const OpenedRequest& context, std::int64_t part) const;
  // The pairing's key, agent id and the generation current now; nothing while unconfigured.
  std::optional<TerminalKeying> terminalKeying() const;

 private:
  struct State {
    std::optional<protocol::Sealer> sealer;
    std::string agentId;
    std::optional<protocol::PairKey> key;
    std::string aad;
    std::int64_t lastInputAt = 0;
    std::int64_t replayFloor = 0;
    std::map<std::string, std::set<std::int64_t>, std::less<>> channels;
    std::uint64_t generation = 0;
  };

  std::int64_t nowMs() const;
  void configureLocked(State& state, std::optional<std::string> agentId, std::optional<protocol::PairKey> key);
  void checkChannelLocked(State& state, std::int64_t stamp, const std::string& channel, std::int64_t now);

  Now now_;
  mutable std::mutex mutex_;
  State state_;
};

std::string_view toRawValue(RemoteControlSealing::Rejection rejection) noexcept;

}  // namespace mobrel::core
