/*
 * Reads a chat session's history through the gateway and turns its loosely shaped JSON into
 * transcript entries. Control starts in readMessages, which awaits fetch_ for the raw payload, has
 * historyEntries flatten it message by message, and then cuts the result down to one page. The two
 * make overloads decide what fetch_ does: open a gateway connection for that one call, or try a
 * live connector first and fall back to such a connection. Messages and blocks of a shape the
 * parser does not know are skipped, whereas a failed connection or request is thrown to the caller
 * of readMessages.
 */
#include "connectors/openclaw/openclaw_message_reader.hpp"

#include "MobrelConnectorKit/agents/transcript_entry.hpp"
#include "MobrelConnectorKit/store/task_store_archives.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "connectors/openclaw/openclaw_connector.hpp"
#include "connectors/openclaw/openclaw_gateway.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>

namespace mobrel::connectors::openclaw {

using kit::Awaitable;
using kit::JSONValue;
using kit::TranscriptEntry;
using Role = protocol::Message::Role;
using TimePoint = std::chrono::system_clock::time_point;

namespace {

// Null covers both an absent member and one that is not a string, so callers need one test. The
// pointer leads into `value` and must not be used after that value is changed or destroyed.
const std::string* stringMember(const JSONValue& value, std::string_view key) {
  const auto* member = value[key];
  return member ? member->stringValue() : nullptr;
}

std::string trimmed(std::string_view text) { return protocol::unicode::trimmed(text); }

// A message without a usable time gets the clock's epoch as its timestamp, so the entry is kept
// rather than dropped.
std::string createdAtText(const std::optional<TimePoint>& time) {
  return protocol::ProtocolJSON::timestamp(time.value_or(TimePoint{}));
}

// Plain string content has no blocks and so yields no images. A block that lacks its data or type,
// or that fromBase64 turns down, is left out without affecting the others.
std::vector<kit::ImageSource> images(const JSONValue& content) {
  std::vector<kit::ImageSource> out;
  const auto* blocks = content.arrayValue();
  if (!blocks) return out;
  for (const auto& block : *blocks) {
    const auto* type = stringMember(block, "type");
    if (!type || *type != "image") continue;
    const auto* data = stringMember(block, "data");
    const auto* mimeType = stringMember(block, "mimeType");
    if (!data || !mimeType) continue;
    if (auto image = kit::ImageSource::fromBase64(*data, *mimeType)) out.push_back(std::move(*image));
  }
  return out;
}

// Path candidates are collected from agent text only; user text and tool summaries skip that step.
// An empty result means there is nothing to show, and callers drop it.
std::optional<TranscriptEntry> makeEntry(std::string id, Role role, const std::optional<std::string>& text,
                                         std::vector<kit::ImageSource> pictures, const std::string& createdAt) {
  return TranscriptEntry::make(std::move(id), role, text, std::move(pictures), createdAt,
                               role == Role::agent ? TranscriptEntry::PathCandidates::collect
                                                   : TranscriptEntry::PathCandidates::skip);
}

// Splits one assistant message into several entries, in block order: neighbouring text blocks
// merge into one, and each tool call stands alone. For message "m" with blocks text "a", text "b",
// a tool call and text "c", the entries are "m" holding "a\nb", "m#1" holding the tool summary and
// "m#2" holding "c".
std::vector<TranscriptEntry> assistantEntries(const JSONValue& content, const std::string& id,
                                              const std::string& createdAt) {
  std::vector<TranscriptEntry> entries;
  if (const auto* text = content.stringValue()) {
    if (auto entry = makeEntry(id, Role::agent, *text, {}, createdAt)) entries.push_back(std::move(*entry));
    return entries;
  }
  const auto* blocks = content.arrayValue();
  if (!blocks) return entries;
  std::vector<std::string> pending;
  // Numbers follow the entries produced so far, not the block index, so a block that yields no
  // entry leaves no gap and the first entry keeps the bare message id.
  auto nextId = [&] { return entries.empty() ? id : id + "#" + std::to_string(entries.size()); };
  auto flush = [&] {
    if (pending.empty()) return;
    std::string joined;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (i) joined += '\n';
      joined += pending[i];
    }
    pending.clear();
    if (auto entry = makeEntry(nextId(), Role::agent, joined, {}, createdAt)) entries.push_back(std::move(*entry));
  };
  for (const auto& block : *blocks) {
    const auto* type = stringMember(block, "type");
    if (!type) continue;
    if (*type == "text") {
      if (const auto* text = stringMember(block, "text")) pending.push_back(*text);
    } else if (*type == "toolCall" || *type == "tool_use") {
      // Text gathered so far must go out before the tool entry, or it would appear after the call
      // it preceded.
      flush();
      if (auto entry = makeEntry(nextId(), Role::tool, OpenClawMessageReader::toolSummary(block), {}, createdAt)) {
        entries.push_back(std::move(*entry));
      }
    }
  }
  // Emits the text after the last tool call, or the whole message when there was no call.
  flush();
  return entries;
}

// Trailing slashes go first, so "/a/b/" gives "b" instead of an empty name. A path without a slash
// is returned whole.
std::string lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<TimePoint> parseIsoTime(std::string_view text) {
  if (auto plain = kit::parseInternetDateTime(text)) return plain;
  // Fractional seconds: "2026-01-01T00:00:00.123Z".
  if (text.size() < 21 || text[19] != '.') return std::nullopt;
  // Cuts the fraction out, parses the rest as a plain time and adds the fraction back.
  // "2026-01-01T00:00:00.123Z" leaves `end` at 23, so `whole` is "2026-01-01T00:00:00Z" and
  // `fraction` is 0.1 + 0.02 + 0.003.
  std::size_t end = 20;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == 20) return std::nullopt;
  std::string whole(text.substr(0, 19));
  whole += text.substr(end);
  auto base = kit::parseInternetDateTime(whole);
  if (!base) return std::nullopt;
  double fraction = 0, scale = 0.1;
  // Digits after the ninth are ignored here, but `end` has already passed them, so the zone suffix
  // stays intact.
  for (std::size_t i = 20; i < end && i < 29; ++i, scale /= 10) fraction += (text[i] - '0') * scale;
  return *base + std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(fraction));
}

}  // namespace

