// The pure translation layer between the phone's world and Codex's JSON-RPC: task ids, task
// records, request params, replies, the texts of pending requests, diagnoses and exit texts.
#include "connectors/codex/codex_connector.hpp"
#include "connectors/codex/codex_connector_support.hpp"
#include "connectors/codex/codex_history_support.hpp"

#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelConnectorKit/runtime/platform_path.hpp"
#include "MobrelConnectorKit/runtime/request_reader.hpp"
#include "MobrelConnectorKit/store/task_store_archives.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/shown_text.hpp"
#include "MobrelProtocol/unicode_text.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>

namespace mobrel::connectors::codex {

using detail::stringAt;
using kit::RequestReader;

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

// A text that counts: not blank; the text as sent.
std::optional<std::string> counted(std::optional<std::string> text) {
  if (!text || protocol::unicode::trimmed(*text).empty()) return std::nullopt;
  return text;
}

// A request is read from what Codex wrote (kit::RequestReader): member by member, at every
// depth, keys as Codex compares them. A member the text shows is read, one that only names
// or routes the request (and so changes nothing an allow does) is passed; what is left over
// declines the request, since the phone could not be shown what its allow would do. The
// line was taken whole by the transport, so no size bound of the reader's own applies.
constexpr kit::PeerJSON::Limits kWholeLine{.maxBytes = std::numeric_limits<std::size_t>::max()};

RequestReader paramsReader(const CodexServerRequest& request) {
  // A request made in memory (no line) is read from its params' own text.
  if (request.text.empty()) return RequestReader::parse(request.params.jsonText(), {}, kWholeLine);
  return RequestReader::forMessage(request.text, kWholeLine);
}

// The members every approval carries to name and route it.
void passRouting(RequestReader& read) { read.pass({"threadId", "turnId", "itemId", "startedAtMs"}); }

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

  // Declines the request for what `readers` left over, unless it is declined already.
  void finish(std::initializer_list<const RequestReader*> readers) {
    if (unknown) return;
    for (const RequestReader* reader : readers) {
      if (reader == nullptr) continue;
      if (auto why = reader->declineReason("Codex")) {
        unknown = std::move(why);
        return;
      }
    }
  }
};

// Codex's own reason for a request, written by the agent: one labelled line after ours, so
// that it can never read as the command, a path or a grant.
void addReason(ShownApproval& shown, RequestReader& read) {
  if (auto reason = counted(read.text("reason"))) shown.detail.line("理由：" + *reason);
}

// Where the request's action runs, when that is not this computer's own environment.
void addEnvironment(ShownApproval& shown, RequestReader& read) {
  if (auto environment = counted(read.text("environmentId")); environment && *environment != "local") {
    shown.detail.line("运行环境：" + *environment);
  }
}

