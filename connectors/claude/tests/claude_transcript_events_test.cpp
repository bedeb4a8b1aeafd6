// What the connector reads from a computer-started session's transcript after its hook
// events: the title Claude Code or the user gave it, and the end of a turn that no Stop hook
// reported (the user interrupted it in the terminal).
#include "connectors/claude/claude_support.hpp"
#include "connectors/claude/tests/claude_test_fixture.hpp"

#include "MobrelProtocol/protocol_json.hpp"

#include <gtest/gtest.h>

namespace mobrel::connectors::claude::testing {
namespace MOBREL_UNITY_ID {

// Checks how the tail of a transcript becomes a title and a turn ending, first by calling the
// parsers on strings, then by driving a connector with hook events while a transcript file grows.
// The parser cases need no connector; the fixture cases write JSON lines to a file, send hooks
// that name it, and look at the task's title and status. Two options steer the background reading:
// the interval between turn-end checks and the list of delays before title reads. A long interval
// or an empty list keeps one out of the way while the other is tested.
TEST(ClaudeTranscriptReadingTest, TheNewestTitleAndHowTheTurnEnded) {
  const auto at = [](const char* text) { return parseClaudeTimestamp(text).value(); };
  EXPECT_EQ(at("2026-03-01T10:00:05.250Z") - at("2026-03-01T10:00:05Z"), std::chrono::milliseconds(250));
  // 12:00:05.5 at +02:00 is 10:00:05.5 UTC, and a single fraction digit counts as tenths, so the
  // difference is 500 ms.
  EXPECT_EQ(at("2026-03-01T12:00:05.5+02:00") - at("2026-03-01T10:00:05Z"), std::chrono::milliseconds(500));
  // A dot with no digit after it is refused, not read as a zero fraction.
  EXPECT_FALSE(parseClaudeTimestamp("2026-03-01T10:00:05.Z"));
  EXPECT_FALSE(parseClaudeTimestamp("yesterday"));
  // The flag in the expected title is true for a custom title and false for an AI title.
  struct TitleCase {
    std::string tail;
    std::optional<ClaudeTranscriptTitle> title;
  };
  // Among the rules covered: the later of two AI titles wins, a blank custom title counts as
  // absent, 100 characters are cut to 80, and a line whose beginning is missing yields nothing
  // although it holds a title's text.
  const std::vector<TitleCase> titles = {
      {"", std::nullopt},
      {R"({"type":"ai-title","aiTitle":"  First  "})" "\n" R"({"type":"ai-title","aiTitle":"Second"})", ClaudeTranscriptTitle{"Second", false}},
      // A custom title wins even when an AI title came after it.
      {R"({"type":"custom-title","customTitle":"Mine"})" "\n" R"({"type":"ai-title","aiTitle":"Later"})", ClaudeTranscriptTitle{"Mine", true}},
      {R"({"type":"custom-title","customTitle":"   "})" "\n" R"({"type":"ai-title","aiTitle":"AI"})", ClaudeTranscriptTitle{"AI", false}},
      {R"({"type":"ai-title","aiTitle":")" + std::string(100, 'x') + R"("})", ClaudeTranscriptTitle{std::string(80, 'x'), false}},
      // A user prompt that merely mentions the word is not a title line.
      {R"({"type":"user","message":{"content":"\"ai-title\""}})", std::nullopt},
      {R"(e":"ai-title","aiTitle":"cut off at the window's edge"})", std::nullopt},
  };
  for (const auto& c : titles) EXPECT_EQ(claudeTranscriptTitle(c.tail), c.title) << c.tail;

  // This phrase ends in "for tool use", the one in the fixture test below does not; both have to
  // count as an interruption.
  const std::string interrupt =
      R"({"type":"user","timestamp":"2026-03-01T10:00:05.250Z","message":{"content":[{"type":"text","text":"[Request interrupted by user for tool use]"}]}})";
  const std::string stop = R"({"type":"system","subtype":"stop_hook_summary","timestamp":"2026-03-01T10:00:07Z"})";
  // Placed before an ending this line changes nothing; placed after a stop it makes the result
  // empty.
  const std::string assistant = R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]}})";
  const std::string prompt = R"({"type":"user","message":{"content":"go on"},"timestamp":"2026-03-01T10:00:09Z"})";
  // The flag of the expected ending is true for an interruption and false for a normal stop; the
  // time is taken from the line that ended the turn.
  struct EndCase {
    std::string tail;
    std::optional<ClaudeTurnEnding> ending;
  };
  // The second row shows that a title line and a line that is not JSON may follow the stop without
  // hiding it.
  const std::vector<EndCase> endings = {
      {assistant + "\n" + interrupt + "\n", ClaudeTurnEnding{true, at("2026-03-01T10:00:05.250Z")}},
      {assistant + "\n" + stop + "\n" + R"({"type":"custom-title","customTitle":"x"})" + "\nnot json\n",
       ClaudeTurnEnding{false, at("2026-03-01T10:00:07Z")}},
      {stop + "\n" + assistant, std::nullopt},  // the model is writing again
      {stop + "\n" + prompt, std::nullopt},     // a new prompt
      {R"({"type":"system","subtype":"stop_hook_summary"})", std::nullopt},  // no time
      {"", std::nullopt},
  };
  for (const auto& c : endings) EXPECT_EQ(claudeTurnEnding(c.tail), c.ending) << c.tail;
}

