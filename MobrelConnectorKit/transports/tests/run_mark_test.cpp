#include "MobrelConnectorKit/transports/run_mark.hpp"
#include "MobrelConnectorKit/transports/child_group_record.hpp"
#include "MobrelConnectorKit/transports/child_process.hpp"

#include "platform/process_tree.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {

class RunMarkTest : public ::testing::Test {
 protected:
  // `sleep 600` with only PATH and, when given, the variable `variable`=`value`; `ignoringTerm`
  // runs it with SIGTERM ignored.
  std::shared_ptr<ChildProcess> sleeper(const std::string& variable, const std::string& value, bool ignoringTerm = false) {
    std::map<std::string, std::string> environment{{"PATH", "/usr/bin:/bin"}};
    if (!variable.empty()) environment[variable] = value;
    return spawnProcess(io.get_executor(),
                        {.executable = "/bin/sh",
                         .arguments = {"-c", ignoringTerm ? "trap '' TERM; exec sleep 600" : "exec sleep 600"},
                         .environment = environment,
                         .stdio = {.input = Stdio::null, .output = Stdio::null, .error = Stdio::null}});
  }

  // The record of a run that began a tick before now, so that what is started next comes after it.
  RunMark::Record recordOfARunThatBegan() {
    auto record = RunMark::startingNow();
    while (ChildGroupRecord::ticksSinceBoot() <= record.startTime) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return record;
  }

  // Its end awaited (and it reaped), within the bound of every wait.
  void awaitEnd(const std::shared_ptr<ChildProcess>& child) {
    mobrel::testing::runCo(io, [&]() -> Awaitable<void> { (void)co_await child->wait(); });
  }

  bool running(const std::shared_ptr<ChildProcess>& child) {
    std::string stat = platform::readProcFile("/proc/" + std::to_string(child->pid()) + "/stat").value_or("");
    const auto close = stat.rfind(')');
    return !child->exitStatus() && close != std::string::npos && stat.compare(close + 1, 3, " Z ") != 0;
  }

  boost::asio::io_context io;
};

TEST_F(RunMarkTest, OnlyTheProcessesThatCarryTheRecordedMarkAreEndedTheOnesIgnoringTermToo) {
  const auto record = recordOfARunThatBegan();
  const std::string variable(RunMark::variable);
  const auto marked = sleeper(variable, record.id);
  const auto deaf = sleeper(variable, record.id, true);
  const auto unmarked = sleeper("", "");
  const auto otherRun = sleeper(variable, RunMark::startingNow().id);
  const auto longerMark = sleeper(variable, record.id + "x");
  const auto otherVariable = sleeper(variable + "_X", record.id);

  EXPECT_EQ(RunMark::endLeftBehind(record, std::chrono::milliseconds(200)), 2u);
  awaitEnd(marked);
  awaitEnd(deaf);
  ASSERT_TRUE(deaf->exitStatus());
  EXPECT_EQ(deaf->exitStatus()->value, SIGKILL) << deaf->exitStatus()->description();
  for (const auto* survivor : {&unmarked, &otherRun, &longerMark, &otherVariable}) {
    EXPECT_TRUE(running(*survivor)) << (*survivor)->pid();
  }
}

// A marked process is the recorded run's only on its boot, in its namespace, and once it began:
// one older than the run (a pid reused before the run began) is not its.
TEST_F(RunMarkTest, AMarkedProcessIsLeftAloneWhenTheRecordDoesNotPlaceItInThatRun) {
  const auto record = recordOfARunThatBegan();
  const auto marked = sleeper(std::string(RunMark::variable), record.id);
  const std::vector<pid_t> expected{marked->pid()};
  ASSERT_EQ(RunMark::marked(record), expected) << "the record as written finds its process";

  struct Case {
    const char* what;
    std::function<void(RunMark::Record&)> change;
  };
  const std::vector<Case> cases = {
      {"another boot", [](RunMark::Record& r) { r.bootId = "00000000-0000-0000-0000-000000000000"; }},
      {"another PID namespace", [](RunMark::Record& r) { r.pidNamespace = "1"; }},
      {"no PID namespace known", [](RunMark::Record& r) { r.pidNamespace.clear(); }},
      {"a run that began after the process", [](RunMark::Record& r) { r.startTime = ChildGroupRecord::ticksSinceBoot() + 1; }},
      {"no id", [](RunMark::Record& r) { r.id.clear(); }},
  };
  for (const auto& c : cases) {
    auto changed = record;
    c.change(changed);
    EXPECT_TRUE(RunMark::marked(changed).empty()) << c.what;
    EXPECT_EQ(RunMark::endLeftBehind(changed, std::chrono::milliseconds(50)), 0u) << c.what;
  }
  EXPECT_TRUE(running(marked));
}

