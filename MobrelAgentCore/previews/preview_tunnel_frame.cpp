/*
 * Converts tunnel frames to and from single binary messages: a four-byte big-endian header length,
 * a JSON header, then raw payload bytes. encode() builds the header with HeaderWriter, while
 * decode() parses it with Boost.JSON and works in stages: lengths, JSON, field types, then what
 * each frame type requires. Both return errors as values; the Malformed exception is internal and
 * is turned into such a value inside decode(). dataFrames() splits a long body into several data
 * frames by way of chunked().
 */
#include "MobrelAgentCore/previews/preview_tunnel_frame.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cstdio>

namespace mobrel::core {

namespace json = boost::json;

namespace {

constexpr std::string_view kMalformed = "头部无法解析（不是合法 JSON 或字段类型不对）";
constexpr std::string_view kBadHeaderItem = "headers 项必须是 [name, value]";

// The header's own compact writer: keys in the order written, "/" escaped as "\/".
class HeaderWriter {
 public:
  void key(std::string_view name) {
    // The first key opens the object and later ones add the comma, so optional fields can be left
    // out without stray separators.
    out_ += first_ ? "{" : ",";
    first_ = false;
    string(name);
    out_ += ':';
  }
  void string(std::string_view text) {
    out_ += '"';
    // Read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and fall into the
    // control-character branch; they are copied unchanged.
    for (unsigned char c : text) {
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '/': out_ += "\\/"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
          if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out_ += escaped;
          } else {
            out_ += static_cast<char>(c);
          }
      }
    }
    out_ += '"';
  }
  void integer(std::int64_t value) { out_ += std::to_string(value); }
  void boolean(bool value) { out_ += value ? "true" : "false"; }
  void headers(const PreviewHeaders& list) {
    out_ += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out_ += ',';
      out_ += '[';
      string(list[i].name);
      out_ += ',';
      string(list[i].value);
      out_ += ']';
    }
    out_ += ']';
  }
  void strings(const std::vector<std::string>& list) {
    out_ += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out_ += ',';
      string(list[i]);
    }
    out_ += ']';
  }
  std::string finish() {
    // With no key written the brace is still missing, so an empty writer gives {}.
    if (first_) out_ += '{';
    out_ += '}';
    // Moves the text out, so the writer is not to be used afterwards. The explicit move is needed
    // because a member is not moved implicitly on return.
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

// Thrown by the checks below and caught in decode(), where it becomes a malformedHeader error. It
// carries no detail because all such cases share one text.
struct Malformed {};

// Present, non-null members of the header, type-checked.
const json::value* member(const json::object& header, std::string_view key) {
  auto found = header.find(key);
  // A null member counts as absent, so "reason": null and no reason at all decode alike.
  if (found == header.end() || found->value().is_null()) return nullptr;
  return &found->value();
}

std::optional<std::string> optionalString(const json::object& header, std::string_view key) {
  const auto* value = member(header, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) throw Malformed{};
  return std::string(value->get_string());
}

std::optional<std::int64_t> optionalInteger(const json::object& header, std::string_view key) {
  const auto* value = member(header, key);
  if (!value) return std::nullopt;
  // Boost.JSON keeps the kind of number that was written: 200 is accepted, while 200.0 and 2e2
  // arrive as doubles and are refused.
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value->get_uint64());
  }
  throw Malformed{};
}

std::optional<bool> optionalBoolean(const json::object& header, std::string_view key) {
  const auto* value = member(header, key);
  if (!value) return std::nullopt;
  if (!value->is_bool()) throw Malformed{};
  return value->get_bool();
}

// The type check of step 5: `headers` an array of arrays of strings (any length; the
// two-element rule is checked later with its own text), `protocols` an array of strings.
void checkTypes(const json::object& header) {
  // Called just for the throw on a wrong type. The check ignores the frame type, so a data frame
  // with "status": "x" is refused as well.
  for (std::string_view key : {"method", "path", "message", "protocol", "reason"}) (void)optionalString(header, key);
  for (std::string_view key : {"status", "code"}) (void)optionalInteger(header, key);
  (void)optionalBoolean(header, "text");
  if (const auto* headers = member(header, "headers")) {
    if (!headers->is_array()) throw Malformed{};
    for (const auto& item : headers->get_array()) {
      // Null stands for absent only at the top level of the header; inside `headers` or
      // `protocols` a null element is malformed.
      if (!item.is_array()) throw Malformed{};
      for (const auto& part : item.get_array()) {
        if (!part.is_string()) throw Malformed{};
      }
    }
  }
  if (const auto* protocols = member(header, "protocols")) {
    if (!protocols->is_array()) throw Malformed{};
    for (const auto& item : protocols->get_array()) {
      if (!item.is_string()) throw Malformed{};
    }
  }
}

