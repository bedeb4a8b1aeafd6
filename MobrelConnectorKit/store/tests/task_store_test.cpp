/*
 * Drives a TaskStore through its public calls and checks four outputs against each other: the
 * events a call returns, the events a subscriber's stream receives, the records and snapshots the
 * store then holds, and the JSON files it writes. Small builders make records, projects and
 * artifacts; StoreFixture supplies a temporary folder, a registry, a hand-moved clock and an
 * io_context that is run only from inside its helpers. A test feeds records in, moves the clock,
 * and reads the result back. Rebuilding the store over the same files plays the part of a restart,
 * so only what reached the disk may survive it. Delayed saves need care with order: the store's
 * timer must already be asleep when the clock moves, which the fixture's advance() ensures.
 */
#include "MobrelConnectorKit/store/task_store.hpp"

#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "platform/atomic_file.hpp"
#include "testing/run_co.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>
#include <atomic>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace protocol;
using mobrel::testing::kTestTimeout;
using mobrel::testing::runCo;

// Owns a fresh folder under /tmp and deletes it with everything inside when the test's fixture
// goes away, so tests neither see each other's files nor leave any behind.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters in place, so this has to be a
    // writable array and not a pointer to a string literal.
    char pattern[] = "/tmp/mobrel-store-XXXXXX";
    // The path is resolved through symbolic links once, here. On macOS /tmp is itself a link, and
    // paths built from this one are compared as text later, so a half-resolved form could make two
    // names of the same folder look different.
    path_ = fs::canonical(::mkdtemp(pattern));
  }
  ~TempDir() {
    // The error_code overload keeps remove_all from reporting failure by a throw; an exception
    // leaving a destructor would end the whole test process.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A missing file reads as an empty string, so a check that some text is absent also passes when
// nothing was written. Tests that look for absence therefore pair it with a check that some other
// text is present.
std::string readText(const fs::path& path) { return platform::readFileIfExists(path).value_or(""); }

// Creates the parent first, because a test may place a file before the store has ever made its
// state folder. The ofstream is a temporary, so it is flushed and closed at the end of its
// statement and a store built on the next line reads the full text.
void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Returns only the permission bits: a regular file whose st_mode is 0100600 gives 0600. A failed
// stat gives 0, which differs from each mode the tests expect, so a missing file fails the check
// instead of passing it.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

// The probe reports the connector as available without looking at the machine, so in these tests
// whether a connector counts depends on the registry's switches alone and not on what is
// installed.
ConnectorDescriptor descriptor(ConnectorKind kind) {
  return ConnectorDescriptor{.kind = kind,
                             .displayName = std::string(toRawValue(kind)),
                             .defaultEnabled = true,
                             .reportsWhenUnavailable = true,
                             .probe = [] { return ConnectorProbe{.available = true}; }};
}

// Builds a record whose source comes from its id, so the two agree unless a test changes one on
// purpose. The id must begin with a known source name and a colon, since the parsed source is
// dereferenced unchecked. No message, request or diagnosis is set, and startedAt stays at the
// first of January whatever updatedAt says, which the tests on removed projects rely on.
TaskRecord record(std::string id, TaskStatus status = TaskStatus::running, std::string project = "/work/app",
                  std::string updatedAt = "2026-01-01T00:00:00Z") {
  TaskRecord r{};
  r.id = id;
  const auto colon = id.find(':');
  r.source = *fromRawValue<TaskSource>(id.substr(0, colon));
  if (r.source == TaskSource::acp) {
    const auto second = id.find(':', colon + 1);
    // Takes what lies between the first two colons. For "acp:a1:s" the colons stand at 3 and 6, so
    // this is substr(4, 2), which gives "a1".
    r.connectorId = id.substr(colon + 1, second - colon - 1);
  }
  r.title = "title of " + id;
  r.projectPath = std::move(project);
  r.projectName = "app";
  r.status = status;
  r.origin = TaskOrigin::desktop;
  r.controllable = true;
  r.startedAt = "2026-01-01T00:00:00Z";
  r.updatedAt = std::move(updatedAt);
  return r;
}

// The agent id "x" is deliberately not the fixture's "agent-1": a test that reads "agent-1" back
// has proved that the store stamped its own id. The name is the last path component, so "/work/p5"
// is called "p5".
Project project(std::string path, std::string lastUsedAt = "2026-01-01T00:00:00Z") {
  return Project{.agentId = "x", .path = path, .name = path.substr(path.rfind('/') + 1), .lastUsedAt = lastUsedAt,
                 .pinned = false, .autoApprove = std::nullopt};
}

// Leaves expiresAt unset, so an artifact made here stays until it is removed or displaced; tests
// of expiry set the time themselves.
Artifact artifact(std::string id, ArtifactKind kind = ArtifactKind::file, std::string createdAt = "2026-01-01T00:00:00Z") {
  Artifact a{};
  a.id = id;
  a.kind = kind;
  a.title = "artifact " + id;
  a.createdAt = createdAt;
  return a;
}

// Reduces events to the names of their kinds in the order they came, so one comparison checks
// which events were made, how many, and their sequence.
std::vector<std::string> kinds(const TaskStore::Events& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(toRawValue(e.kind));
  return out;
}

// Drains what the subscriber got so far.
std::vector<Event> drain(TaskEventStream& stream) {
  // Uses tryNext(), which does not wait, so an empty result means nothing had been delivered by
  // now. Reading also empties the stream: a second drain shows only what arrived in between.
  std::vector<Event> out;
  while (auto e = stream.tryNext()) out.push_back(std::move(*e));
  return out;
}

// Shared setting for the store tests. The store gets its executor from `io`, and no thread runs
// that context in the background; its coroutines move forward only while runUntil(), settle(),
// advance() or a direct runCo() is running. Plain calls on the store return before any delayed
// work has happened.
struct StoreFixture : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Has to be declared before `state` and `home`: members are initialised in declaration order,
  // and both of those defaults call dir.path().
  TempDir dir;
  fs::path state = dir.path() / "state";
  std::string home = (dir.path() / "home").string();
  std::shared_ptr<ConnectorRegistry> registry;
  std::shared_ptr<WorktreeResolver> worktrees;
  std::shared_ptr<TaskStore> store;

  // Sets up three built-in connectors and two ACP agents, then a store that knows them. The
  // registry lives outside the store, so switches a test flips there are still flipped after
  // makeStore() builds a new store.
  void SetUp() override {
    registry = std::make_shared<ConnectorRegistry>(
        std::vector<ConnectorDescriptor>{descriptor(ConnectorKind::codex), descriptor(ConnectorKind::claude),
                                         descriptor(ConnectorKind::pi)});
    // The second id begins with the whole of the first. A store that picked an agent's tasks by
    // the bare prefix "acp:a1" would also take those of "acp:a10", and the test that switches a1
    // off would notice.
    registry->setAcpEntries({ConnectorRegistry::AcpEntry{.id = "a1", .displayName = "Gemini"},
                             ConnectorRegistry::AcpEntry{.id = "a10", .displayName = "Other"}});
    worktrees = std::make_shared<WorktreeResolver>(std::nullopt, [this] { return clock->now(); });
    makeStore();
  }
  // Lets go of the store while the io_context, the clock and the registry it was given are all
  // still alive.
  void TearDown() override { store.reset(); }

  // Returns a new set of options each time, so a test can change one entry and hand the result to
  // makeStore() without affecting later stores. The state folder does not exist yet at this point;
  // the store has to create it on its first write. The removed-projects file has no option of its
  // own here, yet tests find it in the same folder.
  TaskStore::Options options() {
    return TaskStore::Options{
        .identity = AgentIdentity("agent-1", "Mac", "1.0"),
        .host = HostIdentity::current(),
        .connectors = registry,
        .artifactsURL = state / "artifacts.json",
        .phoneTasksURL = state / "phone-tasks.json",
        .autoApproveURL = state / "auto-approve.json",
        .hiddenTasksURL = state / "hidden-tasks.json",
        .outsideProjects = OutsideProjectRule{.homeDirectory = home},
        .worktrees = worktrees,
        .clock = clock,
        .executor = io.get_executor(),
    };
  }
  void makeStore() { makeStore(options()); }
  // Stands in for a restart. The old store is released before the new one is created, so the new
  // one starts from the files as they are and not from a neighbour that is still running. Anything
  // still waiting for a delayed save has to be flushed or written first if a test wants it to
  // survive.
  void makeStore(TaskStore::Options o) {
    store.reset();
    store = TaskStore::create(std::move(o));
  }

  // Runs the io_context until `done` holds (bounded).
  void runUntil(const std::function<bool()>& done) {
    // Polls in real time, not on the ManualClock, so waiting here does not bring any of the
    // store's timers closer. Each one-millisecond wait gives the io_context a chance to run the
    // store's coroutines.
    runCo(io, [&]() -> Awaitable<void> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      const auto deadline = std::chrono::steady_clock::now() + kTestTimeout;
      while (!done() && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(1ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
    });
    // Asks the condition once more, so `done` must be harmless to repeat. A failed assertion
    // leaves only this helper; the calling test carries on with its next line.
    ASSERT_TRUE(done());
  }
  // Lets work that is already due run. Each post goes to the back of the queue, so handlers that
  // are ready, and those they queue in turn, get up to twenty rounds. It waits neither for real
  // time nor for another thread, which is why tests that expect a file to appear use runUntil()
  // after it.
  void settle() {
    runCo(io, [&]() -> Awaitable<void> {
      for (int i = 0; i < 20; ++i) co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    });
  }
  // Puts a plain file where the state folder goes, so that every archive write fails (modes
  // do not stop root); repairState() puts the folder back as it was.
  void breakState() {
    // The folder may not exist yet when nothing has been written; then nothing is set aside, and
    // repairState() leaves the place empty for the store to create it.
    if (fs::exists(state)) fs::rename(state, dir.path() / "state.away");
    std::ofstream(state) << "not a folder";
  }
  void repairState() {
    // The plain file has to go first, because a folder cannot be renamed onto a file.
    fs::remove(state);
    if (fs::exists(dir.path() / "state.away")) fs::rename(dir.path() / "state.away", state);
  }
  // Moves the manual clock and lets whatever it woke run. It first waits until the given number of
  // sleepers are on the clock: a timer that started only after the jump would count its delay from
  // the new time and stay asleep. The number is also a check in itself, since a save that was
  // never scheduled leaves the wait without its sleeper.
  void advance(Clock::Duration by, std::size_t sleepers) {
    runCo(io, [&]() -> Awaitable<void> {
      co_await clock->waitForSleepers(sleepers);
      clock->advance(by);
    });
    settle();
  }
};

// ---------------------------------------------------------------- event stream

TEST_F(StoreFixture, StreamKeepsTheNewest256InOrder) {
  // Nobody reads while 300 events are published, so the queue overflows. It keeps the latest 256,
  // and 300 - 256 = 44 are dropped from the old end: ids 0 to 43 are gone and 44 is the first one
  // left.
  auto stream = store->events();
  for (int i = 0; i < 300; ++i) store->publish(Event::makeTaskRemoved("codex:" + std::to_string(i)));
  auto got = drain(*stream);
  ASSERT_EQ(got.size(), 256u);
  EXPECT_EQ(got.front().taskId, "codex:44");
  EXPECT_EQ(got.back().taskId, "codex:299");
  EXPECT_EQ(stream->dropped(), 44u);
}

// There is one subscriber at a time. A second events() call ends the first stream, but what that
// stream had already queued stays readable: it still yields codex:1 and does not see codex:2.
TEST_F(StoreFixture, NewSubscriptionEndsTheOldOneWithoutLosingItself) {
  auto first = store->events();
  store->publish(Event::makeTaskRemoved("codex:1"));
  auto second = store->events();
  store->publish(Event::makeTaskRemoved("codex:2"));
  auto old = drain(*first);
  ASSERT_EQ(old.size(), 1u);
  runCo(io, [&]() -> Awaitable<void> {
    // An ended and emptied stream answers with no value instead of waiting, so a reading loop on
    // the old subscription can finish.
    auto next = co_await first->next();
    EXPECT_FALSE(next.has_value());
  });
  first.reset();  // the old stream's end arrives after the new subscription
  store->publish(Event::makeTaskRemoved("codex:3"));
  auto fresh = drain(*second);
  // Holds codex:2 and codex:3. Had the late end of the first stream unsubscribed whoever is
  // current, codex:3 would be missing here.
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh[1].taskId, "codex:3");
}

TEST_F(StoreFixture, CancelledSubscriberStopsDelivery) {
  auto stream = store->events();
  // A second handle to the same stream, kept so that the queue can still be looked at after the
  // wait on it has been cancelled.
  auto queueView = stream;
  runCo(io, [&]() -> Awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 5ms);
    // The operator || finishes with whichever side completes first and cancels the other. Nothing
    // is published, so the timer wins after 5 ms, index 1 is its place, and next() is cancelled in
    // the middle of its wait.
    auto outcome = co_await (stream->next() || timer.async_wait(boost::asio::use_awaitable));
    EXPECT_EQ(outcome.index(), 1u);
  });
  store->publish(Event::makeTaskRemoved("codex:1"));
  // The cancelled wait counts as the subscriber leaving, so the event is not queued for it. The
  // store itself is unharmed: a new subscription right afterwards receives the next event.
  EXPECT_TRUE(drain(*queueView).empty());
  auto next = store->events();
  store->publish(Event::makeTaskRemoved("codex:2"));
  EXPECT_EQ(drain(*next).size(), 1u);
}

// ---------------------------------------------------------------- snapshots and visibility