// Strings are read as ISO times and numbers as milliseconds since the epoch; other kinds give no
// time.
std::optional<TimePoint> openClawTime(const JSONValue* value) {
  if (!value) return std::nullopt;
  if (const auto* text = value->stringValue()) return parseIsoTime(*text);
  if (value->kind() == JSONValue::Kind::integer || value->kind() == JSONValue::Kind::floating) {
    const double ms = *value->doubleValue();
    // Written as a negated comparison because NaN fails `ms > 0` and is thus turned away together
    // with zero and negative values.
    if (!(ms > 0) || !std::isfinite(ms) || ms > 1e17) return std::nullopt;
    return TimePoint{} + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             std::chrono::duration<double, std::milli>(ms));
  }
  return std::nullopt;
}

// For an object, "content" wins over "text": once it is present its result is final, even when it
// holds no text.
std::optional<std::string> OpenClawMessageReader::contentText(const JSONValue& content) {
  if (const auto* text = content.stringValue()) return *text;
  if (const auto* blocks = content.arrayValue()) {
    std::vector<std::string> parts;
    for (const auto& block : *blocks) {
      if (const auto* text = block.stringValue()) {
        parts.push_back(*text);
      } else if (const auto* type = stringMember(block, "type"); type && *type == "text") {
        if (const auto* text = stringMember(block, "text")) parts.push_back(*text);
      }
    }
    // No text at all is reported as nullopt, while a block with an empty string still counts as
    // text and gives "".
    if (parts.empty()) return std::nullopt;
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i) joined += '\n';
      joined += parts[i];
    }
    return joined;
  }
  if (content.objectValue()) {
    if (const auto* inner = content["content"]) return contentText(*inner);
    if (const auto* text = stringMember(content, "text")) return *text;
  }
  return std::nullopt;
}

