/*
 * Turns the JSON Claude Code gives a hook into a typed event, works out what a permission request
 * would do as text a person can read, and writes the JSON answers. decodeJSON() takes raw bytes:
 * decode() fills the fields from the parsed value, then a second, exact reader goes over the same
 * bytes to build the permission text. On that path members are read or passed over first, and only
 * then is the reader asked for a reason to decline. Asked questions keep their texts by position,
 * so that replies can be mapped back into the tool's input.
 */
#include "connectors/claude/claude_hook_event.hpp"

#include "MobrelConnectorKit/runtime/raw_json.hpp"
#include "MobrelConnectorKit/runtime/stable_sort.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "connectors/claude/claude_support.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace mobrel::connectors::claude {

using kit::JSONValue;
using kit::RequestReader;
namespace unicode = protocol::unicode;

namespace {

const std::string* textOf(const JSONValue* value) { return value != nullptr ? value->stringValue() : nullptr; }

// An empty text counts as missing, so the next spelling of the key is tried.
std::optional<std::string> firstText(const JSONValue& payload, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (const std::string* text = textOf(payload[key]); text != nullptr && !text->empty()) return *text;
  }
  return std::nullopt;
}

bool isNewline(char32_t c) {
  return c == 0x0A || c == 0x0D || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Carriage return and line feed each end a piece, so "a\r\nb" first gives "a", "" and "b";
// dropping the empty pieces leaves "a" and "b". Starting with one piece keeps pieces.back() valid
// from the first character.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> pieces(1);
  unicode::forEachScalar(text, [&](char32_t c) {
    if (isNewline(c)) {
      pieces.emplace_back();
    } else {
      appendUTF8(pieces.back(), c);
    }
    return true;
  });
  std::vector<std::string> kept;
  for (auto& piece : pieces) {
    if (!piece.empty()) kept.push_back(std::move(piece));
  }
  return kept;
}

// The labels " A ", "" and "B" give "A, B". An empty result tells the callers that nothing was
// chosen.
std::string joinLabels(const std::vector<std::string>& labels) {
  std::string joined;
  for (const std::string& label : labels) {
    std::string trimmed = unicode::trimmed(label);
    if (trimmed.empty()) continue;
    if (!joined.empty()) joined += ", ";
    joined += trimmed;
  }
  return joined;
}

}  // namespace