TEST_F(StoreFixture, SnapshotAgentRecord) {
  // The clock has not moved, so the snapshot carries its starting time, 2026-01-01T00:00:00Z. That
  // is also the default time of record(), project() and artifact(), which lets other tests mix
  // default times with times taken from the clock.
  auto s = store->snapshot();
  EXPECT_EQ(s.seq, 0);
  EXPECT_TRUE(s.recentResults.empty());
  EXPECT_TRUE(s.recentMessages.empty());
  ASSERT_EQ(s.agents.size(), 1u);
  const auto& a = s.agents[0];
  EXPECT_EQ(a.lastSeenAt, s.generatedAt);
  EXPECT_EQ(s.generatedAt, "2026-01-01T00:00:00Z");
  EXPECT_TRUE(a.online);
  EXPECT_EQ(a.canRemoveProjects, true);
  EXPECT_FALSE(a.workspace.has_value());
  EXPECT_FALSE(a.worktrees.has_value());
  EXPECT_EQ(a.agentId, "agent-1");
  EXPECT_EQ(a.connectors.size(), 5u);  // three built-in, two ACP
}

// Being kept and being shown are separate. Of the four records pi:1 is hidden by its switch and
// acp:zz:s by having no known agent, which leaves two. The hidden pi:1 can still be asked for by
// id. Both shown records have the same updatedAt, so they come in id order.
TEST_F(StoreFixture, VisibilityFollowsConnectorsNotTheRecordTable) {
  store->upsert(record("codex:1"), false);
  store->upsert(record("pi:1"), false);
  store->upsert(record("acp:a1:s"), false);
  store->upsert(record("acp:zz:s"), false);  // an ACP agent the registry does not know
  registry->setEnabled(ConnectorKind::pi, false);
  std::vector<std::string> ids;
  for (const auto& t : store->visibleTasks()) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"acp:a1:s", "codex:1"}));
  EXPECT_TRUE(store->task("pi:1").has_value());
  EXPECT_EQ(store->snapshot().tasks.size(), 2u);
}

// Later updatedAt comes first and equal times fall back to the smaller id: c is from the third of
// January, a and b both from the second, which gives c, a, b although b was stored before a. The
// record that waits for input is the one counted as pending.
TEST_F(StoreFixture, ShownTasksNewestFirstTiesById) {
  store->upsert(record("codex:b", TaskStatus::running, "/work/app", "2026-01-02T00:00:00Z"), false);
  store->upsert(record("codex:a", TaskStatus::running, "/work/app", "2026-01-02T00:00:00Z"), false);
  store->upsert(record("codex:c", TaskStatus::waitingInput, "/work/app", "2026-01-03T00:00:00Z"), false);
  auto shown = store->visibleTasks();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].id, "codex:c");
  EXPECT_EQ(shown[1].id, "codex:a");
  EXPECT_EQ(store->pendingCount(), 1u);
}

