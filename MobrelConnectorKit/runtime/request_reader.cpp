/*
 * Reads a peer's JSON through typed calls and records which members were looked at, so that
 * whatever was not understood can be named in a refusal. A reader is a light handle, a node index
 * plus a shared State; opening objects, arrays or embedded JSON adds nodes to that State, and
 * reads leave marks on them. leftOver gathers the marks of the whole State, so declineReason
 * belongs after the reads. Keys that fold to one composed form are recorded when a node is made or
 * a value is taken whole, and they come first in the reason.
 */
#include "MobrelConnectorKit/runtime/request_reader.hpp"

#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/shown_text.hpp"
#include "MobrelProtocol/unicode_text.hpp"

#include <algorithm>
#include <unordered_map>

namespace mobrel::kit {

namespace {

bool isASCII(std::string_view text) noexcept {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string memberPath(const std::string& parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  std::string out = parent;
  out += '.';
  out += key;
  return out;
}

std::string elementPath(const std::string& parent, std::size_t index) {
  return (parent.empty() ? std::string("params") : parent) + "[" + std::to_string(index) + "]";
}

// The form two keys share when they are one key to JSONValue: the canonical composition, or
// the bytes of an ASCII key (no other spelling of it exists... except by a non-ASCII one,
// whose composition is then the ASCII key).
std::string keyForm(std::string_view key) {
  // For example, é as one code point and as e plus a combining accent both give the single code
  // point, and the Kelvin sign composes to the ASCII letter K.
  if (isASCII(key)) return std::string(key);
  try {
    return protocol::unicode::nfc(key);
  } catch (...) {
    return std::string(key);
  }
}

// The members of `members` whose keys are one key to JSONValue with another member's, each
// distinct spelling once, in the order written.
std::vector<std::string_view> sameKeys(const PeerJSON::Object& members) {
  std::vector<std::string_view> out;
  if (members.size() < 2) return out;
  std::unordered_map<std::string, std::size_t> firstOf;  // form -> index of its first member
  std::vector<bool> colliding(members.size(), false);
  firstOf.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    // try_emplace keeps the first index, so a third spelling still marks the first member and
    // itself. Keys with equal bytes collide too and are listed once below.
    auto [it, added] = firstOf.try_emplace(keyForm(members[i].key), i);
    if (!added) {
      colliding[it->second] = true;
      colliding[i] = true;
    }
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!colliding[i]) continue;
    const std::string_view key = members[i].key;
    if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
  }
  return out;
}

}  // namespace

// What the readers of one request share. Nodes point straight into the values, so a parsed tree
// has to stay in trees as long as its nodes exist. A reader holds an index and not a pointer,
// since the vector moves its nodes when it grows.
struct RequestReader::State {
  enum class Mark : std::uint8_t { unread, read, wrongType };
  struct Node {
    const PeerJSON* value = nullptr;
    std::string path;
    std::vector<Mark> members;  // by position, for an object
    Mark self = Mark::unread;   // for a value that is not an object
    std::vector<std::string> sameKeys;  // paths of keys that are one to JSONValue, found here
  };

  std::vector<std::shared_ptr<const PeerJSON>> trees;
  std::vector<Node> nodes;
  std::unordered_map<const PeerJSON*, std::size_t> nodeOf;
  // Keys of a message's own object that are one to JSONValue (forMessage).
  std::vector<std::string> envelopeSameKeys;

  // Finds or makes the node of a value, known by its address. Reading a member again therefore
  // reaches the same node, which keeps its first path and the marks made so far.
  std::size_t node(const PeerJSON& value, std::string path) {
    if (auto it = nodeOf.find(&value); it != nodeOf.end()) return it->second;
    Node n{.value = &value, .path = std::move(path)};
    if (const PeerJSON::Object* members = value.objectValue()) {
      n.members.assign(members->size(), Mark::unread);
      for (std::string_view key : kit::sameKeys(*members)) n.sameKeys.push_back(memberPath(n.path, key));
    }
    nodes.push_back(std::move(n));
    nodeOf.emplace(&value, nodes.size() - 1);
    return nodes.size() - 1;
  }

  // Every pair of keys that are one to JSONValue anywhere inside `value`, into `out`.
  static void sameKeysWithin(const PeerJSON& value, const std::string& path, std::vector<std::string>& out) {
    if (const PeerJSON::Object* members = value.objectValue()) {
      for (std::string_view key : kit::sameKeys(*members)) out.push_back(memberPath(path, key));
      for (const PeerJSON::Member& member : *members) sameKeysWithin(member.value, memberPath(path, member.key), out);
    } else if (const PeerJSON::Array* elements = value.arrayValue()) {
      for (std::size_t i = 0; i < elements->size(); ++i) sameKeysWithin((*elements)[i], elementPath(path, i), out);
    }
  }
};