std::optional<ClaudeAskedQuestions> ClaudeAskedQuestions::parse(const std::optional<std::string>& tool,
                                                                const JSONValue* input) {
  if (!tool || *tool != toolName || input == nullptr || input->objectValue() == nullptr) return std::nullopt;
  const JSONValue* list = (*input)["questions"];
  if (list == nullptr || list->arrayValue() == nullptr) return std::nullopt;
  // One entry that is not an object rejects the whole list, even if it stands past the question
  // limit.
  for (const JSONValue& entry : *list->arrayValue()) {
    if (entry.objectValue() == nullptr) return std::nullopt;
  }
  ClaudeAskedQuestions parsed;
  try {
    // The whole input is kept as text because updatedInput() later adds the answers to it, which
    // preserves members that are not modelled here.
    parsed.rawInput = input->jsonText();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::size_t examined = 0;
  for (const JSONValue& entry : *list->arrayValue()) {
    // Counts entries looked at, not questions kept: a blank question among the first maxQuestions
    // uses up a place. The option limit below counts in the same way.
    if (examined++ >= maxQuestions) break;
    const std::string* question = textOf(entry["question"]);
    if (question == nullptr || unicode::trimmed(*question).empty()) continue;
    std::vector<protocol::PendingOption> options;
    if (const JSONValue* optionList = entry["options"]; optionList != nullptr && optionList->arrayValue() != nullptr) {
      std::size_t seen = 0;
      for (const JSONValue& option : *optionList->arrayValue()) {
        if (seen++ >= maxOptions) break;
        const std::string* label = textOf(option["label"]);
        if (label == nullptr || label->empty()) continue;
        std::optional<std::string> description;
        if (const std::string* text = textOf(option["description"]); text != nullptr && !unicode::trimmed(*text).empty()) {
          description = *text;
        }
        options.push_back(protocol::PendingOption{*label, std::move(description)});
      }
    }
    std::optional<std::string> header;
    if (const std::string* text = textOf(entry["header"]); text != nullptr && !unicode::trimmed(*text).empty()) {
      header = *text;
    }
    const JSONValue* multi = entry["multiSelect"];
    const bool multiSelect = multi != nullptr && multi->boolValue().value_or(false);
    // The id is the position among the kept questions. If entry 0 is blank and skipped, entry 1
    // gets id "0" and its text lands in texts[0]. answers() relies on this match, so both vectors
    // must grow together.
    parsed.questions.push_back(protocol::PendingQuestion::make(std::to_string(parsed.questions.size()),
                                                               unicode::prefixCharacters(*question, maxQuestionLength),
                                                               std::move(header), multiSelect, std::move(options)));
    // Stored uncut, unlike the shown question, because the answers are keyed by the question's
    // full text.
    parsed.texts.push_back(*question);
  }
  if (parsed.questions.empty()) return std::nullopt;
  return parsed;
}

// Prefers the first question's header to its text and uses only the first non-empty line, at most
// 120 characters of it.
std::string ClaudeAskedQuestions::title() const {
  if (questions.empty()) return "Claude 在提问";
  const auto& first = questions.front();
  const auto pieces = splitLines(first.header ? *first.header : first.question);
  if (pieces.empty()) return "Claude 在提问";
  std::string title = unicode::prefixCharacters(pieces.front(), 120);
  return title.empty() ? "Claude 在提问" : title;
}

// Option numbers restart at 1 for each question. The length limit applies to the joined text of
// all questions, so a long early question can push out later ones.
std::string ClaudeAskedQuestions::questionTexts() const {
  std::string all;
  for (const auto& question : questions) {
    if (!all.empty()) all += "\n\n";
    all += question.question;
    if (question.multiSelect.value_or(false)) all += "（可多选）";
    int number = 1;
    for (const auto& option : question.options) {
      all += "\n" + std::to_string(number++) + ". " + option.label;
      if (option.description) all += " — " + *option.description;
    }
  }
  return unicode::prefixCharacters(all, maxQuestionLength);
}

// Questions with the same text share one entry, since the text is the key.
std::map<std::string, std::string> ClaudeAskedQuestions::sameAnswerForAll(const std::string& reply) const {
  std::map<std::string, std::string> answers;
  for (const std::string& text : texts) answers[text] = reply;
  return answers;
}

// Keys are the position ids given by parse(). With two questions, "1" and "+1" both mean the
// second, while "", "1x", "-1" and "2" are skipped. A selection whose labels are all blank is
// skipped too, so the result may hold fewer answers than there are questions.
std::map<std::string, std::string> ClaudeAskedQuestions::answers(const kit::ApprovalAnswers& selections) const {
  std::map<std::string, std::string> result;
  for (const auto& [key, labels] : selections) {
    std::string_view digits = key;
    // std::from_chars does not accept a leading plus sign, so it is removed first.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    long long position = -1;
    auto [end, code] = std::from_chars(digits.data(), digits.data() + digits.size(), position);
    // The end check refuses keys with anything after the number; without it "1x" would count as 1.
    if (code != std::errc() || end != digits.data() + digits.size() || digits.empty()) continue;
    if (position < 0 || static_cast<std::size_t>(position) >= texts.size()) continue;
    std::string joined = joinLabels(labels);
    if (joined.empty()) continue;
    result[texts[static_cast<std::size_t>(position)]] = std::move(joined);
  }
  return result;
}

// Puts the answers under "answers" in the original input. If the stored text does not parse to an
// object, the result holds the answers alone; if the result cannot be written out, the stored text
// is returned without them.
std::string ClaudeAskedQuestions::updatedInput(const std::map<std::string, std::string>& answers) const {
  JSONValue input = JSONValue::object();
  try {
    JSONValue parsed = JSONValue::parse(rawInput);
    if (parsed.objectValue() != nullptr) input = std::move(parsed);
  } catch (const std::exception&) {
  }
  JSONValue::Object members;
  for (const auto& [question, answer] : answers) members.emplace(question, JSONValue(answer));
  input.set("answers", JSONValue(std::move(members)));
  try {
    return input.jsonText();
  } catch (const std::exception&) {
    return rawInput;
  }
}

// The match is exact, including case. An unknown name gives nothing, which makes decode() ignore
// the whole event.
std::optional<ClaudeHookEvent::Kind> ClaudeHookEvent::kindFromRaw(std::string_view raw) {
  static constexpr std::pair<std::string_view, Kind> table[] = {
      {"SessionStart", Kind::sessionStart}, {"UserPromptSubmit", Kind::userPromptSubmit},
      {"PermissionRequest", Kind::permissionRequest}, {"Notification", Kind::notification},
      {"Stop", Kind::stop}, {"StopFailure", Kind::stopFailure}, {"SessionEnd", Kind::sessionEnd}};
  for (const auto& [name, kind] : table) {
    if (name == raw) return kind;
  }
  return std::nullopt;
}

std::string_view ClaudeHookEvent::rawValue(Kind kind) {
  switch (kind) {
    case Kind::sessionStart: return "SessionStart";
    case Kind::userPromptSubmit: return "UserPromptSubmit";
    case Kind::permissionRequest: return "PermissionRequest";
    case Kind::notification: return "Notification";
    case Kind::stop: return "Stop";
    case Kind::stopFailure: return "StopFailure";
    case Kind::sessionEnd: return "SessionEnd";
  }
  return "SessionStart";
}

// Only a known event name is required. A missing session id or folder becomes an empty text, and
// the other fields stay unset, so callers must expect both. The permission reading is not filled
// here, because it needs the original bytes; decodeJSON() adds it.
std::optional<ClaudeHookEvent> ClaudeHookEvent::decode(const JSONValue& payload) {
  if (payload.objectValue() == nullptr) return std::nullopt;
  auto name = firstText(payload, {"hook_event_name", "hookEventName"});
  if (!name) return std::nullopt;
  auto kind = kindFromRaw(*name);
  if (!kind) return std::nullopt;
  ClaudeHookEvent event;
  event.kind = *kind;
  event.sessionID = firstText(payload, {"session_id", "sessionId"}).value_or("");
  event.cwd = firstText(payload, {"cwd", "workspace_dir"}).value_or("");
  event.transcriptPath = firstText(payload, {"transcript_path", "transcriptPath"});
  event.prompt = firstText(payload, {"prompt", "user_prompt", "userPrompt"});
  event.toolName = firstText(payload, {"tool_name", "toolName"});
  event.toolUseID = firstText(payload, {"tool_use_id", "toolUseId"});
  event.notificationType = firstText(payload, {"notification_type", "notificationType"});
  event.message = firstText(payload, {"message"});
  event.lastAssistantMessage = firstText(payload, {"last_assistant_message", "lastAssistantMessage"});
  event.error = firstText(payload, {"error"});
  event.errorDetails = firstText(payload, {"error_details", "errorDetails"});
  const JSONValue* rawInput = payload["tool_input"];
  if (rawInput == nullptr) rawInput = payload["toolInput"];
  event.toolInput = claudeToolInputSummary(rawInput);
  if (event.kind == Kind::permissionRequest) {
    event.askedQuestions = ClaudeAskedQuestions::parse(event.toolName, rawInput);
  }
  return event;
}

namespace {

// A "PermissionRequest" whose body our parser refuses (a lone surrogate, nesting past our
// bound, ...): Claude Code waits for the hook's answer all the same. Its routing members are
// read without the parser, and the request is declined with what could not be read.
std::optional<ClaudeHookEvent> unreadablePermissionRequest(std::string_view bytes) {
  namespace RawJSON = kit::RawJSON;
  const auto text = [bytes](std::initializer_list<std::string_view> keys) -> std::optional<std::string> {
    for (std::string_view key : keys) {
      if (auto found = RawJSON::text(bytes, {key})) return found;
    }
    return std::nullopt;
  };
  // An absent name also compares unequal, so only a request that can be recognised as a permission
  // request goes on; other unreadable events yield nothing.
  if (text({"hook_event_name", "hookEventName"}) != "PermissionRequest") return std::nullopt;
  JSONValue payload = JSONValue::object({{"hook_event_name", "PermissionRequest"}});
  // The tool input is left out on purpose of this rebuilt payload, so decode() finds neither a
  // summary nor questions in it.
  for (std::string_view key : {"session_id", "cwd", "transcript_path", "tool_name", "tool_use_id"}) {
    if (auto value = text({key})) payload.set(std::string(key), *value);
  }
  auto event = ClaudeHookEvent::decode(payload);
  if (!event) return std::nullopt;
  const auto note = protocol::shown::declinedNote(
      kit::unreadableRequestReason("Claude Code", RawJSON::whyUnreadable(bytes, JSONValue::kMaxParseDepth)));
  // There is no detail to show, and the same note fills both remaining fields of the reading.
  event->permission = ClaudePermissionReading{std::nullopt, note, note};
  return event;
}

}  // namespace

// Only a parse failure leads to the reading without the parser. JSON that parses but is no known
// event gives nothing and is not tried again.
std::optional<ClaudeHookEvent> ClaudeHookEvent::decodeJSON(std::string_view bytes) {
  std::optional<ClaudeHookEvent> event;
  try {
    event = decode(JSONValue::parse(bytes));
  } catch (const std::exception&) {
    return unreadablePermissionRequest(bytes);
  }
  if (event && event->kind == Kind::permissionRequest) {
    event->permission = claudeReadHookPermission(bytes, event->toolName);
  }
  return event;
}

// Goes through decode() so that a made-up event gets the same defaults as a received one.
ClaudeHookEvent ClaudeHookEvent::synthetic(Kind kind, const std::string& sessionID, const std::string& cwd) {
  JSONValue payload = JSONValue::object({{"hook_event_name", rawValue(kind)}, {"session_id", sessionID}});
  if (!cwd.empty()) payload.set("cwd", cwd);
  if (auto event = decode(payload)) return *event;
  ClaudeHookEvent event;  // only for an empty session id, which the decoder reads as missing
  event.kind = kind;
  event.sessionID = sessionID;
  event.cwd = cwd;
  return event;
}

// The first non-empty text among the listed keys wins, in that order: {"path":"a","command":"ls"}
// gives "ls". An object without any of them is summed up by its whole JSON, and a plain non-empty
// text by itself; arrays, numbers and null give nothing.
std::optional<std::string> claudeToolInputSummary(const JSONValue* value) {
  if (value == nullptr) return std::nullopt;
  if (value->objectValue() != nullptr) {
    for (std::string_view key : {"command", "file_path", "path", "pattern", "url"}) {
      if (const std::string* text = textOf((*value)[key]); text != nullptr && !text->empty()) return *text;
    }
    try {
      return value->jsonText();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (const std::string* text = value->stringValue(); text != nullptr && !text->empty()) return *text;
  return std::nullopt;
}

namespace {

// Members whose text only says what a file will hold or what the call is for: the phone may
// see them cut. Everything else of an input decides what the allow does.
bool isBulkMember(std::string_view tool, std::string_view key) {
  // Matched by tool and key together: "description" is bulk for Bash, but for another tool it
  // counts among the members that decide.
  static constexpr std::pair<std::string_view, std::string_view> bulk[] = {
      {"Write", "content"},           {"Edit", "old_string"},  {"Edit", "new_string"},
      {"NotebookEdit", "new_source"}, {"Bash", "description"}};
  for (const auto& [t, k] : bulk) {
    if (t == tool && k == key) return true;
  }
  return false;
}

// Where the allow acts comes first; an edit's old text before its new one; the rest in key order.
int memberRank(std::string_view key) {
  if (key == "file_path" || key == "notebook_path" || key == "path") return 0;
  if (key == "old_string") return 1;
  if (key == "new_string") return 2;
  return 3;
}

// The keys of an object in the order they are shown, each once (a key written twice is left
// over by the reader all the same).
std::vector<std::string> orderedKeys(const kit::PeerJSON& object) {
  // Sorting first puts equal keys side by side for std::unique, and the stable sort by rank then
  // keeps the key order within a rank. The keys new_string, replace_all, file_path, old_string
  // come out as file_path, old_string, new_string, replace_all.
  std::vector<std::string> keys;
  for (const auto& member : *object.objectValue()) keys.push_back(member.key);
  std::ranges::sort(keys);
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  kit::stableSort(keys, [](const std::string& a, const std::string& b) { return memberRank(a) < memberRank(b); });
  return keys;
}

// A member as a line shows it, read: a text as it is, anything else as its exact JSON.
std::string shownMember(RequestReader& object, const std::string& key) {
  // The key must be one of the object's own, as the result of find() is used without a null check.
  // orderedKeys() supplies such keys.
  const kit::PeerJSON* value = object.value().find(key);
  if (value->isNull()) return "null";
  if (value->stringValue() != nullptr) return object.text(key).value_or("");
  return object.whole(key).value_or("");
}

std::string shownElement(RequestReader& element) {
  if (element.value().stringValue() != nullptr) return element.textValue().value_or("");
  return element.wholeValue();
}

// The label is a key, or a path such as "edits[0].old_string" for a member of one edit.
struct Member {
  std::string label;
  std::string value;
};

// The members of `input` in the order they are shown, each read, with MultiEdit's edits taken
// apart so that each edit's flags decide and only its texts are bulk.
void collectMembers(std::string_view tool, RequestReader& input, std::vector<Member>& lines, std::vector<Member>& bulk,
                    std::optional<std::string>& command) {
  for (const std::string& key : orderedKeys(input.value())) {
    const kit::PeerJSON* value = input.value().find(key);
    // The command is kept apart so that it can be shown as a block after the other lines. A
    // command that is not a text falls through to the lines as exact JSON.
    if (tool == "Bash" && key == "command" && value->stringValue() != nullptr) {
      command = input.text(key);
    } else if (tool == "MultiEdit" && key == "edits" && value->arrayValue() != nullptr) {
      // For the second edit, "edits[1].old_string" goes to bulk and "edits[1].replace_all" to the
      // lines. An edit that is not an object becomes one line labelled "edits[1]".
      auto edits = input.array(key).value_or(std::vector<RequestReader>{});
      for (std::size_t i = 0; i < edits.size(); ++i) {
        const std::string prefix = "edits[" + std::to_string(i) + "]";
        RequestReader& edit = edits[i];
        if (edit.value().objectValue() == nullptr) {
          lines.push_back({prefix, shownElement(edit)});
          continue;
        }
        for (const std::string& editKey : orderedKeys(edit.value())) {
          // Only a real text may be treated as bulk; an old_string of another type goes to the
          // lines that must be seen whole.
          const bool text = (editKey == "old_string" || editKey == "new_string") &&
                            edit.value().find(editKey)->stringValue() != nullptr;
          (text ? bulk : lines).push_back({prefix + "." + editKey, shownMember(edit, editKey)});
        }
      }
    } else if (isBulkMember(tool, key) && value->stringValue() != nullptr) {
      bulk.push_back({key, input.text(key).value_or("")});
    } else {
      lines.push_back({key, shownMember(input, key)});
    }
  }
}

// Builds what the person sees: for an MCP tool its server and tool, then the deciding members,
// then the command, and last the bulk texts that may be cut. Without an input, or with null, only
// the MCP lines remain, and for other tools the detail is empty.
protocol::shown::Detail permissionDetail(const std::optional<std::string>& toolName, RequestReader& request,
                                         std::string_view inputKey, const std::vector<std::string>& mcpServers) {
  protocol::shown::Detail detail;
  const std::string tool = toolName.value_or("");
  if (tool.starts_with("mcp__")) {
    // The summary keeps the whole name; the lines name the server only when it is certain.
    if (const auto parts = claudeMcpToolParts(tool, mcpServers)) {
      detail.line("服务器：" + parts->server);
      detail.line("工具：" + parts->tool);
    } else {
      detail.line("服务器：无法确定（工具名可以在不同的 __ 处分开）");
      detail.line("工具：" + tool);
    }
  }
  const kit::PeerJSON* input = request.value().find(inputKey);
  if (input == nullptr || input->isNull()) return detail;
  if (input->objectValue() == nullptr) return detail.line("输入：" + shownMember(request, std::string(inputKey)));
  // Used below without a check, since the value was just seen to be an object.
  auto object = request.object(inputKey);
  std::vector<Member> lines;
  std::vector<Member> bulk;
  std::optional<std::string> command;
  collectMembers(tool, *object, lines, bulk, command);
  for (const auto& member : lines) detail.line(member.label + "：" + member.value);
  if (command) detail.block("command：" + *command);
  for (const auto& member : bulk) detail.bulk(member.label + "：" + member.value);
  return detail;
}

// The members of a request that only route it or describe it: read past.
void passAllBut(RequestReader& request, std::initializer_list<std::string_view> kept) {
  // With {"input"} kept, each other member of the request is marked as passed and "input" stays
  // for the caller to read. A value that is not an object is left alone.
  if (request.value().objectValue() == nullptr) return;
  for (const auto& member : *request.value().objectValue()) {
    if (std::ranges::find(kept, std::string_view(member.key)) == kept.end()) request.pass({std::string_view(member.key)});
  }
}

ClaudePermissionReading readPermission(RequestReader& request, std::string_view inputKey,
                                       const std::optional<std::string>& toolName) {
  // The detail must be built before the reader is asked for a decline reason, because building it
  // is what reads the input. No server names are known here, so an MCP name that can be split in
  // several places is shown as undetermined.
  const auto detail = permissionDetail(toolName, request, inputKey, {});
  auto why = request.declineReason("Claude Code");
  return ClaudePermissionReading{detail.text(claudeDetailLimit), claudeUnshownReason(toolName, request, detail),
                                 why ? std::optional(protocol::shown::declinedNote(*why)) : std::nullopt};
}

// A request whose text the exact reader cannot take (JSON this computer parsed, but not
// within the reader's bounds) cannot be shown as Claude Code holds it.
ClaudePermissionReading unreadable() {
  const auto note = protocol::shown::declinedNote("Claude Code 发来的请求读不全，没法让你看清批准会做什么");
  return ClaudePermissionReading{std::nullopt, note, note};
}

}  // namespace

// Splits a name only when one reading is possible. "mcp__my__srv__run" can split after "my" or
// after "my__srv"; the server list {"my__srv"} leaves only the latter, with tool "run". If both
// are listed, or neither, nothing is returned. A single possible split is accepted without
// consulting the list.
std::optional<ClaudeMcpTool> claudeMcpToolParts(std::string_view name, const std::vector<std::string>& servers) {
  if (!name.starts_with("mcp__")) return std::nullopt;
  const std::string_view rest = name.substr(5);
  // Every place the name could be split: a "__" with a server before it and a tool after.
  std::vector<std::size_t> splits;
  // Starting at 1 and requiring text after the underscores keeps server and tool non-empty.
  // Stepping by one also finds overlapping places: "a___b" can split after "a" and after "a_".
  for (std::size_t at = rest.find("__", 1); at != std::string_view::npos && at + 2 < rest.size();
       at = rest.find("__", at + 1)) {
    splits.push_back(at);
  }
  if (splits.size() > 1) {
    std::erase_if(splits, [&](std::size_t at) {
      return std::ranges::find(servers, rest.substr(0, at)) == servers.end();
    });
  }
  if (splits.size() != 1) return std::nullopt;
  return ClaudeMcpTool{std::string(rest.substr(0, splits.front())), std::string(rest.substr(splits.front() + 2))};
}

// "my server.1" becomes "my_server_1". Different configured names can end up equal, as "a b" and
// "a.b" do. The replacement works byte by byte, so the length in bytes stays the same.
std::string claudeMcpServerName(std::string_view configured) {
  std::string out(configured);
  for (char& c : out) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) c = '_';
  }
  return out;
}

protocol::shown::Detail claudePermissionDetail(const std::optional<std::string>& toolName, RequestReader& request,
                                               std::string_view inputKey, const std::vector<std::string>& mcpServers) {
  return permissionDetail(toolName, request, inputKey, mcpServers);
}

// Nothing means the question may be put to the person; a text is the reason it is declined. The
// request must already have been read into `detail`, and the reader's own reason comes before the
// length limit.
std::optional<std::string> claudeUnshownReason(const std::optional<std::string>& toolName, const RequestReader& request,
                                               const protocol::shown::Detail& detail) {
  // What Claude Code would run cannot be shown: whatever the detail says, it is not asked.
  if (auto why = request.declineReason("Claude Code")) return protocol::shown::declinedNote(*why);
  if (detail.decidingFits(claudeDetailLimit)) return std::nullopt;
  // The tool's name is the agent's text: shown by the same rule as the question would have been.
  return "Mobrel 拒绝了这次工具调用：" + protocol::shown::summary(toolName.value_or("工具")) + " 要看全才能批准的输入共 " +
         std::to_string(detail.decidingLength()) + " 字，手机上最多能完整显示 " + std::to_string(claudeDetailLimit) +
         " 字，没法让你看全再批准";
}

// The input key falls back in the same way as in decode(), so the summary and the detail describe
// the same member.
ClaudePermissionReading claudeReadHookPermission(std::string_view body, const std::optional<std::string>& toolName) {
  try {
    auto request = RequestReader::parse(body);
    const std::string_view inputKey = request.value().find("tool_input") != nullptr ? "tool_input" : "toolInput";
    passAllBut(request, {inputKey});
    return readPermission(request, inputKey, toolName);
  } catch (const protocol::DecodingError&) {
    return unreadable();
  }
}

// A control line nests the request one level deeper than a hook body, so the passing is done
// twice: around "request" in the message, then around "input" in the request.
ClaudePermissionReading claudeReadControlPermission(std::string_view line, const std::optional<std::string>& toolName) {
  try {
    auto message = RequestReader::parse(line);
    passAllBut(message, {"request"});
    auto request = message.object("request");
    if (!request) return readPermission(message, "request", toolName);  // no request object: nothing to show
    passAllBut(*request, {"input"});
    return readPermission(*request, "input", toolName);
  } catch (const protocol::DecodingError&) {
    return unreadable();
  }
}

namespace ClaudeHookOutput {

// An allow without updated input leaves that member out altogether, while a deny always carries
// its message.
std::string permissionDecision(const ClaudePermissionDecision& decision) {
  JSONValue body;
  if (decision.isAllow()) {
    body = JSONValue::object({{"behavior", "allow"}});
    if (decision.updatedInput) {
      // New input that is not an object is sent as an empty one.
      JSONValue input = JSONValue::object();
      try {
        JSONValue parsed = JSONValue::parse(*decision.updatedInput);
        if (parsed.objectValue() != nullptr) input = std::move(parsed);
      } catch (const std::exception&) {
      }
      body.set("updatedInput", std::move(input));
    }
  } else {
    body = JSONValue::object({{"behavior", "deny"}, {"message", decision.message}});
  }
  return JSONValue::object({{"hookSpecificOutput",
                             JSONValue::object({{"hookEventName", "PermissionRequest"}, {"decision", std::move(body)}})}})
      .jsonText();
}

// The message is used only for a deny.
std::string permission(bool allow, const std::string& message) {
  return permissionDecision(allow ? ClaudePermissionDecision::allow() : ClaudePermissionDecision::deny(message));
}

// Answers travel as an allow whose updated input contains them, since a decision has no other
// place for them.
std::string answered(const ClaudeAskedQuestions& asked, const std::map<std::string, std::string>& answers) {
  return permissionDecision(ClaudePermissionDecision::allow(asked.updatedInput(answers)));
}

}  // namespace ClaudeHookOutput

// Words a decision as a text to send to the agent. A deny gives nothing, answered questions give
// the chosen labels, and a plain approval gives a sentence with the summary and the start of the
// detail.
std::optional<std::string> ClaudeLateRequest::answerText(protocol::CommandApprove::Decision decision,
                                                         const std::optional<kit::ApprovalAnswers>& selections) const {
  if (decision == protocol::CommandApprove::Decision::deny) return std::nullopt;
  if (request.questions && !request.questions->empty()) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& question : *request.questions) {
      // Without selections no pair is collected, so the check after the loop throws instead of
      // sending an empty answer.
      if (!selections) break;
      auto found = selections->find(question.id);
      if (found == selections->end()) continue;
      std::string joined = joinLabels(found->second);
      if (joined.empty()) continue;
      pairs.emplace_back(unicode::trimmed(question.question), std::move(joined));
    }
    if (pairs.empty()) throw kit::ConnectorError("没有收到选项，请先选好再提交");
    // With one question the answer stands alone; the question is repeated only when several
    // answers must be told apart.
    if (request.questions->size() == 1) return pairs.front().second;
    std::string text;
    for (const auto& [question, answer] : pairs) {
      if (!text.empty()) text += "\n";
      std::string separator = "：";
      // Avoids doubled punctuation: "哪个？" is followed directly by the answer, "Which?" by a space,
      // and "Name" by "：".
      if (question.ends_with("？") || question.ends_with("：")) {
        separator.clear();
      } else if (question.ends_with("?") || question.ends_with(":")) {
        separator = " ";
      }
      text += question + separator + answer;
    }
    return text;
  }
  std::vector<std::string> pieces;
  for (const std::string& piece : splitLines(request.detail.value_or(""))) {
    std::string trimmed = unicode::trimmed(piece);
    if (!trimmed.empty()) pieces.push_back(std::move(trimmed));
  }
  if (pieces.empty()) return "已批准：" + request.summary + "，请继续。";
  std::string first = unicode::prefixCharacters(pieces.front(), 200);
  // The ellipsis marks left-out text, whether further lines or a first line cut at 200 characters.
  // Both sizes are in bytes, and a shorter prefix means that something was cut. The detail
  // "ls\npwd" is therefore shown as "ls…".
  if (pieces.size() > 1 || first.size() < pieces.front().size()) first += "…";
  return "已批准：" + request.summary + " · " + first + "，请继续。";
}

}  // namespace mobrel::connectors::claude
