/*
 * Turns the JSON bodies exchanged with the relay into records and back, and feeds the records'
 * fields to a hash. A body text enters through decodeRelayBody, which checks its size, parses it
 * with a depth limit and lets the record's fromJSON pull its members out of a JSONReader; any
 * missing or mistyped required member surfaces as a DecodingError. In the other direction toJSON
 * builds an object on treeStorage, so nested records built during one encode share its arena. The
 * member names in a record's toJSON and fromJSON must stay the same, and a new field has to be
 * added to both and to hashInto.
 */
#include "MobrelProtocol/relay_bodies.hpp"

#include "MobrelProtocol/hasher.hpp"

#include <boost/json.hpp>

namespace mobrel::protocol {

namespace json = boost::json;

// Defines hashValue through hashOf for one record. T may be a nested name such as
// PairClientsResponse::Client, because it is pasted in front of "::hashValue". The record's class
// must already declare the method.
#define MOBREL_HASH_VALUE(T) \
  std::size_t T::hashValue() const { return hashOf(*this); }

// ---- AgentRegisterResponse ----

json::value AgentRegisterResponse::toJSON() const {
  // Using the shared storage matters for nesting: a child built on the same storage can be moved
  // into its parent, while one on another storage is copied node by node.
  json::object o(ProtocolJSON::treeStorage());
  o.reserve(4);
  // The strings are copied into the tree, so the returned value does not depend on the record
  // staying alive. Members are added in name order here and in the other toJSON methods, which is
  // the order the encoder writes.
  o.emplace("agentId", agentId);
  o.emplace("agentToken", agentToken);
  o.emplace("code", code);
  o.emplace("expiresAt", expiresAt);
  return o;
}
AgentRegisterResponse AgentRegisterResponse::fromJSON(const JSONReader& r) {
  // The braces evaluate from top to bottom, so the first bad member in this order is the one
  // reported: for {} the error names agentId, even though the other three are missing too.
  // Designated initialisers must also follow the declaration order of the fields, so moving a
  // field in the class means moving it here.
  return {.agentId = r.string("agentId"),
          .agentToken = r.string("agentToken"),
          .code = r.string("code"),
          .expiresAt = r.string("expiresAt")};
}
void AgentRegisterResponse::hashInto(Hasher& h) const {
  h.feed(agentId);
  h.feed(agentToken);
  h.feed(code);
  h.feed(expiresAt);
}
MOBREL_HASH_VALUE(AgentRegisterResponse)

// ---- AgentInviteResponse ----

json::value AgentInviteResponse::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.reserve(2);
  o.emplace("code", code);
  o.emplace("expiresAt", expiresAt);
  return o;
}
AgentInviteResponse AgentInviteResponse::fromJSON(const JSONReader& r) {
  return {.code = r.string("code"), .expiresAt = r.string("expiresAt")};
}
void AgentInviteResponse::hashInto(Hasher& h) const {
  h.feed(code);
  h.feed(expiresAt);
}
MOBREL_HASH_VALUE(AgentInviteResponse)

// ---- PairClaimRequest ----

json::value PairClaimRequest::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  // An upper bound: with both optionals empty only "code" is added.
  o.reserve(3);
  o.emplace("code", code);
  // An empty optional leaves the key out altogether instead of writing null.
  setOptional(o, "keyEnvelope", keyEnvelope);
  setOptional(o, "sealedName", sealedName);
  return o;
}
PairClaimRequest PairClaimRequest::fromJSON(const JSONReader& r) {
  // For the two optional members a missing key and an explicit null both read as empty, so a body
  // with "sealedName": null is written back without that key. A member that is present but
  // malformed still fails the whole decode; it is not treated as absent.
  return {.code = r.string("code"),
          .sealedName = r.optionalRecord<Sealed>("sealedName"),
          .keyEnvelope = r.optionalRecord<KeyEnvelope>("keyEnvelope")};
}
void PairClaimRequest::hashInto(Hasher& h) const {
  h.feed(code);
  h.feed(sealedName);
  h.feed(keyEnvelope);
}
MOBREL_HASH_VALUE(PairClaimRequest)

