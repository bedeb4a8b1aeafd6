// Claude Code's locations and the choice of the executable, over real files and real child
// processes.
#include "connectors/claude/claude_paths.hpp"
#include "connectors/claude/claude_support.hpp"
#include "testing/connector_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace mobrel::connectors::claude {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;

// The temporary stream closes at the end of its statement, so the script is complete before its
// mode is set and before a test runs it. Setting the mode afterwards overrides what the umask
// left.
void writeScript(const fs::path& path, std::string_view body, fs::perms mode = fs::perms(0755)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, mode);
}

TEST(ClaudePathsTest, VersionOrder) {
  EXPECT_FALSE(versionIsGreater({1, 2}, {1, 2}));
  EXPECT_TRUE(versionIsGreater({1, 2, 0}, {1, 2}));
  // Parts compare as numbers from the left: 10 beats 9 at the second place, so the last 9 doesn't
  // matter. As text, 1.10 would sort before 1.9.9.
  EXPECT_TRUE(versionIsGreater({1, 10}, {1, 9, 9}));
  EXPECT_FALSE(versionIsGreater({1, 9, 9}, {1, 10}));
}

TEST(ClaudePathsTest, VersionTexts) {
  using V = std::optional<ClaudeVersion>;
  EXPECT_EQ(ClaudePaths::parseClaudeVersion("2.1.3 (Claude Code)"), V({2, 1, 3}));
  EXPECT_EQ(ClaudePaths::parseClaudeVersion("2.1"), std::nullopt);
  EXPECT_EQ(ClaudePaths::parseClaudeVersion("2.1.3.4"), std::nullopt);
  EXPECT_EQ(ClaudePaths::parseClaudeVersion("v2.1.3"), std::nullopt);
  EXPECT_EQ(ClaudePaths::parseClaudeVersion(""), std::nullopt);
  EXPECT_EQ(ClaudePaths::claudeVersionFromPath("/x/claude-code/2.1.3/claude.app/Contents/MacOS/claude"), V({2, 1, 3}));
  // Seven components from the version folder to the file: too far back to count.
  EXPECT_EQ(ClaudePaths::claudeVersionFromPath("/x/2.1.3/a/b/c/d/e/claude"), std::nullopt);
  // std::filesystem doesn't split at backslashes on POSIX systems, so the function has to treat
  // them as separators itself.
  EXPECT_EQ(ClaudePaths::claudeVersionFromPath("C:\\x\\2.0.1\\claude"), V({2, 0, 1}));
}

TEST(ClaudePathsTest, DesktopFoldersOnlyForTheDefaultHome) {
  EXPECT_TRUE(ClaudePaths("/tmp/other/.claude").desktopSessionsDirectories.empty());
  // An explicit empty list means no folders and isn't replaced by the defaults, unlike the omitted
  // argument below.
  EXPECT_TRUE(ClaudePaths(ClaudePaths::defaultClaudeHome(), std::vector<fs::path>{}).desktopSessionsDirectories.empty());
  EXPECT_EQ(ClaudePaths(ClaudePaths::defaultClaudeHome()).desktopSessionsDirectories,
            ClaudePaths::defaultDesktopSessionsDirectories());
  const ClaudePaths paths("/h/.claude");
  EXPECT_EQ(paths.projectsDirectory(), fs::path("/h/.claude/projects"));
  EXPECT_EQ(paths.settingsFile(), fs::path("/h/.claude/settings.json"));
  EXPECT_EQ(paths.settingsBackupFile(), fs::path("/h/.claude/settings.json.mobrel.bak"));
}

TEST(ClaudePathsTest, OnlyTrustedExecutables) {
  mobrel::testing::TempDirectory dir("claude-paths");
  writeScript(dir.path() / "ok", "exit 0");
  // 0757 differs from the accepted 0755 only in the write bit for others, so that bit alone causes
  // the refusal.
  writeScript(dir.path() / "open", "exit 0", fs::perms(0757));
  writeScript(dir.path() / "plain", "exit 0", fs::perms(0644));
  fs::create_symlink(dir.path() / "open", dir.path() / "link-to-open");
  EXPECT_TRUE(ClaudePaths::isTrustedExecutable(dir.path() / "ok"));
  EXPECT_FALSE(ClaudePaths::isTrustedExecutable(dir.path() / "open"));  // others may replace it
  // A link is judged by the file it leads to, since the link's own mode says nothing about who can
  // change that file.
  EXPECT_FALSE(ClaudePaths::isTrustedExecutable(dir.path() / "link-to-open"));
  EXPECT_FALSE(ClaudePaths::isTrustedExecutable(dir.path() / "plain"));
  EXPECT_FALSE(ClaudePaths::isTrustedExecutable(dir.path()));
}

