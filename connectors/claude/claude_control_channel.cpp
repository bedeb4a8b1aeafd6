/*
 * Exchanges newline-ended JSON control messages with a claude process. Outgoing lines are queued
 * under a mutex and written in order by a single coroutine on the strand, so a sender never waits
 * for the pipe. Incoming lines are sorted by ClaudeControlRequest::parse into permission requests,
 * cancellations, and requests that are unsupported or unreadable. ClaudeControlOutput builds the
 * answers, which repeat the request id so that claude can match them.
 */
#include "connectors/claude/claude_control_channel.hpp"

#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "MobrelConnectorKit/runtime/raw_json.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace mobrel::connectors::claude {

namespace asio = boost::asio;
using kit::JSONValue;

// Shared ownership is required: startWriterLocked calls shared_from_this to keep the channel alive
// while its writer runs.
std::shared_ptr<ClaudeControlChannel> ClaudeControlChannel::create(Pipe pipe) {
  return std::shared_ptr<ClaudeControlChannel>(new ClaudeControlChannel(std::move(pipe)));
}

ClaudeControlChannel::ClaudeControlChannel(Pipe pipe)
    : strand_(kit::makeStrand(pipe.get_executor())), pipe_(std::move(pipe)) {}

// True means the line was queued, not that it reached the process. The caller supplies the final
// newline, as lineOf does.
bool ClaudeControlChannel::send(std::string line) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  pending_.push_back(std::move(line));
  startWriterLocked();
  return true;
}

// Lines already queued are still written; the writer closes the pipe once the queue is empty. A
// second call does nothing.
void ClaudeControlChannel::close() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  startWriterLocked();
}

bool ClaudeControlChannel::isClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// The caller must hold mutex_. The writing_ flag keeps it to one writer, since two could mix their
// lines in the pipe.
void ClaudeControlChannel::startWriterLocked() {
  if (writing_) return;
  writing_ = true;
  // Posted, not spawned here: the strand may run a spawned writer at once, on this thread,
  // and the writer takes the lock that the caller holds.
  asio::post(strand_, [self = shared_from_this()] {
    asio::co_spawn(self->strand_, [self]() { return self->writeLoop(); }, asio::detached);
  });
}

