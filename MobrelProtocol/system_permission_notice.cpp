/*
 * Converts a notice to and from JSON and feeds it to the hasher, with the screenshot as an
 * optional nested artifact record.
 */
#include "MobrelProtocol/system_permission_notice.hpp"

#include "MobrelProtocol/hasher.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace mobrel::protocol {

namespace json = boost::json;

json::value SystemPermissionNotice::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.reserve(4);
  o.emplace("detectedAt", detectedAt);
  o.emplace("dialogText", dialogText);
  o.emplace("id", id);
  setOptional(o, "screenshot", screenshot);
  return o;
}

// The id, time and dialog text are read as required fields, so only the screenshot may be missing.
// The texts are taken as they come, with no check of their form.
SystemPermissionNotice SystemPermissionNotice::fromJSON(const JSONReader& r) {
  return SystemPermissionNotice{
      .id = r.string("id"),
      .detectedAt = r.string("detectedAt"),
      .dialogText = r.string("dialogText"),
      .screenshot = r.optionalRecord<Artifact>("screenshot"),
  };
}

void SystemPermissionNotice::hashInto(Hasher& h) const {
  h.feed(id);
  h.feed(detectedAt);
  h.feed(dialogText);
  h.feed(screenshot);
}

std::size_t SystemPermissionNotice::hashValue() const { return hashOf(*this); }

}  // namespace mobrel::protocol
