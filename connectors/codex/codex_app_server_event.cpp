#include "connectors/codex/codex_app_server_event.hpp"

namespace mobrel::connectors::codex {

namespace {

const std::string* stringMember(const JSONValue& object, std::string_view key) {
  const JSONValue* v = object[key];
  return v == nullptr ? nullptr : v->stringValue();
}

std::optional<std::string> optionalString(const JSONValue& object, std::string_view key) {
  if (const std::string* s = stringMember(object, key)) return *s;
  return std::nullopt;
}

std::string stringOrEmpty(const JSONValue* v) {
  if (v != nullptr) {
    if (const std::string* s = v->stringValue()) return *s;
  }
  return {};
}

std::optional<std::string> errorText(const JSONValue* v) {
  if (v == nullptr || v->isNull()) return std::nullopt;
  if (const std::string* s = v->stringValue()) return *s;
  if (const std::string* m = stringMember(*v, "message")) return *m;
  return std::nullopt;
}

std::optional<std::string> errorInfo(const JSONValue* v) {
  if (v == nullptr) return std::nullopt;
  const JSONValue* info = (*v)["codexErrorInfo"];
  if (info == nullptr) return std::nullopt;
  if (const std::string* s = info->stringValue()) return *s;
  if (const JSONValue::Object* o = info->objectValue(); o != nullptr && o->size() == 1) return o->begin()->first;
  return std::nullopt;
}

}  // namespace

CodexThreadStatus CodexThreadStatus::fromRaw(std::string_view raw) {
  using C = Case;
  if (raw == "notLoaded") return {C::notLoaded, {}};
  if (raw == "idle") return {C::idle, {}};
  if (raw == "active") return {C::active, {}};
  if (raw == "systemError") return {C::systemError, {}};
  return {C::unknown, std::string(raw)};
}

std::string CodexThreadStatus::rawValue() const {
  switch (value) {
    case Case::notLoaded: return "notLoaded";
    case Case::idle: return "idle";
    case Case::active: return "active";
    case Case::systemError: return "systemError";
    case Case::unknown: break;
  }
  return unknownText;
}

CodexTurnStatus CodexTurnStatus::fromRaw(std::string_view raw) {
  using C = Case;
  if (raw == "inProgress") return {C::inProgress, {}};
  if (raw == "completed") return {C::completed, {}};
  if (raw == "interrupted") return {C::interrupted, {}};
  if (raw == "failed") return {C::failed, {}};
  return {C::unknown, std::string(raw)};
}

std::string CodexTurnStatus::rawValue() const {
  switch (value) {
    case Case::inProgress: return "inProgress";
    case Case::completed: return "completed";
    case Case::interrupted: return "interrupted";
    case Case::failed: return "failed";
    case Case::unknown: break;
  }
  return unknownText;
}

std::optional<CodexFileChange> CodexFileChange::fromJSON(const JSONValue& json) {
  const std::string* path = stringMember(json, "path");
  if (path == nullptr) return std::nullopt;
  CodexFileChange change;
  change.path = *path;
  // Codex sends the kind as an object (`{"type": "update", "move_path": ...}`); a bare string
  // is taken too.
  if (const JSONValue* kind = json["kind"]) {
    if (const std::string* type = kind->stringValue() ? kind->stringValue() : stringMember(*kind, "type")) change.kind = *type;
    change.movePath = optionalString(*kind, "move_path");
  }
  if (const std::string* diff = stringMember(json, "diff")) change.diff = *diff;
  return change;
}

std::optional<CodexItem> CodexItem::fromJSON(const JSONValue& json) {
  const std::string* id = stringMember(json, "id");
  const std::string* type = stringMember(json, "type");
  if (id == nullptr || type == nullptr) return std::nullopt;
  CodexItem item;
  item.id = *id;
  item.type = *type;
  item.text = optionalString(json, "text");
  item.command = optionalString(json, "command");
  if (const JSONValue* changes = json["changes"]) {
    if (const JSONValue::Array* elements = changes->arrayValue()) {
      for (const JSONValue& element : *elements) {
        if (auto change = CodexFileChange::fromJSON(element)) item.changes.push_back(std::move(*change));
      }
    }
  }
  item.raw = json;
  return item;
}

CodexNotification CodexNotification::parse(std::string_view method, const JSONValue& params) {
  auto other = [&] { return CodexNotification{Other{std::string(method), params}}; };
  const std::string* threadId = stringMember(params, "threadId");
  if (method == "thread/started") {
    const JSONValue* id = params.lookup({"thread", "id"});
    if (id == nullptr || id->stringValue() == nullptr) return other();
    return {ThreadStarted{*id->stringValue(), *params["thread"]}};
  }
  if (method == "thread/status/changed") {
    if (threadId == nullptr) return other();
    const JSONValue* type = params.lookup({"status", "type"});
    const std::string raw = stringOrEmpty(type);
    return {ThreadStatusChanged{*threadId, CodexThreadStatus::fromRaw(raw)}};
  }
  if (method == "turn/started") {
    if (threadId == nullptr) return other();
    return {TurnStarted{*threadId, stringOrEmpty(params.lookup({"turn", "id"}))}};
  }
  if (method == "turn/completed") {
    if (threadId == nullptr) return other();
    const JSONValue* turn = params["turn"];
    if (turn == nullptr) return {TurnCompleted{*threadId, "", CodexTurnStatus::fromRaw(""), std::nullopt, std::nullopt}};
    const JSONValue* error = (*turn)["error"];
    return {TurnCompleted{*threadId, stringOrEmpty((*turn)["id"]), CodexTurnStatus::fromRaw(stringOrEmpty((*turn)["status"])),
                          errorText(error), errorInfo(error)}};
  }
  if (method == "item/agentMessage/delta") {
    const std::string* delta = stringMember(params, "delta");
    if (threadId == nullptr || delta == nullptr) return other();
    return {AgentMessageDelta{*threadId, stringOrEmpty(params["itemId"]), *delta}};
  }
  if (method == "item/started" || method == "item/completed") {
    const JSONValue* itemJSON = params["item"];
    if (threadId == nullptr || itemJSON == nullptr) return other();
    auto item = CodexItem::fromJSON(*itemJSON);
    if (!item) return other();
    auto turnId = optionalString(params, "turnId");
    if (method == "item/started") return {ItemStarted{*threadId, std::move(turnId), std::move(*item)}};
    return {ItemCompleted{*threadId, std::move(turnId), std::move(*item)}};
  }
  if (method == "error") {
    const std::string* message = stringMember(params, "message");
    return {ServerError{message != nullptr ? *message : std::string("app-server 报错")}};
  }
  return other();
}

std::string CodexNotification::method() const {
  struct Visitor {
    std::string operator()(const ThreadStarted&) const { return "thread/started"; }
    std::string operator()(const ThreadStatusChanged&) const { return "thread/status/changed"; }
    std::string operator()(const TurnStarted&) const { return "turn/started"; }
    std::string operator()(const TurnCompleted&) const { return "turn/completed"; }
    std::string operator()(const AgentMessageDelta&) const { return "item/agentMessage/delta"; }
    std::string operator()(const ItemStarted&) const { return "item/started"; }
    std::string operator()(const ItemCompleted&) const { return "item/completed"; }
    std::string operator()(const ServerError&) const { return "error"; }
    std::string operator()(const Other& o) const { return o.method; }
  };
  return std::visit(Visitor{}, value);
}

std::optional<std::string> CodexNotification::threadId() const {
  return std::visit(
      [](const auto& n) -> std::optional<std::string> {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, ServerError>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, Other>) {
          return optionalString(n.params, "threadId");
        } else {
          return n.threadId;
        }
      },
      value);
}

