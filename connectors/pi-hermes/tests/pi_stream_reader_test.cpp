/*
 * Checks the two ends of a Pi turn: the arguments a prompt becomes, and the reader that turns the
 * child's output into one result. Output is fed in chunks of any size, split into lines and read
 * as events; an event can report the session id, replace the last text or settle the turn. The
 * exit code comes last and decides the result only if no event has settled it. Callbacks are set
 * before the first feed, and the tests compare what these recorded.
 */
#include "connectors/pi-hermes/pi_process.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace mobrel::connectors::pi {
namespace MOBREL_UNITY_ID {

using Result = PiJSONStreamReader::Result;

// Only the first character of the prompt counts. A leading - or @ would be taken as an option or a
// file, so a space goes in front; "a -b @c" passes unchanged. The prompt is the last argument.
TEST(PiArguments, LeadingSpaceOnlyForAnOptionOrFileLikePrompt) {
  EXPECT_EQ(piArguments("say hi", std::nullopt, std::nullopt), (std::vector<std::string>{"--mode", "json", "say hi"}));
  EXPECT_EQ(piArguments("-v", std::nullopt, std::nullopt).back(), " -v");
  EXPECT_EQ(piArguments("@file.txt", std::nullopt, std::nullopt).back(), " @file.txt");
  EXPECT_EQ(piArguments("a -b @c", std::nullopt, std::nullopt).back(), "a -b @c");
  auto withSession = piArguments("go on", std::string("/s/f.jsonl"), std::nullopt);
  EXPECT_EQ(withSession, (std::vector<std::string>{"--mode", "json", "--session", "/s/f.jsonl", "go on"}));
  kit::AgentToolsInjection injection{.configuration = {.cliPath = "/bin/mobrel", .toolsURL = "http://127.0.0.1:1"},
                                     .token = "secret-token"};
  auto withTools = piArguments("x", std::nullopt, injection);
  // The five are the mode flag and its value, the system prompt flag and its text, and the prompt.
  ASSERT_EQ(withTools.size(), 5u);
  EXPECT_EQ(withTools[2], "--append-system-prompt");
  EXPECT_EQ(withTools[3], injection.configuration.cliInstructions());
  // Other processes on the machine can often read a command line, so the token must not appear in
  // any argument.
  for (const auto& argument : withTools) EXPECT_EQ(argument.find("secret-token"), std::string::npos);
}

// Lists rather than single values, so that a callback made twice shows up.
struct Recorded {
  std::vector<std::string> sessionIDs;
  std::vector<Result> results;
};

// The callbacks hold a reference to `recorded`, which must outlive the reader; the tests declare
// it first for that reason.
std::shared_ptr<PiJSONStreamReader> readerInto(Recorded& recorded) {
  auto reader = std::make_shared<PiJSONStreamReader>();
  reader->setCallbacks([&recorded](const std::string& id) { recorded.sessionIDs.push_back(id); },
                       [&recorded](const Result& result) { recorded.results.push_back(result); });
  return reader;
}

std::string assistantEnd(std::string_view text, std::string_view stopReason, std::string_view extra = "") {
  return R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":")" + std::string(text) +
         R"("}],"stopReason":")" + std::string(stopReason) + "\"" + std::string(extra) + "}}\n";
}

TEST(PiJSONStreamReader, SessionIdFirstNonEmptyOnly) {
  Recorded recorded;
  auto reader = readerInto(recorded);
  // An empty id does not use up the one report, so "first" is still delivered; "second" then comes
  // too late.
  reader->feed(R"({"type":"session","id":""})" "\n" R"({"type":"session","id":"first"})" "\n");
  reader->feed(R"({"type":"session","id":"second"})" "\n");
  EXPECT_EQ(recorded.sessionIDs, std::vector<std::string>{"first"});
}

TEST(PiJSONStreamReader, ALineSplitAcrossChunksIsHandledOnceWhole) {
  Recorded recorded;
  auto reader = readerInto(recorded);
  const std::string line = R"({"type":"session","id":"abc"})" "\n";
  // With one byte per chunk no call holds a whole line, so the reader must keep the partial line
  // until the line feed comes.
  for (char c : line) reader->feed(std::string_view(&c, 1));
  EXPECT_EQ(recorded.sessionIDs, std::vector<std::string>{"abc"});
}

