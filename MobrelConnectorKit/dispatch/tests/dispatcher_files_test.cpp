// Transcript pages, file fetch, working changes and worktree merges.
#include "MobrelProtocol/unicode_text.hpp"
#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"

#include "MobrelConnectorKit/dispatch/tests/dispatcher_test_support.hpp"

#include <gtest/gtest.h>

namespace mobrel::kit::dispatchtest {
namespace MOBREL_UNITY_ID {

// Builds one transcript entry. The candidates are texts that might name files and become
// references only after a check; the images are sources still to be uploaded.
TranscriptEntry entry(std::string id, Message::Role role, std::string text, std::vector<std::string> candidates = {},
                      std::vector<ImageSource> images = {}) {
  TranscriptEntry e;
  e.message = Message{.id = std::move(id), .role = role, .text = std::move(text), .createdAt = "2026-01-01T00:00:00Z"};
  e.pathCandidates = std::move(candidates);
  e.images = std::move(images);
  return e;
}

// Without a limit the dispatcher chooses the page size itself.
Command::FetchMessages fetchOf(std::string id, std::optional<std::int64_t> limit = {}) {
  return Command::FetchMessages{.taskId = std::move(id), .limit = limit};
}

// Starts each test with one codex task and no pending events, so that pages seen later come from
// the test's own commands.
struct DispatcherTranscripts : DispatcherFixture {
  void SetUp() override {
    DispatcherFixture::SetUp();
    add("codex:t1");
    drainEvents();
  }
  ImageSource image() { return ImageSource::file("/tmp/x.png"); }
};

// The reader is asked for 1 to 40 entries whatever the phone sends: 100 is lowered to 40, 0 and -3
// are raised to 1, and no limit means 40. The command succeeds in each case.
TEST_F(DispatcherTranscripts, PageSizeIsBoundedOnBothSides) {
  make();
  const std::vector<std::pair<std::optional<std::int64_t>, int>> cases{
      {std::nullopt, 40}, {100, 40}, {40, 40}, {5, 5}, {1, 1}, {0, 1}, {-3, 1}};
  int n = 0;
  for (const auto& [limit, asked] : cases) {
    EXPECT_TRUE(dispatch(command(fetchOf("codex:t1", limit), "f" + std::to_string(n++))).ok);
    EXPECT_EQ(codexReader->limits.back(), asked);
  }
}

// An entry with nothing but white space is left out of the published page, while the order of the
// others and the reader's hasMore are kept.
TEST_F(DispatcherTranscripts, PageIsPublishedWithEmptyMessagesDropped) {
  codexReader->page.entries = {entry("u1", Message::Role::user, "  \n"), entry("u2", Message::Role::user, "hello"),
                               entry("a1", Message::Role::agent, "done")};
  codexReader->page.hasMore = true;
  // Moves the clock 61 seconds past its start, so fetchedAt must read 00:01:01 and can only have
  // been taken when the page was fetched.
  clock->advance(std::chrono::seconds(61));
  const auto result = dispatch(command(fetchOf("codex:t1")));
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.taskId, "codex:t1");
  const auto got = pages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].taskId, "codex:t1");
  // The dispatcher leaves the agent id empty in the page it publishes.
  EXPECT_EQ(got[0].agentId, "");
  EXPECT_TRUE(got[0].hasMore);
  EXPECT_EQ(got[0].fetchedAt, "2026-01-01T00:01:01Z");
  ASSERT_EQ(got[0].messages.size(), 2u);
  EXPECT_EQ(got[0].messages[0].id, "u2");
  EXPECT_EQ(got[0].messages[1].id, "a1");
}