// Plays the part of Claude Code: it writes the transcript and hands hook events directly to the
// connector.
class ClaudeTranscriptEventsTest : public ClaudeFixture {
 protected:
  // Builds a path below .claude/projects in the fixture's home, where the connector reads
  // transcripts; the last test uses a path elsewhere. Only the folder is created, the file appears
  // with the first append.
  fs::path transcript(const std::string& session) {
    const auto folder = home / ".claude" / "projects" / "-home-project";
    fs::create_directories(folder);
    return folder / (session + ".jsonl");
  }
  // The stream is a temporary, so the line is flushed and the file closed before this returns.
  void append(const fs::path& file, const std::string& line) { std::ofstream(file, std::ios::app) << line << "\n"; }

  // The body is joined as plain text without escaping, so the values must already be fit for a
  // JSON string. The extra text goes in before the closing brace and therefore has to start with a
  // comma.
  Awaitable<void> hook(const std::string& name, const std::string& session, const fs::path& file,
                       const std::string& extra = "") {
    kit::LocalHookServer::Request request;
    request.body = R"({"hook_event_name":")" + name + R"(","session_id":")" + session + R"(","cwd":")" + project.string() +
                   R"(","transcript_path":")" + file.string() + "\"" + extra + "}";
    (void)co_await connector->handleHookEvent(request);
  }

  Awaitable<void> startWith(double turnEndInterval, std::vector<double> titleDelays) {
    useFakeClaude("text");
    ClaudeConnector::Options options;
    options.turnEndCheckInterval = turnEndInterval;
    options.titleRetryDelays = std::move(titleDelays);
    co_await startConnector(std::move(options));
  }

  // An ending is compared with the start of the turn, so a line meant to end the current turn
  // needs the present time, not a fixed date.
  std::string nowText() const { return protocol::ProtocolJSON::timestamp(std::chrono::system_clock::now()); }
};

TEST_F(ClaudeTranscriptEventsTest, TheTranscriptsTitleReplacesThePromptAndACustomTitleWinsAtTheStop) {
  run([this]() -> Awaitable<void> {
    // Twelve delays, the first zero and the others adding up to 550 ms, leave reads to come after
    // the 120 ms wait below.
    co_await startWith(3600, {0, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05});
    const auto file = transcript("s-title");
    append(file, R"({"type":"user","message":{"content":"fix the build"},"cwd":")" + project.string() + "\"}");
    co_await hook("UserPromptSubmit", "s-title", file, R"(,"prompt":"fix the build")");
    EXPECT_EQ(task("claude:s-title")->title, "fix the build");
    // Claude Code writes its AI title a moment later: one of the later reads finds it.
    co_await sleepFor(std::chrono::milliseconds(120));
    append(file, R"({"type":"ai-title","aiTitle":"Fixing the build"})");
    co_await eventually([&] { return task("claude:s-title")->title == "Fixing the build"; }, "the AI title");
    // With a generated title only a Stop reads again; a prompt starts no refresh.
    append(file, R"({"type":"custom-title","customTitle":"Build work"})");
    co_await hook("UserPromptSubmit", "s-title", file, R"(,"prompt":"more")");
    co_await sleepFor(std::chrono::milliseconds(300));
    EXPECT_EQ(task("claude:s-title")->title, "Fixing the build");
    co_await hook("Stop", "s-title", file);
    co_await eventually([&] { return task("claude:s-title")->title == "Build work"; }, "the custom title");
    // A custom title is never replaced by an AI title.
    append(file, R"({"type":"ai-title","aiTitle":"Something else"})");
    co_await hook("Stop", "s-title", file);
    co_await sleepFor(std::chrono::milliseconds(200));
    EXPECT_EQ(task("claude:s-title")->title, "Build work");
  });
}

