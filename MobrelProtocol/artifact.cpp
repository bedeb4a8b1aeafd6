/*
 * Converts an artifact to and from its JSON object and feeds it to a hasher. Each of the three
 * functions lists all twelve fields by hand, so a field added to the record needs a line in each,
 * or it is lost on the wire or ignored by the hash.
 */
#include "MobrelProtocol/artifact.hpp"

#include "MobrelProtocol/hasher.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace mobrel::protocol {

namespace json = boost::json;

json::value Artifact::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  // Room for all twelve members, four required and eight optional, so filling the object never has
  // to grow it.
  o.reserve(12);
  setOptional(o, "contentType", contentType);
  o.emplace("createdAt", createdAt);
  setOptional(o, "duration", duration);
  setOptional(o, "expiresAt", expiresAt);
  o.emplace("id", id);
  o.emplace("kind", toRawValue(kind));
  setOptional(o, "port", port);
  setOptional(o, "posterId", posterId);
  setOptional(o, "remoteControl", remoteControl);
  setOptional(o, "size", size);
  o.emplace("title", title);
  setOptional(o, "url", url);
  return o;
}

Artifact Artifact::fromJSON(const JSONReader& r) {
  // Braced initializers run in written order, so of several bad members the first in this order is
  // reported.
  return Artifact{
      .id = r.string("id"),
      .kind = r.enumeration<ArtifactKind>("kind"),
      .title = r.string("title"),
      .createdAt = r.string("createdAt"),
      .contentType = r.optionalString("contentType"),
      .size = r.optionalInteger("size"),
      .url = r.optionalString("url"),
      .port = r.optionalInteger("port"),
      .expiresAt = r.optionalString("expiresAt"),
      .posterId = r.optionalString("posterId"),
      .duration = r.optionalNumber("duration"),
      .remoteControl = r.optionalBoolean("remoteControl"),
  };
}

// Covers the same twelve fields that the defaulted equality compares.
void Artifact::hashInto(Hasher& h) const {
  h.feed(id);
  h.feed(kind);
  h.feed(title);
  h.feed(createdAt);
  h.feed(contentType);
  h.feed(size);
  h.feed(url);
  h.feed(port);
  h.feed(expiresAt);
  h.feed(posterId);
  h.feed(duration);
  h.feed(remoteControl);
}

std::size_t Artifact::hashValue() const { return hashOf(*this); }

}  // namespace mobrel::protocol
