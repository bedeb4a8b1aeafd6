/*
 * Builds the command line for one turn and reduces the process's line-by-line JSON output to a
 * session id, a last text and an outcome. Chunks enter through feed(), which splits them into
 * lines for handleLine(); that method only gathers state. finish() handles the last unterminated
 * line and then weighs the gathered state against the exit status of the process. The reader holds
 * no lock, so its callers must serialise feed() and finish().
 */
#include "connectors/pi-hermes/hermes_process.hpp"

#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <csignal>

namespace mobrel::connectors::hermes {

namespace json = boost::json;

std::vector<std::string> hermesArguments(std::string_view prompt, std::string_view directory,
                                         const std::optional<std::string>& resumeSession) {
  std::vector<std::string> arguments{"chat", "-q", pihermes::promptArgument(prompt), "--format", "stream-json",
                                     "--in", std::string(directory)};
  // The flag and its value are added together or not at all, so a new session gets an argument
  // list that ends with the directory.
  if (resumeSession) {
    arguments.emplace_back("--resume");
    arguments.push_back(*resumeSession);
  }
  return arguments;
}

std::shared_ptr<HermesProcessLauncher> makeHermesSubprocessLauncher(const kit::Executor& executor,
                                                                    std::shared_ptr<kit::Clock> clock) {
  return std::make_shared<pihermes::TurnSubprocessLauncher>(pihermes::TurnSubprocessLauncher::Options{
      .executor = executor, .clock = std::move(clock), .interruptSignal = SIGINT});
}

std::optional<std::string> HermesStreamReader::feed(std::string_view chunk) {
  // A chunk that arrives after finish() is dropped, so it can't alter an outcome that was already
  // handed out.
  if (finished_) return std::nullopt;
  std::optional<std::string> first;
  for (const auto& line : lines_.feed(chunk)) {
    auto id = handleLine(line);
    // The loop goes on after an id is found, because the same chunk may also hold text or the
    // closing result line.
    if (id && !first) first = std::move(id);
  }
  return first;
}

std::optional<std::int64_t> HermesStreamReader::exitCode(const json::value* value) {
  if (!value) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  // The parser yields uint64 only for numbers above the int64 maximum. The cast wraps those to a
  // negative number, which is still non-zero and so still marks the turn as failed.
  if (value->is_uint64()) return static_cast<std::int64_t>(value->get_uint64());
  if (value->is_double()) {
    const double number = value->get_double();
    // The bounds sit just inside the int64 range (about 9.22e18), because casting a double outside
    // it is undefined behaviour. The fraction is cut off: 2.7 gives 2.
    if (!std::isfinite(number) || number >= 9.2e18 || number <= -9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value->is_bool()) return value->get_bool() ? 1 : 0;
  if (const auto* text = value->if_string()) {
    std::string_view digits = *text;
    // from_chars takes a leading minus but no plus, so the plus is removed first: "+2" gives 2.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::int64_t out = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // The whole text must be a number in range: "12abc" stops early and gives nothing, and an
    // overflow sets the error.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // Rejects "+-3", which would otherwise pass as -3 once its plus was removed.
    if (digits.front() == '-' && text->size() > 1 && (*text)[0] == '+') return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> HermesStreamReader::errorText(const json::value* value) {
  if (!value) return std::nullopt;
  if (const auto* text = value->if_string()) {
    std::string trimmed = pihermes::trimmedText(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  }
  if (const auto* object = value->if_object()) {
    if (auto found = object->find("message"); found != object->end() && found->value().is_string()) {
      std::string trimmed = pihermes::trimmedText(found->value().get_string());
      if (!trimmed.empty()) return trimmed;
    }
    // An object counts as an error even without a usable message, so handleLine() still marks the
    // turn as failed. A blank string or a null does not.
    return std::string("hermes 报错");
  }
  return std::nullopt;
}

std::optional<std::string> HermesStreamReader::handleLine(std::string_view line) {
  boost::system::error_code error;
  json::value value = json::parse(line, error);
  if (error || !value.is_object()) return std::nullopt;
  const auto& object = value.get_object();
  auto typeIt = object.find("type");
  if (typeIt == object.end() || !typeIt->value().is_string()) return std::nullopt;
  const std::string_view type = typeIt->value().get_string();
  auto member = [&object](std::string_view key) -> const json::value* {
    auto found = object.find(key);
    return found == object.end() ? nullptr : &found->value();
  };
  if (type == "system") {
    // A system line without a subtype, or with one that isn't a string, is treated like an init
    // line and may supply the session id.
    if (const auto* subtype = member("subtype"); subtype && subtype->is_string() && subtype->get_string() != "init") {
      return std::nullopt;
    }
  } else if (type == "text") {
    if (const auto* text = member("text"); text && text->is_string()) streamedText_ += std::string(text->get_string());
    return std::nullopt;
  } else if (type == "tool_use" || type == "tool_result") {
    // Text before a tool step is discarded, so the fallback answer is what came after the last
    // one: "a", tool_use, "b" leaves "b".
    streamedText_.clear();
    return std::nullopt;
  } else if (type == "result") {
    sawResult_ = true;
    if (const auto* text = member("text"); text && text->is_string()) resultText_ = std::string(text->get_string());
    // The failure flag is only ever set, not cleared, so a later result line with code 0 doesn't
    // undo an earlier failure.
    if (auto code = exitCode(member("exit_code")); code && *code != 0) resultFailed_ = true;
    if (auto message = errorText(member("error"))) {
      resultFailed_ = true;
      errorMessage_ = std::move(message);
    }
  } else {
    return std::nullopt;
  }
  // The first id wins and is returned once; system and result lines both reach this point, so the
  // closing line can supply an id that the start lacked.
  if (sessionID_) return std::nullopt;
  const auto* id = member("session_id");
  if (!id || !id->is_string()) return std::nullopt;
  std::string trimmed = pihermes::trimmedText(id->get_string());
  if (trimmed.empty()) return std::nullopt;
  sessionID_ = trimmed;
  return trimmed;
}

HermesStreamReader::Result HermesStreamReader::finish(std::int32_t exitStatus) {
  if (!finished_) {
    std::string rest = lines_.takeRemainder();
    // The final line may lack its newline and still be the result, so it is handled before the
    // outcome is judged.
    if (!rest.empty()) (void)handleLine(rest);
  }
  finished_ = true;
  Result result;
  result.sessionID = sessionID_;
  // The result line's own text takes precedence; the streamed text stands in when that is missing
  // or blank.
  if (resultText_ && !pihermes::isBlank(*resultText_)) {
    result.lastText = pihermes::trimmedText(*resultText_);
  } else if (!pihermes::isBlank(streamedText_)) {
    result.lastText = pihermes::trimmedText(streamedText_);
  }
  // Success needs a result line, no failure in it and exit status 0. A clean result with exit
  // status 1 fails with the exit code as its message; exit_code 2 in the result with status 0 and
  // no error text fails without a message.
  if (!resultFailed_ && sawResult_ && exitStatus == 0) {
    result.failed = false;
  } else if (errorMessage_) {
    result.failed = true;
    result.errorMessage = errorMessage_;
  } else if (sawResult_ && exitStatus != 0) {
    result.failed = true;
    result.errorMessage = "hermes 退出码 " + std::to_string(exitStatus);
  } else if (sawResult_) {
    result.failed = true;
  } else {
    result.failed = true;
    result.errorMessage = "hermes 没有正常结束（退出码 " + std::to_string(exitStatus) + "）";
  }
  return result;
}

}  // namespace mobrel::connectors::hermes