TEST_F(StoreFixture, ShownProjectsRules) {
  std::vector<Project> many;
  for (int i = 0; i < 31; ++i) {
    // Pads the seconds to two digits because the times are ordered as text: ":05Z" sorts before
    // ":10Z", while ":5Z" would sort after it.
    many.push_back(project("/work/p" + std::to_string(i), "2026-01-01T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "Z"));
  }
  many.push_back(project(home));  // the home folder is not a project
  store->replaceTasks(TaskSource::codex, {}, many);
  store->replaceTasks(TaskSource::claude, {}, {project("/work/p5", "2026-02-01T00:00:00Z")});
  store->setAutoApprove(true, "/work/p30");
  auto shown = store->visibleProjects();
  // There are 31 distinct folders besides home, and thirty are shown. p5 leads through its
  // February time from the second source, then p30 down by the second; p0, used at second 00, is
  // the oldest and falls off.
  ASSERT_EQ(shown.size(), 30u);
  EXPECT_EQ(shown[0].path, "/work/p5");  // the larger lastUsedAt of the two sources
  EXPECT_EQ(shown[0].agentId, "agent-1");
  EXPECT_EQ(shown[1].path, "/work/p30");
  EXPECT_EQ(shown[1].autoApprove, true);
  // A project without the switch carries no value at all, rather than false.
  EXPECT_FALSE(shown[2].autoApprove.has_value());
  for (const auto& p : shown) EXPECT_NE(p.path, "/work/p0");
}

// The name falls back step by step: a built-in connector has its own name, a known ACP agent the
// display name from the registry, an unknown one its bare id, and a record without a connector id
// the word "Agent".
TEST_F(StoreFixture, AgentDisplayNames) {
  EXPECT_EQ(store->agentDisplayName(record("codex:1")), "Codex");
  EXPECT_EQ(store->agentDisplayName(record("acp:a1:s")), "Gemini");
  EXPECT_EQ(store->agentDisplayName(record("acp:zz:s")), "zz");
  auto noId = record("acp:a1:s");
  noId.connectorId.reset();
  EXPECT_EQ(store->agentDisplayName(noId), "Agent");
}

// ---------------------------------------------------------------- applying records

TEST_F(StoreFixture, UpsertRefusesAMismatchedPrefixAndHiddenIds) {
  auto wrong = record("claude:1");
  // The id now says claude and the source says codex. Such a record is turned away whole, with no
  // event and nothing stored, because lookups by id and syncs by source would otherwise disagree
  // about whose it is.
  wrong.source = TaskSource::codex;
  EXPECT_TRUE(store->upsert(wrong, true).empty());
  EXPECT_FALSE(store->task("claude:1").has_value());
  // Hiding works for an id the store has never held, and it holds against records that arrive
  // later.
  store->hideTask("codex:h");
  EXPECT_TRUE(store->upsert(record("codex:h"), true).empty());
  EXPECT_FALSE(store->task("codex:h").has_value());
}

TEST_F(StoreFixture, RepublishingTheSameRecordIsSilent) {
  EXPECT_EQ(kinds(store->upsert(record("codex:1", TaskStatus::completed), true)),
            (std::vector<std::string>{"taskUpdated", "notify"}));
  // An identical record yields neither an update nor a notice, and the turn is not counted twice.
  // Connectors can therefore publish the same reading again and again.
  EXPECT_TRUE(store->upsert(record("codex:1", TaskStatus::completed), true).empty());
  EXPECT_EQ(store->turnEndCount("codex:1"), 1);
}

// Five fields belong to the store: the agent id, the outside-project mark, auto-approval,
// artifacts and diagnosis. The first record arrives with four of them filled in by someone else,
// and each is replaced or cleared.
TEST_F(StoreFixture, DecorationIsTheStoresOwn) {
  // The switch is on for the home folder as well, yet the record below gets no approval: home
  // counts as outside any project, and that outweighs the switch.
  store->setAutoApprove(true, home);
  store->setAutoApprove(true, "/work/auto");
  auto r = record("codex:1", TaskStatus::running, home);
  r.agentId = "someone-else";
  r.autoApprove = true;
  r.artifacts = std::vector<Artifact>{artifact("foreign")};
  r.diagnosis = FailureDiagnosis::projectMissing();
  store->upsert(r, false);
  auto stored = *store->task("codex:1");
  EXPECT_EQ(stored.agentId, "agent-1");
  EXPECT_EQ(stored.outsideProject, true);
  EXPECT_FALSE(stored.autoApprove.has_value());
  EXPECT_FALSE(stored.artifacts.has_value());
  EXPECT_FALSE(stored.diagnosis.has_value());

  // A record that claims approval for a folder whose switch is off does not get it. The next one
  // claims nothing, lies in a folder whose switch is on, and is approved.
  auto claims = record("codex:2", TaskStatus::running, "/work/other");
  claims.autoApprove = true;
  store->upsert(claims, false);
  EXPECT_FALSE(store->task("codex:2")->autoApprove.has_value());
  store->upsert(record("codex:3", TaskStatus::running, "/work/auto"), false);
  EXPECT_EQ(store->task("codex:3")->autoApprove, true);
  EXPECT_FALSE(store->task("codex:3")->outsideProject.has_value());
}

TEST_F(StoreFixture, WorktreeFoldersBelongToTheirRepository) {
  // The folder passed here is overridden by worktreePath. The part before "/.claude/worktrees/"
  // becomes the project, so tasks from several worktrees gather under one repository.
  auto r = record("claude:1", TaskStatus::running, "/ignored");
  r.worktreePath = "/Users/a/code/app/.claude/worktrees/t1";
  store->upsert(r, false);
  auto stored = *store->task("claude:1");
  EXPECT_EQ(stored.projectPath, "/Users/a/code/app");
  EXPECT_EQ(stored.projectName, "app");
  EXPECT_EQ(stored.worktreePath, "/Users/a/code/app/.claude/worktrees/t1");
  auto plain = record("claude:2", TaskStatus::running, "/ignored");
  // This path does not have the shape of a worktree. It is taken as the project folder itself, and
  // the worktree field is cleared so that the record does not claim one.
  plain.worktreePath = "/Users/a/elsewhere";
  store->upsert(plain, false);
  EXPECT_EQ(store->task("claude:2")->projectPath, "/Users/a/elsewhere");
  EXPECT_FALSE(store->task("claude:2")->worktreePath.has_value());
}

// A diagnosis that comes with a running record is not shown. Once the task has failed it is, and
// it outlives later failed records that bring none, so a plain re-reading of the session does not
// wipe the explanation.
TEST_F(StoreFixture, DiagnosesShowOnlyWhileFailed) {
  auto running = record("codex:1");
  running.diagnosis = FailureDiagnosis::notSignedIn();
  store->upsert(running, false);
  EXPECT_FALSE(store->task("codex:1")->diagnosis.has_value());
  auto failed = record("codex:1", TaskStatus::failed);
  failed.diagnosis = FailureDiagnosis::notSignedIn();
  store->upsert(failed, false);
  EXPECT_EQ(store->task("codex:1")->diagnosis, FailureDiagnosis::notSignedIn());
  auto again = record("codex:1", TaskStatus::failed);
  again.lastMessage = "changed";
  store->upsert(again, false);  // no diagnosis this time: the earlier one stays
  EXPECT_EQ(store->task("codex:1")->diagnosis, FailureDiagnosis::notSignedIn());
}

// Publishes a series of records for one task and checks which of them bring a notice. The same
// request twice is silent, while a different request is announced although the status has not
// changed.
TEST_F(StoreFixture, NoticesFollowStatusAndPendingRequest) {
  auto waiting = [](std::string request) {
    auto r = record("codex:1", TaskStatus::waitingApproval);
    r.pendingRequest = PendingRequest{.id = request, .kind = PendingRequest::Kind::command, .summary = "run " + request};
    return r;
  };
  struct Step {
    TaskRecord record;
    // How far the clock moves before this record is published.
    Clock::Duration after;
    std::optional<std::string> requestId;  // the notice expected; nullopt: none
    bool notice;
  };
  const Step steps[] = {
      {record("codex:1"), 0s, std::nullopt, false},
      {waiting("A"), 1s, "A", true},
      {waiting("A"), 1s, std::nullopt, false},
      {waiting("B"), 1s, "B", true},
      {waiting("A"), 10s, "A", true},
  };
  for (const auto& step : steps) {
    clock->advance(step.after);
    auto events = store->upsert(step.record, true);
    // Points into `events`, which stays alive and unchanged to the end of this round.
    const Event* notify = nullptr;
    for (const auto& e : events) {
      if (e.kind == Event::Kind::notify) notify = &e;
    }
    ASSERT_EQ(notify != nullptr, step.notice);
    if (notify) {
      EXPECT_EQ(notify->notify->requestId, step.requestId);
      EXPECT_EQ(notify->notify->title, "Codex 等待审批");
      EXPECT_EQ(notify->notify->category, Notify::Category::taskApproval);
    }
  }
}

// A request declined without asking says why on its task, and the agent's next messages do not
// replace the note before the phone has been told: the turn's end shows it (record and notice)
// and the next turn lets the agent's messages show again.
TEST_F(StoreFixture, ADeclinedNoteStaysUntilTheTurnAfterTheOneItWasToldWith) {
  auto withMessage = [](TaskStatus status, std::string text) {
    auto r = record("codex:1", status);
    r.lastMessage = std::move(text);
    return r;
  };
  (void)store->upsert(withMessage(TaskStatus::running, "working"), true);
  auto stream = store->events();
  const std::string note = "Mobrel 拒绝了这次请求：Codex 没有说明要删除哪个文件，没法让你看清再批准";
  // Holding a note returns the event for the changed record, so the caller can pass the change on
  // at once instead of waiting for the agent's next message.
  const auto held = store->holdDeclinedNote("codex:1", note);
  ASSERT_EQ(held.size(), 1u) << "the task's record shows the note at once";
  EXPECT_EQ(held.front().task->lastMessage, note);
  EXPECT_EQ(store->task("codex:1")->lastMessage, note);

  (void)store->upsert(withMessage(TaskStatus::running, "I could not delete it, trying something else"), true);
  EXPECT_EQ(store->task("codex:1")->lastMessage, note);
  // The turn ends with a message of its own, and the note still wins in three places: the record,
  // the body of the notice, and the snapshot.
  const auto ended = store->upsert(withMessage(TaskStatus::completed, "All done."), true);
  EXPECT_EQ(store->task("codex:1")->lastMessage, note);
  const auto notice = std::find_if(ended.begin(), ended.end(), [](const Event& e) { return e.kind == Event::Kind::notify; });
  ASSERT_NE(notice, ended.end());
  EXPECT_EQ(notice->notify->body, note);
  EXPECT_EQ(store->snapshot().tasks.at(0).lastMessage, note);
  // Republished as it was (a later read of the session) it still shows the note.
  (void)store->upsert(withMessage(TaskStatus::completed, "All done."), true);
  EXPECT_EQ(store->task("codex:1")->lastMessage, note);

  (void)store->upsert(withMessage(TaskStatus::running, "Next turn"), true);
  // A running record after an ended one marks the next turn. That is the point where the note is
  // dropped; the running record before the end did not drop it.
  EXPECT_EQ(store->task("codex:1")->lastMessage, "Next turn");
  EXPECT_FALSE(store->declinedNote("codex:1"));
  (void)store->upsert(withMessage(TaskStatus::completed, "All done."), true);
  EXPECT_EQ(store->task("codex:1")->lastMessage, "All done.");

  // A note for a task not kept yet shows with its first record; a removed task takes it along.
  (void)store->holdDeclinedNote("codex:2", note);
  // No record exists, so there is nothing to send and the result is empty. A second hold replaces
  // the text, and the first record that arrives shows only the newer one.
  EXPECT_TRUE(store->holdDeclinedNote("codex:2", note + "!").empty());
  (void)store->upsert(record("codex:2"), true);
  EXPECT_EQ(store->task("codex:2")->lastMessage, note + "!");
  (void)store->removeTask("codex:2");
  EXPECT_FALSE(store->declinedNote("codex:2"));
}

// A turn that fails after a decline shows what went wrong with the note: the failure's own
// text reaches the phone in the record, the failure notice and the snapshots after it.
TEST_F(StoreFixture, ATurnThatFailsAfterADeclineShowsItsFailureWithTheNote) {
  auto withMessage = [](const std::string& id, TaskStatus status, std::string text) {
    auto r = record(id, status);
    r.lastMessage = std::move(text);
    return r;
  };
  const std::string note = "Mobrel 拒绝了这次请求：Codex 没有说明要执行什么命令，没法让你看清再批准";
  const std::string failure = "You've hit your usage limit. Upgrade to Pro or try again in 1 hour.";
  // The expected layout is the failure's own text first, then a line break, then the note, so
  // neither of the two messages hides the other.
  const std::string both = failure + "\n" + note;
  (void)store->upsert(withMessage("codex:1", TaskStatus::running, "working"), true);
  (void)store->holdDeclinedNote("codex:1", note);
  (void)store->upsert(withMessage("codex:1", TaskStatus::running, "trying something else"), true);
  EXPECT_EQ(store->task("codex:1")->lastMessage, note);
  const auto ended = store->upsert(withMessage("codex:1", TaskStatus::failed, failure), true);
  EXPECT_EQ(store->task("codex:1")->lastMessage, both);
  const auto notice = std::find_if(ended.begin(), ended.end(), [](const Event& e) { return e.kind == Event::Kind::notify; });
  ASSERT_NE(notice, ended.end());
  EXPECT_EQ(notice->notify->category, Notify::Category::taskFailed);
  EXPECT_EQ(notice->notify->body, both);
  EXPECT_EQ(store->snapshot().tasks.at(0).lastMessage, both);
  // Republished as it was, or redecorated, it reads the same; a failure without text of its
  // own shows the note alone.
  (void)store->upsert(withMessage("codex:1", TaskStatus::failed, failure), true);
  EXPECT_EQ(store->task("codex:1")->lastMessage, both);
  (void)store->taskUpdatedEvent("codex:1");
  // Asking for the event decorates the record again. The note has to be joined to the agent's own
  // text each time and not to the text already shown, or it would appear twice here.
  EXPECT_EQ(store->task("codex:1")->lastMessage, both);
  (void)store->upsert(withMessage("codex:1", TaskStatus::running, "Next turn"), true);
  EXPECT_EQ(store->task("codex:1")->lastMessage, "Next turn");
  (void)store->holdDeclinedNote("codex:1", note);
  (void)store->upsert(record("codex:1", TaskStatus::failed), true);
  // The record brings no message, so the note stands alone, without a leading line break.
  EXPECT_EQ(store->task("codex:1")->lastMessage, note);

  // A note held on a task that has already failed keeps the failure beside it.
  (void)store->upsert(withMessage("codex:2", TaskStatus::failed, failure), true);
  const auto held = store->holdDeclinedNote("codex:2", note);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held.front().task->lastMessage, both);
  (void)store->holdDeclinedNote("codex:2", note + "!");
  // A newer note takes the place of the older one beside the failure; the two do not pile up.
  EXPECT_EQ(store->task("codex:2")->lastMessage, failure + "\n" + note + "!");
}

// The host's own tools ask the phone through the task's record: their question shows while
// the task runs and its agent asks nothing, and goes when answered, taken back or the turn ends.
TEST_F(StoreFixture, ToolRequestsShowOnTheRunningTask) {
  (void)store->upsert(record("codex:1"), true);
  auto stream = store->events();
  // The id given here is not used. The store assigns its own, which is what lets isToolRequestId()
  // tell a host tool's question from one the agent asked.
  auto question = [](std::string summary) {
    return PendingRequest{.id = "ignored", .kind = PendingRequest::Kind::command, .summary = std::move(summary)};
  };
  // Two questions are open on one task, and the record shows the one raised first. The second
  // waits behind it and appears only when the first is settled.
  const auto first = store->raiseToolRequest("codex:1", question("first"));
  const auto second = store->raiseToolRequest("codex:1", question("second"));
  EXPECT_TRUE(TaskStore::isToolRequestId(first->request.id));
  EXPECT_NE(first->request.id, second->request.id);
  // The agent never published anything but a running record. The waiting status and the pending
  // count both come from the open tool question.
  EXPECT_EQ(store->task("codex:1")->status, TaskStatus::waitingApproval);
  EXPECT_EQ(store->task("codex:1")->pendingRequest, first->request);
  EXPECT_EQ(store->pendingCount(), 1u);
  auto events = drain(*stream);
  const auto notice = std::find_if(events.begin(), events.end(), [](const Event& e) { return e.kind == Event::Kind::notify; });
  ASSERT_NE(notice, events.end()) << "the phone is told that the task waits";
  EXPECT_EQ(notice->notify->requestId, first->request.id);
  EXPECT_EQ(notice->notify->body, "first");

  // The agent republishing its running record keeps the question; a request of its own wins
  // until it is answered.
  (void)store->upsert(record("codex:1"), true);
  EXPECT_EQ(store->task("codex:1")->pendingRequest, first->request);
  auto own = record("codex:1", TaskStatus::waitingApproval);
  own.pendingRequest = PendingRequest{.id = "#3", .kind = PendingRequest::Kind::command, .summary = "agent's own"};
  (void)store->upsert(own, true);
  // The agent's own request covers the tool's question without cancelling it: as soon as a plain
  // running record arrives, the first question shows again.
  EXPECT_EQ(store->task("codex:1")->pendingRequest->id, "#3");
  (void)store->upsert(record("codex:1"), true);
  EXPECT_EQ(store->task("codex:1")->pendingRequest, first->request);

  // An answer needs both the right task and the id of a tool question. An agent's own request id
  // is refused, and so is a correct id given with another task.
  EXPECT_FALSE(store->answerToolRequest("codex:1", "#3", true));
  EXPECT_FALSE(store->answerToolRequest("codex:2", first->request.id, true));
  EXPECT_TRUE(store->answerToolRequest("codex:1", first->request.id, true));
  // Answering and settling are two steps. The answer is stored and `settled` is signalled to wake
  // the asker; settleToolRequest() then collects the verdict, closes the question and brings the
  // next one forward.
  EXPECT_TRUE(first->settled.isSet());
  EXPECT_EQ(store->settleToolRequest(first), TaskStore::ToolRequestAnswer::allowed);
  EXPECT_EQ(store->task("codex:1")->pendingRequest, second->request);

  // Taken back by its asker: the task runs on without a question.
  EXPECT_EQ(store->settleToolRequest(second), TaskStore::ToolRequestAnswer::withdrawn);
  // With the last question gone, the record falls back to what the agent had reported.
  EXPECT_EQ(store->task("codex:1")->status, TaskStatus::running);
  EXPECT_FALSE(store->task("codex:1")->pendingRequest);
  EXPECT_EQ(store->pendingCount(), 0u);

  // A turn that ends takes its questions with it.
  const auto third = store->raiseToolRequest("codex:1", question("third"));
  (void)store->upsert(record("codex:1", TaskStatus::interrupted), true);
  // The end of the turn signals the asker as well, so it is not left waiting. It reads the outcome
  // as withdrawn, which is distinct from being allowed, and the next running record does not bring
  // the question back.
  EXPECT_TRUE(third->settled.isSet());
  EXPECT_EQ(store->settleToolRequest(third), TaskStore::ToolRequestAnswer::withdrawn);
  (void)store->upsert(record("codex:1"), true);
  EXPECT_FALSE(store->task("codex:1")->pendingRequest);
  EXPECT_EQ(store->task("codex:1")->status, TaskStatus::running);
}

// A connector that made its question by hand still reaches the phone by the one rule: the
// store shapes what did not come from it, and leaves alone what did.
TEST_F(StoreFixture, QuestionsReachThePhoneByTheOneRule) {
  auto asking = record("codex:1", TaskStatus::waitingApproval);
  asking.pendingRequest = PendingRequest{.id = "#1", .kind = PendingRequest::Kind::command, .summary = "ls\x1B[2J\n-la",
                                         .detail = "ok #\u202Ednuor" + std::string(4100, 'x')};
  const auto events = store->upsert(asking, true);
  const auto shown = store->task("codex:1")->pendingRequest;
  ASSERT_TRUE(shown);
  // Control characters are spelled out instead of passed on, and the line break becomes a space so
  // that the summary stays on one line.
  EXPECT_EQ(shown->summary, "ls\\u{1B}[2J -la");
  EXPECT_TRUE(shown->detail->starts_with("ok #\\u{202E}dnuor"));
  EXPECT_TRUE(shown->detail->ends_with("…（共 4117 字，只显示前 4000 字）"));
  const auto notice = std::find_if(events.begin(), events.end(), [](const Event& e) { return e.kind == Event::Kind::notify; });
  ASSERT_NE(notice, events.end());
  EXPECT_EQ(notice->notify->body, "ls\\u{1B}[2J -la");
  // The same record again changes nothing: shown text is not shaped twice.
  EXPECT_TRUE(store->upsert(asking, true).empty());
  (void)store->upsertAndPublish(record("codex:2"), false);
  // Publishing another task must not touch this one's text. Shaping twice could change what is
  // shown, for instance by cutting a detail that already ends in its note about the cut.
  EXPECT_EQ(store->task("codex:1")->pendingRequest, shown);

  const auto tool = store->raiseToolRequest(
      "codex:2", PendingRequest{.id = {}, .kind = PendingRequest::Kind::command, .summary = "run \b\b\bsafe"});
  // Questions raised by the host's own tools pass through the same shaping. Backspaces printed as
  // they are could make the text look different from what will run, so each of the three is
  // spelled out.
  EXPECT_EQ(store->task("codex:2")->pendingRequest->summary, "run \\u{8}\\u{8}\\u{8}safe");
  (void)store->settleToolRequest(tool);
}

TEST_F(StoreFixture, RepeatedStatusWithinThirtySecondsIsNotAnnouncedAgain) {
  const std::pair<Clock::Duration, bool> cases[] = {{20s, false}, {40s, true}};
  for (const auto& [gap, expected] : cases) {
    // A new store per case forgets earlier notices; otherwise the second case would be measured
    // against the first one's.
    makeStore();
    store->upsert(record("codex:1", TaskStatus::waitingInput), true);
    clock->advance(1s);
    store->upsert(record("codex:1"), true);
    // One second has passed already, so the two waiting records lie exactly `gap` apart. At 20 s
    // only the update is returned, one event; at 40 s the notice comes too, which makes two.
    clock->advance(gap - 1s);
    auto events = store->upsert(record("codex:1", TaskStatus::waitingInput), true);
    EXPECT_EQ(events.size(), expected ? 2u : 1u) << gap.count();
  }
}

TEST_F(StoreFixture, NoticeTexts) {
  auto done = record("codex:1", TaskStatus::completed);
  done.lastMessage = "all good";
  // notification() is not a pure question: it remembers what it announced. Asking twice for the
  // same failed task gives a text and then nothing, so these checks depend on their order.
  auto n = store->notification(done);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->title, "Codex 任务完成");
  EXPECT_EQ(n->body, "all good");
  auto failed = record("codex:2", TaskStatus::failed);
  // Without a last message, the body falls back to the task's title.
  EXPECT_EQ(store->notification(failed)->body, "title of codex:2");
  EXPECT_EQ(store->notification(failed), std::nullopt);  // same key within 30 s

  auto approval = record("codex:3", TaskStatus::waitingApproval);
  // An approval without a request brings no notice and, just as important, leaves no trace: the
  // same task is announced right afterwards, once its request is there.
  EXPECT_FALSE(store->notification(approval).has_value());
  approval.pendingRequest = PendingRequest{.id = "r", .kind = PendingRequest::Kind::command, .summary = "s"};
  EXPECT_TRUE(store->notification(approval).has_value());  // nothing was remembered before

  std::vector<std::string> hooked;
  store->setRemoteControlProbe([] { return true; });
  store->setOnRemoteControlNeeded([&](const std::string& id) { hooked.push_back(id); });
  auto input = record("codex:4", TaskStatus::waitingInput);
  input.pendingRequest = PendingRequest{.id = "q", .kind = PendingRequest::Kind::input, .summary = "s", .question = "why?"};
  auto password = store->notification(input);
  // With the probe saying yes, the text about the password box replaces the question, the request
  // id is left out, and the hook receives the task's id.
  EXPECT_EQ(password->body, "电脑上有个密码框在等着填，可以直接在手机上操作电脑");
  EXPECT_FALSE(password->requestId.has_value());
  EXPECT_EQ(hooked, std::vector<std::string>{"codex:4"});
  store->setRemoteControlProbe(nullptr);
  // Needs a new id, because codex:4 has just been announced and would stay silent as a repeat.
  // Without a probe the question's own text is used and the hook is not called again.
  input.id = "codex:5";
  EXPECT_EQ(store->notification(input)->body, "why?");
  EXPECT_EQ(hooked.size(), 1u);
}

