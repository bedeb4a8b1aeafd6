// The pure translation layer between the phone's world and Codex's JSON-RPC: task ids, task
// records, request params, replies, the texts of pending requests, diagnoses and exit texts.
#include "connectors/codex/codex_connector.hpp"
#include "connectors/codex/codex_connector_support.hpp"
#include "connectors/codex/codex_history_support.hpp"

#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelConnectorKit/runtime/platform_path.hpp"
#include "MobrelConnectorKit/store/task_store_archives.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/shown_text.hpp"
#include "MobrelProtocol/unicode_text.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>

namespace mobrel::connectors::codex {

using detail::stringAt;

using protocol::PendingRequest;
using protocol::TaskStatus;

namespace {

// A parameter that counts: a string that is not blank; the text as sent.
std::optional<std::string> counting(const JSONValue* value) {
  if (value == nullptr || value->stringValue() == nullptr) return std::nullopt;
  if (protocol::unicode::trimmed(*value->stringValue()).empty()) return std::nullopt;
  return *value->stringValue();
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// The members of a request as its text reads them: a member the text shows is taken, a member
// that only names or routes the request (and so changes nothing an allow does) is passed.
// What is left afterwards is a member this build does not know, and a request that holds one
// is declined: the phone could not be shown what its allow would do.
class MemberReader {
 public:
  MemberReader(const JSONValue* value, std::string path) : value_(value), path_(std::move(path)) {}

  // A member the text renders in full, or null when it is absent or JSON null.
  const JSONValue* take(std::string_view key) {
    seen_.emplace(key);
    return present(key);
  }
  // A text member that counts (not blank). One that is not text stays left over: it would
  // not be shown.
  std::optional<std::string> text(std::string_view key) {
    const JSONValue* member = present(key);
    if (member != nullptr && member->stringValue() == nullptr) return std::nullopt;
    seen_.emplace(key);
    return counting(member);
  }
  // A member that is an object read by a reader of its own, which the caller finishes.
  std::optional<MemberReader> object(std::string_view key) {
    const JSONValue* member = take(key);
    if (member == nullptr) return std::nullopt;
    return MemberReader(member, path_.empty() ? std::string(key) : path_ + "." + std::string(key));
  }
  void pass(std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) seen_.emplace(key);
  }
  // Adds the members present and not null that were neither taken nor passed, by their path;
  // a value that is no object at all is left over whole.
  void leftOver(std::vector<std::string>& out) const {
    const JSONValue::Object* members = value_ != nullptr ? value_->objectValue() : nullptr;
    if (members == nullptr) {
      if (value_ != nullptr && !value_->isNull()) out.push_back(path_.empty() ? "params" : path_);
      return;
    }
    for (const auto& [key, member] : *members) {
      if (!member.isNull() && !seen_.contains(key)) out.push_back(path_.empty() ? key : path_ + "." + key);
    }
  }

 private:
  const JSONValue* present(std::string_view key) const {
    if (value_ == nullptr || value_->objectValue() == nullptr) return nullptr;
    const JSONValue* member = (*value_)[key];
    return member != nullptr && !member->isNull() ? member : nullptr;
  }

  const JSONValue* value_;
  std::string path_;
  std::set<std::string, std::less<>> seen_;
};

// The members every approval carries to name and route it.
void passRouting(MemberReader& read) { read.pass({"threadId", "turnId", "itemId", "startedAtMs"}); }

// What the phone is shown of an approval: a one-line summary, the lines and blocks that
// decide what an allow does (shown whole, or the request is not put to the phone), then
// bulk text that a cut may shorten.
struct ShownApproval {
  std::string summary;
  protocol::shown::Detail detail;
  // What the lines and blocks hold, for the task's note when they do not fit.
  std::string deciding;
  // Set when the request does not say (or not in a form the phone can show) what its allow
  // would do, so nothing can be shown: why.
  std::optional<std::string> unknown;

