/*
 * Checks how the JSON Lines text of a Pi session turns into a header, a list of entries and a
 * summary. Small builders assemble the text, the parser makes entries linked by id and parentId,
 * and the checks follow the active branch and the title, times and tail drawn from the result.
 * Message decoding, tool call summaries and timestamp conversion are also tried alone on bare JSON
 * values. Only the test of the header reader touches the disk, in a temporary folder.
 */
#include "connectors/pi-hermes/pi_session_file.hpp"
#include "connectors/pi-hermes/pi_session_reader.hpp"
#include "connectors/pi-hermes/tests/pi_hermes_test_support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace mobrel::connectors::pi {
namespace MOBREL_UNITY_ID {

namespace json = boost::json;
using pihermes::testing::TempDirectory;
using pihermes::testing::writeFile;

// The .092 fraction matters to the summary test, where it tells the header's time from the first
// message's time. No line feed ends the text, so it can also stand as a file's unterminated only
// line.
constexpr std::string_view kHeader =
    R"({"type":"session","version":3,"id":"s1","timestamp":"2026-12-17T10:45:50.092Z","cwd":"/home/u/proj"})";

// An empty parent becomes a JSON null, which makes the entry a root. Ids and body go in unescaped,
// so the body must already be valid JSON.
std::string message(std::string_view id, std::string_view parent, std::string_view body) {
  std::string parentText = parent.empty() ? "null" : "\"" + std::string(parent) + "\"";
  return R"({"type":"message","id":")" + std::string(id) + R"(","parentId":)" + parentText + R"(,"message":)" +
         std::string(body) + "}";
}

std::string file(std::initializer_list<std::string> lines) {
  std::string out(kHeader);
  out += "\n";
  for (const auto& line : lines) out += line + "\n";
  return out;
}

TEST(PiSessionFile, AFileWhoseFirstLineIsNoHeaderIsNotRecognised) {
  // A valid header on the second line does not help: the first line that holds text decides.
  EXPECT_FALSE(PiSessionFile::parse(R"({"type":"message","id":"a"})" "\n" + std::string(kHeader)));
  EXPECT_FALSE(PiSessionFile::parse(R"({"type":"session","id":"","cwd":"/x"})"));
  EXPECT_FALSE(PiSessionFile::parse(R"({"type":"session","id":"a","cwd":""})"));
  EXPECT_FALSE(PiSessionFile::parse(R"({"type":"sessions","id":"a","cwd":"/x"})"));
  EXPECT_FALSE(PiSessionFile::parse("\n\n"));
}

TEST(PiSessionFile, BlankAndBrokenLinesAreSkippedAndLaterLinesStillRead) {
  // Blank lines before the header are passed over. Of the lines after it, the broken one, the
  // array and the number leave no entry, while {} is an object and becomes a default entry, hence
  // two entries in all. The last line ends in \r\n to show that the carriage return does no harm.
  auto parsed = PiSessionFile::parse("\n\n" + std::string(kHeader) + "\n\n{broken\n[1,2]\n42\n{}\n" +
                                     message("m1", "", R"({"role":"user","content":"hi"})") + "\r\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->header.id, "s1");
  EXPECT_EQ(parsed->header.cwd, "/home/u/proj");
  ASSERT_TRUE(parsed->header.timestamp);
  EXPECT_NEAR(*parsed->header.timestamp, 1797504350.092, 1e-3);
  ASSERT_EQ(parsed->entries.size(), 2u);
  EXPECT_EQ(parsed->entries[0], PiSessionFile::Entry{});
  EXPECT_EQ(parsed->entries[1].kind, PiSessionFile::Entry::Kind::message);
  EXPECT_EQ(parsed->entries[1].message->text, "hi");
}

TEST(PiSessionFile, AMessageWithoutRoleKeepsItsPlaceInTheTree) {
  auto parsed = PiSessionFile::parse(file({message("a", "", R"({"content":"x"})")}));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->entries.size(), 1u);
  // The entry is kept as `other` rather than dropped, since a later entry may name "a" as its
  // parent and the walk to the root would end early without it.
  EXPECT_EQ(parsed->entries[0].kind, PiSessionFile::Entry::Kind::other);
  EXPECT_EQ(parsed->entries[0].id, "a");
}

// Both dereferences are unchecked, so the text must be a JSON object with a role that decodes.
PiMessage decode(std::string_view text) {
  auto value = json::parse(text);
  return *PiMessage::decode(value.get_object());
}

TEST(PiMessageDecode, BlocksByRole) {
  // Text blocks are joined with a line feed, and runs of white space in the command shrink to one
  // space. The tool call with an empty name is dropped, and an image counts for nothing in an
  // assistant message.
  auto assistant = decode(R"({"role":"assistant","stopReason":"stop","content":[
      {"type":"text","text":"one"},{"type":"text","text":"two"},
      {"type":"toolCall","name":"bash","arguments":{"command":"echo   a\n b"}},
      {"type":"toolCall","name":""},
      {"type":"image","data":"AAAA","mimeType":"image/png"}]})");
  EXPECT_EQ(assistant.text, "one\ntwo");
  EXPECT_EQ(assistant.toolCalls, std::vector<std::string>{"bash: echo a b"});
  EXPECT_TRUE(assistant.imageBlocks.empty());
  EXPECT_EQ(assistant.stopReason, "stop");

  // The same block types under the user role give the reverse: the image is kept and the tool call
  // ignored.
  auto user = decode(R"({"role":"user","content":[{"type":"toolCall","name":"bash"},{"type":"image","data":"AAAA","mimeType":"image/png"}]})");
  EXPECT_TRUE(user.toolCalls.empty());
  ASSERT_EQ(user.imageBlocks.size(), 1u);

  // One element that is not an object spoils the whole array, so even the valid text block "x" is
  // lost.
  auto mixed = decode(R"({"role":"user","content":["loose",{"type":"text","text":"x"}]})");
  EXPECT_EQ(mixed.text, "");
  EXPECT_EQ(decode(R"({"role":"user","content":"  untrimmed "})").text, "  untrimmed ");
  EXPECT_EQ(decode(R"({"role":"system","content":""})").role, PiMessage::Role::other);
  EXPECT_FALSE(PiMessage::decode(json::parse(R"({"role":1})").get_object()));
}

