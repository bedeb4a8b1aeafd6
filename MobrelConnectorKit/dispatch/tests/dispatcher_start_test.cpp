// The start and follow-up roads.
#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"

#include "MobrelConnectorKit/dispatch/tests/dispatcher_test_support.hpp"
#include "platform/atomic_file.hpp"

#include <gtest/gtest.h>

namespace mobrel::kit::dispatchtest {
namespace MOBREL_UNITY_ID {

using DispatcherStart = DispatcherFixture;

// Sends start and follow-up commands through a dispatcher wired to test connectors, an inbox, a
// worktree service and a store, then checks the answer and what reached each of them. A test
// steers a connector by replacing its respond function, and reads its calls and starts afterwards.
// WorktreeStart adds a prepared worktree to the shared fixture, and StartAndMerge adds a merge
// parked at a gate, so that a second command can meet it halfway. Several tests send the same
// payload twice to show that a failure or refusal left nothing behind that blocks the next try.
std::vector<MessageAttachment> oneImage() {
  return {MessageAttachment{.artifactId = "img", .contentType = "image/png", .size = 3}};
}

// Each case breaks one rule and expects that rule's own message. The counts at the end show that
// the refusals come before any image is fetched or any agent is started.
TEST_F(DispatcherStart, FrontRefusals) {
  struct Case {
    std::string name;
    std::function<Command::StartTask()> payload;
    std::string error;
  };
  const std::string project = app.string();
  const std::vector<Case> cases{
      {"unregistered kind", [&] { return startPayload(TaskSource::dsh, project); }, "本机没有 dsh 连接器"},
      {"acp without id", [&] { return startPayload(TaskSource::acp, project); }, "ACP 任务缺少 connectorId"},
      {"acp with effort",
       [&] {
         auto p = startPayload(TaskSource::acp, project);
         // With the id in place the case gets past the missing-id rule and reaches the one about
         // the effort.
         p.connectorId = "gem";
         p.effort = "high";
         return p;
       },
       "这个 agent 不能从手机选模型"},
      {"no model list",
       [&] {
         auto p = startPayload(TaskSource::pi, project);
         p.effort = "high";
         return p;
       },
       "这个 agent 不能从手机选模型"},
      {"auto-approve on pi",
       [&] {
         auto p = startPayload(TaskSource::pi, project);
         // For an agent without auto-approve, the presence of the switch is what is refused, not
         // its value: true on pi here and false on ACP below get the same message.
         p.autoApprove = true;
         return p;
       },
       "这个 agent 不支持自动批准"},
      {"auto-approve off on acp",
       [&] {
         auto p = startPayload(TaskSource::acp, project);
         p.connectorId = "gem";
         p.autoApprove = false;
         return p;
       },
       "这个 agent 不支持自动批准"},
      {"auto-approve outside a project",
       [&] {
         // The home folder serves as a place outside every project. Only switching on is refused
         // there; a claude start with the switch off goes through in a later test.
         auto p = startPayload(TaskSource::claude, home.string());
         p.autoApprove = true;
         return p;
       },
       "不在项目中的会话不能开自动批准"},
      {"parent without a new project",
       [&] {
         auto p = startPayload(TaskSource::codex, project);
         p.newProjectParent = dir.path().string();
         return p;
       },
       "newProjectParent 只能和 newProject 一起用"},
      {"relative parent",
       [&] {
         auto p = startPayload(TaskSource::codex, project);
         p.newProject = "x";
         p.newProjectParent = "rel";
         // The image is there to show the order: the relative parent is refused before the inbox
         // is asked, so its list of received commands stays empty.
         p.attachments = oneImage();
         return p;
       },
       "新项目的位置必须是完整路径：rel"},
      {"images to pi",
       [&] {
         auto p = startPayload(TaskSource::pi, project);
         p.attachments = oneImage();
         return p;
       },
       "这个 Agent 暂不支持发图"},
  };
  make();
  int n = 0;
  for (const auto& c : cases) {
    const auto result = dispatch(command(c.payload(), "c" + std::to_string(n++)));
    EXPECT_FALSE(result.ok) << c.name;
    EXPECT_EQ(result.error, c.error) << c.name;
    // A refused start has no task to name, unlike a refused follow-up, which gives back the id it
    // was sent.
    EXPECT_FALSE(result.taskId) << c.name;
  }
  EXPECT_EQ(codex->starts + pi->starts + claude->starts + hub->starts, 0);
  EXPECT_TRUE(inbox->received.empty());
  EXPECT_TRUE(fs::is_empty(projects / "app"));
  // The ACP start with an effort was refused after the hub was asked whether it may start.
  EXPECT_EQ(hub->ops(), (std::vector<std::string>{"ensureCanStartTask", "ensureCanStartTask"}));
}

TEST_F(DispatcherStart, SwitchedOffKindAndRefusingHub) {
  make();
  // The connector is still registered but switched off, which has its own message, apart from the
  // one for a kind this machine does not have.
  registry->setEnabled(ConnectorKind::pi, false);
  EXPECT_EQ(dispatch(command(startPayload(TaskSource::pi, app.string()), "a")).error, "pi 连接器已停用");
  // The hub's refusal text must reach the phone word for word.
  hub->refuseStart = "这个 agent 不能从手机开新任务";
  auto p = startPayload(TaskSource::acp, app.string());
  p.connectorId = "gem";
  EXPECT_EQ(dispatch(command(p, "b")).error, "这个 agent 不能从手机开新任务");
}

TEST_F(DispatcherStart, ImagesGoThroughTheInbox) {
  auto p = startPayload(TaskSource::codex, app.string());
  p.attachments = oneImage();
  const auto result = dispatch(command(p, "img-cmd"));
  ASSERT_TRUE(result.ok) << result.error.value_or("");
  EXPECT_EQ(inbox->received, (std::vector<std::pair<std::string, std::string>>{{"img-cmd", kAgent}}));
  // The local path carries the command id and the artifact id: img-cmd and img give
  // /inbox/img-cmd/img.
  EXPECT_EQ(codex->calls.at(0).images, (LocalImages{"/inbox/img-cmd/img"}));

  auto empty = startPayload(TaskSource::pi, app.string());
  // An empty list counts as no images, so pi takes this start although it refuses one with a
  // single image.
  empty.attachments = std::vector<MessageAttachment>{};
  EXPECT_TRUE(dispatch(command(empty, "pi")).ok);

  auto o = options();
  // A dispatcher without an inbox refuses the very payload that went through above.
  o.inbox = nullptr;
  make(std::move(o));
  EXPECT_EQ(dispatch(command(p, "no-inbox")).error, "本机无法接收图片");
}

TEST_F(DispatcherStart, ModelChoiceReachesAConnectorWithAModelList) {
  auto p = startPayload(TaskSource::codex, app.string());
  // An empty model next to a chosen effort still makes a selection, and the connector receives the
  // empty model unchanged.
  p.model = "";
  p.effort = "high";
  const auto result = dispatch(command(p));
  ASSERT_TRUE(result.ok) << result.error.value_or("");
  EXPECT_EQ(result.taskId, "codex:new-1");
  EXPECT_EQ(codex->calls.at(0).selection, (ModelSelection{.model = "", .effort = "high"}));
  EXPECT_EQ(codex->calls.at(0).path, app.string());
  EXPECT_EQ(codex->calls.at(0).prompt, "hi");
}

TEST_F(DispatcherStart, BlankPathRunsInTheHomeFolderButOpenClawGetsItAsSent) {
  // Spaces and a newline count as blank, so the path is trimmed before the choice of the home
  // folder.
  EXPECT_TRUE(dispatch(command(startPayload(TaskSource::codex, "  \n"), "a")).ok);
  EXPECT_EQ(codex->calls.at(0).path, home.string());
  EXPECT_TRUE(dispatch(command(startPayload(TaskSource::openclaw, ""), "b")).ok);
  EXPECT_EQ(openclaw->calls.at(0).path, "");
}

TEST_F(DispatcherStart, MissingProjectFallsBackToItsOnlyWorktree) {
  // This folder is never created. The project is known only through the tasks whose worktrees name
  // it as their repository.
  const fs::path gone = dir.path() / "gone";
  add("codex:a", TaskStatus::completed, makeWorktree("wt1", gone).string());
  const auto deleted = makeWorktree("wt3", gone);
  add("codex:c", TaskStatus::completed, deleted.string());
  fs::remove_all(deleted);  // no longer on disk: not counted
  ASSERT_EQ(store->task("codex:a")->projectPath, gone.string());
  EXPECT_TRUE(dispatch(command(startPayload(TaskSource::codex, gone.string()), "a")).ok);
  EXPECT_EQ(codex->calls.back().path, (dir.path() / "wts" / "worktrees" / "wt1").string());

  // Now wt1 and wt2 are both on disk, so there is no single folder to fall back to, and the start
  // is refused rather than sent to one of them.
  add("codex:b", TaskStatus::completed, makeWorktree("wt2", gone).string());
  EXPECT_EQ(dispatch(command(startPayload(TaskSource::codex, gone.string()), "b")).error,
            "这个项目只在多个 worktree 中存在，请在其中一个会话里继续聊天");

}

// No agent is started for a folder that is not there, whichever agent it is for: Codex took
// such a start and reported it done in no folder at all.
TEST_F(DispatcherStart, AProjectFolderThatIsNotThereIsRefusedForEveryAgent) {
  const std::string nowhere = (dir.path() / "nowhere").string();
  const fs::path file = dir.path() / "notes.txt";
  std::ofstream(file) << "x";
  struct Case {
    TaskSource source;
    std::string path;
  };
  // The five agents share one missing folder. The last two rows add a plain file, which exists but
  // is no directory, and a path whose parent is missing too.
  const std::vector<Case> cases{{TaskSource::codex, nowhere},    {TaskSource::claude, nowhere},
                                {TaskSource::pi, nowhere},       {TaskSource::openclaw, nowhere},
                                {TaskSource::acp, nowhere},      {TaskSource::codex, file.string()},
                                {TaskSource::codex, "/nonexistent/dir"}};
  make();
  int n = 0;
  for (const auto& c : cases) {
    auto p = startPayload(c.source, c.path);
    // Set for each case so that the ACP one is not refused for a missing id before its folder is
    // looked at.
    p.connectorId = "gem";
    const auto result = dispatch(command(p, "c" + std::to_string(n++)));
    const std::string name = std::string(toRawValue(c.source)) + " " + c.path;
    EXPECT_FALSE(result.ok) << name;
    EXPECT_EQ(result.error, "项目目录不存在：" + c.path) << name;
    EXPECT_EQ(result.diagnosis, FailureDiagnosis::projectMissing()) << name;
  }
  EXPECT_EQ(codex->starts + claude->starts + pi->starts + openclaw->starts + hub->starts, 0);
  // The refusal must not create the folder as a side effect.
  EXPECT_FALSE(fs::exists(nowhere));
}

TEST_F(DispatcherStart, NewProjectIsCreatedUnderTheProjectsRootOrTheChosenParent) {
  // With newProject set the path plays no part, so even this relative text does no harm.
  auto p = startPayload(TaskSource::codex, "ignored");
  // The name is trimmed before use: " fresh " makes the folder fresh, and the message for the
  // second try shows the trimmed name as well.
  p.newProject = " fresh ";
  EXPECT_TRUE(dispatch(command(p, "a")).ok);
  EXPECT_TRUE(fs::is_directory(projects / "fresh"));
  EXPECT_EQ(codex->calls.back().path, (projects / "fresh").string());

  EXPECT_EQ(dispatch(command(p, "b")).error, "「fresh」已经存在了，请直接从项目列表里选它");

  fs::create_directories(dir.path() / "elsewhere");
  // The chosen parent is a symbolic link. The connector gets the resolved path, elsewhere/fresh,
  // not the one through alias.
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "alias");
  p.newProjectParent = (dir.path() / "alias").string();
  EXPECT_TRUE(dispatch(command(p, "c")).ok);
  EXPECT_EQ(codex->calls.back().path, (dir.path() / "elsewhere" / "fresh").string());
  // Commands a and c reached the connector; b was refused because a had already made the folder.
  EXPECT_EQ(codex->starts, 2);
}

// A new project's folder that a failed start left empty is gone again, so the same start sent
// once more is not refused as a folder that exists but shows in no project list.
TEST_F(DispatcherStart, AFailedStartOfANewProjectTakesItsEmptyFolderAway) {
  auto p = startPayload(TaskSource::codex, "ignored");
  p.newProject = "fresh";
  codex->respond = [](const ConnectorCall&) -> Awaitable<ConnectorOutcome> {
    throw ConnectorError("could not start");
    // Never reached, but it makes the lambda a coroutine, so the error comes out where the call is
    // awaited and not while the call is being made.
    co_return ConnectorOutcome{};
  };
  EXPECT_EQ(dispatch(command(p, "a")).error, "could not start");
  EXPECT_FALSE(fs::exists(projects / "fresh"));

  // An empty respond brings back the connector's ordinary successful answer.
  codex->respond = nullptr;
  const auto again = dispatch(command(p, "b"));
  EXPECT_TRUE(again.ok) << again.error.value_or("");
  EXPECT_EQ(codex->calls.back().path, (projects / "fresh").string());

  // What an agent wrote before it failed stays, and so does its folder.
  p.newProject = "written";
  codex->respond = [](const ConnectorCall& call) -> Awaitable<ConnectorOutcome> {
    // The file is written before the throw, so the clean-up finds a folder that is not empty and
    // must leave it alone.
    std::ofstream(fs::path(call.path) / "plan.md") << "x";
    throw ConnectorError("could not start");
    co_return ConnectorOutcome{};
  };
  EXPECT_EQ(dispatch(command(p, "c")).error, "could not start");
  EXPECT_TRUE(fs::exists(projects / "written" / "plan.md"));

  // A start that did run but answered no usable id keeps the folder its agent may work in.
  p.newProject = "unnamed";
  // A single space counts as no id. The connector answered rather than threw, so the start may
  // have taken effect and the folder is kept.
  codex->respond = [](const ConnectorCall&) -> Awaitable<ConnectorOutcome> { co_return ConnectorOutcome{.taskId = " "}; };
  EXPECT_EQ(dispatch(command(p, "d")).error, "codex 连接器没有返回任务 id");
  EXPECT_TRUE(fs::is_directory(projects / "unnamed"));
}

TEST_F(DispatcherStart, LiveOwnershipAndTheLocalRunFlag) {
  codex->respond = [](const ConnectorCall&) -> Awaitable<ConnectorOutcome> {
    // The id is trimmed and gets its agent's prefix: " kept\n" becomes codex:kept. Below,
    // claude:released already has a prefix and gets no second one.
    co_return ConnectorOutcome{.taskId = " kept\n", .retainsLiveOwnership = true, .runsUnderMobrel = true};
  };
  EXPECT_EQ(dispatch(command(startPayload(TaskSource::codex, app.string()), "a")).taskId, "codex:kept");
  EXPECT_TRUE(store->isLiveOwned("codex:kept"));
  claude->respond = [](const ConnectorCall&) -> Awaitable<ConnectorOutcome> {
    co_return ConnectorOutcome{.taskId = "claude:released"};
  };
  EXPECT_EQ(dispatch(command(startPayload(TaskSource::claude, app.string()), "b")).taskId, "claude:released");
  // That outcome did not ask to retain live ownership, so a successful start alone does not make
  // the task live-owned.
  EXPECT_FALSE(store->isLiveOwned("claude:released"));
}

TEST_F(DispatcherStart, AutoApproveStaysAsThePhoneSetItWhenTheStartFails) {
  // The switch is the phone's choice for the project, not part of the start: a failed start
  // must not turn a switched-off auto-approve back on while an agent may still run there.
  auto p = startPayload(TaskSource::codex, app.string());
  p.autoApprove = true;
  codex->respond = [](const ConnectorCall&) -> Awaitable<ConnectorOutcome> {
    throw ConnectorError("could not start");
    co_return ConnectorOutcome{};
  };
  EXPECT_EQ(dispatch(command(p, "a")).error, "could not start");
  EXPECT_TRUE(store->isAutoApproveProject(app.string()));

  p.autoApprove = false;
  codex->respond = [](const ConnectorCall&) -> Awaitable<ConnectorOutcome> {
    // A blank id is the second way to fail. The switch was on from the first command, so finding
    // it off afterwards proves that this one applied it.
    co_return ConnectorOutcome{.taskId = "   "};
  };
  EXPECT_EQ(dispatch(command(p, "b")).error, "codex 连接器没有返回任务 id");
  EXPECT_FALSE(store->isAutoApproveProject(app.string()));

  codex->respond = nullptr;
  p.autoApprove = true;
  EXPECT_TRUE(dispatch(command(p, "c")).ok);
  EXPECT_TRUE(store->isAutoApproveProject(app.string()));

  // Outside every project an explicit "off" starts and changes nothing.
  auto outside = startPayload(TaskSource::claude, home.string());
  // The same folder with the switch on is refused in FrontRefusals.
  outside.autoApprove = false;
  EXPECT_TRUE(dispatch(command(outside, "d")).ok);
}

TEST_F(DispatcherStart, AnAutoApproveSwitchThatCouldNotBeSavedIsToldToThePhone) {
  add("codex:t1");
  make();
  // A plain file where the state folder goes: every write of the store fails.
  const fs::path state = dir.path() / "state";
  // An existing state folder is moved aside, not deleted, so its contents can return once writing
  // is to work again.
  if (fs::exists(state)) fs::rename(state, dir.path() / "state.away");
  std::ofstream(state) << "not a folder";

  auto start = startPayload(TaskSource::codex, app.string());
  start.autoApprove = true;
  auto followUp = followUpPayload("codex:t1");
  // Start and follow-up concern the same project with opposite switches, on and then off, so the
  // state left at the end shows which one counts.
  followUp.autoApprove = false;
  for (const auto& c : {command(start, "a"), command(followUp, "b")}) {
    const auto result = dispatch(c);
    EXPECT_TRUE(result.ok);  // the task command itself went through
    // The result is ok and still carries an error text: the agent got its command, and only the
    // saving of the switch failed.
    EXPECT_EQ(result.error, std::string(CommandDispatcher::unsavedAutoApproveText));
  }
  EXPECT_FALSE(store->isAutoApproveProject(app.string()));  // the phone's last switch is in force

  // The plain file has to go first, since a folder cannot be renamed onto it.
  fs::remove(state);
  if (fs::exists(dir.path() / "state.away")) fs::rename(dir.path() / "state.away", state);
  store->flushPendingSaves();  // the write still due, as the retry or the quit makes it
  // The list on disk is empty because the last switch was off; the earlier on must not be written
  // late. A missing file reads as empty text, in which the search finds nothing, so the check
  // would fail.
  EXPECT_NE(platform::readFileIfExists(state / "auto-approve.json").value_or("").find("\"projects\":[]"),
            std::string::npos);
  // The same follow-up now carries no error text, so the warning does not outlast the failure.
  const auto saved = dispatch(command(followUp, "c"));
  EXPECT_TRUE(saved.ok);
  EXPECT_FALSE(saved.error.has_value());
}

// Prepares a worktree without git: a plain folder, and the record that describes it as belonging
// to the app project. The field initialisers may use dir because the base fixture is constructed
// before them.
struct WorktreeStart : DispatcherFixture {
  fs::path worktreeDir = dir.path() / "wt" / "t1";
  ManagedWorktree managed{.path = (dir.path() / "wt" / "t1").string(),
                          .repository = (dir.path() / "projects" / "app").string(),
                          .branch = "mobrel/t1",
                          .baseBranch = "main",
                          .baseCommit = "abc"};
  void SetUp() override {
    DispatcherFixture::SetUp();
    fs::create_directories(worktreeDir);
    // This is what the worktree service answers when asked to create one. Tests change or reset it
    // to steer the start.
    worktrees->creation = WorktreeCreation{.workingDirectory = worktreeDir.string(), .worktree = managed};
  }
  Command::StartTask payload() {
    auto p = startPayload(TaskSource::codex, app.string());
    p.worktree = true;
    return p;
  }
};

TEST_F(WorktreeStart, RunsInTheNewWorktree) {
  EXPECT_TRUE(dispatch(command(payload())).ok);
  // The service is asked with the project's folder, while the connector is handed the folder that
  // the service gave back.
  EXPECT_EQ(worktrees->created, (std::vector<std::string>{app.string()}));
  EXPECT_EQ(codex->calls.at(0).path, worktreeDir.string());
  EXPECT_TRUE(worktrees->removed.empty());
}

TEST_F(WorktreeStart, FailedStartRemovesTheWorktreeAndReportsTheConnectorsError) {
  // The clean-up fails too, so the test can tell the two errors apart: the phone must get the
  // connector's message and diagnosis, not the failed removal's.
  worktrees->removeFails = true;
  codex->respond = [](const ConnectorCall&) -> Awaitable<ConnectorOutcome> {
    throw ConnectorError("no auth", false, FailureDiagnosis::notSignedIn());
    co_return ConnectorOutcome{};
  };
  const auto result = dispatch(command(payload()));
  EXPECT_EQ(result.error, "no auth");
  EXPECT_EQ(result.diagnosis, FailureDiagnosis::notSignedIn());
  EXPECT_EQ(worktrees->removed, (std::vector<ManagedWorktree>{managed}));
}

TEST_F(WorktreeStart, BlankTaskIdKeepsTheWorktreeAndReleasesTheFolders) {
  // No id is not the same as a throw: an agent may already be at work in the worktree, so it must
  // not be removed.
  codex->respond = [](const ConnectorCall&) -> Awaitable<ConnectorOutcome> { co_return ConnectorOutcome{.taskId = ""}; };
  EXPECT_EQ(dispatch(command(payload())).error, "codex 连接器没有返回任务 id");
  EXPECT_TRUE(worktrees->removed.empty());
  // Nothing holds the worktree any more: a merge of it may proceed.
  auto r = record("codex:w", TaskStatus::completed, app.string());
  r.worktreePath = worktreeDir.string();
  add(r);
  // The merge needs both parts: the task record that names the worktree, and the service's entry
  // for that path.
  worktrees->managed[worktreeDir.string()] = managed;
  EXPECT_TRUE(dispatch(command(Command::MergeWorktree{.taskId = "codex:w"}, "m")).ok);
}

TEST_F(WorktreeStart, FailedCreationReleasesTheClaimAndPassesItsError) {
  worktrees->createFailure = "git worktree add failed";
  EXPECT_EQ(dispatch(command(payload())).error, "git worktree add failed");
  EXPECT_EQ(codex->starts, 0);
  // The second start uses the same project folder. It would be refused if the failed creation had
  // left its claim on it.
  worktrees->createFailure.reset();
  worktrees->creation.reset();  // no work tree holds the folder: the start runs in it
  EXPECT_TRUE(dispatch(command(payload(), "b")).ok);
  EXPECT_EQ(codex->calls.at(0).path, app.string());
}

// A merge that holds a worktree keeps starts out of it, and a start that holds a folder
// keeps merges of the worktree around it out.
struct StartAndMerge : WorktreeStart {
  // Stays empty until the merge command has finished. It is shared because the spawned dispatch
  // fills it in later, while the test goes on with other commands.
  std::shared_ptr<std::optional<CommandResult>> merge = std::make_shared<std::optional<CommandResult>>();
  void holdMerge() {
    auto r = record("codex:w", TaskStatus::completed, app.string());
    r.worktreePath = worktreeDir.string();
    add(r);
    worktrees->managed[worktreeDir.string()] = managed;
    worktrees->gate = std::make_shared<Gate>();
    make();
    spawnDispatch(io, dispatcher, command(Command::MergeWorktree{.taskId = "codex:w"}, "merge"), merge);
    // Waits until the merge stands at the gate. Without this a following start could run before
    // the merge has hold of the worktree, and the outcome would depend on timing.
    runCo(io, [&]() -> Awaitable<void> { co_await worktrees->gate->reached.wait(); });
  }
};

TEST_F(StartAndMerge, StartInsideAMergingWorktreeIsRefused) {
  holdMerge();
  fs::create_directories(worktreeDir / "sub");
  // The text of t10 begins with the text of t1, so a plain prefix comparison would wrongly refuse
  // start d. Folders must be compared by whole path components.
  fs::create_directories(dir.path() / "wt" / "t10");  // a sibling whose name extends the worktree's
  // Start c arrives through this link, so the path has to be resolved before it is compared.
  fs::create_directory_symlink(worktreeDir, dir.path() / "link-to-wt");
  EXPECT_EQ(dispatch(command(startPayload(TaskSource::codex, worktreeDir.string()), "a")).error, "这个会话正在合并");
  EXPECT_EQ(dispatch(command(startPayload(TaskSource::codex, (worktreeDir / "sub").string()), "b")).error,
            "这个会话正在合并");
  EXPECT_EQ(dispatch(command(startPayload(TaskSource::codex, (dir.path() / "link-to-wt").string()), "c")).error,
            "这个会话正在合并");
  EXPECT_TRUE(dispatch(command(startPayload(TaskSource::codex, (dir.path() / "wt" / "t10").string()), "d")).ok);
  // A new worktree made inside the merging one is removed again.
  worktrees->creation->workingDirectory = (worktreeDir / "sub").string();
  EXPECT_EQ(dispatch(command(payload(), "e")).error, "这个会话正在合并");
  // The worktree of start e was already made when the clash showed, so it is taken away again.
  EXPECT_EQ(worktrees->removed.size(), 1u);
  worktrees->gate->open();
  // The merge can finish only after the gate opens. It must still succeed, untouched by the starts
  // refused meanwhile.
  runUntil([&] { return merge->has_value(); });
  EXPECT_TRUE((*merge)->ok) << (*merge)->error.value_or("");
  // Only start d, in the sibling folder, reached the connector.
  EXPECT_EQ(codex->starts, 1);
}

TEST_F(StartAndMerge, MergeWhileAStartHoldsTheFolderIsRefused) {
  auto r = record("codex:w", TaskStatus::completed, app.string());
  r.worktreePath = worktreeDir.string();
  add(r);
  worktrees->managed[worktreeDir.string()] = managed;
  // Parks the start inside the connector, at a point where it already holds its folder.
  codex->gate = std::make_shared<Gate>();
  make();
  auto start = std::make_shared<std::optional<CommandResult>>();
  // The trailing dot spells the same folder differently, so the hold has to work on a normalised
  // path for the merge to notice it.
  spawnDispatch(io, dispatcher, command(startPayload(TaskSource::codex, (worktreeDir / ".").string()), "s"), start);
  runCo(io, [&]() -> Awaitable<void> { co_await codex->gate->reached.wait(); });
  EXPECT_EQ(dispatch(command(Command::MergeWorktree{.taskId = "codex:w"}, "m1")).error,
            "会话还在进行中，等它停下来再合并");
  codex->gate->open();
  runUntil([&] { return start->has_value(); });
  EXPECT_TRUE((*start)->ok);
  // The same merge goes through once the start has ended, so the hold on the folder was released
  // with it.
  EXPECT_TRUE(dispatch(command(Command::MergeWorktree{.taskId = "codex:w"}, "m2")).ok);
}

// ---------------------------------------------------------------- follow-up

TEST_F(DispatcherStart, FollowUpRefusals) {
  // The task stays in the store after its folder is deleted. The message names the lost path, and
  // the follow-up is not moved to the repository instead.
  const auto gone = makeWorktree("deleted-wt", app);
  add("codex:gone", TaskStatus::completed, gone.string());
  fs::remove_all(gone);
  add("codex:home", TaskStatus::completed, home.string());
  add("openclaw:o1");
  add("claude:c1");
  make();
  struct Case {
    Command::FollowUp payload;
    std::string error;
  };
  // Builds a follow-up with the switch set either way. Switching on fails outside a project, while
  // OpenClaw is refused even for off because it has no such switch.
  auto withAuto = [](std::string id, bool on) {
    auto p = followUpPayload(std::move(id));
    p.autoApprove = on;
    return p;
  };
  auto withModel = followUpPayload("claude:c1");
  withModel.model = "opus";
  const std::vector<Case> cases{
      {followUpPayload("codex:gone"), "这个会话所在的 worktree 已经删掉了，没法在原来的目录里续聊：" + gone.string()},
      {followUpPayload("codex:unknown"), "本机没有这个任务：codex:unknown"},
      {followUpPayload("codex"), "无法识别的任务 id：codex"},
      {withAuto("codex:home", true), "不在项目中的会话不能开自动批准"},
      {withAuto("openclaw:o1", false), "这个 agent 不支持自动批准"},
      {withModel, "这个 agent 不能从手机换模型"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto result = dispatch(command(c.payload, "f" + std::to_string(n++)));
    EXPECT_EQ(result.error, c.error);
    // A refusal still names the task it was sent for, even when the id cannot be parsed, as with
    // plain codex.
    EXPECT_EQ(result.taskId, c.payload.taskId);
  }
  EXPECT_TRUE(codex->calls.empty());
  EXPECT_TRUE(openclaw->calls.empty());
  // Off is accepted for the very task that was refused for on, so the refusal concerns the value,
  // not the folder alone.
  EXPECT_TRUE(dispatch(command(withAuto("codex:home", false), "ok")).ok);
}

TEST_F(DispatcherStart, FollowUpAutoApproveStaysAsThePhoneSetItWhenTheFollowUpFails) {
  add("codex:t1");
  make();
  // Begins switched on, so that the failed follow-up with off has something to change.
  store->setAutoApprove(true, app.string());
  claude->respond = nullptr;
  codex->respond = [](const ConnectorCall&) -> Awaitable<ConnectorOutcome> {
    throw ConnectorError("busy agent");
    co_return ConnectorOutcome{};
  };
  auto off = followUpPayload("codex:t1");
  off.autoApprove = false;
  EXPECT_EQ(dispatch(command(off, "a")).error, "busy agent");
  EXPECT_FALSE(store->isAutoApproveProject(app.string()));
  auto on = followUpPayload("codex:t1");
  on.autoApprove = true;
  // Back to on through another failure: the switch follows the phone in both directions, whatever
  // the agent answers.
  EXPECT_EQ(dispatch(command(on, "b")).error, "busy agent");
  EXPECT_TRUE(store->isAutoApproveProject(app.string()));
  codex->respond = nullptr;
  EXPECT_TRUE(dispatch(command(off, "c")).ok);
  EXPECT_FALSE(store->isAutoApproveProject(app.string()));
}

TEST_F(DispatcherStart, FollowUpAnsweredWithAnotherSessionReportsIt) {
  add("codex:t1");
  codex->respond = [](const ConnectorCall&) -> Awaitable<ConnectorOutcome> {
    // The follow-up went to t1 but the connector continued in t2, so the phone has to be told the
    // new id.
    co_return ConnectorOutcome{.taskId = "codex:t2", .runsUnderMobrel = true};
  };
  const auto result = dispatch(command(followUpPayload("codex:t1")));
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.taskId, "codex:t2");
  // Running under Mobrel does not by itself mean live ownership: without retainsLiveOwnership
  // neither the old nor the new session stays owned.
  EXPECT_FALSE(store->isLiveOwned("codex:t1"));
  EXPECT_FALSE(store->isLiveOwned("codex:t2"));
}

}  // namespace
}  // namespace mobrel::kit::dispatchtest
