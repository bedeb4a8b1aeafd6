// The Codex transcript reader over history databases made in the test (the real Codex's own
// files are read in codex_history_real_peer_test.cpp).
#include "connectors/codex/codex_message_reader.hpp"

#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "MobrelConnectorKit/tests/kit_test_home.hpp"
#include "testing/codex_history_fixture.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <fstream>

namespace mobrel::connectors::codex {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using kit::ImageSource;
using kit::SQLiteValue;
using mobrel::testing::CodexHistoryFixture;
using Role = protocol::Message::Role;

// A 1x1 PNG.
const std::string kPNGBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4DwABAQEABRjYTgAAAABJRU5ErkJggg==";
// Initialised after kPNGBase64 because it stands below it in the same file; the order matters, as
// the lambda reads that string. A bad literal would throw from value().
const std::string kPNG = [] {
  const auto bytes = kit::decodeBase64Strict(kPNGBase64).value();
  return std::string(bytes.begin(), bytes.end());
}();

std::string json(const kit::JSONValue& value) { return value.jsonText(); }

// Writes rows through the add helpers into a history database under a temporary home and reads
// them back with a fresh reader, which finds the file by its path. Nothing is created until a test
// asks for it, so a test can also start with no database at all.
class CodexMessageReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    codexHome = temp.home() / ".codex";
    fs::create_directories(codexHome);
  }

  kit::SQLiteDatabase& history(int number = 1) {
    // Opened on the first call and kept, so the number matters on that call alone; later calls
    // return the same database.
    if (!db) db = CodexHistoryFixture::create(codexHome / ("thread_history_" + std::to_string(number) + ".sqlite"),
                                              CodexHistoryFixture::historySchema());
    return *db;
  }

  // Items of `thread` get rollout ordinals in the order they are added.
  void add(std::string_view type, const kit::JSONValue& body, std::string thread = "t1",
           std::optional<std::int64_t> createdAtMs = 1'700'000'000'000) {
    // One counter for all threads, starting at 1. It also names the item, so the first row is
    // "item-1" and an id tells how many rows were added before it.
    ordinal += 1;
    CodexHistoryFixture::insertItem(history(), {.threadId = std::move(thread),
                                                .itemId = SQLiteValue::text("item-" + std::to_string(ordinal)),
                                                .itemType = SQLiteValue::text(std::string(type)),
                                                .itemJSON = SQLiteValue::text(json(body)),
                                                .createdAtMs = createdAtMs ? SQLiteValue::integer(*createdAtMs) : SQLiteValue(),
                                                .rolloutOrdinal = ordinal,
                                                .updatedAtOrdinal = ordinal});
  }
  void addUser(std::string text, std::string thread = "t1") {
    add("userMessage",
        kit::JSONValue::object({{"type", "userMessage"},
                                {"content", kit::JSONValue::array({kit::JSONValue::object({{"type", "text"}, {"text", text}})})}}),
        std::move(thread));
  }
  void addAgent(std::string text, std::string thread = "t1") {
    add("agentMessage", kit::JSONValue::object({{"type", "agentMessage"}, {"text", text}}), std::move(thread));
  }
  void addCommand(std::string command) {
    // Exit code 0 keeps the summary to the bare "$ command", without a suffix.
    add("commandExecution", kit::JSONValue::object({{"command", command}, {"exitCode", 0}}));
  }

  CodexMessageReader reader() {
    // A new reader per call, so nothing is carried over between reads. pathCalls counts how often
    // a reader asked for the Codex home, which lets a test prove that a read failed before that.
    return CodexMessageReader({.paths = [this] {
                                 ++pathCalls;
                                 return CodexPaths{codexHome};
                               },
                               .homeDirectory = [this] { return temp.home(); }});
  }

  static std::vector<std::string> texts(const kit::TranscriptPage& page) {
    std::vector<std::string> out;
    for (const auto& entry : page.entries) out.push_back(entry.message.text);
    return out;
  }

  // Turns the body into JSON text first, so the reader's own parsing is exercised and no database
  // row is needed.
  CodexMessageReader::Content content(std::string_view type, const kit::JSONValue& body) {
    return reader().content(type, json(body));
  }

  kit::testsupport::TempHome temp;
  fs::path codexHome;
  std::unique_ptr<kit::SQLiteDatabase> db;
  std::int64_t ordinal = 0;
  int pathCalls = 0;
};

