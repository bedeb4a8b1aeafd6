/*
 * Assembles what an agent needs to use the `mobrel` tools: the prompt wording, three environment
 * variables and the settings in the form that Claude Code or Codex takes. `prepare` pairs a usable
 * configuration with a token, and the resulting value is then rendered without further lookups.
 * `environment` is the one source of the variables, so the MCP JSON and the Codex overrides stay
 * in step. For Claude Code the order is fixed: `MCPConfigFile::write` stores the JSON first, then
 * `claudeArguments` takes the path of that file.
 */
#include "MobrelConnectorKit/agents/agent_tools_injection.hpp"

#include "MobrelConnectorKit/runtime/platform_path.hpp"
#include "MobrelConnectorKit/store/task_context_registry.hpp"
#include "MobrelProtocol/hasher.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "platform/atomic_file.hpp"
#include "platform/paths.hpp"

#include <system_error>

namespace mobrel::kit {
namespace fs = std::filesystem;

namespace {

// `prompt` joins these pieces with nothing in between, so their edges matter. This one stops in
// mid-sentence, both clauses end with an opening backtick, and both tails begin with the backtick
// that closes the path.
constexpr std::string_view kLead =
    "This task was sent from the user's phone through Mobrel. The user is not at this computer: they cannot "
    "see its screen or open localhost URLs. When you build or change something visual, share it";
constexpr std::string_view kMCPClause = " with the `mobrel` tools (MCP server `mobrel`, or the CLI at `";
constexpr std::string_view kCLIClause = " by running the `mobrel` CLI at `";
constexpr std::string_view kMCPTail =
    "`):\n- `share_preview` with a `port` for a running dev server, or a `directory` for static files (serves "
    "`index.html`). In this environment background processes may be killed when your turn ends, so to run a dev "
    "server pass its `command` (and `cwd`) and Mobrel will keep it running.\n- `share_file` for screenshots, "
    "images, videos or other files; `share_link` for public URLs. Videos are compressed automatically.";
constexpr std::string_view kCLITail =
    "` from your shell (`--help` lists everything):\n- `preview --port <port>` for a running dev server, or "
    "`preview --dir <dir>` for static files (serves `index.html`). Background processes may be killed when your "
    "turn ends, so to run a dev server pass `--cmd \"<command>\"` (and `--cwd <dir>`) and Mobrel will keep it "
    "running.\n- `share <file>` for screenshots, images, videos or other files; `link <url>` for public URLs. "
    "Videos are compressed automatically.";
constexpr std::string_view kClosing =
    "Prefer relative URLs or the dev server's proxy over hard-coded `http://localhost:…` API URLs so the page "
    "works through the preview tunnel. Keep your final answer short; the user reads it on a phone.";

// `write` builds file names from this pair and `removeLeftovers` recognises them by it. After a
// change here, files left by a build with the old names would no longer be found.
constexpr std::string_view kFilePrefix = "mcp-";
constexpr std::string_view kFileSuffix = ".json";

}  // namespace

// The string tests come first, so the file system is asked about a non-empty path only.
bool AgentToolsConfiguration::isAvailable(std::string_view cliPath, std::string_view toolsURL) {
  return !cliPath.empty() && !toolsURL.empty() && PlatformPath::isExecutable(std::string(cliPath));
}

std::string AgentToolsConfiguration::cliInstructions() const { return AgentToolsInstructions::prompt(cliPath, false); }

// Covers the same two fields as the defaulted `==`, so equal configurations hash alike. A field
// added to the struct belongs here too.
std::size_t AgentToolsConfiguration::hashValue() const {
  protocol::Hasher h;
  h.feed(cliPath);
  h.feed(toolsURL);
  return h.value();
}

std::string AgentToolsInstructions::prompt(std::string_view cliPath, bool mcp) {
  std::string out;
  out.reserve(1024);
  out += kLead;
  out += mcp ? kMCPClause : kCLIClause;
  out += cliPath;
  out += mcp ? kMCPTail : kCLITail;
  out += '\n';
  out += kClosing;
  return out;
}

// The parameters are taken by value because a coroutine can outlive its caller's arguments: the
// copies live in its frame across both `co_await`s.
Awaitable<std::optional<AgentToolsInjection>> AgentToolsInjection::prepare(
    std::optional<AgentToolsConfiguration> configuration, std::shared_ptr<TaskContextRegistry> registry,
    std::optional<std::string> taskId) {
  // Tested before the registry is used, so no token is made for an agent that could not run the
  // tools.
  if (!configuration || !configuration->isAvailable() || !registry) co_return std::nullopt;
  std::optional<std::string> token;
  if (taskId) token = co_await registry->existingToken(*taskId);
  // Reached without a task id, and also when the registry knows no token for the given one.
  if (!token) token = co_await registry->makeToken();
  co_return AgentToolsInjection{.configuration = std::move(*configuration), .token = std::move(*token)};
}

std::map<std::string, std::string> AgentToolsInjection::environment() const {
  return {
      {std::string(toolsURLVariable), configuration.toolsURL},
      {std::string(taskTokenVariable), token},
      {std::string(cliVariable), configuration.cliPath},
  };
}

std::string AgentToolsInjection::instructions() const { return AgentToolsInstructions::prompt(configuration.cliPath, true); }

std::string AgentToolsInjection::mcpConfigJSON() const {
  JSONValue::Object env;
  for (auto& [name, value] : environment()) env.emplace(name, JSONValue(value));
  JSONValue::Object server{
      {"command", JSONValue(configuration.cliPath)},
      {"args", JSONValue(JSONValue::Array{JSONValue(mcpServerArgument)})},
      {"env", JSONValue(std::move(env))},
  };
  JSONValue::Object servers{{std::string(mcpServerName), JSONValue(std::move(server))}};
  const JSONValue root(JSONValue::Object{{"mcpServers", JSONValue(std::move(servers))}});
  // An empty string is the failure signal here. `MCPConfigFile::write` turns it into a FileError
  // before it creates anything on disk.
  try {
    return root.jsonText();
  } catch (const std::exception&) {
    return {};
  }
}

// The last argument repeats the server name inside a literal: Claude Code calls the tools of an
// MCP server `mcp__<server>`. If `mcpServerName` changes, this must change with it, or the
// permission no longer covers the tools.
std::vector<std::string> AgentToolsInjection::claudeArguments(const MCPConfigFile& mcpConfig) const {
  return {"--append-system-prompt", instructions(), "--mcp-config", mcpConfig.path().string(),
          "--allowedTools", "mcp__mobrel"};
}

JSONValue AgentToolsInjection::codexConfigOverrides() const {
  const std::string server = "mcp_servers." + std::string(mcpServerName);
  JSONValue::Object out{
      {server + ".command", JSONValue(configuration.cliPath)},
      {server + ".args", JSONValue(JSONValue::Array{JSONValue(mcpServerArgument)})},
      // The task's own tools run without a question under every approval policy (Codex asks
      // for each call otherwise, or refuses it under "never" with a sandbox); what needs the
      // user, a preview's command, the tool service asks the phone itself.
      {server + ".default_tools_approval_mode", JSONValue(codexToolsApprovalMode)},
      // That question may take the phone a while: Codex gives up on a tool call after 60 s.
      {server + ".tool_timeout_sec", JSONValue(codexToolTimeoutSeconds)},
  };
  // Every variable goes in twice: once for the MCP server process and once for the shell commands
  // the agent runs, so that the command-line program works there too. MOBREL_CLI, for example,
  // becomes `mcp_servers.mobrel.env.MOBREL_CLI` and `shell_environment_policy.set.MOBREL_CLI`.
  for (const auto& [name, value] : environment()) {
    out.emplace(server + ".env." + name, JSONValue(value));
    out.emplace("shell_environment_policy.set." + name, JSONValue(value));
  }
  return JSONValue(std::move(out));
}

std::size_t AgentToolsInjection::hashValue() const {
  protocol::Hasher h;
  h.feed(configuration.cliPath);
  h.feed(configuration.toolsURL);
  h.feed(token);
  return h.value();
}

// The text is made first, so a failure there leaves no folder behind. The owning object is built
// last: if the write throws, no MCPConfigFile exists.
MCPConfigFile MCPConfigFile::write(const AgentToolsInjection& injection, const fs::path& directory) {
  const std::string text = injection.mcpConfigJSON();
  if (text.empty()) throw platform::FileError("cannot write the MCP configuration", directory, 0);
  platform::ensurePrivateDirectory(directory);
  // The random part gives injections that share the folder their own files, so one object's
  // destructor does not delete the file of another.
  fs::path path = directory / (std::string(kFilePrefix) + RandomID::generate(16) + std::string(kFileSuffix));
  platform::writeFileAtomically(path, text, 0600);
  return MCPConfigFile(std::move(path));
}

fs::path MCPConfigFile::defaultDirectory() { return platform::stateDirectoryPath() / "agent-tools"; }

// Files are matched by name alone, whoever wrote them. Call this before the run writes its own
// files, since one still in use would be removed as well.
void MCPConfigFile::removeLeftovers(const fs::path& directory) {
  std::error_code ec;
  // A missing folder sets `ec` in the constructor, so the loop body never runs.
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(kFilePrefix) && name.ends_with(kFileSuffix)) {
      // A separate error code keeps a failed removal from ending the loop, whose condition tests
      // `ec`.
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

// A moved-from path has an unspecified value, so it is cleared explicitly. Otherwise the
// destructor of `other` could delete the file that now belongs to this object.
MCPConfigFile::MCPConfigFile(MCPConfigFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

MCPConfigFile& MCPConfigFile::operator=(MCPConfigFile&& other) noexcept {
  // Without this test, self-assignment would delete the object's own file.
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

MCPConfigFile::~MCPConfigFile() { remove(); }

// An empty path means that the object owns no file, which makes a second call harmless. Errors are
// dropped because the destructor and the move assignment have no way to report them.
void MCPConfigFile::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove(path_, ignored);
  path_.clear();
}

}  // namespace mobrel::kit
