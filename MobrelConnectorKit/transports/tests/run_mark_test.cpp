#include "MobrelConnectorKit/transports/run_mark.hpp"
#include "MobrelConnectorKit/transports/child_group_record.hpp"
#include "MobrelConnectorKit/transports/child_process.hpp"

#include "platform/process_tree.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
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

TEST_F(RunMarkTest, ARecordReadsBackAndADamagedOneNamesNoRun) {
  const auto record = RunMark::startingNow();
  EXPECT_EQ(RunMark::parse(RunMark::format(record)), record);
  for (const std::string damaged : {"", "id boot", "id boot notanumber 4026531836", "id boot -1 4026531836"}) {
    EXPECT_FALSE(RunMark::parse(damaged)) << damaged;
  }
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::kit