// A mark of another name (a dev server's tree) is proved the same way: the name and the id
// exactly, and a start at or after the record's.
TEST_F(RunMarkTest, AMarkOfAnotherNameIsFoundUnderThatNameOnly) {
  const auto record = recordOfARunThatBegan();
  const std::string name = "MOBREL_DEV_SERVER";
  const auto marked = sleeper(name, record.id);
  const auto underTheRunsName = sleeper(std::string(RunMark::variable), record.id);
  const auto otherId = sleeper(name, RunMark::startingNow().id);
  const auto pidsOf = [](std::vector<platform::HeldProcess> held) {
    std::vector<pid_t> pids;
    for (const auto& process : held) pids.push_back(process.pid());
    return pids;
  };
  EXPECT_EQ(pidsOf(RunMark::heldCarrying(name, record)), std::vector<pid_t>{marked->pid()});
  auto later = record;
  later.startTime = ChildGroupRecord::ticksSinceBoot() + 1;
  EXPECT_TRUE(RunMark::heldCarrying(name, later).empty()) << "a process older than the record is not its";
  for (const auto* child : {&marked, &underTheRunsName, &otherId}) EXPECT_TRUE(running(*child));
}

TEST_F(RunMarkTest, ARecordReadsBackAndADamagedOneNamesNoRun) {
  const auto folder = std::filesystem::temp_directory_path();
  const auto record = RunMark::startingNow(folder, ::getpid());
  ASSERT_TRUE(record.place);
  EXPECT_EQ(record.place->keeper, ::getpid());
  EXPECT_GT(record.place->keeperStart, 0u);
  EXPECT_EQ(RunMark::parse(RunMark::format(record)), record);
  // The older shape, without folder and keeper, still reads: as a record that names neither.
  const auto older = RunMark::parse("id boot 12 4026531836\n");
  ASSERT_TRUE(older);
  EXPECT_EQ(older->startTime, 12u);
  EXPECT_FALSE(older->place);
  for (const std::string damaged : {"", "id boot", "id boot notanumber 4026531836", "id boot -1 4026531836",
                                    "id boot 12 4026531836 2049", "id boot 12 4026531836 2049 77 0 5",
                                    "id boot 12 4026531836 2049 77 x 5", "id boot 12 4026531836 2049 77 5 5 extra"}) {
    EXPECT_FALSE(RunMark::parse(damaged)) << damaged;
  }
}