// ---- PairClaimResponse ----

json::value PairClaimResponse::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.reserve(3);
  // An empty list is still written, as "agents": [], because fromJSON requires the key.
  o.emplace("agents", toJSONArray(agents));
  o.emplace("clientToken", clientToken);
  o.emplace("pairId", pairId);
  return o;
}
PairClaimResponse PairClaimResponse::fromJSON(const JSONReader& r) {
  // One bad element fails the whole response, and the error path carries its index, as in
  // "agents[1]" followed by the member. No partial list is returned.
  return {.pairId = r.string("pairId"),
          .clientToken = r.string("clientToken"),
          .agents = r.records<SealedAgent>("agents")};
}
void PairClaimResponse::hashInto(Hasher& h) const {
  h.feed(pairId);
  h.feed(clientToken);
  h.feed(agents);
}
MOBREL_HASH_VALUE(PairClaimResponse)

// ---- PairAgentsResponse ----

json::value PairAgentsResponse::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  // The child goes through its own toJSON, and fromJSON hands the same member to
  // SealedAgent::fromJSON, so the shape of "agent" is decided by that type alone.
  o.emplace("agent", agent.toJSON());
  return o;
}
PairAgentsResponse PairAgentsResponse::fromJSON(const JSONReader& r) { return {.agent = r.record<SealedAgent>("agent")}; }
void PairAgentsResponse::hashInto(Hasher& h) const { h.feed(agent); }
MOBREL_HASH_VALUE(PairAgentsResponse)

// ---- PairClientsResponse ----

json::value PairClientsResponse::Client::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.reserve(4);
  o.emplace("addedAt", addedAt);
  o.emplace("current", current);
  o.emplace("id", id);
  // The name may be absent for a client in this list, whereas DeviceRegistration below always
  // writes its sealedName.
  setOptional(o, "sealedName", sealedName);
  return o;
}
PairClientsResponse::Client PairClientsResponse::Client::fromJSON(const JSONReader& r) {
  // "current" is required: leaving it out is an error and does not mean false.
  return {.id = r.string("id"),
          .sealedName = r.optionalRecord<Sealed>("sealedName"),
          .addedAt = r.string("addedAt"),
          .current = r.boolean("current")};
}
void PairClientsResponse::Client::hashInto(Hasher& h) const {
  h.feed(id);
  h.feed(sealedName);
  h.feed(addedAt);
  h.feed(current);
}
MOBREL_HASH_VALUE(PairClientsResponse::Client)

json::value PairClientsResponse::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.emplace("clients", toJSONArray(clients));
  return o;
}
PairClientsResponse PairClientsResponse::fromJSON(const JSONReader& r) { return {.clients = r.records<Client>("clients")}; }
void PairClientsResponse::hashInto(Hasher& h) const { h.feed(clients); }
MOBREL_HASH_VALUE(PairClientsResponse)

// ---- DeviceRegistration ----

json::value DeviceRegistration::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.reserve(4);
  // Enumerations travel as their raw text, never as numbers, so reordering the cases does not
  // change the wire, but changing a raw text does.
  o.emplace("environment", toRawValue(environment));
  o.emplace("platform", toRawValue(platform));
  o.emplace("sealedName", sealedName.toJSON());
  o.emplace("token", token);
  return o;
}
DeviceRegistration DeviceRegistration::fromJSON(const JSONReader& r) {
  // An unknown raw text for platform or environment throws, and matching is case-sensitive. A new
  // case therefore has to be known to the reading side before a body carrying it can be decoded.
  return {.token = r.string("token"),
          .platform = r.enumeration<Platform>("platform"),
          .environment = r.enumeration<PushEnvironment>("environment"),
          .sealedName = r.record<Sealed>("sealedName")};
}
void DeviceRegistration::hashInto(Hasher& h) const {
  h.feed(token);
  h.feed(platform);
  h.feed(environment);
  h.feed(sealedName);
}
MOBREL_HASH_VALUE(DeviceRegistration)

// ---- AgentDevicesResponse ----

