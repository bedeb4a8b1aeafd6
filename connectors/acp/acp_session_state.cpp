/*
 * Folds the events of one ACP session into its task record and transcript. recordPrompt opens a
 * turn, apply takes in the agent's updates, setPending and clearPending bracket a permission
 * request, and finishTurn settles the status and last message. The tool calls that apply gathers
 * complete a later request that names only their id, so updates must be applied in the order they
 * arrive. unshownReason has to be asked first, since setPending stores a request without testing
 * whether it can be shown. Times come in from the caller; no clock is read here.
 */
#include "connectors/acp/acp_session_state.hpp"

#include "MobrelConnectorKit/agents/image_source.hpp"
#include "MobrelConnectorKit/store/session_observer.hpp"
#include "MobrelProtocol/shown_text.hpp"
#include "MobrelProtocol/unicode_text.hpp"

#include <tuple>

namespace mobrel::connectors::acp {

using protocol::CommandApprove;
using protocol::Message;
using protocol::TaskStatus;
namespace Formatting = kit::SessionFormatting;

std::string AcpTaskIdentity::taskId(const std::string& sessionId) const {
  if (builtin_) return std::string(protocol::toRawValue(*builtin_)) + ":" + sessionId;
  return protocol::AcpTaskID::make(connectorId_, sessionId);
}

// Inverse of taskId; an id of another connector gives nullopt. In the built-in form an empty
// session id is refused too, and only the prefix is cut off, so the session id may itself contain
// colons.
std::optional<std::string> AcpTaskIdentity::sessionID(const std::string& taskId) const {
  if (builtin_) {
    const std::string prefix = std::string(protocol::toRawValue(*builtin_)) + ":";
    if (taskId.size() <= prefix.size() || !taskId.starts_with(prefix)) return std::nullopt;
    return taskId.substr(prefix.size());
  }
  auto parts = protocol::AcpTaskID::parse(taskId);
  if (!parts || parts->connectorId != connectorId_) return std::nullopt;
  return parts->sessionId;
}

// The index entry goes before the item, whose id is its key. dropped_ grows by one for each item
// removed, which keeps the stored positions of the surviving tools right without touching them.
void AcpTranscript::cap() {
  while (items.size() > maxItems) {
    if (items.front().role == Message::Role::tool) toolPositions_.erase(items.front().id);
    items.pop_front();
    ++dropped_;
  }
}

void AcpTranscript::pushBack(Item item) {
  // Taken before the push, while size() is still the new item's index. With dropped_ 3 and 500
  // items the position is 503; cap then raises dropped_ to 4, and 503 - 4 = 499 is the last slot.
  if (item.role == Message::Role::tool) toolPositions_[item.id] = dropped_ + items.size();
  items.push_back(std::move(item));
  cap();
}

// Joins streamed pieces of one role and numbers new items as turn-segment. The first prompt is
// 1-1, its reply 1-2, and reply text after a tool item 1-3, since tools take no number. An empty
// piece returns before pendingNewTurn is cleared, so the flag waits for the next piece with
// content.
void AcpTranscript::append(Message::Role role, const std::string& text, const std::vector<AcpImage>& images,
                           const std::string& stamp) {
  if (text.empty() && images.empty()) return;
  // Without the flag test, a prompt sent after an unanswered one would be glued onto it. A joined
  // item keeps the time of its first piece.
  if (!items.empty() && role != Message::Role::tool && items.back().role == role && !pendingNewTurn) {
    items.back().text += text;
    items.back().images.insert(items.back().images.end(), images.begin(), images.end());
    return;
  }
  if (role == Message::Role::agent && !pendingNewTurn) {
    ++segment;
  } else {
    ++turn;
    segment = 1;
  }
  pendingNewTurn = false;
  pushBack(Item{std::to_string(turn) + "-" + std::to_string(segment), role, text, images, stamp});
}

void AcpTranscript::upsertTool(const AcpToolCall& call, const std::string& stamp) {
  const std::string id = "tool-" + call.toolCallId;
  const std::string text = call.title ? *call.title : call.kind ? *call.kind : std::string("tool");
  if (auto found = toolPositions_.find(id); found != toolPositions_.end()) {
    // A known call keeps its place and time; only its label changes. Once cap has dropped the
    // item, a later update adds it again at the end.
    items[found->second - dropped_].text = text;
    return;
  }
  pushBack(Item{id, Message::Role::tool, text, {}, stamp});
}

std::vector<kit::TranscriptEntry> AcpTranscript::entries() const {
  std::vector<kit::TranscriptEntry> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    kit::TranscriptEntry entry;
    entry.message.id = item.id;
    entry.message.role = item.role;
    entry.message.createdAt = item.createdAt;
    // Message text is trimmed here and not in append, where the edge spaces of a piece still
    // count: "Hello " and "world" must join as "Hello world".
    entry.message.text = item.role == Message::Role::tool ? kit::TranscriptWindow::clip(item.text, 200)
                                                          : protocol::unicode::trimmed(item.text);
    for (const auto& image : item.images) {
      if (auto source = kit::ImageSource::fromBase64(image.base64, image.mimeType)) entry.images.push_back(std::move(*source));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

AcpSessionState AcpSessionState::init(protocol::TaskRecord record) {
  AcpSessionState state;
  // A title equal to the project name counts as a placeholder that the first prompt with text may
  // replace. The test must come before the record is moved from.
  state.titleLocked = !record.title.empty() && record.title != record.projectName;
  state.record = std::move(record);
  return state;
}

void AcpSessionState::recordPrompt(const std::string& text, const std::vector<AcpImage>& images, const std::string& now) {
  transcript.pendingNewTurn = true;
  transcript.append(Message::Role::user, text, images, now);
  const std::string joined = lineJoined(text);
  if (!titleLocked && !joined.empty()) {
    record.title = Formatting::clipped(joined, Formatting::titleLimit);
    titleLocked = true;
  }
  running = true;
  turnText.clear();
  pending.reset();
  promptRecordedThisTurn = !text.empty() || !images.empty();
  record.pendingRequest.reset();
  record.status = TaskStatus::running;
  record.updatedAt = now;
}

void AcpSessionState::apply(AcpSessionUpdate update, const std::string& now) {
  using Kind = AcpSessionUpdate::Kind;
  switch (update.kind) {
    case Kind::userMessage:
      // recordPrompt has already put this turn's prompt in the transcript, so user text the agent
      // reports meanwhile would show it twice. Outside a running turn, as when history is
      // replayed, user messages are taken.
      if (running && promptRecordedThisTurn) return;
      transcript.append(Message::Role::user, update.content.text, update.content.images, now);
      return;
    case Kind::agentMessage:
      transcript.append(Message::Role::agent, update.content.text, update.content.images, now);
      // Text arriving outside a turn reaches the transcript only, because turnText becomes the
      // last message in finishTurn.
      if (running) turnText += update.content.text;
      return;
    case Kind::toolCall: {
      transcript.upsertTool(*update.toolCall, now);
      std::string id = update.toolCall->toolCallId;
      tools.insert_or_assign(std::move(id), std::move(*update.toolCall));
      return;
    }
    case Kind::toolCallUpdate: {
      auto found = tools.find(update.toolCall->toolCallId);
      if (found == tools.end()) {
        std::string id = update.toolCall->toolCallId;
        found = tools.emplace(std::move(id), std::move(*update.toolCall)).first;
      } else {
        found->second = found->second.merged(*update.toolCall);
      }
      transcript.upsertTool(found->second, now);
      return;
    }
    case Kind::sessionInfo: {
      const std::string joined = lineJoined(update.title.value_or(""));
      if (!joined.empty()) {
        // Unlike a prompt, the agent's own title replaces even a locked one, and then locks it
        // against later prompts.
        record.title = Formatting::clipped(joined, Formatting::titleLimit);
        titleLocked = true;
      }
      return;
    }
    case Kind::thought:
    case Kind::other:
      return;
  }
}

namespace {

// What the phone is shown of a request: the kind, every path and the whole input decide what
// the allow lets run and show whole, and so does a deny that the agent will remember; the
// content (a justification, a description the model wrote, a diff's new text) is the bulk a
// cut may shorten, every line of it labelled, so none of it reads as one of these lines.
protocol::shown::Detail shownDetail(const AcpToolCall& call, const AcpPermissionRequest& request) {
  protocol::shown::Detail detail;
  if (call.kind) detail.line("类型：" + *call.kind);
  if (call.name) detail.line("工具：" + *call.name);
  for (const auto& path : call.paths) detail.line("路径：" + path);
  if (call.rawInput) detail.block("输入：" + *call.rawInput);
  // A plain allow or deny that can only pick an option the agent remembers does more than this
  // request: each says so in a line of its own.
  constexpr std::tuple<CommandApprove::Decision, std::string_view, std::string_view> plain[] = {
      {CommandApprove::Decision::allow, "允许：", "allow_once"}, {CommandApprove::Decision::deny, "拒绝：", "reject_once"}};
  // A pick of the "once" kind adds no line; another kind adds one with the option's name and
  // effect. The effect is read unchecked, so the kind must have one; unshownReason gets here only
  // after undescribedOption has returned nothing.
  for (const auto& [decision, label, onceKind] : plain) {
    const auto picked = request.defaultOption(decision);
    for (const auto& option : request.options) {
      if (picked && option.optionId == *picked && option.kind != onceKind) {
        detail.line(std::string(label) + option.name + "（" + *AcpPermissionRequest::optionEffect(option.kind) + "）");
      }
    }
  }
  if (call.contentText) {
    std::string labelled;
    std::size_t start = 0;
    while (true) {
      const auto end = call.contentText->find('\n', start);
      // start is 0 on the first pass only, so this puts back the newline between two lines; a
      // trailing newline yields a last line holding just the label.
      if (start > 0) labelled += '\n';
      labelled += "说明：";
      labelled.append(*call.contentText, start, end == std::string::npos ? std::string::npos : end - start);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    detail.bulk(labelled);
  }
  return detail;
}

AcpToolCall storedCall(const std::map<std::string, AcpToolCall>& tools, const AcpToolCall& asked) {
  auto stored = tools.find(asked.toolCallId);
  return stored == tools.end() ? asked : stored->second.merged(asked);
}

}  // namespace

void AcpSessionState::setPending(const AcpPermissionRequest& request, const std::string& now) {
  const AcpToolCall call = storedCall(tools, request.toolCall);
  // A second request may replace an open one, when the status is already waitingApproval. Saving
  // that would make clearPending restore it outside a turn, with nothing left to approve.
  if (!pending) statusBeforePending = record.status;
  pending = request;
  record.status = TaskStatus::waitingApproval;
  auto pendingRequest = protocol::shown::pendingRequest(
      call.toolCallId, call.requestKind(), call.title ? *call.title : call.kind ? *call.kind : std::string("工具调用"),
      shownDetail(call, request).text(Formatting::textLimit));
  pendingRequest.questions = request.scopeQuestions();
  record.pendingRequest = std::move(pendingRequest);
  record.updatedAt = now;
}

std::optional<std::string> AcpSessionState::unshownReason(const AcpPermissionRequest& request) const {
  if (request.unreadable) return protocol::shown::declinedNote(*request.unreadable);
  // The input an earlier update reported is what the detail shows when the request has none.
  if (const auto call = storedCall(tools, request.toolCall); call.rawInputUnreadable) {
    return protocol::shown::declinedNote(*call.rawInputUnreadable);
  }
  if (auto option = request.undescribedOption()) {
    return "Mobrel 拒绝了这次请求：agent 给的选项「" + AcpPermissionRequest::optionLabel(*option) + "」（类型 " +
           protocol::shown::summary(option->kind) + "）说不清选了会怎样，没法让你看清再批准";
  }
  // Built from the same completed call and measured against the same limit as in setPending, so
  // what is judged here is what the phone would be shown.
  const auto detail = shownDetail(storedCall(tools, request.toolCall), request);
  if (detail.decidingFits(Formatting::textLimit)) return std::nullopt;
  return protocol::shown::declinedNote("工具调用的类型、路径和输入", detail, Formatting::textLimit);
}

void AcpSessionState::clearPending(const std::string& now) {
  if (!pending) return;
  pending.reset();
  record.pendingRequest.reset();
  // Within a turn the agent goes on working. Outside one the earlier status returns, so a
  // completed task that asked something is completed again.
  record.status = running ? TaskStatus::running : statusBeforePending;
  record.updatedAt = now;
}

// errorText outranks the stop reason, and a missing reason counts as endTurn. The agent's own text
// outranks both as last message: maxTokens after "abc" gives status failed with "abc". A completed
// or cancelled turn without text keeps the previous last message. tools is not emptied, so later
// updates can still build on calls of this turn.
void AcpSessionState::finishTurn(std::optional<AcpStopReason> reason, const std::optional<std::string>& errorText,
                                 const std::string& now) {
  promptRecordedThisTurn = false;
  running = false;
  pending.reset();
  record.pendingRequest.reset();
  const std::string text = protocol::unicode::trimmed(turnText);
  if (errorText) {
    record.status = TaskStatus::failed;
    record.lastMessage = Formatting::clipped(text.empty() ? *errorText : text, Formatting::messageLimit);
  } else {
    std::optional<std::string> reasonText;
    switch (reason.value_or(AcpStopReason::endTurn)) {
      case AcpStopReason::endTurn: record.status = TaskStatus::completed; break;
      case AcpStopReason::maxTokens:
        record.status = TaskStatus::failed;
        reasonText = "回复达到了 token 上限";
        break;
      case AcpStopReason::maxTurnRequests:
        record.status = TaskStatus::failed;
        reasonText = "这一轮的模型请求次数超过了上限";
        break;
      case AcpStopReason::refusal:
        record.status = TaskStatus::failed;
        reasonText = "agent 拒绝继续这次请求";
        break;
      case AcpStopReason::cancelled: record.status = TaskStatus::interrupted; break;
    }
    if (!text.empty()) {
      record.lastMessage = Formatting::clipped(text, Formatting::messageLimit);
    } else if (reasonText) {
      record.lastMessage = reasonText;
    }
  }
  turnText.clear();
  record.updatedAt = now;
}

}  // namespace mobrel::connectors::acp
