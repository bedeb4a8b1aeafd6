/*
 * Feeds newline-delimited JSON to a StreamJSONReader and checks which callbacks fire and what
 * final Result comes out. Most tests pass a null byte source and act as the source themselves:
 * consume() for chunks, then finish() for the end of the stream. Handlers installed by makeReader
 * copy each report into a Seen, which the assertions read afterwards. The last test covers the
 * other route, where start() reads a real child's standard output until it ends.
 */
#include "MobrelConnectorKit/transports/stream_json_reader.hpp"

#include "MobrelConnectorKit/transports/child_process.hpp"
#include "MobrelConnectorKit/runtime/one_shot_continuation.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {

using mobrel::testing::runCo;
using Result = StreamJSONReader::Result;

// The handlers hold this by reference, so it has to outlive the reader; the tests declare it first
// for that reason.
struct Seen {
  std::vector<std::string> sessionIDs;
  // Each raw line is paired with the session ID known when that line was read, or nullopt if none
  // had arrived yet.
  std::vector<std::pair<std::string, std::optional<std::string>>> controls;
  int results = 0;
  std::vector<Result> finished;
};

std::shared_ptr<StreamJSONReader> makeReader(Seen& seen) {
  auto reader = StreamJSONReader::create(nullptr);
  reader->onSessionID([&seen](const std::string& id) { seen.sessionIDs.push_back(id); });
  reader->onControlRequest([&seen](const std::string& line, const std::optional<std::string>& id) {
    seen.controls.emplace_back(line, id);
  });
  reader->onResult([&seen] { ++seen.results; });
  reader->onFinished([&seen](const Result& result) { seen.finished.push_back(result); });
  return reader;
}

TEST(StreamJSONReaderTest, SessionTextsAndResults) {
  Seen seen;
  auto reader = makeReader(seen);
  // An empty ID is neither reported nor remembered: the control request after it still carries
  // nullopt, and "s-1" can still become the session ID.
  reader->consume(R"({"type":"system","subtype":"init","session_id":""})" "\n");
  EXPECT_TRUE(seen.sessionIDs.empty());
  reader->consume(R"({"type":"control_request","request_id":"r0"})" "\n");
  // Only the first non-empty ID counts; "s-2" in the same chunk is neither reported nor used
  // later.
  reader->consume(R"({"type":"system","subtype":"init","session_id":"s-1"})" "\n"
                  R"({"type":"system","subtype":"init","session_id":"s-2"})" "\n");
  EXPECT_EQ(seen.sessionIDs, (std::vector<std::string>{"s-1"}));
  // The text parts are joined with a line feed and the ends trimmed, so "one" and "two\n" give
  // "one\ntwo"; the tool_use part has no text and adds nothing.
  reader->consume(R"({"type":"assistant","message":{"content":[{"type":"text","text":"one"},{"type":"tool_use"},)"
                  R"({"type":"text","text":"two\n"}]}})" "\n");
  // A message of blanks only must not replace the last text, which the final Result still shows as
  // "one\ntwo".
  reader->consume(R"({"type":"assistant","message":{"content":"   "}})" "\n");
  // A cancel request reaches the same handler as a control request, this time with "s-1" since the
  // session is known by now.
  reader->consume(R"({"type":"control_cancel_request","request_id":"r1"})" "\n");
  ASSERT_EQ(seen.controls.size(), 2u);
  EXPECT_EQ(seen.controls[0], (std::pair<std::string, std::optional<std::string>>{
                                  R"({"type":"control_request","request_id":"r0"})", std::nullopt}));
  EXPECT_EQ(seen.controls[1].second, "s-1");
  reader->consume(R"({"type":"result","subtype":"success","is_error":false})" "\n"
                  R"({"type":"result"})" "\n");
  EXPECT_EQ(seen.results, 1);  // once per chunk
  reader->finish();
  // A second finish() reports nothing, so onFinished runs once for a reader.
  reader->finish();
  ASSERT_EQ(seen.finished.size(), 1u);
  EXPECT_EQ(seen.finished[0], (Result{"s-1", "one\ntwo", false, std::nullopt}));
}

TEST(StreamJSONReaderTest, ErrorResultsAndMissingResult) {
  struct Case {
    std::string lines;
    Result expected;
  };
  // Result holds the session ID, the last text, the error flag and the error text, in that order.
  // A result line's own text fills the last text, and on is_error true also the error text, so
  // "quota" shows up twice. An error subtype counts as a failure even when is_error is false,
  // while a non-boolean is_error such as "yes" does not. With no parsed result line the run ends
  // as an error, whatever text was seen.
  const Case cases[] = {
      {R"({"type":"result","is_error":true,"result":"quota"})" "\n", {std::nullopt, "quota", true, "quota"}},
      {R"({"type":"result","subtype":"error_max_turns","is_error":false})" "\n", {std::nullopt, std::nullopt, true, std::nullopt}},
      {R"({"type":"result","is_error":"yes","result":"fine"})" "\n", {std::nullopt, "fine", false, std::nullopt}},
      {R"({"type":"assistant","content":"seen"})" "\n", {std::nullopt, "seen", true, std::nullopt}},
      {"not json\n[1]\n{\"type\":5}\n\n{\"type\":\"user\"}\n", {std::nullopt, std::nullopt, true, std::nullopt}},
      // A last line without "\n" is never parsed.
      {R"({"type":"result","subtype":"success"})", {std::nullopt, std::nullopt, true, std::nullopt}},
  };
  for (const Case& c : cases) {
    Seen seen;
    auto reader = makeReader(seen);
    reader->consume(c.lines);
    reader->finish();
    ASSERT_EQ(seen.finished.size(), 1u);
    EXPECT_EQ(seen.finished[0], c.expected) << c.lines;
  }
}