RequestReader::RequestReader(std::shared_ptr<State> state, std::size_t node) : state_(std::move(state)), node_(node) {}

RequestReader::RequestReader(PeerJSON root, std::string path)
    : RequestReader(std::make_shared<const PeerJSON>(std::move(root)), std::move(path)) {}

RequestReader::RequestReader(std::shared_ptr<const PeerJSON> root, std::string path) : state_(std::make_shared<State>()) {
  // A null pointer becomes a default PeerJSON, so that the node has a value to point to.
  if (!root) root = std::make_shared<const PeerJSON>();
  state_->trees.push_back(root);
  node_ = state_->node(*root, std::move(path));
}

RequestReader RequestReader::parse(std::string_view text, std::string path, PeerJSON::Limits limits) {
  return RequestReader(PeerJSON::parse(text, limits), std::move(path));
}

RequestReader RequestReader::forMessage(std::string_view messageText, PeerJSON::Limits limits) {
  auto message = std::make_shared<const PeerJSON>(PeerJSON::parse(messageText, limits));
  // Static because a node keeps its address: without params the reader stands on this value, which
  // no entry of trees keeps alive.
  static const PeerJSON none;
  const PeerJSON* params = message->find("params");
  RequestReader reader(std::make_shared<State>(), 0);
  reader.state_->trees.push_back(message);
  // The envelope gets no node, so its other members are not reported as unread; only its colliding
  // keys are kept, for leftOver.
  if (const PeerJSON::Object* members = message->objectValue()) {
    for (std::string_view key : sameKeys(*members)) reader.state_->envelopeSameKeys.emplace_back(key);
  }
  reader.node_ = reader.state_->node(params != nullptr ? *params : none, {});
  return reader;
}

const PeerJSON& RequestReader::value() const noexcept { return *state_->nodes[node_].value; }
// This refers into nodes, so the reference may end as soon as a reader of the same State makes
// another node.
const std::string& RequestReader::path() const noexcept { return state_->nodes[node_].path; }

namespace {

// The position of the first member under exactly `key`, or nothing.
std::optional<std::size_t> position(const PeerJSON& value, std::string_view key) {
  const PeerJSON::Object* members = value.objectValue();
  if (members == nullptr) return std::nullopt;
  for (std::size_t i = 0; i < members->size(); ++i) {
    if ((*members)[i].key == key) return i;
  }
  return std::nullopt;
}

}  // namespace

// Looks without marking: a member only asked about here still counts as unread. With a repeated
// key the first one decides.
bool RequestReader::has(std::string_view key) const {
  const PeerJSON& object = value();
  auto at = position(object, key);
  return at && !(*object.objectValue())[*at].value.isNull();
}

std::optional<PeerJSON::Kind> RequestReader::kindOf(std::string_view key) const {
  const PeerJSON* member = value().find(key);
  if (member == nullptr || member->isNull()) return std::nullopt;
  return member->kind();
}

namespace {

using Mark = RequestReader::State::Mark;

// Marks every member under exactly `key` (a key written twice is left over as such, not
// as unread) and returns the first when present and not null.
const PeerJSON* visit(RequestReader::State::Node& node, std::string_view key, Mark mark) {
  const PeerJSON::Object* members = node.value->objectValue();
  if (members == nullptr) return nullptr;
  const PeerJSON* first = nullptr;
  for (std::size_t i = 0; i < members->size(); ++i) {
    if ((*members)[i].key != key) continue;
    if (first == nullptr) first = &(*members)[i].value;
    // Each read overwrites the mark, so the last one decides: on a number, text leaves wrongType,
    // and integer afterwards turns that into read if it accepts the number.
    node.members[i] = mark;
  }
  return first != nullptr && !first->isNull() ? first : nullptr;
}

}  // namespace

// A typed read: the member when it has the kind `accepts` takes, else nothing (and the
// member left over as of another type).
#define MOBREL_TYPED_READ(accepts)                                        \
  State::Node& node = state_->nodes[node_];                               \
  const PeerJSON* member = visit(node, key, Mark::read);                  \
  if (member == nullptr) return std::nullopt;                             \
  if (!(accepts)) {                                                       \
    visit(node, key, Mark::wrongType);                                    \
    return std::nullopt;                                                  \
  }

