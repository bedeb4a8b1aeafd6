/*
 * Pins down how JSON values compare, hash, parse, answer lookups and turn into text. Equality and
 * hash are checked together because the values serve as keys of unordered containers, where equal
 * keys with different hashes would not find each other. A miss in an accessor or lookup comes back
 * as nullopt or nullptr, while malformed text and numbers that JSON cannot write throw the
 * protocol's errors. The direct parser is also held against a second path, Boost's tree copied
 * through fromBoost, and the two must agree on results and on error messages.
 */
#include "MobrelConnectorKit/runtime/json_value.hpp"

#include "MobrelProtocol/protocol_json.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {

using Kind = JSONValue::Kind;

// The kind takes part in equality, so 1, 1.0 and "1" fill three map entries and each lookup finds
// its own.
TEST(JSONValueTest, IntegerAndDoubleAreDifferentValuesAndKeys) {
  EXPECT_NE(JSONValue(1), JSONValue(1.0));
  std::unordered_map<JSONValue, std::string> ids;
  ids[JSONValue(1)] = "int";
  ids[JSONValue(1.0)] = "double";
  ids[JSONValue("1")] = "string";
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids.at(JSONValue(1)), "int");
  EXPECT_EQ(ids.at(JSONValue(1.0)), "double");
}

TEST(JSONValueTest, DoubleEqualityFollowsIEEE) {
  EXPECT_EQ(JSONValue(0.0), JSONValue(-0.0));
  // The two zeros differ in their sign bit yet compare equal, so a hash of the raw bits would
  // break keyed lookup.
  EXPECT_EQ(JSONValue(0.0).hash(), JSONValue(-0.0).hash());
  const JSONValue nan(std::numeric_limits<double>::quiet_NaN());
  // Both sides are the same object, so a comparison that took a shortcut on equal addresses would
  // fail here.
  EXPECT_NE(nan, nan);
}

TEST(JSONValueTest, DecodingChoosesTheCaseByKind) {
  struct Case {
    const char* text;
    Kind kind;
  };
  // 9223372036854775807 is 2^63 - 1, the largest int64, and stays an integer. One more, or one
  // less than -2^63, becomes floating instead of being refused.
  const Case cases[] = {
      {"true", Kind::boolean},         {"1", Kind::integer},
      {"1.5", Kind::floating},         {"9223372036854775807", Kind::integer},
      {"9223372036854775808", Kind::floating}, {"-9223372036854775809", Kind::floating},
      {"\"x\"", Kind::string},         {"[]", Kind::array},
      {"{}", Kind::object},            {"null", Kind::null},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JSONValue::parse(c.text).kind(), c.kind) << c.text;
  }
  EXPECT_EQ(JSONValue::parse("9223372036854775807").int64Value(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(JSONValue::parse("9223372036854775808").doubleValue(), 9223372036854775808.0);
  EXPECT_EQ(JSONValue::parse("1"), JSONValue(1));
  EXPECT_THROW(JSONValue::parse("{"), protocol::DecodingError);
}

// Request ids are map keys: equality has to stay transitive where integers kept digit for
// digit meet doubles, above 2^63.
TEST(JSONValueTest, EqualityStaysTransitiveAboveTwoToThe63) {
  const JSONValue integer = JSONValue::parse("9223372036854775808");
  const JSONValue dbl = JSONValue::parse("9223372036854775808.0");
  // Doubles just above 2^63 are 2048 apart, so 2^63 + 1 rounded to a double would be 2^63 and
  // equal dbl. It has to compare by its digits, although its kind is floating too.
  const JSONValue next = JSONValue::parse("9223372036854775809");
  ASSERT_EQ(integer.kind(), Kind::floating);
  ASSERT_EQ(dbl.kind(), Kind::floating);
  EXPECT_EQ(integer, dbl);
  EXPECT_EQ(integer.hash(), dbl.hash());
  EXPECT_NE(dbl, next);
  EXPECT_NE(next, dbl);
  EXPECT_NE(integer, next);
  // If next equalled dbl as well, dbl would match two keys that differ from each other, and a
  // lookup could find either. Here dbl finds the entry made by integer and no other.
  std::unordered_set<JSONValue> keys{integer, next};
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys.count(dbl), 1u);
  // At the top of the range: 2^64 - 2048 is a double; 2^64 - 1 rounds to 2^64, which it is not.
  EXPECT_EQ(JSONValue::parse("18446744073709549568"), JSONValue(18446744073709549568.0));
  EXPECT_NE(JSONValue::parse("18446744073709551615"), JSONValue(18446744073709551616.0));
  EXPECT_NE(JSONValue::parse("18446744073709551615"), JSONValue(18446744073709549568.0));
}

