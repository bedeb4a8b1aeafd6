/*
 * Links Claude Code to a local hook server by writing a forwarding shell script and keeping one
 * command entry per hook event in settings.json. Install, uninstall and refresh share one path:
 * readSettings parses the file into a Settings value, mergeEntries or removeEntries edits that
 * value in memory, and writeSettings prints the whole of it back. Two tests recognise entries: a
 * marker substring decides which handlers may be removed, and the exact quoted script path decides
 * whether the setup is complete. Apart from the cached script text nothing is remembered between
 * calls, so each operation starts again from the files on disk.
 */
#include "connectors/claude/claude_hook_installer.hpp"

#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "MobrelConnectorKit/runtime/shell_quote.hpp"
#include "MobrelConnectorKit/transports/local_hook_server.hpp"
#include "connectors/claude/claude_hook_event.hpp"
#include "platform/atomic_file.hpp"

#include <sys/stat.h>

#include <array>
#include <optional>
#include <system_error>
#include <vector>

namespace mobrel::connectors::claude {

namespace fs = std::filesystem;
using kit::JSONValue;
using Kind = ClaudeHookEvent::Kind;

namespace {

// Both mergeEntries and hasCompleteEntries walk this list. An event added here therefore makes
// existing setups incomplete, and the next refreshIfInstalled reinstalls them.
constexpr std::array<Kind, 7> kEvents = {Kind::sessionStart, Kind::userPromptSubmit, Kind::permissionRequest,
                                         Kind::notification, Kind::stop,             Kind::stopFailure,
                                         Kind::sessionEnd};
// A settings file is small; anything near this is not Claude Code's.
constexpr std::size_t kMaxSettingsBytes = 8u << 20;
// Used when no existing file supplied a mode: readable and writable by the owner alone.
constexpr mode_t kNewSettingsMode = 0600;

fs::path settingsFile(const fs::path& home) { return home / "settings.json"; }
fs::path backupFile(const fs::path& home) { return home / "settings.json.mobrel.bak"; }

// File names and the event name come from the same constants the C++ side uses, so the script
// can't drift from them. The secret reaches curl as a config file named by the positional
// parameters; without a readable secret file "$@" expands to no words at all. Every path ends in
// exit 0, and an empty reply prints nothing. The version number is part of the text, so raising it
// alone makes scriptIsCurrent report false for a script already on disk.
std::string buildScript() {
  const std::string version = std::to_string(ClaudeHookInstaller::scriptVersion);
  const std::string portFile(kit::LocalHookServer::defaultPortFileName);
  const std::string header(kit::LocalHookServer::secretHeaderName);
  const std::string secretFile(kit::LocalHookServer::secretFileName);
  const std::string permission(ClaudeHookEvent::rawValue(Kind::permissionRequest));
  const std::vector<std::string> lines = {
      "#!/bin/sh",
      "# Mobrel 的 Claude Code hook（脚本版本 " + version + "）。由 app 写入，可以整份删掉。",
      "# 把 hook 负载原样转给本机 Agent，再把 Agent 的回答原样吐回给 Claude Code。",
      "# 无论如何都 exit 0：这个脚本挂在 Claude Code 的主流程上，我们没资格让它失败。",
      "set -u",
      "",
      "DIR=$(dirname \"$0\")",
      "PORT_FILE=\"$DIR/" + portFile + "\"",
      "[ -f \"$PORT_FILE\" ] || exit 0",
      "PORT=$(sed -n 's/.*\"port\"[[:space:]]*:[[:space:]]*\\([0-9]\\{1,\\}\\).*/\\1/p' \"$PORT_FILE\")",
      "[ -n \"$PORT\" ] || exit 0",
      "",
      "# Agent 每次启动换一个随机密钥（请求头 " + header + "），只有本用户读得到。",
      "SECRET_FILE=\"$DIR/" + secretFile + "\"",
      "if [ -r \"$SECRET_FILE\" ]; then set -- --config \"$SECRET_FILE\"; else set --; fi",
      "",
      "PAYLOAD=$(cat)",
      "# 只有\"等人点头\"那条值得久等（30 分钟）；其余 3 秒足够，超了就当 Agent 不在。",
      "case \"$PAYLOAD\" in",
      "  *'\"" + permission + "\"'*) TIMEOUT=1800 ;;",
      "  *) TIMEOUT=3 ;;",
      "esac",
      "",
      "RESPONSE=$(printf '%s' \"$PAYLOAD\" | curl -sS -f --noproxy '*' --max-time \"$TIMEOUT\" \"$@\" \\",
      "  -H 'content-type: application/json' --data-binary @- \\",
      "  \"http://127.0.0.1:$PORT/hooks/claude\" 2>/dev/null) || exit 0",
      "# 空回答 = 没有意见，Claude Code 回落到它自己的权限弹窗。",
      "[ -n \"$RESPONSE\" ] && printf '%s' \"$RESPONSE\"",
      "exit 0",
  };
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

// ---- settings file ----

struct Settings {
  JSONValue object = JSONValue::object();
  // Stays empty when there is no file; writeSettings then falls back to kNewSettingsMode.
  std::optional<mode_t> mode;  // the existing file's permission bits
};

// An absent or empty file gives an empty object, while unparsable text throws, so callers must
// read before they write anything to the settings path.
Settings readSettings(const fs::path& path) {
  Settings settings;
  // A file that exists but cannot be read is not taken for an empty one: rewriting it would
  // lose the user's settings.
  const auto bytes = platform::readFileIfExists(path, kMaxSettingsBytes);
  if (!bytes) return settings;
  struct stat info {};
  // The mask drops the file type bits: 0100644 becomes 0644. stat follows symbolic links, so this
  // is the mode of the file that linkTarget later resolves to. It is read before the empty-file
  // return, so an empty file keeps its mode too.
  if (::stat(path.c_str(), &info) == 0) settings.mode = info.st_mode & 07777;
  if (bytes->empty()) return settings;
  JSONValue parsed;
  try {
    parsed = JSONValue::parse(*bytes);
  } catch (const std::exception& error) {
    throw ClaudeHookInstaller::Failure::settingsNotJSON(path, error.what());
  }
  // Valid JSON of the wrong shape splits in two: an array such as [] reports
  // settingsNotJSONObject, a bare value such as 42 reports settingsNotJSON.
  if (parsed.objectValue() == nullptr) {
    if (parsed.arrayValue() == nullptr) throw ClaudeHookInstaller::Failure::settingsNotJSON(path, "不是对象或数组");
    throw ClaudeHookInstaller::Failure::settingsNotJSONObject(path);
  }
  settings.object = std::move(parsed);
  return settings;
}

void appendIndent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

// Pretty-printed with sorted keys (the object map is ordered), two blanks per level.
void writePretty(std::string& out, const JSONValue& value, int depth) {
  // The caller has already placed the cursor, so only members and closing brackets are indented
  // here. {"a":[1]} at depth 0 prints "a" after two blanks, 1 after four, the closing ] after two
  // and the closing } after none.
  if (const auto* object = value.objectValue()) {
    if (object->empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& [key, member] : *object) {
      if (!first) out += ",\n";
      first = false;
      appendIndent(out, depth + 1);
      // The key goes through JSONValue so that quotes, backslashes and control characters in it
      // are escaped.
      out += JSONValue(key).jsonText();
      out += " : ";
      writePretty(out, member, depth + 1);
    }
    out += '\n';
    appendIndent(out, depth);
    out += '}';
  } else if (const auto* array = value.arrayValue()) {
    if (array->empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (i > 0) out += ",\n";
      appendIndent(out, depth + 1);
      writePretty(out, (*array)[i], depth + 1);
    }
    out += '\n';
    appendIndent(out, depth);
    out += ']';
  } else {
    out += value.jsonText();
  }
}

// The file a write of `path` must replace: a symbolic link (a dotfiles manager's) stays a
// link, and the file it points to takes the new text.
fs::path linkTarget(const fs::path& path) {
  fs::path current = path;
  // The hop limit ends a cycle of links, which would otherwise loop forever.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code error;
    // A path that does not exist is not a link either, so a first install gets its own path back,
    // and a dangling link yields the missing file it names.
    if (!fs::is_symlink(fs::symlink_status(current, error))) return current;
    const auto target = fs::read_symlink(current, error);
    if (error) return current;
    // A relative target counts from the link's own folder, not the working directory:
    // /h/.claude/settings.json pointing to ../dot/s.json becomes /h/.claude/../dot/s.json.
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  throw fs::filesystem_error("too many levels of symbolic links", path, std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

void writeSettings(const fs::path& path, const Settings& settings) {
  std::string text;
  writePretty(text, settings.object, 0);
  text += '\n';
  // Resolved before the folders are made, because the missing folder may be the target's rather
  // than the link's.
  const auto target = linkTarget(path);
  platform::createMissingPrivateFolders(target.parent_path());
  platform::writeFileAtomically(target, text, settings.mode.value_or(kNewSettingsMode));
}

// A byte copy of the settings file with its own mode; made once, never replaced.
void backUpOnce(const fs::path& home, const Settings& settings) {
  std::error_code error;
  const auto source = settingsFile(home);
  // symlink_status looks at the backup name itself, so even a dangling link there counts as an
  // existing backup and is left alone.
  if (!fs::exists(source, error) || fs::exists(fs::symlink_status(backupFile(home), error))) return;
  try {
    // The bytes are read again instead of printed from the parsed object, which would lose the
    // user's own layout and key order.
    auto bytes = platform::readFileIfExists(source, kMaxSettingsBytes);
    if (bytes) platform::writeFileAtomically(backupFile(home), *bytes, settings.mode.value_or(kNewSettingsMode));
  } catch (const std::exception&) {
    // A missing backup never fails the install.
  }
}

// ---- entries ----

bool isOurs(const JSONValue& handler) {
  // A substring match, so a handler naming the script in another folder or with other quoting is
  // still found and replaced. The marker must stay part of scriptFileName for this to work.
  const auto* command = handler["command"];
  const auto* text = command != nullptr ? command->stringValue() : nullptr;
  return text != nullptr && text->find(ClaudeHookInstaller::marker) != std::string::npos;
}

// An empty array passes; a null pointer, a non-array or an array with one non-object element
// fails. Callers that need at least one group check for that themselves.
bool isListOfObjects(const JSONValue* value) {
  if (value == nullptr || value->arrayValue() == nullptr) return false;
  for (const auto& element : *value->arrayValue())
    if (element.objectValue() == nullptr) return false;
  return true;
}

// Our handlers of every group taken out; groups left empty (or empty already) dropped.
JSONValue::Array strippingOurs(const JSONValue::Array& groups) {
  // For example, a group with handlers [ours, theirs] keeps [theirs], and a group with only [ours]
  // disappears.
  JSONValue::Array kept;
  for (const auto& group : groups) {
    const auto* handlers = group["hooks"];
    // A group whose shape is not understood is carried over unchanged.
    if (!isListOfObjects(handlers)) {
      kept.push_back(group);
      continue;
    }
    JSONValue::Array remaining;
    for (const auto& handler : *handlers->arrayValue())
      if (!isOurs(handler)) remaining.push_back(handler);
    if (remaining.empty()) continue;
    // Copying the whole group keeps its matcher and any other members; only the handler list is
    // replaced.
    JSONValue shortened = group;
    shortened.set("hooks", JSONValue(std::move(remaining)));
    kept.push_back(std::move(shortened));
  }
  return kept;
}

JSONValue handlerEntry(Kind event, const std::string& command) {
  JSONValue handler = JSONValue::object({{"type", "command"}, {"command", command}});
  // Ten seconds more than the 1800 the script gives curl for this event, so the script gives up
  // first and can still exit 0 by itself.
  if (event == Kind::permissionRequest) handler.set("timeout", ClaudeHookInstaller::permissionRequestTimeout);
  return handler;
}

const JSONValue* hooksObject(const JSONValue& settings) {
  const auto* hooks = settings["hooks"];
  return hooks != nullptr && hooks->objectValue() != nullptr ? hooks : nullptr;
}

template <class Visit>
void forEachHandler(const JSONValue* groups, Visit&& visit) {
  if (!isListOfObjects(groups)) return;
  for (const auto& group : *groups->arrayValue()) {
    const auto* handlers = group["hooks"];
    if (!isListOfObjects(handlers)) continue;
    for (const auto& handler : *handlers->arrayValue()) visit(handler);
  }
}

// The command must match exactly, so entries left from another hook directory count as incomplete
// even though isOurs accepts them.
bool hasCompleteEntries(const JSONValue& settings, const std::string& command) {
  const auto* hooks = hooksObject(settings);
  if (hooks == nullptr) return false;
  for (Kind event : kEvents) {
    const auto* groups = (*hooks)[ClaudeHookEvent::rawValue(event)];
    if (!isListOfObjects(groups) || groups->arrayValue()->empty()) return false;
    bool found = false;
    forEachHandler(groups, [&](const JSONValue& handler) {
      const auto* text = handler["command"] != nullptr ? handler["command"]->stringValue() : nullptr;
      if (text != nullptr && *text == command) found = true;
    });
    if (!found) return false;
  }
  return true;
}

bool hasAnyEntry(const JSONValue& settings) {
  const auto* hooks = hooksObject(settings);
  if (hooks == nullptr) return false;
  bool found = false;
  // Walks every key under "hooks", not just kEvents, so a handler of ours under any other event is
  // noticed as well.
  for (const auto& [key, groups] : *hooks->objectValue())
    forEachHandler(&groups, [&](const JSONValue& handler) { found = found || isOurs(handler); });
  return found;
}

bool permissionTimeoutIsCurrent(const JSONValue& settings) {
  const auto* hooks = hooksObject(settings);
  if (hooks == nullptr) return false;
  std::size_t ours = 0;
  bool allCurrent = true;
  forEachHandler((*hooks)[ClaudeHookEvent::rawValue(Kind::permissionRequest)], [&](const JSONValue& handler) {
    if (!isOurs(handler)) return;
    ++ours;
    const auto* timeout = handler["timeout"];
    if (timeout == nullptr || timeout->kind() != JSONValue::Kind::integer ||
        timeout->int64Value() != ClaudeHookInstaller::permissionRequestTimeout)
      allCurrent = false;
  });
  // Without the count, a list holding no handler of ours would pass as current.
  return ours > 0 && allCurrent;
}

// A "hooks" member that is not an object, or an event value that is not a list of objects, is
// replaced rather than merged.
void mergeEntries(JSONValue& settings, const std::string& command) {
  JSONValue hooks = hooksObject(settings) != nullptr ? *settings["hooks"] : JSONValue::object();
  for (Kind event : kEvents) {
    const auto name = ClaudeHookEvent::rawValue(event);
    const auto* existing = hooks[name];
    // Stripping before appending makes a repeated install leave one group of ours per event, not
    // two. The new list is complete before hooks.set below, since existing points into hooks.
    JSONValue::Array groups = isListOfObjects(existing) ? strippingOurs(*existing->arrayValue()) : JSONValue::Array{};
    groups.push_back(JSONValue::object({{"matcher", ""}, {"hooks", JSONValue::array({handlerEntry(event, command)})}}));
    hooks.set(name, JSONValue(std::move(groups)));
  }
  settings.set("hooks", std::move(hooks));
}

void removeEntries(JSONValue& settings) {
  if (hooksObject(settings) == nullptr) return;
  JSONValue::Object hooks = *settings["hooks"]->objectValue();
  for (auto it = hooks.begin(); it != hooks.end();) {
    // Unlike the merge, removal leaves a value of unknown shape as it is.
    if (!isListOfObjects(&it->second)) {
      ++it;
      continue;
    }
    auto kept = strippingOurs(*it->second.arrayValue());
    if (kept.empty()) {
      it = hooks.erase(it);
    } else {
      it->second = JSONValue(std::move(kept));
      ++it;
    }
  }
  auto* object = settings.mutableObject();
  // An emptied "hooks" member is dropped altogether instead of staying behind as {}.
  if (hooks.empty()) {
    object->erase("hooks");
  } else {
    (*object)["hooks"] = JSONValue(std::move(hooks));
  }
}

fs::path writeScript(const fs::path& hookDirectory) {
  // The folder must exist before the atomic write. The script needs its execute bits because the
  // settings entry is the bare path, with no interpreter in front.
  platform::ensurePrivateDirectory(hookDirectory);
  const auto path = ClaudeHookInstaller::scriptURL(hookDirectory);
  platform::writeFileAtomically(path, ClaudeHookInstaller::scriptText(), 0755);
  return path;
}

}  // namespace

ClaudeHookInstaller::Failure ClaudeHookInstaller::Failure::settingsNotJSONObject(const fs::path& settings) {
  return Failure(Kind::settingsNotJSONObject, settings.string() + " 不是一个 JSON 对象，没敢改它");
}

ClaudeHookInstaller::Failure ClaudeHookInstaller::Failure::settingsNotJSON(const fs::path& settings,
                                                                          const std::string& parserMessage) {
  return Failure(Kind::settingsNotJSON, settings.string() + " 不是合法的 JSON，没敢改它：" + parserMessage);
}

const std::string& ClaudeHookInstaller::scriptText() {
  static const std::string text = buildScript();
  return text;
}

fs::path ClaudeHookInstaller::scriptURL(const fs::path& hookDirectory) { return hookDirectory / scriptFileName; }

// Entries are compared with this exact string, so a change in the quoting makes existing entries
// incomplete and leads a refresh to reinstall them.
std::string ClaudeHookInstaller::quotedCommand(const fs::path& scriptPath) {
  return kit::shellQuoted(scriptPath.string());
}

bool ClaudeHookInstaller::scriptIsCurrent(const fs::path& hookDirectory) {
  try {
    auto bytes = platform::readFileIfExists(scriptURL(hookDirectory), 1u << 20);
    return bytes && *bytes == scriptText();
  } catch (const std::exception&) {
    // An unreadable script counts as outdated, so a refresh tries to write it again.
    return false;
  }
}

void ClaudeHookInstaller::install(const fs::path& claudeHome, const fs::path& hookDirectory) {
  // The script comes first so that the settings never name a script that is not there yet. If
  // reading the settings then throws, the script remains but the settings file is unchanged.
  const auto script = writeScript(hookDirectory);
  auto settings = readSettings(settingsFile(claudeHome));
  backUpOnce(claudeHome, settings);
  mergeEntries(settings.object, quotedCommand(script));
  writeSettings(settingsFile(claudeHome), settings);
}

void ClaudeHookInstaller::uninstall(const fs::path& claudeHome, const fs::path& hookDirectory) {
  auto settings = readSettings(settingsFile(claudeHome));
  // Entries go before the script, so a failed settings write leaves the entries with a script to
  // run. A script that can't be deleted afterwards is ignored, as these settings no longer call
  // it.
  removeEntries(settings.object);
  writeSettings(settingsFile(claudeHome), settings);
  std::error_code ignored;
  fs::remove(scriptURL(hookDirectory), ignored);
}

bool ClaudeHookInstaller::isInstalled(const fs::path& claudeHome, const fs::path& hookDirectory) noexcept {
  try {
    const auto settings = readSettings(settingsFile(claudeHome));
    // Looks at the settings alone; whether the script file exists or is current is left to
    // scriptIsCurrent.
    return hasCompleteEntries(settings.object, quotedCommand(scriptURL(hookDirectory)));
  } catch (...) {
    return false;
  }
}

bool ClaudeHookInstaller::refreshIfInstalled(const fs::path& claudeHome, const fs::path& hookDirectory) {
  const auto settings = readSettings(settingsFile(claudeHome));
  // With no entry of ours nothing is written, so a refresh never installs hooks for a user who
  // does not have them.
  if (!hasAnyEntry(settings.object)) return false;
  if (!hasCompleteEntries(settings.object, quotedCommand(scriptURL(hookDirectory))) ||
      !permissionTimeoutIsCurrent(settings.object)) {
    install(claudeHome, hookDirectory);
    return true;
  }
  // Reached only when the entries are complete and the timeout is current, so a stale script is
  // rewritten without touching the settings file.
  if (scriptIsCurrent(hookDirectory)) return false;
  writeScript(hookDirectory);
  return true;
}

}  // namespace mobrel::connectors::claude