// Follows a page whose image is still uploading. The command answers without waiting, the first
// page goes out without the attachment, and a second page with it follows when the uploads are
// done.
TEST_F(DispatcherTranscripts, PendingImagesAreSentAgainAfterTheUploads) {
  codexReader->page.entries = {entry("u1", Message::Role::user, " ", {}, {image()})};
  // Holds the uploads back until the first page has been checked.
  attachments->gate = std::make_shared<Gate>();
  EXPECT_TRUE(dispatch(command(fetchOf("codex:t1"))).ok);
  auto first = pages();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].messages.size(), 1u);  // kept while its image is on the way
  EXPECT_FALSE(first[0].messages[0].attachments);
  attachments->gate->open();
  std::vector<TaskMessages> second;
  runUntil([&] {
    // pages() returns a page only once, so the polling predicate has to keep what it sees, or the
    // page would be gone when the checks run.
    for (auto& p : pages()) second.push_back(p);
    return !second.empty();
  });
  ASSERT_EQ(second[0].messages.size(), 1u);
  ASSERT_TRUE(second[0].messages[0].attachments);
  EXPECT_EQ(second[0].messages[0].attachments->at(0).artifactId, "img-u1");
  EXPECT_EQ(attachments->drains, 1);
}

// With no service to upload the image there is nothing to wait for, so the page goes out once and
// no second one is prepared.
TEST_F(DispatcherTranscripts, WithoutAnAttachmentServiceOnePageGoesOut) {
  codexReader->page.entries = {entry("u1", Message::Role::user, "look", {}, {image()})};
  auto o = options();
  o.attachments = nullptr;
  make(std::move(o));
  EXPECT_TRUE(dispatch(command(fetchOf("codex:t1"))).ok);
  EXPECT_EQ(pages().size(), 1u);
  EXPECT_EQ(attachments->drains, 0);
}

// The kind is switched off between the first page and the end of the uploads. The setting has to
// be looked at again before the second page, since the check made for the command is out of date
// by then.
TEST_F(DispatcherTranscripts, NoResendOnceTheKindIsSwitchedOff) {
  codexReader->page.entries = {entry("u1", Message::Role::user, "look", {}, {image()})};
  attachments->gate = std::make_shared<Gate>();
  EXPECT_TRUE(dispatch(command(fetchOf("codex:t1"))).ok);
  EXPECT_EQ(pages().size(), 1u);
  registry->setEnabled(ConnectorKind::codex, false);
  attachments->gate->open();
  runUntil([&] { return sink->contains("codex 已停用，不补发 codex:t1 的对话"); });
  EXPECT_TRUE(pages().empty());
  // The resend stopped before it read the transcript again, so the single read is the one made for
  // the command.
  EXPECT_EQ(codexReader->reads.size(), 1u);
}

// The second page comes from a fresh read of the transcript, which can fail after the command has
// already answered ok. The failure is then looked for in the log.
TEST_F(DispatcherTranscripts, FailedResendIsLogged) {
  codexReader->page.entries = {entry("u1", Message::Role::user, "look", {}, {image()})};
  attachments->gate = std::make_shared<Gate>();
  EXPECT_TRUE(dispatch(command(fetchOf("codex:t1"))).ok);
  // Set after the first page went out, so only the read for the resend meets it.
  codexReader->failure = "history locked";
  attachments->gate->open();
  runUntil([&] { return sink->contains("补发 codex:t1 的对话失败：history locked"); });
}

// Reading depends on the transcript reader and not on the connector: hermes has a reader alone and
// works, pi has no reader and is refused. An id without a kind and a disabled kind are refused
// with their own texts, and a failing read publishes no page.
TEST_F(DispatcherTranscripts, ReaderLookupsAndFailures) {
  add("hermes:h1");
  add("pi:p1");
  make();
  EXPECT_TRUE(dispatch(command(fetchOf("hermes:h1"), "a")).ok);  // a reader without a connector
  EXPECT_EQ(dispatch(command(fetchOf("pi:p1"), "b")).error, "本机读不了 pi 的对话记录");
  EXPECT_EQ(dispatch(command(fetchOf("nope"), "c")).error, "无法识别的任务 id：nope");
  registry->setEnabled(ConnectorKind::hermes, false);
  EXPECT_EQ(dispatch(command(fetchOf("hermes:h1"), "d")).error, "hermes 连接器已停用");
  codexReader->failure = "transcript unreadable";
  drainEvents();
  EXPECT_EQ(dispatch(command(fetchOf("codex:t1"), "e")).error, "transcript unreadable");
  EXPECT_TRUE(pages().empty());
}

