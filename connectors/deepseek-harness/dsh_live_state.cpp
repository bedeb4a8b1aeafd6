/*
 * Folds a session's records into a DshLiveState, and turns that state, the facts about the session
 * and a waiting DshWaterfall into what the phone shows: approvals, questions and task records.
 * apply takes one record at a time and keeps the tool calls that an approval is later matched to
 * by call id. unshownReason and pendingRequest build the same ShownApproval, one to judge whether
 * the phone can show it, the other to send it; a reply goes back through answer or
 * declinedAnswers. makeTaskRecord merges facts, live state, pending request and stored record into
 * one task, and makeTaskList does this for a list. Nothing here is shared between calls except the
 * DshLiveState that apply changes.
 */
#include "connectors/deepseek-harness/dsh_live_state.hpp"

#include "MobrelConnectorKit/runtime/request_reader.hpp"
#include "MobrelConnectorKit/store/session_observer.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/shown_text.hpp"
#include "MobrelProtocol/unicode_text.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>

namespace mobrel::connectors::dsh {

using protocol::PendingRequest;
using protocol::TaskStatus;
using kit::SessionFormatting::clipped;

namespace {

// Trimmed of white space and line breaks (ASCII and the Unicode line breaks of the wire).
std::string trimmed(std::string_view text) { return std::string(protocol::unicode::trimmed(text)); }

bool isBlank(std::string_view text) { return trimmed(text).empty(); }

std::optional<std::string> dataString(const JSONValue& data, std::string_view key) {
  return DshJSON::string(data[key]);
}

// Loses std::max against a real time, so a session with no live time takes facts.updatedAt, and
// those facts count as newer than the live state when makeTaskRecord weighs an open turn.
constexpr double kDistantPast = -1e300;

}  // namespace

std::string dshTimestamp(DshTime time) {
  using namespace std::chrono;
  // NaN has to go before the clamp: std::clamp returns NaN unchanged, and converting that to the
  // clock's integer ticks is undefined. A time that is not finite becomes the epoch.
  double seconds = std::isfinite(time) ? time : 0.0;
  seconds = std::clamp(seconds, -62135596800.0, 253402300799.0);
  return protocol::ProtocolJSON::timestamp(
      system_clock::time_point(duration_cast<system_clock::duration>(duration<double>(seconds))));
}

// Gives seconds since the epoch in UTC, or nothing when the text does not fit the form to its last
// character. A zone is required, so a local time without one is refused.
std::optional<DshTime> parseDshTimestamp(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)
  const std::string s(text);
  std::tm parts{};
  const char* rest = ::strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
  // strptime also takes fields of fewer digits, such as "2024-1-2T3:4:5"; the full form up to the
  // seconds has 19 characters, so shorter texts are refused here.
  if (rest == nullptr || s.size() < 19) return std::nullopt;
  double fraction = 0;
  if (*rest == '.') {
    ++rest;
    double scale = 0.1;
    // A dot needs at least one digit after it. ".25" then adds 2 × 0.1 and 5 × 0.01, giving 0.25.
    if (!std::isdigit(static_cast<unsigned char>(*rest))) return std::nullopt;
    while (std::isdigit(static_cast<unsigned char>(*rest))) {
      fraction += (*rest - '0') * scale;
      scale /= 10;
      ++rest;
    }
  }
  int offset = 0;
  if (*rest == 'Z' || *rest == 'z') {
    ++rest;
  } else if (*rest == '+' || *rest == '-') {
    const int sign = *rest == '-' ? -1 : 1;
    int hours = 0, minutes = 0;
    // The length test makes the offset the end of the text: a sign, two digits, a colon and two
    // digits are 6 characters. It also makes the step of 6 below land exactly on the terminating
    // null.
    if (std::sscanf(rest + 1, "%2d:%2d", &hours, &minutes) != 2 || std::strlen(rest) != 6) return std::nullopt;
    offset = sign * (hours * 3600 + minutes * 60);
    rest += 6;
  } else {
    return std::nullopt;
  }
  if (*rest != '\0') return std::nullopt;
  // timegm reads the fields as UTC, so the offset is taken away to get there: 08:00:00+08:00 has
  // an offset of 28800 and becomes 00:00:00 UTC.
  return static_cast<double>(::timegm(&parts) - offset) + fraction;
}

