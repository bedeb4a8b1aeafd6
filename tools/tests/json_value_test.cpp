/*
 * Pins how JSONValue reads, writes, compares and hashes JSON. Parsing decides between the integer
 * and number cases, and equality keeps those cases apart. Values that compare equal must also hash
 * equal, so several checks come in pairs.
 */
#include "tools/json_value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace mobrel::tools {
namespace MOBREL_UNITY_ID {

TEST(ToolsJSONValueTest, ParsesEachCase) {
  EXPECT_EQ(JSONValue::parse("3").kind(), JSONValue::Case::integer);
  EXPECT_EQ(JSONValue::parse("3.5").kind(), JSONValue::Case::number);
  // This is 2^63, one above the largest signed 64-bit integer, so it falls back to the number
  // case.
  EXPECT_EQ(JSONValue::parse("9223372036854775808").kind(), JSONValue::Case::number);
  EXPECT_EQ(JSONValue::parse("true"), JSONValue(true));
  EXPECT_EQ(JSONValue::parse("null"), JSONValue());
  EXPECT_EQ(JSONValue::parse(R"([1,"s",null])"), JSONValue(JSONValue::Array{1, "s", nullptr}));
  EXPECT_THROW(JSONValue::parse("{"), std::runtime_error);
  // A second value after the first is an error, not ignored text.
  EXPECT_THROW(JSONValue::parse("1 2"), std::runtime_error);
}

TEST(ToolsJSONValueTest, WritesSortedCompactText) {
  const JSONValue value(JSONValue::Object{{"b", 1}, {"a", "x/y"}});
  EXPECT_EQ(value.jsonText(), R"({"a":"x/y","b":1})");
  // JSON has no NaN, so it is written as null.
  EXPECT_EQ(JSONValue(JSONValue::Array{std::numeric_limits<double>::quiet_NaN()}).jsonText(), "null");
}

TEST(ToolsJSONValueTest, EqualityAndHashing) {
  EXPECT_NE(JSONValue(JSONValue::Object{{"a", 1}}), JSONValue(JSONValue::Object{{"a", 1.0}}));
  const auto a = JSONValue::parse(R"({"x":1,"y":[true,"z"]})");
  const auto b = JSONValue::parse(R"({"y":[true,"z"],"x":1})");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hashValue(), b.hashValue());
  EXPECT_EQ(JSONValue(0.0), JSONValue(-0.0));
  // The two zeros differ in their sign bit, so hashing the raw bits would break the match with
  // equality.
  EXPECT_EQ(JSONValue(0.0).hashValue(), JSONValue(-0.0).hashValue());
  EXPECT_NE(JSONValue(std::nan("")), JSONValue(std::nan("")));
  // Canonically equivalent strings: "é" precomposed and as e + combining acute.
  EXPECT_EQ(JSONValue("\xC3\xA9"), JSONValue("e\xCC\x81"));
  EXPECT_EQ(JSONValue("\xC3\xA9").hashValue(), JSONValue("e\xCC\x81").hashValue());
  // Looking up a key in a non-object gives an empty optional and does not throw.
  EXPECT_FALSE(JSONValue(JSONValue::Array{1})["a"].has_value());
  EXPECT_FALSE(JSONValue("s")["a"].has_value());
}

}  // namespace
}  // namespace mobrel::tools