// Relies on checkTypes having passed, since it reads arrays and strings without testing their
// kinds. Order and repeated names are kept, and an absent list gives an empty one.
std::variant<PreviewHeaders, PreviewTunnelFrameError> readHeaders(const json::object& header) {
  PreviewHeaders out;
  const auto* headers = member(header, "headers");
  if (!headers) return out;
  for (const auto& item : headers->get_array()) {
    const auto& pair = item.get_array();
    // An item such as ["accept"] passes the type check and is refused here, with the more precise
    // text.
    if (pair.size() != 2) return PreviewTunnelFrameError::malformedHeader(std::string(kBadHeaderItem));
    out.push_back(PreviewHeader{std::string(pair[0].get_string()), std::string(pair[1].get_string())});
  }
  return out;
}

std::string missing(std::string_view type, std::string_view key) {
  return std::string(type) + " 缺少 " + std::string(key);
}

}  // namespace

PreviewTunnelFrame PreviewTunnelFrame::request(std::int64_t id, std::string method, std::string path, PreviewHeaders headers) {
  return {id, Request{std::move(method), std::move(path), std::move(headers)}};
}
PreviewTunnelFrame PreviewTunnelFrame::data(std::int64_t id, std::string payload) { return {id, Data{std::move(payload)}}; }
PreviewTunnelFrame PreviewTunnelFrame::end(std::int64_t id) { return {id, End{}}; }
PreviewTunnelFrame PreviewTunnelFrame::abort(std::int64_t id) { return {id, Abort{}}; }
PreviewTunnelFrame PreviewTunnelFrame::response(std::int64_t id, int status, PreviewHeaders headers) {
  return {id, Response{status, std::move(headers)}};
}
PreviewTunnelFrame PreviewTunnelFrame::error(std::int64_t id, std::string message) { return {id, Error{std::move(message)}}; }
PreviewTunnelFrame PreviewTunnelFrame::webSocketOpen(std::int64_t id, std::string path, PreviewHeaders headers,
                                                     std::vector<std::string> protocols) {
  return {id, WebSocketOpen{std::move(path), std::move(headers), std::move(protocols)}};
}
// Without a protocol the header omits the field altogether, which is different from sending an
// empty string.
PreviewTunnelFrame PreviewTunnelFrame::webSocketAccept(std::int64_t id, std::optional<std::string> protocol) {
  return {id, WebSocketAccept{std::move(protocol)}};
}
PreviewTunnelFrame PreviewTunnelFrame::webSocketMessage(std::int64_t id, bool text, std::string payload) {
  return {id, WebSocketMessage{text, std::move(payload)}};
}
PreviewTunnelFrame PreviewTunnelFrame::webSocketClose(std::int64_t id, std::optional<int> code, std::optional<std::string> reason) {
  return {id, WebSocketClose{code, std::move(reason)}};
}

std::string_view PreviewTunnelFrame::wireType() const {
  // Indexed by the position of the alternative held in `body`, so this list must follow the order
  // of that variant. An alternative inserted in one place alone would shift the names of those
  // after it.
  static constexpr std::string_view names[] = {"req", "data", "end", "abort", "res", "error", "wsopen", "wsaccept", "wsmsg", "wsclose"};
  return names[body.index()];
}