// MARK: tool calls

bool DshToolCall::isShellTool(const std::optional<std::string>& name) {
  // Case is ignored. "bash" and "pwsh" match as prefixes, so "Bash_run" is a shell tool, while
  // "shell" and "terminal" must be the whole name. No name means no shell tool.
  if (!name) return false;
  std::string lower = *name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.starts_with("bash") || lower.starts_with("pwsh") || lower == "shell" || lower == "terminal";
}

// MARK: live state

std::optional<std::string> DshLiveState::apply(const DshSessionEvent& record) {
  // Returns a call id only when this record decides an approval that was seen being asked; for
  // other records the result is empty, though the state may have changed.
  if (!record.isAppend()) return std::nullopt;
  auto advance = [&] {
    // The time only moves forward, so a record that arrives late or carries no time cannot make
    // the session look older.
    if (record.time && (!updatedAt || *updatedAt < *record.time)) updatedAt = record.time;
  };
  const auto& data = record.data;
  if (record.type == "turn/start") {
    running = true;
    turnEnd.reset();
    repliedThisTurn = false;
    advance();
  } else if (record.type == "turn/end") {
    running = false;
    turnEnd = record.turnEndReason();
    // An error's message stands in for the reply only when the assistant has said nothing in this
    // turn; otherwise it would replace the answer the user is waiting to read. turn/start clears
    // repliedThisTurn, so each turn is judged by itself.
    if (!repliedThisTurn && turnEnd->kind == DshTurnEndReason::Kind::error && turnEnd->message &&
        !isBlank(*turnEnd->message))
      lastMessage = clipped(*turnEnd->message, kit::SessionFormatting::messageLimit);
    advance();
  } else if (record.type == "assistant/message") {
    if (const auto text = record.messageText(); text && !isBlank(*text)) {
      lastMessage = clipped(*text, kit::SessionFormatting::messageLimit);
      repliedThisTurn = true;
    }
    advance();
  } else if (record.type == "user/message") {
    // A user message adds no text to the state. It counts as activity only when its source is
    // "user"; messages from other sources leave updatedAt alone.
    if (record.sourceKind() == "user") advance();
  } else if (record.type == "session/title") {
    if (const auto text = dataString(data, "title")) {
      auto clean = trimmed(*text);
      if (!clean.empty()) title = std::move(clean);
    }
  } else if (record.type == "tool/call") {
    const auto callId = DshJSON::nonEmptyString(data["callId"]);
    if (!callId) return std::nullopt;
    // A call id recorded again replaces the stored call but keeps its place in toolOrder. Pushing
    // it twice would leave the order list longer than the map, and the trimming below would then
    // drop a call that is still listed.
    if (!tools.contains(*callId)) toolOrder.push_back(*callId);
    const auto* arguments = data["arguments"];
    tools.insert_or_assign(*callId, DshToolCall{dataString(data, "name").value_or("tool"), dataString(data, "arguments"),
                                                arguments != nullptr && !arguments->isNull() &&
                                                    arguments->stringValue() == nullptr});
    // One record adds at most one call, so dropping the single oldest is enough to hold the limit.
    // A dropped call can no longer be matched to an approval, and awaitsItsCall treats it like one
    // that has not arrived.
    if (toolOrder.size() > maxToolCalls) {
      tools.erase(toolOrder.front());
      toolOrder.erase(toolOrder.begin());
    }
  } else if (record.type == "approval/asked") {
    const auto id = dataString(data, "id");
    const auto callId = dataString(data, "callId");
    if (id && callId) approvals.insert_or_assign(*id, *callId);
  } else if (record.type == "approval/decided") {
    const auto id = dataString(data, "id");
    if (!id) return std::nullopt;
    const auto it = approvals.find(*id);
    if (it == approvals.end()) return std::nullopt;
    // The call id is copied out before the erase, which destroys the entry it lives in. Because
    // the entry goes, a second decision for the same id returns nothing.
    auto callId = it->second;
    approvals.erase(it);
    return callId;
  }
  return std::nullopt;
}