// The remote-control probe looks at the screen, seconds long with a hung application: every
// other store call goes on meanwhile, and the notice it decides comes out all the same.
TEST_F(StoreFixture, AProbeThatBlocksHoldsUpNoOtherStoreCall) {
  std::promise<void> entered;
  std::promise<void> release;
  // Shared, because the probe lambda keeps a copy and std::function accepts only copyable
  // callables; a plain std::future cannot be copied.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> probes{0};
  store->setRemoteControlProbe([&, released] {
    // Only the first call may set the promise. Setting it a second time would throw from inside
    // the probe and hide the count that the end of the test checks.
    if (probes.fetch_add(1) == 0) entered.set_value();
    released.wait();
    return true;
  });
  std::vector<std::string> hooked;
  store->setOnRemoteControlNeeded([&](const std::string& id) { hooked.push_back(id); });
  store->upsert(record("codex:1"), false);
  // Runs on its own thread, because this call does not return until the probe does. The main
  // thread can then tell from `entered` that the store is inside the probe.
  auto waiting = std::async(std::launch::async,
                            [&] { return store->upsert(record("codex:1", TaskStatus::waitingInput), true); });
  ASSERT_EQ(entered.get_future().wait_for(kTestTimeout), std::future_status::ready) << "the probe was never asked";
  auto others = std::async(std::launch::async, [&] {
    store->upsert(record("codex:2", TaskStatus::completed), true);
    return store->snapshot().tasks.size();
  });
  // The outcome is only noted here and asserted after the release. A future from std::async waits
  // in its destructor for its thread, so leaving the test while the probe is still held would hang
  // instead of reporting a failure.
  const bool wentOn = others.wait_for(kTestTimeout) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(wentOn) << "a store call waited for the probe";
  // Both codex:1, whose update is still stuck in the probe, and codex:2 are in the snapshot.
  EXPECT_EQ(others.get(), 2u);
  const auto events = waiting.get();
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"taskUpdated", "notify"}));
  EXPECT_EQ(events[1].notify->body, "电脑上有个密码框在等着填，可以直接在手机上操作电脑");
  EXPECT_EQ(hooked, std::vector<std::string>{"codex:1"});
  // A record that brings no new notice asks no probe.
  store->upsert(record("codex:1", TaskStatus::waitingInput), true);
  store->upsert(record("codex:3", TaskStatus::running), true);
  // Three more records arrived after the first question: a completed one, a repeated waiting one
  // and a running one. None of them asked the probe again.
  EXPECT_EQ(probes.load(), 1);
}

TEST_F(StoreFixture, TurnEndsCountEndedTurnsOnly) {
  store->upsert(record("codex:1"), false);
  store->upsert(record("codex:1", TaskStatus::completed), false);
  auto failed = record("codex:1", TaskStatus::failed);
  // The step from completed to failed stays between two ended states, so codex:1 remains at one
  // ended turn. For codex:2 the very first record is already an ended one, and it counts as one.
  store->upsert(failed, false);  // between two ending statuses: no turn end
  store->upsert(record("codex:2", TaskStatus::failed), true);
  store->withTurnEnds([](auto& ends) {
    EXPECT_EQ(ends.at("codex:1"), (TaskStore::TurnEnds{1, false}));
    EXPECT_EQ(ends.at("codex:2"), (TaskStore::TurnEnds{1, true}));
  });
}

// ---------------------------------------------------------------- synchronisation

TEST_F(StoreFixture, FirstSyncIsSilentTheSecondMayNotify) {
  // The first sync of a source sets the baseline. Its completed task may have ended long before
  // the store looked, so an update is sent but no notice; the change seen by the second sync is
  // announced.
  auto events = store->replaceTasks(TaskSource::codex, {record("codex:1", TaskStatus::completed)}, {});
  EXPECT_EQ(kinds(events), std::vector<std::string>{"taskUpdated"});
  events = store->replaceTasks(TaskSource::codex, {record("codex:1", TaskStatus::failed)}, {});
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"taskUpdated", "notify"}));
}

// A sync speaks only for its own source: the claude record inside a codex list is dropped. For ACP
// the third argument names the agents being synced, and a record of an agent outside that set is
// ignored.
TEST_F(StoreFixture, SyncIgnoresOtherSourcesAndUnknownAcpAgents) {
  store->replaceTasks(TaskSource::codex, {record("codex:1"), record("claude:1")}, {});
  EXPECT_FALSE(store->task("claude:1").has_value());
  store->replaceAcpTasks({record("acp:a1:s"), record("acp:nope:s")}, {}, {"a1"});
  EXPECT_TRUE(store->task("acp:a1:s").has_value());
  EXPECT_FALSE(store->task("acp:nope:s").has_value());
}

// Ownership marks a task as driven live by its connector. A claim with a token can be released
// only with that same token, so neither a release without one nor one with another token takes it
// away.
TEST_F(StoreFixture, OwnershipClaimsAndReleases) {
  store->claimLiveOwnership("codex:1", "T");
  store->claimLiveOwnership("codex:1");  // tokenless claim keeps the token owner
  store->releaseLiveOwnership("codex:1");
  EXPECT_TRUE(store->isLiveOwned("codex:1"));
  store->releaseLiveOwnership("codex:1", "other");
  EXPECT_TRUE(store->isLiveOwned("codex:1"));
  // While a task is owned, a sync leaves it to its owner. Listing it here does not even create a
  // record.
  store->replaceTasks(TaskSource::codex, {record("codex:1")}, {});
  EXPECT_FALSE(store->task("codex:1").has_value());  // listed but owned: not upserted
  store->releaseLiveOwnership("codex:1", "T");
  EXPECT_FALSE(store->isLiveOwned("codex:1"));

  store->claimLiveOwnership("codex:2");
  // The reverse order: a claim with a token takes over from one without, and from then on the
  // release without a token has no effect.
  store->claimLiveOwnership("codex:2", "T2");  // a token claim replaces a tokenless owner
  store->releaseLiveOwnership("codex:2");
  EXPECT_TRUE(store->isLiveOwned("codex:2"));

  store->hideTask("codex:h");
  store->claimLiveOwnership("codex:h");
  // A hidden id cannot be claimed, so a live turn cannot bring a hidden task back through
  // ownership.
  EXPECT_FALSE(store->isLiveOwned("codex:h"));
}

// Just after a release, the connector's list may not contain the task yet, so a sync that misses
// it does not remove it at once. Missing at 10 s, codex:1 is kept while codex:2, never owned, is
// removed; missing at 10 + 21 = 31 s, it goes as well.
TEST_F(StoreFixture, ReleasedTasksAreKeptForTheHandoff) {
  store->replaceTasks(TaskSource::codex, {record("codex:1"), record("codex:2")}, {});
  store->claimLiveOwnership("codex:1");
  store->releaseLiveOwnership("codex:1");
  clock->advance(10s);
  auto events = store->replaceTasks(TaskSource::codex, {}, {});
  EXPECT_EQ(kinds(events), std::vector<std::string>{"taskRemoved"});  // codex:2 only
  EXPECT_TRUE(store->task("codex:1").has_value());
  clock->advance(21s);
  events = store->replaceTasks(TaskSource::codex, {}, {});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].taskId, "codex:1");
}

TEST_F(StoreFixture, SyncOfADisabledSourceDropsItsTasksAndProjects) {
  store->replaceTasks(TaskSource::pi, {record("pi:1")}, {project("/work/pi")});
  EXPECT_EQ(store->visibleProjects().size(), 1u);
  registry->setEnabled(ConnectorKind::pi, false);
  // The connector is off, so the new list counts as empty: pi:1 is removed and pi:2 is not taken
  // in. The old project goes too, which shows only after the connector is switched on again.
  auto events = store->replaceTasks(TaskSource::pi, {record("pi:2")}, {project("/work/pi2")});
  EXPECT_EQ(kinds(events), std::vector<std::string>{"taskRemoved"});
  EXPECT_FALSE(store->task("pi:2").has_value());
  registry->setEnabled(ConnectorKind::pi, true);
  EXPECT_TRUE(store->visibleProjects().empty());
}

TEST_F(StoreFixture, ProjectsInWorktreesAreRewrittenAndUnchangedListsSendNoSnapshot) {
  // The worktree folder is turned into its repository before the list is compared with the stored
  // one. The same raw list therefore counts as unchanged the second time and sends no snapshot.
  auto events = store->replaceTasks(TaskSource::claude, {}, {project("/r/app/.claude/worktrees/t1")});
  EXPECT_EQ(kinds(events), std::vector<std::string>{"snapshot"});
  auto shown = store->visibleProjects();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].path, "/r/app");
  EXPECT_EQ(shown[0].name, "app");
  EXPECT_EQ(shown[0].agentId, "agent-1");
  EXPECT_TRUE(store->replaceTasks(TaskSource::claude, {}, {project("/r/app/.claude/worktrees/t1")}).empty());
}

// A record that arrives late from a connector already switched off leaves nothing in the table
// that switching it on again could bring to light.
TEST_F(StoreFixture, UpsertAndPublishOfAnOffConnectorStoresNothing) {
  registry->setEnabled(ConnectorKind::codex, false);
  EXPECT_TRUE(store->upsertAndPublish(record("codex:1"), true).empty());
  EXPECT_FALSE(store->task("codex:1").has_value());
}

TEST_F(StoreFixture, DirectoryQueries) {
  auto inside = record("codex:1", TaskStatus::running, "/a/b/c");
  store->upsert(record("codex:0", TaskStatus::running, "/a/b"), false);
  store->upsert(inside, false);
  store->upsert(record("codex:2", TaskStatus::running, "/a/bc"), false);
  auto ids = [](std::vector<TaskRecord> records) {
    std::set<std::string> out;
    for (auto& r : records) out.insert(r.id);
    return out;
  };
  // Matches the folder itself and what lies under it, with the slash as the boundary: "/a/b/c"
  // belongs to "/a/b", while "/a/bc" only begins with the same letters.
  EXPECT_EQ(ids(store->taskIdsUsingDirectory("/a/b")), (std::set<std::string>{"codex:0", "codex:1"}));
  // The root is a special case, since it already ends in the slash that marks the boundary; each
  // absolute path lies below it.
  EXPECT_EQ(ids(store->taskIdsUsingDirectory("/")).size(), 3u);

  // The trees come unsorted and t1 comes twice. The result has each folder once in sorted order,
  // and t3 is missing because its only task is hidden.
  for (auto [id, tree] : {std::pair{"claude:1", "t2"}, {"claude:2", "t1"}, {"claude:3", "t1"}, {"claude:4", "t3"}}) {
    auto r = record(id, TaskStatus::running, "/x");
    r.worktreePath = std::string("/r/app/.claude/worktrees/") + tree;
    store->upsert(r, false);
  }
  store->hideTask("claude:4");
  EXPECT_EQ(store->taskDirectories("/r/app"),
            (std::vector<std::string>{"/r/app/.claude/worktrees/t1", "/r/app/.claude/worktrees/t2"}));
}

// ---------------------------------------------------------------- hiding, removal, dismissals

TEST_F(StoreFixture, HidingWritesTheArchiveInIdOrder) {
  // The id has no record, yet the removal is still announced, so a phone that shows the task from
  // earlier drops it.
  auto events = store->hideTask("codex:b");
  EXPECT_EQ(kinds(events), std::vector<std::string>{"taskRemoved"});
  clock->advance(5s);
  store->hideTask("codex:a");
  // Hiding a task again renews its time. Both entries below therefore carry second 05, although b
  // was first hidden at second 00, and the file lists them by id rather than by time.
  store->hideTask("codex:b");
  const auto text = readText(state / "hidden-tasks.json");
  EXPECT_EQ(text,
            R"({"tasks":[{"hiddenAt":"2026-01-01T00:00:05Z","taskId":"codex:a"},{"hiddenAt":"2026-01-01T00:00:05Z","taskId":"codex:b"}],"version":1})");
  // The store created both file and folder itself, readable by their owner alone.
  EXPECT_EQ(modeOf(state / "hidden-tasks.json"), 0600u);
  EXPECT_EQ(modeOf(state), 0700u);
  makeStore();
  EXPECT_TRUE(store->isHidden("codex:a"));
}

// With room for all four, nothing changes. For three, a and b tie as the oldest with "1", and a
// goes because its id is smaller. For one, only d with the greatest value "3" is left.
TEST(KeepNewest, OldestGoFirstTiesBySmallerId) {
  std::map<std::string, std::string> entries{{"c", "2"}, {"a", "1"}, {"b", "1"}, {"d", "3"}};
  EXPECT_EQ(keepNewest(entries, 4), entries);
  EXPECT_EQ(keepNewest(entries, 3), (std::map<std::string, std::string>{{"b", "1"}, {"c", "2"}, {"d", "3"}}));
  EXPECT_EQ(keepNewest(entries, 1), (std::map<std::string, std::string>{{"d", "3"}}));
}

TEST_F(StoreFixture, HiddenArchiveLoadRules) {
  writeText(state / "hidden-tasks.json",
            R"({"version":1,"tasks":[{"taskId":"codex:1","hiddenAt":"a"},{"taskId":"","hiddenAt":"b"},{"taskId":"codex:1","hiddenAt":"c"}]})");
  makeStore();
  EXPECT_TRUE(store->isHidden("codex:1"));
  store->saveHiddenTasks();
  EXPECT_NE(readText(state / "hidden-tasks.json").find(R"("hiddenAt":"c")"), std::string::npos);

  // Without a version the file as a whole is refused and its entries are not used.
  writeText(state / "hidden-tasks.json", R"({"tasks":[{"taskId":"codex:9","hiddenAt":"a"}]})");  // no version
  makeStore();
  EXPECT_FALSE(store->isHidden("codex:9"));
  // Kept aside, not overwritten by the next save.
  EXPECT_NE(readText(state / "hidden-tasks.json.corrupt").find("codex:9"), std::string::npos);
}

