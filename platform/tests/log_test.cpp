#include "platform/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace mobrel::platform {
namespace {

class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink_->set_pattern("%n|%l|%v");
    addLogSink(sink_);
    setDeveloperMode(false);
  }
  void TearDown() override {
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
  setLogLevel(spdlog::level::info);
  log("dispatcher")->info("shown again");
  EXPECT_EQ(captured(), "mobrel.agent.dispatcher|warning|shown\nmobrel.agent.dispatcher|info|shown again\n");
}

}  // namespace
}  // namespace mobrel::platform
