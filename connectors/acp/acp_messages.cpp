/*
 * Turns the JSON of ACP messages into typed values and back, and holds the small rules for errors,
 * task records, images, dates and titles that go with them. Two ways of reading exist: the decode
 * functions over JSONValue skip what they do not understand, while the read functions go through a
 * RequestReader that can also give a reason to decline. A permission request takes the second way,
 * then its options become a question about scope, and the answer is mapped back to an option id.
 * The functions here keep no state between calls.
 */
#include "connectors/acp/acp_messages.hpp"

#include "MobrelConnectorKit/agents/media_type.hpp"
#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelConnectorKit/store/session_observer.hpp"
#include "MobrelConnectorKit/store/task_store_archives.hpp"
#include "MobrelConnectorKit/transports/json_rpc_peer.hpp"
#include "MobrelProtocol/shown_text.hpp"
#include "MobrelProtocol/unicode_text.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <typeinfo>

namespace mobrel::connectors::acp {

using protocol::CommandApprove;
using protocol::PendingRequest;

namespace {

// Null stands both for a missing member and for one that is not a string, so callers treat a
// wrongly typed field as absent.
const std::string* stringMember(const JSONValue& value, std::string_view key) {
  const JSONValue* member = value[key];
  return member ? member->stringValue() : nullptr;
}

std::optional<std::string> optionalString(const JSONValue& value, std::string_view key) {
  if (const std::string* text = stringMember(value, key)) return *text;
  return std::nullopt;
}

// For capabilities announced by an object: an empty one, as in "list": {}, counts as supported,
// and an explicit null does not.
bool presentNotNull(const JSONValue* value) { return value != nullptr && !value->isNull(); }

// The line breaks of the title rules: LF, VT, FF, CR, NEL, LS, PS.
bool isLineBreak(char32_t c) {
  return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Expects a Unicode scalar value. U+00E9 takes the two-byte branch: 0xE9 >> 6 is 3, giving C3, and
// the low six bits 0x29 give A9.
void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool isHorizontalSpace(char32_t c) {
  return !isLineBreak(c) && protocol::unicode::isWhiteSpace(c);
}

}  // namespace

// The one table of wire names; acpStopReasonFromRaw() searches through it. A new reason needs a
// case here and a place in that function's list, or it can be written but not read back.
std::string_view toRawValue(AcpStopReason reason) noexcept {
  switch (reason) {
    case AcpStopReason::endTurn: return "end_turn";
    case AcpStopReason::maxTokens: return "max_tokens";
    case AcpStopReason::maxTurnRequests: return "max_turn_requests";
    case AcpStopReason::refusal: return "refusal";
    case AcpStopReason::cancelled: return "cancelled";
  }
  // Reached just for a value outside the enumerators, since the cases above all return.
  return "end_turn";
}

std::optional<AcpStopReason> acpStopReasonFromRaw(std::string_view raw) noexcept {
  for (auto reason : {AcpStopReason::endTurn, AcpStopReason::maxTokens, AcpStopReason::maxTurnRequests,
                      AcpStopReason::refusal, AcpStopReason::cancelled}) {
    if (toRawValue(reason) == raw) return reason;
  }
  return std::nullopt;
}

// Never fails on odd input: a missing or wrongly typed field reads as zero, false or its default.
// A result without an agentCapabilities object still keeps its version and the number of auth
// methods.
AcpCapabilities AcpCapabilities::decode(const JSONValue& result) {
  AcpCapabilities out;
  if (const JSONValue* version = result["protocolVersion"]) out.protocolVersion = version->int64Value().value_or(0);
  if (const JSONValue* methods = result["authMethods"]; methods && methods->arrayValue()) {
    out.authMethodCount = static_cast<std::int64_t>(methods->arrayValue()->size());
  }
  const JSONValue* agent = result["agentCapabilities"];
  if (agent == nullptr || !agent->objectValue()) return out;
  if (const JSONValue* load = (*agent)["loadSession"]) out.loadSession = load->boolValue().value_or(false);
  if (const JSONValue* image = agent->lookup({"promptCapabilities", "image"})) out.images = image->boolValue().value_or(false);
  out.listSessions = presentNotNull(agent->lookup({"sessionCapabilities", "list"}));
  out.resumeSession = presentNotNull(agent->lookup({"sessionCapabilities", "resume"}));
  out.closeSession = presentNotNull(agent->lookup({"sessionCapabilities", "close"}));
  return out;
}

// A block that is missing, of another type or incomplete gives empty content, not an error. An
// image needs both its data and its MIME type, and the data is copied as received, without
// decoding.
AcpContent AcpContent::decode(const JSONValue* block) {
  AcpContent out;
  if (block == nullptr || !block->objectValue()) return out;
  const std::string* type = stringMember(*block, "type");
  if (type == nullptr) return out;
  if (*type == "text") {
    if (const std::string* text = stringMember(*block, "text")) out.text = *text;
  } else if (*type == "image") {
    const std::string* data = stringMember(*block, "data");
    const std::string* mime = stringMember(*block, "mimeType");
    if (data && mime) out.images.push_back(AcpImage{*data, *mime});
  }
  return out;
}

// The tolerant reader, used for session updates. The id is the one required field, since without
// it an update could not be matched to its call; everything else stays unset when absent, which
// merged() relies on.
std::optional<AcpToolCall> AcpToolCall::decode(const JSONValue& value) {
  const std::string* id = stringMember(value, "toolCallId");
  if (id == nullptr || id->empty()) return std::nullopt;
  AcpToolCall call;
  call.toolCallId = *id;
  call.title = optionalString(value, "title");
  call.kind = optionalString(value, "kind");
  call.status = optionalString(value, "status");
  if (const JSONValue* raw = value["rawInput"]; raw && !raw->isNull()) {
    if (const std::string* text = raw->stringValue()) {
      call.rawInput = *text;
    } else {
      // Input that cannot be written as JSON text leaves rawInput unset, and the rest of the call
      // is still used.
      try {
        call.rawInput = raw->jsonText();
      } catch (const std::exception&) {
      }
    }
  }
  // Keeps paths in order of first appearance without duplicates. Locations are read before diffs,
  // so a file named in both keeps its place from the locations.
  const auto addPath = [&](const JSONValue& element) {
    if (const std::string* path = stringMember(element, "path");
        path && std::find(call.paths.begin(), call.paths.end(), *path) == call.paths.end()) {
      call.paths.push_back(*path);
    }
  };
  if (const JSONValue* locations = value["locations"]; locations && locations->arrayValue()) {
    for (const JSONValue& element : *locations->arrayValue()) addPath(element);
  }
  if (const JSONValue* content = value["content"]; content && content->arrayValue()) {
    std::vector<std::string> pieces;
    for (const JSONValue& element : *content->arrayValue()) {
      // The diff test comes first, so a diff adds its path and new text and never falls through to
      // the looser text lookups below.
      if (const std::string* type = stringMember(element, "type"); type && *type == "diff") {
        addPath(element);
        if (const std::string* text = stringMember(element, "newText")) pieces.push_back(*text);
      } else if (const JSONValue* inner = element.lookup({"content", "text"}); inner && inner->stringValue()) {
        pieces.push_back(*inner->stringValue());
      } else if (const std::string* own = stringMember(element, "text")) {
        pieces.push_back(*own);
      }
    }
    // With no pieces contentText stays unset, which merged() reads as "no news". A single empty
    // piece sets it to an empty string, and that does replace earlier text.
    if (!pieces.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) joined += '\n';
        joined += pieces[i];
      }
      call.contentText = std::move(joined);
    }
  }
  return call;
}