std::variant<std::string, PreviewTunnelFrameError> PreviewTunnelFrame::encode(const PreviewTunnelFrame& frame) {
  // Data and WebSocketMessage are the two bodies with raw bytes. For the others the pointer stays
  // null and the message ends after the header.
  const std::string* payload = nullptr;
  if (const auto* data = frame.as<Data>()) payload = &data->payload;
  if (const auto* message = frame.as<WebSocketMessage>()) payload = &message->payload;
  // Tested before the header is built, so a frame over both limits is reported as payloadTooLarge.
  if (payload && payload->size() > maxOutboundPayload) return PreviewTunnelFrameError::payloadTooLarge(payload->size());

  HeaderWriter writer;
  writer.key("t");
  writer.string(frame.wireType());
  writer.key("id");
  writer.integer(frame.id);
  std::visit(
      [&](const auto& body) {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, Request>) {
          writer.key("method");
          writer.string(body.method);
          writer.key("path");
          writer.string(body.path);
          writer.key("headers");
          writer.headers(body.headers);
        } else if constexpr (std::is_same_v<T, Response>) {
          writer.key("status");
          writer.integer(body.status);
          writer.key("headers");
          writer.headers(body.headers);
        } else if constexpr (std::is_same_v<T, Error>) {
          writer.key("message");
          writer.string(body.message);
        } else if constexpr (std::is_same_v<T, WebSocketOpen>) {
          writer.key("path");
          writer.string(body.path);
          writer.key("headers");
          writer.headers(body.headers);
          writer.key("protocols");
          writer.strings(body.protocols);
        } else if constexpr (std::is_same_v<T, WebSocketAccept>) {
          // Optional fields are written only when set, so the receiver can tell "not given" from
          // an empty or zero value.
          if (body.protocol) {
            writer.key("protocol");
            writer.string(*body.protocol);
          }
        } else if constexpr (std::is_same_v<T, WebSocketMessage>) {
          writer.key("text");
          writer.boolean(body.text);
        } else if constexpr (std::is_same_v<T, WebSocketClose>) {
          if (body.code) {
            writer.key("code");
            writer.integer(*body.code);
          }
          if (body.reason) {
            writer.key("reason");
            writer.string(*body.reason);
          }
        }
      },
      frame.body);
  const std::string header = writer.finish();
  if (header.size() > maxHeaderBytes) return PreviewTunnelFrameError::headerTooLarge(header.size());

  std::string out;
  out.reserve(4 + header.size() + (payload ? payload->size() : 0));
  // The length is sent high byte first: a header of 300 bytes gives 00 00 01 2C. The end frame
  // with id 7 has an 18-byte header, so it starts 00 00 00 12 and takes 22 bytes in all.
  const auto n = static_cast<std::uint32_t>(header.size());
  out += static_cast<char>((n >> 24) & 0xff);
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
  out += header;
  if (payload) out += *payload;
  return out;
}