TEST(ClaudePathsTest, NewestDesktopExecutable) {
  mobrel::testing::TempDirectory dir("claude-desktop-code");
  const auto rel = std::string(ClaudePaths::desktopExecutableRelativePath);
  writeScript(dir.path() / "2.1.3" / rel, "exit 0");
  writeScript(dir.path() / "2.1.10" / rel, "exit 0");
  writeScript(dir.path() / "notes" / rel, "exit 0");
  // Were the suffix dropped, this folder would win as 3.0.0; a name that isn't purely numeric
  // doesn't count as a version.
  writeScript(dir.path() / "3.0.0-beta" / rel, "exit 0");
  EXPECT_EQ(ClaudePaths::newestDesktopExecutable(dir.path(), rel), (dir.path() / "2.1.10" / rel).string());
  // A newest version without its own copy, but with two in sub-folders: the later file wins.
  writeScript(dir.path() / "2.2" / "a" / rel, "exit 0");
  writeScript(dir.path() / "2.2" / "b" / rel, "exit 0");
  // Both files were just written and could share a time stamp; moving one back an hour makes the
  // order definite.
  fs::last_write_time(dir.path() / "2.2" / "a" / rel, fs::file_time_type::clock::now() - std::chrono::hours(1));
  // Two-part folder names count here, and {2, 2} beats {2, 1, 10} at the second part.
  EXPECT_EQ(ClaudePaths::newestDesktopExecutable(dir.path(), rel), (dir.path() / "2.2" / "b" / rel).string());
  EXPECT_EQ(ClaudePaths::newestDesktopExecutable(dir.path() / "missing", rel), std::nullopt);
}

TEST(ClaudePathsTest, ChoiceByVersion) {
  mobrel::testing::TempDirectory dir("claude-choice");
  const auto cli = [&](const std::string& version) {
    const auto path = dir.path() / ("cli-" + version) / "claude";
    // An empty version makes a script that fails with status 3 and prints nothing, so no version
    // can be had from it.
    writeScript(path, version.empty() ? "exit 3" : "echo '" + version + " (Claude Code)'");
    return path.string();
  };
  const auto desktop = [&](const std::string& version) {
    const auto path = dir.path() / "desktop" / version / "claude";
    writeScript(path, "exit 0");
    return path.string();
  };
  // On equal versions the first candidate stays. Each helper call rewrites the same script and
  // returns the same path, so it can be repeated in the expected value.
  EXPECT_EQ(ClaudePaths::chooseExecutable({cli("2.1.3"), desktop("2.1.3")}), cli("2.1.3"));
  EXPECT_EQ(ClaudePaths::chooseExecutable({cli("2.1.3"), desktop("2.1.4")}), desktop("2.1.4"));
  EXPECT_EQ(ClaudePaths::chooseExecutable({cli(""), desktop("2.0.0")}), desktop("2.0.0"));
  // A single candidate is never run (this one would fail the test if it were).
  const auto marker = dir.path() / "ran";
  const auto single = dir.path() / "single" / "claude";
  writeScript(single, "touch '" + marker.string() + "'");
  EXPECT_EQ(ClaudePaths::chooseExecutable({single.string()}), single.string());
  EXPECT_FALSE(fs::exists(marker));
}

TEST(ClaudePathsTest, ProbeIsBoundedAndCached) {
  mobrel::testing::TempDirectory dir("claude-probe");
  const auto printing = dir.path() / "print" / "claude";
  writeScript(printing, "echo 2.1.3");
  EXPECT_EQ(ClaudePaths::claudeExecutableVersion(printing.string()), std::optional<ClaudeVersion>({2, 1, 3}));

  const auto counter = dir.path() / "runs";
  const auto hanging = dir.path() / "hang" / "claude";
  // Each run appends one line before it hangs, so the file counts the runs. With exec, sleep
  // replaces the shell; as a child it could outlive a kill of the shell and keep the output pipe
  // open.
  writeScript(hanging, "echo x >> '" + counter.string() + "'\nexec sleep 30");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ClaudePaths::claudeExecutableVersion(hanging.string()), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(8));
  // The lower bound shows that the probe really waited for about three seconds instead of failing
  // at once; the upper one lies far below the script's 30 seconds.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  // Not run again for the same unchanged file.
  EXPECT_EQ(ClaudePaths::claudeExecutableVersion(hanging.string()), std::nullopt);
  std::ifstream in(counter);
  const std::string runs((std::istreambuf_iterator<char>(in)), {});
  // One line after two calls: a failed probe is cached as well, so a hanging executable costs the
  // wait only once while its file is unchanged.
  EXPECT_EQ(runs, "x\n");
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::connectors::claude
