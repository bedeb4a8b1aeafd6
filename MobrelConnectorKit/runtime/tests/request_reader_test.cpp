/*
 * Checks how a peer's JSON request is read without losing sight of what was not understood.
 * PeerJSON keeps members in order, repeated and look-alike keys included, and can write the tree
 * back as text. RequestReader walks such a tree and marks what its caller reads; leftOver then
 * lists the rest with a reason, and declineReason words it as a refusal. Nested readers share
 * their marks with the root, so the root is asked once the reading is done.
 */
#include "MobrelConnectorKit/runtime/request_reader.hpp"

#include "MobrelProtocol/protocol_json.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {

using Why = RequestReader::LeftOver::Why;
using Left = std::vector<std::pair<std::string, Why>>;

// Keeps the order of the list, so the tables below check that too. An object's own leftovers come
// before those inside its members: "u" is listed before "l[1]" although "l" is written first.
Left leftOf(const RequestReader& reader) {
  Left out;
  for (const auto& left : reader.leftOver()) out.emplace_back(left.path, left.why);
  return out;
}

TEST(PeerJSONTest, KeepsKeysByTheirBytesInOrderAndTwice) {
  // U+212A, the Kelvin sign, is canonically equivalent to K, and e with U+0301 to U+00E9. A model
  // that merges such keys is left with four of these seven members: b, a, K and the accented e.
  const std::string text = R"({"b":1,"a":2,"b":3,"K":4,"\u212A":5,"e\u0301":6,"\u00e9":7})";
  const PeerJSON tree = PeerJSON::parse(text);
  ASSERT_NE(tree.objectValue(), nullptr);
  std::vector<std::string> keys;
  for (const auto& member : *tree.objectValue()) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b", "K", "\u212A", "e\u0301", "\u00e9"}));
  EXPECT_EQ(tree.find("b")->int64Value(), 1);  // the first, as a lookup by key gives
  EXPECT_EQ(tree.find("\u212A")->int64Value(), 5);
  // The wire model merges what the peer keeps apart: the reason this tree exists.
  EXPECT_EQ(JSONValue::parse(text).objectValue()->size(), 4u);
  EXPECT_TRUE(PeerJSON::sameKey("K", "\u212A"));
  EXPECT_TRUE(PeerJSON::sameKey("e\u0301", "\u00e9"));
  // Equivalence is not case folding, so two cases of one letter stay different keys.
  EXPECT_FALSE(PeerJSON::sameKey("k", "K"));
}

TEST(PeerJSONTest, WritesWhatItReadExactly) {
  struct Case {
    std::string text;
    std::string written;
  };
  // Numbers keep their spelling, such as 1.50, 1e2 and an integer too large for int64, except that
  // -0 is written as 0. In strings, escapes that are not needed become the character itself, while
  // control characters stay escaped.
  const std::vector<Case> cases = {
      {R"({ "z" : 1.50, "a" : [ 1e2, -0, 18446744073709551615 ], "z" : null })",
       R"({"z":1.50,"a":[1e2,0,18446744073709551615],"z":null})"},
      {R"({"t":"line\nbreak \"q\" \\ \u0001 \u00e9 /"})", "{\"t\":\"line\\nbreak \\\"q\\\" \\\\ \\u0001 \u00e9 /\"}"},
      {R"([true,false,null,{}])", R"([true,false,null,{}])"},
  };
  for (const auto& c : cases) {
    const PeerJSON tree = PeerJSON::parse(c.text);
    EXPECT_EQ(tree.jsonText(), c.written) << c.text;
    // The written form must parse and come out unchanged a second time.
    EXPECT_EQ(PeerJSON::parse(tree.jsonText()).jsonText(), c.written) << c.text;
  }
  // Integers and doubles stay apart.
  const PeerJSON numbers = PeerJSON::parse(R"([1, 1.0])");
  EXPECT_EQ((*numbers.arrayValue())[0].kind(), PeerJSON::Kind::integer);
  EXPECT_EQ((*numbers.arrayValue())[1].kind(), PeerJSON::Kind::floating);
  // A whole value spelled with a fraction is still no integer, which is why reading 1.0 as one
  // counts as a wrong type further down.
  EXPECT_EQ((*numbers.arrayValue())[1].int64Value(), std::nullopt);
}

