/*
 * Checks both ends of talking to a `hermes` process: the argument list it is started with, and the
 * reader that turns its line-by-line JSON output into a session id and a result. Output goes in
 * through `feed` in chunks cut anywhere, and the call that completes the first init line returns
 * the session id. `finish` then takes the process's exit status, reads a last line left without a
 * line feed and combines both into the result. After that the reader ignores further input.
 */
#include "connectors/pi-hermes/hermes_process.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace mobrel::connectors::hermes {
namespace MOBREL_UNITY_ID {

namespace json = boost::json;
using Result = HermesStreamReader::Result;

TEST(HermesArguments, OrderAndTheLeadingSpaceRule) {
  EXPECT_EQ(hermesArguments("fix -q bug", "/p", std::nullopt),
            (std::vector<std::string>{"chat", "-q", "fix -q bug", "--format", "stream-json", "--in", "/p"}));
  // Only the first character of the prompt matters: a dash or `@` there gets a space in front,
  // while the `-q` inside the earlier prompt is left alone.
  auto resumed = hermesArguments("-v", "/p", std::string("s-1"));
  EXPECT_EQ(resumed, (std::vector<std::string>{"chat", "-q", " -v", "--format", "stream-json", "--in", "/p", "--resume", "s-1"}));
  EXPECT_EQ(hermesArguments("@notes", "/p", std::nullopt)[2], " @notes");
}

TEST(HermesStreamReader, SessionIdFromTheInitLine) {
  HermesStreamReader reader;
  EXPECT_FALSE(reader.feed(R"({"type":"system","subtype":"other","session_id":"x"})" "\n"));
  EXPECT_FALSE(reader.feed(R"({"type":"system","subtype":"init","session_id":" )"));
  // The second chunk completes the split line, and the id is trimmed of its spaces and escaped
  // line feeds. Later system lines do not replace it.
  EXPECT_EQ(reader.feed(R"(\n abc \n"})" "\n" R"({"type":"text","text":"a"})" "\n"), "abc");
  EXPECT_FALSE(reader.feed(R"({"type":"system","session_id":"later"})" "\n"));
  EXPECT_EQ(reader.finish(0).sessionID, "abc");

  HermesStreamReader withoutSubtype;
  EXPECT_EQ(withoutSubtype.feed(R"({"type":"system","session_id":"s"})" "\n"), "s");
}

TEST(HermesStreamReader, TextAndResults) {
  struct Case {
    std::string output;
    std::int32_t status;
    // Fields a case does not name keep their defaults and are compared too, so `{}` demands no
    // text, no failure and no error. Adjacent texts are joined, a tool use in between starts
    // afresh, and a result text that is not blank replaces what was streamed. Without a result
    // line, the run counts as not properly ended.
    Result expected;
  } cases[] = {
      {R"({"type":"text","text":"one "})" "\n" R"({"type":"text","text":"two"})" "\n" R"({"type":"result"})" "\n", 0,
       {.lastText = "one two"}},
      {R"({"type":"text","text":"one"})" "\n" R"({"type":"tool_use"})" "\n" R"({"type":"text","text":"two"})" "\n"
       R"({"type":"result"})" "\n", 0, {.lastText = "two"}},
      {R"({"type":"text","text":"streamed"})" "\n" R"({"type":"result","text":" final "})" "\n", 0, {.lastText = "final"}},
      {R"({"type":"text","text":"streamed"})" "\n" R"({"type":"result","text":"  "})" "\n", 0, {.lastText = "streamed"}},
      {R"({"type":"result","exit_code":2})" "\n", 0, {.failed = true}},
      {R"({"type":"result","exit_code":"2"})" "\n", 0, {.failed = true}},
      {R"({"type":"result","exit_code":"0"})" "\n", 0, {}},
      {R"({"type":"result","exit_code":"soon"})" "\n", 0, {}},
      {R"({"type":"result","error":{}})" "\n", 0, {.failed = true, .errorMessage = "hermes 报错"}},
      {R"({"type":"result","error":"  bad thing "})" "\n", 0, {.failed = true, .errorMessage = "bad thing"}},
      {R"({"type":"result","error":""})" "\n", 0, {}},
      {"", 1, {.failed = true, .errorMessage = "hermes 没有正常结束（退出码 1）"}},
      {R"({"type":"result"})" "\n", 3, {.failed = true, .errorMessage = "hermes 退出码 3"}},
      // The last line without a line feed is still read.
      {R"({"type":"result","text":"tail"})", 0, {.lastText = "tail"}},
      {"not json\n[1]\n" R"({"type":7})" "\n" R"({"type":"result"})" "\n", 0, {}},
  };
  for (const auto& c : cases) {
    HermesStreamReader reader;
    (void)reader.feed(c.output);
    EXPECT_EQ(reader.finish(c.status), c.expected) << c.output;
    EXPECT_FALSE(reader.feed(R"({"type":"system","session_id":"after"})" "\n")) << "finished readers ignore input";
  }
}

TEST(HermesStreamReader, ExitCodesAndErrorTexts) {
  auto code = [](std::string_view text) {
    auto value = json::parse(text);
    return HermesStreamReader::exitCode(&value);
  };
  // Numbers lose their fraction and a boolean counts as 0 or 1. Strings may carry a sign, but an
  // empty or overflowing one gives no code.
  EXPECT_EQ(code("2.9"), 2);
  EXPECT_EQ(code("true"), 1);
  EXPECT_EQ(code(R"("+7")"), 7);
  EXPECT_EQ(code(R"("-7")"), -7);
  EXPECT_FALSE(code(R"("")"));
  EXPECT_FALSE(code(R"("99999999999999999999")"));
  EXPECT_FALSE(code("null"));
  EXPECT_FALSE(code("[]"));
  EXPECT_FALSE(HermesStreamReader::exitCode(nullptr));
  auto error = [](std::string_view text) {
    auto value = json::parse(text);
    return HermesStreamReader::errorText(&value);
  };
  EXPECT_EQ(error(R"({"message":"  why "})"), "why");
  EXPECT_EQ(error(R"({"message":" "})"), "hermes 报错");
  EXPECT_FALSE(error("3"));
}

// The 9 MiB line is too long to keep, and its tail looks like a result record of its own.
// Everything up to the line feed must be skipped, or the `fake` error would be reported. As no
// real result was seen, even exit code 0 is an abnormal end.
TEST(HermesStreamReader, AnOverlongPartialLineIsDroppedAndReadingGoesOn) {
  HermesStreamReader reader;
  (void)reader.feed(R"({"type":"text","text":")" + std::string(9 * 1024 * 1024, 'x'));
  (void)reader.feed(R"("}{"type":"result","error":"fake"})" "\n" R"({"type":"system","session_id":"s"})" "\n");
  auto result = reader.finish(0);
  EXPECT_EQ(result.sessionID, "s");
  EXPECT_FALSE(result.lastText);
  EXPECT_EQ(result.errorMessage, "hermes 没有正常结束（退出码 0）");
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::hermes