// Sets up a real picture in the task's folder, named by a user message and by an agent message.
// The agent's message also names a file that does not exist, so each filter has something to drop.
struct DispatcherFileRefs : DispatcherFixture {
  // The base class is constructed before this initialiser runs, so its app folder is already set.
  fs::path picture = app / "shot.png";
  void SetUp() override {
    DispatcherFixture::SetUp();
    std::ofstream(picture) << "PNGDATA";
    add("codex:t1");
    codexReader->page.entries = {entry("u1", Message::Role::user, "see shot.png", {"shot.png"}),
                                 entry("a1", Message::Role::agent, "made shot.png", {"shot.png", "missing.png"})};
    drainEvents();
  }
  Command::FetchFile fetchFile(std::string messageId, std::string path) {
    return Command::FetchFile{.taskId = "codex:t1", .messageId = std::move(messageId), .path = std::move(path)};
  }
};

// Only the agent's message gets references, although the user's names the same file. Of its two
// candidates missing.png is dropped, and the relative name shot.png is published as its full path
// in the task folder.
TEST_F(DispatcherFileRefs, AgentMessagesCarryReferencesToFilesInTheTaskFolder) {
  // Records an artifact for the picture before the fetch, which is where the reference's artifact
  // id comes from.
  files->uploads[picture.string()] = "art-9";
  EXPECT_TRUE(dispatch(command(fetchOf("codex:t1"))).ok);
  const auto got = pages();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].messages.size(), 2u);
  EXPECT_FALSE(got[0].messages[0].files);
  ASSERT_TRUE(got[0].messages[1].files);
  ASSERT_EQ(got[0].messages[1].files->size(), 1u);
  const auto& ref = got[0].messages[1].files->at(0);
  EXPECT_EQ(ref.path, picture.string());
  EXPECT_EQ(ref.name, "shot.png");
  EXPECT_EQ(ref.contentType, "image/png");
  // The content written in SetUp, PNGDATA, is seven bytes long.
  EXPECT_EQ(ref.size, 7);
  EXPECT_EQ(ref.artifactId, "art-9");
}

// A file of the same name lies in the project folder and in the worktree, so the published path
// tells which folder was searched. A task with a worktree uses that one.
TEST_F(DispatcherFileRefs, WorktreeFolderIsUsedAndAVanishedTaskGetsNoReferences) {
  const auto wt = dir.path() / "wt";
  fs::create_directories(wt);
  std::ofstream(wt / "shot.png") << "W";
  auto r = record("codex:t1", TaskStatus::completed, app.string());
  r.worktreePath = wt.string();
  add(r);
  drainEvents();
  EXPECT_TRUE(dispatch(command(fetchOf("codex:t1"), "a")).ok);
  auto got = pages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].messages[1].files->at(0).path, (wt / "shot.png").string());

  // Without its record the task has no known folder to search. The transcript can still be read,
  // so the page goes out, just without references.
  store->removeTask("codex:t1");
  drainEvents();
  EXPECT_TRUE(dispatch(command(fetchOf("codex:t1"), "b")).ok);
  got = pages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].messages[1].files);
}

// A file fetch ends with a new page: the file is uploaded, then the conversation is published
// again, now with the artifact id in the reference, which is how the phone learns where to find
// it.
TEST_F(DispatcherFileRefs, FetchingAReferencedFileUploadsTheCheckedFileAndRepublishes) {
  const auto result = dispatch(command(fetchFile("a1", picture.string())));
  EXPECT_TRUE(result.ok) << result.error.value_or("");
  EXPECT_EQ(result.taskId, "codex:t1");
  ASSERT_EQ(files->fetched.size(), 1u);
  // The pair holds the path and the bytes read from the opened file, so the upload is known to
  // have had the right content.
  EXPECT_EQ(files->fetched[0], (std::pair<std::string, std::string>{picture.string(), "PNGDATA"}));
  const auto got = pages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].messages[1].files->at(0).artifactId, "artifact-1");
  // The phone gave no page size for this command, so the full size of 40 is used.
  EXPECT_EQ(codexReader->limits.back(), 40);
}