// The macro marks the member as read first and again as wrongType when the condition fails. A
// missing or null member returns before that, so it does not count as a wrong type.
std::optional<std::string> RequestReader::text(std::string_view key) {
  MOBREL_TYPED_READ(member->stringValue() != nullptr)
  return *member->stringValue();
}

std::optional<std::int64_t> RequestReader::integer(std::string_view key) {
  MOBREL_TYPED_READ(member->int64Value().has_value())
  return *member->int64Value();
}

std::optional<bool> RequestReader::boolean(std::string_view key) {
  MOBREL_TYPED_READ(member->boolValue().has_value())
  return *member->boolValue();
}

std::optional<double> RequestReader::number(std::string_view key) {
  MOBREL_TYPED_READ(member->doubleValue().has_value())
  return *member->doubleValue();
}

// Only the member itself is marked in the parent. The child node starts with its own members
// unread, so opening an object does not account for its contents.
std::optional<RequestReader> RequestReader::object(std::string_view key) {
  MOBREL_TYPED_READ(member->objectValue() != nullptr)
  const std::string path = memberPath(node.path, key);
  // The path was built before this call because making the child can move nodes, after which the
  // node reference is dead. member points into a tree and stays good.
  return RequestReader(state_, state_->node(*member, path));
}

// Each element gets a node of its own and has to be read in turn: a text element left alone is
// reported by its index, such as args[1].
std::optional<std::vector<RequestReader>> RequestReader::array(std::string_view key) {
  MOBREL_TYPED_READ(member->arrayValue() != nullptr)
  const std::string path = memberPath(node.path, key);
  std::vector<RequestReader> out;
  const PeerJSON::Array& elements = *member->arrayValue();
  out.reserve(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    out.push_back(RequestReader(state_, state_->node(elements[i], elementPath(path, i))));
  }
  return out;
}

std::optional<std::vector<std::string>> RequestReader::texts(std::string_view key) {
  auto isTexts = [](const PeerJSON& value) {
    // All or nothing: one element that is no string makes the whole member wrongType, while an
    // empty array passes and gives an empty list. No nodes are made, as nothing inside is left to
    // read.
    const PeerJSON::Array* elements = value.arrayValue();
    return elements != nullptr &&
           std::all_of(elements->begin(), elements->end(), [](const PeerJSON& e) { return e.stringValue() != nullptr; });
  };
  MOBREL_TYPED_READ(isTexts(*member))
  std::vector<std::string> out;
  for (const PeerJSON& element : *member->arrayValue()) out.push_back(*element.stringValue());
  return out;
}

#undef MOBREL_TYPED_READ

const PeerJSON* RequestReader::take(std::string_view key) {
  State::Node& node = state_->nodes[node_];
  const PeerJSON* member = visit(node, key, Mark::read);
  if (member == nullptr) return nullptr;
  // The caller gets the value with everything in it and no nodes are made below it, so colliding
  // keys inside have to be looked for here.
  State::sameKeysWithin(*member, memberPath(node.path, key), node.sameKeys);
  return member;
}

std::optional<std::string> RequestReader::whole(std::string_view key) {
  const PeerJSON* member = take(key);
  if (member == nullptr) return std::nullopt;
  return member->jsonText();
}

std::optional<RequestReader> RequestReader::embedded(std::string_view key) {
  State::Node& node = state_->nodes[node_];
  const PeerJSON* member = visit(node, key, Mark::read);
  if (member == nullptr) return std::nullopt;
  std::shared_ptr<const PeerJSON> tree;
  try {
    tree = std::make_shared<const PeerJSON>(member->embedded());
  } catch (const protocol::DecodingError&) {
    visit(node, key, Mark::wrongType);
    return std::nullopt;
  }
  const std::string path = memberPath(node.path, key);
  // The decoded value is a separate tree, so it is stored before a node keeps its address. Its
  // path is that of the member that held it.
  state_->trees.push_back(tree);
  return RequestReader(state_, state_->node(*tree, path));
}

void RequestReader::pass(std::initializer_list<std::string_view> keys) {
  State::Node& node = state_->nodes[node_];
  for (std::string_view key : keys) visit(node, key, Mark::read);
}

// For a reader that stands on a plain value, such as an array element: the mark goes on the node
// itself, not on a member. Null needs no mark, as leftOver passes over it.
std::optional<std::string> RequestReader::textValue() {
  State::Node& node = state_->nodes[node_];
  if (node.value->isNull()) return std::nullopt;
  if (node.value->stringValue() == nullptr) {
    node.self = Mark::wrongType;
    return std::nullopt;
  }
  node.self = Mark::read;
  return *node.value->stringValue();
}

