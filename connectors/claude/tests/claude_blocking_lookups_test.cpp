// Work of the Claude connector that can block (the executable's look-up, whose `--version`
// probes take up to three seconds each) runs off the connector's strand: the connector answers
// while such a probe hangs.
#include "connectors/claude/tests/claude_test_fixture.hpp"

#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "connectors/claude/claude_paths.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

namespace mobrel::connectors::claude::testing {
namespace MOBREL_UNITY_ID {

class ClaudeBlockingLookupsTest : public ClaudeFixture {
 protected:
  // A `claude` whose `--version` writes its process id beside itself, then hangs; anything
  // else fails.
  fs::path hangingClaude(const std::string& name) {
    const auto path = dir.path() / name / "claude";
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n"
                           "if [ \"$1\" = --version ]; then echo $$ > \"$0.pid.tmp\"; mv \"$0.pid.tmp\" \"$0.pid\"; exec sleep 60; fi\n"
                           "exit 1\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
};

TEST_F(ClaudeBlockingLookupsTest, TheConnectorAnswersWhileAVersionProbeHangs) {
  const auto first = hangingClaude("first");
  const auto second = hangingClaude("second");
  ClaudeConnector::Options options;
  options.store = store;
  options.claudeHome = home / ".claude";
  // Two installations: choosing between them asks each for its version.
  options.binary = [first, second] { return ClaudePaths::chooseExecutable({first.string(), second.string()}); };
  options.clock = clock;
  options.registry = contexts;
  options.environment = std::map<std::string, std::string>{{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
  options.mcpConfigDirectory = dir.path() / "agent-tools";
  options.executor = io.get_executor();
  connector = ClaudeConnector::create(std::move(options));
  run([&]() -> Awaitable<void> {
    auto starting = kit::spawnTask(io.get_executor(), [this]() -> Awaitable<void> { co_await connector->start(); });
    const auto pidFile = fs::path(first.string() + ".pid");
    CO_ASSERT_TRUE(co_await eventually([&] { return fs::exists(pidFile); }));
    pid_t probe = 0;
    std::ifstream(pidFile) >> probe;
    CO_ASSERT_TRUE(probe > 0);
    // A call on the connector's strand, answered while the probe still runs.
    (void)co_await connector->queuedCount("s1");
    EXPECT_EQ(::kill(probe, 0), 0) << "the connector's strand waited for the version probe";
    co_await starting.wait();
  });
}

}  // namespace
}  // namespace mobrel::connectors::claude::testing
