/*
 * Builds each context label from a fixed prefix and, for most kinds, a list of fields. The public
 * builders pass their fields to label(), which sends each one through appendEscaped() and puts a
 * separator between neighbours. The escaping keeps a separator inside an id from passing for the
 * boundary between two fields. No state is kept between calls, so sealing and opening get the same
 * bytes from the same arguments, as authentication of the label requires.
 */
#include "MobrelProtocol/Sealing/sealing_context.hpp"

#include "MobrelProtocol/shared_constants.hpp"

#include <initializer_list>

namespace mobrel::protocol::SealingContext {

namespace {

// Copies runs of ordinary characters whole and replaces each special one by its escaped form. For
// "a%b" it appends "a", then the escaped escape, moves on to index 2 and appends "b". An empty
// field adds nothing.
void appendEscaped(std::string& out, std::string_view field) {
  std::size_t at = 0;
  while (at < field.size()) {
    std::size_t end = at;
    while (end < field.size() && field[end] != shared::contextEscape && field[end] != shared::contextSeparator) ++end;
    out.append(field.data() + at, end - at);
    if (end == field.size()) break;
    out += field[end] == shared::contextEscape ? shared::escapedEscape : shared::escapedSeparator;
    at = end + 1;
  }
}

// The prefix already ends with the separator, so the first field follows it directly.
std::string label(std::string_view prefix, std::initializer_list<std::string_view> fields) {
  // Room for the usual label, in which no field needs escaping, so it is built in one go.
  std::size_t size = prefix.size() + fields.size();
  // Counts one separator per field, one more than is used: "ab" and "cde" reserve 7 beyond the
  // prefix and fill 6.
  for (const auto field : fields) size += field.size();
  std::string out;
  out.reserve(size);
  out.append(prefix);
  bool first = true;
  for (const auto field : fields) {
    if (!first) out += shared::contextSeparator;
    first = false;
    appendEscaped(out, field);
  }
  return out;
}

}  // namespace

std::string escapeField(std::string_view field) {
  std::string out;
  appendEscaped(out, field);
  return out;
}

std::string client() { return std::string(shared::clientContext); }

std::string agent(std::string_view agentId) { return label(shared::agentContextPrefix, {agentId}); }

// Field order is part of the label: swapping the two ids would stop existing payloads from
// opening.
std::string task(std::string_view agentId, std::string_view taskId) {
  return label(shared::taskContextPrefix, {agentId, taskId});
}

std::string projects(std::string_view agentId) { return label(shared::projectsContextPrefix, {agentId}); }

std::string messages(std::string_view agentId, std::string_view taskId) {
  return label(shared::messagesContextPrefix, {agentId, taskId});
}

std::string result(std::string_view commandId) { return label(shared::resultContextPrefix, {commandId}); }

std::string notify(std::string_view agentId, std::string_view taskId) {
  return label(shared::notifyContextPrefix, {agentId, taskId});
}

std::string command(std::string_view agentId, std::string_view commandId) {
  return label(shared::commandContextPrefix, {agentId, commandId});
}

std::string artifact(std::string_view agentId, std::string_view objectId) {
  return label(shared::artifactContextPrefix, {agentId, objectId});
}

std::string keyEnvelope(std::string_view agentId) { return label(shared::keyEnvelopeContextPrefix, {agentId}); }

std::string remoteControl(std::string_view agentId) {
  return label(shared::remoteControlContextPrefix, {agentId});
}

std::string remoteControlResponse(std::string_view agentId, std::string_view channel, std::int64_t stamp) {
  // The field list holds views, so this string must own the digits until label() returns.
  const std::string stampText = std::to_string(stamp);
  return label(shared::remoteControlContextPrefix, {agentId, shared::remoteControlResponseWord, channel, stampText});
}

// Adds one more field to the response label, so even part 0 differs from the label of the response
// itself. The number is appended unescaped.
std::string remoteControlResponsePart(std::string_view agentId, std::string_view channel, std::int64_t stamp,
                                      std::int64_t part) {
  std::string out = remoteControlResponse(agentId, channel, stamp);
  out += shared::contextSeparator;
  out += std::to_string(part);
  return out;
}

}  // namespace mobrel::protocol::SealingContext