std::vector<std::string> grantLines(RequestReader& permissions);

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
ShownApproval commandApproval(RequestReader read) {
  // `commandActions` is Codex's reading of the command for display, `availableDecisions`
  // the answers it takes: neither changes what the allow runs.
  passRouting(read);
  read.pass({"approvalId", "commandActions", "availableDecisions"});
  const auto kind = counted(read.text("kind")).value_or("command");
  const bool typing = kind == "writeStdin";
  ShownApproval shown{.deciding = typing ? "工作目录、要键入的内容和理由" : "工作目录、命令和理由"};
  const auto command = counted(read.text("command"));
  if (auto cwd = counted(read.text("cwd"))) shown.detail.line("工作目录：" + *cwd);
  addEnvironment(shown, read);

  std::optional<std::string> host;
  if (std::optional<RequestReader> network = read.object("networkApprovalContext")) {
    host = counted(network->text("host"));
    const auto protocolName = counted(network->text("protocol"));
    if (host) shown.detail.line("联网：" + *host + (protocolName ? "（" + *protocolName + "）" : ""));
  }

  // Allowed, the command runs with these grants: each shows as the permission request's own
  // lines do. The member is left out by Codex unless the client takes its experimental API.
  bool grants = false;
  if (std::optional<RequestReader> extra = read.object("additionalPermissions")) {
    std::vector<std::string> lines;
    for (auto& line : grantLines(*extra)) {
      if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(std::move(line));
    }
    for (const auto& line : lines) shown.detail.line("额外权限：" + line);
    grants = !lines.empty();
  }
  // Rules Codex would keep for later commands: only a decision that names them adopts them,
  // and the phone's allow is a plain "accept", so what such a rule says grants nothing here.
  // The line says so without the rule's text, which repeats the command.
  auto proposes = [&](std::string_view key) {
    const kit::PeerJSON* rule = read.take(key);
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
  shown.finish({&read});
  return shown;
}

// The changes of a file-change approval as Codex's item wrote them; a request made in memory
// (no item line) is read from its `fileChanges`, written as Codex writes them.
RequestReader changesReader(const CodexServerRequest& request) {
  if (!request.changesText.empty()) return RequestReader::parse(request.changesText, "changes", kWholeLine);
  JSONValue::Array changes;
  for (const auto& change : request.fileChanges) {
    JSONValue kind = JSONValue::object({{"type", change.kind}});
    if (change.movePath) kind.set("move_path", *change.movePath);
    changes.push_back(JSONValue::object({{"path", change.path}, {"kind", std::move(kind)}, {"diff", change.diff}}));
  }
  return RequestReader::parse(JSONValue(std::move(changes)).jsonText(), "changes", kWholeLine);
}

// A file change: every path it touches with what happens to it, a move's destination
// included (Codex's diff names it only at its end), and a root the agent asks to write under;
// the diffs come after as bulk. Each change is read whole: a change whose path is not text,
// or that says more than this build knows, declines the request; one that names no path
// does too, since "修改 N 个文件" would leave it out.
ShownApproval fileChangeApproval(const CodexServerRequest& request) {
  RequestReader read = paramsReader(request);
  passRouting(read);
  ShownApproval shown{.deciding = "改动的文件和理由"};
  RequestReader changesRead = changesReader(request);
  struct Change {
    std::string path;
    std::string kind = "update";
    std::string diff;
    std::optional<std::string> movePath;
  };
  std::vector<Change> changes;
  bool unnamed = false;
  for (RequestReader& element : changesRead.elements().value_or(std::vector<RequestReader>{})) {
    if (element.value().objectValue() == nullptr) continue;  // left over whole
    Change change;
    const auto path = element.text("path");
    // Codex sends the kind as an object (`{"type": "update", "move_path": ...}`); a bare
    // string is taken too.
    if (element.kindOf("kind") == kit::PeerJSON::Kind::string) {
      change.kind = *element.text("kind");
    } else if (auto kind = element.object("kind")) {
      if (auto type = kind->text("type")) change.kind = *type;
      change.movePath = kind->text("move_path");
    }
    change.diff = element.text("diff").value_or("");
    // A path that is no text is left over by the reader; none at all is said below.
    if (!path) {
      unnamed = unnamed || !element.has("path");
      continue;
    }
    change.path = *path;
    changes.push_back(std::move(change));
  }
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
  const auto root = counted(read.text("grantRoot"));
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
  if (unnamed && !shown.unknown) shown.unknown = "Codex 有一项改动没有说明要改哪个文件，没法让你看清再批准";
  shown.finish({&read, &changesRead});
  return shown;
}

// A permission request: the folder it is asked from, every grant as the answer will pass it
// on, then the reason.
ShownApproval permissionsApproval(RequestReader read) {
  passRouting(read);
  ShownApproval shown{.summary = "请求额外权限", .deciding = "要授予的权限和理由"};
  if (auto cwd = counted(read.text("cwd"))) shown.detail.line("工作目录：" + *cwd);
  addEnvironment(shown, read);
  // Only `network` and `fileSystem` are ever granted (`grantedPermissions`); the lines show
  // both whole, a member of theirs this build does not know as its JSON.
  if (auto permissions = read.object("permissions")) {
    for (const auto& line : grantLines(*permissions)) shown.detail.line(line);
  }
  addReason(shown, read);
  shown.finish({&read});
  return shown;
}

// A tool approval: the server and the tool in the summary; in the detail first the server,
// the tool and the call's arguments, then what the tool says of itself (written by the
// server, so it is the part that gets cut).
ShownApproval mcpToolCall(RequestReader read) {
  // The form it asks for was checked to be empty when the request was taken for a tool call;
  // it is read whole, so that keys Codex keeps apart cannot hide a field in it.
  read.pass({"threadId", "turnId", "mode"});
  (void)read.take("requestedSchema");
  std::optional<RequestReader> meta = read.object("_meta");
  RequestReader none(kit::PeerJSON::parse("{}"), "_meta");
  RequestReader& about = meta ? *meta : none;
  // `persist` offers to remember the answer, which the connector never asks for;
  // `tool_params_display` is Codex's rendering of the arguments shown below.
  about.pass({"codex_approval_kind", "persist", "tool_params_display"});
  const auto server = counted(read.text("serverName"));
  auto tool = counted(about.text("tool_name"));
  const auto title = counted(about.text("tool_title"));
  if (!tool) tool = title;
  const auto message = counted(read.text("message"));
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
  // The arguments exactly as the tool receives them: a key written twice, or two keys that
  // are one to the wire model, leave the request over.
  if (auto arguments = about.whole("tool_params")) call.detail.line("参数：" + *arguments);
  if (auto description = counted(about.text("tool_description"))) call.detail.bulk(*description);
  call.finish({&read});
  return call;
}

// What the phone is shown of an approval of `kind`; nothing for a question. A request whose
// text cannot be read again (past the reader's depth) is not shown.
std::optional<ShownApproval> shownApproval(const CodexServerRequest& request, PendingRequest::Kind kind) {
  try {
    switch (kind) {
      case PendingRequest::Kind::command: return commandApproval(paramsReader(request));
      case PendingRequest::Kind::fileChange: return fileChangeApproval(request);
      case PendingRequest::Kind::permission:
        if (request.kind.value == CodexServerRequest::Kind::Case::mcpToolCall) return mcpToolCall(paramsReader(request));
        return permissionsApproval(paramsReader(request));
      case PendingRequest::Kind::input: break;
    }
  } catch (const protocol::DecodingError&) {
    return ShownApproval{.summary = "Codex 的审批请求", .unknown = "Codex 发来的请求 Mobrel 读不全，没法让你看清再批准"};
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

// Where a file-system entry of a grant points: a path, a glob or a special location read
// member by member (a member more, such as `recursive`, is left over); a shape this build
// does not know shows whole as its JSON.
std::string grantedPath(RequestReader& entry) {
  if (entry.kindOf("path") != kit::PeerJSON::Kind::object) return entry.whole("path").value_or("null");
  RequestReader path = *entry.object("path");
  const kit::PeerJSON& tree = path.value();
  auto textOf = [](const kit::PeerJSON* value) { return value != nullptr ? value->stringValue() : nullptr; };
  const std::string* type = textOf(tree.find("type"));
  if (type != nullptr && *type == "path" && textOf(tree.find("path"))) {
    path.pass({"type"});
    return *path.text("path");
  }
  if (type != nullptr && *type == "glob_pattern" && textOf(tree.find("pattern"))) {
    path.pass({"type"});
    return "匹配 " + *path.text("pattern");
  }
  if (type != nullptr && *type == "special" && path.kindOf("value") == kit::PeerJSON::Kind::object) {
    const std::string* kind = textOf(tree.find("value")->find("kind"));
    const std::string label = kind == nullptr              ? std::string()
                              : *kind == "root"            ? "整个文件系统（/）"
                              : *kind == "minimal"         ? "系统运行所需的基本位置"
                              : *kind == "tmpdir"          ? "临时目录（TMPDIR）"
                              : *kind == "slash_tmp"       ? "/tmp"
                              : *kind == "project_roots"   ? "项目根目录"
                                                           : std::string();
    if (!label.empty()) {
      path.pass({"type"});
      RequestReader value = *path.object("value");
      value.pass({"kind"});
      if (*kind != "project_roots") return label;
      const auto subpath = value.text("subpath");
      return subpath ? "项目根目录下的 " + *subpath : label;
    }
  }
  return path.wholeValue();
}

// A value shown on a line: a string as it is, anything else as its JSON.
std::string shownValue(RequestReader& value) {
  if (auto text = value.textValue()) return *text;
  return value.wholeValue();
}

// Every grant of a permissions object as one line, as the answer will pass it on
// (`grantedPermissions`): the network and the file system, what this build does not know of
// them as the JSON it is. Other members are left to the caller's reading.
std::vector<std::string> grantLines(RequestReader& permissions) {
  std::vector<std::string> lines;
  if (const kit::PeerJSON* network = permissions.take("network")) {
    const kit::PeerJSON::Object* members = network->objectValue();
    if (members != nullptr && members->size() == 1 && members->front().key == "enabled" &&
        members->front().value.boolValue()) {
      lines.emplace_back(*members->front().value.boolValue() ? "网络：允许联网" : "网络：不开启联网");
    } else {
      lines.push_back("网络：" + network->jsonText());
    }
  }
  const auto kind = permissions.kindOf("fileSystem");
  if (!kind) {
    permissions.pass({"fileSystem"});
    return lines;
  }
  if (*kind != kit::PeerJSON::Kind::object) {
    lines.push_back("文件系统：" + *permissions.whole("fileSystem"));
    return lines;
  }
  RequestReader fileSystem = *permissions.object("fileSystem");
  // By key, each once (a key written twice is left over by the reader).
  std::vector<std::string> keys;
  for (const auto& member : *fileSystem.value().objectValue()) {
    if (!member.value.isNull()) keys.push_back(member.key);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  auto accessLabel = [](const std::optional<std::string>& access) -> std::string {
    if (access == "read") return "读取";
    if (access == "write") return "写入";
    if (access == "deny") return "禁止访问";
    return "访问（" + access.value_or("?") + "）";
  };
  for (const std::string& key : keys) {
    const bool list = fileSystem.kindOf(key) == kit::PeerJSON::Kind::array;
    if ((key == "read" || key == "write") && list) {
      std::vector<RequestReader> paths = *fileSystem.array(key);
      for (RequestReader& path : paths) {
        lines.push_back((key == "read" ? "读取：" : "写入：") + shownValue(path));
      }
    } else if (key == "entries" && list) {
      std::vector<RequestReader> entries = *fileSystem.array(key);
      for (RequestReader& entry : entries) {
        if (entry.value().objectValue() == nullptr || !entry.has("path")) {
          lines.push_back("文件系统条目：" + entry.wholeValue());
          continue;
        }
        const auto access = entry.text("access");
        lines.push_back(accessLabel(access) + "：" + grantedPath(entry));
      }
    } else if (key == "globScanMaxDepth") {
      const kit::PeerJSON* depth = fileSystem.take(key);
      lines.push_back("通配最多深入：" + (depth->stringValue() ? *depth->stringValue() : depth->jsonText()) + " 层");
    } else {
      lines.push_back("文件系统 " + key + "：" + *fileSystem.whole(key));
    }
  }
  return lines;
}
}  // namespace

std::vector<std::string> CodexConnector::permissionLines(const JSONValue* permissions) {
  if (permissions == nullptr) return {};
  // Read as a request's member would be; what is left over is the caller's to judge.
  RequestReader read = RequestReader::parse(permissions->jsonText(), "permissions", kWholeLine);
  return grantLines(read);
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

std::optional<std::string> CodexConnector::unshownReason(const CodexServerRequest& request) {
  const auto kind = request.kind.pendingKind();
  if (!kind) return std::nullopt;
  const auto shown = shownApproval(request, *kind);
  if (!shown) return std::nullopt;
  if (shown->unknown) return protocol::shown::declinedNote(*shown->unknown);
  if (shown->detail.decidingFits(maxDetailLength)) return std::nullopt;
  return protocol::shown::declinedNote(shown->deciding, shown->detail, maxDetailLength);
}

PendingRequest CodexConnector::makePendingRequest(const CodexServerRequest& request, PendingRequest::Kind kind) {
  if (auto shown = shownApproval(request, kind)) {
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
  PendingRequest pending =
      protocol::shown::pendingRequest(request.key, kind, summary, protocol::shown::detail(line, maxDetailLength));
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
      // An entry or a path that says more than these members (`recursive`, ...) may reach
      // further than its path.
      auto only = [](const JSONValue& object, std::initializer_list<std::string_view> keys) {
        const JSONValue::Object* members = object.objectValue();
        if (members == nullptr) return false;
        for (const auto& [key, value] : *members) {
          if (!value.isNull() && std::find(keys.begin(), keys.end(), key) == keys.end()) return false;
        }
        return true;
      };
      auto entryPath = [&](const JSONValue& e) -> const std::string* {
        const JSONValue* path = e["path"];
        if (path == nullptr || !only(e, {"access", "path"}) || !only(*path, {"type", "path"})) return nullptr;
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
