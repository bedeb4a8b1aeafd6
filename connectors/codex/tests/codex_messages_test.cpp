/*
 * Checks how one line of JSON becomes a typed incoming message, how an outgoing message becomes
 * one line, and how request ids survive both directions. Most tests are tables: each row pairs an
 * input with the exact value or text expected, and the row's input or expected text identifies it
 * when it fails. Incoming lines go through decodeOrFail when they must parse and straight to
 * decode when they must be refused. The last test joins the two halves by decoding a request and
 * encoding a response from its id and params.
 */
#include "connectors/codex/codex_messages.hpp"

#include <gtest/gtest.h>

namespace mobrel::connectors::codex {
namespace MOBREL_UNITY_ID {

using In = CodexIncomingMessage;
using Out = CodexOutgoingMessage;

// A refused line is recorded as a failure with its text, and a placeholder notification is
// returned, so the caller can go on comparing instead of throwing on an empty optional.
In decodeOrFail(std::string_view line) {
  auto message = In::decode(line);
  EXPECT_TRUE(message.has_value()) << line;
  return message.value_or(In{In::Notification{"<none>", {}}});
}

TEST(CodexMessagesTest, ClassifiesLinesByMethodThenIdThenError) {
  struct Case {
    std::string_view line;
    In expected;
  };
  // A string method decides first: with an id the line is a request, without one or with a null id
  // a notification, and a stray result is ignored. Without a method, a non-null error wins over a
  // result, so result 5 beside code -32000 is a failure, while a null error counts as absent. An
  // empty error object gives code 0 and a fallback text.
  const Case cases[] = {
      {R"({"id":3,"method":"m","result":1})", In{In::Request{CodexRequestID::number(3), "m", JSONValue()}}},
      {R"({"method":"m"})", In{In::Notification{"m", JSONValue()}}},
      {R"({"id":null,"method":"m"})", In{In::Notification{"m", JSONValue()}}},
      {R"({"method":"m","params":{"a":[1,2]}})",
       In{In::Notification{"m", JSONValue::object({{"a", JSONValue::array({1, 2})}})}}},
      {R"({"id":"a"})", In{In::Response{CodexRequestID::text("a"), JSONValue()}}},
      {R"({"id":"a","result":null})", In{In::Response{CodexRequestID::text("a"), JSONValue()}}},
      {R"({"id":1,"error":{}})", In{In::Failure{CodexRequestID::number(1), 0, "app-server 未说明原因"}}},
      {R"({"id":1,"result":5,"error":{"code":-32000,"message":"x"}})",
       In{In::Failure{CodexRequestID::number(1), -32000, "x"}}},
      {R"({"id":1,"error":{"code":5,"message":"x","data":{"deep":1}}})", In{In::Failure{CodexRequestID::number(1), 5, "x"}}},
      {R"({"id":1,"error":null,"result":2})", In{In::Response{CodexRequestID::number(1), JSONValue(2)}}},
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", In{In::Response{CodexRequestID::number(7), JSONValue::object()}}},
      {R"({"id":-4,"method":"x","params":[true]})",
       In{In::Request{CodexRequestID::number(-4), "x", JSONValue::array({true})}}},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeOrFail(c.line), c.expected) << c.line;
}

TEST(CodexMessagesTest, RefusesLinesThatAreNotMessages) {
  // Refused are a result without an id, anything but an object, fractional or boolean ids, an
  // error that is no object, wrongly typed code, message or method, and empty or cut-off input.
  for (std::string_view line : {R"({"result":1})", "{}", "not json", "[1]", "7", R"({"id":1.5,"method":"m"})",
                                R"({"id":true,"result":1})", R"({"id":1,"error":{"code":"x"}})",
                                R"({"id":1,"error":{"code":1.5}})", R"({"id":1,"error":"boom"})",
                                R"({"method":7})", R"({"id":1,"error":{"message":3}})", "", "{\"id\":1,"}) {
    EXPECT_FALSE(In::decode(line).has_value()) << line;
  }
}

TEST(CodexMessagesTest, NumberAndTextIdsAreDifferent) {
  EXPECT_NE(CodexRequestID::number(7), CodexRequestID::text("7"));
  // Equality alone would allow the two hashes to collide; this also asks that the kind of id takes
  // part in the hash.
  EXPECT_NE(std::hash<CodexRequestID>()(CodexRequestID::number(7)), std::hash<CodexRequestID>()(CodexRequestID::text("7")));
  EXPECT_EQ(CodexRequestID::number(7).logDescription(), "#7");
  EXPECT_EQ(CodexRequestID::text("7").logDescription(), "$7");
  EXPECT_EQ(CodexRequestID::number(-3).logDescription(), "#-3");
}

TEST(CodexMessagesTest, LogDescriptionsReadBack) {
  EXPECT_EQ(CodexRequestID::fromLogDescription("#12"), CodexRequestID::number(12));
  EXPECT_EQ(CodexRequestID::fromLogDescription("#+12"), CodexRequestID::number(12));
  EXPECT_EQ(CodexRequestID::fromLogDescription("#-9223372036854775808"), CodexRequestID::number(INT64_MIN));
  EXPECT_EQ(CodexRequestID::fromLogDescription("$"), CodexRequestID::text(""));
  // Only the first character selects the kind; all that follows a dollar sign is text, even
  // another marker or nothing.
  EXPECT_EQ(CodexRequestID::fromLogDescription("$#1"), CodexRequestID::text("#1"));
  EXPECT_EQ(CodexRequestID::fromLogDescription("#18446744073709551615"),
            CodexRequestID::unsignedNumber(18446744073709551615ull));
  // The last two are one step outside the accepted range, which runs from INT64_MIN to UINT64_MAX.
  // They must be refused, not wrapped or rounded.
  for (std::string_view bad : {"", "#", "#1x", "12", "#-", "# 1", "#18446744073709551616", "#-9223372036854775809"}) {
    EXPECT_FALSE(CodexRequestID::fromLogDescription(bad).has_value()) << bad;
  }
}

TEST(CodexMessagesTest, EncodesSortedCompactWithoutJsonrpc) {
  struct Case {
    Out message;
    std::string_view text;
  };
  // Keys come out sorted at each level, so z and a in params are written a, z. Absent params leave
  // out the key, but a null result is still written.
  const Case cases[] = {
      {Out{Out::Failure{CodexRequestID::number(7), -32601, "no"}}, R"({"error":{"code":-32601,"message":"no"},"id":7})"},
      {Out{Out::Request{CodexRequestID::number(1), "initialize", std::nullopt}}, R"({"id":1,"method":"initialize"})"},
      {Out{Out::Request{CodexRequestID::text("x"), "a/b", JSONValue::object({{"z", 1}, {"a", "p/q"}})}},
       R"({"id":"x","method":"a/b","params":{"a":"p/q","z":1}})"},
      {Out{Out::Notification{"initialized", std::nullopt}}, R"({"method":"initialized"})"},
      {Out{Out::Response{CodexRequestID::number(2), JSONValue()}}, R"({"id":2,"result":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.message.encode(), c.text);
  // JSON has no infinity, so encoding must throw rather than emit a line the peer cannot parse.
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_THROW((Out{Out::Response{CodexRequestID::number(1), JSONValue(std::numeric_limits<double>::infinity())}}.encode()),
               std::exception);
}

TEST(CodexMessagesTest, LogDescriptionsOfMessages) {
  EXPECT_EQ(decodeOrFail(R"({"id":3,"method":"m"})").logDescription(), "request m #3");
  EXPECT_EQ(decodeOrFail(R"({"method":"m"})").logDescription(), "notification m");
  EXPECT_EQ(decodeOrFail(R"({"id":"q","result":1})").logDescription(), "response $q");
  EXPECT_EQ(decodeOrFail(R"({"id":3,"error":{"code":-32600}})").logDescription(), "error #3 code=-32600");
  EXPECT_EQ((Out{Out::Request{CodexRequestID::number(4), "turn/start", std::nullopt}}.logDescription()), "request turn/start #4");
}

// Integers above INT64_MAX must come back with their own digits: an id the server chose
// must be answered with that id, and params are passed on as they came.
TEST(CodexMessagesTest, IntegersAboveInt64PassThroughUnchanged) {
  // The id is 2^64-1 and n is 2^63, one above INT64_MAX. A detour through double would turn the id
  // into 2^64.
  const In message = decodeOrFail(
      R"({"id":18446744073709551615,"method":"m","params":{"n":9223372036854775808,"list":[18446744073709551614,1]}})");
  const auto& request = std::get<In::Request>(message.value);
  EXPECT_EQ(request.id.logDescription(), "#18446744073709551615");
  const Out echo{Out::Response{request.id, request.params}};
  EXPECT_EQ(echo.encode(),
            R"({"id":18446744073709551615,"result":{"list":[18446744073709551614,1],"n":9223372036854775808}})");
  // Two large integers that share a nearest double still differ.
  EXPECT_NE(JSONValue::parse("18446744073709551615"), JSONValue::parse("18446744073709551614"));
  EXPECT_EQ(CodexRequestID::fromJSON(request.id.toJSON()), request.id);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::codex