std::variant<PreviewTunnelFrame, PreviewTunnelFrameError> PreviewTunnelFrame::decode(std::string_view message) {
  if (message.size() < 4) return PreviewTunnelFrameError::truncated();
  // The step through unsigned char prevents sign extension; a signed 0xFF would otherwise set all
  // the higher bits of the length.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(message[i])); };
  // Held in 64 bits, so 4 + n below cannot wrap around.
  const std::uint64_t n = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
  // Judged from the prefix alone, ahead of the completeness test: an excessive length is
  // headerTooLarge even when few bytes follow it.
  if (n > maxHeaderBytes) return PreviewTunnelFrameError::headerTooLarge(n);
  if (message.size() < 4 + n) return PreviewTunnelFrameError::truncated();
  // Everything after the header is payload. Its size is checked for all frame types, though just
  // "data" and "wsmsg" go on to use it.
  const std::string_view payloadBytes = message.substr(4 + n);
  if (payloadBytes.size() > maxInboundPayload) return PreviewTunnelFrameError::payloadTooLarge(payloadBytes.size());

  json::object header;
  std::string type;
  std::int64_t id = 0;
  try {
    boost::system::error_code ec;
    // With an error code, bad JSON is reported in ec instead of thrown. The slice covers exactly
    // the header, so text left over after the JSON value is an error too.
    json::value parsed = json::parse(message.substr(4, n), ec);
    if (ec || !parsed.is_object()) throw Malformed{};
    header = std::move(parsed.get_object());
    const auto* t = member(header, "t");
    if (!t || !t->is_string()) throw Malformed{};
    type = std::string(t->get_string());
    auto idValue = optionalInteger(header, "id");
    if (!idValue) throw Malformed{};
    id = *idValue;
    // Must stay inside the try. The reads further down call the same optional... helpers outside
    // it and count on this check having passed; a new header field that is not covered here could
    // let Malformed escape from decode().
    checkTypes(header);
  } catch (const Malformed&) {
    return PreviewTunnelFrameError::malformedHeader(std::string(kMalformed));
  }

  // Builds the frame only if the header list is well formed, otherwise passes its error on. Shared
  // by the three types that carry headers.
  auto withHeaders = [&](auto make) -> std::variant<PreviewTunnelFrame, PreviewTunnelFrameError> {
    auto headers = readHeaders(header);
    if (auto* failure = std::get_if<PreviewTunnelFrameError>(&headers)) return *failure;
    return make(std::move(std::get<PreviewHeaders>(headers)));
  };

  if (type == "req") {
    // Fields are tested in a fixed order, so a request lacking both method and path reports the
    // method, and a bad header item shows up only once both are present.
    auto method = optionalString(header, "method");
    if (!method) return PreviewTunnelFrameError::malformedHeader(missing(type, "method"));
    auto path = optionalString(header, "path");
    if (!path) return PreviewTunnelFrameError::malformedHeader(missing(type, "path"));
    return withHeaders([&](PreviewHeaders headers) { return request(id, std::move(*method), std::move(*path), std::move(headers)); });
  }
  if (type == "data") return data(id, std::string(payloadBytes));
  if (type == "end") return end(id);
  if (type == "abort") return abort(id);
  if (type == "res") {
    auto status = optionalInteger(header, "status");
    if (!status) return PreviewTunnelFrameError::malformedHeader(missing(type, "status"));
    return withHeaders([&](PreviewHeaders headers) { return response(id, static_cast<int>(*status), std::move(headers)); });
  }
  // The message is optional on the wire; without one the frame holds an empty string.
  if (type == "error") return error(id, optionalString(header, "message").value_or(""));
  if (type == "wsopen") {
    auto path = optionalString(header, "path");
    if (!path) return PreviewTunnelFrameError::malformedHeader(missing(type, "path"));
    std::vector<std::string> protocols;
    if (const auto* list = member(header, "protocols")) {
      for (const auto& item : list->get_array()) protocols.emplace_back(item.get_string());
    }
    return withHeaders([&](PreviewHeaders headers) {
      return webSocketOpen(id, std::move(*path), std::move(headers), std::move(protocols));
    });
  }
  if (type == "wsaccept") return webSocketAccept(id, optionalString(header, "protocol"));
  // A message without the flag is treated as binary.
  if (type == "wsmsg") return webSocketMessage(id, optionalBoolean(header, "text").value_or(false), std::string(payloadBytes));
  if (type == "wsclose") {
    auto code = optionalInteger(header, "code");
    return webSocketClose(id, code ? std::optional<int>(static_cast<int>(*code)) : std::nullopt, optionalString(header, "reason"));
  }
  // Reached after the type checks, so an unknown type with a wrongly typed known field is reported
  // as malformed instead.
  return PreviewTunnelFrameError::unknownType(type);
}

std::vector<PreviewTunnelFrame> PreviewTunnelFrame::dataFrames(std::int64_t id, std::string_view payload, std::size_t chunkSize) {
  std::vector<PreviewTunnelFrame> out;
  // An empty payload gives no frames, and no end frame is added, so finishing the body is left to
  // the caller. Ten bytes with a chunk size of 4 give frames of 4, 4 and 2 bytes, all with the
  // same id.
  for (auto& piece : chunked(payload, chunkSize)) out.push_back(data(id, std::move(piece)));
  return out;
}

std::string PreviewTunnelFrameError::describe() const {
  // The size errors carry `length` and the two header errors `text`, so each case prints the field
  // that is set for it.
  switch (kind) {
    case Kind::headerTooLarge: return "headerTooLarge(" + std::to_string(length) + ")";
    case Kind::payloadTooLarge: return "payloadTooLarge(" + std::to_string(length) + ")";
    case Kind::malformedHeader: return "malformedHeader(" + text + ")";
    case Kind::unknownType: return "unknownType(" + text + ")";
    case Kind::truncated: return "truncated";
  }
  // Follows the switch for a value outside the enumeration.
  return "unknown";
}

std::vector<std::string> chunked(std::string_view bytes, std::size_t size) {
  std::vector<std::string> out;
  // A size of zero would divide by zero in the next line and leave the loop below standing still.
  if (size == 0) return out;  // a caller error; every caller passes a positive constant
  // Rounds up to the number of pieces: (10 + 4 - 1) / 4 is 3.
  out.reserve((bytes.size() + size - 1) / size);
  // substr stops at the end of the input, so the last piece may be shorter than `size`.
  for (std::size_t at = 0; at < bytes.size(); at += size) out.emplace_back(bytes.substr(at, size));
  return out;
}

}  // namespace mobrel::core