TEST_F(ClaudeTranscriptEventsTest, WithoutRetryDelaysAPromptTitleIsNeverReadFromTheTranscript) {
  run([this]() -> Awaitable<void> {
    co_await startWith(3600, {});
    const auto file = transcript("s-none");
    // The title is in the file before the hook arrives, so the empty delay list is what keeps it
    // from being used.
    append(file, R"({"type":"ai-title","aiTitle":"Never read"})");
    co_await hook("UserPromptSubmit", "s-none", file, R"(,"prompt":"hello")");
    co_await sleepFor(std::chrono::milliseconds(200));
    EXPECT_EQ(task("claude:s-none")->title, "hello");
  });
}

TEST_F(ClaudeTranscriptEventsTest, ATurnInterruptedAtTheComputerEndsFromItsTranscript) {
  run([this]() -> Awaitable<void> {
    // With an interval of 50 ms, the 300 ms wait below leaves room for several checks that must
    // ignore the old ending.
    co_await startWith(0.05, {});
    const auto file = transcript("s-int");
    append(file, R"({"type":"user","message":{"content":"long job"}})");
    co_await hook("UserPromptSubmit", "s-int", file, R"(,"prompt":"long job")");
    EXPECT_EQ(task("claude:s-int")->status, TaskStatus::running);
    // An ending older than this turn (by more than a little skew) belongs to an earlier turn.
    append(file, R"({"type":"system","subtype":"stop_hook_summary","timestamp":"2020-01-01T00:00:00Z"})");
    co_await sleepFor(std::chrono::milliseconds(300));
    EXPECT_EQ(task("claude:s-int")->status, TaskStatus::running);
    append(file, R"({"type":"user","timestamp":")" + nowText() +
                     R"(","message":{"content":[{"type":"text","text":"[Request interrupted by user]"}]}})");
    co_await waitStatus("claude:s-int", TaskStatus::interrupted, "the interrupted turn", std::chrono::seconds(10));
    // The next prompt starts the check again; its Stop-less end is read as completed.
    co_await hook("UserPromptSubmit", "s-int", file, R"(,"prompt":"again")");
    EXPECT_EQ(task("claude:s-int")->status, TaskStatus::running);
    append(file, R"({"type":"assistant","message":{"content":[{"type":"text","text":"done"}]}})");
    append(file, R"({"type":"system","subtype":"stop_hook_summary","timestamp":")" + nowText() + "\"}");
    co_await waitStatus("claude:s-int", TaskStatus::completed, "the completed turn", std::chrono::seconds(10));
  });
}

TEST_F(ClaudeTranscriptEventsTest, ATranscriptPathOutsideClaudesProjectsIsNotRead) {
  run([this]() -> Awaitable<void> {
    // Both kinds of reading are switched on, so the unchanged title and status below come from the
    // path being refused and not from checks that do not run.
    co_await startWith(0.05, {0});
    const auto outside = dir.path() / "elsewhere.jsonl";
    append(outside, R"({"type":"ai-title","aiTitle":"Should not be read"})");
    // The ending has the present time: if the file were read, it would count for this turn and the
    // task would leave running.
    append(outside, R"({"type":"system","subtype":"stop_hook_summary","timestamp":")" + nowText() + "\"}");
    co_await hook("UserPromptSubmit", "s-out", outside, R"(,"prompt":"hello")");
    co_await sleepFor(std::chrono::milliseconds(300));
    EXPECT_EQ(task("claude:s-out")->title, "hello");
    EXPECT_EQ(task("claude:s-out")->status, TaskStatus::running);
  });
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::claude::testing
