// What the DeepSeek Harness connector knows of one session, and the rules that turn it into
// the phone's task record: the live state folded from the session's own records, the
// list-level facts (web host list or local scan), a pending approval or question as the
// phone's PendingRequest, and the phone's answers back into the web host's form.
//
// Pure value computations: no input or output, no clock reads (the caller passes now).
#pragma once

#include "connectors/deepseek-harness/dsh_records.hpp"
#include "connectors/deepseek-harness/dsh_web_client.hpp"
#include "MobrelProtocol/task_record.hpp"

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mobrel::connectors::dsh {

struct DshToolCall {
  std::string name;
  std::optional<std::string> arguments;  // the JSON text the record carried
  // The record carried arguments of another kind than text (an object, a number): what the
  // host runs cannot be read from them exactly, so an approval of the call is declined.
  bool argumentsNotText = false;

  static bool isShellTool(const std::optional<std::string>& name);
  bool operator==(const DshToolCall&) const = default;
};

struct DshLiveState {
  static constexpr std::size_t maxToolCalls = 64;

  bool running = false;
  std::optional<std::string> lastMessage;
  std::optional<DshTurnEndReason> turnEnd;
  std::optional<std::string> title;
  std::optional<DshTime> updatedAt;
  std::map<std::string, DshToolCall> tools;
  std::map<std::string, std::string> approvals;  // approval id -> the call id it guards
  bool repliedThisTurn = false;
  std::vector<std::string> toolOrder;

  static DshLiveState empty() { return {}; }
  // Folds one record in; gives the call id of an approval the record closed.
  std::optional<std::string> apply(const DshSessionEvent& record);
  bool operator==(const DshLiveState&) const = default;
};

struct DshSessionFacts {
  std::string sessionId;
  std::string cwd;
  std::optional<std::string> title;
  std::optional<DshTime> createdAt;
  DshTime updatedAt = 0;
  bool webRunning = false;
  bool openTurnRecent = false;

  static std::optional<DshSessionFacts> fromWebSummary(const DshWebSessionSummary& summary);
  static protocol::TaskRecord makeTaskRecord(const DshSessionFacts& facts, const std::optional<DshLiveState>& live,
                                             const std::optional<DshWaterfall>& waterfall,
                                             const std::optional<protocol::TaskRecord>& stored, bool controllable,
                                             std::chrono::system_clock::time_point now);
  static std::vector<protocol::TaskRecord> makeTaskList(const std::vector<DshSessionFacts>& facts,
                                                        const std::vector<protocol::TaskRecord>& stored,
                                                        const std::map<std::string, DshLiveState>& live,
                                                        bool controllable, std::chrono::system_clock::time_point now);
  static bool isPlaceholderTitle(const protocol::TaskRecord& stored);
  bool operator==(const DshSessionFacts&) const = default;
};

namespace DshPending {

// What the phone is asked: nothing for an approval whose call the live state does not hold yet
// (its arguments are not known), nor for questions that are all blank.
std::optional<std::pair<protocol::TaskStatus, protocol::PendingRequest>> pendingRequest(
    const DshWaterfall& waterfall, const std::optional<DshLiveState>& live);
// Why an approval cannot be asked on the phone (what decides it does not show whole), or
// questions whose frame could not be read: the note for the task when it is declined instead;
// nothing for one that can be asked, one whose call is still to come, or readable questions.
std::optional<std::string> unshownReason(const DshWaterfall& waterfall, const std::optional<DshLiveState>& live);
// The answers that decline a question event: one empty answer for each of its questions, as
// the host takes a declined question; nothing for an approval (declined "rejected").
std::optional<std::vector<DshQuestionAnswer>> declinedAnswers(const DshWaterfall& waterfall);
std::optional<protocol::PendingQuestion> pendingQuestion(const DshQuestion& question);
std::optional<std::vector<protocol::PendingQuestion>> pendingQuestions(const std::vector<DshQuestion>& questions);
std::string questionText(const protocol::PendingQuestion& question);
std::string questionsText(const std::vector<protocol::PendingQuestion>& questions);
// The phone's texts for the question (by its id) as the web host's answer.
DshQuestionAnswer answer(const DshQuestion& question, const std::map<std::string, std::vector<std::string>>& answers);
// Split at line breaks, empty pieces dropped, joined by one space, spaces and tabs trimmed.
std::string oneLine(std::string_view text);

}  // namespace DshPending

// The wire's ISO 8601 text of a time, whole seconds, and back (nullopt for other texts).
std::string dshTimestamp(DshTime time);
std::optional<DshTime> parseDshTimestamp(std::string_view text);

}  // namespace mobrel::connectors::dsh
