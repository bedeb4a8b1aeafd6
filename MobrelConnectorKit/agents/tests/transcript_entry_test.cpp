/*
 * Pins the contract of transcript entries, their windows, image sources, task ids, the message
 * reader and connector errors with GoogleTest. Two small helpers, one building an entry and one
 * listing ids, feed the entry and window tests, so that windows can be compared as plain id lists
 * in order. Refused input shows up in two ways: task ids throw a ConnectorError, while entries and
 * images come back as an empty optional. The reader tests run a scripted coroutine on a local
 * io_context, so no real connector is involved.
 */
#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelConnectorKit/agents/image_source.hpp"
#include "MobrelConnectorKit/dispatch/message_reader.hpp"
#include "MobrelConnectorKit/agents/transcript_entry.hpp"
#include "testing/run_co.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <unordered_set>
#include <vector>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {

using protocol::ConnectorKind;
using Role = protocol::Message::Role;

// Joins n copies of the piece; zero or a negative n gives an empty string.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Dereferences the result of make unchecked, so the text must not be blank: a blank one without
// images yields no entry. Path candidates are skipped, which leaves that list empty for tests to
// fill.
TranscriptEntry entry(std::string id, Role role, std::string text = "t") {
  return *TranscriptEntry::make(std::move(id), role, std::move(text), {}, "2026-01-01T00:00:00Z",
                                TranscriptEntry::PathCandidates::skip);
}

// Keeps the order of the entries, so comparing two id lists also checks ordering.
std::vector<std::string> ids(const std::vector<TranscriptEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.message.id);
  return out;
}

// ---- task ids ----

TEST(NativeTaskIDTest, MapsOwnIdsAndRefusesOthersWithTheirMessages) {
  struct Case {
    std::string taskId;
    ConnectorKind kind;
    std::string result;  // the own id, or the error message
    bool fails;
  };
  // Only the leading kind and its colon are removed, so "acp:agent-1:s9" keeps its second colon.
  // The kind must match exactly, case included, and be followed directly by the colon: "pipe:x" is
  // not a pi id. An id with the right prefix but nothing after it gets a different message from
  // one of another kind.
  const std::vector<Case> cases{
      {"pi:abc", ConnectorKind::pi, "abc", false},
      {"acp:agent-1:s9", ConnectorKind::acp, "agent-1:s9", false},
      {"pi:", ConnectorKind::pi, "任务 id 不合法：pi:", true},
      {"codex:abc", ConnectorKind::pi, "任务 id 不属于 pi：codex:abc", true},
      {"pi", ConnectorKind::pi, "任务 id 不属于 pi：pi", true},
      {"pipe:x", ConnectorKind::pi, "任务 id 不属于 pi：pipe:x", true},
      {"Pi:abc", ConnectorKind::pi, "任务 id 不属于 pi：Pi:abc", true},
      {"", ConnectorKind::dsh, "任务 id 不属于 dsh：", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.taskId);
    if (!c.fails) {
      EXPECT_EQ(nativeTaskID(c.taskId, c.kind), c.result);
      continue;
    }
    try {
      nativeTaskID(c.taskId, c.kind);
      ADD_FAILURE() << "no error";
    } catch (const ConnectorError& e) {
      // Equality covers more than the text: the error must also be marked as free of private
      // detail and carry no diagnosis.
      EXPECT_EQ(e, ConnectorError(c.result, false, std::nullopt));
      EXPECT_STREQ(e.what(), c.result.c_str());
      EXPECT_EQ(diagnosisOf(e), std::nullopt);
    }
  }
}

// ---- clipping and entries ----

TEST(TranscriptWindowTest, ClipTrimsAndCutsByCharacters) {
  EXPECT_EQ(TranscriptWindow::clip("  \n hello \t\n", 10), "hello");
  EXPECT_EQ(TranscriptWindow::clip("abcdef", 6), "abcdef");
  // The ellipsis comes on top of the limit: seven characters cut at 6 give six characters plus the
  // mark.
  EXPECT_EQ(TranscriptWindow::clip("abcdefg", 6), "abcdef…");
  // One family emoji (a ZWJ sequence) is one character: never cut inside it.
  const std::string family = "👨‍👩‍👧";
  EXPECT_EQ(TranscriptWindow::clip(repeat(family, 3), 2), repeat(family, 2) + "…");
  // Empty text already fits a limit of 0, so no ellipsis is added.
  EXPECT_EQ(TranscriptWindow::clip("", 0), "");
}