std::optional<protocol::TaskStatus> CodexNotification::statusCode() const {
  using protocol::TaskStatus;
  if (const auto* n = std::get_if<ThreadStatusChanged>(&value)) {
    switch (n->status.value) {
      case CodexThreadStatus::Case::idle: return TaskStatus::idle;
      case CodexThreadStatus::Case::active: return TaskStatus::running;
      case CodexThreadStatus::Case::systemError: return TaskStatus::failed;
      case CodexThreadStatus::Case::notLoaded:
      case CodexThreadStatus::Case::unknown: return std::nullopt;
    }
  }
  if (std::holds_alternative<TurnStarted>(value)) return TaskStatus::running;
  if (const auto* n = std::get_if<TurnCompleted>(&value)) {
    switch (n->status.value) {
      case CodexTurnStatus::Case::inProgress: return TaskStatus::running;
      case CodexTurnStatus::Case::completed: return TaskStatus::completed;
      case CodexTurnStatus::Case::interrupted: return TaskStatus::interrupted;
      case CodexTurnStatus::Case::failed: return TaskStatus::failed;
      case CodexTurnStatus::Case::unknown: return std::nullopt;
    }
  }
  return std::nullopt;
}

CodexServerRequest::Kind CodexServerRequest::Kind::fromMethod(std::string_view method) {
  if (method == "item/commandExecution/requestApproval") return {Case::commandExecution, {}};
  if (method == "item/fileChange/requestApproval") return {Case::fileChange, {}};
  if (method == "item/permissions/requestApproval") return {Case::permissions, {}};
  if (method == "item/tool/requestUserInput") return {Case::userInput, {}};
  return {Case::other, std::string(method)};
}