json::value AgentDevicesResponse::Device::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.reserve(4);
  // Only clientId may be missing from a device; its sealed name, platform and last-seen text are
  // required when reading.
  setOptional(o, "clientId", clientId);
  o.emplace("lastSeenAt", lastSeenAt);
  o.emplace("platform", toRawValue(platform));
  o.emplace("sealedName", sealedName.toJSON());
  return o;
}
AgentDevicesResponse::Device AgentDevicesResponse::Device::fromJSON(const JSONReader& r) {
  // Platform is borrowed from DeviceRegistration, so a device is listed with the same raw texts it
  // was registered with, and a case added there is accepted here as well.
  return {.sealedName = r.record<Sealed>("sealedName"),
          .platform = r.enumeration<DeviceRegistration::Platform>("platform"),
          .lastSeenAt = r.string("lastSeenAt"),
          .clientId = r.optionalString("clientId")};
}
void AgentDevicesResponse::Device::hashInto(Hasher& h) const {
  h.feed(sealedName);
  h.feed(platform);
  h.feed(lastSeenAt);
  h.feed(clientId);
}
MOBREL_HASH_VALUE(AgentDevicesResponse::Device)

json::value AgentDevicesResponse::Client::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.reserve(3);
  o.emplace("addedAt", addedAt);
  o.emplace("id", id);
  setOptional(o, "sealedName", sealedName);
  return o;
}
AgentDevicesResponse::Client AgentDevicesResponse::Client::fromJSON(const JSONReader& r) {
  // This Client is a separate type from PairClientsResponse::Client and has no "current" member.
  // Changing one of them leaves the other as it is.
  return {.id = r.string("id"), .sealedName = r.optionalRecord<Sealed>("sealedName"), .addedAt = r.string("addedAt")};
}
void AgentDevicesResponse::Client::hashInto(Hasher& h) const {
  h.feed(id);
  h.feed(sealedName);
  h.feed(addedAt);
}
MOBREL_HASH_VALUE(AgentDevicesResponse::Client)

json::value AgentDevicesResponse::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.reserve(2);
  o.emplace("clients", toJSONArray(clients));
  o.emplace("devices", toJSONArray(devices));
  return o;
}
AgentDevicesResponse AgentDevicesResponse::fromJSON(const JSONReader& r) {
  // Both lists must be present, even when empty; "devices" is decoded first, so its errors are
  // reported before those in "clients".
  return {.devices = r.records<Device>("devices"), .clients = r.records<Client>("clients")};
}
void AgentDevicesResponse::hashInto(Hasher& h) const {
  h.feed(devices);
  h.feed(clients);
}
MOBREL_HASH_VALUE(AgentDevicesResponse)

// ---- CommandAccepted ----

json::value CommandAccepted::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.reserve(2);
  o.emplace("commandId", commandId);
  o.emplace("delivered", delivered);
  return o;
}
CommandAccepted CommandAccepted::fromJSON(const JSONReader& r) {
  return {.commandId = r.string("commandId"), .delivered = r.boolean("delivered")};
}
void CommandAccepted::hashInto(Hasher& h) const {
  h.feed(commandId);
  h.feed(delivered);
}
MOBREL_HASH_VALUE(CommandAccepted)

// ---- ArtifactUploadResponse ----

json::value ArtifactUploadResponse::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.reserve(3);
  o.emplace("expiresAt", expiresAt);
  o.emplace("id", id);
  o.emplace("size", size);
  return o;
}
ArtifactUploadResponse ArtifactUploadResponse::fromJSON(const JSONReader& r) {
  // size is read as a signed 64-bit integer and no range is applied here; a caller that needs a
  // limit has to check it.
  return {.id = r.string("id"), .size = r.integer("size"), .expiresAt = r.string("expiresAt")};
}
void ArtifactUploadResponse::hashInto(Hasher& h) const {
  h.feed(id);
  h.feed(size);
  h.feed(expiresAt);
}
MOBREL_HASH_VALUE(ArtifactUploadResponse)

// ---- previews ----