// A turn ends by agent_settled or by the exit. A blank text, as in the aborted case, does not
// replace the earlier "first", and an exit code of 1 without any output is a failure.
TEST(PiJSONStreamReader, Outcomes) {
  struct Case {
    std::string output;
    std::optional<std::int32_t> exit;
    Result expected;
  } cases[] = {
      {assistantEnd("hello", "stop") + R"({"type":"agent_settled","aborted":false})" "\n", std::nullopt,
       {.lastText = "hello"}},
      {assistantEnd("first", "toolUse") + assistantEnd(" ", "aborted"), 0,
       {.lastText = "first", .failed = false, .aborted = true}},
      {R"({"type":"message_end","message":{"role":"assistant","content":[],"stopReason":"error","errorMessage":"400: boom"}})" "\n",
       0, {.failed = true, .errorMessage = "400: boom"}},
      {"", 1, {.failed = true}},
      // A user message never counts.
      {R"({"type":"message_end","message":{"role":"user","content":"q"}})" "\n", 0, {}},
      // The last line without a line feed is still read at the exit.
      {assistantEnd("tail", "stop").substr(0, assistantEnd("tail", "stop").size() - 1), 0, {.lastText = "tail"}},
  };
  for (const auto& c : cases) {
    Recorded recorded;
    auto reader = readerInto(recorded);
    reader->feed(c.output);
    // The first case has no exit code: its result must come from agent_settled alone.
    if (c.exit) reader->finish(c.exit);
    ASSERT_EQ(recorded.results.size(), 1u) << c.output;
    EXPECT_EQ(recorded.results[0], c.expected) << c.output;
  }
}

TEST(PiJSONStreamReader, TheFirstFinishWins) {
  Recorded recorded;
  auto reader = readerInto(recorded);
  // The settled event delivers the result, so the later exit code 1 neither changes it nor adds a
  // second one.
  reader->feed(assistantEnd("done", "stop") + R"({"type":"agent_settled"})" "\n");
  reader->finish(1);
  ASSERT_EQ(recorded.results.size(), 1u);
  EXPECT_FALSE(recorded.results[0].failed);
}

TEST(PiJSONStreamReader, AnOverlongLineIsDroppedWholeAndTheTurnStillEnds) {
  Recorded recorded;
  auto reader = readerInto(recorded);
  reader->feed(R"({"type":"session","id":"s"})" "\n" + assistantEnd("earlier", "toolUse"));
  // A final message of more than 4 MiB, in pieces; the tail after the cut holds what would
  // parse as a line of its own if the reader resumed mid-line.
  const std::string huge = assistantEnd(std::string(5 * 1024 * 1024, 'x'), "stop");
  const std::string trap = std::string(R"(","stopReason":"error"}}{"type":"agent_settled"})");
  // The line feed is taken off, so the trap belongs to the same overlong line.
  const std::string line = huge.substr(0, huge.size() - 1) + trap;
  // Chunks of 1 MiB let the partial line grow past the cap before its end arrives. At a little
  // over 5 MiB the loop makes six calls.
  for (std::size_t at = 0; at < line.size(); at += 1 << 20) reader->feed(std::string_view(line).substr(at, 1 << 20));
  // The first line feed ends the dropped line and the event after it is read normally. The text
  // therefore stays "earlier", and the trap's error leaves no mark.
  reader->feed("\n" + std::string(R"({"type":"agent_settled"})") + "\n");
  ASSERT_EQ(recorded.results.size(), 1u);
  EXPECT_EQ(recorded.results[0].lastText, "earlier");
  EXPECT_FALSE(recorded.results[0].failed);
  EXPECT_EQ(recorded.results[0].sessionID, "s");
}

TEST(PiJSONStreamReader, ALongLineThatArrivesWholeIsRead) {
  Recorded recorded;
  auto reader = readerInto(recorded);
  // Under the cap in the partial buffer at every moment: handled.
  const std::string text(3 * 1024 * 1024, 'y');
  // At 3 MiB the line is below the cap. No agent_settled follows, so finish(0) delivers the
  // result.
  reader->feed(assistantEnd(text, "stop"));
  reader->finish(0);
  ASSERT_EQ(recorded.results.size(), 1u);
  EXPECT_EQ(recorded.results[0].lastText, text);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::pi
