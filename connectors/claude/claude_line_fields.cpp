/*
 * Picks the wanted fields out of one JSON line in a single pass over the events of the Boost.JSON
 * parser. scanClaudeLine runs the parser with a Scanner as its handler: member() turns a key into
 * a Slot kept in pending, and the value event that follows asks next() for that slot and stores,
 * enters or skips the value. A short stack of frames tells whose keys are being looked up, and a
 * bare counter tracks the containers inside a skipped value. When the scan returns false the
 * fields may be half filled, so the caller must drop them.
 */
#include "connectors/claude/claude_line_fields.hpp"

#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "MobrelProtocol/json_parse_support.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <cstdint>

namespace mobrel::connectors::claude {

namespace json = boost::json;

// A key's position in kInputKeys is also its position in input: "pattern" stands at 4, so its text
// is input[4]. A key outside the list gives nullptr just like an absent member, so a key that a
// summary asks for must be in the list. The pointer leads into this block and ends with it.
const std::string* ClaudeContentFields::Block::inputField(std::string_view key) const {
  for (std::size_t i = 0; i < kInputKeys.size(); ++i) {
    if (kInputKeys[i] == key) return input[i] ? &*input[i] : nullptr;
  }
  return nullptr;
}

namespace {

// The bytes are read as unsigned char because with a signed char no value could reach 0x80 and the
// test would never fire. Empty text counts as ASCII.
bool isASCII(std::string_view text) noexcept {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// What the value about to be read is to the page.
enum class Slot : std::uint8_t {
  ignored,
  root,
  type,
  role,
  uuid,
  timestamp,
  isSidechain,
  isMeta,
  isApiErrorMessage,
  message,
  content,  // the line's "content" or the message's
  model,
  element,  // an element of a content array
  blockType,
  blockText,
  blockThinking,
  blockSignature,
  blockName,
  blockInput,
  blockSource,
  inputField,
  sourceType,
  sourceData,
  sourceMediaType,
};

// The containers whose members (or elements) are looked at.
enum class Frame : std::uint8_t { line, message, contentArray, block, input, source };

// Follows the parser's events through the line, keeping only the fields of ClaudeLineFields.
// Containers nobody looks into are passed over by depth alone.
struct Scanner : protocol::ProtocolJSON::detail::ParserHandlerBase {
  explicit Scanner(ClaudeLineFields& into) : fields(into) {}

  // The caller's struct, written in place; it must outlive the parser that holds this handler.
  ClaudeLineFields& fields;
  bool refused = false;  // a key that is not ASCII where keys are looked up

  // At most line > message > content array > block > input or source.
  std::array<Frame, 5> frames{};
  std::size_t depth = 0;
  std::size_t skipped = 0;  // open containers inside an ignored value
  ClaudeContentFields* content = nullptr;  // the content whose array is open
  // Valid from a key to its value. After a nested container closes it is stale, but in an object
  // the next key overwrites it before another value comes, and in a content array next() does not
  // consult it.
  Slot pending = Slot::root;  // the value of the key just read
  std::size_t inputIndex = 0;
  std::string key;   // the earlier pieces of a key split across writes
  std::string text;  // the earlier pieces of a wanted string split across writes

  // The block, input and source frames are entered only after an element was appended, so back()
  // exists there. Look it up afresh for each event: a later append may move the blocks.
  ClaudeContentFields::Block& block() { return content->blocks.back(); }

  Slot next() const {
    if (depth == 0) return Slot::root;
    if (frames[depth - 1] == Frame::contentArray) return Slot::element;
    return pending;
  }

  // There is no bounds check because the stack cannot outgrow its five places: no slot found
  // inside input or source leads to a further push.
  void push(Frame frame) { frames[depth++] = frame; }

  // The key of the next member: what its value is, with the earlier value under the same key
  // forgotten (the later of two equal keys wins).
  Slot member(std::string_view name) {
    switch (frames[depth - 1]) {
      case Frame::line:
        // A line has many members the page does not read: their lengths rule most out at once.
        switch (name.size()) {
          // The case is the exact length of the names below it, so a new name must go under its
          // own length or it will never match.
          case 4:
            if (name == "type") return fields.type.reset(), Slot::type;
            // hasRole is set whatever the value turns out to be, which lets the reader tell a line
            // without a role from one whose role is not a string.
            if (name == "role") return fields.hasRole = true, fields.role.reset(), Slot::role;
            if (name == "uuid") return fields.uuid.reset(), Slot::uuid;
            break;
          case 6:
            if (name == "isMeta") return fields.isMeta.reset(), Slot::isMeta;
            break;
          case 7:
            if (name == "message") {
              // Everything read from an earlier message goes, not just the flag: after
              // "message":{"model":"a"},"message":null no model may remain.
              fields.messageObject = false;
              fields.model.reset();
              fields.messageContent = {};
              return Slot::message;
            }
            if (name == "content") {
              fields.content = {};
              content = &fields.content;
              return Slot::content;
            }
            break;
          case 9:
            if (name == "timestamp") return fields.timestamp.reset(), Slot::timestamp;
            break;
          case 11:
            if (name == "isSidechain") return fields.isSidechain.reset(), Slot::isSidechain;
            break;
          case 17:
            if (name == "isApiErrorMessage") return fields.isApiErrorMessage.reset(), Slot::isApiErrorMessage;
            break;
        }
        return Slot::ignored;
      case Frame::message:
        if (name == "model") return fields.model.reset(), Slot::model;
        if (name == "content") {
          fields.messageContent = {};
          content = &fields.messageContent;
          return Slot::content;
        }
        return Slot::ignored;
      case Frame::block: {
        auto& b = block();
        // Set for any key, including those that are not kept, so {"x":1} counts as having members
        // and {} does not.
        b.hasMembers = true;
        if (name == "type") return b.type.reset(), Slot::blockType;
        if (name == "text") return b.text.reset(), Slot::blockText;
        if (name == "thinking") return b.thinking.reset(), Slot::blockThinking;
        if (name == "signature") return b.signature.reset(), Slot::blockSignature;
        if (name == "name") return b.name.reset(), Slot::blockName;
        if (name == "input") {
          b.inputObject = false;
          for (auto& value : b.input) value.reset();
          return Slot::blockInput;
        }
        if (name == "source") {
          b.sourceObject = false;
          b.sourceType.reset();
          b.sourceData.reset();
          b.sourceMediaType.reset();
          return Slot::blockSource;
        }
        return Slot::ignored;
      }
      case Frame::input:
        for (std::size_t i = 0; i < ClaudeContentFields::kInputKeys.size(); ++i) {
          if (ClaudeContentFields::kInputKeys[i] == name) {
            // Slot::inputField does not say which input member it is; stringField() takes that
            // from this index when the string arrives.
            inputIndex = i;
            block().input[i].reset();
            return Slot::inputField;
          }
        }
        return Slot::ignored;
      case Frame::source:
        if (name == "type") return block().sourceType.reset(), Slot::sourceType;
        if (name == "data") return block().sourceData.reset(), Slot::sourceData;
        if (name == "media_type") return block().sourceMediaType.reset(), Slot::sourceMediaType;
        return Slot::ignored;
      case Frame::contentArray: break;
    }
    return Slot::ignored;
  }

  // Has to name a field for every slot that wantsString() accepts, apart from content, which
  // on_string() handles itself: the result is dereferenced there without a null check. A new text
  // slot needs a case here, and a new non-text slot needs one in wantsString().
  std::optional<std::string>* stringField(Slot slot) {
    switch (slot) {
      case Slot::type: return &fields.type;
      case Slot::role: return &fields.role;
      case Slot::uuid: return &fields.uuid;
      case Slot::timestamp: return &fields.timestamp;
      case Slot::model: return &fields.model;
      case Slot::blockType: return &block().type;
      case Slot::blockText: return &block().text;
      case Slot::blockThinking: return &block().thinking;
      case Slot::blockSignature: return &block().signature;
      case Slot::blockName: return &block().name;
      case Slot::inputField: return &block().input[inputIndex];
      case Slot::sourceType: return &block().sourceType;
      case Slot::sourceData: return &block().sourceData;
      case Slot::sourceMediaType: return &block().sourceMediaType;
      default: return nullptr;
    }
  }

  static bool wantsString(Slot slot) {
    switch (slot) {
      case Slot::ignored:
      case Slot::root:
      case Slot::isSidechain:
      case Slot::isMeta:
      case Slot::isApiErrorMessage:
      case Slot::message:
      case Slot::element:
      case Slot::blockInput:
      case Slot::blockSource: return false;
      default: return true;
    }
  }

  // A value that is neither a string nor a container (for a flag: not true or false either).
  bool scalar() {
    if (skipped > 0) return true;
    const Slot slot = next();
    // A number or null in a content array still adds a blank block, so [1] yields one block with
    // object false. The readers need to see it, since one element that is not an object makes them
    // discard the whole array.
    if (slot == Slot::element) content->blocks.emplace_back();
    if (slot == Slot::content) content->shape = ClaudeContentFields::Shape::other;
    return true;
  }

  bool on_object_begin(json::error_code&) {
    if (skipped > 0) return ++skipped, true;
    switch (next()) {
      case Slot::root:
        fields.object = true;
        push(Frame::line);
        return true;
      case Slot::message:
        fields.messageObject = true;
        push(Frame::message);
        return true;
      case Slot::element:
        content->blocks.emplace_back().object = true;
        push(Frame::block);
        return true;
      case Slot::blockInput:
        block().inputObject = true;
        push(Frame::input);
        return true;
      case Slot::blockSource:
        block().sourceObject = true;
        push(Frame::source);
        return true;
      // The content is noted as present but unusable, and the object itself is then skipped like
      // an unwanted one.
      case Slot::content: content->shape = ClaudeContentFields::Shape::other; break;
      default: break;
    }
    ++skipped;
    return true;
  }
  bool on_array_begin(json::error_code&) {
    if (skipped > 0) return ++skipped, true;
    switch (next()) {
      case Slot::content:
        content->shape = ClaudeContentFields::Shape::array;
        content->blocks.reserve(4);
        push(Frame::contentArray);
        return true;
      case Slot::element: content->blocks.emplace_back(); break;
      default: break;
    }
    ++skipped;
    return true;
  }
  bool close() {
    // Containers inside a skipped value are counted and never pushed, so while the counter is
    // above zero the one closing belongs to it and not to the stack.
    if (skipped > 0) {
      --skipped;
    } else {
      --depth;
    }
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) { return close(); }
  bool on_array_end(std::size_t, json::error_code&) { return close(); }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (skipped == 0) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& error) {
    if (skipped > 0) return true;
    std::string_view name(s.data(), s.size());
    // After the append, name views the key buffer itself, which is why the buffer is cleared only
    // after member() has finished with the name.
    if (!key.empty()) name = key.append(name);
    if (!isASCII(name)) {
      refused = true;
      error = json::error::syntax;
      return false;
    }
    pending = member(name);
    key.clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (skipped == 0 && wantsString(next())) text.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    if (skipped > 0) return true;
    const Slot slot = next();
    if (slot == Slot::element) {
      content->blocks.emplace_back();
      return true;
    }
    // A string given for a flag or for message is dropped here; the field stays unset because
    // member() already reset it.
    if (!wantsString(slot)) return true;
    std::string value;
    if (text.empty()) {
      value.assign(s.data(), s.size());
    } else {
      value = std::move(text.append(s.data(), s.size()));
      // A moved-from string has an unspecified value, and the next string is taken as unsplit only
      // when this buffer is empty.
      text.clear();
    }
    if (slot == Slot::content) {
      content->shape = ClaudeContentFields::Shape::string;
      content->text = std::move(value);
    } else {
      *stringField(slot) = std::move(value);
    }
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    if (skipped > 0) return true;
    switch (next()) {
      case Slot::isSidechain: fields.isSidechain = b; return true;
      case Slot::isMeta: fields.isMeta = b; return true;
      case Slot::isApiErrorMessage: fields.isApiErrorMessage = b; return true;
      // A boolean outside the three flags is treated like a number or null, so it too can add a
      // blank block or mark a content as other.
      default: return scalar();
    }
  }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) {
    numbers.clear();
    return scalar();
  }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) {
    numbers.clear();
    return scalar();
  }
  bool on_double(double d, json::string_view s, json::error_code& error) {
    if (!numbers.finishDouble(d, s, error)) return false;
    return scalar();
  }
  bool on_null(json::error_code&) { return scalar(); }
};

}  // namespace

bool scanClaudeLine(std::string_view line, ClaudeLineFields& fields) {
  json::parse_options options;
  options.max_depth = kit::JSONValue::kMaxParseDepth;
  json::basic_parser<Scanner> parser(options, fields);
  boost::system::error_code error;
  // The false says that no more input follows, so a line cut off in the middle of a value is an
  // error.
  const std::size_t used = parser.write_some(false, line.data(), line.size(), error);
  const auto& scanner = parser.handler();
  // The parser stops after one complete value, so for a line such as {} {} it reports no error but
  // uses fewer bytes than the line has; the length check turns that line down.
  return !error && used == line.size() && !scanner.refused && !scanner.numbers.outOfRange();
}

}  // namespace mobrel::connectors::claude