// MARK: pending requests

namespace DshPending {

// Joins the lines of a text with single spaces and drops empty lines: "a\r\n\r\nb" gives "a b".
// Spaces inside a line stay as they are; only the two ends of the result are trimmed of spaces and
// tabs.
std::string oneLine(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0, i = 0;
  // Ends the current piece at end and continues at next, past the whole line break. Empty pieces
  // are skipped, which is why a CR followed by an LF adds one space and not two.
  auto cut = [&](std::size_t end, std::size_t next) {
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = next;
    i = next;
  };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Covers LF, VT, FF and CR. The longer line breaks are compared as whole UTF-8 sequences,
    // since a single byte of them can also belong to an ordinary character.
    if (c >= 0x0A && c <= 0x0D) cut(i, i + 1);
    else if (text.substr(i).starts_with("\xC2\x85")) cut(i, i + 2);
    else if (text.substr(i).starts_with("\xE2\x80\xA8") || text.substr(i).starts_with("\xE2\x80\xA9")) cut(i, i + 3);
    else ++i;
  }
  cut(text.size(), text.size());
  std::string joined;
  for (const auto piece : pieces) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  const auto first = joined.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return joined.substr(first, joined.find_last_not_of(" \t") - first + 1);
}

// The question and its detail become one text on separate lines, and a blank one of the two is
// left out. With both blank there is nothing to ask and no question is made. Options past
// maxOptions are not passed on.
std::optional<protocol::PendingQuestion> pendingQuestion(const DshQuestion& question) {
  std::string text;
  for (const auto& part : {trimmed(question.question), trimmed(question.detail.value_or(""))}) {
    if (part.empty()) continue;
    if (!text.empty()) text += '\n';
    text += part;
  }
  if (text.empty()) return std::nullopt;
  std::optional<std::string> header;
  if (question.header && !trimmed(*question.header).empty()) header = question.header;
  std::vector<protocol::PendingOption> options;
  for (std::size_t i = 0; i < question.options.size() && i < protocol::PendingQuestion::maxOptions; ++i)
    options.push_back({question.options[i], std::nullopt});
  return protocol::PendingQuestion::make(question.id, clipped(text, kit::SessionFormatting::textLimit), header,
                                         question.multiSelect, std::move(options));
}