// Lays a later update over this call, field by field: an unset field keeps the old value. A call
// titled "Edit" with status "pending", merged with an update that has just status "completed",
// stays "Edit" and becomes "completed". Paths are replaced as a whole list, not joined, and the id
// stays this call's own.
AcpToolCall AcpToolCall::merged(const AcpToolCall& later) const {
  AcpToolCall out = *this;
  if (later.title) out.title = later.title;
  if (later.kind) out.kind = later.kind;
  if (later.status) out.status = later.status;
  if (later.rawInput) {
    out.rawInput = later.rawInput;
    // The unreadable reason belongs to this very input, so the two move together. Otherwise an old
    // reason could stick to new input, or a new one get lost.
    out.rawInputUnreadable = later.rawInputUnreadable;
  }
  if (later.contentText) out.contentText = later.contentText;
  if (!later.paths.empty()) out.paths = later.paths;
  if (later.name) out.name = later.name;
  return out;
}

// A missing or unknown kind compares unequal to all of these and ends as a plain permission
// request.
PendingRequest::Kind AcpToolCall::requestKind() const {
  if (kind == "execute") return PendingRequest::Kind::command;
  if (kind == "edit" || kind == "delete" || kind == "move") return PendingRequest::Kind::fileChange;
  return PendingRequest::Kind::permission;
}

