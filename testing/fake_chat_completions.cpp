/*
 * Builds canned streaming replies for a fake model server and picks facts out of the requests sent
 * to it. A streamed reply is put together from small pieces: a delta goes into a choice, choices
 * go into a chunk, and the chunk's text becomes an entry in the reply's events. The error reply
 * bypasses this and fills in a status and a plain body. No function keeps state, so the same
 * arguments give the same bytes.
 */
#include "testing/fake_chat_completions.hpp"

namespace mobrel::testing::FakeChatCompletions {

using kit::JSONValue;
using Reply = FakeModelServer::Reply;

namespace {

// The reason stays null while the answer is still running; only the stop chunk passes one.
JSONValue choice(JSONValue delta, JSONValue finishReason = JSONValue()) {
  return JSONValue::object({{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finishReason)}});
}

JSONValue usage() {
  return JSONValue::object({{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}});
}

std::string roleChunk() { return chunk(JSONValue::array({choice(JSONValue::object({{"role", "assistant"}, {"content", ""}}))})); }

// Three blocks in one string: an empty delta with the finish reason, a chunk with no choices that
// carries the usage, then the end marker.
std::string stopChunks(std::string_view reason) {
  return chunk(JSONValue::array({choice(JSONValue::object(), JSONValue(reason))})) +
         chunk(JSONValue(JSONValue::Array{}), usage()) + done();
}

}  // namespace

std::string chunk(JSONValue choices, JSONValue usageValue) {
  // The id is the same in each chunk, so the chunks of a stream read as one completion.
  JSONValue body = JSONValue::object({{"id", "chatcmpl-fake"},
                                      {"object", "chat.completion.chunk"},
                                      {"created", 1797504350},
                                      {"model", "fake-model"},
                                      {"choices", std::move(choices)}});
  // A null usage leaves the key out altogether instead of writing "usage": null.
  if (!usageValue.isNull()) body.set("usage", std::move(usageValue));
  // The blank line ends a server-sent event; without it a client would run this block into the
  // next.
  return "data: " + body.jsonText() + "\n\n";
}

std::string done() { return "data: [DONE]\n\n"; }

Reply textAnswer(std::string_view text) {
  Reply reply;
  reply.events = {roleChunk(), chunk(JSONValue::array({choice(JSONValue::object({{"content", JSONValue(text)}}))})),
                  stopChunks("stop")};
  return reply;
}

// The call is streamed in two deltas, so a client has to join them: the first gives id and name
// with empty arguments, the second gives the argument text under the same index 0.
Reply toolCall(std::string_view callId, std::string_view name, std::string_view arguments) {
  Reply reply;
  JSONValue opening = JSONValue::object(
      {{"tool_calls",
        JSONValue::array({JSONValue::object({{"index", 0},
                                             {"id", JSONValue(callId)},
                                             {"type", "function"},
                                             {"function", JSONValue::object({{"name", JSONValue(name)}, {"arguments", ""}})}})})}});
  // The arguments travel as a JSON string, not as an object: {"a":1} is sent as "{\"a\":1}".
  JSONValue argumentsDelta = JSONValue::object(
      {{"tool_calls", JSONValue::array({JSONValue::object(
                          {{"index", 0}, {"function", JSONValue::object({{"arguments", JSONValue(arguments)}})}})})}});
  reply.events = {roleChunk(), chunk(JSONValue::array({choice(std::move(opening))})),
                  chunk(JSONValue::array({choice(std::move(argumentsDelta))})), stopChunks("tool_calls")};
  return reply;
}

Reply providerError() {
  Reply reply;
  reply.status = 400;
  reply.body = JSONValue::object({{"error", JSONValue::object({{"message", "fake failure requested"},
                                                                {"type", "invalid_request_error"},
                                                                {"code", "fake_fail"}})},
                                  {"type", "error"}})
                   .jsonText();
  return reply;
}

Reply slowAnswer(std::string_view firstDelta) {
  Reply reply;
  reply.events = {roleChunk(), chunk(JSONValue::array({choice(JSONValue::object({{"content", JSONValue(firstDelta)}}))}))};
  reply.hold = true;
  // The same ending that textAnswer sends, kept apart so that it follows only after the hold.
  reply.afterHold = {stopChunks("stop")};
  return reply;
}

bool isChatCompletion(const FakeModelServer::Request& request) {
  return request.target.find("/chat/completions") != std::string::npos;
}

namespace {

// Content is either a plain string or an array of parts. Parts without a text string are skipped
// and the rest joined with no separator, so texts "a" and "b" give "ab"; any other shape gives an
// empty string.
std::string textOf(const JSONValue& content) {
  if (const auto* text = content.stringValue()) return *text;
  std::string joined;
  if (const auto* parts = content.arrayValue()) {
    for (const auto& part : *parts) {
      if (const JSONValue* text = part["text"]; text && text->stringValue()) joined += *text->stringValue();
    }
  }
  return joined;
}

}  // namespace

std::string lastUserText(const JSONValue& body) {
  std::string last;
  if (const JSONValue* messages = body["messages"]; messages && messages->arrayValue()) {
    for (const auto& message : *messages->arrayValue()) {
      const JSONValue* role = message["role"];
      const JSONValue* content = message["content"];
      // Later user messages overwrite earlier ones, even when the later one holds no text and
      // yields an empty string.
      if (role && role->stringValue() && *role->stringValue() == "user" && content) last = textOf(*content);
    }
  }
  return last;
}

// Looks through the whole history, not just the last message, so it stays true for later requests
// that still carry the tool message.
bool carriesToolResult(const JSONValue& body) {
  if (const JSONValue* messages = body["messages"]; messages && messages->arrayValue()) {
    for (const auto& message : *messages->arrayValue()) {
      const JSONValue* role = message["role"];
      if (role && role->stringValue() && *role->stringValue() == "tool") return true;
    }
  }
  return false;
}

}  // namespace mobrel::testing::FakeChatCompletions
