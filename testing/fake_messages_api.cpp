/*
 * Builds the scripted replies that let a Messages API client talk to FakeModelServer, and reads
 * back what the client sent. The streamed builders join event() strings into one chunk between
 * messageStart() and messageEnd(), while errors travel as a plain body with a status. The request
 * helpers parse the body afresh on each call and look at the newest user message. messagesScript()
 * ties the two together: it picks the streamed requests out, numbers them and passes them to the
 * test. The only state that outlives a call is the message id counter and the turn counter inside
 * each script.
 */
#include "testing/fake_messages_api.hpp"

#include <atomic>
#include <memory>

namespace mobrel::testing::messages {

using kit::JSONValue;

namespace {

// stop_reason starts as null because the reason is only sent at the end, in the message_delta of
// messageEnd().
std::string messageStart(std::string_view id) {
  return event("message_start",
               JSONValue::object({{"message", JSONValue::object({{"id", id},
                                                                {"type", "message"},
                                                                {"role", "assistant"},
                                                                {"model", "claude-sonnet-4-5-20250929"},
                                                                {"content", JSONValue::array()},
                                                                {"stop_reason", nullptr},
                                                                {"usage", JSONValue::object({{"input_tokens", 1},
                                                                                             {"output_tokens", 1}})}})}}));
}

std::string messageEnd(std::string_view stopReason) {
  return event("message_delta", JSONValue::object({{"delta", JSONValue::object({{"stop_reason", stopReason}})},
                                                   {"usage", JSONValue::object({{"output_tokens", 1}})}})) +
         event("message_stop", JSONValue::object());
}

// Shared by the whole process, so messages from several servers or scripts in one test program get
// different ids. Pre-increment makes the first id "msg_1". A test should not expect a fixed id, as
// it depends on how many replies were built before.
std::atomic<int> messageCounter{0};

std::string nextId() { return "msg_" + std::to_string(++messageCounter); }

// The text goes into body and not into events, because the server writes only body when the status
// is not 200.
Reply errorReply(int status, std::string_view type, std::string_view message) {
  Reply reply;
  reply.status = status;
  reply.contentType = "application/json";
  reply.body = JSONValue::object({{"type", "error"},
                                  {"error", JSONValue::object({{"type", type}, {"message", message}})}})
                   .jsonText();
  return reply;
}

}  // namespace

std::string baseURL(const FakeModelServer& server) { return "http://127.0.0.1:" + std::to_string(server.port()); }

// The type is written twice, on the event line and inside the JSON, as data is a copy that set()
// can change. For example, event("message_stop", an empty object) gives the line "event:
// message_stop", then a data line whose object holds just that type. The blank line at the end
// closes the event.
std::string event(std::string_view type, JSONValue data) {
  data.set("type", type);
  return "event: " + std::string(type) + "\ndata: " + data.jsonText() + "\n\n";
}

Reply textAnswer(std::string_view text) {
  Reply reply;
  // The whole message is one element of events, so the server sends it in one write. slowText()
  // relies on this when it cuts events.front().
  reply.events = {messageStart(nextId()) +
                  event("content_block_start", JSONValue::object({{"index", 0},
                                                                  {"content_block", JSONValue::object({{"type", "text"},
                                                                                                       {"text", ""}})}})) +
                  event("content_block_delta",
                        JSONValue::object({{"index", 0},
                                           {"delta", JSONValue::object({{"type", "text_delta"}, {"text", text}})}})) +
                  event("content_block_stop", JSONValue::object({{"index", 0}})) + messageEnd("end_turn")};
  return reply;
}

// The block opens with an empty input, and the real input follows as a single input_json_delta.
// inputJSON is passed on as text and not parsed here, so a test can also send input that is
// malformed.
Reply toolUse(std::string_view id, std::string_view name, std::string_view inputJSON) {
  Reply reply;
  reply.events = {
      messageStart(nextId()) +
      event("content_block_start",
            JSONValue::object({{"index", 0},
                               {"content_block", JSONValue::object({{"type", "tool_use"},
                                                                    {"id", id},
                                                                    {"name", name},
                                                                    {"input", JSONValue::object()}})}})) +
      event("content_block_delta",
            JSONValue::object({{"index", 0},
                               {"delta", JSONValue::object({{"type", "input_json_delta"}, {"partial_json", inputJSON}})}})) +
      event("content_block_stop", JSONValue::object({{"index", 0}})) + messageEnd("tool_use")};
  return reply;
}

// Building the input through JSONValue escapes quotes and newlines in the command, so shell text
// can be passed as it is.
Reply bashWrite(std::string_view id, std::string_view command) {
  return toolUse(id, "Bash", JSONValue::object({{"command", command}, {"description", "write a file"}}).jsonText());
}

Reply askUserQuestion(std::string_view id, std::string_view question, std::vector<std::string> labels) {
  JSONValue::Array options;
  // Each description is derived from its label: "Red" gets "Red it is". An empty list of labels
  // gives a question with an empty options array.
  for (const auto& label : labels) options.push_back(JSONValue::object({{"label", label}, {"description", label + " it is"}}));
  JSONValue input = JSONValue::object(
      {{"questions", JSONValue::array({JSONValue::object({{"question", question},
                                                          {"header", "Choice"},
                                                          {"options", JSONValue(std::move(options))},
                                                          {"multiSelect", false}})})}});
  return toolUse(id, "AskUserQuestion", input.jsonText());
}

Reply authenticationError() { return errorReply(401, "authentication_error", "invalid x-api-key"); }

Reply usageLimit(long long resetsAt) {
  return errorReply(429, "rate_limit_error", "Claude AI usage limit reached|" + std::to_string(resetsAt));
}

Reply slowText(std::string_view firstDelta) {
  Reply reply = textAnswer(firstDelta);
  // Everything up to the first delta now, the end of the message only once released.
  const std::string& all = reply.events.front();
  // The cut is at the first match, so firstDelta must not contain this text itself.
  const std::size_t stop = all.find("event: content_block_stop");
  // The tail must be taken first: `all` refers to the string inside reply.events, which the next
  // assignment replaces.
  reply.afterHold = {all.substr(stop)};
  reply.events = {all.substr(0, stop)};
  reply.hold = true;
  return reply;
}

// The JSON goes into events although nothing is streamed, because for status 200 the server writes
// events and ignores body.
Reply plainMessage(std::string_view text) {
  Reply reply;
  reply.contentType = "application/json";
  reply.events = {JSONValue::object({{"id", nextId()},
                                     {"type", "message"},
                                     {"role", "assistant"},
                                     {"model", "claude-haiku-4-5-20251001"},
                                     {"content", JSONValue::array({JSONValue::object({{"type", "text"}, {"text", text}})})},
                                     {"stop_reason", "end_turn"},
                                     {"usage", JSONValue::object({{"input_tokens", 1}, {"output_tokens", 1}})}})
                      .jsonText()};
  return reply;
}

// A "stream" that is absent, false or not a boolean counts as not streamed, so such a request gets
// the title reply in messagesScript().
bool isStreamed(const Request& request) {
  const JSONValue body = request.json();
  const JSONValue* stream = body["stream"];
  return stream != nullptr && stream->boolValue().value_or(false);
}

namespace {

// Searches from the back, so assistant messages after the user's last one are skipped. The result
// points into body, which is why the callers keep the parsed JSON in a local variable for as long
// as they use the pointer. Null when there is no messages array or no user message in it.
const JSONValue* lastUserMessage(const JSONValue& body) {
  const JSONValue* list = body["messages"];
  if (list == nullptr || list->arrayValue() == nullptr) return nullptr;
  for (auto it = list->arrayValue()->rbegin(); it != list->arrayValue()->rend(); ++it) {
    const JSONValue* role = (*it)["role"];
    if (role != nullptr && role->stringValue() != nullptr && *role->stringValue() == "user") return &*it;
  }
  return nullptr;
}

}  // namespace

bool endsWithToolResult(const Request& request) {
  const JSONValue body = request.json();
  const JSONValue* message = lastUserMessage(body);
  if (message == nullptr) return false;
  const JSONValue* content = (*message)["content"];
  if (content == nullptr || content->arrayValue() == nullptr || content->arrayValue()->empty()) return false;
  // Only the last block decides: [tool_result, text] gives false, and [text, tool_result] gives
  // true. Content given as a plain string has returned false above.
  const JSONValue* type = content->arrayValue()->back()["type"];
  return type != nullptr && type->stringValue() != nullptr && *type->stringValue() == "tool_result";
}

std::string lastUserText(const Request& request) {
  const JSONValue body = request.json();
  const JSONValue* message = lastUserMessage(body);
  if (message == nullptr) return {};
  const JSONValue* content = (*message)["content"];
  if (content == nullptr) return {};
  // Content may be a plain string or an array of blocks; a string is returned whole.
  if (content->stringValue() != nullptr) return *content->stringValue();
  if (content->arrayValue() == nullptr) return {};
  for (auto it = content->arrayValue()->rbegin(); it != content->arrayValue()->rend(); ++it) {
    const JSONValue* type = (*it)["type"];
    const JSONValue* text = (*it)["text"];
    if (type != nullptr && type->stringValue() != nullptr && *type->stringValue() == "text" && text != nullptr &&
        text->stringValue() != nullptr) {
      return *text->stringValue();
    }
  }
  // A message of tool results alone ends here with an empty string; earlier user messages are not
  // searched.
  return {};
}

FakeModelServer::Script messagesScript(TurnScript turn) {
  // The counter is separate from the server's own index, which also counts side requests. With a
  // title request followed by two turns the server counts 0, 1, 2 but the turns get 0 and 1. It is
  // held by shared_ptr because a std::function can be copied: all copies must count together, and
  // an atomic cannot be copied.
  auto counter = std::make_shared<std::atomic<std::size_t>>(0);
  return [turn = std::move(turn), counter](const Request& request, std::size_t) -> Reply {
    if (!isStreamed(request)) return plainMessage("{\"title\":\"Fake title\"}");
    return turn(request, (*counter)++);
  };
}

}  // namespace mobrel::testing::messages