TEST(TranscriptEntryTest, ToolTextIsCutAt200CharactersAndOthersOnlyTrimmed) {
  const auto longTool = TranscriptEntry::make("1", Role::tool, repeat("a", 250), {}, "c", TranscriptEntry::PathCandidates::skip);
  ASSERT_TRUE(longTool);
  EXPECT_EQ(longTool->message.text, repeat("a", 200) + "…");
  // The 200 letters take 400 bytes in UTF-8, and white space surrounds them. The text stays whole
  // only if trimming comes first and the limit counts characters, not bytes.
  const auto exactTool = TranscriptEntry::make("2", Role::tool, " " + repeat("é", 200) + "\n", {}, "c",
                                               TranscriptEntry::PathCandidates::skip);
  EXPECT_EQ(exactTool->message.text, repeat("é", 200));
  // The same 250 letters that are cut for a tool stay whole for an agent; only the outer white
  // space goes.
  const auto longAgent = TranscriptEntry::make("3", Role::agent, "\n" + repeat("a", 250) + " ", {}, "c",
                                               TranscriptEntry::PathCandidates::skip);
  EXPECT_EQ(longAgent->message.text, repeat("a", 250));
  EXPECT_EQ(longAgent->message.id, "3");
  EXPECT_EQ(longAgent->message.createdAt, "c");
  EXPECT_FALSE(longAgent->message.attachments);
  EXPECT_FALSE(longAgent->message.files);
}

TEST(TranscriptEntryTest, EmptyTextNeedsAnImage) {
  // Absent text and text of white space only are treated alike: with no image there is nothing to
  // show, so no entry is made.
  EXPECT_FALSE(TranscriptEntry::make("1", Role::user, std::nullopt, {}, "c", TranscriptEntry::PathCandidates::skip));
  EXPECT_FALSE(TranscriptEntry::make("1", Role::agent, " \n\t", {}, "c", TranscriptEntry::PathCandidates::collect));
  // One image is enough to keep the entry, whose text then becomes an empty string.
  const auto withImage = TranscriptEntry::make("1", Role::user, std::nullopt, {ImageSource::file("/p/a.png")}, "c",
                                               TranscriptEntry::PathCandidates::skip);
  ASSERT_TRUE(withImage);
  EXPECT_EQ(withImage->message.text, "");
  EXPECT_EQ(withImage->images, std::vector<ImageSource>{ImageSource::file("/p/a.png")});
}

TEST(TranscriptEntryTest, PathCandidatesOnlyForAgentEntriesWhenAsked) {
  const std::string text = "see `out/a.png`";
  // Collecting needs both the agent role and the collect flag; the next three checks each take one
  // of the two away.
  EXPECT_EQ(TranscriptEntry::make("1", Role::agent, text, {}, "c", TranscriptEntry::PathCandidates::collect)->pathCandidates,
            std::vector<std::string>{"out/a.png"});
  EXPECT_TRUE(TranscriptEntry::make("1", Role::agent, text, {}, "c", TranscriptEntry::PathCandidates::skip)->pathCandidates.empty());
  EXPECT_TRUE(TranscriptEntry::make("1", Role::user, text, {}, "c", TranscriptEntry::PathCandidates::collect)->pathCandidates.empty());
  EXPECT_TRUE(TranscriptEntry::make("1", Role::tool, text, {}, "c", TranscriptEntry::PathCandidates::collect)->pathCandidates.empty());
}

TEST(TranscriptEntryTest, ResolvePathCandidatesRescansAgentEntriesOnly) {
  std::vector<TranscriptEntry> entries{entry("u", Role::user, "x"), entry("a1", Role::agent, "x"),
                                       entry("a2", Role::agent, "x"), entry("t", Role::tool, "x")};
  // A list set beforehand shows whether an entry without a source text keeps what it had.
  entries[2].pathCandidates = {"keep.png"};
  int calls = 0;
  // Offers new text for a1 only. The call count of 2 proves that the user and tool entries are
  // never asked about.
  const auto out = TranscriptEntry::resolvePathCandidates(entries, [&](const TranscriptEntry& e) -> std::optional<std::string> {
    ++calls;
    if (e.message.id == "a1") return "made `b.pdf` here";
    return std::nullopt;
  });
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1].pathCandidates, std::vector<std::string>{"b.pdf"});
  EXPECT_EQ(out[2].pathCandidates, std::vector<std::string>{"keep.png"});
  // Rescanning changes candidates only; no entry is dropped or moved.
  EXPECT_EQ(ids(out), ids(entries));
}

