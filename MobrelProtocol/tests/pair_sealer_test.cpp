/*
 * Seals the records a pair exchanges and opens them again, checking what stays readable, what is
 * refused and with which error. Sealing binds the payload to a label built from the record's kind
 * and ids; opening rebuilds that label from the clear fields, decrypts, decodes the record and
 * compares selected clear fields with it. A failure therefore tells its stage: malformed text or a
 * wrong version, cannotOpen for a wrong key, label or byte, a decoding error for a bad record, and
 * mismatch for clear fields that disagree. Snapshots and events are built from the same
 * single-record forms.
 */
#include "MobrelProtocol/pair_sealer.hpp"

#include "MobrelProtocol/Sealing/base64url.hpp"
#include "MobrelProtocol/Sealing/sealing_context.hpp"
#include "MobrelProtocol/Sealing/sealing_error.hpp"
#include "testing/nonce_sources.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>

namespace mobrel::protocol {
namespace MOBREL_UNITY_ID {

constexpr std::string_view kAgent = "agent-1";

// Hands back the SealingError for comparison, since its kind shows how far opening got. Other
// exception types, such as DecodingError, are not caught here; tests that expect them use
// EXPECT_THROW.
template <class F>
SealingError sealingErrorOf(F&& body) {
  try {
    body();
  } catch (const SealingError& error) {
    return error;
  }
  ADD_FAILURE() << "no SealingError thrown";
  return SealingError::badKey();
}

TaskRecord sampleTask(std::string id = "codex:t1", std::string agentId = std::string(kAgent)) {
  return TaskRecord{
      .id = std::move(id),
      .agentId = std::move(agentId),
      .source = TaskSource::codex,
      .title = "Fix the build",
      .projectPath = "/Users/me/app",
      .projectName = "app",
      .status = TaskStatus::running,
      .lastMessage = "Working on it",
      .origin = TaskOrigin::watch,
      .controllable = true,
      .startedAt = "2025-03-01T08:05:09Z",
      .updatedAt = "2025-03-01T08:05:10Z",
  };
}

AgentInfo sampleAgent(std::string agentId = std::string(kAgent)) {
  return AgentInfo{.agentId = std::move(agentId),
                   .name = "Studio",
                   .platform = AgentPlatform::macos,
                   .online = true,
                   .lastSeenAt = "2025-03-01T08:05:09Z",
                   .appVersion = "1.4.0",
                   .connectors = {}};
}

Project project(std::string agentId, std::string path) {
  return Project{.agentId = std::move(agentId), .path = std::move(path), .name = "p", .lastUsedAt = "t", .pinned = false};
}

// An error text is set only for a failed result, so both the absent and the present form can be
// tested.
CommandResult sampleResult(bool ok = true) {
  CommandResult r{.commandId = "cmd-1", .ok = ok, .finishedAt = "2025-03-01T08:05:11Z"};
  if (!ok) r.error = "no such task";
  return r;
}

TaskMessages samplePage(std::string agentId = std::string(kAgent)) {
  return TaskMessages{.taskId = "codex:t1", .agentId = std::move(agentId), .hasMore = true, .fetchedAt = "2025-03-01T08:05:12Z"};
}

Command sampleCommand() {
  return Command::make(Command::FetchMessages{.taskId = "codex:t1", .limit = 20}, "2025-03-01T08:05:13Z", "cmd-1",
                       std::string(kAgent));
}

// The key is fixed, but the sealer's default nonces are not, so sealed texts differ between runs
// and tests compare opened records instead. The key has to be declared before the sealer, because
// members are initialised in declaration order and the sealer is built from it.
class PairSealerTest : public ::testing::Test {
 protected:
  const PairKey key = PairKey(Bytes(32, 0x21));
  const PairSealer sealer{key};
};

// ---- round trips ----

TEST_F(PairSealerTest, EveryFormRoundTrips) {
  const auto agent = sampleAgent();
  EXPECT_EQ(sealer.openAgent(sealer.sealAgent(agent)), agent);
  const auto task = sampleTask();
  EXPECT_EQ(sealer.openTask(sealer.sealTask(task)), task);
  const std::vector<Project> projects = {project("agent-1", "/a"), project("agent-1", "/b")};
  // The agent id is passed separately, so a list without projects still has an id for its clear
  // field and label. The next check relies on that.
  EXPECT_EQ(sealer.openProjects(sealer.sealProjects(projects, kAgent)), projects);
  EXPECT_TRUE(sealer.openProjects(sealer.sealProjects({}, kAgent)).empty());
  EXPECT_EQ(sealer.openMessages(sealer.sealMessages(samplePage())), samplePage());
  EXPECT_EQ(sealer.openResult(sealer.sealResult(sampleResult())), sampleResult());
  const Notify notice = Notify::approval("codex:t1", "req-1", "Approve?", "rm -rf build");
  EXPECT_EQ(sealer.openNotify(sealer.sealNotify(notice, kAgent)), notice);
  EXPECT_EQ(sealer.openCommand(sealer.sealCommand(sampleCommand())), sampleCommand());
}

TEST_F(PairSealerTest, ClearFieldsComeFromTheRecord) {
  // These fields can be read without a key. The ids are also needed to rebuild the label before
  // anything can be decrypted.
  const SealedTask task = sealer.sealTask(sampleTask());
  EXPECT_EQ(task.id, "codex:t1");
  EXPECT_EQ(task.agentId, kAgent);
  EXPECT_EQ(task.updatedAt, "2025-03-01T08:05:10Z");
  // A notice has no agent id of its own, so the clear one is whatever the caller passes.
  const SealedNotify notice = sealer.sealNotify(Notify::done("codex:t1", "Done", "ok"), "agent-9");
  EXPECT_EQ(notice.agentId, "agent-9");
  EXPECT_EQ(notice.category, Notify::Category::taskDone);
  EXPECT_FALSE(notice.requestId);
  EXPECT_EQ(sealer.sealNotify(Notify::approval("t", "req-1", "a", "b"), kAgent).requestId, "req-1");
  // The whole record is sealed, as the shared encoder writes it.
  EXPECT_EQ(boost::json::serialize(sealer.content().openJSONValue(task.sealed, SealingContext::task(kAgent, "codex:t1"))),
            ProtocolJSON::encode(sampleTask()));
}

TEST_F(PairSealerTest, NoticesUseTheNotifyKey) {
  const SealedNotify notice = sealer.sealNotify(Notify::done("codex:t1", "Done", "ok"), kAgent);
  // The label is the right one in both attempts, so only the key can make the second fail. A
  // holder of the notice key alone cannot read tasks, as the reverse check below shows.
  const auto label = SealingContext::notify(kAgent, "codex:t1");
  EXPECT_NO_THROW(sealer.notify().open(notice.sealed, label));
  EXPECT_EQ(sealingErrorOf([&] { sealer.content().open(notice.sealed, label); }), SealingError::cannotOpen());
  const SealedTask task = sealer.sealTask(sampleTask());
  EXPECT_EQ(sealingErrorOf([&] { sealer.notify().open(task.sealed, SealingContext::task(kAgent, "codex:t1")); }),
            SealingError::cannotOpen());
}

TEST_F(PairSealerTest, ResultsNeverShowAnErrorInTheClear) {
  const SealedResult failed = sealer.sealResult(sampleResult(false));
  // The clear error stays empty even for a failed command, and the text is found only in the
  // sealed record. This leaves the clear field free for results that have no payload.
  EXPECT_FALSE(failed.error);
  ASSERT_TRUE(failed.sealed);
  EXPECT_EQ(sealer.openResult(failed).error, "no such task");
}

TEST_F(PairSealerTest, FormsWithoutPayloadOpenWithoutKey) {
  // This sealer holds an unrelated key, so the forms below can open only because there is nothing
  // to decrypt.
  const PairSealer stranger(PairKey::generate());
  const AgentInfo placeholder =
      stranger.openAgent(SealedAgent{.agentId = "agent-5", .online = true, .lastSeenAt = "2025-01-01T00:00:00Z"});
  EXPECT_EQ(placeholder.agentId, "agent-5");
  EXPECT_TRUE(placeholder.online);
  EXPECT_EQ(placeholder.lastSeenAt, "2025-01-01T00:00:00Z");
  EXPECT_EQ(placeholder.name, "");
  EXPECT_EQ(placeholder.appVersion, "");
  EXPECT_EQ(placeholder.platform, AgentPlatform(AgentPlatform::macos));
  EXPECT_TRUE(placeholder.connectors.empty());
  EXPECT_FALSE(placeholder.projectsRoot || placeholder.worktrees || placeholder.capabilities || placeholder.workspace ||
               placeholder.canRemoveProjects || placeholder.canRestartConnectors || placeholder.canChooseProjectParent);

  // A result without a payload opens as a failure. It takes the clear error if there is one, as
  // with "offline", and otherwise the word "relay".
  const CommandResult relay = stranger.openResult(SealedResult{.commandId = "c", .finishedAt = "f"});
  EXPECT_EQ(relay, (CommandResult{.commandId = "c", .ok = false, .error = "relay", .finishedAt = "f"}));
  EXPECT_EQ(stranger.openResult(SealedResult{.commandId = "c", .finishedAt = "f", .error = "offline"}).error, "offline");
}

TEST_F(PairSealerTest, OpenedAgentTakesTheClearPresence) {
  SealedAgent sealed = sealer.sealAgent(sampleAgent());
  // Presence may change after the agent sealed its record, so the clear values replace the sealed
  // ones instead of causing a mismatch. The name still comes from the sealed record.
  sealed.online = false;
  sealed.lastSeenAt = "2030-01-01T00:00:00Z";
  const AgentInfo opened = sealer.openAgent(sealed);
  EXPECT_FALSE(opened.online);
  EXPECT_EQ(opened.lastSeenAt, "2030-01-01T00:00:00Z");
  EXPECT_EQ(opened.name, "Studio");
}

// ---- tampering ----

// Every byte of the blob flipped in turn: the version byte gives unsupportedVersion, every
// other byte cannotOpen.
template <class Form, class Open>
void expectEveryFlipRefused(const Form& form, Sealed Form::*member, Open open) {
  // Works on the decoded bytes and encodes them again for each step, so the text stays well formed
  // and the error cannot be malformed(). The pointer to member lets one function alter the payload
  // of any form that holds a plain Sealed.
  const Bytes blob = *Base64URL::decode((form.*member).text);
  for (std::size_t i = 0; i < blob.size(); ++i) {
    Bytes altered = blob;
    altered[i] ^= 0x80;
    Form tampered = form;
    (tampered.*member).text = Base64URL::encode(altered);
    // The version is read before decryption, and the error carries the altered value, for example
    // 0x81 if the byte was 0x01. Flips further on are noticed only when the payload is
    // authenticated.
    const SealingError expected =
        i == 0 ? SealingError::unsupportedVersion(altered[0]) : SealingError::cannotOpen();
    EXPECT_EQ(sealingErrorOf([&] { open(tampered); }), expected) << "byte " << i;
  }
}

TEST_F(PairSealerTest, AnyFlippedByteIsRefused) {
  expectEveryFlipRefused(sealer.sealTask(sampleTask()), &SealedTask::sealed, [&](const auto& f) { sealer.openTask(f); });
  expectEveryFlipRefused(sealer.sealCommand(sampleCommand()), &SealedCommand::sealed,
                         [&](const auto& f) { sealer.openCommand(f); });
  expectEveryFlipRefused(sealer.sealMessages(samplePage()), &SealedMessages::sealed,
                         [&](const auto& f) { sealer.openMessages(f); });
  expectEveryFlipRefused(sealer.sealNotify(Notify::done("codex:t1", "Done", "ok"), kAgent), &SealedNotify::sealed,
                         [&](const auto& f) { sealer.openNotify(f); });
  expectEveryFlipRefused(sealer.sealProjects({project("agent-1", "/a")}, kAgent), &SealedProjects::sealed,
                         [&](const auto& f) { sealer.openProjects(f); });
}

TEST_F(PairSealerTest, ChangedClearIdsChangeTheLabel) {
  // Opening builds the label from the altered id, so decryption fails before the record can be
  // compared. That is why these cases give cannotOpen and not mismatch.
  SealedCommand command = sealer.sealCommand(sampleCommand());
  command.agentId = "agent-2";
  EXPECT_EQ(sealingErrorOf([&] { sealer.openCommand(command); }), SealingError::cannotOpen());
  // Sealed afresh so that the command id is the only change; otherwise the altered agent id would
  // already explain the failure.
  command = sealer.sealCommand(sampleCommand());
  command.id = "cmd-2";
  EXPECT_EQ(sealingErrorOf([&] { sealer.openCommand(command); }), SealingError::cannotOpen());

  SealedTask task = sealer.sealTask(sampleTask());
  task.agentId = "agent-2";
  EXPECT_EQ(sealingErrorOf([&] { sealer.openTask(task); }), SealingError::cannotOpen());
  SealedAgent agent = sealer.sealAgent(sampleAgent());
  agent.agentId = "agent-2";
  EXPECT_EQ(sealingErrorOf([&] { sealer.openAgent(agent); }), SealingError::cannotOpen());
  SealedNotify notice = sealer.sealNotify(Notify::done("codex:t1", "Done", "ok"), kAgent);
  notice.agentId = "agent-2";
  EXPECT_EQ(sealingErrorOf([&] { sealer.openNotify(notice); }), SealingError::cannotOpen());
}

TEST_F(PairSealerTest, SwappedLabelsAreRefused) {
  // A task's sealed bytes presented as the transcript page of the same task.
  const SealedTask task = sealer.sealTask(sampleTask());
  // Agent id and task id are the same as in the task. Only the kind in the label differs, and that
  // is enough to keep a task from being read as a page.
  const SealedMessages asPage{.taskId = task.id, .agentId = task.agentId, .fetchedAt = "t", .sealed = task.sealed};
  EXPECT_EQ(sealingErrorOf([&] { sealer.openMessages(asPage); }), SealingError::cannotOpen());
  // One task's sealed bytes under another task's clear fields.
  SealedTask other = sealer.sealTask(sampleTask("codex:t2"));
  other.sealed = task.sealed;
  EXPECT_EQ(sealingErrorOf([&] { sealer.openTask(other); }), SealingError::cannotOpen());
  // Agent ids with the separator cannot pose as other fields.
  const SealedTask tricky = sealer.sealTask(sampleTask("t", "a|b"));
  const SealedTask shifted{.id = "b|t", .agentId = "a", .updatedAt = tricky.updatedAt, .sealed = tricky.sealed};
  EXPECT_EQ(sealingErrorOf([&] { sealer.openTask(shifted); }), SealingError::cannotOpen());
}

TEST_F(PairSealerTest, ClearFieldsThatDisagreeWithTheRecordAreMismatches) {
  // Sealing directly through the content sealer allows a label that belongs to the clear ids
  // around a record with other ids. Such a payload decrypts, and only the comparison after
  // decoding can catch it.
  const Sealer& content = sealer.content();
  // A record sealed under the label of another one (what a member of the pair could forge).
  const SealedTask task{.id = "codex:t2", .agentId = std::string(kAgent), .updatedAt = "2025-03-01T08:05:10Z",
                        .sealed = content.sealJSON(sampleTask("codex:t1"), SealingContext::task(kAgent, "codex:t2"))};
  EXPECT_EQ(sealingErrorOf([&] { sealer.openTask(task); }), SealingError::mismatch("task id"));

  SealedTask stale = sealer.sealTask(sampleTask());
  // updatedAt is not part of the label, so the task still decrypts and the change surfaces as a
  // mismatch. The createdAt of a command below behaves the same way.
  stale.updatedAt = "2025-03-01T08:05:11Z";
  EXPECT_EQ(sealingErrorOf([&] { sealer.openTask(stale); }), SealingError::mismatch("updatedAt"));

  SealedCommand late = sealer.sealCommand(sampleCommand());
  late.createdAt = "2026-01-01T00:00:00Z";
  EXPECT_EQ(sealingErrorOf([&] { sealer.openCommand(late); }), SealingError::mismatch("createdAt"));
  const SealedCommand moved{.id = "cmd-9", .agentId = std::string(kAgent), .createdAt = sampleCommand().createdAt,
                            .sealed = content.sealJSON(sampleCommand(), SealingContext::command(kAgent, "cmd-9"))};
  EXPECT_EQ(sealingErrorOf([&] { sealer.openCommand(moved); }), SealingError::mismatch("command id"));

  SealedNotify recategorised = sealer.sealNotify(Notify::done("codex:t1", "Done", "ok"), kAgent);
  // The category is outside the label too. A notice reports both a changed category and a
  // different task id under the one name "notify".
  recategorised.category = Notify::Category::taskFailed;
  EXPECT_EQ(sealingErrorOf([&] { sealer.openNotify(recategorised); }), SealingError::mismatch("notify"));
  const SealedNotify otherTask{
      .taskId = "codex:t2", .agentId = std::string(kAgent), .category = Notify::Category::taskDone,
      .sealed = sealer.notify().sealJSON(Notify::done("codex:t1", "Done", "ok"), SealingContext::notify(kAgent, "codex:t2"))};
  EXPECT_EQ(sealingErrorOf([&] { sealer.openNotify(otherTask); }), SealingError::mismatch("notify"));

  const SealedAgent agent{.agentId = "agent-2", .online = true, .lastSeenAt = "t",
                          .sealed = content.sealJSON(sampleAgent("agent-1"), SealingContext::agent("agent-2"))};
  EXPECT_EQ(sealingErrorOf([&] { sealer.openAgent(agent); }), SealingError::mismatch("agentId"));

  // The label and the clear field both say agent-2, while the page inside says agent-1. Agreement
  // between the outer parts is not enough.
  const SealedMessages page{.taskId = "codex:t1", .agentId = "agent-2", .fetchedAt = "f",
                            .sealed = content.sealJSON(samplePage("agent-1"), SealingContext::messages("agent-2", "codex:t1"))};
  EXPECT_EQ(sealingErrorOf([&] { sealer.openMessages(page); }), SealingError::mismatch("messages id"));

  // A result's label is made from the command id alone, without an agent, so this comparison ties
  // the record to the command it answers.
  const SealedResult result{.commandId = "cmd-2", .finishedAt = "f",
                            .sealed = content.sealJSON(sampleResult(), SealingContext::result("cmd-2"))};
  EXPECT_EQ(sealingErrorOf([&] { sealer.openResult(result); }), SealingError::mismatch("commandId"));

  // sealProjects() accepts the mixed list without complaint. The check is made on opening, where
  // one project of another agent is enough to refuse the whole group.
  const SealedProjects projects =
      sealer.sealProjects({project("agent-1", "/a"), project("agent-2", "/b")}, "agent-1");
  EXPECT_EQ(sealingErrorOf([&] { sealer.openProjects(projects); }), SealingError::mismatch("project agentId"));
}

TEST_F(PairSealerTest, FieldsOutsideTheChecksAreNotCompared) {
  // Changed values of these clear fields neither fail nor reach the caller: the opened record
  // keeps its sealed values. With a payload present the clear error is ignored as well. Code that
  // needs the true request id or time must take it from the opened record.
  SealedResult result = sealer.sealResult(sampleResult());
  result.finishedAt = "2099-01-01T00:00:00Z";
  result.error = "ignored";
  EXPECT_EQ(sealer.openResult(result).finishedAt, sampleResult().finishedAt);
  EXPECT_FALSE(sealer.openResult(result).error);
  SealedMessages page = sealer.sealMessages(samplePage());
  page.fetchedAt = "2099-01-01T00:00:00Z";
  EXPECT_EQ(sealer.openMessages(page).fetchedAt, samplePage().fetchedAt);
  SealedNotify notice = sealer.sealNotify(Notify::approval("codex:t1", "req-1", "a", "b"), kAgent);
  notice.requestId = "req-2";
  EXPECT_EQ(sealer.openNotify(notice).requestId, "req-1");
}

TEST_F(PairSealerTest, OpenedRecordsAreValidated) {
  // Authentic bytes that break the record's own rules fail with its decoding error.
  TaskRecord bad = sampleTask();
  // Sealing does not validate the model name, so the bad record can be sealed normally. Its
  // payload decrypts, and the rule is applied when the record is decoded.
  bad.model = "not a model id!";
  const SealedTask sealed = sealer.sealTask(bad);
  EXPECT_THROW(sealer.openTask(sealed), DecodingError);
  // The bytes are valid JSON and the label is right, but an array is no command. Sealing the raw
  // bytes is the way to get a payload that the record encoder would not write.
  const SealedCommand notACommand{.id = "c", .agentId = "a", .createdAt = "t",
                                  .sealed = sealer.content().seal(asBytes("[]"), SealingContext::command("a", "c"))};
  EXPECT_THROW(sealer.openCommand(notACommand), DecodingError);
}

TEST_F(PairSealerTest, MalformedTextIsMalformed) {
  // A base64 text whose length is 1 modulo 4 cannot be decoded, as one character holds only 6
  // bits. The loop appends at most three characters to get there, for example from length 100 to
  // 101, or from 102 to 105.
  SealedTask task = sealer.sealTask(sampleTask());
  while (task.sealed.text.size() % 4 != 1) task.sealed.text += "A";
  EXPECT_EQ(sealingErrorOf([&] { sealer.openTask(task); }), SealingError::malformed());
}

// ---- snapshots ----

TEST_F(PairSealerTest, SnapshotGroupsProjectsByAgent) {
  // The projects of A are deliberately split by one of B. Sealing collects them into one group per
  // agent, and C gets an empty group, so a reader can tell an agent without projects from one that
  // was left out.
  const Project a1 = project("A", "/a1"), b1 = project("B", "/b1"), a2 = project("A", "/a2");
  const Snapshot snapshot{.agents = {sampleAgent("A"), sampleAgent("B"), sampleAgent("C")},
                          .projects = {a1, b1, a2},
                          .seq = 4,
                          .generatedAt = "g"};
  const SealedSnapshot sealed = sealer.sealSnapshot(snapshot);
  ASSERT_EQ(sealed.projects.size(), 3u);
  EXPECT_EQ(sealed.projects[0].agentId, "A");
  EXPECT_EQ(sealer.openProjects(sealed.projects[0]), (std::vector<Project>{a1, a2}));
  EXPECT_EQ(sealed.projects[1].agentId, "B");
  EXPECT_EQ(sealer.openProjects(sealed.projects[1]), (std::vector<Project>{b1}));
  EXPECT_EQ(sealed.projects[2].agentId, "C");
  EXPECT_TRUE(sealer.openProjects(sealed.projects[2]).empty());
  // Opening joins the groups in turn, so a1, b1, a2 comes back as a1, a2, b1. The order within an
  // agent is kept, the order across agents is not.
  EXPECT_EQ(sealer.openSnapshot(sealed).projects, (std::vector<Project>{a1, a2, b1}));
}

TEST_F(PairSealerTest, ProjectsOfUnknownAgentsKeepTheirGroup) {
  // Z is not among the agents but its project must not be lost. Groups come first in the order in
  // which their agents appear in the project list, followed by empty groups for agents without
  // projects; hence Z before A.
  const Snapshot snapshot{.agents = {sampleAgent("A")}, .projects = {project("Z", "/z")}, .seq = 1, .generatedAt = "g"};
  const SealedSnapshot sealed = sealer.sealSnapshot(snapshot);
  ASSERT_EQ(sealed.projects.size(), 2u);
  EXPECT_EQ(sealed.projects[0].agentId, "Z");
  EXPECT_EQ(sealed.projects[1].agentId, "A");
}

TEST_F(PairSealerTest, SnapshotRoundTrip) {
  // One agent owns the only project, so grouping cannot change the order and the opened snapshot
  // can be compared as a whole.
  Snapshot snapshot{.agents = {sampleAgent()},
                    .tasks = {sampleTask("codex:1"), sampleTask("codex:2")},
                    .projects = {project(std::string(kAgent), "/a")},
                    .recentResults = {sampleResult(false)},
                    .recentMessages = {samplePage()},
                    .seq = 99,
                    .generatedAt = "2025-03-01T08:05:09Z"};
  const SealedSnapshot sealed = sealer.sealSnapshot(snapshot);
  EXPECT_EQ(sealed.seq, 99);
  EXPECT_EQ(sealed.generatedAt, "2025-03-01T08:05:09Z");
  EXPECT_EQ(sealer.openSnapshot(sealed), snapshot);

  // Project groups come from agents and projects, so a snapshot with neither has no group at all,
  // not an empty one.
  const SealedSnapshot empty = sealer.sealSnapshot(Snapshot{.seq = 5, .generatedAt = "g"});
  EXPECT_TRUE(empty.agents.empty() && empty.tasks.empty() && empty.projects.empty() && empty.recentResults.empty() &&
              empty.recentMessages.empty());
  EXPECT_EQ(sealer.openSnapshot(empty), (Snapshot{.seq = 5, .generatedAt = "g"}));
}

TEST_F(PairSealerTest, OneBadMemberFailsTheWholeSnapshot) {
  Snapshot snapshot{.tasks = {sampleTask("codex:1"), sampleTask("codex:2"), sampleTask("codex:3")}, .seq = 1, .generatedAt = "g"};
  SealedSnapshot sealed = sealer.sealSnapshot(snapshot);
  // The bytes are authentic but belong to codex:1, and the label is built for codex:3. The error
  // leaves openSnapshot() as an exception, so the caller gets no partial snapshot from the two
  // good tasks.
  sealed.tasks[2].sealed = sealed.tasks[0].sealed;
  EXPECT_EQ(sealingErrorOf([&] { sealer.openSnapshot(sealed); }), SealingError::cannotOpen());
}

TEST_F(PairSealerTest, SnapshotTasksSealAsEachWouldAlone) {
  // With label-derived nonces a seal is a function of its text and label, so the list's seals
  // must be those of sealTask record by record: enough tasks to fill several runs, texts of
  // many lengths, and one task far larger than a run.
  const PairSealer reproducible(key, testing::deterministicNonce());
  Snapshot snapshot{.seq = 1, .generatedAt = "g"};
  for (int i = 0; i < 400; ++i) {
    TaskRecord task = sampleTask("codex:" + std::to_string(i));
    // Lengths run from 0 to below 900 and wrap around: task 128 has 896 characters and task 129
    // has 903 % 900 = 3. Neighbours also differ in letter, so a payload stored at the wrong index
    // would show.
    task.lastMessage = std::string(static_cast<std::size_t>(i * 7 % 900), static_cast<char>('a' + i % 26));
    snapshot.tasks.push_back(std::move(task));
  }
  snapshot.tasks[123].lastMessage = std::string(300 * 1024, 'z');
  const SealedSnapshot sealed = reproducible.sealSnapshot(snapshot);
  // Checked with ASSERT because the loop below indexes the sealed list by the positions of the
  // original one.
  ASSERT_EQ(sealed.tasks.size(), snapshot.tasks.size());
  for (std::size_t i = 0; i < snapshot.tasks.size(); ++i) {
    // The order matters as much as the content: each sealed task must stand at the index of its
    // record, however the work was divided.
    ASSERT_EQ(sealed.tasks[i], reproducible.sealTask(snapshot.tasks[i])) << i;
  }
  EXPECT_EQ(reproducible.openSnapshot(sealed), snapshot);
}

// ---- events ----

TEST_F(PairSealerTest, EventsOfEveryKindRoundTrip) {
  // One event for each member an event can carry. The page already has the agent id that is passed
  // to sealEvent(), so replacing it changes nothing and the events can be compared directly.
  const Event events[] = {
      Event::makeSnapshot(Snapshot{.tasks = {sampleTask()}, .seq = 3, .generatedAt = "g"}),
      Event::makeTaskUpdated(sampleTask()),
      Event::makeTaskRemoved("codex:t1"),
      Event::makeCommandResult(sampleResult()),
      Event::makeNotify(Notify::failed("codex:t1", "Failed", "exit 1")),
      Event::makeTaskMessages(samplePage()),
  };
  for (const auto& event : events) {
    const SealedEvent sealed = sealer.sealEvent(event, kAgent);
    EXPECT_EQ(sealed.kind, event.kind);
    // Confirms that the member belonging to the kind is filled. The kind alone would also match on
    // an event that carries nothing.
    EXPECT_TRUE(sealed.hasPayload());
    // Through the wire and back.
    const SealedEvent received = ProtocolJSON::decode<SealedEvent>(ProtocolJSON::encode(sealed));
    EXPECT_EQ(sealer.openEvent(received), event) << toRawValue(event.kind);
  }
}

// A removal has only the task id to convey, so nothing is encrypted and its JSON has no agent id
// either.
TEST_F(PairSealerTest, RemovedTaskTravelsInTheClear) {
  const SealedEvent sealed = sealer.sealEvent(Event::makeTaskRemoved("codex:t1"), kAgent);
  EXPECT_EQ(ProtocolJSON::encode(sealed), R"({"kind":"taskRemoved","taskId":"codex:t1"})");
}

TEST_F(PairSealerTest, PagesAndNoticesTakeTheGivenAgentId) {
  // The id passed in replaces the one in the page, in the clear field as well as in the sealed
  // record. If only the clear field changed, opening would fail with the "messages id" mismatch.
  const SealedEvent page = sealer.sealEvent(Event::makeTaskMessages(samplePage("someone-else")), kAgent);
  ASSERT_TRUE(page.taskMessages);
  EXPECT_EQ(page.taskMessages->agentId, kAgent);
  EXPECT_EQ(sealer.openEvent(page).taskMessages->agentId, kAgent);
  const SealedEvent notice = sealer.sealEvent(Event::makeNotify(Notify::done("codex:t1", "Done", "ok")), "agent-3");
  EXPECT_EQ(notice.notify->agentId, "agent-3");
}

TEST_F(PairSealerTest, EventWithoutItsMemberIsRefused) {
  // The kind decides which member is read. The task set here does not stand in for the missing
  // notice, and the event is refused before it is sealed.
  const Event broken{.kind = Event::Kind::notify, .task = sampleTask()};
  EXPECT_THROW(sealer.sealEvent(broken, kAgent), EncodingError);
  // The same gap on the receiving side counts as bad input, so it gives a DecodingError.
  const SealedEvent sealedBroken{.kind = Event::Kind::taskUpdated};
  EXPECT_THROW(sealer.openEvent(sealedBroken), DecodingError);
}

TEST_F(PairSealerTest, DeterministicNoncesGiveReproducibleOutput) {
  // Two separate sealers with the same key and nonce source must agree, which shows that the
  // output does not depend on hidden state in one of them.
  const PairSealer a(key, testing::deterministicNonce());
  const PairSealer b(key, testing::deterministicNonce());
  const Event event = Event::makeTaskUpdated(sampleTask());
  EXPECT_EQ(a.sealEvent(event, kAgent), b.sealEvent(event, kAgent));
  // With the default nonce source, sealing the same event twice gives different texts. Equal
  // sealed text is therefore no test for equal records.
  EXPECT_NE(sealer.sealEvent(event, kAgent), sealer.sealEvent(event, kAgent));
}

}  // namespace
}  // namespace mobrel::protocol