// A path is served only if the named message references it at the time of the fetch. All the
// refusals share one text, which does not tell the phone whether a file exists at that path.
TEST_F(DispatcherFileRefs, FetchRefusals) {
  fs::create_directories(dir.path() / "outside");
  std::ofstream(dir.path() / "outside" / "o.png") << "o";
  // Lies inside the task folder but leads to a file outside it. The link's own path and the path
  // it leads to are both refused below.
  fs::create_symlink(dir.path() / "outside" / "o.png", app / "link.png");
  codexReader->page.entries.push_back(entry("a2", Message::Role::agent, "link.png", {"link.png"}));
  make();
  // In order: a user message, which has no references; a file the message does not name; a message
  // that does not exist; the link; and the link's target asked for directly.
  const std::vector<std::pair<Command::FetchFile, std::string>> cases{
      {fetchFile("u1", picture.string()), "这个文件不在对话里"},
      {fetchFile("a1", (app / "other.png").string()), "这个文件不在对话里"},
      {fetchFile("zz", picture.string()), "这个文件不在对话里"},
      {fetchFile("a2", (app / "link.png").string()), "这个文件不在对话里"},
      {fetchFile("a2", (dir.path() / "outside" / "o.png").string()), "这个文件不在对话里"},
  };
  int n = 0;
  for (const auto& [payload, text] : cases) {
    const auto result = dispatch(command(payload, "f" + std::to_string(n++)));
    EXPECT_EQ(result.error, text) << payload.path;
    EXPECT_EQ(result.taskId, "codex:t1");
  }
  // The message still names the picture, but references are worked out from the files present now,
  // so a removed file is no longer part of the conversation.
  fs::remove(picture);
  EXPECT_EQ(dispatch(command(fetchFile("a1", picture.string()), "gone")).error, "这个文件不在对话里");
  EXPECT_EQ(dispatch(command(Command::FetchFile{.taskId = "codex:none", .messageId = "a1", .path = "/x"}, "none")).error,
            "本机没有这个任务：codex:none");
  EXPECT_TRUE(files->fetched.empty());

  auto o = options();
  o.files = nullptr;
  make(std::move(o));
  // The same command was refused above for its unknown task. The different text here shows that
  // the file service is looked for before the task is.
  EXPECT_EQ(dispatch(command(Command::FetchFile{.taskId = "codex:none", .messageId = "a1", .path = "/x"}, "nf")).error,
            "本机无法取回文件");
}

// ---------------------------------------------------------------- working changes

struct DispatcherChanges : DispatcherFixture {
  // Describes the folder wt as a managed worktree, but SetUp does not register it with the
  // worktree manager; a test or derived fixture has to do that for it to be recognised.
  ManagedWorktree managed;
  fs::path wt = dir.path() / "wt";
  void SetUp() override {
    DispatcherFixture::SetUp();
    fs::create_directories(wt);
    managed = ManagedWorktree{.path = wt.string(), .repository = app.string(), .branch = "mobrel/x",
                              .baseBranch = "main", .baseCommit = "c0"};
  }
};

// Each upload records the folder it read and the managed worktree that belongs to it. The codex
// task gives wt with its details, and the claude task gives the project folder with none.
TEST_F(DispatcherChanges, WorktreeTasksReadTheirWorktreeAndOthersTheirFolder) {
  auto r = record("codex:w", TaskStatus::completed, app.string());
  r.worktreePath = wt.string();
  add(r);
  add("claude:plain");
  worktrees->managed[wt.string()] = managed;
  const auto result = dispatch(command(Command::FetchChanges{.taskId = "codex:w"}, "a"));
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.taskId, "codex:w");
  EXPECT_EQ(result.artifactId, "changes-1");
  changes->answer = "";  // a clean folder: nothing was uploaded
  const auto clean = dispatch(command(Command::FetchChanges{.taskId = "claude:plain"}, "b"));
  EXPECT_TRUE(clean.ok);
  EXPECT_FALSE(clean.artifactId);
  ASSERT_EQ(changes->uploads.size(), 2u);
  EXPECT_EQ(changes->uploads[0], (std::pair<std::string, std::optional<ManagedWorktree>>{wt.string(), managed}));
  EXPECT_EQ(changes->uploads[1], (std::pair<std::string, std::optional<ManagedWorktree>>{app.string(), std::nullopt}));
}