std::optional<std::vector<protocol::PendingQuestion>> pendingQuestions(const std::vector<DshQuestion>& questions) {
  std::vector<protocol::PendingQuestion> out;
  // The limit counts the questions as they came, before conversion: a blank one among the first
  // maxQuestions uses up a place, and a later one does not move up into it.
  for (std::size_t i = 0; i < questions.size() && i < PendingRequest::maxQuestions; ++i) {
    if (auto converted = pendingQuestion(questions[i])) out.push_back(std::move(*converted));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Plain text form of one question with its options numbered from 1: "Which?" with options A and B
// becomes three lines, "Which?", "1. A" and "2. B". The mark for several choices follows the
// question itself.
std::string questionText(const protocol::PendingQuestion& question) {
  std::string text = question.question;
  if (question.multiSelect == true) text += "（可多选）";
  for (std::size_t i = 0; i < question.options.size(); ++i)
    text += "\n" + std::to_string(i + 1) + ". " + question.options[i].label;
  return text;
}

std::string questionsText(const std::vector<protocol::PendingQuestion>& questions) {
  std::string text;
  for (const auto& question : questions) {
    if (!text.empty()) text += "\n\n";
    text += questionText(question);
  }
  // Clipped once after joining, so the limit holds for all questions together and long early ones
  // can push later ones out of this text.
  return clipped(text, kit::SessionFormatting::textLimit);
}

namespace {

// What the phone is shown of an approval: our own labelled lines (where and how a command runs,
// the tool and each of its arguments) and the command block decide and come first; the agent's
// reason is one labelled line after them, so no line of it can pass for ours. The summary, which
// the notification shows, is our own text too.
struct ShownApproval {
  PendingRequest::Kind kind;
  std::string summary;
  protocol::shown::Detail detail;
  std::vector<std::string_view> parts;  // what decides, for the note when it does not fit
  // Set when the call holds what the phone would not show: the note, and the call is declined.
  std::optional<std::string> unknown;
};

// "命令", "工作目录、命令和理由": the parts named in a note.
std::string partsText(const std::vector<std::string_view>& parts) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += i + 1 == parts.size() ? "和" : "、";
    text += parts[i];
  }
  return text;
}

// The peer this connector reads, as notes name it.
constexpr std::string_view kPeer = "DeepSeek Harness";

// The call's arguments read as the host reads them (keys by their bytes, each member once):
// nothing when they are not JSON text.
std::optional<kit::RequestReader> argumentsReader(const std::string& arguments) {
  try {
    return kit::RequestReader::parse(arguments);
  } catch (const std::exception&) {
    // Broken JSON is an expected case and must not throw past here: shownApproval then falls back
    // to shownToolCall, which shows the arguments as raw text.
    return std::nullopt;
  }
}

// Whether the arguments carry a command the phone can show (a text that is not blank): the
// call then shows as a shell command, else as any other tool's.
bool hasCommand(const kit::RequestReader& arguments) {
  // Looks at the value without reading the member through the reader, which leaves the reading to
  // shownShellCall. A command that is a number or a blank text does not count, and the call shows
  // as an ordinary tool with its arguments listed.
  const auto* command = arguments.value().find("command");
  return command != nullptr && command->stringValue() != nullptr && !isBlank(*command->stringValue());
}

// A shell call read member by member into what the phone shows. Every member of the arguments
// is either read here into a shown line or left over: an allow runs the call with all of its
// members, so one the phone does not show (or two keys the host keeps apart and we could not)
// declines the call.
ShownApproval shownShellCall(kit::RequestReader arguments) {
  const std::string command = arguments.text("command").value_or("");
  const auto cwd = arguments.text("cwd");
  std::vector<std::string> environment;
  if (auto variables = arguments.object("env")) {
    if (const auto* members = variables->value().objectValue()) {
      // Values are fetched by key, so a name that occurs twice would otherwise give the same line
      // twice.
      std::vector<std::string_view> seen;
      for (const auto& member : *members) {
        if (std::find(seen.begin(), seen.end(), member.key) != seen.end()) continue;
        seen.push_back(member.key);
        if (auto value = variables->text(member.key)) environment.push_back(member.key + "=" + *value);
      }
    }
  }
  const auto background = arguments.boolean("background");
  ShownApproval shown{PendingRequest::Kind::command, "执行命令：" + command, {}, {}, std::nullopt};
  // This has to come after the reads of command, cwd, env and background, because it reports on
  // what they left over. A member that is to be shown in future must be read above this line, or
  // calls that carry it are declined.
  if (auto why = arguments.declineReason(kPeer)) shown.unknown = protocol::shown::declinedNote(*why);
  if (cwd) {
    shown.detail.line("工作目录：" + *cwd);
    shown.parts.push_back("工作目录");
  }
  for (const auto& variable : environment) shown.detail.line("环境变量：" + variable);
  if (!environment.empty()) shown.parts.push_back("环境变量");
  // Tests whether the member is there, not its value: an explicit false gets its own line, and
  // only an absent member gets none.
  if (background) {
    shown.detail.line(*background ? "后台：是（不等命令结束）" : "后台：否");
    shown.parts.push_back("后台");
  }
  // Detail lines and parts are added in the same order, so a note names the parts as the phone
  // would list them. Several environment variables make several lines but one part.
  shown.detail.block("命令：" + command);
  shown.parts.push_back("命令");
  return shown;
}

// Any other tool: its name and every argument, each a line of its own (its line breaks
// escaped), so that no argument can pass for another. Arguments that are not a JSON object
// show as their text.
ShownApproval shownToolCall(const std::optional<std::string>& toolName, const std::optional<DshToolCall>& call) {
  ShownApproval shown{PendingRequest::Kind::permission, toolName ? "请求调用工具：" + *toolName : "请求调用工具", {}, {},
                      std::nullopt};
  if (toolName) {
    shown.detail.line("工具：" + *toolName);
    shown.parts.push_back("工具");
  }
  if (!call || !call->arguments) return shown;
  // Added before the arguments are parsed, so a note names them on both paths below: the raw text
  // and the line for each member.
  shown.parts.push_back("参数");
  auto arguments = argumentsReader(*call->arguments);
  const auto* members = arguments ? arguments->value().objectValue() : nullptr;
  if (members == nullptr) {
    // Text that does not parse, or JSON that is not an object, is shown whole: the arguments [1,2]
    // give the single line "参数：[1,2]".
    shown.detail.line("参数：" + *call->arguments);
    return shown;
  }
  std::vector<std::string_view> seen;
  for (const auto& member : *members) {
    if (std::find(seen.begin(), seen.end(), member.key) != seen.end()) continue;
    seen.push_back(member.key);
    auto value = member.value.stringValue() != nullptr ? arguments->text(member.key) : arguments->whole(member.key);
    if (value) shown.detail.line(member.key + "：" + *value);
  }
  if (auto why = arguments->declineReason(kPeer)) shown.unknown = protocol::shown::declinedNote(*why);
  return shown;
}

// Finds the call the approval names among those apply has kept, and builds what the phone shows
// from both. The approval's own tool name goes before the recorded one. Without a call, only the
// tool name and the reason can be shown.
ShownApproval shownApproval(const DshWaterfall::Approval& approval, const std::optional<DshLiveState>& live) {
  std::optional<DshToolCall> call;
  if (live && approval.callId) {
    if (const auto it = live->tools.find(*approval.callId); it != live->tools.end()) call = it->second;
  }
  const std::optional<std::string> toolName = approval.toolName ? approval.toolName
                                              : call           ? std::optional<std::string>(call->name)
                                                               : std::nullopt;
  std::optional<ShownApproval> shown;
  // The shell form needs recorded arguments, a shell tool's name and a command that can be shown.
  // A "bash" call with only {"cmd":"ls"} fails the last test and is listed as "工具：bash" and
  // "cmd：ls".
  if (call && call->arguments && DshToolCall::isShellTool(toolName)) {
    if (auto arguments = argumentsReader(*call->arguments); arguments && hasCommand(*arguments)) {
      shown = shownShellCall(std::move(*arguments));
    }
  }
  if (!shown) shown = shownToolCall(toolName, call);
  // Arguments the record carried as anything but JSON text are not the host's own words:
  // read through our value they may have lost what the host runs.
  if (call && call->argumentsNotText && !shown->unknown) {
    shown->unknown = protocol::shown::declinedNote("DeepSeek Harness 发来的工具参数不是 JSON 文字，没法让你看清批准会做什么");
  }
  if (approval.reason && !isBlank(*approval.reason)) {
    shown->detail.line("理由：" + *approval.reason);
    shown->parts.push_back("理由");
  }
  return std::move(*shown);
}

// The host can ask before the record of the call it asks about has reached the follow: until
// the call is there, its arguments (what an allow runs) are unknown, and the approval is not
// offered. The fold that brings the call republishes the task, and the approval shows then.
// One that names no call has nothing more to come and shows as it is.
bool awaitsItsCall(const DshWaterfall::Approval& approval, const std::optional<DshLiveState>& live) {
  return approval.callId && !(live && live->tools.contains(*approval.callId));
}

}  // namespace