TEST_F(CodexMessageReaderTest, AShortThreadComesBackWholeInChronologicalOrder) {
  // Each round adds one question and four commands: 30 × 5 = 150 entries.
  for (int i = 0; i < 30; ++i) {
    addUser("question " + std::to_string(i));
    for (int j = 0; j < 4; ++j) addCommand("step " + std::to_string(i) + "." + std::to_string(j));
  }
  addUser("other thread", "t2");
  const auto page = reader().read("codex:t1", 40);
  // All 150 come back with a limit of 40, because the limit counts conversation entries, here 30,
  // and not the 120 commands between them.
  ASSERT_EQ(page.entries.size(), 150u);
  EXPECT_EQ(page.entries.front().message.text, "question 0");
  EXPECT_EQ(page.entries[1].message.text, "$ step 0.0");
  EXPECT_EQ(page.entries.back().message.text, "$ step 29.3");
  EXPECT_FALSE(page.hasMore);

  const auto other = reader().read("codex:t2", 40);
  EXPECT_EQ(texts(other), std::vector<std::string>{"other thread"});
  EXPECT_EQ(other.entries[0].message.role, Role::user);
  // The other thread's row was the 151st added in all, as the ordinals run across threads.
  EXPECT_EQ(other.entries[0].message.id, "item-151");
}

TEST_F(CodexMessageReaderTest, TheWindowKeepsTheNewestMessages) {
  for (int i = 0; i < 75; ++i) {
    addUser("question " + std::to_string(i));
    addAgent("answer " + std::to_string(i));
  }
  const auto page = reader().read("codex:t1", 40);
  ASSERT_EQ(page.entries.size(), 40u);
  // Of 150 messages the newest 40 are 20 pairs, and 75 - 20 = 55 is the first pair kept. The page
  // still runs oldest to newest.
  EXPECT_EQ(page.entries.front().message.text, "question 55");
  EXPECT_EQ(page.entries.back().message.text, "answer 74");
  EXPECT_TRUE(page.hasMore);
  // Out-of-range limits are held to 1...40.
  EXPECT_EQ(reader().read("codex:t1", 0).entries.size(), 1u);
  EXPECT_EQ(reader().read("codex:t1", 500).entries.size(), 40u);
}

TEST_F(CodexMessageReaderTest, ToolPagesAreSkippedUntilEnoughMessagesAreFound) {
  addUser("first");
  addAgent("second");
  addUser("third");
  // Puts a long run of commands after the last message, so the newest rows hold no conversation
  // and the reader must go further back to find any.
  for (int i = 0; i < 450; ++i) addCommand("step " + std::to_string(i));
  const auto page = reader().read("codex:t1", 2);
  // Two conversation entries, and every tool entry after the older of them, at most 160.
  ASSERT_GE(page.entries.size(), 2u);
  EXPECT_EQ(page.entries[0].message.text, "second");
  EXPECT_EQ(page.entries[1].message.text, "third");
  // The tool entries have a cap of their own: 290 of the 450 commands are left out, while the
  // newest, step 449, stays at the end.
  EXPECT_EQ(page.entries.size(), 2u + 160u);
  EXPECT_EQ(page.entries.back().message.text, "$ step 449");
  // "first" lies before the window of two messages.
  EXPECT_TRUE(page.hasMore);

  // Without enough messages the read ends at the short last page.
  const auto all = reader().read("codex:t1", 5);
  // The limit of 5 is more than the three messages there are, so the read goes back to the start
  // of the thread.
  EXPECT_EQ(all.entries[0].message.text, "first");
  EXPECT_FALSE(all.hasMore);
}

