#include "MobrelConnectorKit/runtime/raw_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The members that route a message are found past whatever our parser refuses around them:
// a lone surrogate, a bare NaN, nesting of any depth, brackets and quotes inside strings.
TEST(RawJSONTest, RoutingMembersAreFoundPastWhatTheParserRefuses) {
  const std::string line = R"({"params":{"a":"\ud800 } ] \" {","b":NaN,"c":)" + nested(5000) +
                           R"(,"sessionId":"s-1"},"method":"session/request_permission","id":7})";
  EXPECT_EQ(RawJSON::member(line, {"id"}), "7");
  EXPECT_EQ(RawJSON::text(line, {"method"}), "session/request_permission");
  EXPECT_EQ(RawJSON::text(line, {"params", "sessionId"}), "s-1");
  EXPECT_EQ(RawJSON::member(line, {"params", "b"}), "NaN");
  EXPECT_EQ(RawJSON::member(line, {"params", "c"}), nested(5000));
  // A text that does not decode is no text; a key is compared as decoded; the last of a key
  // written twice is the one JavaScript and Python read.
  EXPECT_EQ(RawJSON::text(line, {"params", "a"}), std::nullopt);
  EXPECT_EQ(RawJSON::text(R"({"\u0069d":"x","id":"y"})", {"id"}), "y");
  EXPECT_EQ(RawJSON::text(R"({"id":"x","i\u0064":"y\u00e9"})", {"id"}), "y\xC3\xA9");
  EXPECT_EQ(RawJSON::member(R"({"a":{"id":1}})", {"id"}), std::nullopt);  // not at the top
  EXPECT_EQ(RawJSON::member(R"([{"id":1}])", {"id"}), std::nullopt);
  EXPECT_EQ(RawJSON::member(R"({"id":"unterminated)", {"id"}), std::nullopt);
}

TEST(RawJSONTest, AnArraySplitsIntoItsElementsWhateverEachHolds) {
  const std::string rows = R"([ {"id":"a","x":"\udc00"} , {"id":"b","n":-Infinity},)" + nested(600) + R"(,"s" ])";
  const auto elements = RawJSON::elements(rows);
  ASSERT_TRUE(elements);
  EXPECT_EQ(*elements, (std::vector<std::string_view>{R"({"id":"a","x":"\udc00"})", R"({"id":"b","n":-Infinity})",
                                                      nested(600), R"("s")"}));
  EXPECT_EQ(RawJSON::elements("[]"), std::vector<std::string_view>{});
  EXPECT_EQ(RawJSON::elements(R"([{"id":"a"})"), std::nullopt);  // broken off
  EXPECT_EQ(RawJSON::elements(R"({"id":"a"})"), std::nullopt);
}

TEST(RawJSONTest, WhatCannotBeReadIsNamed) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":"\ud800"})", "单独的代理项 \\ud800"},
      {R"({"a":"\uDBFF\u0041"})", "单独的代理项 \\udbff"},
      {R"({"a":"x\udc00"})", "单独的代理项 \\udc00"},
      {R"({"\ud83d\ude00":"\ud83d\ude00","b":"\udfff"})", "单独的代理项 \\udfff"},  // a pair is fine
      {R"({"a":NaN})", "JSON 没有的数 NaN"},
      {R"({"a":[1,Infinity]})", "JSON 没有的数 Infinity"},
      {R"({"a":-Infinity})", "JSON 没有的数 -Infinity"},
      {R"({"NaN":"Infinity","a":)" + nested(513) + "}", "嵌套超过 512 层"},
      {"{\"a\":\"\xC3\x28\"}", "不是 UTF-8 的字节"},
      {"{\"a\":\"\xED\xA0\x80\"}", "不是 UTF-8 的字节"},  // a surrogate written as UTF-8
      {R"({"a":1,})", "不是 JSON"},
  };
  for (const auto& [text, why] : cases) EXPECT_EQ(RawJSON::whyUnreadable(text, 512), why) << text.substr(0, 60);
  EXPECT_EQ(RawJSON::whyUnreadable(R"({"a":)" + nested(511) + "}", 512), "不是 JSON");  // 512 deep is within
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::kit