// Gives the note for a request that the phone cannot show in full. An empty result does not mean
// that the request is on show: it is also empty while an approval still waits for its call, so ask
// again once the live state has changed.
std::optional<std::string> unshownReason(const DshWaterfall& waterfall, const std::optional<DshLiveState>& live) {
  if (const auto* questions = std::get_if<DshWaterfall::Questions>(&waterfall.request)) return questions->unshown;
  const auto* approval = std::get_if<DshWaterfall::Approval>(&waterfall.request);
  // Tested before awaitsItsCall: an approval that already carries its own note is reported at
  // once, whether or not its call has arrived.
  if (approval && approval->unshown) return approval->unshown;
  if (!approval || awaitsItsCall(*approval, live)) return std::nullopt;
  const auto shown = shownApproval(*approval, live);
  if (shown.unknown) return shown.unknown;
  const auto limit = kit::SessionFormatting::textLimit;
  // Measured against the same limit that pendingRequest passes to detail.text. If the two
  // differed, an approval could pass here and still be cut when it is sent.
  if (shown.detail.decidingFits(limit)) return std::nullopt;
  return protocol::shown::declinedNote(partsText(shown.parts), shown.detail, limit);
}

std::optional<std::pair<TaskStatus, PendingRequest>> pendingRequest(const DshWaterfall& waterfall,
                                                                    const std::optional<DshLiveState>& live) {
  if (const auto* approval = std::get_if<DshWaterfall::Approval>(&waterfall.request)) {
    if (awaitsItsCall(*approval, live)) return std::nullopt;
    const auto shown = shownApproval(*approval, live);
    return std::pair{TaskStatus::waitingApproval,
                     protocol::shown::pendingRequest(waterfall.eventId, shown.kind, shown.summary,
                                                     shown.detail.text(kit::SessionFormatting::textLimit))};
  }
  if (const auto* questions = std::get_if<DshWaterfall::Questions>(&waterfall.request)) {
    if (questions->unshown) return std::nullopt;
    auto converted = pendingQuestions(questions->questions);
    // Empty when each of the questions looked at is blank; the task then shows no pending request.
    if (!converted) return std::nullopt;
    const auto& first = converted->front();
    auto summary = oneLine(first.header ? *first.header : first.question);
    if (summary.empty()) summary = "DeepSeek Harness 在等你回答";
    PendingRequest request = protocol::shown::pendingRequest(waterfall.eventId, PendingRequest::Kind::input, summary,
                                                             std::nullopt);
    // The converted questions are moved only after questionsText has read them, and first, which
    // refers into them, is not used after the move.
    request.question = questionsText(*converted);
    request.questions = std::move(converted);
    return std::pair{TaskStatus::waitingInput, std::move(request)};
  }
  return std::nullopt;
}

