/*
 * Builds the list of runnable agents in one pass: manifests are read and checked first, table rows
 * then fill in ids that no accepted manifest took, and the merged map is sorted by display name.
 * The work runs from discover into readManifest, which decodes a file and turns its command into a
 * path, and into locateRegistryExecutable, which searches for a row's binaries. Both do their file
 * checks through the FileManager and Resolver passed in. A refused manifest lands in problems,
 * while a row without a usable executable is dropped silently. Only constant tables, built on
 * first use, outlive a call.
 */
#include "connectors/acp/acp_discovery.hpp"

#include "MobrelConnectorKit/agents/agent_binary.hpp"
#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "MobrelConnectorKit/runtime/platform_path.hpp"
#include "MobrelConnectorKit/store/connector_registry.hpp"
#include "MobrelProtocol/unicode_text.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

namespace mobrel::connectors::acp {

namespace fs = std::filesystem;
using kit::JSONValue;

std::string_view toRawValue(AcpAgentSpec::Origin origin) {
  switch (origin) {
    case AcpAgentSpec::Origin::builtin: return "builtin";
    case AcpAgentSpec::Origin::manifest: return "manifest";
    case AcpAgentSpec::Origin::registry: return "registry";
  }
  // Reached only when origin holds a value outside the enumerators; the switch has no default, so
  // a compiler can warn when a new enumerator lacks a case.
  return "manifest";
}

// Inverse of toRawValue, matched exactly: "Builtin" or "builtin " gives nullopt, so a new origin
// needs its text added in both functions.
std::optional<AcpAgentSpec::Origin> originFromRawValue(std::string_view text) {
  if (text == "builtin") return AcpAgentSpec::Origin::builtin;
  if (text == "manifest") return AcpAgentSpec::Origin::manifest;
  if (text == "registry") return AcpAgentSpec::Origin::registry;
  return std::nullopt;
}

// ---- manifest JSON ----

std::optional<AcpManifest> AcpManifest::decode(std::string_view json) {
  JSONValue value;
  try {
    // The parser reports bad text by throwing; catching here keeps decode, and so discover, to a
    // nullopt result.
    value = JSONValue::parse(json);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!value.objectValue()) return std::nullopt;
  // A JSON null counts as a missing key: {"command": null} reads like no command at all, while a
  // null id or name fails the required check below.
  auto present = [&](std::string_view key) -> const JSONValue* {
    const JSONValue* member = value[key];
    return member && member->kind() != JSONValue::Kind::null ? member : nullptr;
  };
  AcpManifest manifest;
  const JSONValue* id = present("id");
  const JSONValue* name = present("name");
  if (!id || !id->stringValue() || !name || !name->stringValue()) return std::nullopt;
  manifest.id = *id->stringValue();
  manifest.name = *name->stringValue();
  if (const JSONValue* command = present("command")) {
    if (!command->stringValue()) return std::nullopt;
    manifest.command = *command->stringValue();
  }
  // Absent args stay nullopt and [] becomes an empty vector; encode keeps the two apart.
  if (const JSONValue* args = present("args")) {
    if (!args->arrayValue()) return std::nullopt;
    std::vector<std::string> list;
    for (const auto& element : *args->arrayValue()) {
      // One wrong element refuses the whole manifest instead of being skipped, since dropping it
      // would shift the arguments: ["--port", 8080] is refused, ["--port", "8080"] is kept.
      if (!element.stringValue()) return std::nullopt;
      list.push_back(*element.stringValue());
    }
    manifest.args = std::move(list);
  }
  if (const JSONValue* env = present("env")) {
    if (!env->objectValue()) return std::nullopt;
    std::map<std::string, std::string> map;
    for (const auto& [key, entry] : *env->objectValue()) {
      // Values must already be strings: {"PORT": 8080} refuses the manifest, as no number is
      // converted to text.
      if (!entry.stringValue()) return std::nullopt;
      map[key] = *entry.stringValue();
    }
    manifest.env = std::move(map);
  }
  return manifest;
}

// Writes command, args and env only when they are set, so an unset member leaves no key behind and
// an empty list is still written as an empty array.
std::string AcpManifest::encode() const {
  JSONValue value = JSONValue::object({{"id", id}, {"name", name}});
  if (command) value.set("command", *command);
  if (args) {
    JSONValue list = JSONValue::array();
    for (const auto& a : *args) list.mutableArray()->push_back(a);
    value.set("args", std::move(list));
  }
  if (env) {
    JSONValue map = JSONValue::object();
    for (const auto& [k, v] : *env) map.set(k, v);
    value.set("env", std::move(map));
  }
  return value.jsonText();
}

// ---- the table ----

AcpRegistryEntry::AcpRegistryEntry(std::string id, std::string name, std::vector<std::string> binaries,
                                   std::vector<std::string> args, bool defaultEnabled,
                                   std::optional<std::string> npmPackage, std::optional<std::string> websiteText)
    : id(std::move(id)),
      name(std::move(name)),
      binaries(std::move(binaries)),
      args(std::move(args)),
      defaultEnabled(defaultEnabled),
      npmPackage(std::move(npmPackage)) {
  // Only an https address with a host part is kept.
  if (websiteText && websiteText->starts_with("https://") && websiteText->size() > 8 &&
      websiteText->find_first_of(" \t\r\n") == std::string::npos && (*websiteText)[8] != '/') {
    website = std::move(websiteText);
  }
}

namespace AcpRegistrySnapshot {

// The table is a function-local static, so the first call builds it, concurrent first calls are
// safe under the language rules, and the returned reference stays valid until the program exits.
const std::vector<AcpRegistryEntry>& entries() {
  static const std::vector<AcpRegistryEntry> table = [] {
    using V = std::vector<std::string>;
    using O = std::optional<std::string>;
    // Sets defaultEnabled to true on each row, but discover honours that value only for "opencode"
    // and turns the other rows off.
    auto row = [](std::string id, std::string name, V binaries, V args, O npm, std::string site) {
      return AcpRegistryEntry(std::move(id), std::move(name), std::move(binaries), std::move(args), true, std::move(npm),
                              std::move(site));
    };
    const O none;
    // Binaries are tried from left to right, so the preferred name goes first. A package name
    // makes the location check in locateRegistryExecutable apply; none skips it. Ids should stay
    // unique, because discover ignores a row whose id has already been filled.
    return std::vector<AcpRegistryEntry>{
        row("agoragentic-acp", "Agoragentic", {"agoragentic-mcp"}, {"--acp"}, "agoragentic-mcp", "https://agoragentic.com"),
        row("amp-acp", "Amp", {"amp-acp"}, {}, none, "https://ampcode.com"),
        row("antigravity-acp", "Google Antigravity", {"agy_acp_server.par"}, {}, none, "https://antigravity.google"),
        row("auggie", "Auggie CLI", {"auggie"}, {"--acp"}, "@augmentcode/auggie", "https://www.augmentcode.com"),
        row("autohand", "Autohand Code", {"autohand-acp"}, {}, "@autohandai/autohand-acp", "https://autohand.ai"),
        row("cline", "Cline", {"cline"}, {"--acp"}, "cline", "https://cline.bot"),
        row("codebuddy-code", "Codebuddy Code", {"codebuddy-code", "cbc"}, {"--acp"}, "@tencent-ai/codebuddy-code",
            "https://www.codebuddy.ai"),
        row("cortex-code", "Cortex Code", {"cortex"}, {"acp", "serve"}, none, "https://www.snowflake.com"),
        row("corust-agent", "Corust Agent", {"corust-agent-acp"}, {}, none, "https://corust.ai"),
        row("crow-cli", "crow-cli", {"crow-cli"}, {"acp"}, none, "https://github.com/crow-cli"),
        row("cursor", "Cursor", {"cursor-agent"}, {"acp"}, none, "https://cursor.com"),
        row("deepagents", "DeepAgents", {"deepagents-acp"}, {}, "deepagents-acp", "https://github.com/langchain-ai/deepagents"),
        row("devin", "Devin", {"devin"}, {"acp"}, none, "https://devin.ai"),
        row("dimcode", "DimCode", {"dimcode", "dim"}, {"acp"}, "dimcode", "https://dimcode.dev"),
        row("dirac", "Dirac", {"dirac"}, {"--acp"}, "dirac-cli", "https://dirac.run"),
        row("factory-droid", "Factory Droid", {"droid"}, {"exec", "--output-format", "acp-daemon"}, "droid",
            "https://factory.ai"),
        row("fast-agent", "fast-agent", {"fast-agent-acp"}, {"-x"}, none, "https://fast-agent.ai"),
        row("gemini", "Gemini CLI", {"gemini"}, {"--acp"}, "@google/gemini-cli", "https://github.com/google-gemini/gemini-cli"),
        row("github-copilot-cli", "GitHub Copilot", {"copilot"}, {"--acp"}, "@github/copilot", "https://github.com/features/copilot"),
        row("glm-acp-agent", "GLM Agent", {"glm-acp-agent"}, {}, "glm-acp-agent", "https://z.ai"),
        row("goose", "goose", {"goose"}, {"acp"}, none, "https://block.github.io/goose"),
        row("grok-build", "Grok Build", {"grok"}, {"agent", "stdio"}, "@xai-official/grok", "https://x.ai"),
        row("harn", "Harn", {"harn"}, {"serve", "acp"}, none, "https://harn.dev"),
        row("junie", "Junie", {"junie"}, {"--acp=true"}, none, "https://www.jetbrains.com/junie"),
        row("kilo", "Kilo", {"kilo"}, {"acp"}, none, "https://kilocode.ai"),
        row("kimchi", "Kimchi", {"kimchi"}, {"--mode", "acp"}, none, "https://kimchi.dev"),
        row("kimi", "Kimi CLI", {"kimi"}, {"acp"}, none, "https://www.kimi.com"),
        row("minimax-code", "MiniMax Code", {"mcode"}, {"acp"}, "@minimax-ai/code", "https://www.minimax.io"),
        row("minion-code", "Minion Code", {"minion-code"}, {"acp"}, none, "https://minion.dev"),
        row("mistral-vibe", "Mistral Vibe", {"vibe-acp"}, {}, none, "https://mistral.ai"),
        row("nova", "Nova", {"nova", "compass"}, {"acp"}, "@compass-ai/nova", "https://compass.ai"),
        row("opencode", "OpenCode", {"opencode"}, {"acp"}, none, "https://opencode.ai"),
        row("poolside", "Poolside", {"pool-darwin-arm64"}, {"acp"}, none, "https://poolside.ai"),
        row("qoder", "Qoder CLI", {"qoder", "qodercli"}, {"--acp"}, "@qoder-ai/qodercli", "https://qoder.com"),
        row("qwen-code", "Qwen Code", {"qwen"}, {"--acp", "--experimental-skills"}, "@qwen-code/qwen-code",
            "https://github.com/QwenLM/qwen-code"),
        row("sigit", "siGit Code", {"sigit"}, {}, none, "https://sigit.dev"),
        row("stakpak", "Stakpak", {"stakpak"}, {"acp"}, none, "https://stakpak.dev"),
        row("vtcode", "VT Code", {"vtcode"}, {"acp"}, none, "https://github.com/vinhnx/vtcode"),
    };
  }();
  return table;
}

}  // namespace AcpRegistrySnapshot

namespace AcpDiscovery {

namespace {

// A set but empty HOME is treated like an unset one, and the password entry of the effective user
// is used next. The result is copied into a string at once because getpwuid may reuse its storage
// on a later call.
std::string homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// Compares bytes against ASCII ranges, independent of locale: "my-agent2" passes, "My_Agent"
// fails. With '/' and '.' excluded, an id can't carry a path or an extension, which matters
// because it must equal the file's stem.
bool isValidId(const std::string& id) {
  if (id.empty() || id.size() > maxIdLength) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// "~" or "~user" at the front becomes that home folder.
std::string expandLeadingTilde(const std::string& text) {
  if (text.empty() || text.front() != '~') return text;
  const auto slash = text.find('/');
  // For "~bob/x" the slash is at 4, so user is "bob" and rest is "/x". For "~/x" the slash is at
  // 1, the length is 0 and the empty user selects homeDirectory().
  const std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? "" : text.substr(slash);
  if (user.empty()) return homeDirectory() + rest;
  if (const passwd* pw = ::getpwnam(user.c_str()); pw && pw->pw_dir) return std::string(pw->pw_dir) + rest;
  // An unknown user leaves the text unchanged; it still starts with '~', so readManifest treats it
  // as a name to resolve, not as an absolute path.
  return text;
}

// Returns a sentence fragment, not a full message: readManifest and discover wrap it in their own
// words before and after. stat follows links, so owner and mode are those of the target.
std::optional<std::string> untrustedPath(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;  // reading reports it
  if (st.st_uid != ::geteuid()) return "不属于当前用户";
  // Either write bit is enough to refuse: mode 0644 passes, 0664 and 0646 do not.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "其他用户可以改写";
  return std::nullopt;
}

}  // namespace

FileManager FileManager::standard() {
  FileManager files;
  files.list = [](const std::string& directory) -> std::optional<std::vector<std::string>> {
    std::error_code error;
    // The error_code overloads keep a missing or unreadable folder from throwing; discover takes
    // the resulting nullopt as having no manifests.
    fs::directory_iterator it(directory, error);
    if (error) return std::nullopt;
    std::vector<std::string> entries;
    for (; it != fs::directory_iterator(); it.increment(error)) {
      if (error) break;
      entries.push_back(it->path().string());
    }
    return entries;
  };
  files.read = [](const std::string& file) -> std::optional<std::string> {
    std::error_code error;
    // Keeps directories and special files out; opening a FIFO, for example, could block until
    // something writes to it.
    if (!fs::is_regular_file(file, error)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    // Inserting an empty file sets failbit on buffer, not on in, so an empty file comes back as an
    // empty string and not as nullopt.
    buffer << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(buffer).str();
  };
  files.isExecutable = [](const std::string& path) { return kit::PlatformPath::isExecutable(path); };
  files.untrustedManifestPath = untrustedPath;
  files.trustedRegistryExecutable = [](const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Root is accepted here, unlike in untrustedPath, because system-wide installs usually belong
    // to root while manifests are the user's own files.
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  };
  files.resolveLinks = [](const std::string& path) -> std::optional<std::string> {
    std::error_code error;
    // canonical needs the path to exist and follows each link in it, which gives
    // locateRegistryExecutable the real location behind a link in a bin folder.
    auto resolved = fs::canonical(path, error);
    if (error) return std::nullopt;
    return resolved.string();
  };
  return files;
}

// A manifest using one of these ids is reported as a problem, and a table row using one is
// skipped.
const std::set<std::string>& reservedIds() {
  static const std::set<std::string> ids{"codex", "claude", "hermes", "pi", "openclaw", "acp", "dsh",
                                         "claude-acp", "codex-acp", "pi-acp"};
  return ids;
}

// Kept apart from reservedIds because these ids are closed to manifests but open to the table;
// moving "opencode" into reservedIds would also drop its row.
const std::set<std::string>& builtinAcpIds() {
  static const std::set<std::string> ids{"opencode"};
  return ids;
}

fs::path manifestsDirectory() { return fs::path(homeDirectory()) / ".mobrel" / "agents"; }
std::string reverseSocketPath() { return (fs::path(homeDirectory()) / ".mobrel" / "run" / "acp.sock").string(); }

std::optional<std::string> locateCommand(const std::string& name) {
  if (name == "opencode") return kit::AgentBinary::locate(name, {"~/.opencode/bin"});
  // A relative path ("bin/agent") is looked up under each search directory.
  if (name.find('/') != std::string::npos && name.front() != '/') {
    // The order of the lists is the priority: standard directories, then npm prefixes, then nvm,
    // and the first executable candidate wins.
    std::vector<std::string> directories = kit::AgentBinary::standardSearchDirectories();
    for (const auto& d : kit::AgentBinary::npmPrefixBinDirectories()) directories.push_back(d);
    for (const auto& d : kit::AgentBinary::nvmBinDirectories()) directories.push_back(d);
    const fs::path relative(name);
    for (const auto& part : relative) {
      // Compares whole path components, so "bin/../agent" is refused but "..agent/run" is not.
      // This keeps the joined path from stepping out of the search directory by name.
      if (part == ".." || part == ".") return std::nullopt;
    }
    for (const auto& directory : directories) {
      const std::string candidate = (fs::path(kit::AgentBinary::expandTilde(directory)) / relative).string();
      if (kit::PlatformPath::isExecutable(candidate)) return candidate;
    }
    return std::nullopt;
  }
  return kit::AgentBinary::locate(name);
}

// Falling back to the id gives agents with equal names a fixed order, which std::sort alone does
// not promise.
bool nameOrder(const AcpAgentSpec& a, const AcpAgentSpec& b) {
  const int c = kit::ConnectorRegistry::compareDisplayNames(a.name, b.name);
  if (c != 0) return c < 0;
  return a.id < b.id;
}

std::variant<AcpAgentSpec, AcpManifestProblem> readManifest(const std::string& file, const Resolver& resolve,
                                                            const FileManager& files) {
  // Checks run in sequence and the first failure is returned, so a file yields at most one problem
  // even when several things are wrong with it.
  auto problem = [&](std::string reason) { return AcpManifestProblem{file, std::move(reason)}; };
  const auto content = files.read(file);
  if (!content) return problem("读不了这个文件");
  // An unset function skips this check. The list, read, isExecutable and resolveLinks members are
  // called without such a test and must be set, since calling an empty std::function throws.
  if (files.untrustedManifestPath) {
    if (auto why = files.untrustedManifestPath(file)) return problem("清单文件" + *why + "，不予采用");
  }
  const auto manifest = AcpManifest::decode(*content);
  if (!manifest) return problem("不是合法的清单 JSON（至少要有 id 和 name）");
  if (!isValidId(manifest->id)) return problem("id 只能用小写字母、数字和 -，最多 32 个字符");
  // Ties each id to one file name, so two files in a folder can't claim the same id: id "foo"
  // inside "bar.json" is refused.
  if (fs::path(file).stem().string() != manifest->id) return problem("文件名必须是 " + manifest->id + ".json");
  const std::string name = protocol::unicode::trimmed(manifest->name);
  if (name.empty()) return problem("name 不能为空");
  AcpAgentSpec spec;
  spec.id = manifest->id;
  // A long name is shortened to the limit, not refused; a long id is refused, because cutting it
  // could make two ids equal.
  spec.name = protocol::unicode::prefixCharacters(name, maxNameLength);
  if (manifest->command) {
    const std::string command = protocol::unicode::trimmed(*manifest->command);
    // A missing or blank command is not an error: the spec is returned with executable left at its
    // default.
    if (!command.empty()) {
      const std::string expanded = expandLeadingTilde(command);
      // After expansion, "~/bin/x" is absolute and is only tested for being executable, while "x"
      // or "bin/x" goes through the resolver.
      if (expanded.front() == '/') {
        if (!files.isExecutable(expanded)) return problem("command 指向的文件不存在或不可执行：" + expanded);
        spec.executable = expanded;
      } else if (auto found = resolve(expanded)) {
        spec.executable = *found;
      } else {
        return problem("找不到 command：" + expanded);
      }
    }
  }
  spec.arguments = manifest->args.value_or(std::vector<std::string>{});
  spec.environment = manifest->env.value_or(std::map<std::string, std::string>{});
  spec.origin = AcpAgentSpec::Origin::manifest;
  // Writing a manifest is itself the user's choice, so its agent starts enabled, unlike an agent
  // found through the table.
  spec.defaultEnabled = true;
  return spec;
}

std::optional<std::string> locateRegistryExecutable(const AcpRegistryEntry& entry, const Resolver& resolve,
                                                    const FileManager& files) {
  for (const auto& name : entry.binaries) {
    auto found = resolve(name);
    if (!found) continue;
    const auto resolved = files.resolveLinks(*found);
    if (entry.npmPackage) {
      // Tells the wanted package from another program with the same command name. The slash on
      // each side forces a full match: "/node_modules/cline/" is not found in
      // "/node_modules/cline-extra/". An unresolvable link also fails here, and the next binary
      // name is tried.
      if (!resolved || resolved->find("/node_modules/" + *entry.npmPackage + "/") == std::string::npos) continue;
    }
    // The file that actually runs must be one only this user (or root) can change.
    if (files.trustedRegistryExecutable && !files.trustedRegistryExecutable(resolved.value_or(*found))) continue;
    // Returns the path as found, not the resolved one, though the checks above looked at the link
    // target; the agent is therefore launched through its usual command path.
    return found;
  }
  return std::nullopt;
}

AcpDiscoveryResult discover(const fs::path& directory, const std::vector<AcpRegistryEntry>& registry,
                            const Resolver& resolve, const FileManager& files) {
  AcpDiscoveryResult result;
  std::vector<std::string> manifests;
  if (auto entries = files.list(directory.string())) {
    for (auto& entry : *entries) {
      // The match is case-sensitive, and other files are passed over without a problem: "a.JSON"
      // is skipped, as is a file named just ".json", whose extension is empty.
      if (fs::path(entry).extension() == ".json") manifests.push_back(std::move(entry));
    }
  }
  // Directory listings come in no fixed order; sorting by file name makes the order of problems
  // repeatable.
  std::sort(manifests.begin(), manifests.end(), [](const std::string& a, const std::string& b) {
    return fs::path(a).filename().string() < fs::path(b).filename().string();
  });
  // A folder others can write lets them plant manifests: none of them counts.
  std::optional<std::string> folderDistrust;
  // Evaluated once for the folder and only when it holds manifests, so an empty folder with loose
  // permissions produces no problem.
  if (!manifests.empty() && files.untrustedManifestPath) folderDistrust = files.untrustedManifestPath(directory.string());
  std::map<std::string, AcpAgentSpec> byId;
  for (const auto& file : manifests) {
    if (folderDistrust) {
      result.problems.push_back({file, "清单文件夹" + *folderDistrust + "，不予采用"});
      continue;
    }
    auto read = readManifest(file, resolve, files);
    if (auto* problem = std::get_if<AcpManifestProblem>(&read)) {
      result.problems.push_back(std::move(*problem));
      continue;
    }
    auto& spec = std::get<AcpAgentSpec>(read);
    // Runs before the spec enters byId, so a refused "opencode" manifest can't hide the table row
    // of that id.
    if (reservedIds().contains(spec.id) || builtinAcpIds().contains(spec.id)) {
      result.problems.push_back({file, "id「" + spec.id + "」已被 Mobrel 内置的 agent 占用，换一个"});
      continue;
    }
    // std::move is only a cast here; the fields move during the assignment, after byId has looked
    // up and copied the key, so spec.id is still intact when used as the index.
    byId[spec.id] = std::move(spec);
  }
  for (const auto& entry : registry) {
    // An accepted manifest replaces the row with the same id: a valid gemini.json wins over the
    // "gemini" row. A refused manifest never entered byId, so its row is still considered.
    if (byId.contains(entry.id) || reservedIds().contains(entry.id)) continue;
    auto executable = locateRegistryExecutable(entry, resolve, files);
    // Not being installed is the normal case for a row, so nothing is added to problems.
    if (!executable) continue;
    AcpAgentSpec spec;
    spec.id = entry.id;
    spec.name = entry.name;
    spec.executable = std::move(executable);
    spec.arguments = entry.args;
    const bool builtin = entry.id == "opencode";
    spec.origin = builtin ? AcpAgentSpec::Origin::builtin : AcpAgentSpec::Origin::registry;
    // An agent found by name alone is started only after the user switches it on.
    spec.defaultEnabled = builtin ? entry.defaultEnabled : false;
    byId[spec.id] = std::move(spec);
  }
  // The map yields id order, which the sort below replaces with display order; the specs can be
  // moved out because byId is not read again.
  for (auto& [id, spec] : byId) result.agents.push_back(std::move(spec));
  std::sort(result.agents.begin(), result.agents.end(), nameOrder);
  return result;
}

AcpDiscoveryResult discover(const fs::path& directory, const std::vector<AcpRegistryEntry>& registry) {
  return discover(directory, registry, locateCommand, FileManager::standard());
}

}  // namespace AcpDiscovery

}  // namespace mobrel::connectors::acp