json::value PreviewCreateRequest::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  // Without a title the body is the empty object {}, which decodes back to an empty optional. An
  // empty title is different: it is written as "title": "" and comes back as a present, empty
  // text.
  setOptional(o, "title", title);
  return o;
}
PreviewCreateRequest PreviewCreateRequest::fromJSON(const JSONReader& r) { return {.title = r.optionalString("title")}; }
void PreviewCreateRequest::hashInto(Hasher& h) const { h.feed(title); }
MOBREL_HASH_VALUE(PreviewCreateRequest)

json::value PreviewCreateResponse::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.reserve(2);
  o.emplace("expiresAt", expiresAt);
  o.emplace("previewId", previewId);
  return o;
}
PreviewCreateResponse PreviewCreateResponse::fromJSON(const JSONReader& r) {
  return {.previewId = r.string("previewId"), .expiresAt = r.string("expiresAt")};
}
void PreviewCreateResponse::hashInto(Hasher& h) const {
  h.feed(previewId);
  h.feed(expiresAt);
}
MOBREL_HASH_VALUE(PreviewCreateResponse)

json::value PreviewSessionResponse::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.reserve(2);
  o.emplace("expiresAt", expiresAt);
  o.emplace("url", url);
  return o;
}
PreviewSessionResponse PreviewSessionResponse::fromJSON(const JSONReader& r) {
  return {.url = r.string("url"), .expiresAt = r.string("expiresAt")};
}
void PreviewSessionResponse::hashInto(Hasher& h) const {
  h.feed(url);
  h.feed(expiresAt);
}
MOBREL_HASH_VALUE(PreviewSessionResponse)

// ---- reading ----

template <class Body>
Body decodeRelayBody(std::string_view text) {
  // Checked before parsing, so an oversized text costs no tree. A body of exactly maxBytes is
  // accepted. The error path is empty because the rule concerns the whole text and not a member.
  if (text.size() > RelayBodyLimits::maxBytes) {
    throw DecodingError("", "body of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
                                std::to_string(RelayBodyLimits::maxBytes) + " bytes");
  }
  // The reader keeps only a pointer to this value, so the tree has to be a named local that lives
  // until fromJSON has returned. The explicit depth replaces the default of 64 that parse would
  // otherwise use.
  const json::value root = ProtocolJSON::parse(text, RelayBodyLimits::maxDepth);
  return Body::fromJSON(JSONReader(root));
}

// The template body is visible only in this source file, so other sources can link just the types
// instantiated here. A new body type needs its own line, or its callers fail at link time. Nested
// types such as Client and Device need none, since they are decoded through their parents.
template AgentRegisterResponse decodeRelayBody<AgentRegisterResponse>(std::string_view);
template AgentInviteResponse decodeRelayBody<AgentInviteResponse>(std::string_view);
template PairClaimRequest decodeRelayBody<PairClaimRequest>(std::string_view);
template PairClaimResponse decodeRelayBody<PairClaimResponse>(std::string_view);
template PairAgentsResponse decodeRelayBody<PairAgentsResponse>(std::string_view);
template PairClientsResponse decodeRelayBody<PairClientsResponse>(std::string_view);
template DeviceRegistration decodeRelayBody<DeviceRegistration>(std::string_view);
template AgentDevicesResponse decodeRelayBody<AgentDevicesResponse>(std::string_view);
template CommandAccepted decodeRelayBody<CommandAccepted>(std::string_view);
template ArtifactUploadResponse decodeRelayBody<ArtifactUploadResponse>(std::string_view);
template PreviewCreateRequest decodeRelayBody<PreviewCreateRequest>(std::string_view);
template PreviewCreateResponse decodeRelayBody<PreviewCreateResponse>(std::string_view);
template PreviewSessionResponse decodeRelayBody<PreviewSessionResponse>(std::string_view);
// These two need nothing from this file but the template: any type with a static fromJSON taking a
// JSONReader can be read under the same size and depth limits.
template SealedCommand decodeRelayBody<SealedCommand>(std::string_view);
template SealedSnapshot decodeRelayBody<SealedSnapshot>(std::string_view);

}  // namespace mobrel::protocol
