// The command line that resumes a task's session in a terminal: the arguments per agent, the
// quoting of every word, and the task ids that give no command at all.
#include "MobrelAgentCore/host/desktop_resume.hpp"

#include "MobrelConnectorKit/tests/kit_test_home.hpp"
#include "testing/process_run.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

using protocol::TaskSource;

// Turns task records into shell lines and compares each with an exact string, then hands one line
// to a real /bin/sh. Two small helpers carry the data: one fills a record whose folder is /tmp/p,
// the other reduces the resulting command to an optional string, so a refused id and a wrong line
// fail through the same comparison. The last test takes the other way in, where only the record is
// passed and no executable is named by the caller.
protocol::TaskRecord task(TaskSource source, std::string id, std::optional<std::string> connectorId = std::nullopt) {
  protocol::TaskRecord record;
  record.source = source;
  record.id = std::move(id);
  record.projectPath = "/tmp/p";
  record.connectorId = std::move(connectorId);
  return record;
}

// A missing command stays nullopt instead of becoming an empty string, so a table row can say "no
// command" with {}.
std::optional<std::string> line(const protocol::TaskRecord& record, const std::string& executable,
                                std::optional<std::string> piFile = std::nullopt) {
  auto command = DesktopResume::makeCommand(record, executable, piFile);
  if (!command) return std::nullopt;
  return command->shellCommand();
}

TEST(DesktopResumeTest, LinesPerAgent) {
  struct Case {
    protocol::TaskRecord task;
    std::string executable;
    std::optional<std::string> piFile;
    std::optional<std::string> expected;
  };
  // The id's prefix must match the record's source, and for acp its middle part must match
  // connectorId: "acp:opencode:ses_1" with "opencode" leaves 'ses_1', while "acp:gemini:s1" with
  // "opencode" gives nothing. Codex and Claude lines carry no PATH; the other agents put the
  // executable's folder first, as '/opt/h' for /opt/h/hermes, and keep "$PATH" in double quotes so
  // that the shell still expands it.
  const std::vector<Case> cases = {
      {task(TaskSource::codex, "codex:abc"), "/usr/local/bin/codex", {},
       "cd '/tmp/p' && '/usr/local/bin/codex' 'resume' 'abc'"},
      {task(TaskSource::claude, "claude:abc"), "/usr/bin/claude", {}, "cd '/tmp/p' && '/usr/bin/claude' '--resume' 'abc'"},
      {task(TaskSource::openclaw, "openclaw:abc"), "/opt/homebrew/bin/openclaw", {},
       "cd '/tmp/p' && PATH='/opt/homebrew/bin':\"$PATH\" '/opt/homebrew/bin/openclaw' 'tui' '--session' 'abc'"},
      {task(TaskSource::hermes, "hermes:20250101_120000_ab"), "/opt/h/hermes", {},
       "cd '/tmp/p' && PATH='/opt/h':\"$PATH\" '/opt/h/hermes' '--resume' '20250101_120000_ab'"},
      {task(TaskSource::pi, "pi:s1"), "/opt/pi/pi", "/home/u/.pi/agent/sessions/x/1_s1.jsonl",
       "cd '/tmp/p' && PATH='/opt/pi':\"$PATH\" '/opt/pi/pi' '--session' '/home/u/.pi/agent/sessions/x/1_s1.jsonl'"},
      {task(TaskSource::acp, "acp:opencode:ses_1", "opencode"), "/o/opencode", {},
       "cd '/tmp/p' && PATH='/o':\"$PATH\" '/o/opencode' '--session' 'ses_1'"},
      // Nothing to resume by hand.
      {task(TaskSource::pi, "pi:s1"), "/opt/pi/pi", {}, {}},
      {task(TaskSource::acp, "acp:gemini:s1", "gemini"), "/o/gemini", {}, {}},
      {task(TaskSource::acp, "acp:gemini:s1", "opencode"), "/o/opencode", {}, {}},
      {task(TaskSource::dsh, "dsh:s1"), "/o/dsh", {}, {}},
      {task(TaskSource::claude, "codex:abc"), "/usr/bin/claude", {}, {}},
      {task(TaskSource::codex, "codex:"), "/usr/bin/codex", {}, {}},
      {task(TaskSource::codex, "codex: \t "), "/usr/bin/codex", {}, {}},
      // Ids that are not plain ids never become arguments.
      {task(TaskSource::codex, "codex:--dangerously-bypass-approvals-and-sandbox"), "/usr/bin/codex", {}, {}},
      {task(TaskSource::codex, "codex:-c"), "/usr/bin/codex", {}, {}},
      {task(TaskSource::claude, "claude:a b"), "/usr/bin/claude", {}, {}},
      {task(TaskSource::claude, "claude:a'$(touch x)'"), "/usr/bin/claude", {}, {}},
      {task(TaskSource::claude, "claude:a\nb"), "/usr/bin/claude", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line(c.task, c.executable, c.piFile), c.expected) << c.task.id;
  }
}