TEST(TranscriptEntryTest, EqualEntriesHashAlike) {
  const auto a = entry("1", Role::agent, "hello");
  auto b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hashValue(), b.hashValue());
  // Path candidates take part in equality, so a copy with one more candidate is a different entry.
  b.pathCandidates.push_back("x.png");
  EXPECT_NE(a, b);
  std::unordered_set<TranscriptEntry> set{a, b, a};
  // The second a is a duplicate and b differs, which leaves two elements.
  EXPECT_EQ(set.size(), 2u);
}

// ---- windows ----

// u0 a1 u2 ... with one tool entry after every conversation entry: "t<i>" follows entry i.
std::vector<TranscriptEntry> conversation(int count) {
  std::vector<TranscriptEntry> out;
  for (int i = 0; i < count; ++i) {
    // Even numbers are user entries and odd ones agent entries, so both conversation roles occur
    // in every window of two or more.
    out.push_back(entry("m" + std::to_string(i), i % 2 == 0 ? Role::user : Role::agent));
    out.push_back(entry("t" + std::to_string(i), Role::tool));
  }
  return out;
}

TEST(TranscriptWindowTest, KeepsTheNewestConversationEntriesAndTheToolEntriesAroundThem) {
  auto entries = conversation(10);
  // A tool entry ahead of the first conversation entry shows whether a full window reaches back to
  // the very start.
  entries.insert(entries.begin(), entry("t-first", Role::tool));
  // Counting back, m9, m8 and m7 fill the limit and m6 is the one too many. The window starts
  // right after m6, so t6 is kept although the entry it follows is not.
  const auto three = TranscriptWindow::latest(entries, 3);
  EXPECT_EQ(ids(three.entries), (std::vector<std::string>{"t6", "m7", "t7", "m8", "t8", "m9", "t9"}));
  EXPECT_TRUE(three.hasOlder);
  EXPECT_TRUE(TranscriptWindow::hasOlder(entries, 3));

  // A limit equal to the number of conversation entries leaves none over, so everything is
  // returned, t-first included.
  const auto all = TranscriptWindow::latest(entries, 10);
  EXPECT_EQ(all.entries, entries);
  EXPECT_FALSE(all.hasOlder);
  EXPECT_FALSE(TranscriptWindow::hasOlder(entries, 10));
}

TEST(TranscriptWindowTest, LimitIsClampedIntoOneToForty) {
  // Fifty conversation entries exceed the upper bound of 40, so older entries remain for each
  // limit tried below.
  const auto entries = conversation(50);
  struct Case {
    int limit;
    std::size_t conversationEntries;
  };
  for (const Case c : {Case{0, 1}, Case{-7, 1}, Case{1, 1}, Case{40, 40}, Case{41, 40}, Case{100, 40}}) {
    SCOPED_TRACE(c.limit);
    const auto window = TranscriptWindow::latest(entries, c.limit);
    // Tool entries are left out of the count because the limit applies to conversation entries
    // only.
    const auto n = std::count_if(window.entries.begin(), window.entries.end(),
                                 [](const TranscriptEntry& e) { return e.message.role != Role::tool; });
    EXPECT_EQ(static_cast<std::size_t>(n), c.conversationEntries);
    EXPECT_TRUE(window.hasOlder);
    EXPECT_TRUE(TranscriptWindow::hasOlder(entries, c.limit));
  }
  // An empty transcript gives the default window: no entries and nothing older.
  EXPECT_EQ(TranscriptWindow::latest({}, 5), TranscriptWindow::Window{});
}