TEST_F(CodexMessageReaderTest, ItemsReadAsTheirOneLineSummaries) {
  using J = kit::JSONValue;
  // One item type and body with the summary expected from it. An empty text means that the item
  // has nothing to show, which is different from an empty string.
  struct Case {
    std::string name;
    std::string type;
    J body;
    std::optional<std::string> text;
  };
  // Builds a change of n files, f1.c to fn.c, in a deep folder, so that a summary giving more than
  // the file name would be noticed.
  auto files = [](int n) {
    J::Array changes;
    for (int i = 1; i <= n; ++i) changes.push_back(J::object({{"path", "/repo/src/f" + std::to_string(i) + ".c"}}));
    return J::object({{"changes", J(changes)}});
  };
  // Rules the table holds: an exit code is shown only when it is a number other than 0; up to five
  // files are named, and beyond that the total is added; a list with an entry that isn't an object
  // gives no text at all, while an object that merely lacks a path is passed over; a server name
  // that isn't a string reads as "mcp"; user parts with a missing or odd type still count as text.
  const std::vector<Case> cases = {
      {"exit code 2", "commandExecution", J::object({{"command", "make"}, {"exitCode", 2}}), "$ make（退出码 2）"},
      {"exit code 0", "commandExecution", J::object({{"command", "make"}, {"exitCode", 0}}), "$ make"},
      {"no exit code yet", "commandExecution", J::object({{"command", "make"}, {"exitCode", nullptr}}), "$ make"},
      {"no command", "commandExecution", J::object({{"exitCode", 1}}), std::nullopt},
      {"seven files", "fileChange", files(7), "改动 f1.c、f2.c、f3.c、f4.c、f5.c 等 7 个文件"},
      {"five files", "fileChange", files(5), "改动 f1.c、f2.c、f3.c、f4.c、f5.c"},
      {"a change without a path", "fileChange",
       J::object({{"changes", J::array({J::object({{"kind", "add"}}), J::object({{"path", "a/b.txt"}})})}}), "改动 b.txt"},
      {"changes holding a non-object", "fileChange", J::object({{"changes", J::array({J::object({{"path", "x"}}), 3})}}),
       std::nullopt},
      {"tool with server", "mcpToolCall", J::object({{"server", "github"}, {"tool", "search"}}), "调用 github/search"},
      {"tool without server", "mcpToolCall", J::object({{"server", 7}, {"tool", "search"}}), "调用 mcp/search"},
      {"web search", "webSearch", J::object({{"query", "asio strands"}}), "搜索「asio strands」"},
      {"web search without query", "webSearch", J::object({{"action", nullptr}}), std::nullopt},
      {"agent text", "agentMessage", J::object({{"text", "Done."}}), "Done."},
      {"agent text not a string", "agentMessage", J::object({{"text", 1}}), std::nullopt},
      {"user content string", "userMessage", J::object({{"content", "hello"}}), "hello"},
      {"user parts joined", "userMessage",
       J::object({{"content", J::array({J::object({{"type", "text"}, {"text", "a"}}), J::object({{"text", "b"}}),
                                        J::object({{"type", 5}, {"text", "c"}})})}}),
       "a\nb\nc"},
      {"user parts with a non-object", "userMessage", J::object({{"content", J::array({J::object({{"text", "a"}}), "b"})}}),
       std::nullopt},
      {"image generation prompt", "imageGeneration", J::object({{"revisedPrompt", "a cat"}}), "a cat"},
  };
  for (const auto& c : cases) {
    // The loop has a single check, so the case's name is what tells failures apart.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(content(c.type, c.body).text, c.text);
  }
  // Four kinds of unusable input: broken JSON, valid JSON that isn't an object, a byte that can't
  // occur in UTF-8, and no value at all. Each gives no text and doesn't throw, so one bad row
  // can't spoil a whole transcript.
  EXPECT_EQ(reader().content("agentMessage", std::string("{not json")).text, std::nullopt);
  EXPECT_EQ(reader().content("agentMessage", std::string("[\"text\"]")).text, std::nullopt);
  EXPECT_EQ(reader().content("agentMessage", std::string("{\"text\":\"\xff\"}")).text, std::nullopt);
  EXPECT_EQ(reader().content("agentMessage", std::nullopt).text, std::nullopt);
}