// Covers the refusals that depend on the task id, the task's folder and the kind's setting, then a
// failure of the upload itself. None of the first four gets as far as reading changes.
TEST_F(DispatcherChanges, Refusals) {
  // The home folder itself is not a project, so a task that runs there has no changes to show.
  add("codex:home", TaskStatus::completed, home.string());
  add("codex:gone", TaskStatus::completed, (dir.path() / "gone").string());
  add("codex:t1");
  make();
  EXPECT_EQ(dispatch(command(Command::FetchChanges{.taskId = "x"}, "a")).error, "无法识别的任务 id：x");
  EXPECT_EQ(dispatch(command(Command::FetchChanges{.taskId = "codex:none"}, "b")).error, "本机没有这个任务：codex:none");
  EXPECT_EQ(dispatch(command(Command::FetchChanges{.taskId = "codex:home"}, "c")).error,
            "这个会话不在项目中，没有可看的改动");
  EXPECT_EQ(dispatch(command(Command::FetchChanges{.taskId = "codex:gone"}, "d")).error,
            "这个任务的目录已经不在了，或者不能读取");
  EXPECT_TRUE(changes->uploads.empty());
  changes->failure = "too large: /secret/path";
  const auto failed = dispatch(command(Command::FetchChanges{.taskId = "codex:t1"}, "e"));
  EXPECT_EQ(failed.error, "too large: /secret/path");
  EXPECT_EQ(failed.taskId, "codex:t1");
  // The phone got the text with the path in full, while the log must not contain it.
  EXPECT_FALSE(sink->contains("/secret/path"));
  registry->setEnabled(ConnectorKind::codex, false);
  EXPECT_EQ(dispatch(command(Command::FetchChanges{.taskId = "codex:t1"}, "f")).error, "codex 连接器已停用");

  auto o = options();
  o.changes = nullptr;
  make(std::move(o));
  // Switched on again, so that the refusal below comes from the absent changes service and not
  // from the setting.
  registry->setEnabled(ConnectorKind::codex, true);
  EXPECT_EQ(dispatch(command(Command::FetchChanges{.taskId = "codex:t1"}, "g")).error, "本机无法读取改动");
}

// ---------------------------------------------------------------- merges

struct DispatcherMerge : DispatcherChanges {
  // Adds a task that works in the worktree, or, when a subfolder is given, in a folder below its
  // root; the subfolder is created, as the path has to exist.
  void addWorktreeTask(const std::string& id, TaskStatus status = TaskStatus::completed, std::string sub = "") {
    auto r = record(id, status, app.string());
    r.worktreePath = sub.empty() ? wt.string() : (wt / sub).string();
    if (!sub.empty()) fs::create_directories(wt / sub);
    add(r);
  }
  void SetUp() override {
    DispatcherChanges::SetUp();
    // Registers the worktree with the manager, which makes tasks in it ones that can be merged.
    worktrees->managed[wt.string()] = managed;
  }
  Command merge(const std::string& id, const std::string& commandId = "m") {
    return command(Command::MergeWorktree{.taskId = id}, commandId);
  }
};

// Three tasks of different kinds share one worktree, one of them in a subfolder. Merging through
// any of them removes the folder they all work in, so all three are hidden and their connectors
// told, while a task elsewhere stays as it was.
TEST_F(DispatcherMerge, MergedWorktreeHidesEveryTaskInOrderAndTellsTheirConnectors) {
  addWorktreeTask("codex:b");
  addWorktreeTask("claude:a", TaskStatus::completed, "sub");
  addWorktreeTask("pi:c");
  add("codex:elsewhere");
  const auto result = dispatch(merge("codex:b"));
  EXPECT_TRUE(result.ok) << result.error.value_or("");
  EXPECT_EQ(result.taskId, "codex:b");
  ASSERT_EQ(worktrees->merges.size(), 1u);
  EXPECT_EQ(worktrees->merges[0].first, managed);
  // The merge takes its title from the task named in the command, not from the first task in the
  // worktree.
  EXPECT_EQ(worktrees->merges[0].second, "title of codex:b");
  for (const char* id : {"claude:a", "codex:b", "pi:c"}) EXPECT_TRUE(store->isHidden(id)) << id;
  EXPECT_FALSE(store->isHidden("codex:elsewhere"));
  // The result alone does not prove that the connectors have been told, so the test waits until
  // each has recorded a call before reading the first one.
  runUntil([&] { return !claude->calls.empty() && !codex->calls.empty() && !pi->calls.empty(); });
  EXPECT_EQ(claude->calls[0].taskId, "claude:a");
  EXPECT_EQ(codex->calls[0].taskId, "codex:b");
  EXPECT_EQ(pi->calls[0].taskId, "pi:c");
  // Repeated after the merge: succeeds without merging again.
  EXPECT_TRUE(dispatch(merge("codex:b", "again")).ok);
  EXPECT_EQ(worktrees->merges.size(), 1u);
}

