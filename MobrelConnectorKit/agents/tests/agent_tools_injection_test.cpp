/*
 * Checks how an agent run gets access to the app's tools. A configuration (CLI path and tools URL)
 * and a token together become environment variables, an MCP configuration file, command-line
 * arguments, Codex overrides and prompt text. prepare() obtains the token from the registry
 * asynchronously, so its tests run as coroutines on the fixture's io_context. The format tests use
 * a fixed sample instead, so that the expected output can be spelled out in full.
 */
#include "MobrelConnectorKit/agents/agent_tools_injection.hpp"
#include "MobrelConnectorKit/store/task_context_registry.hpp"
#include "MobrelConnectorKit/tests/kit_test_home.hpp"
#include "testing/run_co.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using testsupport::TempHome;
using testing::runCo;

// Binary mode keeps the bytes as they are on disk, so the result can be compared exactly. A file
// that can't be opened reads as an empty string.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type, so
// a private regular file compares as plain 0600.
mode_t modeOf(const fs::path& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Counts occurrences that don't overlap: "aa" is found once in "aaa", because the search resumes
// behind each match. The piece must not be empty, or the position would never advance and the loop
// would not end.
std::size_t count(std::string_view text, std::string_view piece) {
  std::size_t n = 0;
  for (auto pos = text.find(piece); pos != std::string_view::npos; pos = text.find(piece, pos + piece.size())) ++n;
  return n;
}

class AgentToolsInjectionTest : public ::testing::Test {
 protected:
  // The folder name "App Helpers" contains a space, so the CLI path used by these tests does too.
  AgentToolsInjectionTest()
      : cli(TempHome::writeExecutable(home.root() / "App Helpers" / "mobrel")),
        configuration{.cliPath = cli.string(), .toolsURL = "http://127.0.0.1:41234"},
        registry(TaskContextRegistry::make(io.get_executor())) {}

  // A fixed value that touches neither disk nor registry. Its token is a distinctive text that can
  // be searched for in generated output.
  AgentToolsInjection sample() const {
    return AgentToolsInjection{.configuration = {.cliPath = "/opt/Mobrel/bin/mobrel", .toolsURL = "http://127.0.0.1:9/t"},
                               .token = "tok-123"};
  }

  // The order of the members matters, as each is initialized from earlier ones: cli needs home,
  // configuration needs cli, and registry needs the executor of io. Destruction runs the other
  // way, so the fixture lets go of the registry before io ends.
  TempHome home;
  fs::path cli;
  AgentToolsConfiguration configuration;
  boost::asio::io_context io;
  std::shared_ptr<TaskContextRegistry> registry;
};

TEST_F(AgentToolsInjectionTest, Availability) {
  const fs::path plain = TempHome::writeFile(home.root() / "plain", "x", 0644);
  struct Case {
    std::string cliPath, toolsURL;
    bool available;
  };
  // Both parts are required, and the path has to be an executable regular file. The folder case
  // matters because folders usually carry execute permission too, so a permission check alone
  // would accept it.
  for (const auto& c : std::vector<Case>{{cli.string(), "http://127.0.0.1:1", true},
                                         {cli.string(), "", false},
                                         {"", "http://127.0.0.1:1", false},
                                         {plain.string(), "http://127.0.0.1:1", false},
                                         {home.root().string(), "http://127.0.0.1:1", false},
                                         {(home.root() / "missing").string(), "http://127.0.0.1:1", false}}) {
    SCOPED_TRACE(c.cliPath + " " + c.toolsURL);
    EXPECT_EQ(AgentToolsConfiguration::isAvailable(c.cliPath, c.toolsURL), c.available);
  }
}

TEST_F(AgentToolsInjectionTest, PrepareGivesNothingWithoutAUsableConfiguration) {
  runCo(io, [&]() -> Awaitable<void> {
    EXPECT_EQ(co_await AgentToolsInjection::prepare(std::nullopt, registry, "pi:t"), std::nullopt);
    auto broken = configuration;
    broken.toolsURL.clear();
    EXPECT_EQ(co_await AgentToolsInjection::prepare(broken, registry, "pi:t"), std::nullopt);
    // Neither refusal may leave a token behind, so the configuration has to be judged before one
    // is issued.
    EXPECT_EQ(co_await registry->tokenCount(), 0u);
  });
}

TEST_F(AgentToolsInjectionTest, PrepareReusesABoundTokenAndOtherwiseIssuesAFreshUnboundOne) {
  runCo(io, [&]() -> Awaitable<void> {
    const auto first = co_await AgentToolsInjection::prepare(configuration, registry, "pi:t");
    // ASSERT_TRUE would expand to a plain return, which a coroutine doesn't allow, so the failure
    // is recorded by hand before leaving.
    if (!first) {
      ADD_FAILURE() << "no injection";
      co_return;
    }
    EXPECT_EQ(first->configuration, configuration);
    EXPECT_EQ(co_await registry->task(first->token), std::nullopt);  // binding is the connector's job
    co_await registry->bind(first->token, "pi:t");

    // The token is now bound to "pi:t", so preparing the same task again must find it instead of
    // issuing another.
    const auto again = co_await AgentToolsInjection::prepare(configuration, registry, "pi:t");
    const auto third = co_await AgentToolsInjection::prepare(configuration, registry, "pi:t");
    EXPECT_EQ(again->token, first->token);
    EXPECT_EQ(third->token, first->token);
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(again->hashValue(), first->hashValue());

    // Without a task there is nothing to look up, so each call issues a token of its own.
    const auto loose1 = co_await AgentToolsInjection::prepare(configuration, registry, std::nullopt);
    const auto loose2 = co_await AgentToolsInjection::prepare(configuration, registry, std::nullopt);
    EXPECT_NE(loose1->token, first->token);
    EXPECT_NE(loose1->token, loose2->token);
    EXPECT_EQ(loose1->token.size(), 43u);
    // The three are first, loose1 and loose2; the two repeated calls for "pi:t" added none.
    EXPECT_EQ(co_await registry->tokenCount(), 3u);
  });
}

TEST_F(AgentToolsInjectionTest, EnvironmentAndMCPConfiguration) {
  const auto injection = sample();
  EXPECT_EQ(injection.environment(), (std::map<std::string, std::string>{{"MOBREL_CLI", "/opt/Mobrel/bin/mobrel"},
                                                                         {"MOBREL_TASK_TOKEN", "tok-123"},
                                                                         {"MOBREL_TOOLS_URL", "http://127.0.0.1:9/t"}}));
  // Compared as text and not as parsed JSON, so the order of the keys counts: they are
  // alphabetical at every level.
  EXPECT_EQ(injection.mcpConfigJSON(),
            R"({"mcpServers":{"mobrel":{"args":["mcp"],"command":"/opt/Mobrel/bin/mobrel","env":{"MOBREL_CLI":"/opt/Mobrel/bin/mobrel",)"
            R"("MOBREL_TASK_TOKEN":"tok-123","MOBREL_TOOLS_URL":"http://127.0.0.1:9/t"}}}})");
}

TEST_F(AgentToolsInjectionTest, ClaudeGetsItsMCPConfigurationAsAPrivateFileNotOnTheCommandLine) {
  const auto injection = sample();
  const fs::path directory = MCPConfigFile::defaultDirectory();
  EXPECT_EQ(directory, home.home() / ".local" / "share" / "Mobrel" / "agent-tools");
  // Declared outside the block so that the path outlives the MCPConfigFile and its removal can be
  // checked afterwards.
  fs::path written;
  {
    const MCPConfigFile file = MCPConfigFile::write(injection, directory);
    written = file.path();
    EXPECT_EQ(written.parent_path(), directory);
    // The file contains the token, so only its owner may read it, and the folder is closed to
    // others as well.
    EXPECT_EQ(modeOf(written), 0600u);
    EXPECT_EQ(modeOf(directory), 0700u);
    EXPECT_EQ(readAll(written), injection.mcpConfigJSON());

    const auto arguments = injection.claudeArguments(file);
    EXPECT_EQ(arguments, (std::vector<std::string>{"--append-system-prompt", injection.instructions(), "--mcp-config",
                                                   written.string(), "--allowedTools", "mcp__mobrel"}));
    // Other users of a computer can often read the arguments of a running process, so the token
    // may appear in the file but in no argument.
    for (const auto& argument : arguments) EXPECT_EQ(argument.find("tok-123"), std::string::npos) << argument;

    // Files move with their owner and are removed once.
    MCPConfigFile moved = MCPConfigFile::write(injection, directory);
    const fs::path second = moved.path();
    EXPECT_NE(second, written);
    MCPConfigFile target = std::move(moved);
    // The moved-from object gives up its path, which leaves target as the sole owner of the file.
    EXPECT_TRUE(moved.path().empty());
    EXPECT_EQ(target.path(), second);
    EXPECT_TRUE(fs::exists(second));
  }
  // Leaving the block destroyed file and target, and each took its own file along. The folder
  // itself stays, but empty.
  EXPECT_FALSE(fs::exists(written));
  EXPECT_TRUE(fs::is_empty(directory));
}

TEST_F(AgentToolsInjectionTest, LeftoverFilesOfAnEarlierRunAreRemoved) {
  const fs::path directory = home.root() / "tools";
  // Both files lie in the same folder, so the clean-up has to tell its own files from others and
  // may not simply empty the folder.
  const fs::path old = TempHome::writeFile(directory / "mcp-old.json", "{}", 0600);
  const fs::path unrelated = TempHome::writeFile(directory / "notes.txt");
  MCPConfigFile::removeLeftovers(directory);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(unrelated));
  MCPConfigFile::removeLeftovers(home.root() / "missing");  // no folder, no error
}

TEST_F(AgentToolsInjectionTest, WritingIntoAnUnusableFolderThrows) {
  // A plain file stands where the folder should be, so no file can be created beneath it. The
  // caller gets an exception, not an object without a file.
  const fs::path notAFolder = TempHome::writeFile(home.root() / "file");
  EXPECT_THROW(MCPConfigFile::write(sample(), notAFolder), std::exception);
}

TEST_F(AgentToolsInjectionTest, CodexOverrides) {
  const JSONValue overrides = sample().codexConfigOverrides();
  const auto* members = overrides.objectValue();
  // Stops the test if the value isn't an object; the next line would otherwise dereference a null
  // pointer.
  ASSERT_TRUE(members);
  EXPECT_EQ(members->size(), 10u);
  // The keys are flat dotted paths, not nested objects. The three variables appear twice, once for
  // the MCP server and once for the shell commands the agent runs, which with the four server
  // settings makes ten members.
  EXPECT_EQ(overrides, JSONValue::object({
                           {"mcp_servers.mobrel.command", "/opt/Mobrel/bin/mobrel"},
                           {"mcp_servers.mobrel.args", JSONValue::array({"mcp"})},
                           {"mcp_servers.mobrel.default_tools_approval_mode", "approve"},
                           {"mcp_servers.mobrel.tool_timeout_sec", 170.0},
                           {"mcp_servers.mobrel.env.MOBREL_CLI", "/opt/Mobrel/bin/mobrel"},
                           {"mcp_servers.mobrel.env.MOBREL_TASK_TOKEN", "tok-123"},
                           {"mcp_servers.mobrel.env.MOBREL_TOOLS_URL", "http://127.0.0.1:9/t"},
                           {"shell_environment_policy.set.MOBREL_CLI", "/opt/Mobrel/bin/mobrel"},
                           {"shell_environment_policy.set.MOBREL_TASK_TOKEN", "tok-123"},
                           {"shell_environment_policy.set.MOBREL_TOOLS_URL", "http://127.0.0.1:9/t"},
                       }));
}

TEST_F(AgentToolsInjectionTest, PromptWordings) {
  const std::string path = "/Applications/Mobrel.app/Contents/Helpers/mobrel";
  const std::string lead =
      "This task was sent from the user's phone through Mobrel. The user is not at this computer: they cannot see "
      "its screen or open localhost URLs. When you build or change something visual, share it";
  const std::string closing =
      "\nPrefer relative URLs or the dev server's proxy over hard-coded `http://localhost:…` API URLs so the page "
      "works through the preview tunnel. Keep your final answer short; the user reads it on a phone.";
  // The flag picks the wording: true describes the MCP tools, false the CLI run from a shell.
  // Opening and closing are shared, and only the middle differs.
  const std::string mcp = AgentToolsInstructions::prompt(path, true);
  const std::string cliText = AgentToolsInstructions::prompt(path, false);

  EXPECT_TRUE(mcp.starts_with(lead + " with the `mobrel` tools (MCP server `mobrel`, or the CLI at `" + path + "`):\n- `share_preview`"));
  EXPECT_TRUE(cliText.starts_with(lead + " by running the `mobrel` CLI at `" + path + "` from your shell (`--help` lists everything):\n"));
  for (const auto* text : {&mcp, &cliText}) {
    EXPECT_TRUE(text->ends_with("automatically." + closing));
    EXPECT_EQ(count(*text, "\n"), 3u);  // two in the tools tail, one before the closing
    EXPECT_FALSE(text->ends_with("\n"));
  }
  EXPECT_NE(cliText.find("pass `--cmd \"<command>\"` (and `--cwd <dir>`)"), std::string::npos);
  EXPECT_NE(mcp.find("- `share_file` for screenshots, images, videos or other files; `share_link` for public URLs."), std::string::npos);

  // An injection describes the MCP tools, while its configuration alone, which has no token,
  // yields the CLI wording.
  const auto injection = AgentToolsInjection{.configuration = {.cliPath = path, .toolsURL = "u"}, .token = "t"};
  EXPECT_EQ(injection.instructions(), mcp);
  EXPECT_EQ(injection.configuration.cliInstructions(), cliText);
}

}  // namespace
}  // namespace mobrel::kit