TEST_F(CodexMessageReaderTest, RowsAreSkippedOrDatedAsTheirColumnsAllow) {
  using J = kit::JSONValue;
  // Other item types are never selected.
  add("reasoning", J::object({{"text", "thinking"}}));
  // Stored with a null time. It still comes first in the page, because rows are ordered by their
  // ordinal and not by date, and its date falls back to the epoch.
  add("agentMessage", J::object({{"text", "undated"}}), "t1", std::nullopt);
  // Text of nothing but blanks counts as no message, and the row is left out.
  add("agentMessage", J::object({{"text", "   "}}));
  add("agentMessage", J::object({{"text", "kept"}}));
  // An id that isn't text drops the row, though its JSON is good. The ordinals 90 and 91 are given
  // by hand to stay clear of the fixture's counter.
  CodexHistoryFixture::insertItem(history(), {.threadId = "t1",
                                              .itemId = SQLiteValue::blob({1, 2}),
                                              .itemType = SQLiteValue::text("agentMessage"),
                                              .itemJSON = SQLiteValue::text(R"({"text":"blob id"})"),
                                              .rolloutOrdinal = 90});
  CodexHistoryFixture::insertItem(history(), {.threadId = "t1",
                                              .itemId = SQLiteValue::text("json-blob"),
                                              .itemType = SQLiteValue::text("agentMessage"),
                                              .itemJSON = SQLiteValue::blob({'{', '}'}),
                                              .rolloutOrdinal = 91});
  // "$ " and 300 letters make 302 characters. The summary is cut to 200, so 198 letters remain,
  // followed by the ellipsis.
  add("commandExecution", J::object({{"command", std::string(300, 'x')}}));
  const auto page = reader().read("codex:t1", 10);
  ASSERT_EQ(texts(page), (std::vector<std::string>{"undated", "kept", "$ " + std::string(198, 'x') + "…"}));
  EXPECT_EQ(page.entries[0].message.createdAt, "1970-01-01T00:00:00Z");
  // The helper's default of 1,700,000,000,000 ms, written as UTC to the second.
  EXPECT_EQ(page.entries[1].message.createdAt, "2023-11-14T22:13:20Z");
  EXPECT_EQ(page.entries[2].message.role, Role::tool);
}

TEST_F(CodexMessageReaderTest, LocalImagesAreShownOnlyWhenTheyAreBoundedRegularImageFiles) {
  using J = kit::JSONValue;
  const fs::path pictures = temp.home() / "Pictures";
  const fs::path png = kit::testsupport::TempHome::writeFile(pictures / "shot.png", kPNG);
  // Has an image's extension but not its bytes, so passing by name alone would show up.
  const fs::path text = kit::testsupport::TempHome::writeFile(pictures / "notes.png", "not an image at all");
  fs::create_symlink(png, pictures / "link.png");
  const fs::path fifo = pictures / "pipe.png";
  // Opening a FIFO for reading normally blocks until a writer comes. With none here, a reader that
  // opened it that way would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // Each part also has a text, which must not matter for a localImage.
  auto imagesOf = [&](std::string path) {
    return content("userMessage",
                   J::object({{"content", J::array({J::object({{"type", "localImage"}, {"path", path}, {"text", "ignored"}})})}}))
        .images;
  };
  const std::vector<ImageSource> none;
  EXPECT_EQ(imagesOf(png.string()), std::vector<ImageSource>{ImageSource::file(png.string())});
  // Blanks around the path are trimmed and "~" becomes the reader's homeDirectory, here the
  // temporary home.
  EXPECT_EQ(imagesOf("  ~/Pictures/shot.png\n"), std::vector<ImageSource>{ImageSource::file(png.string())});
  EXPECT_EQ(imagesOf("Pictures/shot.png"), none) << "a relative path";
  EXPECT_EQ(imagesOf((pictures / "link.png").string()), none) << "a link";
  EXPECT_EQ(imagesOf(fifo.string()), none) << "a pipe";
  // Reading this device never reaches an end, so it has to be turned down for its file type and
  // not by reading it through.
  EXPECT_EQ(imagesOf("/dev/zero"), none) << "a device";
  EXPECT_EQ(imagesOf(pictures.string()), none) << "a folder";
  EXPECT_EQ(imagesOf(text.string()), none) << "not image bytes";
  EXPECT_EQ(imagesOf((pictures / "gone.png").string()), none) << "missing";
  EXPECT_EQ(CodexMessageReader::verifiedImageFile(png.string(), kPNG.size()), ImageSource::file(png.string()));
  // The cap is inclusive: a file of exactly that many bytes is accepted by the line above, and one
  // byte less of cap refuses it.
  EXPECT_EQ(CodexMessageReader::verifiedImageFile(png.string(), kPNG.size() - 1), std::nullopt) << "over the cap";
  const fs::path empty = kit::testsupport::TempHome::writeFile(pictures / "empty.png", "");
  EXPECT_EQ(CodexMessageReader::verifiedImageFile(empty.string()), std::nullopt);

  // The text of a localImage part is never read, so a lone image gives an entry of its own.
  const auto lone = content("userMessage",
                            J::object({{"content", J::array({J::object({{"type", "localImage"}, {"path", png.string()},
                                                                         {"text", "ignored"}}),
                                                             J::object({{"type", "text"}, {"text", "look"}})})}}));
  // The text comes from the text part alone; "ignored" does not show up beside it.
  EXPECT_EQ(lone.text, "look");
  EXPECT_EQ(lone.images.size(), 1u);
}