// The title goes to the manager character by character, with no quoting, trimming or cutting by
// the dispatcher.
TEST_F(DispatcherMerge, TitleReachesTheManagerVerbatim) {
  auto r = record("codex:t", TaskStatus::completed, app.string());
  r.worktreePath = wt.string();
  // Full of shell syntax and option-like words, so any change made to the text on its way would
  // show.
  r.title = "fix $(rm -rf ~); \"quoted\" `tick` -m --amend";
  add(r);
  EXPECT_TRUE(dispatch(merge("codex:t")).ok);
  EXPECT_EQ(worktrees->merges.at(0).second, r.title);
}

// A task that waits for an approval counts as still in progress. The other refusals are a task
// without a worktree, an unknown task and an id without a kind, and none of them reaches the
// manager.
TEST_F(DispatcherMerge, Refusals) {
  addWorktreeTask("codex:wait", TaskStatus::waitingApproval);
  add("codex:plain");
  make();
  EXPECT_EQ(dispatch(merge("codex:wait", "a")).error, "会话还在进行中，等它停下来再合并");
  EXPECT_EQ(dispatch(merge("codex:plain", "b")).error, "这个会话不是从手机开的 worktree，没法合并");
  EXPECT_EQ(dispatch(merge("codex:none", "c")).error, "本机没有这个任务：codex:none");
  EXPECT_EQ(dispatch(merge("bad", "d")).error, "无法识别的任务 id：bad");
  EXPECT_TRUE(worktrees->merges.empty());
  auto o = options();
  o.worktrees = nullptr;
  make(std::move(o));
  // With a manager this same task was refused for being in progress. Now the absent manager
  // answers first, so its check comes before the one on the status.
  EXPECT_EQ(dispatch(merge("codex:wait", "e")).error, "这个会话不是从手机开的 worktree，没法合并");
}

// The merge is asked for through codex:a, but codex:b works in the same folder. First b has a
// command in flight while its record still says completed, then its record says running with no
// command in flight; either is enough to refuse.
TEST_F(DispatcherMerge, BusyNeighbourOrCommandInFlightKeepsTheMergeOut) {
  addWorktreeTask("codex:a");
  addWorktreeTask("codex:b");
  make();
  codex->gate = std::make_shared<Gate>();
  auto follow = std::make_shared<std::optional<CommandResult>>();
  spawnDispatch(io, dispatcher, command(followUpPayload("codex:b"), "f"), follow);
  // Waits until the follow-up is inside the connector, so the merge is sure to meet it in flight.
  runCo(io, [&]() -> Awaitable<void> { co_await codex->gate->reached.wait(); });
  EXPECT_EQ(dispatch(merge("codex:a", "m1")).error, "会话还在进行中，等它停下来再合并");
  codex->gate->open();
  runUntil([&] { return follow->has_value(); });
  // Adding the task again under the same id replaces its record, here with one that is running.
  addWorktreeTask("codex:b", TaskStatus::running);
  EXPECT_EQ(dispatch(merge("codex:a", "m2")).error, "会话还在进行中，等它停下来再合并");
  EXPECT_TRUE(worktrees->merges.empty());
}

