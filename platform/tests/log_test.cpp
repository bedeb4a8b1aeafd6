/*
 * Checks what the logging functions write by catching it in memory and comparing whole lines. The
 * fixture hangs a sink of its own on the shared loggers, so text logged through any category lands
 * in one string stream. Developer mode and the log level are settings of the whole process, so a
 * test that changes one has to leave it as the next test expects. The two plain tests at the end
 * need no sink: they check how a level is read from a name and chosen for a command-line run.
 */
#include "platform/log.hpp"
#include "platform/log_level.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace mobrel::platform {
namespace MOBREL_UNITY_ID {

class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    // Name, level and text only: with no time in the line, a test can compare the output exactly.
    sink_->set_pattern("%n|%l|%v");
    addLogSink(sink_);
    setDeveloperMode(false);
  }
  void TearDown() override {
    // The sink writes into out_ by reference, so it has to leave the loggers before the fixture
    // and its stream are destroyed.
    removeLogSink(sink_);
    setDeveloperMode(false);
  }
  std::string captured() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST_F(LogCapture, LoggersAreNamedByCategoryAndShared) {
  auto first = log("relayclient");
  EXPECT_EQ(first, log("relayclient"));
  EXPECT_EQ(first->name(), "mobrel.agent.relayclient");
  first->warn("connected to {}", "relay.example");
  log("taskstore")->error("cannot read {}", "phone-tasks.json");
  EXPECT_EQ(captured(),
            "mobrel.agent.relayclient|warning|connected to relay.example\n"
            "mobrel.agent.taskstore|error|cannot read phone-tasks.json\n");
}

TEST_F(LogCapture, PrivateTextIsRedactedUnlessDeveloperModeIsOn) {
  const std::string detail = "/Users/someone/secret-project";
  log("worktrees")->error("git failed in {} ({})", privateText(detail), 128);
  // The mode is looked at for each message: the same call, made again after the switch, prints the
  // path.
  setDeveloperMode(true);
  log("worktrees")->error("git failed in {} ({})", privateText(detail), 128);
  EXPECT_EQ(captured(),
            "mobrel.agent.worktrees|error|git failed in <private> (128)\n"
            "mobrel.agent.worktrees|error|git failed in /Users/someone/secret-project (128)\n");
}

TEST_F(LogCapture, LevelAppliesToEveryCategory) {
  setLogLevel(spdlog::level::warn);
  log("dispatcher")->info("hidden");
  log("dispatcher")->warn("shown");
  // The fixture does not reset the level, so leaving it at warn would hide info lines from later
  // tests.
  setLogLevel(spdlog::level::info);
  log("dispatcher")->info("shown again");
  EXPECT_EQ(captured(), "mobrel.agent.dispatcher|warning|shown\nmobrel.agent.dispatcher|info|shown again\n");
}

TEST(LogLevel, NamesInAnyLetterCase) {
  using L = spdlog::level::level_enum;
  // Letter case is ignored, but blanks are not trimmed: " info" names no level.
  const std::vector<std::pair<std::string, std::optional<L>>> cases{
      {"trace", L::trace}, {"DEBUG", L::debug}, {"Info", L::info},        {"warn", L::warn},
      {"warning", L::warn}, {"err", L::err},    {"error", L::err},        {"critical", L::critical},
      {"off", L::off},     {"", std::nullopt},  {"verbose", std::nullopt}, {" info", std::nullopt},
  };
  for (const auto& [name, level] : cases) EXPECT_EQ(logLevelNamed(name), level) << name;
}

TEST(LogLevel, ACommandLineRunKeepsToWarningsUnlessAskedForMore) {
  using L = spdlog::level::level_enum;
  struct Case {
    std::optional<std::string_view> environment;
    bool verbose;
    L level;
  };
  // The verbose flag only ever lowers the threshold to info: "error" becomes info, while "debug"
  // already shows more and stays. A name that is no level counts as unset, so "nonsense" gives
  // warn.
  const Case cases[] = {
      {std::nullopt, false, L::warn},  {std::nullopt, true, L::info}, {"debug", false, L::debug},
      {"debug", true, L::debug},       {"error", false, L::err},      {"error", true, L::info},
      {"nonsense", false, L::warn},    {"off", false, L::off},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commandLineLogLevel(c.environment, c.verbose), c.level)
        << c.environment.value_or("(unset)") << (c.verbose ? " --verbose" : "");
  }
}

}  // namespace
}  // namespace mobrel::platform