AcpSessionUpdate AcpSessionUpdate::decode(const JSONValue& update) {
  AcpSessionUpdate out;
  const std::string* kindText = stringMember(update, "sessionUpdate");
  const std::string kind = kindText ? *kindText : std::string();
  if (kind == "user_message_chunk" || kind == "agent_message_chunk") {
    out.kind = kind == "user_message_chunk" ? Kind::userMessage : Kind::agentMessage;
    out.content = AcpContent::decode(update["content"]);
  } else if (kind == "agent_thought_chunk") {
    out.kind = Kind::thought;
  } else if (kind == "tool_call" || kind == "tool_call_update") {
    // A tool call without a usable id is passed on as other under its original kind text, so a
    // toolCall or toolCallUpdate from here has its call filled in.
    if (auto call = AcpToolCall::decode(update)) {
      out.kind = kind == "tool_call" ? Kind::toolCall : Kind::toolCallUpdate;
      out.toolCall = std::move(call);
    } else {
      out.kind = Kind::other;
      out.otherKind = kind;
    }
  } else if (kind == "session_info_update") {
    out.kind = Kind::sessionInfo;
    out.title = optionalString(update, "title");
  } else {
    out.kind = Kind::other;
    // An update with no sessionUpdate string also lands here, with an empty otherKind.
    out.otherKind = kind;
  }
  return out;
}

std::optional<AcpPermissionOption> AcpPermissionOption::read(kit::RequestReader& option) {
  auto id = option.text("optionId");
  auto kind = option.text("kind");
  auto name = option.text("name");
  option.pass({"_meta"});
  if (!id || !kind) return std::nullopt;
  return AcpPermissionOption{*id, name ? *name : *id, *kind};
}

// The strict counterpart of decode(), used for permission requests. It follows the declared type
// of each content element and names the members it leaves out of the result, because the caller
// asks the reader afterwards whether something went unread. It also takes the tool's name, which
// decode() does not.
std::optional<AcpToolCall> AcpToolCall::read(kit::RequestReader& value) {
  auto id = value.text("toolCallId");
  if (!id || id->empty()) return std::nullopt;
  AcpToolCall call;
  call.toolCallId = *id;
  call.title = value.text("title");
  call.kind = value.text("kind");
  call.status = value.text("status");
  call.name = value.text("name");
  value.pass({"_meta"});
  if (const kit::PeerJSON* raw = value.value().find("rawInput"); raw != nullptr && !raw->isNull()) {
    // Shown whole: every member at every depth is read, in the order the agent wrote it.
    call.rawInput = raw->stringValue() != nullptr ? value.text("rawInput") : value.whole("rawInput");
  }
  const auto addPath = [&](const std::string& path) {
    if (std::find(call.paths.begin(), call.paths.end(), path) == call.paths.end()) call.paths.push_back(path);
  };
  if (auto locations = value.array("locations")) {
    for (auto& location : *locations) {
      if (auto path = location.text("path")) addPath(*path);
      (void)location.integer("line");  // where in the file: the path is what the allow touches
      location.pass({"_meta"});
    }
  }
  if (auto content = value.array("content")) {
    std::vector<std::string> pieces;
    for (auto& element : *content) {
      const auto type = element.text("type");
      element.pass({"_meta"});
      // Text is taken by declared type: the new text of a diff, the text of a text block, or an
      // element's own text when the type is none of the three named here. A terminal adds nothing
      // to contentText.
      if (type == "diff") {
        if (auto path = element.text("path")) addPath(*path);
        // The old text is what the file holds now; the new text is what the allow writes.
        element.pass({"oldText"});
        if (auto text = element.text("newText")) pieces.push_back(std::move(*text));
      } else if (type == "content") {
        auto block = element.object("content");
        if (!block) continue;
        const auto blockType = block->text("type");
        block->pass({"_meta", "annotations"});
        if (blockType == "text") {
          if (auto text = block->text("text")) pieces.push_back(std::move(*text));
        } else {
          // An image or a resource the phone cannot show: it only illustrates the call.
          for (const auto& member : *block->value().objectValue()) (void)block->take(member.key);
        }
      } else if (type == "terminal") {
        element.pass({"terminalId"});
      } else if (auto own = element.text("text")) {
        pieces.push_back(std::move(*own));
      }
    }
    if (!pieces.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) joined += '\n';
        joined += pieces[i];
      }
      call.contentText = std::move(joined);
    }
  }
  return call;
}