// The second merge names another task of another kind in the same worktree, so the lock has to go
// by the worktree and not by the task. It is refused at once, and the first one finishes
// undisturbed.
TEST_F(DispatcherMerge, TwoMergesOfOneWorktreeTakeTurns) {
  addWorktreeTask("codex:a");
  addWorktreeTask("claude:b");
  worktrees->gate = std::make_shared<Gate>();
  make();
  auto first = std::make_shared<std::optional<CommandResult>>();
  spawnDispatch(io, dispatcher, merge("codex:a", "m1"), first);
  runCo(io, [&]() -> Awaitable<void> { co_await worktrees->gate->reached.wait(); });
  EXPECT_EQ(dispatch(merge("claude:b", "m2")).error, "这个会话正在合并");
  worktrees->gate->open();
  runUntil([&] { return first->has_value(); });
  EXPECT_TRUE((*first)->ok);
  EXPECT_EQ(worktrees->merges.size(), 1u);
}

// As long as the worktree is still there the task has to stay visible, since the user can work in
// it or merge again. That holds when the merge went through but the folder was kept, and when the
// merge failed outright.
TEST_F(DispatcherMerge, KeptWorktreeOrFailedMergeChangesNothing) {
  addWorktreeTask("codex:a");
  worktrees->outcome = WorktreeMergeOutcome::mergedButKept;
  const auto kept = dispatch(merge("codex:a", "m1"));
  EXPECT_EQ(kept.error, "已经合并到 main，但 worktree 里又有新的改动，没有删除；可以再合并一次");
  EXPECT_FALSE(store->isHidden("codex:a"));
  // An outcome with a reason of its own replaces the second half of the message; the first half
  // still names the base branch, main.
  worktrees->outcome = WorktreeMergeOutcome(WorktreeMergeOutcome::mergedButKept, "worktree 里还有别的，没有删除");
  EXPECT_EQ(dispatch(merge("codex:a", "m1b")).error, "已经合并到 main，但 worktree 里还有别的，没有删除");
  EXPECT_FALSE(store->isHidden("codex:a"));
  worktrees->mergeFailure = "CONFLICT in /secret/file.txt";
  const auto failed = dispatch(merge("codex:a", "m2"));
  EXPECT_EQ(failed.error, "CONFLICT in /secret/file.txt");
  EXPECT_EQ(failed.taskId, "codex:a");
  // Git's text may name the user's files, so it goes to the phone but not into the log.
  EXPECT_FALSE(sink->contains("/secret/file.txt"));
  worktrees->mergeFailure.reset();
  worktrees->outcome = WorktreeMergeOutcome::merged;
  // None of the earlier attempts left anything behind that blocks a later one, and only this
  // success hides the task.
  EXPECT_TRUE(dispatch(merge("codex:a", "m3")).ok);
  EXPECT_TRUE(store->isHidden("codex:a"));
}

// A merge can succeed and still have something to say. The note then travels in the error field of
// an ok result, so code that reads results must go by ok and not by whether an error is present.
TEST_F(DispatcherMerge, AMergeWhoseWorktreeWentToTheTrashWithFilesSaysSoOnItsOkResult) {
  addWorktreeTask("codex:a");
  addWorktreeTask("codex:b");
  worktrees->outcome.note = "已经合并到 main；……从那里找回：" + std::string(300, 'x');
  const auto result = dispatch(merge("codex:a", "m1"));
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.taskId, "codex:a");
  ASSERT_TRUE(result.error);
  // The note is cut to the same length as a failure text, counted in characters and not in bytes,
  // so its Chinese text is never split inside a character.
  EXPECT_EQ(*result.error, protocol::unicode::prefixCharacters(worktrees->outcome.note, CommandDispatcher::maxErrorLength));
  EXPECT_TRUE(store->isHidden("codex:a"));
  EXPECT_TRUE(store->isHidden("codex:b"));

  // An empty note has to leave the field unset; an empty string there would look like a message
  // without words.
  worktrees->outcome.note.clear();
  addWorktreeTask("codex:c");
  const auto plain = dispatch(merge("codex:c", "m2"));
  EXPECT_TRUE(plain.ok);
  EXPECT_FALSE(plain.error);
}

}  // namespace
}  // namespace mobrel::kit::dispatchtest