// A command wins over a path and follows a colon; a path follows a space. Arguments may also be a
// string that holds JSON. An empty command falls through to the path, but one of blanks only still
// counts as a command and leaves "bash: ". With nothing usable the bare name remains.
TEST(PiMessageDecode, ToolCallSummaries) {
  struct Case {
    const char* arguments;
    const char* summary;
  } cases[] = {
      {R"({"command":"ls  -la\n  /tmp"})", "bash: ls -la /tmp"},
      {R"("{\"file_path\":\"/a/b.txt\"}")", "bash /a/b.txt"},
      {R"({"command":"","path":"src/x"})", "bash src/x"},
      {R"({"command":"   "})", "bash: "},
      {R"({"other":1})", "bash"},
      {R"("not json")", "bash"},
      {R"(null)", "bash"},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.arguments);
    EXPECT_EQ(PiMessage::toolCallSummary("bash", &value), c.summary) << c.arguments;
  }
  EXPECT_EQ(PiMessage::toolCallSummary("bash", nullptr), "bash");
}

// Numbers may be seconds or milliseconds, told apart by size: 1000000000000 is divided by 1000 and
// 1000000000 is taken as it is, both giving 1e9. Zero, negative numbers and other types give no
// time.
TEST(PiSessionFile, Timestamps) {
  auto at = [](std::string_view text) {
    auto value = json::parse(text);
    return PiSessionFile::parseTimestamp(&value);
  };
  EXPECT_EQ(at("1000000000000"), 1e9);
  EXPECT_EQ(at("1000000000"), 1e9);
  EXPECT_FALSE(at("0"));
  EXPECT_FALSE(at("-5"));
  EXPECT_FALSE(at("true"));
  EXPECT_FALSE(at("null"));
  EXPECT_FALSE(at(R"("yesterday")"));
  EXPECT_EQ(at(R"("2001-09-09T01:46:40Z")"), 1e9);
  // Without a zone the text is read as UTC. In the +0200 case below, two hours come off 03:46:40,
  // which gives the same moment.
  EXPECT_EQ(at(R"("2001-09-09T01:46:40")"), 1e9);
  EXPECT_NEAR(*at(R"("2001-09-09T01:46:40.250Z")"), 1e9 + 0.25, 1e-6);
  EXPECT_EQ(at(R"("2001-09-09T03:46:40+0200")"), 1e9);
}

std::vector<std::string> branchIds(const PiSessionFile& parsed) {
  std::vector<std::string> ids;
  // The "-" keeps an entry without an id visible in the result, so its place and the length of the
  // branch can be checked.
  for (const auto* entry : PiSessionFile::activeBranch(parsed)) ids.push_back(entry->id.value_or("-"));
  return ids;
}

TEST(PiSessionFile, TheBranchRunsFromTheRootToTheLastEntryWithAnId) {
  const std::string user = R"({"role":"user","content":"x"})";
  // The closing {} has no id, so the walk starts at Y and goes up to R; the sibling X stays out.
  auto twoBranches = PiSessionFile::parse(file({message("R", "", user), message("X", "R", user), message("Y", "R", user), "{}"}));
  EXPECT_EQ(branchIds(*twoBranches), (std::vector<std::string>{"R", "Y"}));

  // With no id anywhere there is no tree to walk, and the entries come back in file order.
  auto noIds = PiSessionFile::parse(file({"{}", R"({"type":"x"})"}));
  EXPECT_EQ(branchIds(*noIds), (std::vector<std::string>{"-", "-"}));

  // The walk stops where a parent cannot be found, so A is not joined to B although it stands
  // earlier in the file.
  auto missingParent = PiSessionFile::parse(file({message("A", "", user), message("B", "gone", user)}));
  EXPECT_EQ(branchIds(*missingParent), (std::vector<std::string>{"B"}));

  // From B the walk reaches A, whose parent B has been visited already; it ends there instead of
  // looping.
  auto cycle = PiSessionFile::parse(file({message("A", "B", user), message("B", "A", user)}));
  EXPECT_EQ(branchIds(*cycle), (std::vector<std::string>{"A", "B"}));

  // Two entries share an id: the walk reaches the later one.
  auto duplicate = PiSessionFile::parse(
      file({message("P", "", user), message("Q", "", user), message("P", "Q", user), message("L", "P", user)}));
  EXPECT_EQ(branchIds(*duplicate), (std::vector<std::string>{"Q", "P", "L"}));
}