// Lines our parser refuses, as Claude Code writes them around a tool input holding a lone
// surrogate: the control request is still handed on (it waits for its answer), and the result
// line, whose denials repeat that input, still ends the run with its own outcome.
TEST(StreamJSONReaderTest, AControlRequestAndAResultOurParserRefusesStillCount) {
  Seen seen;
  auto reader = makeReader(seen);
  const std::string control =
      R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","input":{"command":"\ud800"}}})";
  reader->consume(control + "\n" R"({"type":"assistant","message":{"content":[{"type":"tool_use","input":"\ud800"}]}})" "\n");
  // The refused line is handed over exactly as it came, without its line feed.
  EXPECT_EQ(seen.controls, (std::vector<std::pair<std::string, std::optional<std::string>>>{{control, std::nullopt}}));
  reader->consume(R"({"type":"result","subtype":"success","is_error":false,"result":"told why",)"
                  R"("permission_denials":[{"tool_input":{"command":"\ud800"}}]})" "\n");
  EXPECT_EQ(seen.results, 1);
  reader->finish();
  ASSERT_EQ(seen.finished.size(), 1u);
  EXPECT_EQ(seen.finished[0], (Result{std::nullopt, "told why", false, std::nullopt}));

  // NaN is not valid JSON, so this line is refused too, yet its is_error flag and its text both
  // still reach the Result.
  Seen failed;
  auto second = makeReader(failed);
  second->consume(R"({"type":"result","is_error":true,"result":"quota","denials":[NaN]})" "\n");
  second->finish();
  ASSERT_EQ(failed.finished.size(), 1u);
  EXPECT_EQ(failed.finished[0], (Result{std::nullopt, "quota", true, "quota"}));
}

TEST(StreamJSONReaderTest, AssistantText) {
  auto text = [](const char* json) { return StreamJSONReader::assistantText(JSONValue::parse(json)); };
  EXPECT_EQ(text(R"({"message":{"content":"  hi \n"}})"), "hi");
  // An entry whose text is not a string is skipped, and its neighbours are still joined.
  EXPECT_EQ(text(R"({"content":[{"text":"a"},{"text":1},{"text":"b"}]})"), "a\nb");
  // One element that is not an object voids the whole array, including the "a" before it.
  EXPECT_EQ(text(R"({"content":[{"text":"a"},"b"]})"), std::nullopt);
  // A message without content of its own falls back to the content beside it.
  EXPECT_EQ(text(R"({"message":{"other":1},"content":"outer"})"), "outer");
  EXPECT_EQ(text(R"({"content":null})"), std::nullopt);
  EXPECT_EQ(text(R"({"content":3})"), std::nullopt);
  EXPECT_EQ(text(R"({})"), std::nullopt);
}

TEST(StreamJSONReaderTest, ObjectSplitAcrossChunksAndOverlongLines) {
  Seen seen;
  auto reader = makeReader(seen);
  const std::string line = R"({"type":"system","subtype":"init","session_id":"split"})" "\n";
  // The first 20 bytes end inside the "subtype" key, so nothing can be parsed until the rest
  // arrives.
  reader->consume(line.substr(0, 20));
  EXPECT_TRUE(seen.sessionIDs.empty());
  reader->consume(line.substr(20));
  EXPECT_EQ(seen.sessionIDs, (std::vector<std::string>{"split"}));

  // A partial line over 1 MiB is dropped; its tail then fails to parse and is ignored.
  reader->consume(R"({"type":"assistant","content":")" + std::string(StreamJSONReader::kMaxPartialLine, 'x'));
  reader->consume("\"}\n" R"({"type":"assistant","content":"after"})" "\n");
  reader->finish();
  EXPECT_EQ(seen.finished.at(0).lastText, "after");
}

TEST(StreamJSONReaderTest, CallbacksMayCallBackIntoTheReader) {
  auto reader = StreamJSONReader::create(nullptr);
  int calls = 0;
  reader->onResult([&] {
    ++calls;
    reader->onResult([&] { calls += 100; });  // replacing from inside a callback does not deadlock
  });
  reader->consume("{\"type\":\"result\"}\n");
  // This has to be a second consume(), because results are reported once per chunk.
  reader->consume("{\"type\":\"result\"}\n");
  // The first result adds 1 and swaps the handler, and the second adds 100; a handler that had
  // stayed in place would give 2.
  EXPECT_EQ(calls, 101);
}

TEST(StreamJSONReaderTest, FollowsAChildsOutputToTheEnd) {
  boost::asio::io_context io;
  runCo(io, [&]() -> Awaitable<void> {
    // The shell prints two whole lines and then an unfinished one, which must not disturb the
    // outcome when the output ends.
    auto child = spawnProcess(
        io.get_executor(),
        {.executable = "/bin/sh",
         .arguments = {"-c",
                       "printf '%s\\n' '{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"child\"}' "
                       "'{\"type\":\"result\",\"subtype\":\"success\",\"result\":\"all done\"}'; printf '{\"partial'"}});
    auto reader = StreamJSONReader::create(makeByteReader(std::move(*child->standardOutput())));
    auto done = OneShotContinuation<Result>::make();
    // Installed before start(), so the end of the output cannot be reported while no handler is
    // there to resume the wait.
    reader->onFinished([done](const Result& result) { done->resumeReturning(result); });
    reader->start(io.get_executor());
    const Result expected{"child", "all done", false, std::nullopt};
    const Result got = co_await done->value();
    EXPECT_EQ(got, expected);
    co_await child->wait();
  });
}

}  // namespace
}  // namespace mobrel::kit