TEST_F(StoreFixture, RemovingAnUnknownTaskStillForgetsItsTurns) {
  store->upsert(record("codex:1", TaskStatus::completed), false);
  // Plants a turn count for an id that has no record. Removal returns no event for it but must
  // still clear the count, or a task that later came under this id would start from 3.
  store->withTurnEnds([](auto& ends) { ends["codex:ghost"] = TaskStore::TurnEnds{3, true}; });
  EXPECT_TRUE(store->removeTask("codex:ghost").empty());
  EXPECT_EQ(store->turnEndCount("codex:ghost"), 0);
  EXPECT_EQ(kinds(store->removeTask("codex:1")), std::vector<std::string>{"taskRemoved"});
}

TEST_F(StoreFixture, RemovingProjects) {
  store->replaceTasks(TaskSource::codex, {record("codex:1", TaskStatus::completed, "/work/app", "2026-01-05T00:00:00Z")},
                      {project("/work/app", "2026-01-04T00:00:00Z"), project("/work/empty", "2026-01-03T00:00:00Z")});
  auto stream = store->events();
  store->removeProject("/work/app");
  auto events = drain(*stream);
  // One snapshot tells the phone everything, with no separate removal for each task. The task is
  // gone from it and only /work/empty is left as a project.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Event::Kind::snapshot);
  EXPECT_TRUE(events[0].snapshot->tasks.empty());
  EXPECT_EQ(events[0].snapshot->projects.size(), 1u);
  EXPECT_EQ(modeOf(state / "removed-projects.json"), 0600u);
  store->removeProject("/work/app");  // again: accepted silently
  EXPECT_TRUE(drain(*stream).empty());
  // The removal is a matter of display: the record stays in the table and can still be asked for
  // by id.
  EXPECT_TRUE(store->task("codex:1").has_value());

  store->removeProject("/work/empty");  // shown without tasks: its lastUsedAt is the cutoff
  EXPECT_NE(readText(state / "removed-projects.json").find("2026-01-03T00:00:00Z"), std::string::npos);

  // Gives the home folder a task, so that it is refused because home is not a project and not
  // merely because nothing is there. The second path is refused as unknown.
  store->upsert(record("codex:2", TaskStatus::running, home), false);
  for (const std::string& path : {home, std::string("/nowhere")}) {
    try {
      store->removeProject(path);
      ADD_FAILURE() << path;
    } catch (const ConnectorError& error) {
      EXPECT_STREQ(error.what(), "本机没有这个项目");
    }
  }
  makeStore();
  EXPECT_TRUE(store->visibleTasks().empty() || store->visibleTasks()[0].id != "codex:1");
}

TEST_F(StoreFixture, ARemovedProjectComesBackOnlyForActivityAfterWhatItHeld) {
  // The project list says it was last used before its newest task's update (the list was read
  // earlier, or counts other sessions): the removal covers everything up to that update.
  struct Case {
    const char* startedAt;
    const char* updatedAt;
    bool comesBack;
  };
  // The removal reaches up to the later of the list's time, the fourth of January, and the task's
  // update, the fifth. A later session brings the project back only if it started on or after the
  // fifth, so the second case stays hidden although its update is from the sixth.
  const Case cases[] = {
      {"2026-01-04T12:00:00Z", "2026-01-04T12:00:00Z", false},  // a session seen only later, older than codex:1
      {"2026-01-04T12:00:00Z", "2026-01-06T00:00:00Z", false},  // began before, only its update is new
      {"2026-01-05T00:00:00Z", "2026-01-05T00:00:00Z", true},   // begun at the newest activity the removal held
      {"2026-01-06T00:00:00Z", "2026-01-06T00:00:00Z", true},
  };
  for (const auto& c : cases) {
    // Each case starts with an empty folder; a removal left by the previous one would otherwise
    // decide the result.
    fs::remove_all(state);
    makeStore();
    store->replaceTasks(TaskSource::codex,
                        {record("codex:1", TaskStatus::completed, "/work/app", "2026-01-05T00:00:00Z")},
                        {project("/work/app", "2026-01-04T00:00:00Z")});
    store->removeProject("/work/app");
    makeStore();  // what the removal left on disk decides, as after a restart
    // The same task and project are read again after the restart. They must not count as new
    // activity, since the removal already covered them.
    store->replaceTasks(TaskSource::codex,
                        {record("codex:1", TaskStatus::completed, "/work/app", "2026-01-05T00:00:00Z")},
                        {project("/work/app", "2026-01-04T00:00:00Z")});
    auto later = record("codex:2", TaskStatus::completed, "/work/app", c.updatedAt);
    later.startedAt = c.startedAt;
    store->upsert(later, false);
    const auto projects = store->visibleProjects();
    EXPECT_EQ(!projects.empty() && projects[0].path == "/work/app", c.comesBack) << c.startedAt << " " << c.updatedAt;
  }
}

TEST_F(StoreFixture, FailedDismissalSaveLeavesTheProjectShown) {
  store->replaceTasks(TaskSource::codex, {}, {project("/work/app")});
  fs::create_directories(state);
  writeText(state / "removed-projects.json", "");
  fs::remove(state / "removed-projects.json");
  // A folder that has something in it cannot be replaced by a file, so this save fails while the
  // rest of the state folder stays usable.
  fs::create_directories(state / "removed-projects.json" / "blocker");  // a folder where the file goes
  EXPECT_THROW(store->removeProject("/work/app"), platform::FileError);
  // The dismissal takes effect only once it is saved. After the throw the project is still shown,
  // so the screen and the disk do not disagree.
  EXPECT_EQ(store->visibleProjects().size(), 1u);
}

TEST_F(StoreFixture, ReactivatingADismissedSessionReconciles) {
  store->replaceTasks(TaskSource::codex, {record("codex:1", TaskStatus::completed, "/work/app", "2026-01-01T00:00:01Z")},
                      {});
  store->removeProject("/work/app");
  EXPECT_TRUE(store->visibleTasks().empty());
  // The session began before the removal and keeps that startedAt, but now it is running again.
  // That is enough to bring it back, and since the set of shown projects changes, a snapshot
  // follows the update.
  auto events = store->upsert(record("codex:1", TaskStatus::running, "/work/app", "2026-01-02T00:00:00Z"), false);
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"taskUpdated", "snapshot"}));
  EXPECT_EQ(store->visibleTasks().size(), 1u);
}

// The stored record of a dismissed task can still be passed to publish(), which holds its updates
// back so that the phone does not show the task again. Messages for the same task go through.
TEST_F(StoreFixture, PublicationHoldsBackUpdatesOfDismissedTasksOnly) {
  store->replaceTasks(TaskSource::codex, {record("codex:1", TaskStatus::completed)}, {});
  store->removeProject("/work/app");
  auto stream = store->events();
  auto stored = *store->task("codex:1");
  store->publish(Event::makeTaskUpdated(stored));
  store->publish(Event::makeTaskMessages(TaskMessages{.taskId = "codex:1", .agentId = "agent-1"}));
  auto got = drain(*stream);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, Event::Kind::taskMessages);
}

// ---------------------------------------------------------------- phone tasks and auto-approve

TEST_F(StoreFixture, PhoneTaskMarksAreSavedOnceAfterTheDelay) {
  // Storing a record that the phone started marks the task as well, so three marks exist before
  // the explicit one, which repeats codex:1 and does not add a fourth.
  for (auto id : {"codex:1", "codex:2", "codex:3"}) {
    auto r = record(id);
    r.origin = TaskOrigin::watch;
    store->upsert(r, false);
  }
  store->markPhoneStarted("codex:1");
  EXPECT_FALSE(fs::exists(state / "phone-tasks.json"));
  // Expects exactly one sleeper: the marks share one delayed save instead of scheduling one each.
  advance(1s, 1);
  runUntil([&] { return fs::exists(state / "phone-tasks.json"); });
  const auto text = readText(state / "phone-tasks.json");
  EXPECT_NE(text.find("codex:3"), std::string::npos);
  EXPECT_EQ(modeOf(state / "phone-tasks.json"), 0600u);
  EXPECT_EQ(store->phoneStartedTasks().size(), 3u);
}

// The connector's reading of its sessions lists every task as the computer's own; a task the
// phone started stays the phone's, after its turn and after a restart alike.
TEST_F(StoreFixture, ATaskThePhoneStartedStaysThePhonesWhenItsAgentListsItAsTheComputers) {
  auto started = record("codex:phone");
  started.origin = TaskOrigin::watch;
  store->upsert(started, false);
  store->upsert(record("codex:desk"), false);
  // Plays the connector's own reading of a session, which comes with the desktop as origin
  // whatever started the task.
  const auto listed = [](const std::string& id) { return record(id, TaskStatus::completed); };  // origin desktop
  store->upsert(listed("codex:phone"), false);
  store->upsert(listed("codex:desk"), false);
  EXPECT_EQ(store->task("codex:phone")->origin, TaskOrigin::watch);
  EXPECT_EQ(store->task("codex:desk")->origin, TaskOrigin::desktop);
  // What the phone sees is what the store holds.
  for (const auto& task : store->snapshot().tasks) {
    EXPECT_EQ(task.origin, task.id == "codex:phone" ? TaskOrigin::watch : TaskOrigin::desktop) << task.id;
  }

  // A marked task whose record was already kept as the computer's turns the phone's on its
  // next record, even an unchanged one.
  store->markPhoneStarted("codex:desk");
  store->upsert(listed("codex:desk"), false);
  EXPECT_EQ(store->task("codex:desk")->origin, TaskOrigin::watch);

  // Marks are saved with a delay, so they have to be written now for the new store to find them.
  store->flushPendingSaves();
  makeStore();
  store->upsert(listed("codex:phone"), false);
  store->upsert(listed("codex:other"), false);
  EXPECT_EQ(store->task("codex:phone")->origin, TaskOrigin::watch) << "after a restart";
  EXPECT_EQ(store->task("codex:other")->origin, TaskOrigin::desktop);
}

TEST_F(StoreFixture, FlushWritesAtOnceAndTheCancelledSaveWritesNothing) {
  // Nothing has changed yet, and a flush without changes creates no file.
  store->flushPendingSaves();
  EXPECT_FALSE(fs::exists(state / "phone-tasks.json"));
  store->markPhoneStarted("codex:1");
  store->flushPendingSaves();
  EXPECT_TRUE(fs::exists(state / "phone-tasks.json"));
  fs::remove(state / "phone-tasks.json");
  // Moves the clock directly instead of through advance(): the flush cancelled the delayed save,
  // so there is no sleeper to wait for. The deleted file would reappear if the old save still ran.
  clock->advance(2s);
  settle();
  EXPECT_FALSE(fs::exists(state / "phone-tasks.json"));
}

TEST_F(StoreFixture, PhoneMarksKeepTheNewest500AndWithoutAFileNothingIsScheduled) {
  // Counting from 1000 keeps all ids the same length, so their text order equals their number
  // order. All 500 marks carry the same time; the later one makes 501, and of the equal oldest the
  // smallest id, codex:1000, is dropped.
  for (int i = 0; i < 500; ++i) store->markPhoneStarted("codex:" + std::to_string(1000 + i));
  clock->advance(1s);
  store->markPhoneStarted("codex:new");
  store->flushPendingSaves();
  const auto text = readText(state / "phone-tasks.json");
  EXPECT_EQ(text.find("codex:1000"), std::string::npos);
  EXPECT_NE(text.find("codex:1001"), std::string::npos);
  EXPECT_NE(text.find("codex:new"), std::string::npos);

  auto o = options();
  o.phoneTasksURL.reset();
  makeStore(std::move(o));
  store->markPhoneStarted("codex:x");
  // Without a path there is nowhere to save, and no timer is started for it.
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST_F(StoreFixture, AutoApproveSwitchesRedecorateAndPersistSorted) {
  store->upsert(record("codex:1", TaskStatus::running, "/work/b"), false);
  // Two calls that change nothing: an empty path is refused, and switching off what is already off
  // is silent.
  EXPECT_TRUE(store->setAutoApprove(true, "").empty());
  EXPECT_TRUE(store->setAutoApprove(false, "/work/b").empty());
  EXPECT_EQ(kinds(store->setAutoApprove(true, "/work/b")), std::vector<std::string>{"snapshot"});
  store->setAutoApprove(true, "/work/a");
  EXPECT_EQ(store->task("codex:1")->autoApprove, true);
  EXPECT_EQ(readText(state / "auto-approve.json"), R"({"projects":["/work/a","/work/b"],"version":1})");
  store->setAutoApprove(false, "/work/b");
  EXPECT_FALSE(store->task("codex:1")->autoApprove.has_value());
  EXPECT_EQ(readText(state / "auto-approve.json"), R"({"projects":["/work/a"],"version":1})");

  // For a task the store does not hold, the folder decides, and a worktree counts as its
  // repository.
  EXPECT_TRUE(store->isAutoApproved("codex:unknown", "/work/a/.claude/worktrees/t1"));
  // The folder passed in is approved, but codex:1 is stored under /work/b, whose switch is off. A
  // caller cannot gain approval for a known task by naming another folder.
  EXPECT_FALSE(store->isAutoApproved("codex:1", "/work/a"));  // a stored task follows its record
  EXPECT_FALSE(store->isAutoApproved("codex:unknown", std::nullopt));

  // A loaded list is tidied: the empty path is left out, so that it can never count as approved,
  // and the doubled one does no harm.
  writeText(state / "auto-approve.json", R"({"projects":["","/z","/z"],"version":1})");
  makeStore();
  EXPECT_TRUE(store->isAutoApproveProject("/z"));
  EXPECT_FALSE(store->isAutoApproveProject(""));
}

// Runs four kinds of change through the same mishap: the write fails once, the folder works again,
// and then either the retry or the flush at quit has to bring the change to the disk before a new
// store reads it.
TEST_F(StoreFixture, AChangeWhoseWriteFailedOnceSurvivesARestart) {
  struct Case {
    const char* name;
    std::function<void()> before;  // written while the folder works
    std::function<void()> change;  // made while every write fails
    bool delayed;                  // written after artifactSaveDelay, not at once
    std::function<bool()> kept;    // asked of a new store over the same files
  };
  const std::vector<Case> cases{
      {"auto-approve off", [&] { store->setAutoApprove(true, "/work/app"); },
       [&] { store->setAutoApprove(false, "/work/app"); }, false,
       [&] { return !store->isAutoApproveProject("/work/app"); }},
      {"hidden task", [] {}, [&] { store->hideTask("codex:1"); }, false, [&] { return store->isHidden("codex:1"); }},
      {"phone-started mark", [] {}, [&] { store->markPhoneStarted("codex:1"); }, true,
       [&] { return readText(state / "phone-tasks.json").find("codex:1") != std::string::npos; }},
      {"shared artifact", [] {}, [&] { store->attachArtifact("codex:1", artifact("a1")); }, true,
       [&] { return store->artifacts("codex:1").size() == 1; }},
  };
  for (const auto& c : cases) {
    for (const bool atQuit : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (atQuit ? ", written by the flush at quit" : ", written by the retry"));
      fs::remove_all(state);
      makeStore();
      c.before();
      breakState();
      c.change();
      // The other changes try to write inside the call itself and have failed already. These wait
      // first, so the clock has to reach their save while the folder is still broken.
      if (c.delayed) advance(1s, 1);  // the delayed write runs, and fails
      repairState();
      if (atQuit) {
        store->flushPendingSaves();
      } else {
        advance(TaskStore::firstSaveRetry, 1);
      }
      // Drops what the store had in memory, so that kept() is answered from the files alone.
      makeStore();
      EXPECT_TRUE(c.kept());
    }
  }
}

