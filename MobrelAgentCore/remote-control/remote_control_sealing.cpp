#include "MobrelAgentCore/remote-control/remote_control_sealing.hpp"

#include "MobrelProtocol/terminal_cipher.hpp"

#include "MobrelProtocol/Sealing/base64url.hpp"
#include "MobrelProtocol/Sealing/sealing_context.hpp"
#include "MobrelProtocol/Sealing/sealing_error.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace mobrel::core {

namespace {

using protocol::Bytes;
using protocol::ByteView;
using Rejection = RemoteControlSealing::Rejection;

// The stamp "t" as a signed 64-bit count of milliseconds: a fraction is cut off, a value past
// the range is held at its end (and so lands outside the window).
std::optional<std::int64_t> stampOf(const boost::json::value& value) {
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64()) {
    const auto u = value.get_uint64();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (value.is_double()) {
    const double d = std::trunc(value.get_double());
    if (std::isnan(d)) return std::nullopt;
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<boost::json::object> parseObject(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text, ec);
  if (ec || !value.is_object()) return std::nullopt;
  return std::move(value.get_object());
}

}  // namespace

bool isWellFormedToken(std::string_view text) noexcept { return protocol::TerminalCipher::isWellFormedToken(text); }

Bytes lengthPrefixedBlock(ByteView bytes) {
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("block too long");
  const auto n = static_cast<std::uint32_t>(bytes.size());
  Bytes out;
  out.reserve(4 + bytes.size());
  out.push_back(static_cast<std::uint8_t>(n >> 24));
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

std::string_view toRawValue(Rejection rejection) noexcept {
  switch (rejection) {
    case Rejection::noKey: return "noKey";
    case Rejection::malformed: return "malformed";
    case Rejection::cannotOpen: return "cannotOpen";
    case Rejection::wrongPath: return "wrongPath";
    case Rejection::replayed: return "replayed";
    case Rejection::stale: return "stale";
    case Rejection::badChannel: return "badChannel";
    case Rejection::busy: return "busy";
  }
  return "unknown";
}

RemoteControlSealing::Rejected::Rejected(Rejection rejection)
    : std::runtime_error("remote-control request refused: " + std::string(toRawValue(rejection))),
      rejection_(rejection) {}

boost::json::object RemoteControlSealing::OpenedRequest::fields() const {
  auto object = parseObject(plaintext);
  return object ? std::move(*object) : boost::json::object{};
}

RemoteControlSealing::RemoteControlSealing(Now now) : now_(std::move(now)) {}

std::int64_t RemoteControlSealing::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()).count();
}

void RemoteControlSealing::configure(std::optional<std::string> agentId, std::optional<protocol::PairKey> key) {
  std::lock_guard lock(mutex_);
  configureLocked(state_, std::move(agentId), std::move(key));
}

void RemoteControlSealing::configureLocked(State& state, std::optional<std::string> agentId,
                                           std::optional<protocol::PairKey> key) {
  const bool clearing = !agentId || !key;
  if (clearing && !state.sealer) return;
  if (!clearing && state.sealer && state.agentId == *agentId && state.key && *state.key == *key) return;
  const std::int64_t now = nowMs();
  if (clearing) {
    state.sealer.reset();
    state.agentId.clear();
    state.key.reset();
    state.aad.clear();
  } else {
    const auto purposeKey = key->key(protocol::PairKey::Purpose::remoteControl);
    state.sealer.emplace(ByteView(purposeKey), protocol::Sealer::randomNonce());
    state.agentId = std::move(*agentId);
    state.key = std::move(key);
    state.aad = protocol::SealingContext::remoteControl(state.agentId);
  }
  state.lastInputAt = std::max(state.lastInputAt, now - 1);
  state.replayFloor = std::max(state.replayFloor, now - 1);
  state.channels.clear();
  state.generation += 1;
}

bool RemoteControlSealing::isConfigured() const {
  std::lock_guard lock(mutex_);
  return state_.sealer.has_value();
}

std::uint64_t RemoteControlSealing::currentGeneration() const {
  std::lock_guard lock(mutex_);
  return state_.generation;
}

RemoteControlSealing::OpenedRequest RemoteControlSealing::open(std::string_view body, std::string_view path) {
  return admit(openEnvelope(body, path));
}

RemoteControlSealing::UnsealedRequest RemoteControlSealing::openEnvelope(std::string_view body,
                                                                         std::string_view path) const {
  const auto outer = parseObject(body);
  if (!outer) throw Rejected(Rejection::malformed);
  const auto* sealedText = outer->if_contains("sealed");
  if (!sealedText || !sealedText->is_string()) throw Rejected(Rejection::malformed);

  std::optional<protocol::Sealer> sealer;
  std::string label;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (!state_.sealer) throw Rejected(Rejection::noKey);
    sealer = state_.sealer;
    label = state_.aad;
    generation = state_.generation;
  }

  const auto blob = protocol::Base64URL::decode(sealedText->get_string());
  if (!blob) throw Rejected(Rejection::cannotOpen);
  Bytes plaintextBytes;
  try {
    plaintextBytes = sealer->openData(*blob, label);
  } catch (const protocol::SealingError&) {
    throw Rejected(Rejection::cannotOpen);
  }
  std::string plaintext(protocol::asText(plaintextBytes));

  const auto inner = parseObject(plaintext);
  if (!inner) throw Rejected(Rejection::malformed);
  const auto* p = inner->if_contains("p");
  const auto* t = inner->if_contains("t");
  if (!p || !p->is_string() || !t) throw Rejected(Rejection::malformed);
  const auto stamp = stampOf(*t);
  if (!stamp) throw Rejected(Rejection::malformed);
  if (std::string_view(p->get_string()) != path) throw Rejected(Rejection::wrongPath);

  ChannelField channel;
  if (const auto* c = inner->if_contains("c")) {
    if (c->is_string() && isWellFormedToken(c->get_string())) {
      channel = {.kind = ChannelField::Kind::valid, .token = std::string(c->get_string())};
    } else {
      channel.kind = ChannelField::Kind::invalid;
    }
  }
  return {.path = std::string(path),
          .stamp = *stamp,
          .channelField = std::move(channel),
          .plaintext = std::move(plaintext),
          .generation = generation};
}

