/*
 * Runs the git runner against real git and against small shell scripts that take git's place, and
 * checks what a caller gets back: status, output or the failure message. The fixture supplies a
 * scratch folder and blocks on the runner's coroutine, so each test reads as plain sequential
 * code. Process tests go through options that name a single executable, with a time-out suited to
 * the case. The last tests call the environment and text helpers directly and start no process.
 */
#include "MobrelAgentCore/git/git_runner.hpp"
#include "MobrelAgentCore/git/tests/git_test_support.hpp"
#include "MobrelConnectorKit/dispatch/connector_error.hpp"

#include <gmock/gmock.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace mobrel::core::gittest {
namespace MOBREL_UNITY_ID {

using ::testing::ElementsAre;

class GitRunnerTest : public GitFixture {
 protected:
  // A stand-in for git: a shell script at a path of its own.
  std::string script(const std::string& name, const std::string& body) {
    const auto path = root / name;
    // The script needs both this interpreter line and the execute bit set next. Without the bit
    // the runner would pass over the candidate and report that git was not found.
    write(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  // The single candidate replaces the default places, so a test can never fall through to another
  // git on the machine.
  GitRunnerOptions optionsFor(std::string git) {
    return GitRunnerOptions{.captureStandardError = true,
                            .timeout = std::chrono::seconds(10),
                            .timeoutMessage = "超时了",
                            .candidates = {std::move(git)}};
  }
  // Only ConnectorError is turned into text; any other exception leaves the helper and fails the
  // test. The closing "(no failure)" matches none of the expected messages, so a run that succeeds
  // fails the comparison too.
  std::string failureOf(GitRunner run) {
    try {
      await([&] { return run({"x"}, root.string()); });
    } catch (const kit::ConnectorError& error) {
      return error.message();
    }
    return "(no failure)";
  }
};

TEST_F(GitRunnerTest, ANonZeroExitIsAResultWithItsOutputAndTheTailOfStandardError) {
  const auto repo = makeRepository("repo", {{"a.txt", "a\n"}});
  auto run = makeGitRunner(optionsFor("/usr/bin/git"));
  const auto out = await([&] { return run({"rev-parse", "--verify", "no-such-revision"}, repo.string()); });
  EXPECT_NE(out.status, 0);
  // The runner sets LC_ALL to C, which keeps git's message in English whatever the machine's
  // language.
  EXPECT_THAT(out.standardError, ::testing::HasSubstr("fatal"));

  // The same runner is used again after a failed command: it holds only its options, so nothing
  // carries over from one call to the next.
  const auto ok = await([&] { return run({"rev-parse", "--is-inside-work-tree"}, repo.string()); });
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.standardOutput, "true\n");
}

TEST_F(GitRunnerTest, StandardErrorIsCapturedOnlyWhenAskedAndThenOnlyItsLast4096Bytes) {
  // The script writes 5904 a's and then 4096 b's to standard error, 10000 bytes in all. Keeping
  // the last 4096 leaves exactly the b's; one byte too many would show an a. The exit status 3
  // must come through unchanged.
  const auto chatty = script("chatty", "head -c 5904 /dev/zero | tr '\\0' a >&2; head -c 4096 /dev/zero | tr '\\0' b >&2; echo out; exit 3");
  auto run = makeGitRunner(optionsFor(chatty));
  const auto out = await([&] { return run({}, root.string()); });
  EXPECT_EQ(out.status, 3);
  EXPECT_EQ(out.standardOutput, "out\n");
  EXPECT_EQ(out.standardError, std::string(4096, 'b'));

  auto options = optionsFor(chatty);
  // With capture off, standard error goes to the null device and there is no pipe to read, so the
  // text stays empty.
  options.captureStandardError = false;
  auto quiet = makeGitRunner(options);
  EXPECT_EQ(await([&] { return quiet({}, root.string()); }).standardError, "");
}

TEST_F(GitRunnerTest, AGitPastTheTimeOutOrKilledBySomeSignalFailsWithTheMakersMessage) {
  // With exec, sleep takes the shell's place and is itself the process that gets SIGTERM, so it
  // ends at once and the 2-second grace before SIGKILL is not used up.
  auto options = optionsFor(script("slow", "exec sleep 30"));
  options.timeout = std::chrono::milliseconds(200);
  EXPECT_EQ(failureOf(makeGitRunner(options)), "超时了");
  // The script kills itself long before its 10-second time-out. The runner reports an end by any
  // signal with the same message as a time-out.
  EXPECT_EQ(failureOf(makeGitRunner(optionsFor(script("killed", "kill -9 $$")))), "超时了");
}

// Whether a process has ended (gone, or a zombie nobody has reaped yet).
bool hasEnded(pid_t pid) {
  // On Linux this file disappears once the process is reaped; the read then gives empty text,
  // which counts as ended.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain ")" or spaces, so the search
  // runs from the end. In "123 (sleep) S 1" the last ")" is at 10 and the state letter at 12.
  const auto close = text.rfind(')');
  return text.empty() || close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

TEST_F(GitRunnerTest, NothingGitStartedOutlivesTheTimeOutOrHoldsTheCallOpenAfterGitHasEnded) {
  // A helper git runs (here an alias; a filter driver or a credential helper alike) inherits
  // git's output. The 30 s sleeps stand for helpers that would hold the call that long.
  struct Case {
    std::string name;
    std::string alias;
    std::chrono::milliseconds timeout;
    std::optional<std::string> stdoutStart;  // absent: the call fails with the time-out
  };
  const auto pidFile = root / "helper.pid";
  // The leading "!" makes git run the alias in a shell. In the first case "wait" keeps the shell,
  // and so git, alive past the 1-second time-out. In the second git ends at once while the sleep
  // still holds its output; the runner's 1-second output grace then closes the call, far ahead of
  // the 15-second time-out, and "done" is still delivered.
  const std::vector<Case> cases{
      {"a helper still running at the time-out", "!sleep 30 & echo $! > '" + pidFile.string() + "'; wait; true",
       std::chrono::seconds(1), std::nullopt},
      {"a helper left running after git's own end", "!sleep 30 & echo $! > '" + pidFile.string() + "'; echo done",
       std::chrono::seconds(15), "done\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second case could read the process id left by the first.
    fs::remove(pidFile);
    auto options = optionsFor("/usr/bin/git");
    options.timeout = c.timeout;
    auto run = makeGitRunner(options);
    const std::vector<std::string> arguments{"-c", "alias.helper=" + c.alias, "helper"};
    const auto started = std::chrono::steady_clock::now();
    std::optional<GitOutput> output;
    std::string failure;
    try {
      output = await([&] { return run(arguments, root.string()); });
    } catch (const kit::ConnectorError& error) {
      failure = error.message();
    }
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.stdoutStart) {
      // An assertion that stops the test is needed here, because the next lines dereference the
      // output.
      ASSERT_TRUE(output) << failure;
      EXPECT_EQ(output->status, 0);
      EXPECT_EQ(output->standardOutput, *c.stdoutStart);
    } else {
      EXPECT_EQ(failure, "超时了");
    }
    // A bound on the mechanism, far from the helper's 30 s; not a measure of speed.
    EXPECT_LT(took, std::chrono::seconds(20));
    const pid_t helper = std::stoi(read(pidFile));
    // A killed process does not vanish the moment the signal is sent, so its end is polled for up
    // to a deadline.
    const auto deadline = std::chrono::steady_clock::now() + mobrel::testing::kTestTimeout;
    while (!hasEnded(helper) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(hasEnded(helper)) << "the helper lives on";
  }
}

TEST_F(GitRunnerTest, NoGitAtAnyOfThePlacesFailsWithoutSearchingPath) {
  // Nothing is created at this path, and a git elsewhere on the machine must not be used in its
  // place.
  auto options = optionsFor((root / "missing-git").string());
  EXPECT_EQ(failureOf(makeGitRunner(options)), "本机没找到 git（装上 Xcode 命令行工具后再试）");
}

TEST_F(GitRunnerTest, ArgumentsReachGitExactlyAsGiven) {
  const auto echo = script("echo-args", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done");
  auto run = makeGitRunner(optionsFor(echo));
  // The third argument is a command substitution. Had a shell expanded it, the text would be
  // missing from the output and "pwned" would appear in root, the working folder.
  const auto out = await([&] { return run({"-c", "a=b", "$(touch pwned)", "two words"}, root.string()); });
  EXPECT_EQ(out.standardOutput, "-c\na=b\n$(touch pwned)\ntwo words\n");
  EXPECT_FALSE(fs::exists(root / "pwned"));
}

TEST(GitEnvironment, FixedVariablesAndTheSearchPath) {
  const auto env = [](bool extend, std::map<std::string, std::string> extra, std::string git,
                      std::map<std::string, std::string> inherited) {
    return gitEnvironment(GitRunnerOptions{.extendSearchPath = extend, .environment = std::move(extra)}, git,
                          std::move(inherited));
  };
  // Without extension the inherited PATH stays as it is, but the fixed LC_ALL replaces the
  // inherited one.
  const auto plain = env(false, {}, "/usr/bin/git", {{"PATH", "/x"}, {"LC_ALL", "en_US"}});
  EXPECT_EQ(plain.at("GIT_OPTIONAL_LOCKS"), "0");
  EXPECT_EQ(plain.at("GIT_TERMINAL_PROMPT"), "0");
  EXPECT_EQ(plain.at("GIT_PAGER"), "cat");
  EXPECT_EQ(plain.at("LC_ALL"), "C");
  EXPECT_EQ(plain.at("PATH"), "/x");

  // No PATH is inherited, so the system default is appended after git's own folder and the two
  // added ones.
  EXPECT_EQ(env(true, {}, "/Library/Developer/CommandLineTools/usr/bin/git", {}).at("PATH"),
            "/Library/Developer/CommandLineTools/usr/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
  // Empty parts are dropped and a repeated folder keeps its first position: "/usr/local/bin" leads
  // as git's own folder, and its later appearances vanish.
  EXPECT_EQ(env(true, {}, "/usr/local/bin/git", {{"PATH", ":/usr/bin::/usr/local/bin:/usr/local/bin"}}).at("PATH"),
            "/usr/local/bin:/opt/homebrew/bin:/usr/bin");

  // The options' variables are applied last, so they replace the fixed LC_ALL and even the whole
  // rebuilt PATH.
  const auto overridden = env(true, {{"LC_ALL", "fr_FR"}, {"PATH", "/mine"}}, "/usr/bin/git", {});
  EXPECT_EQ(overridden.at("LC_ALL"), "fr_FR");
  EXPECT_EQ(overridden.at("PATH"), "/mine");
}

TEST(GitHelpers, SplitNulSeparatedAndFilterOverrides) {
  using namespace std::string_literals;
  // The s suffix keeps the 0 bytes inside the string; a plain literal would end at the first one.
  EXPECT_THAT(splitNulSeparated("one\0\0two\0"s), ElementsAre("one", "two"));
  EXPECT_TRUE(splitNulSeparated("").empty());
  // The byte 0xFF never occurs in valid UTF-8 and becomes U+FFFD, the three bytes EF BF BD.
  EXPECT_THAT(splitNulSeparated("a\xff"s), ElementsAre("a\xEF\xBF\xBD"));
  EXPECT_THAT(filterOverrideArguments("lfs"), ElementsAre("-c", "filter.lfs.clean=", "-c", "filter.lfs.process=", "-c",
                                                          "filter.lfs.required=false"));
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core::gittest