TEST_F(StoreFixture, AFailingWriteIsRetriedWithALongerWaitEachTime) {
  // The first write fails at 0 s and the retry at 1 s fails too. The next wait is 2 s, so at 2 s
  // there is still no file although the folder works again, and at 3 s it is written.
  breakState();
  store->hideTask("codex:1");
  advance(1s, 1);  // the first retry, and it fails too
  repairState();
  advance(1s, 1);  // the second waits 2 s
  EXPECT_FALSE(fs::exists(state / "hidden-tasks.json"));
  advance(1s, 1);
  runUntil([&] { return fs::exists(state / "hidden-tasks.json"); });
  EXPECT_EQ(clock->sleepers(), 0u);  // written: nothing more is due

  // A later failure starts again at the first wait.
  breakState();
  store->hideTask("codex:2");
  // Repaired before the first retry. The file is there after a single second, so the earlier
  // success has reset the wait; without that it would still be two seconds or more.
  repairState();
  advance(1s, 1);
  runUntil([&] { return readText(state / "hidden-tasks.json").find("codex:2") != std::string::npos; });
}

// The switch works from memory even when it could not be written. The unsaved flag is how a caller
// learns that it would be lost by a restart, and it clears by itself when the retry succeeds.
TEST_F(StoreFixture, AnUnsavedAutoApproveSwitchIsReportedUntilWritten) {
  breakState();
  store->setAutoApprove(true, "/work/app");
  EXPECT_TRUE(store->isAutoApproveProject("/work/app"));  // in force meanwhile
  EXPECT_TRUE(store->hasUnsavedAutoApprove());
  repairState();
  advance(TaskStore::firstSaveRetry, 1);
  EXPECT_FALSE(store->hasUnsavedAutoApprove());
  EXPECT_EQ(readText(state / "auto-approve.json"), R"({"projects":["/work/app"],"version":1})");
}

// ---------------------------------------------------------------- outside-project rule

TEST_F(StoreFixture, WorkspaceAndProjectsRootChanges) {
  // A folder inside home is an ordinary project until it is named as the agent's own workspace.
  // The record already stored changes with the setting in both directions, without being published
  // again.
  store->upsert(record("codex:1", TaskStatus::running, home + "/openclaw-work"), false);
  EXPECT_FALSE(store->task("codex:1")->outsideProject.has_value());
  // The tilde stands for the home folder from the options, not for that of the user who runs the
  // tests.
  EXPECT_EQ(kinds(store->setAgentWorkspace("~/openclaw-work", TaskSource::openclaw)), std::vector<std::string>{"snapshot"});
  EXPECT_EQ(store->task("codex:1")->outsideProject, true);
  EXPECT_TRUE(store->setAgentWorkspace("~/openclaw-work", TaskSource::openclaw).empty());
  EXPECT_TRUE(store->setAgentWorkspace("/unrelated", TaskSource::pi).empty());
  store->setAgentWorkspace(std::nullopt, TaskSource::openclaw);
  EXPECT_FALSE(store->task("codex:1")->outsideProject.has_value());

  EXPECT_EQ(kinds(store->setProjectsRoot("/work/Projects")), std::vector<std::string>{"snapshot"});
  EXPECT_EQ(store->snapshot().agents[0].projectsRoot, "/work/Projects");
  EXPECT_TRUE(store->setProjectsRoot("/work/Projects").empty());
  // The folder that holds the projects is not a project itself, while a folder inside it is.
  // Spaces around the path are cut off, and a path of nothing but spaces has no project.
  EXPECT_EQ(store->projectRoot("/work/Projects"), std::nullopt);
  EXPECT_EQ(store->projectRoot(" /work/Projects/app "), "/work/Projects/app");
  // Only the worktree part is taken out; the subfolder behind it is kept.
  EXPECT_EQ(store->projectRoot("/r/app/.claude/worktrees/t1/src"), "/r/app/src");
  EXPECT_EQ(store->projectRoot("   "), std::nullopt);
  EXPECT_EQ(store->projectRoot("/tmp"), std::nullopt);
  // The path is resolved before it is judged: home/x/.. is home again and is refused like home.
  EXPECT_EQ(store->projectRoot(home + "/x/.."), std::nullopt);
}

// ---------------------------------------------------------------- artifacts

TEST_F(StoreFixture, AttachingArtifacts) {
  store->upsert(record("codex:1"), false);
  auto change = store->attachArtifact("codex:1", artifact("a"));
  EXPECT_EQ(kinds(change.events), std::vector<std::string>{"taskUpdated"});
  // The same id again replaces the entry instead of adding one, so nothing is displaced.
  change = store->attachArtifact("codex:1", artifact("a"));
  EXPECT_TRUE(change.displaced.empty());

  store->attachArtifact("codex:1", artifact("f", ArtifactKind::file), "K");
  store->attachArtifact("codex:1", artifact("p1", ArtifactKind::preview), "K");
  store->attachArtifact("codex:2", artifact("p-other", ArtifactKind::preview), "K");
  // A new preview takes the place of an earlier preview of the same task and origin. p1 goes; the
  // file f has the same origin but is no preview, a has no origin, and the preview of codex:2
  // belongs to another task.
  change = store->attachArtifact("codex:1", artifact("p2", ArtifactKind::preview), "K");
  ASSERT_EQ(change.displaced.size(), 1u);
  EXPECT_EQ(change.displaced[0].id, "p1");
  EXPECT_EQ(store->artifacts("codex:2").size(), 1u);  // another task's preview stays
  EXPECT_EQ(store->artifacts("codex:1").size(), 3u);  // p2, f, a: a file of that origin stays
  // Without an origin there is nothing to match, so p3 is added beside p2.
  EXPECT_TRUE(store->attachArtifact("codex:1", artifact("p3", ArtifactKind::preview)).displaced.empty());

  auto longTitle = artifact("t");
  longTitle.title = std::string(81, 'x');
  store->attachArtifact("codex:3", longTitle);
  // One character over the limit: 81 are cut to 80.
  EXPECT_EQ(store->artifacts("codex:3")[0].title.size(), 80u);

  for (int i = 0; i < 10; ++i) store->attachArtifact("codex:4", artifact("n" + std::to_string(i)));
  // A task keeps ten artifacts with the newest in front, so the eleventh pushes out the first one
  // attached. The displaced ones are returned, which lets the caller clean up whatever belongs to
  // them.
  change = store->attachArtifact("codex:4", artifact("n10"));
  ASSERT_EQ(change.displaced.size(), 1u);
  EXPECT_EQ(change.displaced[0].id, "n0");
  EXPECT_EQ(store->artifacts("codex:4").size(), 10u);
  EXPECT_EQ(store->artifacts("codex:4")[0].id, "n10");
}

TEST_F(StoreFixture, TwoHundredTasksHoldArtifactsAtMost) {
  for (int i = 0; i < 200; ++i) {
    char at[32];
    // Gives each task its own second, so that the oldest is clear: 75 becomes 00:01:15, and task 0
    // has the earliest time.
    std::snprintf(at, sizeof at, "2026-01-01T00:%02d:%02dZ", i / 60, i % 60);
    store->attachArtifact("codex:t" + std::to_string(i), artifact("a" + std::to_string(i), ArtifactKind::file, at));
  }
  store->upsert(record("codex:t0"), false);
  EXPECT_TRUE(store->task("codex:t0")->artifacts.has_value());
  // The newcomer is dated long before all the others and is kept all the same: the task that was
  // just given an artifact is not the one to be dropped. The oldest of the rest, t0, loses its
  // artifact.
  auto change = store->attachArtifact("codex:new", artifact("x", ArtifactKind::file, "2000-01-01T00:00:00Z"));
  ASSERT_EQ(change.displaced.size(), 1u);
  EXPECT_EQ(change.displaced[0].id, "a0");
  EXPECT_FALSE(store->task("codex:t0")->artifacts.has_value());
  EXPECT_EQ(kinds(change.events), std::vector<std::string>{"taskUpdated"});  // codex:new has no record
  EXPECT_EQ(store->artifacts("codex:new").size(), 1u);
}

TEST_F(StoreFixture, RemovingAndExpiringArtifacts) {
  store->upsert(record("codex:1"), false);
  // Removing an artifact that is not there changes nothing, so there is no event and no save is
  // due.
  EXPECT_TRUE(store->updateArtifacts("codex:1", "none").empty());
  EXPECT_EQ(clock->sleepers(), 0u);  // no save scheduled
  auto soon = artifact("soon");
  soon.expiresAt = "2026-01-01T00:00:10Z";
  auto odd = artifact("odd");
  // A time that cannot be read does not expire the artifact; it stays until it is removed.
  odd.expiresAt = "next tuesday";
  store->attachArtifact("codex:1", soon);
  store->attachArtifact("codex:1", odd);
  // Reaches the expiry time exactly, which is already enough to expire it.
  clock->advance(10s);
  auto stream = store->events();
  auto snapshot = store->snapshot();
  auto got = drain(*stream);
  ASSERT_EQ(got.size(), 1u);  // the expiry's update comes before the snapshot exists
  EXPECT_EQ(got[0].kind, Event::Kind::taskUpdated);
  ASSERT_EQ(store->artifacts("codex:1").size(), 1u);
  EXPECT_EQ(kinds(store->updateArtifacts("codex:1", "odd")), std::vector<std::string>{"taskUpdated"});
  EXPECT_FALSE(store->task("codex:1")->artifacts.has_value());
  // When the last artifact goes, the task's whole entry goes with it, and no empty list is left
  // behind.
  EXPECT_FALSE(store->storedArtifacts("codex:1").has_value());
}

TEST_F(StoreFixture, ArtifactBurstsAreSavedOnceAndReload) {
  for (int i = 0; i < 5; ++i) store->attachArtifact("codex:1", artifact("a" + std::to_string(i)));
  store->attachArtifact("codex:2", artifact("p", ArtifactKind::preview), "K");
  // Six changes wait on one timer.
  advance(1s, 1);
  runUntil([&] { return fs::exists(state / "artifacts.json"); });
  const auto text = readText(state / "artifacts.json");
  EXPECT_NE(text.find(R"("id":"a4")"), std::string::npos);
  // Only the preview was attached with this origin, so finding it shows that previews are written
  // to the file. They are left out when the file is loaded.
  EXPECT_NE(text.find(R"("origin":"K")"), std::string::npos);
  EXPECT_EQ(modeOf(state / "artifacts.json"), 0600u);
  makeStore();
  EXPECT_EQ(store->artifacts("codex:1").size(), 5u);
  EXPECT_TRUE(store->artifacts("codex:2").empty());  // previews never survive a restart
}

TEST_F(StoreFixture, ArtifactArchiveLoadRules) {
  writeText(state / "artifacts.json",
            R"({"version":1,"tasks":[{"taskId":"codex:1","artifacts":[{"artifact":{"id":"bad","kind":"hologram","title":"t","createdAt":"c"}},{"artifact":{"id":"ok","kind":"file","title":"t","createdAt":"c"}},{"artifact":{"id":"old","kind":"file","title":"t","createdAt":"c","expiresAt":"2025-01-01T00:00:00Z"}}]}]})");
  makeStore();
  auto kept = store->artifacts("codex:1");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, "ok");

  std::string many = R"({"version":1,"tasks":[)";
  for (int i = 0; i < 250; ++i) {
    char at[32];
    std::snprintf(at, sizeof at, "2026-01-01T00:%02d:%02dZ", i / 60, i % 60);
    if (i) many += ",";
    many += R"({"taskId":"codex:t)" + std::to_string(i) + R"(","artifacts":[{"artifact":{"id":"a","kind":"file","title":"t","createdAt":")" + at + R"("}}]})";
  }
  many += "]}";
  writeText(state / "artifacts.json", many);
  makeStore();
  // Of 250 tasks the 200 newest are kept. Their times rise with the number, so 0 to 49 are dropped
  // and 50 is the oldest that stays.
  EXPECT_TRUE(store->artifacts("codex:t49").empty());
  EXPECT_FALSE(store->artifacts("codex:t50").empty());

  // An entry without a task id makes the whole file unreadable, unlike a single bad artifact
  // above. The file is set aside under another name, and the store starts empty.
  writeText(state / "artifacts.json", R"({"version":1,"tasks":[{"artifacts":[]}]})");
  makeStore();
  EXPECT_TRUE(fs::exists(state / "artifacts.json.corrupt"));
  store->flushPendingSaves();
  // Adds and removes the same artifact, so that a save is due while nothing is left to keep. What
  // gets written is an empty list, with no entry for the task.
  store->attachArtifact("codex:1", artifact("x"));
  store->updateArtifacts("codex:1", "x");
  store->flushPendingSaves();
  EXPECT_EQ(readText(state / "artifacts.json"), R"({"tasks":[],"version":1})");
}

