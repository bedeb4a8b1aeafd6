/*
 * Exercises the record of tasks and projects a user has hidden from a list, and the rules that
 * bring them back. Dismissing stores an entry with what was known at that moment: an update time
 * and message fingerprint for a task, or a cutoff and such activities by task id for a project.
 * hidesTask() looks only at whether an entry matches; it is reconcile() that compares fresh tasks
 * with the stored state and drops entries that new activity has overtaken. Timestamps are compared
 * as text throughout, so the outcomes here depend on character order.
 */
#include "MobrelProtocol/list_dismissals.hpp"

#include "MobrelProtocol/protocol_json.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace mobrel::protocol {
namespace MOBREL_UNITY_ID {

// The FNV-1a 64 offset basis. Hashing starts from it and changes it byte by byte, so a message
// without bytes keeps it as its fingerprint.
constexpr std::uint64_t kEmptyFingerprint = 14695981039346656037ULL;

// The default for lastMessage is absent, which differs from an empty string in the record but not
// in the fingerprint. The defaulted agent id matches the "agent-1" used in the project dismissals.
TaskRecord task(std::string id, std::string projectPath, std::string startedAt, std::string updatedAt,
                std::optional<std::string> lastMessage = std::nullopt, std::string agentId = "agent-1") {
  return TaskRecord{
      .id = std::move(id),
      .agentId = std::move(agentId),
      .source = TaskSource::codex,
      .title = "Title",
      .projectPath = std::move(projectPath),
      .projectName = "app",
      .status = TaskStatus::idle,
      .lastMessage = std::move(lastMessage),
      .origin = TaskOrigin::desktop,
      .controllable = true,
      .startedAt = std::move(startedAt),
      .updatedAt = std::move(updatedAt),
  };
}

// Sets a flag with three states: absent and false both count as inside the project, and only true
// takes the task out of it.
TaskRecord withOutside(TaskRecord t, std::optional<bool> outside) {
  t.outsideProject = outside;
  return t;
}

TEST(ListDismissalsTest, Fingerprint) {
  EXPECT_EQ(ListDismissals::messageFingerprint(""), kEmptyFingerprint);
  EXPECT_EQ(ListDismissals::messageFingerprint("a"), 0xaf63dc4c8601ec8cULL);  // FNV-1a 64 test vector
  EXPECT_EQ(ListDismissals::messageFingerprint("foobar"), 0x85944171f73967e8ULL);
  EXPECT_EQ(ListDismissals::Activity::of(task("codex:1", "/p", "s", "u")).message, kEmptyFingerprint);
  EXPECT_EQ(ListDismissals::Activity::of(task("codex:1", "/p", "s", "u", "")).message, kEmptyFingerprint);
}

TEST(ListDismissalsTest, SessionEntryFallsOnlyForNewActivity) {
  const TaskRecord hidden = task("codex:1", "/p", "2025-01-01T00:00:00Z", "2025-01-02T00:00:00Z", "hello");
  struct Case {
    std::string name;
    TaskRecord applied;
    bool reappears;
  };
  // A session entry falls when the update time is greater, or when it is equal and the message
  // differs. An earlier time keeps the entry even with another message, so a stale record cannot
  // bring a task back. In the fractional case "00:00:00.5Z" is compared with "00:00:00Z": at the
  // first difference '.' sorts before 'Z', so the record counts as earlier although its clock time
  // is later.
  const std::vector<Case> cases = {
      {"later update", task("codex:1", "/p", "2025-01-01T00:00:00Z", "2025-01-02T00:00:01Z", "hello"), true},
      {"same update and message", hidden, false},
      {"same update, other message", task("codex:1", "/p", "2025-01-01T00:00:00Z", "2025-01-02T00:00:00Z", "bye"), true},
      {"earlier update, other message", task("codex:1", "/p", "2025-01-01T00:00:00Z", "2025-01-01T23:59:59Z", "bye"), false},
      {"next day sorts after", task("codex:1", "/p", "2025-01-01T00:00:00Z", "2025-01-03T00:00:00Z", "hello"), true},
      {"fractional seconds sort as text", task("codex:1", "/p", "2025-01-01T00:00:00Z", "2025-01-02T00:00:00.5Z", "hello"), false},
      {"other agent", task("codex:1", "/p", "2025-01-01T00:00:00Z", "2025-02-01T00:00:00Z", "x", "agent-2"), false},
      {"other task", task("codex:2", "/p", "2025-01-01T00:00:00Z", "2025-02-01T00:00:00Z", "x"), false},
  };
  for (const auto& c : cases) {
    ListDismissals d;
    d.dismissTask(hidden);
    EXPECT_TRUE(d.hidesTask(hidden)) << c.name;
    // The return value reports whether an entry was dropped, so it has to agree with the emptied
    // list and with the task showing again.
    EXPECT_EQ(d.reconcile({&c.applied, 1}), c.reappears) << c.name;
    EXPECT_EQ(d.sessions.empty(), c.reappears) << c.name;
    EXPECT_EQ(d.hidesTask(hidden), !c.reappears) << c.name;
  }
}

TEST(ListDismissalsTest, AbsentAndEmptyLastMessageAreTheSameActivity) {
  ListDismissals d;
  d.dismissTask(task("codex:1", "/p", "s", "2025-01-02T00:00:00Z"));
  // The stored activity came from an absent message and this one is empty. Both have the same
  // fingerprint and the times are equal, so nothing counts as new.
  const TaskRecord now = task("codex:1", "/p", "s", "2025-01-02T00:00:00Z", "");
  EXPECT_FALSE(d.reconcile({&now, 1}));
  EXPECT_TRUE(d.hidesTask(now));
}

TEST(ListDismissalsTest, SessionEntryHidesWhateverTheProject) {
  ListDismissals d;
  // A session entry matches on agent id and task id alone. The outside flag and a changed project
  // path make no difference, while the same task id under another agent stays visible.
  const TaskRecord outside = withOutside(task("codex:1", "/elsewhere", "s", "u"), true);
  d.dismissTask(outside);
  EXPECT_TRUE(d.hidesTask(outside));
  EXPECT_TRUE(d.hidesTask(task("codex:1", "/another", "s", "u")));
  EXPECT_FALSE(d.hidesTask(task("codex:1", "/another", "s", "u", std::nullopt, "agent-2")));
}

TEST(ListDismissalsTest, ProjectEntryHides) {
  ListDismissals d;
  d.dismissProject("agent-1", "/Users/me/app", {}, "2025-01-01T00:00:00Z");
  struct Case {
    std::string name;
    TaskRecord t;
    bool hidden;
  };
  // A project entry needs the same agent, an equal path and a task not flagged as outside. Paths
  // are not normalised, so "/Users/me/app/" is a different project from "/Users/me/app".
  const std::vector<Case> cases = {
      {"in project", task("codex:1", "/Users/me/app", "s", "u"), true},
      {"outside false counts as inside", withOutside(task("codex:1", "/Users/me/app", "s", "u"), false), true},
      {"outside project", withOutside(task("codex:1", "/Users/me/app", "s", "u"), true), false},
      {"other agent", task("codex:1", "/Users/me/app", "s", "u", std::nullopt, "agent-2"), false},
      {"trailing slash", task("codex:1", "/Users/me/app/", "s", "u"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(d.hidesTask(c.t), c.hidden) << c.name;
  EXPECT_TRUE(d.hasProject("agent-1", "/Users/me/app"));
  EXPECT_FALSE(d.hasProject("agent-1", "/Users/me/app/"));
}

TEST(ListDismissalsTest, TextEqualityIsCanonicalEquivalence) {
  ListDismissals d;
  d.dismissProject("agent-1", "/Users/me/caf\xC3\xA9", {}, "");  // precomposed é
  // The same visible path in other bytes: U+0065 followed by U+0301 instead of the single U+00E9.
  // A bytewise comparison would miss the entry and leave the project in the list when two sources
  // spell its path differently.
  const TaskRecord decomposed = task("codex:1", "/Users/me/cafe\xCC\x81", "s", "u");
  EXPECT_TRUE(d.hasProject("agent-1", "/Users/me/cafe\xCC\x81"));
  EXPECT_TRUE(d.hidesTask(decomposed));
  // Dismissing again under the other spelling replaces the entry.
  d.dismissProject("agent-1", "/Users/me/cafe\xCC\x81", {}, "");
  EXPECT_EQ(d.projects.size(), 1u);

  ListDismissals::Session a{.agentId = "agent-1", .taskId = "codex:\xC3\xA9", .activity = {.updatedAt = "t", .message = 1}};
  ListDismissals::Session b{.agentId = "agent-1", .taskId = "codex:e\xCC\x81", .activity = {.updatedAt = "t", .message = 1}};
  EXPECT_EQ(a, b);
  ListDismissals x{.sessions = {a}};
  ListDismissals y{.sessions = {b}};
  EXPECT_EQ(x, y);
  // Values that compare equal must hash equally, or a hash container could hold both. The hash
  // therefore has to treat the two spellings alike, just as operator== does.
  EXPECT_EQ(x.hashValue(), y.hashValue());
}

TEST(ListDismissalsTest, DismissProjectRecordsActivitiesAndCutoff) {
  // Three of these records belong to the project, two of them with the same id. The other three
  // are excluded for being flagged outside, for another path and for another agent; their late
  // dates would raise the cutoff if they were counted.
  const std::vector<TaskRecord> tasks = {
      task("codex:1", "/p", "2025-01-01T00:00:00Z", "2025-01-05T00:00:00Z", "one"),
      task("codex:2", "/p", "2025-01-01T00:00:00Z", "2025-01-03T00:00:00Z"),
      task("codex:1", "/p", "2025-01-01T00:00:00Z", "2025-01-04T00:00:00Z", "later in the list"),
      withOutside(task("codex:3", "/p", "2025-01-01T00:00:00Z", "2025-02-01T00:00:00Z"), true),
      task("codex:4", "/q", "2025-01-01T00:00:00Z", "2025-03-01T00:00:00Z"),
      task("codex:5", "/p", "2025-01-01T00:00:00Z", "2025-03-01T00:00:00Z", std::nullopt, "agent-2"),
  };
  struct Case {
    std::string lastUsed;
    std::string cutoff;
  };
  // The cutoff is the greatest of lastUsed and the update times of the project's tasks. With
  // lastUsed on January 2 the tasks win with January 5; with January 9 lastUsed wins; an empty
  // lastUsed sorts before any date and leaves January 5.
  for (const Case& c : std::vector<Case>{{"2025-01-02T00:00:00Z", "2025-01-05T00:00:00Z"},
                                         {"2025-01-09T00:00:00Z", "2025-01-09T00:00:00Z"},
                                         {"", "2025-01-05T00:00:00Z"}}) {
    ListDismissals d;
    d.dismissProject("agent-1", "/p", tasks, c.lastUsed);
    ASSERT_EQ(d.projects.size(), 1u);
    const auto& e = d.projects[0];
    EXPECT_EQ(e.cutoff, c.cutoff) << c.lastUsed;
    ASSERT_EQ(e.activities.size(), 2u);
    // The stored activity of codex:1 is from January 4 although the cutoff is January 5. The
    // cutoff still counts the first record with that id, whose activity the second one has
    // replaced.
    EXPECT_EQ(e.activities.at("codex:1").updatedAt, "2025-01-04T00:00:00Z");  // the later task with the id wins
    EXPECT_EQ(e.activities.at("codex:1").message, ListDismissals::messageFingerprint("later in the list"));
    EXPECT_EQ(e.activities.at("codex:2").message, kEmptyFingerprint);
  }
}

TEST(ListDismissalsTest, ProjectEntryWithoutTasks) {
  ListDismissals d;
  d.dismissProject("agent-1", "/p", {}, "2025-01-09T00:00:00Z");
  EXPECT_TRUE(d.projects[0].activities.empty());
  EXPECT_EQ(d.projects[0].cutoff, "2025-01-09T00:00:00Z");

  ListDismissals empty;
  // With no tasks and no last use the cutoff is empty text, and any start time sorts at or after
  // it. The entry hides the project's tasks until the first reconcile that sees one, even one
  // started in 2020.
  empty.dismissProject("agent-1", "/p", {}, "");
  EXPECT_EQ(empty.projects[0].cutoff, "");
  const TaskRecord first = task("codex:1", "/p", "2020-01-01T00:00:00Z", "2020-01-01T00:00:00Z");
  EXPECT_TRUE(empty.hidesTask(first));
  EXPECT_TRUE(empty.reconcile({&first, 1}));
  EXPECT_FALSE(empty.hidesTask(first));
}

TEST(ListDismissalsTest, ReconcileProjectEntry) {
  // The cutoff becomes January 5, the update time of this task, because the lastUsed of January 2
  // passed below is smaller.
  const std::vector<TaskRecord> atRemoval = {task("codex:1", "/p", "2025-01-01T00:00:00Z", "2025-01-05T00:00:00Z", "one")};
  struct Case {
    std::string name;
    TaskRecord applied;
    bool reappears;
  };
  // A task recorded at removal is judged by its activity, like a session entry. A task the entry
  // does not know is judged by its start time against the cutoff, and an equal time already counts
  // as new. Its update time plays no part: started January 4 and updated February 1, it leaves the
  // entry in place, since it existed before the removal. Tasks that the entry would not hide
  // cannot drop it either.
  const std::vector<Case> cases = {
      {"known task unchanged", atRemoval[0], false},
      {"known task updated", task("codex:1", "/p", "2025-01-01T00:00:00Z", "2025-01-05T00:00:01Z", "one"), true},
      {"known task new message", task("codex:1", "/p", "2025-01-01T00:00:00Z", "2025-01-05T00:00:00Z", "two"), true},
      {"new task started before cutoff, updated after",
       task("codex:2", "/p", "2025-01-04T00:00:00Z", "2025-02-01T00:00:00Z"), false},
      {"new task started at cutoff", task("codex:2", "/p", "2025-01-05T00:00:00Z", "2025-01-05T00:00:00Z"), true},
      {"new task started after cutoff", task("codex:2", "/p", "2025-01-06T00:00:00Z", "2025-01-06T00:00:00Z"), true},
      {"new task outside project", withOutside(task("codex:2", "/p", "2025-01-06T00:00:00Z", "2025-01-06T00:00:00Z"), true), false},
      {"new task of another agent", task("codex:2", "/p", "2025-01-06T00:00:00Z", "2025-01-06T00:00:00Z", std::nullopt, "agent-2"), false},
      {"new task in another project", task("codex:2", "/q", "2025-01-06T00:00:00Z", "2025-01-06T00:00:00Z"), false},
  };
  for (const auto& c : cases) {
    ListDismissals d;
    d.dismissProject("agent-1", "/p", atRemoval, "2025-01-02T00:00:00Z");
    // A reconcile that reports no change must leave the whole value alone. In particular, an
    // unknown task that stays hidden is not added to the entry's activities.
    const ListDismissals before = d;
    EXPECT_EQ(d.reconcile({&c.applied, 1}), c.reappears) << c.name;
    EXPECT_EQ(d.projects.empty(), c.reappears) << c.name;
    if (!c.reappears) {
      EXPECT_EQ(d, before) << c.name;
    }
  }
}

TEST(ListDismissalsTest, ReconcileKeepsOrderAndReportsChange) {
  ListDismissals d;
  EXPECT_FALSE(d.reconcile({}));
  const TaskRecord t = task("codex:1", "/p", "s", "u");
  EXPECT_FALSE(d.reconcile({&t, 1}));

  d.dismissTask(task("codex:1", "/p", "s", "2025-01-01T00:00:00Z"));
  d.dismissTask(task("codex:2", "/p", "s", "2025-01-01T00:00:00Z"));
  d.dismissTask(task("codex:3", "/p", "s", "2025-01-01T00:00:00Z"));
  const ListDismissals before = d;
  // An empty list says nothing about the dismissed tasks. Their absence is not a reason to drop
  // entries, so a partial update may be passed in safely without listing the rest.
  EXPECT_FALSE(d.reconcile({}));
  EXPECT_EQ(d, before);
  const TaskRecord newer = task("codex:2", "/p", "s", "2025-01-02T00:00:00Z");
  // Only the middle entry has newer activity. Its removal leaves codex:1 and codex:3 in their old
  // order.
  EXPECT_TRUE(d.reconcile({&newer, 1}));
  ASSERT_EQ(d.sessions.size(), 2u);
  EXPECT_EQ(d.sessions[0].taskId, "codex:1");
  EXPECT_EQ(d.sessions[1].taskId, "codex:3");
}

TEST(ListDismissalsTest, DismissingAgainReplacesAtTheEnd) {
  ListDismissals d;
  d.dismissProject("agent-1", "/p", {}, "a");
  d.dismissProject("agent-1", "/q", {}, "b");
  // The entry for /p is removed from the front and added at the end with its new cutoff, so there
  // is at most one entry per agent and path, and the order follows the latest dismissal. Tasks
  // below behave in the same way.
  d.dismissProject("agent-1", "/p", {}, "c");
  ASSERT_EQ(d.projects.size(), 2u);
  EXPECT_EQ(d.projects[0].path, "/q");
  EXPECT_EQ(d.projects[1].path, "/p");
  EXPECT_EQ(d.projects[1].cutoff, "c");

  d.dismissTask(task("codex:1", "/p", "s", "1"));
  d.dismissTask(task("codex:2", "/p", "s", "1"));
  d.dismissTask(task("codex:1", "/p", "s", "2"));
  ASSERT_EQ(d.sessions.size(), 2u);
  EXPECT_EQ(d.sessions[1].taskId, "codex:1");
  EXPECT_EQ(d.sessions[1].activity.updatedAt, "2");
}

TEST(ListDismissalsTest, MergeAndSubtract) {
  ListDismissals mine;
  mine.dismissTask(task("codex:1", "/p", "s", "1"));
  mine.dismissTask(task("codex:2", "/p", "s", "1"));
  mine.dismissProject("agent-1", "/p", {}, "a");
  ListDismissals theirs;
  theirs.dismissTask(task("codex:1", "/p", "s", "9"));
  theirs.dismissProject("agent-1", "/q", {}, "b");

  ListDismissals merged = mine;
  // Merging works like dismissing the other side's entries one after another. codex:1 is in both,
  // so the incoming entry with time "9" replaces the own one and moves behind codex:2. The
  // projects differ in path, so both stay.
  merged.merge(theirs);
  ASSERT_EQ(merged.sessions.size(), 2u);
  EXPECT_EQ(merged.sessions[0].taskId, "codex:2");
  EXPECT_EQ(merged.sessions[1].activity.updatedAt, "9");
  ASSERT_EQ(merged.projects.size(), 2u);

  ListDismissals self = mine;
  // Source and target are the same object here, so the merge must not read from lists it is
  // changing. The entries have to survive without loss or duplicates.
  self.merge(self);
  EXPECT_EQ(self.sessions.size(), 2u);

  // Subtracting takes out entries that are equal in every field. codex:1 now has the content of
  // the other side and goes, while codex:2 and /p came from this side and stay.
  merged.subtract(theirs);
  ASSERT_EQ(merged.sessions.size(), 1u);
  EXPECT_EQ(merged.sessions[0].taskId, "codex:2");
  ASSERT_EQ(merged.projects.size(), 1u);
  EXPECT_EQ(merged.projects[0].path, "/p");

  // An entry with the same identity but other fields is not subtracted.
  ListDismissals other;
  other.dismissProject("agent-1", "/p", {}, "changed");
  merged.subtract(other);
  EXPECT_EQ(merged.projects.size(), 1u);
  ListDismissals selfSubtract = mine;
  // Another case with one object in both roles: the result must be empty, even though the list
  // being removed shrinks during the work.
  selfSubtract.subtract(selfSubtract);
  EXPECT_EQ(selfSubtract, ListDismissals{});
}

TEST(ListDismissalsTest, JSONRoundTripKeepsFullUnsignedFingerprints) {
  ListDismissals d;
  d.dismissTask(task("codex:1", "/p", "s", "2025-01-01T00:00:00Z"));
  // codex:b is passed first and written second, because activities appear in key order. The cutoff
  // in the text is "2", the greatest of "0", "1" and "2".
  d.dismissProject("agent-1", "/Users/me/app", std::vector<TaskRecord>{task("codex:b", "/Users/me/app", "s", "2", "x"),
                                                                        task("codex:a", "/Users/me/app", "s", "1")},
                   "0");
  const std::string text = ProtocolJSON::encode(d);
  // The fingerprint of an empty message is above 9223372036854775807, the largest signed 64-bit
  // value, and a double could not hold its digits exactly. The full number in the text shows that
  // it is written as an unsigned integer.
  EXPECT_EQ(text,
            R"({"projects":[{"activities":{"codex:a":{"message":14695981039346656037,"updatedAt":"1"},)"
            R"("codex:b":{"message":)" + std::to_string(ListDismissals::messageFingerprint("x")) +
                R"(,"updatedAt":"2"}},"agentId":"agent-1","cutoff":"2","path":"/Users/me/app"}],)"
                R"("sessions":[{"activity":{"message":14695981039346656037,"updatedAt":"2025-01-01T00:00:00Z"},)"
                R"("agentId":"agent-1","taskId":"codex:1"}]})");
  const auto back = ProtocolJSON::decode<ListDismissals>(text);
  EXPECT_EQ(back, d);
  EXPECT_EQ(back.sessions[0].activity.message, kEmptyFingerprint);
  EXPECT_EQ(ProtocolJSON::encode(back), text);
  EXPECT_EQ(ProtocolJSON::decode<ListDismissals>(R"({"sessions":[],"projects":[],"extra":true})"), ListDismissals{});
}

TEST(ListDismissalsTest, DecodingFailures) {
  struct Case {
    std::string text;
    std::string path;
    std::string description;
  };
  // The fragment stops just before the fingerprint. A case supplies the value and the two braces
  // that close the activity and the session.
  const std::string session = R"({"agentId":"a","taskId":"t","activity":{"updatedAt":"u","message":)";
  // The path names the place of the error with dots for members and map keys, and brackets for
  // list positions. -1 is still an integer, so it fails on range. 18446744073709551616 is one past
  // the unsigned maximum and is reported like 1.0, as a number that is no integer. 1.0 is refused
  // although its value is whole.
  const std::vector<Case> cases = {
      {R"({"sessions":[]})", "projects", "missing member \"projects\""},
      {R"({"projects":[]})", "sessions", "missing member \"sessions\""},
      {R"({"sessions":[)" + session + R"(-1}}],"projects":[]})", "sessions[0].activity.message",
       "number does not fit a 64-bit unsigned integer"},
      {R"({"sessions":[)" + session + R"(18446744073709551616}}],"projects":[]})", "sessions[0].activity.message",
       "expected an unsigned integer but found a number"},
      {R"({"sessions":[)" + session + R"(1.0}}],"projects":[]})", "sessions[0].activity.message",
       "expected an unsigned integer but found a number"},
      {R"({"sessions":[)" + session + R"("1"}}],"projects":[]})", "sessions[0].activity.message",
       "expected an unsigned integer but found a string"},
      {R"({"sessions":[],"projects":[{"agentId":"a","path":"/p","activities":[],"cutoff":""}]})", "projects[0].activities",
       "expected an object but found an array"},
      {R"({"sessions":[],"projects":[{"agentId":"a","path":"/p","activities":{"t":{"updatedAt":"u"}},"cutoff":""}]})",
       "projects[0].activities.t.message", "missing member \"message\""},
      {R"({"sessions":[],"projects":[{"agentId":"a","path":"/p","activities":{}}]})", "projects[0].cutoff",
       "missing member \"cutoff\""},
  };
  for (const auto& c : cases) {
    try {
      ProtocolJSON::decode<ListDismissals>(c.text);
      ADD_FAILURE() << "decoded " << c.text;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.path(), c.path) << c.text;
      EXPECT_EQ(e.description(), c.description) << c.text;
    }
  }
  // The largest 64-bit unsigned value is the upper edge that must still decode, one below the case
  // refused above.
  const auto max = ProtocolJSON::decode<ListDismissals>(
      R"({"sessions":[)" + session + R"(18446744073709551615}}],"projects":[]})");
  EXPECT_EQ(max.sessions[0].activity.message, 18446744073709551615ULL);
}

}  // namespace
}  // namespace mobrel::protocol
