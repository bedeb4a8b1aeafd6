/*
 * Builds the child's command line, makes its launcher and turns the child's JSON lines into a
 * session id and one final result. Bytes go through feed() to handleLine(), which records state
 * under the mutex. The run ends at "agent_settled" or at the process exit, whichever reaches
 * finish() first. Callbacks are invoked with the mutex released, so they may call back into the
 * reader.
 */
#include "connectors/pi-hermes/pi_process.hpp"

#include "connectors/pi-hermes/pi_session_file.hpp"

#include <boost/json.hpp>

#include <csignal>

namespace mobrel::connectors::pi {

namespace json = boost::json;

// A follow-up with tools gives: --mode json --session <reference> --append-system-prompt
// <instructions> <prompt>. The prompt stays last, after the options and their values.
std::vector<std::string> piArguments(std::string_view prompt, const std::optional<std::string>& sessionReference,
                                     const std::optional<kit::AgentToolsInjection>& injection) {
  std::vector<std::string> arguments{"--mode", "json"};
  if (sessionReference) {
    arguments.emplace_back("--session");
    arguments.push_back(*sessionReference);
  }
  if (injection) {
    arguments.emplace_back("--append-system-prompt");
    arguments.push_back(injection->configuration.cliInstructions());
  }
  arguments.push_back(pihermes::promptArgument(prompt));
  return arguments;
}

std::shared_ptr<PiProcessLauncher> makePiSubprocessLauncher(const kit::Executor& executor,
                                                            std::shared_ptr<kit::Clock> clock) {
  return std::make_shared<pihermes::TurnSubprocessLauncher>(pihermes::TurnSubprocessLauncher::Options{
      .executor = executor, .clock = std::move(clock), .interruptSignal = SIGTERM});
}

// Set these before the first feed(): an id or result that has already arrived is not replayed to a
// callback set later.
void PiJSONStreamReader::setCallbacks(SessionIDCallback onSessionID, FinishedCallback onFinished) {
  std::lock_guard lock(mutex_);
  sessionIDCallback_ = std::move(onSessionID);
  finishedCallback_ = std::move(onFinished);
}

void PiJSONStreamReader::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex_);
    lines = lines_.feed(bytes);
  }
  // The lock is released first because handleLine() takes it again.
  for (const auto& line : lines) handleLine(line);
}

void PiJSONStreamReader::handleLine(std::string_view line) {
  boost::system::error_code error;
  json::value value = json::parse(line, error);
  // A line that is not a JSON object is skipped, so stray output does not end the run.
  if (error || !value.is_object()) return;
  const auto& object = value.get_object();
  const auto typeIt = object.find("type");
  if (typeIt == object.end() || !typeIt->value().is_string()) return;
  const std::string_view type = typeIt->value().get_string();
  if (type == "session") {
    const auto idIt = object.find("id");
    if (idIt == object.end() || !idIt->value().is_string() || idIt->value().get_string().empty()) return;
    SessionIDCallback callback;
    std::string id(idIt->value().get_string());
    {
      std::lock_guard lock(mutex_);
      // The first session id wins; later "session" lines neither change it nor call back again.
      if (sessionID_) return;
      sessionID_ = id;
      callback = sessionIDCallback_;
    }
    if (callback) callback(id);
  } else if (type == "message_end") {
    const auto messageIt = object.find("message");
    if (messageIt == object.end() || !messageIt->value().is_object()) return;
    const auto& messageObject = messageIt->value().get_object();
    auto message = PiMessage::decode(messageObject);
    if (!message || message->role != PiMessage::Role::assistant) return;
    std::optional<std::string> errorMessage;
    if (auto found = messageObject.find("errorMessage"); found != messageObject.end() && found->value().is_string()) {
      errorMessage = std::string(found->value().get_string());
    }
    std::lock_guard lock(mutex_);
    // The stop reason follows the latest assistant message, while text and error are replaced only
    // by non-empty values. A last message holding nothing but tool calls therefore keeps the
    // earlier text.
    lastStopReason_ = message->stopReason;
    if (!pihermes::isBlank(message->text)) lastText_ = message->text;
    if (errorMessage && !errorMessage->empty()) errorMessage_ = errorMessage;
  } else if (type == "agent_settled") {
    finish(std::nullopt);
  }
}

void PiJSONStreamReader::finish(std::optional<std::int32_t> exitStatus) {
  if (exitStatus) {
    std::string rest;
    {
      std::lock_guard lock(mutex_);
      rest = lines_.takeRemainder();
    }
    // At exit, the last line may lack its newline. If it is "agent_settled", the nested finish()
    // reports the result and this call returns at the finished_ check below.
    if (!rest.empty()) handleLine(rest);
  }
  Result result;
  FinishedCallback callback;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    result.sessionID = sessionID_;
    result.lastText = lastText_;
    // Without an exit status only the stop reason decides. Status 0 with stop reason "error" still
    // counts as failed, and an exit status of 1 that comes after "agent_settled" changes nothing.
    result.failed = (exitStatus && *exitStatus != 0) || lastStopReason_ == std::optional<std::string>("error");
    result.aborted = lastStopReason_ == std::optional<std::string>("aborted");
    result.errorMessage = errorMessage_;
    result_ = result;
    // Both callbacks are dropped here, which also releases whatever they captured.
    callback = std::move(finishedCallback_);
    finishedCallback_ = nullptr;
    sessionIDCallback_ = nullptr;
  }
  if (callback) callback(result);
}

}  // namespace mobrel::connectors::pi

namespace mobrel::connectors::pi {

// Empty until finish() has run; afterwards it keeps the result for a caller that set its callbacks
// too late.
std::optional<PiJSONStreamReader::Result> PiJSONStreamReader::finishedResult() {
  std::lock_guard lock(mutex_);
  return result_;
}

}  // namespace mobrel::connectors::pi