TEST(JSONValueTest, ANumberBeyondTheRangeOfADoubleIsRefusedWhereItIsRead) {
  // The largest finite double is about 1.8e308, so 2e308 overflows too. It sits in an array inside
  // an object, which shows that nested numbers are checked as well.
  for (const char* text : {"1e400", "-1e400", R"({"id":1,"params":{"n":[1,2e308]}})"}) {
    EXPECT_THROW(JSONValue::parse(text), protocol::DecodingError) << text;
  }
  // Too small is not too large: it reads as zero, which writes back.
  EXPECT_EQ(JSONValue::parse("1e-400").jsonText(), JSONValue::parse("0.0").jsonText());
}

TEST(JSONValueTest, Accessors) {
  constexpr double kTwo63 = 9223372036854775808.0;
  EXPECT_EQ(JSONValue(3.0).int64Value(), 3);
  EXPECT_EQ(JSONValue(2.5).int64Value(), std::nullopt);
  // The accepted range is half open: -2^63 is exactly the smallest int64, while +2^63 is one past
  // the largest and gives nullopt instead of an overflowing cast.
  EXPECT_EQ(JSONValue(-kTwo63).int64Value(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(JSONValue(kTwo63).int64Value(), std::nullopt);
  EXPECT_EQ(JSONValue(std::numeric_limits<double>::infinity()).int64Value(), std::nullopt);
  // Numbers convert between their two kinds when the value fits, but text is not read as a number,
  // nor is 1 taken as true.
  EXPECT_EQ(JSONValue("1").int64Value(), std::nullopt);
  EXPECT_EQ(JSONValue(2).doubleValue(), 2.0);
  EXPECT_EQ(JSONValue(1).boolValue(), std::nullopt);
  EXPECT_EQ(JSONValue(true).boolValue(), true);
  EXPECT_EQ(JSONValue("s").boolValue(), std::nullopt);
  EXPECT_TRUE(JSONValue().isNull());
  EXPECT_FALSE(JSONValue(false).isNull());
  // A char becomes a string of one character, not the integer of its character code.
  EXPECT_EQ(JSONValue('c'), JSONValue("c"));
}

TEST(JSONValueTest, ElementAndLookup) {
  const JSONValue list = JSONValue::array({1, 2});
  EXPECT_EQ(*list.element(1), JSONValue(2));
  // A negative index, an index equal to the size and a value that is no array all give nullptr, so
  // callers must test the pointer before they use it.
  EXPECT_EQ(list.element(-1), nullptr);
  EXPECT_EQ(list.element(2), nullptr);
  EXPECT_EQ(JSONValue(1).element(0), nullptr);

  const JSONValue tree = JSONValue::object({{"a", JSONValue::array({JSONValue::object({{"b", 1}})})},
                                            {"c", JSONValue::object({{"d", "x"}})}});
  // An empty path returns the address of the value itself, whatever its kind, and not a copy.
  EXPECT_EQ(tree.lookup({}), &tree);
  const JSONValue five(5);
  EXPECT_EQ(five.lookup({}), &five);
  EXPECT_EQ(tree.lookup({"a", "b"}), nullptr);  // never indexes arrays
  EXPECT_EQ(*tree.lookup({"c", "d"}), JSONValue("x"));
  EXPECT_EQ(tree.lookup({"c", "missing"}), nullptr);
  EXPECT_EQ(tree["missing"], nullptr);
  EXPECT_EQ(JSONValue(1)["a"], nullptr);
}

TEST(JSONValueTest, DictionaryLiteralKeepsTheLaterValue) {
  const JSONValue value = JSONValue::object({{"k", 1}, {"k", 2}});
  EXPECT_EQ(value.objectValue()->size(), 1u);
  EXPECT_EQ(*value["k"], JSONValue(2));
}

TEST(JSONValueTest, StringsAndKeysCompareUnderCanonicalEquivalence) {
  const std::string precomposed = "caf\xC3\xA9";    // é as one scalar
  const std::string combining = "cafe\xCC\x81";     // e + combining acute
  EXPECT_EQ(JSONValue(precomposed), JSONValue(combining));
  // Equal spellings must hash alike, which a hash over the raw bytes would not give: the two
  // strings differ in bytes and in length.
  EXPECT_EQ(JSONValue(precomposed).hash(), JSONValue(combining).hash());
  EXPECT_NE(JSONValue("cafe"), JSONValue(precomposed));

  // Both spellings name one entry: the later value 2 replaces 1, but the key text stays the one
  // inserted first.
  const JSONValue object = JSONValue::object({{precomposed, 1}, {combining, 2}});
  EXPECT_EQ(object.objectValue()->size(), 1u);
  EXPECT_EQ(*object[combining], JSONValue(2));
  // The Kelvin sign is canonically equivalent to "K": an ASCII key finds it.
  const JSONValue kelvin = JSONValue::object({{"\xE2\x84\xAA", 7}});
  ASSERT_NE(kelvin["K"], nullptr);
  EXPECT_EQ(*kelvin["K"], JSONValue(7));
  // Keys keep their spelling.
  EXPECT_EQ(object.objectValue()->begin()->first, precomposed);
}

TEST(JSONValueTest, ObjectsEqualRegardlessOfInsertionOrder) {
  JSONValue a = JSONValue::object();
  a.set("x", 1);
  a.set("y", JSONValue::array({true, nullptr}));
  JSONValue b = JSONValue::object();
  b.set("y", JSONValue::array({true, nullptr}));
  b.set("x", 1);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  // Turns the integer 1 into the double 1.0, so a and b now differ only in the kind of one member.
  b.set("x", 1.0);
  EXPECT_NE(a, b);
  EXPECT_NE(JSONValue::object({{"x", 1}}), JSONValue::object({{"x", 1}, {"y", 1}}));
  EXPECT_NE(JSONValue::array({1, 2}), JSONValue::array({2, 1}));
  // The third value equals a with its members listed the other way round, so two distinct values
  // remain.
  std::unordered_set<JSONValue> set{a, b, JSONValue::object({{"y", JSONValue::array({true, nullptr})}, {"x", 1}})};
  EXPECT_EQ(set.size(), 2u);
}

TEST(JSONValueTest, CopiesAreIndependent) {
  JSONValue a = JSONValue::object({{"k", JSONValue::array({1})}});
  JSONValue b = a;
  // This edits b's nested array in place; if the copy shared that array with a, both would grow to
  // two elements.
  b.mutableObject()->at("k").mutableArray()->push_back(2);
  EXPECT_EQ(a["k"]->arrayValue()->size(), 1u);
  EXPECT_EQ(b["k"]->arrayValue()->size(), 2u);
}

TEST(JSONValueTest, TextIsCompactSortedAndKeepsSlashes) {
  JSONValue message = JSONValue::object();
  message.set("params", JSONValue::object({{"path", "x/y"}}));
  message.set("method", "m");
  message.set("id", 1);
  message.set("jsonrpc", "2.0");
  // The members were set in another order and come out sorted by key.
  EXPECT_EQ(message.jsonText(), R"({"id":1,"jsonrpc":"2.0","method":"m","params":{"path":"x/y"}})");
  EXPECT_EQ(JSONValue::object({{"b", 1}, {"a", "x/y"}}).jsonText(), R"({"a":"x/y","b":1})");
  EXPECT_EQ(JSONValue("line\nbreak").jsonText(), R"("line\nbreak")");
  EXPECT_EQ(JSONValue(7).jsonText(), "7");
  // A double keeps its floating form, so it reads back as a double.
  EXPECT_EQ(JSONValue::parse(JSONValue(1.0).jsonText()).kind(), Kind::floating);
  // 0.1 has no exact binary form, so the text must carry enough digits to read back as the very
  // same double.
  EXPECT_EQ(JSONValue::parse(JSONValue(0.1).jsonText()), JSONValue(0.1));
}

TEST(JSONValueTest, TextRepairsIllFormedUTF8) {
  // The byte FF cannot occur in UTF-8 and becomes U+FFFD, written EF BF BD, while its neighbours
  // stay. The literals are split because the hex escape would otherwise take the b as a further
  // digit.
  EXPECT_EQ(JSONValue(std::string("a\xFF" "b")).jsonText(), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(JSONValueTest, TextRefusesNonFiniteDoublesAnywhere) {
  // The infinity lies inside an object in an array in an object, next to a valid member, so
  // checking the top level alone would miss it.
  const JSONValue nested = JSONValue::object(
      {{"ok", 1}, {"deep", JSONValue::array({JSONValue::object({{"x", std::numeric_limits<double>::infinity()}})})}});
  EXPECT_THROW(nested.jsonText(), protocol::EncodingError);
  EXPECT_THROW(JSONValue(std::nan("")).jsonText(), protocol::EncodingError);
}

// Reading text builds the kit's tree straight from the parser; it must be the tree that a copy
// of Boost's own parse gives, key spellings, kinds and digits included, and fail alike.
TEST(JSONValueTest, ParsingEqualsTheCopyOfTheBoostTree) {
  // 3000 repeats of 14 characters make a string of 42,000, full of escapes. Boost's parser may
  // report a long string in several parts, which have to be joined, both for a value and for a
  // key.
  const std::string escaped = [] {
    std::string out = "\"";
    for (int i = 0; i < 3000; ++i) out += "line\\n\\u00e9\\\"";
    return out + "\"";
  }();
  const std::string texts[] = {
      R"({"type":"user","message":{"content":[{"type":"text","text":"hi"},{"type":"tool_use","input":{}}]}})",
      R"({"k":1,"k":2,"k":{"deeper":[1,2]}})",                              // the later key wins
      "{\"caf\xC3\xA9\":1,\"cafe\xCC\x81\":2}",                            // one key in two spellings
      "{\"a\":0,\"caf\xC3\xA9\":1,\"cafe\xCC\x81\":2,\"b\":3,\"\xE2\x84\xAA\":4,\"K\":5}",
      R"([[],{},[[{}]],null,true,false,"",0,-0,-0.0,1.5e3])",
      R"({"big":18446744073709551615,"neg":-9223372036854775808,"long":0.1000000000000000055511151231257827})",
      R"({"n":12345678901234567890123.5e-3,"tiny":1e-400})",
      "{" + escaped + ":" + escaped + ",\"list\":[" + escaped + "," + escaped + "]}",
      "  \"just a string\"  ",
      "42",
  };
  for (const auto& text : texts) {
    const JSONValue direct = JSONValue::parse(text);
    const JSONValue copied = JSONValue::fromBoost(protocol::ProtocolJSON::parse(text, JSONValue::kMaxParseDepth));
    EXPECT_EQ(direct, copied) << text.substr(0, 80);
    // Equality ignores the spelling of keys and the sign of zero, so the texts are compared as
    // well to catch a difference there.
    EXPECT_EQ(direct.jsonText(), copied.jsonText()) << text.substr(0, 80);
  }
  // 600 nested arrays go past kMaxParseDepth, so both paths must refuse them, and with the same
  // message.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  for (const std::string& bad : {std::string("{\"a\":1} x"), std::string("{\"a\":}"), std::string("[1,2"),
                                 std::string("\"\xC3\""), std::string("1e400"), deep}) {
    std::string direct, copied;
    try {
      JSONValue::parse(bad);
    } catch (const protocol::DecodingError& e) {
      direct = e.what();
    }
    try {
      protocol::ProtocolJSON::parse(bad, JSONValue::kMaxParseDepth);
    } catch (const protocol::DecodingError& e) {
      copied = e.what();
    }
    // If neither parse threw, both strings would be empty and the comparison below would pass, so
    // a message is demanded first.
    EXPECT_FALSE(direct.empty()) << bad.substr(0, 40);
    EXPECT_EQ(direct, copied) << bad.substr(0, 40);
  }
}

TEST(JSONValueTest, BoostRoundTripKeepsKinds) {
  // 1 and 1.0 stand side by side because their kinds could merge on the way through Boost.
  // 18446744073709551615 is 2^64 - 1, which fits neither int64 nor a double exactly, so a trip
  // through a double would make the result unequal.
  const JSONValue original = JSONValue::parse(R"({"a":[1,1.0,"s",null,true,{"b":-3}],"big":18446744073709551615})");
  EXPECT_EQ(JSONValue::fromBoost(original.toBoost()), original);
  EXPECT_EQ(original["big"]->kind(), Kind::floating);
  EXPECT_EQ(original["a"]->element(1)->kind(), Kind::floating);
}

}  // namespace
}  // namespace mobrel::kit