TEST(PeerJSONTest, RefusesBadTextAndWhatExceedsItsBounds) {
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "[";
  for (int i = 0; i < 40; ++i) deep += "]";
  // The bound is inclusive: 40 nested arrays pass with a depth of 40 and fail with 39.
  EXPECT_NO_THROW(PeerJSON::parse(deep, {.maxDepth = 40}));
  EXPECT_THROW(PeerJSON::parse(deep, {.maxDepth = 39}), protocol::DecodingError);
  std::string tooDeep(JSONValue::kMaxParseDepth + 1, '[');
  tooDeep += std::string(JSONValue::kMaxParseDepth + 1, ']');
  EXPECT_THROW(PeerJSON::parse(tooDeep), protocol::DecodingError);
  // The text is nine bytes long, one more than allowed.
  EXPECT_THROW(PeerJSON::parse(R"({"a":"b"})", {.maxBytes = 8}), protocol::DecodingError);
  // Besides broken syntax, this covers empty input, a number too large for a double and a byte
  // that is not UTF-8.
  for (const char* bad : {"", "{", R"({"a":1,})", R"({"a":1} x)", "[1e999]", "\"\xff\"", "{'a':1}"}) {
    EXPECT_THROW(PeerJSON::parse(bad), protocol::DecodingError) << bad;
  }
  // A value that is not a string, or a string that does not hold JSON, throws here. The reader's
  // own embedded gives nullopt instead and notes a wrong type.
  EXPECT_THROW(PeerJSON::parse(R"(1)").embedded(), protocol::DecodingError);
  EXPECT_THROW(PeerJSON::parse(R"("{x")").embedded(), protocol::DecodingError);
  EXPECT_THROW(RequestReader::parse("{"), protocol::DecodingError);
}

TEST(RequestReaderTest, LeavesOverWhatItCannotShowAtEveryDepth) {
  struct Case {
    const char* name;
    std::string json;
    // An ASSERT in one of these functions ends just that function, so the leftovers are still
    // compared afterwards.
    std::function<void(RequestReader&)> read;
    Left left;
  };
  const std::vector<Case> cases = {
      {"everything read", R"({"a":"x","n":1,"b":true,"f":1.5,"skip":null,"route":"r"})",
       [](RequestReader& r) {
         EXPECT_EQ(r.text("a"), "x");
         EXPECT_EQ(r.integer("n"), 1);
         EXPECT_EQ(r.boolean("b"), true);
         EXPECT_EQ(r.number("f"), 1.5);
         EXPECT_EQ(r.text("missing"), std::nullopt);
         // Passing marks a member as known without reading its value. The null member "skip" needs
         // neither: it is not touched here and still is not left over.
         r.pass({"route"});
       },
       {}},
      {"left over at depth 3", R"({"a":{"b":{"c":"x","d":2}},"e":1})",
       [](RequestReader& r) {
         auto a = r.object("a");
         ASSERT_TRUE(a);
         auto b = a->object("b");
         ASSERT_TRUE(b);
         EXPECT_EQ(b->text("c"), "x");
         // Opening "a" and "b" accounts for those two objects, so the leftover is the innermost
         // member, "a.b.d".
         r.pass({"e"});
       },
       {{"a.b.d", Why::unread}}},
      {"a member of another type than read", R"({"command":["rm","-rf"],"n":1.0,"o":"x","b":"true"})",
       [](RequestReader& r) {
         // A failed read leaves a wrongType mark on a member that is present. An absent member
         // gives the same nullopt but leaves no trace.
         EXPECT_EQ(r.text("command"), std::nullopt);
         EXPECT_EQ(r.integer("n"), std::nullopt);
         EXPECT_EQ(r.object("o"), std::nullopt);
         EXPECT_EQ(r.boolean("b"), std::nullopt);
       },
       {{"command", Why::wrongType}, {"n", Why::wrongType}, {"o", Why::wrongType}, {"b", Why::wrongType}}},
      {"a later read of the right type takes the member", R"({"path":{"type":"path"}})",
       [](RequestReader& r) {
         // This first try leaves a mark that the fitting read below lifts, so a caller can try one
         // type after another.
         EXPECT_EQ(r.text("path"), std::nullopt);
         auto path = r.object("path");
         ASSERT_TRUE(path);
         EXPECT_EQ(path->text("type"), "path");
       },
       {}},
      {"Key and Kelvin-sign key", R"({"Key":"prod/config.yaml","\u212Aey":"notes/safe.txt"})",
       [](RequestReader& r) {
         // Both members are read, yet both stay left over: reading cannot settle a collision
         // between keys.
         EXPECT_EQ(r.text("Key"), "prod/config.yaml");
         EXPECT_EQ(r.text("\u212Aey"), "notes/safe.txt");
       },
       {{"Key", Why::sameKey}, {"\u212Aey", Why::sameKey}}},
      {"a key written twice", R"({"Key":"a","other":1,"Key":"b"})",
       [](RequestReader& r) {
         // The lookup takes the first of the two, and the path is reported once although the key
         // stands there twice.
         EXPECT_EQ(r.text("Key"), "a");
         r.pass({"other"});
       },
       {{"Key", Why::sameKey}}},
      {"NFC and NFD spellings", R"({"x":{"caf\u00e9":1,"cafe\u0301":2}})",
       [](RequestReader& r) { r.object("x")->pass({"caf\u00e9", "cafe\u0301"}); },
       {{"x.caf\u00e9", Why::sameKey}, {"x.cafe\u0301", Why::sameKey}}},
      {"only the Kelvin spelling is not the plain key", R"({"\u212Aey":"x"})",
       [](RequestReader& r) { EXPECT_EQ(r.text("Key"), std::nullopt); },
       {{"\u212Aey", Why::unread}}},
      {"arrays of objects", R"({"list":[{"x":"1"},{"x":"2","y":3},"s",null,{"x":"3","K":1,"\u212A":2}]})",
       [](RequestReader& r) {
         auto list = r.array("list");
         ASSERT_TRUE(list);
         ASSERT_EQ(list->size(), 5u);
         // The text element is reported as unread, not as a wrong type, and the null element is
         // not reported. The colliding keys of the last element appear twice, once for the
         // collision and once because nobody read them.
         for (auto& element : *list) (void)element.text("x");
       },
       {{"list[1].y", Why::unread}, {"list[2]", Why::unread}, {"list[4].K", Why::sameKey},
        {"list[4].\u212A", Why::sameKey}, {"list[4].K", Why::unread}, {"list[4].\u212A", Why::unread}}},
      {"element values and texts", R"({"l":["a",1],"t":["a","b"],"u":["a",2]})",
       [](RequestReader& r) {
         auto l = r.array("l");
         EXPECT_EQ((*l)[0].textValue(), "a");
         EXPECT_EQ((*l)[1].textValue(), std::nullopt);
         EXPECT_EQ(r.texts("t"), (std::vector<std::string>{"a", "b"}));
         // It is all or nothing: one number among the texts spoils the list, and the mark falls on
         // "u", not on its element.
         EXPECT_EQ(r.texts("u"), std::nullopt);
       },
       {{"u", Why::wrongType}, {"l[1]", Why::wrongType}}},
      {"a member read whole that holds a collision", R"({"args":{"a":[{"K":1,"\u212A":2}]},"plain":{"x":1}})",
       [](RequestReader& r) {
         // Taking a member whole accounts for what is below it, except for colliding keys, which
         // are still searched for at depth.
         EXPECT_EQ(r.whole("args"), "{\"a\":[{\"K\":1,\"\u212A\":2}]}");
         EXPECT_EQ(r.whole("plain"), R"({"x":1})");
       },
       {{"args.a[0].K", Why::sameKey}, {"args.a[0].\u212A", Why::sameKey}}},
      {"arguments sent as JSON in a string", R"({"arguments":"{\"Key\":\"a\",\"\\u212Aey\":\"b\",\"more\":1}","bad":"{x"})",
       [](RequestReader& r) {
         // The string's content is parsed as JSON, and its members are tracked under the path of
         // the member that carried it.
         auto arguments = r.embedded("arguments");
         ASSERT_TRUE(arguments);
         EXPECT_EQ(arguments->text("Key"), "a");
         EXPECT_EQ(r.embedded("bad"), std::nullopt);
       },
       {{"bad", Why::wrongType}, {"arguments.Key", Why::sameKey}, {"arguments.\u212Aey", Why::sameKey},
        {"arguments.\u212Aey", Why::unread}, {"arguments.more", Why::unread}}},
      {"a root that is not an object", R"(["x"])", [](RequestReader&) {}, {{"params", Why::unread}}},
      {"the elements of an array root", R"([{"a":"x","b":1},"y",{"a":{}}])",
       [](RequestReader& r) {
         // Paths in an array root start with "params", as the root has no name of its own.
         auto elements = r.elements();
         ASSERT_TRUE(elements);
         // Asking for the kind is not a read, so "params[0].b" stays left over.
         EXPECT_EQ((*elements)[0].kindOf("b"), PeerJSON::Kind::integer);
         EXPECT_EQ((*elements)[0].kindOf("none"), std::nullopt);
         for (auto& element : *elements) (void)element.text("a");
       },
       {{"params[0].b", Why::unread}, {"params[1]", Why::unread}, {"params[2].a", Why::wrongType}}},
      {"elements of an object", R"({"a":1})", [](RequestReader& r) { EXPECT_EQ(r.elements(), std::nullopt); },
       {{"a", Why::unread}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestReader reader = RequestReader::parse(c.json);
    c.read(reader);
    EXPECT_EQ(leftOf(reader), c.left);
    // A reason to decline must exist exactly when something is left over.
    EXPECT_EQ(reader.declineReason("Codex").has_value(), !c.left.empty());
  }
}

TEST(RequestReaderTest, ReadersOfOneRequestShareTheirMarks) {
  RequestReader root = RequestReader::parse(R"({"o":{"a":1,"b":2}})");
  {
    // The first reader is gone before the second is made, so the marks must outlive the reader
    // that set them.
    auto first = root.object("o");
    (void)first->integer("a");
  }
  // A second reader of the same member continues the first reading.
  auto again = root.object("o");
  // A nested reader lists what is below it, but with paths that start at the root.
  EXPECT_EQ(leftOf(*again), (Left{{"o.b", Why::unread}}));
  (void)again->integer("b");
  EXPECT_EQ(leftOf(root), Left{});
}

TEST(RequestReaderTest, NamesWhatIsLeftOverEscapedAndCapped) {
  RequestReader reader = RequestReader::parse(R"({"a\u202Eb":1,"c":2})");
  // U+202E reverses the direction of displayed text. It is shown escaped so that a key cannot
  // rearrange the message around it.
  EXPECT_EQ(reader.declineReason("Codex"), "Codex 发来了 Mobrel 不认识的内容（a\\u{202E}b、c），没法让你看清批准会做什么");

  std::string many = "{";
  for (int i = 0; i < 10; ++i) many += (i ? "," : "") + std::string("\"m") + std::to_string(i) + "\":1";
  many += "}";
  RequestReader capped = RequestReader::parse(many);
  // Eight paths are named, and the number after them is the total of ten, not the remaining two.
  EXPECT_EQ(RequestReader::namedPaths(capped.leftOver()), "m0、m1、m2、m3、m4、m5、m6、m7 等 10 项");

  // Keys that are one to JSONValue are named as such, even among unknown members.
  RequestReader same = RequestReader::parse(R"({"Key":"a","\u212Aey":"b","x":1})");
  (void)same.text("Key");
  const auto why = same.declineReason("Claude Code");
  ASSERT_TRUE(why);
  // rfind from position 0 finds the text just at the start, so this tests a prefix.
  EXPECT_EQ(why->rfind("Claude Code 发来的内容里有 Mobrel 分不开的同名键（Key、", 0), 0u) << *why;
  // Where keys collide, the message names those and leaves out the merely unread member.
  EXPECT_EQ(why->find("x"), std::string::npos) << *why;
  EXPECT_EQ(RequestReader::parse("{}").declineReason("Codex"), std::nullopt);
}

TEST(RequestReaderTest, ReadsTheParamsOfAMessage) {
  RequestReader reader = RequestReader::forMessage(R"({"jsonrpc":"2.0","id":3,"method":"m","params":{"a":"x"}})");
  // The reader starts at the params, so id, method and jsonrpc are not counted as left over.
  EXPECT_EQ(reader.text("a"), "x");
  EXPECT_EQ(leftOf(reader), Left{});

  RequestReader twice = RequestReader::forMessage(R"({"id":3,"method":"m","params":{"a":"x"},"params":{"a":"y"}})");
  EXPECT_EQ(twice.text("a"), "x");
  // The first params are the ones read, and the repeated key is still reported, so such a message
  // cannot pass unnoticed.
  EXPECT_EQ(leftOf(twice), (Left{{"params", Why::sameKey}}));

  RequestReader none = RequestReader::forMessage(R"({"id":3,"method":"m"})");
  // A message without params reads as null with nothing left over, unlike a root of an unexpected
  // type, which is reported as unread.
  EXPECT_TRUE(none.value().isNull());
  EXPECT_EQ(leftOf(none), Left{});
  EXPECT_THROW(RequestReader::forMessage("{\"id\":"), protocol::DecodingError);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::kit
