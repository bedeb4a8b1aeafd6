/*
 * Converts chat messages, their attachments and file references, and pages of messages to and from
 * JSON, and hashes them. Encoding and decoding work from the outside in: a page hands its list to
 * the message conversion, which does the same for attachments and files. Each toJSON and fromJSON
 * pair must agree on key names and on which fields are optional. Hashing nests the same way, with
 * one Hasher passed down through hashInto, while hashValue starts a fresh one and applies the
 * final mixing.
 */
#include "MobrelProtocol/message.hpp"

#include "MobrelProtocol/hasher.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <boost/json.hpp>

namespace mobrel::protocol {

namespace json = boost::json;

json::value MessageAttachment::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.emplace("artifactId", artifactId);
  o.emplace("contentType", contentType);
  o.emplace("size", size);
  setOptional(o, "width", width);
  setOptional(o, "height", height);
  return o;
}

MessageAttachment MessageAttachment::fromJSON(const JSONReader& r) {
  MessageAttachment out;
  out.artifactId = r.string("artifactId");
  out.contentType = r.string("contentType");
  out.size = r.integer("size");
  out.width = r.optionalInteger("width");
  out.height = r.optionalInteger("height");
  return out;
}

json::value MessageFileRef::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.emplace("path", path);
  o.emplace("name", name);
  o.emplace("contentType", contentType);
  o.emplace("size", size);
  setOptional(o, "artifactId", artifactId);
  return o;
}

MessageFileRef MessageFileRef::fromJSON(const JSONReader& r) {
  MessageFileRef out;
  out.path = r.string("path");
  out.name = r.string("name");
  out.contentType = r.string("contentType");
  out.size = r.integer("size");
  out.artifactId = r.optionalString("artifactId");
  return out;
}

json::value Message::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.emplace("id", id);
  // The role travels as its raw value, which the hash uses too, so changing a raw value changes
  // both.
  o.emplace("role", toRawValue(role));
  o.emplace("text", text);
  o.emplace("createdAt", createdAt);
  setOptional(o, "attachments", attachments);
  setOptional(o, "files", files);
  return o;
}

Message Message::fromJSON(const JSONReader& r) {
  Message out;
  out.id = r.string("id");
  out.role = r.enumeration<Role>("role");
  out.text = r.string("text");
  out.createdAt = r.string("createdAt");
  out.attachments = r.optionalRecords<MessageAttachment>("attachments");
  out.files = r.optionalRecords<MessageFileRef>("files");
  return out;
}

json::value TaskMessages::toJSON() const {
  json::object o(ProtocolJSON::treeStorage());
  o.emplace("taskId", taskId);
  o.emplace("agentId", agentId);
  o.emplace("messages", toJSONArray(messages));
  o.emplace("hasMore", hasMore);
  o.emplace("fetchedAt", fetchedAt);
  return o;
}

TaskMessages TaskMessages::fromJSON(const JSONReader& r) {
  TaskMessages out;
  out.taskId = r.string("taskId");
  out.agentId = r.string("agentId");
  out.messages = r.records<Message>("messages");
  out.hasMore = r.boolean("hasMore");
  out.fetchedAt = r.string("fetchedAt");
  return out;
}

void MessageAttachment::hashInto(Hasher& h) const {
  h.feed(artifactId);
  h.feed(contentType);
  h.feed(size);
  // Optionals feed a presence marker first. Width 5 without a height gives 1, 5, 0, and height 5
  // without a width gives 0, 1, 5, so the two feed differently.
  h.feed(width);
  h.feed(height);
}
std::size_t MessageAttachment::hashValue() const { return hashOf(*this); }

void MessageFileRef::hashInto(Hasher& h) const {
  h.feed(path);
  h.feed(name);
  h.feed(contentType);
  h.feed(size);
  h.feed(artifactId);
}
std::size_t MessageFileRef::hashValue() const { return hashOf(*this); }

void Message::hashInto(Hasher& h) const {
  h.feed(id);
  h.feed(role);
  h.feed(text);
  h.feed(createdAt);
  // An absent list feeds only the marker 0, while an empty one feeds the marker 1 and a count of
  // 0, which keeps the two apart.
  h.feed(attachments);
  h.feed(files);
}
std::size_t Message::hashValue() const { return hashOf(*this); }

void TaskMessages::hashInto(Hasher& h) const {
  h.feed(taskId);
  h.feed(agentId);
  // Feeds the count and then every message in order, texts included, so the cost grows with the
  // page; hashValue stores nothing and repeats this work on each call.
  h.feed(messages);
  h.feed(hasMore);
  h.feed(fetchedAt);
}
std::size_t TaskMessages::hashValue() const { return hashOf(*this); }

}  // namespace mobrel::protocol