// A number too large for a double would be read as an infinity that no snapshot holding it
// could seal; the archive that holds one is refused at load, like any unreadable archive.
TEST_F(StoreFixture, AnArchivedNumberBeyondADoubleIsRefusedAtLoad) {
  writeText(state / "artifacts.json",
            R"({"version":1,"tasks":[{"taskId":"codex:1","artifacts":[{"artifact":{"id":"v","kind":"video","title":"t","createdAt":"c","duration":1e400}}]}]})");
  makeStore();
  store->upsert(record("codex:1"), false);
  EXPECT_TRUE(store->artifacts("codex:1").empty());
  EXPECT_NO_THROW((void)protocol::ProtocolJSON::encode(store->snapshot()));
  EXPECT_TRUE(fs::exists(state / "artifacts.json.corrupt"));
}

TEST_F(StoreFixture, HidingATaskDropsItsArtifacts) {
  store->attachArtifact("codex:1", artifact("a"));
  // Puts the artifact on the disk first; only then does the empty file at the end prove that
  // hiding took it away and that it was not simply never written.
  store->flushPendingSaves();
  store->hideTask("codex:1");
  EXPECT_TRUE(store->artifacts("codex:1").empty());
  store->flushPendingSaves();
  EXPECT_EQ(readText(state / "artifacts.json"), R"({"tasks":[],"version":1})");
}

// ---------------------------------------------------------------- connector switches

TEST_F(StoreFixture, SwitchingAConnectorOffRemovesOwnedAndHandedOffTasks) {
  // Three tasks in three states: pi:1 is owned live, pi:2 has just been released and pi:3 is
  // neither. A sync would spare the first two, but switching the connector off removes all three
  // and ends the ownership.
  store->replaceTasks(TaskSource::pi, {record("pi:1"), record("pi:2"), record("pi:3")}, {});
  store->claimLiveOwnership("pi:1");
  store->claimLiveOwnership("pi:2");
  store->releaseLiveOwnership("pi:2");
  auto events = store->setConnectorEnabledAndPublish(ConnectorKind::pi, false);
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"taskRemoved", "taskRemoved", "taskRemoved", "snapshot"}));
  bool piShownOff = false;
  for (const auto& info : events.back().snapshot->agents[0].connectors) {
    if (info.kind == ConnectorKind::pi) piShownOff = !info.enabled;
  }
  EXPECT_TRUE(piShownOff);
  EXPECT_FALSE(store->isLiveOwned("pi:1"));
  // Repeating the switch still sends a snapshot, so a phone that missed the first one learns the
  // state.
  EXPECT_EQ(kinds(store->setConnectorEnabledAndPublish(ConnectorKind::pi, false)), std::vector<std::string>{"snapshot"});
  EXPECT_EQ(kinds(store->setConnectorEnabledAndPublish(ConnectorKind::pi, true)), std::vector<std::string>{"snapshot"});
}

TEST_F(StoreFixture, SwitchingAnAcpAgentOffRemovesOnlyItsTasks) {
  store->replaceAcpTasks({record("acp:a1:y"), record("acp:a1:x"), record("acp:a10:z")}, {}, {"a1", "a10"});
  auto events = store->setAcpEnabledAndPublish("a1", false);
  // Two removals in id order, x before y although y was listed first, and the snapshot as the
  // third event.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].taskId, "acp:a1:x");
  EXPECT_EQ(events[1].taskId, "acp:a1:y");
  EXPECT_TRUE(store->task("acp:a10:z").has_value());
}

TEST_F(StoreFixture, PhoneSwitchRefusals) {
  auto command = [](std::string agentId, ConnectorKind kind, std::optional<std::string> id) {
    return Command::make(Command::SetConnectorEnabled{.connector = kind, .enabled = false, .connectorId = id},
                         "2026-01-01T00:00:00Z", "cmd-1", agentId);
  };
  struct Case {
    Command command;
    std::optional<std::string> error;
  };
  auto noPayload = command("agent-1", ConnectorKind::pi, std::nullopt);
  noPayload.setConnectorEnabled.reset();
  // Carries a complete switch payload under another command kind, so it is refused for its kind
  // alone.
  auto otherKind = command("agent-1", ConnectorKind::pi, std::nullopt);
  otherKind.kind = Command::Kind::approve;
  // The cases share one store. The refused ones must leave it as it was, and the only accepted
  // switch comes last. An ACP command needs an id the registry knows; without one, the message
  // ends after the colon.
  const Case cases[] = {
      {command("agent-2", ConnectorKind::pi, std::nullopt), "命令的目标电脑不是本机"},
      {otherKind, "这个版本的 Agent 还不支持 approve"},
      {noPayload, "缺少 setConnectorEnabled 载荷"},
      {command("agent-1", ConnectorKind::acp, std::nullopt), "本机没有这个 ACP agent："},
      {command("agent-1", ConnectorKind::acp, "zz"), "本机没有这个 ACP agent：zz"},
      {command("agent-1", ConnectorKind::dsh, std::nullopt), "本机没有 dsh 连接器"},
      {command("agent-1", ConnectorKind::pi, std::nullopt), std::nullopt},
  };
  for (const auto& c : cases) {
    auto [result, events] = store->setConnectorEnabled(c.command);
    EXPECT_EQ(result.commandId, "cmd-1");
    EXPECT_EQ(result.finishedAt, "2026-01-01T00:00:00Z");
    EXPECT_EQ(result.ok, !c.error.has_value());
    EXPECT_EQ(result.error, c.error);
    // A refusal changes nothing, so it returns a result but no events; the accepted command
    // returns events as well.
    EXPECT_EQ(events.empty(), c.error.has_value());
  }
}

// ---------------------------------------------------------------- inspections

SystemPermissionNotice dialog(std::string id, bool screenshot = false) {
  // All fields but the id are fixed, so two notices with the same id and no screenshot compare
  // equal, which the tests use for their expectations.
  SystemPermissionNotice n{.id = std::move(id), .detectedAt = "t", .dialogText = "allow?"};
  if (screenshot) n.screenshot = artifact("shot", ArtifactKind::image);
  return n;
}

TEST_F(StoreFixture, PermissionInspectionAttachesTheDialogAndAnnouncesItOnce) {
  auto o = options();
  // Finds the same dialog whichever task failed, as with one dialog standing on the screen while
  // two tasks fail behind it.
  o.systemPermissionInspector = []() -> Awaitable<std::optional<SystemPermissionNotice>> { co_return dialog("D"); };
  makeStore(std::move(o));
  auto stream = store->events();
  store->upsert(record("codex:1"), false);
  store->upsert(record("codex:2"), false);
  store->upsert(record("codex:1", TaskStatus::failed), true);
  store->upsert(record("codex:2", TaskStatus::failed), true);
  // The failing records only start the inspections; these finish while runUntil() runs the
  // io_context.
  runUntil([&] { return !store->hasInspectionInFlight("codex:1") && !store->hasInspectionInFlight("codex:2"); });
  EXPECT_EQ(store->task("codex:1")->systemPermission, dialog("D"));
  EXPECT_EQ(store->task("codex:2")->systemPermission, dialog("D"));
  int permissionNotices = 0;
  for (const auto& e : drain(*stream)) {
    if (e.kind == Event::Kind::notify && e.notify->title == "电脑需要系统授权") {
      ++permissionNotices;
      EXPECT_EQ(e.notify->body, "任务失败后检测到系统授权弹窗，请到电脑屏幕上查看并处理。");
      EXPECT_EQ(e.notify->requestId, "D");
    }
  }
  // Both tasks show the dialog, but the phone is told once, because the notice goes by the
  // dialog's id and not by the task.
  EXPECT_EQ(permissionNotices, 1);

  store->setSystemPermissionInspector(nullptr);  // clears stored notices and the memory
  EXPECT_FALSE(store->task("codex:1")->systemPermission.has_value());
  // The same dialog D can be announced again straight away, which shows that the memory of notices
  // went together with the inspector.
  EXPECT_TRUE(store->systemPermissionNotification(dialog("D", true), "codex:1").has_value());
  EXPECT_EQ(store->systemPermissionNotification(dialog("E", true), "")->body,
            "任务失败后检测到系统授权弹窗，请到电脑屏幕上查看并处理。 可在 App 中查看截图。");
}

TEST_F(StoreFixture, PermissionNoticeMemory) {
  EXPECT_TRUE(store->systemPermissionNotification(dialog("D"), "t").has_value());
  // The memory lasts 600 s from the announcement: silent at 599, announced again at 600.
  clock->advance(599s);
  EXPECT_FALSE(store->systemPermissionNotification(dialog("D"), "t").has_value());
  clock->advance(1s);
  EXPECT_TRUE(store->systemPermissionNotification(dialog("D"), "t").has_value());
  for (int i = 0; i < 200; ++i) {
    // One millisecond apart, so that each id has its own time and D is clearly the earliest when
    // the memory is full. All of this takes 0.2 s, so D is dropped for lack of room and not for
    // its age.
    clock->advance(1ms);
    store->systemPermissionNotification(dialog("n" + std::to_string(i)), "t");
  }
  // 201 ids were announced within 600 s: the earliest ("D") was forgotten.
  EXPECT_TRUE(store->systemPermissionNotification(dialog("D"), "t").has_value());

  auto stream = store->events();
  // A notice is published only for this store's own agent id. The two refused ones must not be
  // remembered either, or the third call with the same dialog would be silent.
  store->publishSystemPermissionNotice(dialog("Z"), std::nullopt, "");
  store->publishSystemPermissionNotice(dialog("Z"), std::nullopt, "agent-2");
  EXPECT_TRUE(drain(*stream).empty());
  store->publishSystemPermissionNotice(dialog("Z"), std::nullopt, "agent-1");
  auto got = drain(*stream);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].notify->taskId, "");
}

TEST_F(StoreFixture, FolderInspectionWaitsForTheTurnEnd) {
  // Atomic, so that the count stays right even if the probe runs on another thread than the test.
  std::atomic<int> probes = 0;
  auto o = options();
  o.directoryProbe = DirectoryProbe(
      2s, [&](const std::string&) { ++probes; return std::optional(DirectoryProbe::Access::missing); },
      [](const std::string&) { return FailureDiagnosis::Folder(FailureDiagnosis::Folder::other); }, clock);
  makeStore(std::move(o));
  store->upsert(record("codex:1"), true);
  const auto before = store->turnEndCount("codex:1");
  // Asks before the turn has ended. The request is held with the count of ended turns seen so far,
  // and the folder is looked at only when that count moves on, which the failed record below
  // brings about.
  store->inspectFailedTaskFolder("codex:1", before);  // the turn has not ended yet
  EXPECT_EQ(probes, 0);
  store->upsert(record("codex:1", TaskStatus::failed), true);
  runUntil([&] { return store->task("codex:1")->diagnosis.has_value(); });
  // Comes from the probe's answer that the folder is missing. The next running record clears it,
  // because it explained the failed turn only.
  EXPECT_EQ(store->task("codex:1")->diagnosis, FailureDiagnosis::projectMissing());
  store->upsert(record("codex:1"), true);
  EXPECT_FALSE(store->task("codex:1")->diagnosis.has_value());

  // A connector diagnosis wins: no folder inspection at the turn end.
  store->inspectFailedTaskFolder("codex:1", store->turnEndCount("codex:1"));
  auto failed = record("codex:1", TaskStatus::failed);
  failed.diagnosis = FailureDiagnosis::notSignedIn();
  store->upsert(failed, true);
  settle();
  // Still the one look from the first failure. The connector already said why the turn failed, so
  // looking at the folder could add nothing.
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(store->task("codex:1")->diagnosis, FailureDiagnosis::notSignedIn());
}

TEST_F(StoreFixture, SettingTheAgentIdRestampsEverything) {
  store->upsert(record("codex:1"), false);
  store->replaceTasks(TaskSource::claude, {}, {project("/r/app")});
  // Sets the id it already has, then a new one. Records and projects stored earlier must carry the
  // new id without being published again.
  store->setAgentId("agent-1");
  store->setAgentId("agent-9");
  EXPECT_EQ(store->identity().agentId(), "agent-9");
  EXPECT_EQ(store->task("codex:1")->agentId, "agent-9");
  EXPECT_EQ(store->visibleProjects()[0].agentId, "agent-9");
}


// ---------------------------------------------------------------- turns cut off by a restart

struct TurnsInFlightFixture : StoreFixture {
  TaskStore::Options withTurns() {
    auto o = options();
    o.turnsInFlightURL = state / "turns-in-flight.json";
    return o;
  }
  void SetUp() override {
    StoreFixture::SetUp();
    // Replaces the store that the base SetUp has just made, this time with the extra path.
    makeStore(withTurns());
  }
  // This agent runs a turn of `id`: the connector publishes it running, the dispatcher notes it.
  void startTurn(const std::string& id, std::string updatedAt = "2026-01-01T00:00:00Z") {
    // The record has to be running before the turn is noted, since a task that is already over is
    // not noted as in flight.
    store->upsert(record(id, TaskStatus::running, "/work/app", std::move(updatedAt)), false);
    store->noteTurnInFlight(id);
  }
  void restart() { makeStore(withTurns()); }
  // Counts from the clock's start, so at(5s) is the time the clock shows after moving five
  // seconds, in the text form used in records.
  std::string at(Clock::Duration sinceStart) const { return ProtocolJSON::timestamp(ManualClock::defaultStart() + sinceStart); }
  void writeTurnsFile(const std::string& text) {
    fs::create_directories(state);
    std::ofstream(state / "turns-in-flight.json") << text;
  }
};