// Answers each question with no choice and no text, in the order asked. It walks the full list
// without the maxQuestions limit, so questions the phone was not shown are answered too. An
// approval gives nothing.
std::optional<std::vector<DshQuestionAnswer>> declinedAnswers(const DshWaterfall& waterfall) {
  const auto* questions = std::get_if<DshWaterfall::Questions>(&waterfall.request);
  if (questions == nullptr) return std::nullopt;
  std::vector<DshQuestionAnswer> out;
  for (const auto& question : questions->questions) out.push_back({question.id, {}, std::nullopt});
  return out;
}

// Sorts the user's texts into choices, which equal an option, and custom text, which is the rest
// joined by ", ". With options A and B, the texts "B", "x" and "y" give the choice B and "x, y"
// when several choices are allowed. For a single choice, custom text wins and the result is "x, y"
// alone. No answer for this id gives an empty one.
DshQuestionAnswer answer(const DshQuestion& question, const std::map<std::string, std::vector<std::string>>& answers) {
  std::vector<std::string> selected, custom;
  if (const auto it = answers.find(question.id); it != answers.end()) {
    for (const auto& text : it->second) {
      auto clean = trimmed(text);
      if (clean.empty()) continue;
      if (std::find(question.options.begin(), question.options.end(), clean) != question.options.end())
        selected.push_back(std::move(clean));
      else
        custom.push_back(std::move(clean));
    }
  }
  std::optional<std::string> customText;
  for (const auto& piece : custom) customText = customText ? *customText + ", " + piece : piece;
  if (question.multiSelect) return {question.id, std::move(selected), customText};
  if (customText) return {question.id, {}, customText};
  if (selected.empty()) return {question.id, {}, std::nullopt};
  return {question.id, {selected.front()}, std::nullopt};
}

}  // namespace DshPending

// MARK: the same as members of the records