CodexServerRequest::Kind CodexServerRequest::Kind::of(std::string_view method, const JSONValue& params) {
  Kind kind = fromMethod(method);
  if (method != "mcpServer/elicitation/request") return kind;
  const JSONValue* meta = params["_meta"];
  const JSONValue* approval = meta ? (*meta)["codex_approval_kind"] : nullptr;
  if (!approval || !approval->stringValue() || *approval->stringValue() != "mcp_tool_call") return kind;
  // A question for form fields or a URL is one the phone cannot answer for the user.
  if (const JSONValue* mode = params["mode"]; mode && !mode->isNull() && (!mode->stringValue() || *mode->stringValue() != "form")) {
    return kind;
  }
  if (const JSONValue* schema = params["requestedSchema"]; schema && !schema->isNull()) {
    const JSONValue* properties = (*schema)["properties"];
    if (properties && !properties->isNull() && !(properties->objectValue() && properties->objectValue()->empty())) return kind;
  }
  return {Case::mcpToolCall, {}};
}

bool CodexServerRequest::Kind::isApproval() const noexcept {
  return value == Case::commandExecution || value == Case::fileChange || value == Case::permissions ||
         value == Case::mcpToolCall;
}

std::optional<protocol::PendingRequest::Kind> CodexServerRequest::Kind::pendingKind() const {
  using K = protocol::PendingRequest::Kind;
  switch (value) {
    case Case::commandExecution: return K::command;
    case Case::fileChange: return K::fileChange;
    case Case::permissions: return K::permission;
    case Case::userInput: return K::input;
    case Case::mcpToolCall: return K::permission;
    case Case::other: break;
  }
  return std::nullopt;
}

CodexServerRequest CodexServerRequest::make(CodexRequestID id, std::string method, JSONValue params,
                                            std::vector<CodexFileChange> fileChanges) {
  CodexServerRequest request;
  request.id = std::move(id);
  request.key = request.id.logDescription();
  request.kind = Kind::of(method, params);
  request.method = std::move(method);
  request.threadId = optionalString(params, "threadId");
  request.turnId = optionalString(params, "turnId");
  request.itemId = optionalString(params, "itemId");
  request.params = std::move(params);
  request.fileChanges = std::move(fileChanges);
  return request;
}

}  // namespace mobrel::connectors::codex