RemoteControlSealing::OpenedRequest RemoteControlSealing::admit(const UnsealedRequest& request) {
  std::lock_guard lock(mutex_);
  if (request.generation != state_.generation) throw Rejected(Rejection::cannotOpen);
  const std::int64_t now = nowMs();
  const std::int64_t window = freshnessWindow.count();
  if (request.stamp < now - window || request.stamp > now + window) throw Rejected(Rejection::stale);
  std::optional<std::string> channel;
  switch (request.channelField.kind) {
    case ChannelField::Kind::absent:
      if (request.stamp <= state_.lastInputAt) throw Rejected(Rejection::replayed);
      state_.lastInputAt = request.stamp;
      break;
    case ChannelField::Kind::invalid: throw Rejected(Rejection::badChannel);
    case ChannelField::Kind::valid:
      checkChannelLocked(state_, request.stamp, request.channelField.token, now);
      channel = request.channelField.token;
      break;
  }
  return {.path = request.path, .stamp = request.stamp, .channel = std::move(channel), .plaintext = request.plaintext};
}

void RemoteControlSealing::checkChannelLocked(State& state, std::int64_t stamp, const std::string& channel,
                                              std::int64_t now) {
  if (stamp <= state.replayFloor) throw Rejected(Rejection::replayed);
  const std::int64_t cutoff = now - freshnessWindow.count();
  if (!state.channels.empty() && !state.channels.contains(channel) && state.channels.size() >= maxChannels) {
    for (auto it = state.channels.begin(); it != state.channels.end();) {
      const auto& stamps = it->second;
      const bool live = !stamps.empty() && *stamps.rbegin() >= cutoff;
      if (live) {
        ++it;
        continue;
      }
      if (!stamps.empty()) state.replayFloor = std::max(state.replayFloor, *stamps.rbegin());
      it = state.channels.erase(it);
    }
    if (state.channels.size() >= maxChannels) throw Rejected(Rejection::busy);
  }
  auto& stamps = state.channels[channel];  // an empty set for a new channel
  const auto firstLive = stamps.lower_bound(cutoff);
  if (firstLive != stamps.begin()) {
    state.replayFloor = std::max(state.replayFloor, *std::prev(firstLive));
    stamps.erase(stamps.begin(), firstLive);
  }
  if (stamps.contains(stamp)) throw Rejected(Rejection::replayed);
  if (stamps.size() >= maxStampsPerChannel) throw Rejected(Rejection::busy);
  stamps.insert(stamp);
}

std::pair<protocol::Sealer, std::string> RemoteControlSealing::currentSealer(const OpenedRequest* context) const {
  std::lock_guard lock(mutex_);
  if (!state_.sealer) throw Rejected(Rejection::noKey);
  if (context && context->channel) {
    return {*state_.sealer,
            protocol::SealingContext::remoteControlResponse(state_.agentId, *context->channel, context->stamp)};
  }
  return {*state_.sealer, state_.aad};
}

std::string RemoteControlSealing::sealJSON(std::string_view json, const OpenedRequest* context) const {
  const auto [sealer, label] = currentSealer(context);
  const protocol::Sealed sealed = sealer.seal(protocol::asBytes(json), label);
  std::string out;
  out.reserve(sealed.text.size() + 14);
  out += R"({"sealed":")";
  out += sealed.text;
  out += R"("})";
  return out;
}

Bytes RemoteControlSealing::sealBinary(ByteView bytes, const std::optional<std::string>& label) const {
  std::optional<protocol::Sealer> sealer;
  std::string useLabel;
  {
    std::lock_guard lock(mutex_);
    if (!state_.sealer) throw Rejected(Rejection::noKey);
    sealer = state_.sealer;
    useLabel = label ? *label : state_.aad;
  }
  return lengthPrefixedBlock(sealer->sealData(bytes, useLabel));
}

std::optional<std::string> RemoteControlSealing::partLabel(const OpenedRequest& context, std::int64_t part) const {
  if (!context.channel) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (!state_.sealer) return std::nullopt;
  return protocol::SealingContext::remoteControlResponsePart(state_.agentId, *context.channel, context.stamp, part);
}

std::optional<RemoteControlSealing::TerminalKeying> RemoteControlSealing::terminalKeying() const {
  std::lock_guard lock(mutex_);
  if (!state_.key) return std::nullopt;
  return TerminalKeying{.key = *state_.key, .agentId = state_.agentId, .generation = state_.generation};
}

}  // namespace mobrel::core