std::optional<protocol::PendingQuestion> DshQuestion::pendingQuestion() const { return DshPending::pendingQuestion(*this); }
std::optional<std::vector<protocol::PendingQuestion>> DshQuestion::pendingQuestions(const std::vector<DshQuestion>& questions) {
  return DshPending::pendingQuestions(questions);
}
std::string DshQuestion::questionText(const protocol::PendingQuestion& question) { return DshPending::questionText(question); }
std::string DshQuestion::questionsText(const std::vector<protocol::PendingQuestion>& questions) {
  return DshPending::questionsText(questions);
}
DshQuestionAnswer DshQuestion::answer(const std::map<std::string, std::vector<std::string>>& answers) const {
  return DshPending::answer(*this, answers);
}
std::optional<std::pair<TaskStatus, PendingRequest>> DshWaterfall::pendingRequest(const std::optional<DshLiveState>& live) const {
  return DshPending::pendingRequest(*this, live);
}

// MARK: facts and task records

std::optional<DshSessionFacts> DshSessionFacts::fromWebSummary(const DshWebSessionSummary& summary) {
  // Sessions that are blank, belong to a subagent or lack a directory or a time get no facts, and
  // so no task is made from them.
  if (summary.blank || summary.origin == "subagent" || !summary.cwd || summary.cwd->empty() || !summary.updatedAt)
    return std::nullopt;
  return DshSessionFacts{summary.sessionId, *summary.cwd, summary.title, std::nullopt, *summary.updatedAt,
                         summary.running, false};
}

// Recognises the titles makeTaskRecord falls back to: the project name, or the session id when
// there is no project name. For the id "dsh:abc" the title "abc" is a placeholder. Such a title
// may be replaced by a later one, while any other stored title is kept.
bool DshSessionFacts::isPlaceholderTitle(const protocol::TaskRecord& stored) {
  if (stored.title.empty() || stored.title == stored.projectName) return true;
  constexpr std::string_view kPrefix = "dsh:";
  if (stored.id.starts_with(kPrefix) && stored.id.size() > kPrefix.size())
    return stored.title == std::string_view(stored.id).substr(kPrefix.size());
  return false;
}

protocol::TaskRecord DshSessionFacts::makeTaskRecord(const DshSessionFacts& facts, const std::optional<DshLiveState>& live,
                                                     const std::optional<DshWaterfall>& waterfall,
                                                     const std::optional<protocol::TaskRecord>& stored,
                                                     bool controllable, std::chrono::system_clock::time_point now) {
  const double liveTime = live && live->updatedAt ? *live->updatedAt : kDistantPast;
  // The later of the two sources counts, because the facts and the live state can each lag behind
  // the other.
  const double updated = std::max(facts.updatedAt, liveTime);
  const auto projectName = kit::SessionFormatting::projectName(facts.cwd);
  std::string title = live && live->title ? *live->title : facts.title.value_or("");
  title = clipped(DshPending::oneLine(title), kit::SessionFormatting::titleLimit);
  if (title.empty()) title = projectName.empty() ? facts.sessionId : projectName;
  // Without a creation time the start equals the last update, and it is never later than that
  // update.
  const double started = std::min(facts.createdAt.value_or(updated), updated);

  protocol::TaskRecord record{};
  record.id = "dsh:" + facts.sessionId;
  record.source = protocol::TaskSource::dsh;
  record.title = title;
  record.projectPath = facts.cwd;
  record.projectName = projectName;
  record.origin = protocol::TaskOrigin::desktop;
  record.controllable = controllable;
  record.lastMessage = live ? live->lastMessage : std::nullopt;
  record.updatedAt = dshTimestamp(updated);
  record.startedAt = dshTimestamp(started);

  std::optional<std::pair<TaskStatus, PendingRequest>> pending;
  if (waterfall) pending = DshPending::pendingRequest(*waterfall, live);
  const double age = std::chrono::duration<double>(now.time_since_epoch()).count() - updated;
  const bool liveRunning = live && live->running;
  // The order decides: a request waiting for the user comes before a running turn, a running turn
  // before age, and age before how the last turn ended. A turn that failed long ago therefore
  // shows as idle.
  if (pending) {
    record.status = pending->first;
    record.pendingRequest = std::move(pending->second);
  } else if (facts.webRunning || liveRunning) {
    // An open turn in the facts counts only if they are newer than the live state. With facts at
    // 100 and a live turn/end at 105, the turn is over and the session does not show as running.
    record.status = TaskStatus::running;
  } else if (facts.openTurnRecent && facts.updatedAt > liveTime) {
    record.status = TaskStatus::running;
  } else if (age > static_cast<double>(kit::SessionFormatting::idleAfter.count())) {
    record.status = TaskStatus::idle;
  } else if (live && live->turnEnd) {
    record.status = live->turnEnd->taskStatus();
  } else {
    record.status = TaskStatus::completed;
  }

  if (stored) {
    record.lastMessage = live && live->lastMessage ? live->lastMessage : stored->lastMessage;
    // With no sign of activity, a stored record at least as new as this one keeps its status,
    // request and time. The times are compared as text, which matches their order in time only
    // while both are written in the same form and zone.
    if (!record.pendingRequest && !facts.webRunning && !liveRunning && !facts.openTurnRecent &&
        !(stored->updatedAt < record.updatedAt)) {
      record.status = stored->status;
      record.pendingRequest = stored->pendingRequest;
      record.updatedAt = stored->updatedAt;
      if (stored->lastMessage) record.lastMessage = stored->lastMessage;
    }
    if (!isPlaceholderTitle(*stored)) record.title = stored->title;
    record.startedAt = std::min(stored->startedAt, record.startedAt);
    record.origin = stored->origin;
  }
  return record;
}