// Reads the tool input again from the raw message line and replaces what decode() took from the
// parsed value. It does nothing without a line or when no input was found earlier, so it refines
// rawInput and never introduces it. Whether the input could be shown in full ends up in
// rawInputUnreadable.
void AcpToolCall::readRawInputExactly(std::string_view line, std::string_view agent) {
  if (line.empty() || !rawInput) return;
  try {
    const auto message = kit::PeerJSON::parse(line);
    const kit::PeerJSON* params = message.find("params");
    const kit::PeerJSON* update = params != nullptr ? params->find("update") : nullptr;
    const kit::PeerJSON* raw = update != nullptr ? update->find("rawInput") : nullptr;
    // Here the line has no such input under params.update, so the value already held stays as it
    // was.
    if (raw == nullptr || raw->isNull()) return;
    kit::RequestReader reader(*raw, "update.rawInput");
    if (raw->stringValue() != nullptr) {
      rawInput = reader.textValue();
    } else {
      rawInput = reader.wholeValue();
    }
    rawInputUnreadable = reader.declineReason(agent);
  } catch (const std::exception&) {
    // Whatever rawInput held stays, but the reason now says that it cannot be relied on to show
    // what an approval would do.
    rawInputUnreadable = std::string(agent) + " 报来的工具输入读不全，没法让你看清批准会做什么";
  }
}

// Gives nothing without a session id, a toolCall object or a tool call id, since such a request
// could be neither shown nor tied to a session. An option that lacks its id or kind is left out
// while the others remain.
std::optional<AcpPermissionRequest> AcpPermissionRequest::read(kit::RequestReader& params, std::string_view agent) {
  auto session = params.text("sessionId");
  auto tool = params.object("toolCall");
  params.pass({"_meta"});
  if (!session || !tool) return std::nullopt;
  auto call = AcpToolCall::read(*tool);
  if (!call) return std::nullopt;
  AcpPermissionRequest request{*session, std::move(*call), {}, std::nullopt};
  if (auto options = params.array("options")) {
    for (auto& element : *options) {
      if (auto option = AcpPermissionOption::read(element)) request.options.push_back(std::move(*option));
    }
  }
  // Asked last, after the session, the tool call and the options have gone through the reader, so
  // the reason can cover all of them.
  request.unreadable = params.declineReason(agent);
  return request;
}

