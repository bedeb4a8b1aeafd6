// Replies of the Anthropic Messages API for FakeModelServer, so that the real `claude`
// command-line tool runs whole turns offline (ANTHROPIC_BASE_URL = messagesBaseURL()).
//
// Claude Code posts every turn to "/v1/messages?beta=true" with "stream": true and reads a
// server-sent-event stream (message_start, content_block_start, content_block_delta,
// content_block_stop, message_delta, message_stop); side requests (a session title) come
// without "stream" and get one JSON message. messagesScript() answers those side requests
// itself and hands every streamed turn to the test's script.
#pragma once

#include "testing/fake_model_server.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace mobrel::testing::messages {

using Reply = FakeModelServer::Reply;
using Request = FakeModelServer::Request;

// "http://127.0.0.1:PORT" (Claude Code appends "/v1/messages").
std::string baseURL(const FakeModelServer& server);

// "event: <type>\ndata: <json with type>\n\n"
std::string event(std::string_view type, kit::JSONValue data);

// A streamed assistant message with one text block.
Reply textAnswer(std::string_view text);
// A streamed tool call (input as JSON object text); the turn waits for its result.
Reply toolUse(std::string_view id, std::string_view name, std::string_view inputJSON);
// A Bash call that writes a file, which Claude Code asks permission for.
Reply bashWrite(std::string_view id, std::string_view command);
// An AskUserQuestion call with one question and the given option labels.
Reply askUserQuestion(std::string_view id, std::string_view question, std::vector<std::string> labels);
// 401 with the API's authentication error body.
Reply authenticationError();
// 429 with a usage-limit text that carries its reset time ("|<epoch seconds>").
Reply usageLimit(long long resetsAt);
// A message whose text has started and whose stream is then held open until release().
Reply slowText(std::string_view firstDelta);
// The one JSON message of a non-streamed side request.
Reply plainMessage(std::string_view text);

bool isStreamed(const Request& request);
// Whether the newest user message ends with a tool result (the second half of a tool round).
bool endsWithToolResult(const Request& request);
// The text of the newest user message's last text block.
std::string lastUserText(const Request& request);

// Side requests answered with a title; every streamed turn goes to `turn` with its index
// among the streamed turns.
using TurnScript = std::function<Reply(const Request& request, std::size_t turn)>;
FakeModelServer::Script messagesScript(TurnScript turn);

}  // namespace mobrel::testing::messages