std::vector<protocol::TaskRecord> DshSessionFacts::makeTaskList(const std::vector<DshSessionFacts>& facts,
                                                                const std::vector<protocol::TaskRecord>& stored,
                                                                const std::map<std::string, DshLiveState>& live,
                                                                bool controllable,
                                                                std::chrono::system_clock::time_point now) {
  const double nowSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  const double window = static_cast<double>(kit::SessionFormatting::recentWindow.count());
  // Only this connector's records are indexed, so tasks from other sources never enter the list.
  // If an id is stored twice, the later one wins.
  std::map<std::string, protocol::TaskRecord> indexed;
  for (const auto& record : stored) {
    if (record.source == protocol::TaskSource::dsh) indexed.insert_or_assign(record.id, record);
  }
  std::map<std::string, protocol::TaskRecord> made;
  for (const auto& fact : facts) {
    if (fact.updatedAt < nowSeconds - window) continue;
    const auto id = "dsh:" + fact.sessionId;
    std::optional<DshLiveState> state;
    if (const auto it = live.find(fact.sessionId); it != live.end()) state = it->second;
    std::optional<protocol::TaskRecord> earlier;
    if (const auto it = indexed.find(id); it != indexed.end()) earlier = it->second;
    // No waterfall is passed, so a pending request can reach the list only from the stored record,
    // under the conditions makeTaskRecord sets for keeping it.
    made.insert_or_assign(id, makeTaskRecord(fact, state, std::nullopt, earlier, controllable, now));
  }
  std::vector<protocol::TaskRecord> out;
  // Moves the records but leaves the keys in made, which the next loop still needs to tell which
  // stored tasks are already listed.
  for (auto& [id, record] : made) out.push_back(std::move(record));
  for (auto& [id, record] : indexed) {
    if (made.contains(id)) continue;
    const auto time = parseDshTimestamp(record.updatedAt);
    // Stored tasks without a recent fact stay listed while their own time is inside the window.
    // One whose time cannot be parsed is left out, as its age is unknown.
    if (!time || *time < nowSeconds - window) continue;
    record.controllable = controllable;
    out.push_back(std::move(record));
  }
  std::sort(out.begin(), out.end(), [](const protocol::TaskRecord& a, const protocol::TaskRecord& b) {
    // Newest first. Equal times are ordered by id, so the same tasks come out in the same order on
    // each call.
    if (a.updatedAt != b.updatedAt) return a.updatedAt > b.updatedAt;
    return a.id < b.id;
  });
  return out;
}

}  // namespace mobrel::connectors::dsh
