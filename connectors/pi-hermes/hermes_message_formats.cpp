/*
 * Turns raw database values into text, images and tool call summaries, answering odd input with an
 * empty result instead of an error. A row's content passes through hermesTextValue, then
 * hermesDecodeContent, whose JSON value feeds both hermesContentText and hermesContentImages. Tool
 * calls take a separate path: parse builds each Call through Call::init, and summary leans on
 * argumentSummary for the part in brackets. No state is kept between calls, so the order matters
 * only in that each step needs the previous one's output.
 */
#include "connectors/pi-hermes/hermes_message_formats.hpp"

#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "MobrelConnectorKit/runtime/lossy_utf8.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "connectors/pi-hermes/turn_support.hpp"

#include <boost/json.hpp>

namespace mobrel::connectors::hermes {

namespace json = boost::json;

namespace {

// The explicit length is needed because the literal starts with NUL: measured as a C string it
// would be empty, and every stored text would then seem to carry the marker.
constexpr std::string_view kContentMarker("\0json:", 6);

const json::value* member(const json::object& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &found->value();
}

// Objects and arrays only at the top level.
std::optional<json::value> parseStructured(std::string_view text) {
  boost::system::error_code error;
  json::value value = json::parse(text, error);
  // Scalars are refused so that an argument string such as "42" or "true" stays the text it was
  // instead of turning into a number or boolean.
  if (error || !(value.is_object() || value.is_array())) return std::nullopt;
  return value;
}

// The limit counts characters, not bytes, and the ellipsis comes on top of it: with maxLength 5,
// "abcdefg" becomes "abcde…", six characters.
std::string shorten(const std::string& text, std::size_t maxLength) {
  if (protocol::unicode::hasAtMostCharacters(text, maxLength)) return text;
  return protocol::unicode::prefixCharacters(text, maxLength) + "…";
}

}  // namespace

// The table name is spliced into the SQL text, not bound as a parameter, so it must not come from
// stored or received data.
std::set<std::string> hermesTableColumns(std::string_view table, kit::SQLiteDatabase& database) {
  std::set<std::string> columns;
  for (const auto& row : database.query("PRAGMA table_info(" + std::string(table) + ")")) {
    auto name = row.find("name");
    if (name == row.end()) continue;
    if (auto text = name->second.textValue(); text && name->second.kind() == kit::SQLiteValue::Kind::text) {
      columns.insert(*text);
    }
  }
  return columns;
}

// Integers become decimal text, so a numeric id 7 and a text id "7" read the same. Blobs are
// decoded leniently, which keeps a message with broken UTF-8 readable. A null pointer and the
// remaining kinds, reals among them, give no text.
std::optional<std::string> hermesTextValue(const kit::SQLiteValue* value) {
  if (!value) return std::nullopt;
  switch (value->kind()) {
    case kit::SQLiteValue::Kind::integer:
      return std::to_string(*value->integerValue());
    case kit::SQLiteValue::Kind::text:
      return value->textValue();
    case kit::SQLiteValue::Kind::blob: {
      const auto* blob = value->blobValue();
      return kit::decodeUTF8Lossy(std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::string> hermesTextValue(const kit::SQLiteRow& row, std::string_view column) {
  auto found = row.find(column);
  return hermesTextValue(found == row.end() ? nullptr : &found->second);
}

// Without the marker the text is wrapped as a JSON string and not parsed, so a user message that
// reads [1] stays those three characters. The result is absent only when the marker is there and
// the JSON after it does not parse.
std::optional<json::value> hermesDecodeContent(std::string_view stored) {
  if (stored.starts_with(kContentMarker)) {
    boost::system::error_code error;
    json::value value = json::parse(stored.substr(kContentMarker.size()), error);
    if (error) return std::nullopt;
    return value;
  }
  return json::value(json::string(stored));
}

// A part without a type, or with one that isn't a string, is judged by its text field alone. A
// part of another named type is skipped even if it has text.
std::optional<std::string> hermesPartText(const json::value& part) {
  if (const auto* text = part.if_string()) return std::string(*text);
  const auto* object = part.if_object();
  if (!object) return std::nullopt;
  if (const auto* type = member(*object, "type"); type && type->is_string()) {
    const std::string_view name = type->get_string();
    if (name != "text" && name != "input_text" && name != "output_text") return std::nullopt;
  }
  if (const auto* text = member(*object, "text"); text && text->is_string()) return std::string(text->get_string());
  return std::nullopt;
}

std::optional<std::string> hermesContentText(const json::value& content) {
  if (const auto* text = content.if_string()) return std::string(*text);
  if (const auto* array = content.if_array()) {
    // Stays absent until a part yields text, which keeps "no text parts" apart from "one empty
    // text". For example "a", an image and "b" give "a", a line break and "b".
    std::optional<std::string> joined;
    for (const auto& part : *array) {
      auto text = hermesPartText(part);
      if (!text) continue;
      if (joined) {
        joined->push_back('\n');
        *joined += *text;
      } else {
        joined = std::move(text);
      }
    }
    return joined;
  }
  if (const auto* object = content.if_object()) {
    if (const auto* text = member(*object, "text"); text && text->is_string()) return std::string(text->get_string());
    // An object's own string text wins over its content. The recursion ends because each step goes
    // one level deeper into a finite document.
    if (const auto* inner = member(*object, "content")) return hermesContentText(*inner);
  }
  return std::nullopt;
}

std::optional<kit::ImageSource> hermesPartImage(const json::value& part) {
  const auto* object = part.if_object();
  if (!object) return std::nullopt;
  const auto* type = member(*object, "type");
  if (!type || !type->is_string() || (type->get_string() != "image_url" && type->get_string() != "input_image")) {
    return std::nullopt;
  }
  const auto* image = member(*object, "image_url");
  if (!image) return std::nullopt;
  // image_url may be the address itself or an object holding it under url. An object without url
  // leaves this pointer on the object, which then fails the string check below.
  const json::value* url = image;
  if (const auto* inner = image->if_object()) {
    if (const auto* found = member(*inner, "url")) url = found;
  }
  if (const auto* text = url->if_string()) return kit::ImageSource::fromDataURL(*text);
  return std::nullopt;
}

std::vector<kit::ImageSource> hermesContentImages(const json::value& content) {
  std::vector<kit::ImageSource> images;
  if (const auto* array = content.if_array()) {
    for (const auto& part : *array) {
      if (auto image = hermesPartImage(part)) images.push_back(std::move(*image));
    }
  }
  return images;
}

namespace HermesToolCalls {

// Accepts both the nested form, with name and arguments under function, and the flat form. Each
// field falls back on its own, so a nested name can go with top-level arguments. A name that is
// present but not a string ends the attempt without trying the other place.
std::optional<Call> Call::init(const json::object& object) {
  const json::object* function = nullptr;
  if (const auto* value = member(object, "function")) function = value->if_object();
  const json::value* name = function && member(*function, "name") ? member(*function, "name") : member(object, "name");
  if (!name || !name->is_string()) return std::nullopt;
  Call call;
  call.name = pihermes::trimmedText(name->get_string());
  if (call.name.empty()) return std::nullopt;
  const json::value* arguments =
      function && member(*function, "arguments") ? member(*function, "arguments") : member(object, "arguments");
  if (arguments) {
    if (const auto* text = arguments->if_string()) {
      // Arguments often arrive as JSON inside a string. {"path":"a"} in quotes becomes an object,
      // plain text such as ls -la stays a string, and a blank string leaves the arguments absent.
      if (auto parsed = parseStructured(*text)) {
        call.arguments = std::move(*parsed);
      } else if (!pihermes::isBlank(*text)) {
        call.arguments = *arguments;
      }
    } else {
      call.arguments = *arguments;
    }
  }
  return call;
}

// maxLength bounds the detail in brackets; a terminal command is returned trimmed but at full
// length. A blank or missing command falls through to the general form.
std::string Call::summary(std::size_t maxLength) const {
  if (name == "terminal" && arguments && arguments->is_object()) {
    if (const auto* command = member(arguments->get_object(), "command"); command && command->is_string()) {
      std::string trimmed = pihermes::trimmedText(command->get_string());
      if (!trimmed.empty()) return "terminal: " + trimmed;
    }
  }
  const std::string detail = argumentSummary(arguments, maxLength);
  if (!detail.empty()) return name + "(" + detail + ")";
  return name + "()";
}

std::vector<Call> parse(std::string_view text) {
  auto value = parseStructured(text);
  if (!value || !value->is_array()) return {};
  std::vector<Call> calls;
  for (const auto& element : value->get_array()) {
    // One element that isn't an object rejects the whole list, whereas the loop below drops just
    // the calls without a usable name. Positions in the result therefore count kept calls, not
    // stored elements.
    if (!element.is_object()) return {};
  }
  for (const auto& element : value->get_array()) {
    if (auto call = Call::init(element.get_object())) calls.push_back(std::move(*call));
  }
  return calls;
}

std::string argumentSummary(const std::optional<json::value>& arguments, std::size_t maxLength) {
  if (!arguments) return {};
  if (const auto* object = arguments->if_object()) {
    // The list is in order of preference, not the object's order: with both command and path set,
    // path is shown. Blank and non-string values are passed over.
    for (std::string_view key : {"path", "file_path", "query", "url", "pattern", "command", "name"}) {
      if (const auto* value = member(*object, key); value && value->is_string() && !pihermes::isBlank(value->get_string())) {
        return shorten(pihermes::collapseWhitespace(value->get_string()), maxLength);
      }
    }
    if (object->empty()) return {};
  } else if (const auto* text = arguments->if_string()) {
    return shorten(pihermes::collapseWhitespace(*text), maxLength);
  }
  // Reached by an array, or by an object in which no preferred key held text; its JSON is shown
  // instead. If the conversion throws, the empty result makes summary print name().
  if (arguments->is_object() || arguments->is_array()) {
    try {
      return shorten(kit::JSONValue::fromBoost(*arguments).jsonText(), maxLength);
    } catch (const std::exception&) {
      return {};
    }
  }
  return {};
}

}  // namespace HermesToolCalls

}  // namespace mobrel::connectors::hermes