TEST_F(CodexMessageReaderTest, InlineAndGeneratedImages) {
  using J = kit::JSONValue;
  const auto inline_ = content(
      "userMessage", J::object({{"content", J::array({J::object({{"type", "image"}, {"url", "data:image/png;base64," + kPNGBase64}}),
                                                     J::object({{"type", "image"}, {"url", "https://example.com/a.png"}})})}}));
  // Two image parts give one image: the data URL is decoded in place, while the web address yields
  // nothing.
  ASSERT_EQ(inline_.images.size(), 1u);
  ASSERT_NE(inline_.images[0].asData(), nullptr);
  EXPECT_EQ(inline_.images[0].asData()->contentType, "image/png");
  // An empty string and not a missing text, as the image is reason enough to keep the entry.
  EXPECT_EQ(inline_.text, "");

  const fs::path saved = kit::testsupport::TempHome::writeFile(temp.home() / "generated" / "cat.png", kPNG);
  auto generated = [&](J body) { return content("imageGeneration", body); };
  const auto onDisk = generated(J::object({{"savedPath", "~/generated/cat.png"}, {"result", kPNGBase64}}));
  // With both a saved file and inline data present, the file wins.
  EXPECT_EQ(onDisk.images, std::vector<ImageSource>{ImageSource::file(saved.string())});
  // Removing the file makes the next call fall back to the base64 result, whose bytes must equal
  // the original picture.
  fs::remove(saved);
  const auto fallback = generated(J::object({{"savedPath", saved.string()}, {"result", kPNGBase64}}));
  ASSERT_EQ(fallback.images.size(), 1u);
  ASSERT_NE(fallback.images[0].asData(), nullptr);
  EXPECT_EQ(fallback.images[0].asData()->bytes, std::vector<std::uint8_t>(kPNG.begin(), kPNG.end()));
  // Neither source works here: the file is gone and the result isn't base64. That leaves no image
  // and raises no error.
  EXPECT_TRUE(generated(J::object({{"savedPath", saved.string()}, {"result", "%%%"}})).images.empty());

  // An image alone is an entry of the agent.
  add("imageGeneration", J::object({{"result", kPNGBase64}}));
  const auto page = reader().read("codex:t1", 5);
  ASSERT_EQ(page.entries.size(), 1u);
  EXPECT_EQ(page.entries[0].message.role, Role::agent);
  EXPECT_EQ(page.entries[0].message.text, "");
}

TEST_F(CodexMessageReaderTest, FailuresReachTheCaller) {
  // Another kind's id fails before the Codex home is even looked at.
  try {
    (void)reader().read("claude:abc", 5);
    // Reached only if the read returned. The try block is used in place of EXPECT_THROW so that
    // the message can be checked as well.
    ADD_FAILURE() << "no error";
  } catch (const kit::ConnectorError& error) {
    EXPECT_EQ(error.message(), "任务 id 不属于 codex：claude:abc");
  }
  // Zero shows that the id was rejected by its prefix before the home was asked for.
  EXPECT_EQ(pathCalls, 0);
  // The right prefix with nothing after it is refused too.
  EXPECT_THROW((void)reader().read("codex:", 5), kit::ConnectorError);

  try {
    (void)reader().read("codex:t1", 5);
    ADD_FAILURE() << "no error";
  } catch (const kit::ConnectorError& error) {
    // The Codex home exists but has no history file yet, so the error is the connector's own and
    // not one from SQLite.
    EXPECT_EQ(error.message(), "没找到 Codex 历史库");
    EXPECT_FALSE(error.containsPrivateDetail());
    EXPECT_FALSE(error.diagnosis());
  }

  // The temporary stream closes at the end of the statement, so the 4096 bytes are on disk before
  // the read. They don't begin with SQLite's file header.
  std::ofstream(codexHome / "thread_history_3.sqlite") << std::string(4096, 'z');
  EXPECT_THROW((void)reader().read("codex:t1", 5), kit::SQLiteError) << "not a database";
  fs::remove(codexHome / "thread_history_3.sqlite");

  // A sound database without the expected table. The returned handle is dropped at once, so the
  // file is closed before it is read.
  CodexHistoryFixture::create(codexHome / "thread_history_4.sqlite", "CREATE TABLE other (x)");
  EXPECT_THROW((void)reader().read("codex:t1", 5), kit::SQLiteError) << "no thread_items table";
}

