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

struct McpToolCall {
  std::string summary;
  // The server, the tool and the arguments: what the allow lets run, shown whole.
  protocol::shown::Detail head;
  std::optional<std::string> description;
};

// A tool approval: the server and the tool in the summary; in the detail first the server,
// the tool and the call's arguments, then what the tool says of itself (written by the
// server, so it is the part that gets cut).
McpToolCall mcpToolCall(const JSONValue& params) {
  const JSONValue empty;
  const JSONValue* metaValue = params["_meta"];
  const JSONValue& meta = metaValue ? *metaValue : empty;
  const auto server = counting(params["serverName"]);
  auto tool = counting(meta["tool_name"]);
  if (!tool) tool = counting(meta["tool_title"]);
  McpToolCall call;
  if (server && tool) {
    call.summary = "调用 MCP 服务器 " + *server + " 的工具 " + *tool;
  } else if (tool) {
    call.summary = "调用 MCP 工具 " + *tool;
  } else {
    call.summary = counting(params["message"]).value_or("请求调用 MCP 工具");
  }
  if (server) call.head.line("服务器：" + *server);
  if (tool) call.head.line("工具：" + *tool);
  if (const JSONValue* arguments = meta["tool_params"]; arguments && !arguments->isNull()) {
    call.head.line("参数：" + arguments->jsonText());
  }
  call.description = counting(meta["tool_description"]);
  return call;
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

std::string CodexConnector::permissionSummary(const JSONValue* permissions) {
  std::vector<std::string> lines;
  if (permissions == nullptr) return {};
  if (const JSONValue* network = (*permissions)["network"]; network != nullptr && !network->isNull()) {
    const JSONValue* enabled = (*network)["enabled"];
    const bool on = enabled != nullptr && enabled->boolValue() == std::optional<bool>(true);
    lines.emplace_back(on ? "网络访问" : "网络策略调整");
  }
  if (const JSONValue* fileSystem = (*permissions)["fileSystem"]; fileSystem != nullptr && !fileSystem->isNull()) {
    for (auto [label, key] : {std::pair<std::string_view, std::string_view>{"读取", "read"}, {"写入", "write"}}) {
      std::vector<std::string> paths;
      if (const JSONValue* list = (*fileSystem)[key]; list && list->arrayValue()) {
        for (const JSONValue& p : *list->arrayValue()) {
          if (p.stringValue()) paths.push_back(*p.stringValue());
        }
      }
      if (!paths.empty()) lines.push_back(std::string(label) + "：" + joined(paths, "、"));
    }
  }
  return joined(lines, "\n");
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
  if (request.kind.value != CodexServerRequest::Kind::Case::mcpToolCall) return std::nullopt;
  const auto call = mcpToolCall(request.params);
  if (call.head.fits()) return std::nullopt;
  return "Mobrel 拒绝了这次 MCP 工具调用：服务器、工具和参数共 " + std::to_string(call.head.length()) +
         " 字，手机上最多能完整显示 " + std::to_string(protocol::shown::detailLimit) + " 字，没法让你看全再批准";
}

PendingRequest CodexConnector::makePendingRequest(const CodexServerRequest& request, PendingRequest::Kind kind) {
  const JSONValue& params = request.params;
  const auto reason = counting(params["reason"]);
  std::string summary;
  protocol::shown::Detail detail;
  std::optional<std::string> question;
  std::optional<std::vector<protocol::PendingQuestion>> questions;
  switch (kind) {
    case PendingRequest::Kind::command: {
      // The command whole in the detail, last: it may span lines, and none of them can pass
      // for the reason's or the folder's line.
      const auto command = counting(params["command"]);
      summary = command ? "执行命令：" + *command : reason.value_or("请求执行命令");
      if (reason) detail.line(*reason);
      if (auto cwd = counting(params["cwd"])) detail.line("工作目录：" + *cwd);
      if (command) detail.block("命令：" + *command);
      break;
    }
    case PendingRequest::Kind::fileChange: {
      const auto& changes = request.fileChanges;
      if (!changes.empty()) {
        std::vector<std::string> names;
        for (const auto& change : changes) {
          names.push_back(history::lastPathComponent(change.path));
          detail.line("--- " + change.path + " (" + change.kind + ")").block(change.diff);
        }
        summary = "修改 " + std::to_string(changes.size()) + " 个文件：" + joined(names, "、");
      } else {
        summary = reason.value_or("请求修改文件");
      }
      break;
    }
    case PendingRequest::Kind::permission: {
      if (request.kind.value == CodexServerRequest::Kind::Case::mcpToolCall) {
        auto call = mcpToolCall(params);
        summary = std::move(call.summary);
        detail = std::move(call.head);
        if (call.description) detail.block(*call.description);
        break;
      }
      summary = reason.value_or("请求额外权限");
      detail.block(permissionSummary(params["permissions"]));
      break;
    }
    case PendingRequest::Kind::input: {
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
      summary = firstHeader ? *firstHeader : firstQuestion.value_or("Codex 在等你回答");
      detail.block(line);
      if (firstQuestion) question = protocol::unicode::prefixCharacters(*firstQuestion, maxDetailLength);
      questions = pendingQuestions(list);
      break;
    }
  }
  PendingRequest pending = protocol::shown::pendingRequest(request.key, kind, summary, detail.text(maxDetailLength));
  pending.question = std::move(question);
  pending.questions = std::move(questions);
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