// Builds a one-line label, preferring a command, then a file name, then the tool's name alone. A
// block named "read" with the path "/tmp/a.txt" becomes "调用 read：a.txt".
std::string OpenClawMessageReader::toolSummary(const JSONValue& block) {
  const auto* nameText = stringMember(block, "name");
  const std::string name = nameText ? *nameText : "工具";
  JSONValue arguments;
  if (const auto* given = block["arguments"]) {
    arguments = *given;
  } else if (const auto* input = block["input"]) {
    arguments = *input;
  }
  // Arguments may arrive as JSON packed in a string. `text` points into `arguments`, which works
  // because parse finishes before the assignment replaces the value. Text that does not parse is
  // kept as it was, so a bad argument string costs only detail in the label.
  if (const auto* text = arguments.stringValue()) {
    try {
      arguments = JSONValue::parse(*text);
    } catch (const std::exception&) {
    }
  }
  const std::string* command = stringMember(arguments, "command");
  // "cmd" is consulted only if "command" is absent or not a string; a blank command moves on to
  // the path keys.
  if (!command) command = stringMember(arguments, "cmd");
  if (command) {
    auto trimmedCommand = trimmed(*command);
    if (!trimmedCommand.empty()) return "$ " + trimmedCommand;
  }
  for (const char* key : {"path", "file_path", "filePath"}) {
    if (const auto* path = stringMember(arguments, key); path && !path->empty()) {
      return "调用 " + name + "：" + lastPathComponent(*path);
    }
  }
  return "调用 " + name;
}

// Gives zero, one or several entries per message. Only the roles "user" and "assistant" produce
// any, and a message whose "__openclaw" member has a string "kind" is dropped whatever its role.
std::vector<TranscriptEntry> OpenClawMessageReader::messageEntries(const JSONValue& message) {
  if (!message.objectValue()) return {};
  const auto* meta = message["__openclaw"];
  if (meta && stringMember(*meta, "kind")) return {};
  const auto time = openClawTime(message["timestamp"]);
  const auto createdAt = createdAtText(time);
  const auto* role = stringMember(message, "role");

  std::string id;
  if (const auto* metaId = meta ? stringMember(*meta, "id") : nullptr) {
    id = *metaId;
  } else if (const auto* seq = meta ? (*meta)["seq"] : nullptr; seq && seq->int64Value()) {
    id = "seq-" + std::to_string(*seq->int64Value());
  } else if (const auto* own = stringMember(message, "id")) {
    id = *own;
  } else {
    // Last resort for an id: role and time, such as "user-1700000000000", with 0 when the time is
    // missing. Two messages can end up with the same id this way, which historyEntries resolves.
    const auto ms = time ? std::llround(std::chrono::duration<double, std::milli>(time->time_since_epoch()).count()) : 0LL;
    id = (role ? *role : std::string("entry")) + "-" + std::to_string(ms);
  }
  if (!role) return {};
  // Stands in for missing content so the helpers always get a reference; it must live as long as
  // `content` is used.
  const JSONValue empty;
  const auto* content = message["content"];
  if (!content) content = &empty;
  if (*role == "user") {
    // Only a boolean true hides the message.
    if (const auto* carrier = message["runtimeContextCarrier"]; carrier && carrier->boolValue() == true) return {};
    auto entry = makeEntry(id, Role::user, contentText(*content), images(*content), createdAt);
    if (!entry) return {};
    return {std::move(*entry)};
  }
  if (*role == "assistant") return assistantEntries(*content, id, createdAt);
  return {};
}

// Accepts either a bare array of messages or an object that holds them under "messages"; anything
// else gives an empty list.
std::vector<TranscriptEntry> OpenClawMessageReader::historyEntries(const JSONValue& payload) {
  const JSONValue::Array* messages = payload.arrayValue();
  if (!messages) {
    if (const auto* member = payload["messages"]) messages = member->arrayValue();
  }
  std::vector<TranscriptEntry> entries;
  if (!messages) return entries;
  for (const auto& message : *messages) {
    for (auto& entry : messageEntries(message)) entries.push_back(std::move(entry));
  }
  // The first holder of an id keeps it and repeats get a suffix in payload order: three entries
  // "m" become "m", "m~1" and "m~2". The count is keyed by the id before its suffix is added.
  std::map<std::string, int> seen;
  for (auto& entry : entries) {
    const int repeat = seen[entry.message.id]++;
    if (repeat > 0) entry.message.id += "~" + std::to_string(repeat);
  }
  return entries;
}