TEST(TranscriptWindowTest, AtMost160ToolEntriesTheOldestDropped) {
  std::vector<TranscriptEntry> entries{entry("u", Role::user)};
  // With 200 tool entries and room for 160, the oldest 40, t0 to t39, must go. The window then
  // holds u, t40 to t199 and a: 1 + 160 + 1 = 162 entries.
  for (int i = 0; i < 200; ++i) entries.push_back(entry("t" + std::to_string(i), Role::tool));
  entries.push_back(entry("a", Role::agent));
  const auto window = TranscriptWindow::latest(entries, 5);
  ASSERT_EQ(window.entries.size(), 162u);
  EXPECT_EQ(window.entries.front().message.id, "u");
  EXPECT_EQ(window.entries[1].message.id, "t40");
  EXPECT_EQ(window.entries[160].message.id, "t199");
  EXPECT_EQ(window.entries.back().message.id, "a");
  // Dropped tool entries do not count as older history; only conversation entries left outside the
  // window do.
  EXPECT_FALSE(window.hasOlder);
}

// ---- images ----

TEST(ImageSourceTest, DataURLs) {
  const std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G'};
  struct Case {
    std::string url;
    std::optional<std::string> contentType;  // nullopt: no image
  };
  // The first three differ in letter case, spacing, line breaks and an empty parameter, and all
  // give the same bytes and a lowercase type. The rest each break one rule, among them a missing
  // base64 marker, a type that is not image or has no subtype, no comma, another scheme, an empty
  // payload and bad padding.
  const std::vector<Case> cases{
      {"data:IMAGE/PNG;base64,iVBORw==", "image/png"},
      {"  DATA:image/png ; charset=x ; BASE64 ,iVBO\nRw==\n", "image/png"},
      {"data:image/png;;base64,iVBORw==", "image/png"},
      {"data:image/png,iVBORw==", std::nullopt},
      {"data:text/plain;base64,iVBORw==", std::nullopt},
      {"data:image/;base64,iVBORw==", std::nullopt},
      {"data:image/png;base64", std::nullopt},
      {"data:", std::nullopt},
      {"http:image/png;base64,iVBORw==", std::nullopt},
      {"data:image/png;base64,", std::nullopt},
      {"data:image/png;base64,iVBORw=", std::nullopt},
      {"data:image/png;base64,iVB=ORw=", std::nullopt},
      {"data:image/png;base64,iVBO*w==", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto image = ImageSource::fromDataURL(c.url);
    if (!c.contentType) {
      EXPECT_FALSE(image);
      // Goes on to the next case, as there is no image to look into.
      continue;
    }
    ASSERT_TRUE(image);
    // The image must hold its bytes in memory rather than a file path, or the two reads below
    // would have nothing to point at.
    ASSERT_TRUE(image->asData());
    EXPECT_EQ(image->asData()->contentType, *c.contentType);
    EXPECT_EQ(image->asData()->bytes, png);
  }
}

TEST(ImageSourceTest, StrictBase64) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  // The length with padding must be a multiple of four, so "TQ" fails while "TQ==" gives "M".
  // Padding may stand only at the very end, and the URL alphabet with "-" and "_" is refused.
  const std::vector<Case> cases{
      {"", ""},          {"TQ==", "M"},       {"TWE=", "Ma"},      {"TWFu", "Man"},  {"TWFuTQ==", "ManM"},
      {"TQ=", std::nullopt}, {"TQ", std::nullopt}, {"T===", std::nullopt}, {"TQ==TWFu", std::nullopt},
      {"TW=u", std::nullopt}, {"TW-u", std::nullopt}, {"TW_u", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto decoded = decodeBase64Strict(c.text);
    if (!c.bytes) {
      EXPECT_FALSE(decoded);
    } else {
      ASSERT_TRUE(decoded);
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.bytes);
    }
  }
  // White space anywhere in a payload is ignored (line-wrapped base64), the content type cleaned.
  const auto image = ImageSource::fromBase64(" TW\r\n Fu\u2028", " \tImage/JPEG\t");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->asData()->contentType, "image/jpeg");
  EXPECT_EQ(image->asData()->bytes, (std::vector<std::uint8_t>{'M', 'a', 'n'}));
  // The strict decoder accepts an empty text, but an image without bytes is refused here.
  EXPECT_FALSE(ImageSource::fromBase64("   ", "image/png"));
  EXPECT_FALSE(ImageSource::fromBase64("TWFu", "video/mp4"));
}