kit::Awaitable<void> ClaudeControlChannel::writeLoop() {
  for (;;) {
    std::string line;
    {
      // The lock covers taking one line and ends before the write, so it is never held across a
      // suspension.
      std::lock_guard lock(mutex_);
      if (pending_.empty()) {
        // Cleared under the same lock that saw the empty queue; a line sent right afterwards
        // therefore starts a new writer instead of being stranded.
        writing_ = false;
        if (closed_ && pipe_.is_open()) {
          boost::system::error_code ignored;
          pipe_.close(ignored);
        }
        co_return;
      }
      line = std::move(pending_.front());
      pending_.pop_front();
    }
    // With the pipe closed, the remaining lines are discarded one by one until the queue is empty.
    if (!pipe_.is_open()) continue;
    // A process that has gone away fails the write; the line is lost, as the caller expects.
    (void)co_await asio::async_write(pipe_, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  }
}

namespace {

// Null stands both for a missing key and for a value that isn't a string, so callers need one
// test.
const std::string* stringMember(const JSONValue& object, std::string_view key) {
  const JSONValue* member = object[key];
  return member != nullptr ? member->stringValue() : nullptr;
}

std::string lineOf(const JSONValue& value) {
  try {
    return value.jsonText() + "\n";
  } catch (const std::exception&) {
    return "\n";
  }
}

// What can be read of a control line our parser refuses: claude waits for the answer to its
// request id all the same.
std::optional<ClaudeControlRequest> unreadableControlLine(std::string_view line) {
  namespace RawJSON = kit::RawJSON;
  const auto requestID = RawJSON::text(line, {"request_id"}).value_or("");
  const auto type = RawJSON::text(line, {"type"});
  if (type == "control_cancel_request") {
    // A cancellation without an id names nothing to cancel and is dropped, while a request without
    // one is still reported, with an empty id.
    if (requestID.empty()) return std::nullopt;
    return ClaudeControlRequest{ClaudeControlRequest::Cancel{requestID}};
  }
  if (type != "control_request") return std::nullopt;
  auto toolName = RawJSON::text(line, {"request", "tool_name"});
  if (toolName && toolName->empty()) toolName.reset();
  return ClaudeControlRequest{ClaudeControlRequest::Unreadable{requestID,
                                                               RawJSON::text(line, {"request", "subtype"}).value_or(""),
                                                               std::move(toolName),
                                                               RawJSON::whyUnreadable(line, JSONValue::kMaxParseDepth)}};
}

}  // namespace

// An empty result means the line is no control message to act on. A line the JSON parser refuses
// may still give a cancellation or an Unreadable request.
std::optional<ClaudeControlRequest> ClaudeControlRequest::parse(std::string_view line) {
  JSONValue object;
  try {
    object = JSONValue::parse(line);
  } catch (const std::exception&) {
    return unreadableControlLine(line);
  }
  if (object.objectValue() == nullptr) return std::nullopt;
  const std::string* requestID = stringMember(object, "request_id");
  if (requestID == nullptr || requestID->empty()) return std::nullopt;
  const std::string* type = stringMember(object, "type");
  if (type == nullptr) return std::nullopt;
  if (*type == "control_cancel_request") return ClaudeControlRequest{Cancel{*requestID}};
  if (*type != "control_request") return std::nullopt;
  // A missing or malformed "request" is treated as an empty object, so it ends as Unsupported with
  // an empty subtype rather than being ignored.
  JSONValue request = JSONValue::object();
  if (const JSONValue* member = object["request"]; member != nullptr && member->objectValue() != nullptr) {
    request = *member;
  }
  const std::string* subtypeText = stringMember(request, "subtype");
  const std::string subtype = subtypeText != nullptr ? *subtypeText : std::string();
  if (subtype != "can_use_tool") return ClaudeControlRequest{Unsupported{*requestID, subtype}};
  const std::string* toolName = stringMember(request, "tool_name");
  // A permission request that names no tool can't be put to the user, so it is reported as
  // Unsupported under its own subtype.
  if (toolName == nullptr || toolName->empty()) return ClaudeControlRequest{Unsupported{*requestID, "can_use_tool"}};
  std::string input = "{}";
  if (const JSONValue* member = request["input"]; member != nullptr && member->objectValue() != nullptr) {
    try {
      input = member->jsonText();
    } catch (const std::exception&) {
      input = "{}";
    }
  }
  std::optional<std::string> toolUseID;
  if (const std::string* id = stringMember(request, "tool_use_id"); id != nullptr && !id->empty()) toolUseID = *id;
  return ClaudeControlRequest{CanUseTool{*requestID, *toolName, std::move(input), std::move(toolUseID)}};
}

namespace ClaudeControlOutput {

// The outer "success" says that the request was answered, so a denial carries it too; the verdict
// is in "behavior".
std::string success(std::string_view requestID, const ClaudePermissionDecision& decision, std::string_view input) {
  JSONValue answer;
  if (decision.isAllow()) {
    JSONValue updated = JSONValue::object();
    try {
      // Input changed by the decision takes precedence over the original. Text that doesn't parse
      // to an object leaves updatedInput as {}.
      JSONValue parsed = JSONValue::parse(decision.updatedInput ? std::string_view(*decision.updatedInput) : input);
      if (parsed.objectValue() != nullptr) updated = std::move(parsed);
    } catch (const std::exception&) {
    }
    answer = JSONValue::object({{"behavior", "allow"}, {"updatedInput", std::move(updated)}});
  } else {
    answer = JSONValue::object({{"behavior", "deny"}, {"message", decision.message}});
  }
  return lineOf(JSONValue::object(
      {{"type", "control_response"},
       {"response", JSONValue::object({{"subtype", "success"}, {"request_id", requestID}, {"response", std::move(answer)}})}}));
}

std::string error(std::string_view requestID, std::string_view message) {
  return lineOf(JSONValue::object(
      {{"type", "control_response"},
       {"response", JSONValue::object({{"subtype", "error"}, {"request_id", requestID}, {"error", message}})}}));
}

}  // namespace ClaudeControlOutput

}  // namespace mobrel::connectors::claude