// Writes the value out as text and parses it again, so that both entries share the rules of
// read(). A failure in either step gives no request instead of an exception.
std::optional<AcpPermissionRequest> AcpPermissionRequest::decode(const JSONValue& params) {
  try {
    auto reader = kit::RequestReader::parse(params.jsonText());
    return read(reader, "agent");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Builds the label in the scope question and the one chooseOption() compares an answer with. Both
// sides must keep using this function, or a picked label would no longer match.
std::string AcpPermissionRequest::optionLabel(const AcpPermissionOption& option) {
  return protocol::shown::summary(option.name);
}

std::optional<std::string> AcpPermissionRequest::optionEffect(std::string_view kind) {
  // The kind is all the agent says of an option; what "always" remembers is the agent's own
  // rule (claude-code-acp: the whole tool for the session, or the rule Claude Code suggests,
  // kept in its settings; for leaving plan mode, every later edit; codex-acp: Codex's
  // execution-policy amendment for a command prefix), so the text names the widest of them
  // and says the agent may keep it longer.
  if (kind == "allow_once") return "只允许这一次";
  if (kind == "allow_always") return "本会话以后不再询问这个工具和同类的请求；agent 还可能记得更久，以后的会话也不再询问（由 agent 决定）";
  if (kind == "reject_once") return "只拒绝这一次";
  if (kind == "reject_always") return "以后同类的请求也拒绝，由 agent 记住";
  return std::nullopt;
}

// Finds the first option whose kind optionEffect() has no text for, so a caller can tell that part
// of the request cannot be explained to the user.
std::optional<AcpPermissionOption> AcpPermissionRequest::undescribedOption() const {
  for (const auto& option : options) {
    if (!optionEffect(option.kind)) return option;
  }
  return std::nullopt;
}

// Lists the one-time options before the lasting ones, whatever order the agent used, and keeps one
// option per label. If allow_once and allow_always are both labelled "Allow", just the allow_once
// one remains, so an answer by label has a single meaning and it is the narrower one.
std::vector<AcpPermissionOption> AcpPermissionRequest::allowOptions() const {
  std::vector<AcpPermissionOption> out;
  std::set<std::string> labels;
  for (std::string_view kind : {"allow_once", "allow_always"}) {
    for (const auto& option : options) {
      // The kind is tested first, so a reject option never uses up a label.
      if (option.kind == kind && labels.insert(optionLabel(option)).second) out.push_back(option);
    }
  }
  return out;
}

// No question is made when there is nothing to allow. A single allow option still gives one,
// because its effect text is worth showing.
std::optional<std::vector<protocol::PendingQuestion>> AcpPermissionRequest::scopeQuestions() const {
  const auto allow = allowOptions();
  if (allow.empty()) return std::nullopt;
  protocol::PendingQuestion question;
  question.id = std::string(scopeQuestionId);
  question.question = "允许范围";
  for (const auto& option : allow) question.options.push_back(protocol::PendingOption{optionLabel(option), optionEffect(option.kind)});
  return std::vector<protocol::PendingQuestion>{std::move(question)};
}

// The scope answer counts for an allow with exactly one label picked. A denial, an absent answer,
// several labels or an unknown label all go to defaultOption().
std::optional<std::string> AcpPermissionRequest::chooseOption(
    CommandApprove::Decision decision, const std::optional<std::map<std::string, std::vector<std::string>>>& answers) const {
  if (decision == CommandApprove::Decision::allow && answers && !answers->empty()) {
    if (auto scope = answers->find(std::string(scopeQuestionId)); scope != answers->end() && scope->second.size() == 1) {
      for (const auto& option : allowOptions()) {
        if (optionLabel(option) == scope->second.front()) return option.optionId;
      }
    }
  }
  return defaultOption(decision);
}

// The kinds form the outer loop, so the one-time kind wins over the agent's order: for
// allow_always followed by allow_once, an allow returns the id of allow_once. An empty result
// means the agent offered no option of the wanted sort.
std::optional<std::string> AcpPermissionRequest::defaultOption(CommandApprove::Decision decision) const {
  const bool allow = decision == CommandApprove::Decision::allow;
  for (std::string_view kind : allow ? std::vector<std::string_view>{"allow_once", "allow_always"}
                                     : std::vector<std::string_view>{"reject_once", "reject_always"}) {
    for (const auto& option : options) {
      if (option.kind == kind) return option.optionId;
    }
  }
  return std::nullopt;
}

JSONValue AcpPermissionOutcome::encode() const {
  if (kind == Kind::selected) {
    return JSONValue::object({{"outcome", JSONValue::object({{"outcome", "selected"}, {"optionId", optionId}})}});
  }
  return JSONValue::object({{"outcome", JSONValue::object({{"outcome", "cancelled"}})}});
}

std::optional<AcpSessionInfo> AcpSessionInfo::decode(const JSONValue& value) {
  const std::string* id = stringMember(value, "sessionId");
  const std::string* cwd = stringMember(value, "cwd");
  // An empty cwd is accepted, an absent one is not. A date that cannot be parsed leaves updatedAt
  // unset and does not drop the session.
  if (!id || id->empty() || !cwd) return std::nullopt;
  AcpSessionInfo info{*id, *cwd, optionalString(value, "title"), std::nullopt};
  if (const std::string* updated = stringMember(value, "updatedAt")) info.updatedAt = parseDateTimeLenient(*updated);
  return info;
}

JSONValue AcpMcpServer::encode() const {
  JSONValue::Array argList(args.begin(), args.end());
  JSONValue::Array envList;
  for (const auto& [variable, value] : env) {  // std::map: sorted by name
    envList.push_back(JSONValue::object({{"name", variable}, {"value", value}}));
  }
  return JSONValue::object(
      {{"name", name}, {"command", command}, {"args", std::move(argList)}, {"env", std::move(envList)}});
}

AcpMcpServer AcpMcpServer::agentTools(const kit::AgentToolsInjection& injection) {
  return AcpMcpServer{std::string(kit::AgentToolsInjection::mcpServerName), injection.configuration.cliPath,
                      {std::string(kit::AgentToolsInjection::mcpServerArgument)}, injection.environment()};
}

// Requires an id and an integer version; a missing pid or missing capabilities do not reject the
// hello.
std::optional<AcpHello> AcpHello::decode(const JSONValue& params) {
  const std::string* id = stringMember(params, "id");
  const JSONValue* version = params["version"];
  if (!id || !version || !version->int64Value()) return std::nullopt;
  AcpHello hello;
  hello.id = *id;
  hello.version = *version->int64Value();
  if (const JSONValue* pid = params["pid"]) hello.pid = pid->int64Value();
  if (const JSONValue* caps = params["capabilities"]; caps && caps->objectValue()) {
    auto flag = [&](std::string_view key) {
      const JSONValue* member = (*caps)[key];
      return member && member->boolValue().value_or(false);
    };
    // Filled by position, so the order must follow the members of the capabilities type. A flag
    // that is absent or not a boolean reads as false.
    hello.capabilities = {flag("prompt"), flag("cancel"), flag("newSession")};
  }
  return hello;
}

// The error code alone is too general, so the agent's wording decides. The phrase is looked for in
// data.details, or in data itself when that is a plain string, and also in the message.
bool isSessionBusyElsewhere(const kit::JSONRPCError& error) {
  if (error.code() != kit::JSONRPCError::internalError) return false;
  constexpr std::string_view phrase = "already owned by an active write handle";
  std::string text;
  if (const auto& data = error.data()) {
    if (const std::string* details = stringMember(*data, "details")) {
      text = *details;
    } else if (const std::string* plain = data->stringValue()) {
      text = *plain;
    }
  }
  return text.find(phrase) != std::string::npos || error.message().find(phrase) != std::string::npos;
}

std::string userFacingErrorText(const std::exception& error) { return error.what(); }

std::string userFacingErrorText(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "未知错误";
}

// A short form with little content: for an RPC error the code without its message, for other
// exceptions just the type name. The handler for std::exception must stay after the specific ones,
// or it would catch what derives from it first.
std::string rpcErrorSummary(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const kit::JSONRPCPeerError& e) {
    switch (e.kind()) {
      case kit::JSONRPCPeerError::Kind::timeout: return "timeout " + e.detail();
      case kit::JSONRPCPeerError::Kind::closed: return "closed";
      case kit::JSONRPCPeerError::Kind::unencodable: return "unencodable " + e.detail();
    }
  } catch (const kit::JSONRPCError& e) {
    return "rpc error " + std::to_string(e.code());
  } catch (const std::exception& e) {
    return typeid(e).name();
  } catch (...) {
  }
  return "unknown";
}

bool isBusy(const protocol::TaskRecord& record) {
  using protocol::TaskStatus;
  return record.status == TaskStatus::running || record.status == TaskStatus::waitingApproval ||
         record.status == TaskStatus::waitingInput;
}

// Brings a stored record to a state that no longer claims running work. The age check comes second
// and overrides the first: a running task updated 1 hour ago becomes interrupted, one updated 25
// hours ago becomes idle, and both lose their pending request. An unreadable updatedAt skips the
// age check.
protocol::TaskRecord settledTaskRecord(protocol::TaskRecord record, kit::Clock::WallTime now) {
  using protocol::TaskStatus;
  if (isBusy(record)) {
    record.status = TaskStatus::interrupted;
    record.pendingRequest.reset();
  }
  if (auto updated = kit::parseInternetDateTime(record.updatedAt); updated && now - *updated > std::chrono::seconds(86400)) {
    record.status = TaskStatus::idle;
  }
  return record;
}

bool isDirectory(const std::string& path) {
  if (path.empty()) return false;
  std::error_code error;
  // The error_code form returns false for a missing or unreadable path, where the other overload
  // would throw.
  return std::filesystem::is_directory(path, error);
}

std::string base64Encode(std::string_view bytes) {
  // Four characters for each started group of three bytes: 5 bytes give (5 + 2) / 3 = 2 groups and
  // 8 characters. EVP_EncodeBlock also writes a closing NUL, which falls on the string's own
  // terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
  return out;
}

std::vector<AcpImage> loadImages(const std::vector<std::filesystem::path>& files,
                                 const std::optional<AcpCapabilities>& capabilities) {
  // Comes before the capability check, so a prompt without images works even when the capabilities
  // are unknown. With images, unknown capabilities count as no support.
  if (files.empty()) return {};
  if (!capabilities || !capabilities->images) throw kit::ConnectorError("这个 Agent 暂不支持发图");
  std::vector<AcpImage> out;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    // One unreadable file fails the whole call, so a prompt is never sent with some of its images
    // silently missing.
    if (!in) throw std::runtime_error("无法读取图片：" + file.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("无法读取图片：" + file.string());
    std::string extension = file.extension().string();
    // extension() keeps the dot, and mimeType() is asked without it: ".png" becomes "png".
    if (!extension.empty()) extension.erase(0, 1);
    std::string mime = kit::MediaType::mimeType(extension);
    if (mime == kit::MediaType::kOctetStream) mime = "image/jpeg";
    out.push_back(AcpImage{base64Encode(bytes), std::move(mime)});
  }
  return out;
}

std::optional<kit::Clock::WallTime> parseDateTimeLenient(std::string_view text) {
  if (auto whole = kit::parseInternetDateTime(text)) return whole;
  // "...:SS.fff<zone>": read without the fraction, then add it back.
  if (text.size() < 21 || text[19] != '.') return std::nullopt;
  std::size_t end = 20;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  // A dot with no digit after it is rejected, not read as zero.
  if (end == 20) return std::nullopt;
  std::string stripped(text.substr(0, 19));
  stripped += text.substr(end);
  auto base = kit::parseInternetDateTime(stripped);
  if (!base) return std::nullopt;
  double fraction = 0;
  double scale = 0.1;
  // Uses at most nine digits, positions 20 to 28, and ignores the rest. A text ending in
  // ":05.250Z" is parsed as ":05Z", and 2 * 0.1 + 5 * 0.01 = 0.25 s is added.
  for (std::size_t i = 20; i < end && i < 29; ++i, scale /= 10) fraction += (text[i] - '0') * scale;
  return *base + std::chrono::duration_cast<kit::Clock::WallTime::duration>(std::chrono::duration<double>(fraction));
}

// Puts a text on one line: splits at line breaks, drops empty pieces, joins the others with one
// space and trims the ends. "  Fix", CR, LF, LF, " bug " becomes "Fix  bug", with two spaces
// inside, because spaces within the text are kept.
std::string lineJoined(std::string_view text) {
  std::vector<std::string> pieces(1);
  bool lastWasCR = false;
  protocol::unicode::forEachScalar(text, [&](char32_t c) {
    if (isLineBreak(c)) {
      // An LF right after a CR belongs to the same break and opens no new piece.
      if (!(c == 0x0A && lastWasCR)) pieces.emplace_back();
      lastWasCR = c == 0x0D;
      return true;
    }
    lastWasCR = false;
    appendUTF8(pieces.back(), c);
    return true;
  });
  std::string joined;
  for (const auto& piece : pieces) {
    if (piece.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  // Trim horizontal space at both ends, scalar by scalar.
  std::vector<char32_t> scalars;
  protocol::unicode::forEachScalar(joined, [&](char32_t c) {
    scalars.push_back(c);
    return true;
  });
  // Works on scalars, not bytes, because a space such as U+3000 takes three bytes in UTF-8 and
  // must go as a whole.
  std::size_t begin = 0, end = scalars.size();
  while (begin < end && isHorizontalSpace(scalars[begin])) ++begin;
  while (end > begin && isHorizontalSpace(scalars[end - 1])) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) appendUTF8(out, scalars[i]);
  return out;
}

// Joins and trims before clipping, so line breaks and outer spaces do not use up the title limit.
std::string cleanTitle(std::string_view text) {
  return kit::SessionFormatting::clipped(lineJoined(text), kit::SessionFormatting::titleLimit);
}

}  // namespace mobrel::connectors::acp