TEST_F(CodexMessageReaderTest, ReadsTheNewestDatabaseAndSeesCommittedWALPages) {
  {
    // The inner scope closes this file before the newer one is made. Its row should never appear,
    // as the reader picks the highest number: 2 over 1.
    auto old = CodexHistoryFixture::create(codexHome / "thread_history_1.sqlite", CodexHistoryFixture::historySchema());
    CodexHistoryFixture::insertItem(*old, {.threadId = "t1", .itemId = SQLiteValue::text("a"),
                                           .itemType = SQLiteValue::text("agentMessage"),
                                           .itemJSON = SQLiteValue::text(R"({"text":"old file"})")});
  }
  // Codex keeps its databases in WAL mode with a writer open: what it committed sits in the
  // -wal file until a checkpoint.
  auto writer = CodexHistoryFixture::create(codexHome / "thread_history_2.sqlite", CodexHistoryFixture::historySchema(),
                                            CodexHistoryFixture::Journal::wal);
  (void)writer->query("PRAGMA wal_autocheckpoint=0");
  // Automatic checkpoints are off by now, so this row stays in the -wal file and isn't moved into
  // the main one.
  CodexHistoryFixture::insertItem(*writer, {.threadId = "t1", .itemId = SQLiteValue::text("b"),
                                            .itemType = SQLiteValue::text("agentMessage"),
                                            .itemJSON = SQLiteValue::text(R"({"text":"in the wal"})")});
  // Checks the setup itself: without a -wal file the next read would prove nothing about it.
  ASSERT_TRUE(fs::exists(codexHome / "thread_history_2.sqlite-wal"));
  EXPECT_EQ(texts(reader().read("codex:t1", 5)), std::vector<std::string>{"in the wal"});

  // A write transaction in progress neither blocks the read nor shows.
  writer->execute("BEGIN IMMEDIATE");
  // Written inside the transaction that BEGIN IMMEDIATE opened, which holds the write lock from
  // its start. In WAL mode readers go on with the last committed state, so the next read must
  // neither wait nor see this row.
  CodexHistoryFixture::insertItem(*writer, {.threadId = "t1", .itemId = SQLiteValue::text("c"),
                                            .itemType = SQLiteValue::text("agentMessage"),
                                            .itemJSON = SQLiteValue::text(R"({"text":"uncommitted"})"),
                                            .rolloutOrdinal = 5});
  EXPECT_EQ(texts(reader().read("codex:t1", 5)), std::vector<std::string>{"in the wal"});
  writer->execute("COMMIT");
  // After the commit a new read sees both rows, with ordinal 5 placing this one last.
  EXPECT_EQ(texts(reader().read("codex:t1", 5)), (std::vector<std::string>{"in the wal", "uncommitted"}));
}

TEST_F(CodexMessageReaderTest, ReadMessagesRunsOnTheBlockingPool) {
  addUser("hi");
  addAgent("hello");
  boost::asio::io_context io;
  auto pool = std::make_shared<kit::BlockingPool>(kit::BlockingPool::Options{1, 1});
  // Given a pool here, unlike the readers the fixture makes, because the calls below are awaited
  // on an event loop.
  auto shared = std::make_shared<CodexMessageReader>(CodexMessageReader::Options{
      .paths = [this] { return CodexPaths{codexHome}; }, .blocking = pool});
  EXPECT_EQ(shared->kind(), protocol::ConnectorKind::codex);
  mobrel::testing::runCo(io, [&]() -> kit::Awaitable<void> {
    // Unlike read, this gives plain messages without the image sources that go with an entry.
    const auto page = co_await shared->messages("codex:t1", 5);
    EXPECT_EQ(page.messages.size(), 2u);
    if (page.messages.size() == 2u) {
      EXPECT_EQ(page.messages[1].text, "hello");
    }
    EXPECT_FALSE(page.hasMore);
    bool failed = false;
    try {
      (void)co_await shared->readMessages("pi:t1", 5);
    } catch (const kit::ConnectorError&) {
      // "pi:t1" belongs to another kind. The flag shows that the error reaches the coroutine that
      // awaits the read.
      failed = true;
    }
    EXPECT_TRUE(failed);
  });
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::codex