TEST(DesktopResumeTest, WorktreeAndQuotesInTheFolder) {
  auto record = task(TaskSource::codex, "codex:abc");
  record.projectPath = "/tmp/it's";
  // Single quotes cannot hold a single quote, so the word is closed, an escaped quote is added and
  // the word is opened again: it's becomes 'it'\''s'.
  EXPECT_EQ(line(record, "/usr/bin/codex"), "cd '/tmp/it'\\''s' && '/usr/bin/codex' 'resume' 'abc'");
  // projectPath is still set here, so the worktree has to win when a record has both.
  record.worktreePath = "/tmp/wt";
  EXPECT_EQ(line(record, "/usr/bin/codex"), "cd '/tmp/wt' && '/usr/bin/codex' 'resume' 'abc'");
}

// The line, run by a real shell, reaches the executable with exactly its words, whatever the
// folder and executable names hold.
TEST(DesktopResumeTest, ARealShellRunsTheLineWordForWord) {
  kit::testsupport::TempHome home;
  const auto folder = home.home() / "it's $(x) `y` \"z\"";
  std::filesystem::create_directories(folder);
  // The space and the quote sit in the executable's own path, and a Hermes line also repeats its
  // folder in PATH, so both places need correct quoting.
  const auto script = home.home() / "bin dir" / "co'dex";
  std::filesystem::create_directories(script.parent_path());
  {
    // The block closes the stream before the script runs; otherwise the text could still be
    // buffered, and Linux refuses to execute a file that is open for writing.
    std::ofstream out(script);
    // The first write truncates the file and the later ones append one argument per line, so a
    // word split by the shell would show as an extra line.
    out << "#!/bin/sh\npwd > \"$HOME/out\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$HOME/out\"; done\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto record = task(TaskSource::hermes, "hermes:abc");
  record.projectPath = folder.string();
  const auto command = DesktopResume::makeCommand(record, script.string(), std::nullopt);
  ASSERT_TRUE(command);
  const auto result = mobrel::testing::runProcess({"/bin/sh", "-c", command->shellCommand()},
                                                 {"HOME=" + home.home().string(), "PATH=/usr/bin:/bin"});
  ASSERT_EQ(result.status, 0) << result.err;
  std::ifstream in(home.home() / "out");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, folder.string() + "\n--resume\nabc\n");
}

TEST(DesktopResumeTest, AnAgentThatIsNotInstalledGivesNothing) {
  kit::testsupport::TempHome home;
  // The table above expects no command for dsh and gemini records even when an executable is
  // given.
  EXPECT_FALSE(DesktopResume::command(task(TaskSource::dsh, "dsh:abc")));
  EXPECT_FALSE(DesktopResume::command(task(TaskSource::acp, "acp:gemini:abc", "gemini")));
  // No Pi session file under the (empty) home: nothing, whether or not pi is installed.
  EXPECT_FALSE(DesktopResume::command(task(TaskSource::pi, "pi:abc")));
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