Awaitable<kit::TranscriptPage> OpenClawMessageReader::readMessages(std::string taskId, int limit) {
  const auto key = kit::nativeTaskID(taskId, protocol::ConnectorKind::openclaw);
  // The raw request is larger than the page because many messages may yield no entry. A limit of
  // 20 fetches 168 messages; 100 is clamped to 40 and fetches 328; 0 becomes 1 and fetches 16.
  const int clamped = std::clamp(limit, 1, 40);
  auto payload = co_await fetch_(key, clamped * 8 + 8);
  auto window = kit::TranscriptWindow::latest(historyEntries(payload), clamped);
  // More remains if entries were cut off here or if the gateway says its own history goes further
  // back.
  bool hasMore = window.hasOlder;
  if (!hasMore) {
    if (const auto* more = payload["hasMore"]; more && more->boolValue() == true) hasMore = true;
  }
  co_return kit::TranscriptPage{std::move(window.entries), hasMore};
}

// `config` is a reference held by a coroutine, so the caller must keep the object alive until the
// await ends; both lambdas below hold it in a local.
Awaitable<JSONValue> OpenClawMessageReader::fetchWithOwnGateway(const OpenClawConfig& config,
                                                                std::shared_ptr<kit::WebSocketTransport> transport,
                                                                std::string clientVersion, kit::Executor executor,
                                                                std::string sessionKey, int limit) {
  auto gateway = OpenClawGateway::create(executor, std::move(transport),
                                         OpenClawGateway::Configuration::from(config, std::move(clientVersion)));
  // co_await is not allowed inside a catch handler, so the exception is stored, the gateway is
  // closed on success and failure alike, and only then is the error rethrown.
  std::exception_ptr failure;
  JSONValue payload;
  try {
    co_await gateway->connect();
    payload = co_await gateway->request("chat.history",
                                        JSONValue::object({{"sessionKey", sessionKey}, {"limit", limit}}));
  } catch (...) {
    failure = std::current_exception();
  }
  co_await gateway->close();
  if (failure) std::rethrow_exception(failure);
  co_return payload;
}

std::shared_ptr<OpenClawMessageReader> OpenClawMessageReader::make(ConfigProvider configProvider,
                                                                   std::shared_ptr<kit::WebSocketTransport> transport,
                                                                   std::string clientVersion, kit::Executor executor) {
  return std::make_shared<OpenClawMessageReader>(
      [configProvider, transport, clientVersion, executor](std::string key, int limit) -> Awaitable<JSONValue> {
        // Asked on each fetch, so a changed configuration takes effect without building a new
        // reader.
        const auto config = configProvider();
        co_return co_await fetchWithOwnGateway(config, transport, clientVersion, executor, std::move(key), limit);
      });
}

std::shared_ptr<OpenClawMessageReader> OpenClawMessageReader::make(std::shared_ptr<OpenClawConnector> connector,
                                                                   ConfigProvider configProvider,
                                                                   std::shared_ptr<kit::WebSocketTransport> transport,
                                                                   std::string clientVersion, kit::Executor executor) {
  // A weak pointer keeps the reader from prolonging the connector's life. Captures of a coroutine
  // lambda stay in the closure, not in the coroutine frame, so the closure must outlive each fetch
  // it starts.
  std::weak_ptr<OpenClawConnector> weak = connector;
  return std::make_shared<OpenClawMessageReader>(
      [weak, configProvider, transport, clientVersion, executor](std::string key, int limit) -> Awaitable<JSONValue> {
        if (auto strong = weak.lock()) {
          // An empty result leads to the fallback below, but an exception goes straight to the
          // caller. `key` is not moved here because the fallback still needs it.
          if (auto viaConnector = co_await strong->chatHistoryIfConnected(key, limit)) co_return std::move(*viaConnector);
        }
        const auto config = configProvider();
        co_return co_await fetchWithOwnGateway(config, transport, clientVersion, executor, std::move(key), limit);
      });
}

}  // namespace mobrel::connectors::openclaw