  // Declines the request for the members `readers` left over, unless it is declined already.
  void finish(std::initializer_list<const MemberReader*> readers) {
    std::vector<std::string> left;
    for (const MemberReader* reader : readers) {
      if (reader != nullptr) reader->leftOver(left);
    }
    if (left.empty() || unknown) return;
    constexpr std::size_t named = 8;
    std::string names;
    for (std::size_t i = 0; i < left.size() && i < named; ++i) names += (i > 0 ? "、" : "") + left[i];
    if (left.size() > named) names += " 等 " + std::to_string(left.size()) + " 项";
    unknown = "Codex 发来了 Mobrel 不认识的内容（" + protocol::shown::escaped(names, false) +
              "），没法让你看清批准会做什么";
  }
};

// Codex's own reason for a request, written by the agent: one labelled line after ours, so
// that it can never read as the command, a path or a grant.
void addReason(ShownApproval& shown, MemberReader& read) {
  if (auto reason = read.text("reason")) shown.detail.line("理由：" + *reason);
}

// Where the request's action runs, when that is not this computer's own environment.
void addEnvironment(ShownApproval& shown, MemberReader& read) {
  if (auto environment = read.text("environmentId"); environment && *environment != "local") {
    shown.detail.line("运行环境：" + *environment);
  }
}

// One shell word as Codex quotes it (plain characters, '...', "..." and backslashes, as
// `sh` reads them), or nothing when the text is not exactly one word without expansions.
std::optional<std::string> shellWord(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  auto oneOf = [](char c, std::string_view set) { return set.find(c) != std::string_view::npos; };
  auto plain = [&](unsigned char c) {
    return c >= 0x80 || std::isalnum(c) != 0 || oneOf(static_cast<char>(c), "_-./,:@+%=");
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\'') {
      const std::size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      out.append(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      ++i;
      for (;; ++i) {
        if (i >= text.size() || text[i] == '$' || text[i] == '`') return std::nullopt;
        if (text[i] == '"') break;
        if (text[i] == '\\' && i + 1 < text.size() && oneOf(text[i + 1], "$`\"\\\n")) {
          if (text[i + 1] != '\n') out += text[i + 1];
          ++i;
        } else {
          out += text[i];
        }
      }
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) return std::nullopt;
      if (text[i + 1] != '\n') out += text[i + 1];
      i += 2;
    } else if (plain(static_cast<unsigned char>(c))) {
      out += c;
      ++i;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The session and the text of input typed into a terminal, from the command Codex shows for
// it: `write_stdin --session-id <n> <text as one shell word>`.
std::optional<std::pair<std::string, std::string>> typedInput(std::string_view command) {
  constexpr std::string_view head = "write_stdin --session-id ";
  if (!command.starts_with(head)) return std::nullopt;
  command.remove_prefix(head.size());
  const std::size_t space = command.find(' ');
  if (space == 0 || space == std::string_view::npos) return std::nullopt;
  const std::string_view session = command.substr(0, space);
  if (session.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  auto text = shellWord(command.substr(space + 1));
  if (!text) return std::nullopt;
  return std::pair{std::string(session), std::move(*text)};
}

// How a character that a terminal acts on (instead of showing it) is named in a refusal.
std::string controlName(char32_t scalar) {
  char code[16];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(scalar));
  std::string name;
  switch (scalar) {
    case 0x7F: name = "DEL"; break;
    case 0x08: name = "退格"; break;
    case 0x1B: name = "ESC"; break;
    case 0x09: name = "Tab"; break;
    case 0x0A: name = "换行"; break;
    case 0x0D: name = "回车"; break;
    default:
      if (scalar < 0x20) name = std::string("Ctrl-") + static_cast<char>('@' + scalar);
      else name = "控制字符";
  }
  return name + "（" + code + "）";
}

// Input typed into a terminal that the agent started: shown as the terminal will take it, or
// declined when it holds a character the terminal acts on (DEL and backspace erase what was
// shown before them, ESC starts a sequence, ^U kills the line, ^C interrupts, ...). One line
// feed or carriage return at its end is the Enter key, and is shown as such.
void typedIntoTerminal(ShownApproval& shown, const std::optional<std::string>& command) {
  const auto typed = command ? typedInput(*command) : std::nullopt;
  if (!typed) {
    shown.unknown = "Codex 没有用能读回的形式说明要往终端里键入什么，没法让你看清再批准";
    return;
  }
  std::string text = typed->second;
  const bool enter = !text.empty() && (text.back() == '\n' || text.back() == '\r');
  if (enter) text.pop_back();
  std::optional<char32_t> control;
  protocol::unicode::forEachScalar(text, [&](char32_t scalar) {
    if (protocol::unicode::isControl(scalar)) control = scalar;
    return !control;
  });
  if (control) {
    shown.unknown = "要往终端里键入的内容含有" + controlName(*control) +
                    "，终端会照它改写或控制这一行，手机上没法照终端的样子显示，没法让你看清再批准";
    return;
  }
  shown.summary = "在终端里键入：" + text;
  shown.detail.line("终端：会话 " + typed->first).line("键入：" + text);
  shown.detail.line(enter ? "然后：按回车（执行这一行）" : "然后：不按回车");
}

// A command approval: its folder, every grant that comes with it and every rule Codex
// proposes, then the command whole (it may span lines), or the input typed into a terminal,
// then the reason. Lines come before the command, so a command cannot push a grant out of
// sight.
ShownApproval commandApproval(const JSONValue& params) {
  MemberReader read(&params, "");
  // `commandActions` is Codex's reading of the command for display, `availableDecisions`
  // the answers it takes: neither changes what the allow runs.
  passRouting(read);
  read.pass({"approvalId", "commandActions", "availableDecisions"});
  const auto kind = read.text("kind").value_or("command");
  const bool typing = kind == "writeStdin";
  ShownApproval shown{.deciding = typing ? "工作目录、要键入的内容和理由" : "工作目录、命令和理由"};
  const auto command = read.text("command");
  if (auto cwd = read.text("cwd")) shown.detail.line("工作目录：" + *cwd);
  addEnvironment(shown, read);

  std::optional<std::string> host;
  std::optional<MemberReader> network = read.object("networkApprovalContext");
  if (network) {
    host = network->text("host");
    const auto protocolName = network->text("protocol");
    if (host) shown.detail.line("联网：" + *host + (protocolName ? "（" + *protocolName + "）" : ""));
  }

  // Allowed, the command runs with these grants: each shows as the permission request's own
  // lines do. The member is left out by Codex unless the client takes its experimental API.
  std::optional<MemberReader> extra = read.object("additionalPermissions");
  bool grants = false;
  if (extra) {
    const JSONValue* access = extra->take("network");
    const JSONValue* fileSystem = extra->take("fileSystem");
    JSONValue asked = JSONValue::object();
    if (access) asked.set("network", *access);
    if (fileSystem) asked.set("fileSystem", *fileSystem);
    std::vector<std::string> lines;
    for (auto& line : CodexConnector::permissionLines(&asked)) {
      if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(std::move(line));
    }
    for (const auto& line : lines) shown.detail.line("额外权限：" + line);
    grants = !lines.empty();
  }
  // Rules Codex would keep for later commands: only a decision that names them adopts them,
  // and the phone's allow is a plain "accept", so what such a rule says grants nothing here.
  // The line says so without the rule's text, which repeats the command.
  auto proposes = [&](std::string_view key) {
    const JSONValue* rule = read.take(key);
    return rule != nullptr && !(rule->arrayValue() && rule->arrayValue()->empty());
  };
  if (proposes("proposedExecpolicyAmendment")) shown.detail.line("放行规则：不采纳 Codex 的提议，以后的同类命令仍会再问");
  if (proposes("proposedNetworkPolicyAmendments")) shown.detail.line("联网规则：不采纳 Codex 的提议，以后仍会再问");

  if (typing) {
    typedIntoTerminal(shown, command);
  } else if (kind != "command") {
    shown.unknown = "Codex 发来了 Mobrel 不认识的命令审批（" + protocol::shown::escaped(kind, false) +
                    "），没法让你看清再批准";
  } else if (command) {
    shown.summary = (grants ? "执行命令并授予额外权限：" : "执行命令：") + *command;
    shown.detail.block("命令：" + *command);
  } else if (host) {
    // An approval of network access alone: the host is what it allows.
    shown.summary = "请求联网：" + *host;
  } else {
    shown.summary = "请求执行命令";
    shown.unknown = "Codex 没有说明要执行什么命令，没法让你看清再批准";
  }
  addReason(shown, read);
  shown.finish({&read, network ? &*network : nullptr, extra ? &*extra : nullptr});
  return shown;
}

// A file change: every path it touches with what happens to it, a move's destination
// included (Codex's diff names it only at its end), and a root the agent asks to write under;
// the diffs come after as bulk.
ShownApproval fileChangeApproval(const CodexServerRequest& request) {
  MemberReader read(&request.params, "");
  passRouting(read);
  ShownApproval shown{.deciding = "改动的文件和理由"};
  const auto& changes = request.fileChanges;
  std::vector<std::string> names;
  for (const auto& change : changes) {
    names.push_back(history::lastPathComponent(change.path));
    if (change.kind == "add") {
      shown.detail.line("新建：" + change.path);
    } else if (change.kind == "delete") {
      shown.detail.line("删除：" + change.path);
    } else if (change.kind == "update" && change.movePath) {
      shown.detail.line("移动：" + change.path).line("移到：" + *change.movePath);
    } else if (change.kind == "update") {
      shown.detail.line("修改：" + change.path);
    } else {
      shown.detail.line("改动（" + change.kind + "）：" + change.path);
    }
    if (change.movePath && change.kind != "update") shown.detail.line("移到：" + *change.movePath);
  }
  const auto root = read.text("grantRoot");
  if (root) shown.detail.line("允许本次会话写入：" + *root);
  addReason(shown, read);
  for (const auto& change : changes) {
    if (!protocol::unicode::trimmed(change.diff).empty()) shown.detail.bulk("--- " + change.path + "\n" + change.diff);
  }
  if (!changes.empty()) {
    shown.summary = "修改 " + std::to_string(changes.size()) + " 个文件：" + joined(names, "、");
  } else if (root) {
    shown.summary = "请求写入 " + *root;
  } else {
    shown.summary = "请求修改文件";
    shown.unknown = "Codex 没有说明要改哪些文件，没法让你看清再批准";
  }
  shown.finish({&read});
  return shown;
}

// A permission request: the folder it is asked from, every grant as the answer will pass it
// on, then the reason.
ShownApproval permissionsApproval(const JSONValue& params) {
  MemberReader read(&params, "");
  passRouting(read);
  ShownApproval shown{.summary = "请求额外权限", .deciding = "要授予的权限和理由"};
  if (auto cwd = read.text("cwd")) shown.detail.line("工作目录：" + *cwd);
  addEnvironment(shown, read);
  // Only `network` and `fileSystem` are ever granted (`grantedPermissions`); the lines show
  // both whole, a member of theirs this build does not know as its JSON.
  for (const auto& line : CodexConnector::permissionLines(read.take("permissions"))) shown.detail.line(line);
  addReason(shown, read);
  shown.finish({&read});
  return shown;
}

// A tool approval: the server and the tool in the summary; in the detail first the server,
// the tool and the call's arguments, then what the tool says of itself (written by the
// server, so it is the part that gets cut).
ShownApproval mcpToolCall(const JSONValue& params) {
  MemberReader read(&params, "");
  // The form it asks for was checked to be empty when the request was taken for a tool call.
  read.pass({"threadId", "turnId", "mode", "requestedSchema"});
  std::optional<MemberReader> meta = read.object("_meta");
  MemberReader none(nullptr, "_meta");
  MemberReader& about = meta ? *meta : none;
  // `persist` offers to remember the answer, which the connector never asks for;
  // `tool_params_display` is Codex's rendering of the arguments shown below.
  about.pass({"codex_approval_kind", "persist", "tool_params_display"});
  const auto server = read.text("serverName");
  auto tool = about.text("tool_name");
  const auto title = about.text("tool_title");
  if (!tool) tool = title;
  const auto message = read.text("message");
  ShownApproval call{.deciding = "服务器、工具和参数"};
  if (server && tool) {
    call.summary = "调用 MCP 服务器 " + *server + " 的工具 " + *tool;
  } else if (tool) {
    call.summary = "调用 MCP 工具 " + *tool;
  } else {
    call.summary = message.value_or("请求调用 MCP 工具");
  }
  if (server) call.detail.line("服务器：" + *server);
  addEnvironment(call, read);
  if (tool) call.detail.line("工具：" + *tool);
  if (const JSONValue* arguments = about.take("tool_params")) call.detail.line("参数：" + arguments->jsonText());
  if (auto description = about.text("tool_description")) call.detail.bulk(*description);
  call.finish({&read, &about});
  return call;
}

// What the phone is shown of an approval of `kind`; nothing for a question.
std::optional<ShownApproval> shownApproval(const CodexServerRequest& request, PendingRequest::Kind kind) {
  switch (kind) {
    case PendingRequest::Kind::command: return commandApproval(request.params);
    case PendingRequest::Kind::fileChange: return fileChangeApproval(request);
    case PendingRequest::Kind::permission:
      if (request.kind.value == CodexServerRequest::Kind::Case::mcpToolCall) return mcpToolCall(request.params);
      return permissionsApproval(request.params);
    case PendingRequest::Kind::input: break;
  }
  return std::nullopt;
}

std::optional<protocol::PendingQuestion> pendingQuestion(const JSONValue& element) {
  if (element.objectValue() == nullptr) return std::nullopt;
  const auto id = counting(element["id"]);
  if (!id) return std::nullopt;
  auto text = counting(element["question"]);
  const auto header = counting(element["header"]);
  if (!text) text = header;
  if (!text) return std::nullopt;
  std::vector<protocol::PendingOption> options;
  if (const JSONValue* list = element["options"]; list && list->arrayValue()) {
    std::size_t examined = 0;
    for (const JSONValue& option : *list->arrayValue()) {
      if (examined++ >= protocol::PendingQuestion::maxOptions) break;
      const auto label = counting(option["label"]);
      if (!label) continue;
      options.push_back(protocol::PendingOption{*label, counting(option["description"])});
    }
  }
  protocol::PendingQuestion question;
  question.id = *id;
  question.question = protocol::unicode::prefixCharacters(*text, CodexConnector::maxDetailLength);
  question.header = header;
  question.options = std::move(options);
  return question;
}

// A path is inside the project when, links resolved, it is the project folder or below it.
bool insideProject(const std::string& path, const std::string& canonicalProject) {
  if (!kit::PlatformPath::isAbsolute(path)) return false;
  const auto canonical = kit::PlatformPath::canonicalPath(path);
  if (!canonical) return false;
  return *canonical == canonicalProject || kit::PlatformPath::isInsideCanonical(*canonical, canonicalProject);
}

}  // namespace

std::string CodexConnector::nativeThreadId(std::string_view taskId) {
  std::string_view rest = taskId;
  if (rest.starts_with("codex:")) rest.remove_prefix(6);
  if (rest.empty() || rest.find(':') != std::string_view::npos) {
    throw kit::ConnectorError("不是 Codex 的任务 id：" + std::string(taskId));
  }
  return std::string(rest);
}

protocol::TaskRecord CodexConnector::taskRecord(const LiveThread& thread, const std::string& agentId) {
  protocol::TaskRecord record{};
  record.id = taskIdOf(thread.threadId);
  record.agentId = agentId;
  record.source = protocol::TaskSource::codex;
  record.title = thread.title;
  record.projectPath = thread.projectPath;
  record.projectName = thread.projectName;
  record.status = thread.status;
  record.lastMessage = thread.lastMessage;
  record.pendingRequest = thread.pendingRequest;
  record.origin = thread.origin;
  record.controllable = true;
  record.startedAt = protocol::ProtocolJSON::timestamp(thread.startedAt);
  record.updatedAt = protocol::ProtocolJSON::timestamp(thread.updatedAt);
  record.model = thread.model;
  record.effort = thread.effort;
  if (thread.status == TaskStatus::failed) record.diagnosis = thread.diagnosis;
  return record;
}

void CodexConnector::applyStoredRecord(const std::optional<protocol::TaskRecord>& record, LiveThread& thread) {
  if (!record) {
    thread.lastMessage.reset();
    thread.model.reset();
    thread.effort.reset();
    return;
  }
  thread.lastMessage = record->lastMessage;
  if (auto started = kit::parseInternetDateTime(record->startedAt)) thread.startedAt = *started;
  thread.model = record->model;
  thread.effort = record->effort;
}

JSONValue CodexConnector::threadParams(const std::string& value, const std::optional<kit::AgentToolsInjection>& injection,
                                       std::string_view key) {
  JSONValue params = JSONValue::object({{key, value}});
  if (injection) {
    params.set("developerInstructions", injection->instructions());
    params.set("config", injection->codexConfigOverrides());
  }
  return params;
}

JSONValue CodexConnector::turnStartParams(const std::string& threadId, const std::string& prompt,
                                          const kit::LocalImages& images, const std::optional<std::string>& model,
                                          const std::optional<std::string>& effort) {
  JSONValue::Array input;
  if (!prompt.empty()) {
    input.push_back(JSONValue::object({{"type", "text"}, {"text", prompt}, {"text_elements", JSONValue::array()}}));
  }
  for (const auto& image : images) {
    input.push_back(JSONValue::object({{"type", "localImage"}, {"path", image.string()}}));
  }
  JSONValue params = JSONValue::object({{"threadId", threadId}, {"input", JSONValue(std::move(input))}});
  if (model) params.set("model", *model);
  if (effort) params.set("effort", *effort);
  return params;
}

std::optional<JSONValue> CodexConnector::decisionParams(const CodexServerRequest& request,
                                                        CodexApprovalDecision decision) {
  using K = CodexServerRequest::Kind::Case;
  switch (request.kind.value) {
    case K::commandExecution:
    case K::fileChange:
      return JSONValue::object({{"decision", toRawValue(decision)}});
    case K::permissions: {
      const bool grants = decision == CodexApprovalDecision::accept || decision == CodexApprovalDecision::acceptForSession;
      JSONValue granted = grants ? grantedPermissions(request.params["permissions"]) : JSONValue::object();
      return JSONValue::object({{"permissions", std::move(granted)}, {"scope", approvalScope(decision)}});
    }
    case K::userInput:
      return JSONValue::object({{"answers", JSONValue::object()}});
    case K::mcpToolCall:
      // Never with `_meta.persist`: "always" would make Codex write the user's config.toml.
      if (decision == CodexApprovalDecision::accept || decision == CodexApprovalDecision::acceptForSession) {
        return JSONValue::object({{"action", "accept"}, {"content", JSONValue::object()}, {"_meta", nullptr}});
      }
      return JSONValue::object({{"action", "decline"}, {"content", nullptr}, {"_meta", nullptr}});
    case K::other:
      break;
  }
  return std::nullopt;
}

JSONValue CodexConnector::grantedPermissions(const JSONValue* permissions) {
  JSONValue granted = JSONValue::object();
  if (permissions == nullptr || permissions->objectValue() == nullptr) return granted;
  for (std::string_view key : {"network", "fileSystem"}) {
    if (const JSONValue* member = (*permissions)[key]; member != nullptr && !member->isNull()) granted.set(key, *member);
  }
  return granted;
}

std::optional<JSONValue> CodexConnector::declineParams(const CodexServerRequest& request) {
  if (auto params = decisionParams(request, CodexApprovalDecision::decline)) return params;
  if (request.method == "mcpServer/elicitation/request") {
    return JSONValue::object({{"action", "decline"}, {"content", nullptr}, {"_meta", nullptr}});
  }
  return std::nullopt;
}

std::optional<JSONValue> CodexConnector::answersParams(const kit::ApprovalAnswers& answers,
                                                       const CodexServerRequest& request) {
  std::set<std::string> asked;
  if (const JSONValue* questions = request.params["questions"]; questions && questions->arrayValue()) {
    for (const JSONValue& q : *questions->arrayValue()) {
      if (const std::string* id = stringAt(q, "id")) asked.insert(*id);
    }
  }
  JSONValue out = JSONValue::object();
  bool any = false;
  for (const auto& [id, texts] : answers) {
    if (!asked.contains(id)) continue;
    JSONValue::Array kept;
    for (const auto& text : texts) {
      std::string t = protocol::unicode::trimmed(text);
      if (!t.empty()) kept.emplace_back(std::move(t));
    }
    if (kept.empty()) continue;
    out.set(id, JSONValue::object({{"answers", JSONValue(std::move(kept))}}));
    any = true;
  }
  if (!any) return std::nullopt;
  return JSONValue::object({{"answers", std::move(out)}});
}

namespace {

// A JSON member as text: a string as it is, anything else as JSON.
std::string shownValue(const JSONValue& value) {
  return value.stringValue() ? *value.stringValue() : value.jsonText();
}

// Where a file-system entry of a grant points.
std::string grantedPath(const JSONValue& path) {
  const std::string* type = stringAt(path, "type");
  if (type != nullptr && *type == "path" && stringAt(path, "path")) return *stringAt(path, "path");
  if (type != nullptr && *type == "glob_pattern" && stringAt(path, "pattern")) return "匹配 " + *stringAt(path, "pattern");
  if (type != nullptr && *type == "special") {
    const JSONValue empty;
    const JSONValue& value = path["value"] ? *path["value"] : empty;
    const std::string* kind = stringAt(value, "kind");
    const std::string* subpath = stringAt(value, "subpath");
    if (kind != nullptr && *kind == "root") return "整个文件系统（/）";
    if (kind != nullptr && *kind == "minimal") return "系统运行所需的基本位置";
    if (kind != nullptr && *kind == "tmpdir") return "临时目录（TMPDIR）";
    if (kind != nullptr && *kind == "slash_tmp") return "/tmp";
    if (kind != nullptr && *kind == "project_roots") return subpath ? "项目根目录下的 " + *subpath : "项目根目录";
  }
  return path.jsonText();
}

}  // namespace

std::vector<std::string> CodexConnector::permissionLines(const JSONValue* permissions) {
  std::vector<std::string> lines;
  if (permissions == nullptr) return lines;
  // The members `grantedPermissions` passes on, each shown as it will be granted; what this
  // build does not know shows as the JSON it is.
  if (const JSONValue* network = (*permissions)["network"]; network != nullptr && !network->isNull()) {
    const JSONValue::Object* members = network->objectValue();
    const JSONValue* enabled = (*network)["enabled"];
    if (members != nullptr && members->size() == 1 && enabled != nullptr && enabled->boolValue()) {
      lines.emplace_back(*enabled->boolValue() ? "网络：允许联网" : "网络：不开启联网");
    } else {
      lines.push_back("网络：" + network->jsonText());
    }
  }
  const JSONValue* fileSystem = (*permissions)["fileSystem"];
  if (fileSystem == nullptr || fileSystem->isNull()) return lines;
  const JSONValue::Object* members = fileSystem->objectValue();
  if (members == nullptr) {
    lines.push_back("文件系统：" + fileSystem->jsonText());
    return lines;
  }
  auto accessLabel = [](const std::string* access) -> std::string {
    if (access != nullptr && *access == "read") return "读取";
    if (access != nullptr && *access == "write") return "写入";
    if (access != nullptr && *access == "deny") return "禁止访问";
    return "访问（" + (access ? *access : std::string("?")) + "）";
  };
  for (const auto& [key, value] : *members) {
    if (value.isNull()) continue;
    const JSONValue::Array* list = value.arrayValue();
    if ((key == "read" || key == "write") && list != nullptr) {
      for (const JSONValue& path : *list) lines.push_back((key == "read" ? "读取：" : "写入：") + shownValue(path));
    } else if (key == "entries" && list != nullptr) {
      for (const JSONValue& entry : *list) {
        const JSONValue* path = entry["path"];
        if (path == nullptr) {
          lines.push_back("文件系统条目：" + entry.jsonText());
          continue;
        }
        lines.push_back(accessLabel(stringAt(entry, "access")) + "：" + grantedPath(*path));
      }
    } else if (key == "globScanMaxDepth") {
      lines.push_back("通配最多深入：" + shownValue(value) + " 层");
    } else {
      lines.push_back("文件系统 " + key + "：" + value.jsonText());
    }
  }
  return lines;
}

std::optional<protocol::FailureDiagnosis> CodexConnector::failureDiagnosis(const std::optional<std::string>& code) {
  if (!code) return std::nullopt;
  if (*code == "unauthorized") return protocol::FailureDiagnosis::signInExpired();
  if (*code == "usageLimitExceeded" || *code == "rateLimitExceeded") {
    return protocol::FailureDiagnosis::usageLimit(std::nullopt);
  }
  return std::nullopt;
}

std::optional<std::string> CodexConnector::exitDetail(std::int32_t status, const std::optional<std::string>& reason) {
  if (reason && !protocol::unicode::trimmed(*reason).empty()) {
    return protocol::unicode::prefixCharacters(detail::collapseWhitespace(*reason), maxExitDetailLength);
  }
  if (status != 0) return "退出码 " + std::to_string(status);
  return std::nullopt;
}

std::string CodexConnector::lostTurnText(const CodexProcessExit& exit) {
  std::string how;
  if (exit.signal) {
    const char* name = ::sigabbrev_np(*exit.signal);
    how = name ? "被信号 SIG" + std::string(name) + " 结束" : "被信号 " + std::to_string(*exit.signal) + " 结束";
  } else {
    how = exitDetail(exit.status, exit.reason).value_or("退出码 0");
  }
  return "Codex 进程在这一轮中途退出了（" + how + "），这一轮没有完成";
}

std::optional<std::vector<protocol::PendingQuestion>> CodexConnector::pendingQuestions(const JSONValue* questions) {
  std::vector<protocol::PendingQuestion> out;
  if (questions != nullptr && questions->arrayValue() != nullptr) {
    std::size_t examined = 0;
    for (const JSONValue& element : *questions->arrayValue()) {
      if (examined++ >= PendingRequest::maxQuestions) break;
      if (auto q = pendingQuestion(element)) out.push_back(std::move(*q));
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> CodexConnector::unshownReason(const CodexServerRequest& request,
                                                         const std::optional<std::string>& subAgent) {
  const auto kind = request.kind.pendingKind();
  if (!kind) return std::nullopt;
  auto shown = shownApproval(request, *kind);
  if (!shown) return std::nullopt;
  if (subAgent) shown->detail.leadingLine(subAgentLine(*subAgent));
  if (shown->unknown) return protocol::shown::declinedNote(*shown->unknown);
  if (shown->detail.decidingFits(maxDetailLength)) return std::nullopt;
  return protocol::shown::declinedNote(shown->deciding, shown->detail, maxDetailLength);
}

std::string CodexConnector::subAgentLine(const std::string& name) { return "子 agent：" + name; }

PendingRequest CodexConnector::makePendingRequest(const CodexServerRequest& request, PendingRequest::Kind kind,
                                                  const std::optional<std::string>& subAgent) {
  if (auto shown = shownApproval(request, kind)) {
    if (subAgent) shown->detail.leadingLine(subAgentLine(*subAgent));
    return protocol::shown::pendingRequest(request.key, kind, shown->summary, shown->detail.text(maxDetailLength));
  }
  // A question: its first question, its options and how many more there are.
  const JSONValue& params = request.params;
  const JSONValue* list = params["questions"];
  const JSONValue::Array empty;
  const JSONValue::Array& q = (list && list->arrayValue()) ? *list->arrayValue() : empty;
  std::optional<std::string> firstQuestion;
  std::optional<std::string> firstHeader;
  std::vector<std::string> labels;
  if (!q.empty()) {
    const JSONValue& first = q.front();
    firstQuestion = counting(first["question"]);
    firstHeader = counting(first["header"]);
    if (const JSONValue* options = first["options"]; options && options->arrayValue()) {
      for (const JSONValue& option : *options->arrayValue()) {
        if (const std::string* label = stringAt(option, "label")) labels.push_back(*label);
      }
    }
  }
  std::string line = labels.empty() ? std::string() : "可选项：" + joined(labels, "、");
  if (q.size() >= 2) {
    const std::string more = "还有 " + std::to_string(q.size() - 1) + " 个问题";
    line = line.empty() ? more : line + "\n" + more;
  }
  const std::string summary = firstHeader ? *firstHeader : firstQuestion.value_or("Codex 在等你回答");
  protocol::shown::Detail detail;
  if (subAgent) detail.line(subAgentLine(*subAgent));
  detail.block(line);
  PendingRequest pending = protocol::shown::pendingRequest(request.key, kind, summary, detail.text(maxDetailLength));
  if (firstQuestion) pending.question = protocol::unicode::prefixCharacters(*firstQuestion, maxDetailLength);
  pending.questions = pendingQuestions(list);
  return pending;
}

std::optional<protocol::ModelOption> CodexConnector::modelOption(const JSONValue& entry) {
  if (const JSONValue* hidden = entry["hidden"]; hidden && hidden->boolValue() == std::optional<bool>(true)) {
    return std::nullopt;
  }
  const std::string* id = stringAt(entry, "id");
  if (id == nullptr) return std::nullopt;
  protocol::ModelOption option;
  option.id = *id;
  std::vector<std::string> efforts;
  if (const JSONValue* list = entry["supportedReasoningEfforts"]; list && list->arrayValue()) {
    for (const JSONValue& e : *list->arrayValue()) {
      if (const std::string* name = stringAt(e, "reasoningEffort")) efforts.push_back(*name);
    }
  }
  if (!efforts.empty()) option.efforts = std::move(efforts);
  const std::string* name = stringAt(entry, "displayName");
  option.displayName = name ? *name : *id;
  if (const std::string* d = stringAt(entry, "defaultReasoningEffort")) option.defaultEffort = *d;
  return option;
}

bool CodexConnector::permissionsInsideProject(const JSONValue* permissions, const std::string& projectPath) {
  if (permissions == nullptr || permissions->isNull()) return true;  // nothing is granted
  if (permissions->objectValue() == nullptr) return false;
  if (const JSONValue* network = (*permissions)["network"]; network != nullptr && !network->isNull()) return false;
  const JSONValue* fileSystem = (*permissions)["fileSystem"];
  if (fileSystem == nullptr || fileSystem->isNull()) return true;
  const JSONValue::Object* members = fileSystem->objectValue();
  if (members == nullptr) return false;
  if (protocol::unicode::trimmed(projectPath).empty() || !kit::PlatformPath::isAbsolute(projectPath)) return false;
  const auto project = kit::PlatformPath::canonicalPath(projectPath);
  if (!project) return false;
  auto allInside = [&](const JSONValue& list, auto&& pathOf) {
    const JSONValue::Array* elements = list.arrayValue();
    if (elements == nullptr) return list.isNull();
    for (const JSONValue& element : *elements) {
      const std::string* path = pathOf(element);
      if (path == nullptr || !insideProject(*path, *project)) return false;
    }
    return true;
  };
  for (const auto& [key, value] : *members) {
    if (key == "read" || key == "write") {
      if (!allInside(value, [](const JSONValue& e) { return e.stringValue(); })) return false;
    } else if (key == "entries") {
      // Only plain paths can be checked; a glob or a special location is wider by nature.
      auto entryPath = [](const JSONValue& e) -> const std::string* {
        const JSONValue* path = e["path"];
        if (path == nullptr) return nullptr;
        const std::string* type = stringAt(*path, "type");
        if (type == nullptr || *type != "path") return nullptr;
        return stringAt(*path, "path");
      };
      if (!allInside(value, entryPath)) return false;
    } else if (key == "globScanMaxDepth") {
      continue;
    } else if (!value.isNull()) {
      return false;  // a member this build does not know could widen the grant
    }
  }
  return true;
}

}  // namespace mobrel::connectors::codex