TEST(ImageSourceTest, EqualityAndHashingByCaseAndPayload) {
  const auto file = ImageSource::file("/a.png");
  const auto data = ImageSource::data({1, 2}, "image/png");
  EXPECT_EQ(file, ImageSource::file("/a.png"));
  EXPECT_NE(file, ImageSource::file("/b.png"));
  // The bytes are the same, but the content type is part of the identity too.
  EXPECT_NE(data, ImageSource::data({1, 2}, "image/gif"));
  EXPECT_NE(data, ImageSource::data({1, 3}, "image/png"));
  EXPECT_EQ(data.hashValue(), ImageSource::data({1, 2}, "image/png").hashValue());
  std::unordered_set<ImageSource> set{file, data, ImageSource::file("/a.png")};
  // Two separately built sources for the same path collapse into one element.
  EXPECT_EQ(set.size(), 2u);
}

// ---- the reader contract ----

class ScriptedReader final : public MessageReader {
 public:
  protocol::ConnectorKind kind() const override { return ConnectorKind::pi; }
  // Records its arguments before it may throw, so they can be checked in either case. As a
  // coroutine it hands the exception to whoever awaits it.
  Awaitable<TranscriptPage> readMessages(std::string taskId, int limit) override {
    lastTask = taskId;
    lastLimit = limit;
    if (fail) throw ConnectorError("读取失败", true);
    co_return TranscriptPage{{entry("1", Role::user, "hi"), entry("2", Role::agent, "yo")}, true};
  }
  std::string lastTask;
  int lastLimit = 0;
  bool fail = false;
};

TEST(MessageReaderTest, MessagesKeepsEachEntrysMessageAndRethrows) {
  boost::asio::io_context io;
  ScriptedReader reader;
  // The lambda captures by reference, which holds only if runCo finishes the coroutine before it
  // returns, as io and reader are locals.
  testing::runCo(io, [&]() -> Awaitable<void> {
    const MessagePage page = co_await reader.messages("pi:s1", 7);
    EXPECT_EQ(reader.lastTask, "pi:s1");
    EXPECT_EQ(reader.lastLimit, 7);
    EXPECT_TRUE(page.hasMore);
    EXPECT_EQ(page.messages.size(), 2u);
    // The ASSERT macros expand to a plain return, which a coroutine does not allow, so the size is
    // checked again by hand before indexing.
    if (page.messages.size() != 2u) co_return;
    EXPECT_EQ(page.messages[0].text, "hi");
    EXPECT_EQ(page.messages[1].role, Role::agent);

    reader.fail = true;
    try {
      // The failure of readMessages must come through messages with its text and private detail
      // flag unchanged.
      co_await reader.messages("pi:s1", 7);
      ADD_FAILURE() << "no error";
    } catch (const ConnectorError& e) {
      EXPECT_EQ(e.message(), "读取失败");
      EXPECT_TRUE(e.containsPrivateDetail());
    }
  });
}

// ---- errors ----

TEST(ConnectorErrorTest, CarriesItsDiagnosisThroughTheContract) {
  const ConnectorError error("没装", false, protocol::FailureDiagnosis::agentNotInstalled());
  EXPECT_EQ(diagnosisOf(error), protocol::FailureDiagnosis::agentNotInstalled());
  // The diagnosis can also be read from a stored exception, without the caller rethrowing it.
  EXPECT_EQ(diagnosisOf(std::make_exception_ptr(error)), protocol::FailureDiagnosis::agentNotInstalled());
  EXPECT_EQ(diagnosisOf(std::runtime_error("x")), std::nullopt);
  // Something thrown that is not a std::exception, and the null pointer on the next line, give no
  // diagnosis instead of an error.
  EXPECT_EQ(diagnosisOf(std::make_exception_ptr(42)), std::nullopt);
  EXPECT_EQ(diagnosisOf(std::exception_ptr()), std::nullopt);
  // Differs in the private detail flag alone, which is enough to make two errors unequal.
  EXPECT_NE(error, ConnectorError("没装", true, protocol::FailureDiagnosis::agentNotInstalled()));
  EXPECT_NE(error, ConnectorError("没装"));
  EXPECT_EQ(error.hashValue(), ConnectorError("没装", false, protocol::FailureDiagnosis::agentNotInstalled()).hashValue());
}

}  // namespace
}  // namespace mobrel::kit