TEST(PiSessionFile, ReadHeaderReadsOnlyTheFirstLine) {
  TempDirectory folder("pi-header");
  writeFile(folder.path() / "only.jsonl", kHeader);
  EXPECT_EQ(PiSessionFile::readHeader((folder.path() / "only.jsonl").string())->id, "s1");
  writeFile(folder.path() / "long.jsonl",
            R"({"type":"session","id":"s","cwd":"/x","pad":")" + std::string(70000, 'a') + "\"}\n");
  // The line is a complete header but over 70000 bytes long, which is more than the reader accepts
  // for a first line.
  EXPECT_FALSE(PiSessionFile::readHeader((folder.path() / "long.jsonl").string()));
  EXPECT_FALSE(PiSessionFile::readHeader((folder.path() / "missing.jsonl").string()));
  // Stricter than parse, which skips leading blank lines: here an empty first line means no
  // header.
  writeFile(folder.path() / "blank.jsonl", "\n" + std::string(kHeader));
  EXPECT_FALSE(PiSessionFile::readHeader((folder.path() / "blank.jsonl").string()));
}

TEST(PiSessionSummary, TitleTailAndTimes) {
  const std::string lines = file({
      message("u1", "", R"({"role":"user","content":"  first\n question ","timestamp":1797504350000})"),
      message("a1", "u1", R"({"role":"assistant","content":[{"type":"text","text":"the answer"}],"stopReason":"stop"})"),
      R"({"type":"message","id":"b1","parentId":"a1","timestamp":"2026-12-17T11:00:00Z","message":{"role":"bashExecution","command":"ls"}})",
      R"({"type":"session_info","id":"i1","parentId":"b1","name":"  "})",
  });
  // The blank name in i1 does not replace the title from the first user message, and the bash
  // entry after the answer leaves the tail completed.
  auto summary = PiSessionSummary::make(*PiSessionFile::parse(lines));
  EXPECT_EQ(summary.title, "first question");
  EXPECT_EQ(summary.lastAssistantText, "the answer");
  EXPECT_EQ(summary.tail, PiSessionSummary::Tail::completed);
  EXPECT_NEAR(*summary.startedAt, 1797504350.092, 1e-3);
  // Passing the same text through the same conversion allows an exact comparison without a
  // tolerance.
  const json::value bashTime("2026-12-17T11:00:00Z");
  EXPECT_EQ(summary.lastActivity, PiSessionFile::parseTimestamp(&bashTime));

  // The added entry has no id, so the branch still ends at i1, yet its name becomes the title.
  auto named = PiSessionSummary::make(*PiSessionFile::parse(
      lines + R"({"type":"session_info","name":"Named   session"})" "\n"));
  EXPECT_EQ(named.title, "Named session");

  // An answer cut off by "length" still counts as completed. A tool request, a tool result or a
  // user message leaves the tail open, as an answer is still due.
  struct Case {
    const char* last;
    PiSessionSummary::Tail tail;
  } tails[] = {
      {R"({"role":"assistant","content":"x","stopReason":"length"})", PiSessionSummary::Tail::completed},
      {R"({"role":"assistant","content":"x","stopReason":"error"})", PiSessionSummary::Tail::failed},
      {R"({"role":"assistant","content":"x","stopReason":"aborted"})", PiSessionSummary::Tail::aborted},
      {R"({"role":"assistant","content":"x","stopReason":"toolUse"})", PiSessionSummary::Tail::open},
      {R"({"role":"toolResult","content":"x"})", PiSessionSummary::Tail::open},
      {R"({"role":"user","content":"x"})", PiSessionSummary::Tail::open},
  };
  for (const auto& c : tails) {
    auto parsed = PiSessionFile::parse(file({message("m", "", c.last)}));
    EXPECT_EQ(PiSessionSummary::make(*parsed).tail, c.tail) << c.last;
  }
  // A message with an unknown role says nothing about the turn, so the tail is the same as if
  // there were no messages.
  EXPECT_EQ(PiSessionSummary::make(*PiSessionFile::parse(file({message("m", "", R"({"role":"system","content":""})")}))).tail,
            PiSessionSummary::Tail::empty);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::pi
