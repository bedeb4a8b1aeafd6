/*
 * Turns the relay link's frames into JSON and back. Writing starts in typed, which puts the type
 * member first, and each toJSON then adds its payload. Reading goes through decodeRelayFrame,
 * which checks the size, parses under the depth limit and hands a reader to the frame's fromJSON.
 * There the type is read first, so text of another kind is refused before its payload is looked
 * at. The hashInto methods feed the same members that the defaulted equality compares.
 */
#include "MobrelProtocol/relay_frames.hpp"

#include "MobrelProtocol/hasher.hpp"
#include "MobrelProtocol/protocol_version.hpp"

#include <boost/json.hpp>

namespace mobrel::protocol {

namespace json = boost::json;

namespace {
// Starts a frame object. The members argument counts type itself and only reserves room: a hello
// frame passes 3 for type, keyEnvelope and pairId.
template <class T>
json::object typed(T type, std::size_t members) {
  json::object o(ProtocolJSON::treeStorage());
  o.reserve(members);
  o.emplace("type", toRawValue(type));
  return o;
}
}  // namespace

// ---- AgentReadyFrame ----

json::value AgentReadyFrame::toJSON() const {
  json::object o = typed(type, 2);
  setOptional(o, "minClientProtocol", minClientProtocol);
  return o;
}

// The type is read only to refuse other kinds; its value can be dropped because the enum has a
// single case, which the constructor sets by default.
AgentReadyFrame AgentReadyFrame::fromJSON(const JSONReader& r) {
  (void)r.enumeration<FrameType>("type");
  AgentReadyFrame frame(r.optionalString("minClientProtocol"));
  // An absent version passes. The check runs only on decoding; the constructor takes any text.
  if (frame.minClientProtocol && !ProtocolVersion::isValid(*frame.minClientProtocol)) {
    r.failAt("minClientProtocol", "not a protocol version: " + *frame.minClientProtocol);
  }
  return frame;
}

void AgentReadyFrame::hashInto(Hasher& h) const {
  h.feed(type);
  h.feed(minClientProtocol);
}

// ---- AgentFrame ----

json::value AgentFrame::toJSON() const {
  json::object o = typed(type, 2);
  o.emplace("event", event.toJSON());
  return o;
}

AgentFrame AgentFrame::fromJSON(const JSONReader& r) {
  (void)r.enumeration<FrameType>("type");
  return AgentFrame(r.record<SealedEvent>("event"));
}

void AgentFrame::hashInto(Hasher& h) const {
  h.feed(type);
  h.feed(event);
}

// ---- RelayAckFrame ----

json::value RelayAckFrame::toJSON() const {
  json::object o = typed(type, 2);
  // Boost.JSON moves an array into an object without copying only when both use equal storage, so
  // this asks treeStorage() just as typed does.
  json::array ids(ProtocolJSON::treeStorage());
  ids.reserve(commandIds.size());
  for (const auto& id : commandIds) ids.emplace_back(id);
  o.emplace("commandIds", std::move(ids));
  return o;
}

RelayAckFrame RelayAckFrame::fromJSON(const JSONReader& r) {
  (void)r.enumeration<FrameType>("type");
  return RelayAckFrame(r.strings("commandIds"));
}

void RelayAckFrame::hashInto(Hasher& h) const {
  h.feed(type);
  h.feed(commandIds);
}

// ---- RelayHelloFrame ----

json::value RelayHelloFrame::toJSON() const {
  json::object o = typed(type, 3);
  setOptional(o, "keyEnvelope", keyEnvelope);
  o.emplace("pairId", pairId);
  return o;
}

RelayHelloFrame RelayHelloFrame::fromJSON(const JSONReader& r) {
  (void)r.enumeration<FrameType>("type");
  // Read in its own statement because C++ leaves the evaluation order of constructor arguments
  // open; this way pairId is always read before keyEnvelope.
  std::string pairId = r.string("pairId");
  return RelayHelloFrame(std::move(pairId), r.optionalRecord<KeyEnvelope>("keyEnvelope"));
}

void RelayHelloFrame::hashInto(Hasher& h) const {
  h.feed(type);
  h.feed(pairId);
  h.feed(keyEnvelope);
}

// ---- RelayFrame ----

json::value RelayFrame::toJSON() const {
  json::object o = typed(type, 2);
  o.emplace("command", command.toJSON());
  return o;
}

RelayFrame RelayFrame::fromJSON(const JSONReader& r) {
  (void)r.enumeration<FrameType>("type");
  return RelayFrame(r.record<SealedCommand>("command"));
}

void RelayFrame::hashInto(Hasher& h) const {
  h.feed(type);
  h.feed(command);
}

// ---- ClientFrame ----

ClientFrame ClientFrame::makeSnapshot(SealedSnapshot snapshot) {
  return ClientFrame(FrameType::snapshot, std::move(snapshot), std::nullopt);
}

ClientFrame ClientFrame::makeChanged(std::int64_t seq) { return ClientFrame(FrameType::changed, std::nullopt, seq); }

json::value ClientFrame::toJSON() const {
  json::object o = typed(type_, 2);
  // The dereferences rely on the class rule that the payload matching type_ is set. A third kind
  // would fall into the else branch and read an empty seq_.
  if (type_ == FrameType::snapshot) {
    o.emplace("snapshot", snapshot_->toJSON());
  } else {
    o.emplace("seq", *seq_);
  }
  return o;
}

ClientFrame ClientFrame::fromJSON(const JSONReader& r) {
  const FrameType type = r.enumeration<FrameType>("type");
  // Both payloads are read whatever the type, but only the matching one is kept: type changed with
  // seq 7 and a snapshot gives a frame with seq 7 alone.
  auto snapshot = r.optionalRecord<SealedSnapshot>("snapshot");
  const auto seq = r.optionalInteger("seq");
  if (type == FrameType::changed) {
    // Tests presence, not value, so seq 0 is accepted. The dereference below relies on failAt not
    // returning.
    if (!seq) r.failAt("seq", "payload for type changed is missing");
    return makeChanged(*seq);
  }
  if (!snapshot) r.failAt("snapshot", "payload for type snapshot is missing");
  return makeSnapshot(std::move(*snapshot));
}

void ClientFrame::hashInto(Hasher& h) const {
  h.feed(type_);
  h.feed(snapshot_);
  h.feed(seq_);
}

// ---- reading from the relay ----

template <class Frame>
Frame decodeRelayFrame(std::string_view text) {
  // The limit itself is allowed: 16 << 20 is 16777216 bytes, so a text of 16777217 is the first
  // one refused.
  if (text.size() > RelayFrameLimits::maxTextBytes) {
    throw DecodingError("", "frame of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
                                std::to_string(RelayFrameLimits::maxTextBytes) + " bytes");
  }
  // The tree is a named local because the reader works on it until fromJSON has returned.
  const json::value root = ProtocolJSON::parse(text, RelayFrameLimits::maxDepth);
  return Frame::fromJSON(JSONReader(root));
}

// The template's body is visible only here, so each frame type needs its instantiation in this
// list; a new one left out fails at link time.
template AgentReadyFrame decodeRelayFrame<AgentReadyFrame>(std::string_view);
template AgentFrame decodeRelayFrame<AgentFrame>(std::string_view);
template RelayAckFrame decodeRelayFrame<RelayAckFrame>(std::string_view);
template RelayHelloFrame decodeRelayFrame<RelayHelloFrame>(std::string_view);
template RelayFrame decodeRelayFrame<RelayFrame>(std::string_view);
template ClientFrame decodeRelayFrame<ClientFrame>(std::string_view);

}  // namespace mobrel::protocol