// A run's leftovers are this start's to end only when the record was written for this very
// folder (a copy has another inode) and by a run whose keeper is gone.
TEST_F(RunMarkTest, ARecordIsOverOnlyInItsOwnFolderOnceItsKeeperIsGone) {
  std::string pattern = (std::filesystem::temp_directory_path() / "run-mark-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path base(pattern);
  const auto folder = base / "Mobrel";
  const auto copy = base / "copy";
  std::filesystem::create_directory(folder);
  std::filesystem::create_directory(copy);
  // Its keeper: a process that ran and was reaped.
  const auto keeper = sleeper("", "");
  const auto record = [&] {
    auto r = RunMark::startingNow(folder, keeper->pid());
    keeper->signal(SIGKILL);
    awaitEnd(keeper);
    return r;
  }();
  ASSERT_NE(record.place->keeperStart, 0u);

  using Standing = RunMark::Standing;
  struct Case {
    const char* what;
    std::function<void(RunMark::Record&)> change;
    std::filesystem::path startIn;
    Standing standing;
  };
  const std::vector<Case> cases = {
      {"its folder, its keeper gone", [](RunMark::Record&) {}, folder, Standing::over},
      {"its keeper still running",
       [&](RunMark::Record& r) {
         const auto running = RunMark::startingNow(folder, ::getpid()).place;
         r.place->keeper = running->keeper;
         r.place->keeperStart = running->keeperStart;
       },
       folder, Standing::running},
      {"the keeper's pid now another process's",
       [](RunMark::Record& r) {
         r.place->keeper = ::getpid();
         r.place->keeperStart = 1;
       },
       folder, Standing::over},
      {"a copy of the folder", [](RunMark::Record&) {}, copy, Standing::elsewhere},
      {"a folder that is gone", [](RunMark::Record&) {}, base / "none", Standing::elsewhere},
      {"a record of the older shape", [](RunMark::Record& r) { r.place.reset(); }, folder, Standing::unplaced},
  };
  for (const auto& c : cases) {
    auto changed = record;
    c.change(changed);
    EXPECT_EQ(RunMark::standing(changed, c.startIn), c.standing) << c.what;
  }
  std::filesystem::remove_all(base);
}

// Another user's process is never ours, even when it carries the mark and a root start could
// read its environment: its real, effective and saved user ids must all be ours.
TEST_F(RunMarkTest, AMarkedProcessOfAnotherUserIsNotTheRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to start a process as nobody";
  const auto record = recordOfARunThatBegan();
  std::map<std::string, std::string> environment{{"PATH", "/usr/bin:/bin"}, {std::string(RunMark::variable), record.id}};
  const auto as = [&](std::vector<std::string> ids) {
    ids.insert(ids.end(), {"--", "/bin/sleep", "600"});
    return spawnProcess(io.get_executor(), {.executable = "/usr/bin/setpriv",
                                            .arguments = ids,
                                            .environment = environment,
                                            .stdio = {.input = Stdio::null, .output = Stdio::null, .error = Stdio::null}});
  };
  const auto nobody = as({"--reuid=65534", "--regid=65534", "--clear-groups"});
  const auto nobodyByRealId = as({"--ruid=65534"});
  const auto ours = sleeper(std::string(RunMark::variable), record.id);
  // Both run sleep by now: the mark is found on ours.
  mobrel::testing::runCo(io, [&]() -> Awaitable<void> {
    EXPECT_TRUE(co_await mobrel::testing::eventually([&] {
      for (const auto& child : {nobody, nobodyByRealId}) {
        if (platform::readProcFile("/proc/" + std::to_string(child->pid()) + "/comm").value_or("") != "sleep\n") return false;
      }
      return true;
    })) << "setpriv never ran sleep";
  });
  EXPECT_EQ(RunMark::marked(record), std::vector<pid_t>{ours->pid()});
  for (const auto& child : {nobody, nobodyByRealId, ours}) child->signal(SIGKILL);
  for (const auto& child : {nobody, nobodyByRealId, ours}) awaitEnd(child);
}

// A process in a PID namespace of its own (a container started from the run) is listed in our
// /proc under our numbers, but it is not in the run's namespace: it is left alone, while the
// `unshare` that started it, in ours, is the run's.
TEST_F(RunMarkTest, AMarkedProcessInAnotherPidNamespaceIsNotTheRuns) {
  if (std::system("unshare -pf true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "unshare -pf is not allowed here (it needs root or user namespaces)";
  }
  const auto record = recordOfARunThatBegan();
  const std::map<std::string, std::string> environment{{"PATH", "/usr/bin:/bin"}, {std::string(RunMark::variable), record.id}};
  const auto outer = spawnProcess(io.get_executor(),
                                  {.executable = "/usr/bin/unshare",
                                   .arguments = {"-pf", "/bin/sleep", "600"},
                                   .environment = environment,
                                   .stdio = {.input = Stdio::null, .output = Stdio::null, .error = Stdio::null}});
  pid_t inner = 0;
  mobrel::testing::runCo(io, [&]() -> Awaitable<void> {
    EXPECT_TRUE(co_await mobrel::testing::eventually([&] {
      const auto children =
          platform::readProcFile("/proc/" + std::to_string(outer->pid()) + "/task/" + std::to_string(outer->pid()) + "/children")
              .value_or("");
      inner = std::atoi(children.c_str());
      return inner > 0 &&
             platform::readProcFile("/proc/" + std::to_string(inner) + "/comm").value_or("") == "sleep\n";
    })) << "unshare never ran sleep";
  });
  ASSERT_GT(inner, 0);
  EXPECT_EQ(RunMark::marked(record), std::vector<pid_t>{outer->pid()});
  ::kill(inner, SIGKILL);
  outer->signal(SIGKILL);
  awaitEnd(outer);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::kit