// What the session's file shows after the agent died in the turn, and what the phone sees.
TEST_F(TurnsInFlightFixture, ATurnThisAgentNeverSawEndIsInterruptedAfterARestart) {
  struct Case {
    std::string id;
    TaskStatus read;
    TaskStatus shown;
  };
  const Case cases[] = {
      {"pi:1", TaskStatus::running, TaskStatus::interrupted},  // an open turn (Pi, Hermes)
      {"codex:1", TaskStatus::running, TaskStatus::interrupted},
      {"claude:1", TaskStatus::waitingApproval, TaskStatus::interrupted},
      // Claude Code's file shows a cut-off turn as a prompt without an answer; Pi's and
      // Codex's show a finished one as finished.
      {"claude:1", TaskStatus::completed, TaskStatus::interrupted},
      {"pi:1", TaskStatus::completed, TaskStatus::completed},
      {"codex:1", TaskStatus::completed, TaskStatus::completed},
      {"pi:1", TaskStatus::interrupted, TaskStatus::interrupted},
      {"pi:1", TaskStatus::failed, TaskStatus::failed},
      {"claude:1", TaskStatus::idle, TaskStatus::idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + std::string(toRawValue(c.read)));
    startTurn(c.id);
    restart();
    auto read = record(c.id, c.read);
    // Read as not controllable, so that the check below shows the store's part: where it turns the
    // status into interrupted, it also makes the task controllable again.
    read.controllable = false;
    store->upsert(read, false);
    EXPECT_EQ(store->task(c.id)->status, c.shown);
    if (c.read != c.shown) EXPECT_TRUE(store->task(c.id)->controllable);
    // The same reading again (a later scan) keeps it so, and so does a second restart.
    store->upsert(read, false);
    EXPECT_EQ(store->task(c.id)->status, c.shown);
    restart();
    store->upsert(read, false);
    EXPECT_EQ(store->task(c.id)->status, c.shown);
    // Removes the file and builds a store without it, because several cases use the same id and
    // must not inherit the turn noted before.
    fs::remove(state / "turns-in-flight.json");
    restart();
  }
}

// A turn noted while its file could not be written is written by the retry, so a kill after
// that still leaves it shown cut off.
TEST_F(TurnsInFlightFixture, ATurnWhoseRecordFailedToWriteIsWrittenByTheRetry) {
  store->upsert(record("pi:1", TaskStatus::running), false);
  breakState();
  store->noteTurnInFlight("pi:1");
  repairState();
  advance(TaskStore::firstSaveRetry, 1);
  restart();
  store->upsert(record("pi:1", TaskStatus::running), false);
  EXPECT_EQ(store->task("pi:1")->status, TaskStatus::interrupted);
}

TEST_F(TurnsInFlightFixture, OnlyTurnsThatStayedOpenAreTakenForCutOff) {
  // Seen ending: no longer in flight.
  startTurn("pi:ended");
  store->upsert(record("pi:ended", TaskStatus::completed), false);
  // Already over when the dispatcher got to note it (a quick turn).
  store->upsert(record("pi:quick", TaskStatus::completed), false);
  // The record is already completed, so nothing must be kept. Otherwise the next run would take
  // this finished turn for one that was cut off.
  store->noteTurnInFlight("pi:quick");
  // Never started by this agent: a turn under way at the computer.
  store->upsert(record("pi:desktop", TaskStatus::running), false);
  // Started here and cut off, but the session went on at the computer after the restart.
  startTurn("pi:went-on");
  restart();
  store->upsert(record("pi:ended", TaskStatus::completed), false);
  store->upsert(record("pi:quick", TaskStatus::completed), false);
  store->upsert(record("pi:desktop", TaskStatus::running), false);
  store->upsert(record("pi:went-on", TaskStatus::running), false);
  EXPECT_EQ(store->task("pi:went-on")->status, TaskStatus::interrupted);
  // Same task, same status, but five minutes later than the cut-off turn could have written. The
  // session is evidently alive, so it is shown running, and that holds after one more restart.
  store->upsert(record("pi:went-on", TaskStatus::running, "/work/app", "2026-01-01T00:05:00Z"), false);
  EXPECT_EQ(store->task("pi:ended")->status, TaskStatus::completed);
  EXPECT_EQ(store->task("pi:quick")->status, TaskStatus::completed);
  EXPECT_EQ(store->task("pi:desktop")->status, TaskStatus::running);
  EXPECT_EQ(store->task("pi:went-on")->status, TaskStatus::running);
  restart();
  store->upsert(record("pi:went-on", TaskStatus::running, "/work/app", "2026-01-01T00:05:00Z"), false);
  EXPECT_EQ(store->task("pi:went-on")->status, TaskStatus::running);
  EXPECT_EQ(modeOf(state / "turns-in-flight.json"), 0600);
}

TEST_F(TurnsInFlightFixture, ANewTurnAfterTheRestartIsTrackedAfresh) {
  startTurn("pi:1");
  restart();
  store->upsert(record("pi:1", TaskStatus::running), false);
  ASSERT_EQ(store->task("pi:1")->status, TaskStatus::interrupted);
  // A follow-up from the phone: the connector publishes the new turn, the dispatcher notes it.
  startTurn("pi:1", "2026-01-01T00:09:00Z");
  // The later running record of the follow-up ends the interrupted state, and the turn is then
  // noted as this run's own.
  EXPECT_EQ(store->task("pi:1")->status, TaskStatus::running);
  store->upsert(record("pi:1", TaskStatus::completed, "/work/app", "2026-01-01T00:10:00Z"), false);
  restart();
  store->upsert(record("pi:1", TaskStatus::completed, "/work/app", "2026-01-01T00:10:00Z"), false);
  EXPECT_EQ(store->task("pi:1")->status, TaskStatus::completed);
}

// The session may go on at the computer while the agent is down (a turn finished in a
// terminal, one under way in Codex's or Pi's own program): its record, read after the
// restart, is later than the stopped run's end and is shown as it is; what the cut-off turn
// itself left is not.
TEST_F(TurnsInFlightFixture, ASessionThatWentOnWhileTheAgentWasDownIsShownAsItIs) {
  struct Case {
    std::string id;
    bool quit;     // stopped (the flush at quit), else killed
    bool wentOn;   // the session changed after the agent had gone
    TaskStatus read;
    TaskStatus shown;
  };
  const Case cases[] = {
      {"claude:1", true, true, TaskStatus::completed, TaskStatus::completed},
      {"claude:1", true, false, TaskStatus::completed, TaskStatus::interrupted},
      {"claude:1", false, true, TaskStatus::completed, TaskStatus::completed},
      {"claude:1", false, false, TaskStatus::completed, TaskStatus::interrupted},
      {"codex:1", false, true, TaskStatus::running, TaskStatus::running},
      {"codex:1", false, false, TaskStatus::running, TaskStatus::interrupted},
      {"pi:1", true, true, TaskStatus::running, TaskStatus::running},
      {"pi:1", true, false, TaskStatus::waitingApproval, TaskStatus::interrupted},
  };
  // Follows the fixture's clock, which runs on from case to case; both must be moved by the same
  // amounts, or the times built with at() would no longer fit.
  Clock::Duration elapsed{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + (c.quit ? " stopped" : " killed") + (c.wentOn ? ", went on" : ", left as cut"));
    fs::remove(state / "turns-in-flight.json");
    restart();
    startTurn(c.id, at(elapsed));
    // The turn's process writes until the agent ends (a kill ends it within seconds).
    clock->advance(5s);
    elapsed += 5s;
    // The moment the agent ends. A record dated exactly then still counts as the cut-off turn's
    // own, while anything from the time the agent was down counts as the session going on.
    const std::string lastOwnWrite = at(elapsed);
    // A clean stop writes the file once more with the time of the end. A killed agent cannot, so
    // its file must already reach far enough ahead to cover these five seconds.
    if (c.quit) store->flushPendingSaves();
    restart();
    clock->advance(10min);  // the agent is down; the user may work at the computer
    elapsed += 10min;
    // In the first case the turn starts at 0 s and the agent ends at 5 s. A session that went on
    // is dated 10 min 5 s less one minute, so 9 min 5 s; one that did not keeps the 5 s.
    auto read = record(c.id, c.read, "/work/app", c.wentOn ? at(elapsed - 1min) : lastOwnWrite);
    store->upsert(read, false);
    EXPECT_EQ(store->task(c.id)->status, c.shown);
    // So it stays through a later reading and a second restart.
    store->upsert(read, false);
    restart();
    store->upsert(read, false);
    EXPECT_EQ(store->task(c.id)->status, c.shown);
  }
}

// While turns run, the file is written again before what it says runs out, so that after a
// kill it still covers the turns' last writes; once none runs, nothing more is written.
TEST_F(TurnsInFlightFixture, WhileTurnsRunTheFileKeepsUpWithTheRun) {
  startTurn("codex:1", at(0s));
  // Each step waits for the refresh timer and lets it write. The two steps make 20 s, and the
  // record below is dated 25 s, five seconds after the last write, so the file has to claim time
  // ahead of the moment it is written.
  advance(TaskStore::turnsInFlightRefresh, 1);
  advance(TaskStore::turnsInFlightRefresh, 1);
  clock->advance(5s);  // killed here, 25 s in, its turn's process writing to the last
  restart();
  store->upsert(record("codex:1", TaskStatus::running, "/work/app", at(25s)), false);
  EXPECT_EQ(store->task("codex:1")->status, TaskStatus::interrupted);

  startTurn("pi:1", at(30s));
  settle();
  // The one sleeper is the next refresh, kept going by the turn that is running.
  ASSERT_EQ(clock->sleepers(), 1u);
  store->upsert(record("pi:1", TaskStatus::completed, "/work/app", at(31s)), false);
  settle();
  EXPECT_EQ(clock->sleepers(), 0u) << "written again with no turn of this run under way";
}

// A file of the version before `ownUntil` says nothing of when its run ended: its turns are
// taken for cut off, whatever the record shows (the other reading would leave a turn whose
// process is gone shown running for good). Its keys stay in what is written now.
TEST_F(TurnsInFlightFixture, AnOlderFileIsReadTheCautiousWay) {
  writeTurnsFile(R"({"tasks":[{"startedAt":"2026-01-01T00:00:00Z","taskId":"codex:old"},)"
                 R"({"startedAt":"2026-01-01T00:00:00Z","taskId":"claude:old"}],"version":1})");
  restart();
  // Three hours later than the noted start. In a file that told when its run ended, such a record
  // would count as the session going on; here there is no such time to compare with.
  store->upsert(record("codex:old", TaskStatus::running, "/work/app", at(3h)), false);
  store->upsert(record("claude:old", TaskStatus::completed, "/work/app", at(3h)), false);
  EXPECT_EQ(store->task("codex:old")->status, TaskStatus::interrupted);
  EXPECT_EQ(store->task("claude:old")->status, TaskStatus::interrupted);

  startTurn("pi:new", at(0s));
  const auto file = ProtocolJSON::parse(*platform::readFileIfExists(state / "turns-in-flight.json"));
  const auto& tasks = file.as_object().at("tasks").as_array();
  // The two old turns are still there beside the new one: an undecided entry from the previous run
  // is carried over when the file is written again.
  ASSERT_EQ(tasks.size(), 3u);
  for (const auto& entry : tasks) {
    EXPECT_TRUE(entry.as_object().at("taskId").is_string());
    EXPECT_TRUE(entry.as_object().at("startedAt").is_string());
  }
  EXPECT_EQ(file.as_object().at("version").as_int64(), 1);
}

// Past the cap the previous run's oldest turns go first, whatever their ids.
TEST_F(TurnsInFlightFixture, PastTheCapThePreviousRunsOldestTurnsGoFirst) {
  std::string text = R"({"version":1,"tasks":[)";
  for (std::size_t i = 0; i < TaskStore::maxPhoneStarted; ++i) {
    // The older the turn, the greater its id.
    const std::string id = "pi:" + std::to_string(1000 + TaskStore::maxPhoneStarted - i);
    text += (i ? "," : "") + std::string(R"({"taskId":")") + id + R"(","startedAt":")" + at(std::chrono::minutes(i)) + R"("})";
  }
  writeTurnsFile(text + "]}");
  restart();
  // The file was full, so this turn is one too many and pushes out the oldest.
  startTurn("pi:new", at(1000min));
  restart();
  const std::string oldest = "pi:" + std::to_string(1000 + TaskStore::maxPhoneStarted);
  const std::string newest = "pi:1001";
  for (const auto& id : {oldest, newest}) store->upsert(record(id, TaskStatus::running), false);
  // A turn that is no longer in the file cannot be recognised as cut off, so its record is taken
  // as it reads.
  EXPECT_EQ(store->task(oldest)->status, TaskStatus::running) << "the oldest turn was dropped";
  EXPECT_EQ(store->task(newest)->status, TaskStatus::interrupted);
}

// A DeepSeek Harness turn runs in this agent's `dsh` child, which ends with it.
TEST_F(TurnsInFlightFixture, ADeepSeekHarnessTurnOfThisAgentsChildIsCutOffByItsEnd) {
  startTurn("dsh:s1");
  startTurn("openclaw:main");
  restart();
  store->upsert(record("dsh:s1", TaskStatus::running), false);
  store->upsert(record("openclaw:main", TaskStatus::running), false);
  EXPECT_EQ(store->task("dsh:s1")->status, TaskStatus::interrupted);
  EXPECT_EQ(store->task("openclaw:main")->status, TaskStatus::running) << "OpenClaw's gateway runs on";
}

}  // namespace
}  // namespace mobrel::kit