std::optional<std::vector<RequestReader>> RequestReader::elements() {
  State::Node& node = state_->nodes[node_];
  if (node.value->isNull()) return std::nullopt;
  const PeerJSON::Array* elements = node.value->arrayValue();
  if (elements == nullptr) {
    node.self = Mark::wrongType;
    return std::nullopt;
  }
  node.self = Mark::read;
  const std::string path = node.path;
  std::vector<RequestReader> out;
  out.reserve(elements->size());
  for (std::size_t i = 0; i < elements->size(); ++i) {
    out.push_back(RequestReader(state_, state_->node((*elements)[i], elementPath(path, i))));
  }
  return out;
}

std::string RequestReader::wholeValue() {
  State::Node& node = state_->nodes[node_];
  node.self = Mark::read;
  std::fill(node.members.begin(), node.members.end(), Mark::read);
  // The object's own keys were looked at when its node was made.
  if (const PeerJSON::Object* members = node.value->objectValue()) {
    for (const PeerJSON::Member& member : *members) {
      State::sameKeysWithin(member.value, memberPath(node.path, member.key), node.sameKeys);
    }
  } else {
    State::sameKeysWithin(*node.value, node.path, node.sameKeys);
  }
  return node.value->jsonText();
}

// Sets the same marks as wholeValue but gives no text and does not search below for colliding
// keys.
void RequestReader::passValue() {
  State::Node& node = state_->nodes[node_];
  node.self = Mark::read;
  std::fill(node.members.begin(), node.members.end(), Mark::read);
}

// Covers the whole State, not just this reader: envelope keys first, then the nodes in the order
// they were made. The answer is the same from whichever reader it is asked.
std::vector<RequestReader::LeftOver> RequestReader::leftOver() const {
  std::vector<LeftOver> out;
  auto add = [&](std::string path, LeftOver::Why why) {
    for (const LeftOver& seen : out) {
      if (seen.why == why && seen.path == path) return;
    }
    out.push_back(LeftOver{std::move(path), why});
  };
  for (const std::string& key : state_->envelopeSameKeys) add(key, LeftOver::Why::sameKey);
  for (const State::Node& node : state_->nodes) {
    for (const std::string& path : node.sameKeys) add(path, LeftOver::Why::sameKey);
    const PeerJSON::Object* members = node.value->objectValue();
    if (members == nullptr) {
      // The node's own mark counts only for values that are not objects; an object answers through
      // its members, so an empty one leaves nothing over.
      if (node.value->isNull() || node.self == Mark::read) continue;
      add(node.path.empty() ? std::string("params") : node.path,
          node.self == Mark::wrongType ? LeftOver::Why::wrongType : LeftOver::Why::unread);
      continue;
    }
    for (std::size_t i = 0; i < members->size(); ++i) {
      const PeerJSON::Member& member = (*members)[i];
      if (node.members[i] == Mark::wrongType) {
        add(memberPath(node.path, member.key), LeftOver::Why::wrongType);
      } else if (node.members[i] == Mark::unread && !member.value.isNull()) {
        add(memberPath(node.path, member.key), LeftOver::Why::unread);
      }
    }
  }
  return out;
}

std::string RequestReader::namedPaths(const std::vector<LeftOver>& left, std::size_t named) {
  std::string names;
  for (std::size_t i = 0; i < left.size() && i < named; ++i) names += (i > 0 ? "、" : "") + left[i].path;
  // The number is the total, not the rest: with named = 2 and five left over, two paths are
  // followed by 等 5 项.
  if (left.size() > named) names += " 等 " + std::to_string(left.size()) + " 项";
  // Two keys a note names for being one to our value must read as two.
  return protocol::shown::escapedName(names);
}

std::optional<std::string> RequestReader::declineReason(std::string_view peer) const {
  std::vector<LeftOver> left = leftOver();
  if (left.empty()) return std::nullopt;
  std::vector<LeftOver> same;
  std::copy_if(left.begin(), left.end(), std::back_inserter(same),
               [](const LeftOver& l) { return l.why == LeftOver::Why::sameKey; });
  // Colliding keys are reported alone: while there are some, unread or mistyped members are not
  // named.
  if (!same.empty()) {
    return std::string(peer) + " 发来的内容里有 Mobrel 分不开的同名键（" + namedPaths(same) +
           "），没法让你看清批准会做什么";
  }
  return std::string(peer) + " 发来了 Mobrel 不认识的内容（" + namedPaths(left) + "），没法让你看清批准会做什么";
}

}  // namespace mobrel::kit
