// Replies of the loopback fake model server in the shape of the OpenAI chat-completions API
// ("openai-completions"), for agents that speak it (Pi): a streamed answer, a streamed tool
// call, a provider error and a slow answer that stays open.
//
//   auto server = FakeModelServer::start(executor, [](const auto& request, std::size_t) {
//     return FakeChatCompletions::textAnswer("Hello");
//   });
//   models.json: "baseUrl": server->baseURL(), "api": "openai-completions"
//
// Every stream is a close-delimited run of "data: <chunk>" blocks ending with "data: [DONE]".
#pragma once

#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "testing/fake_model_server.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace mobrel::testing::FakeChatCompletions {

// "data: <chunk>\n\n" of one chunk with these choices (and usage, when given).
std::string chunk(kit::JSONValue choices, kit::JSONValue usage = kit::JSONValue());
std::string done();

// The role chunk, the text in one delta, the stop chunk, a usage chunk and [DONE].
FakeModelServer::Reply textAnswer(std::string_view text);
// One function call of `name` with `arguments` (JSON text), ending with "tool_calls".
FakeModelServer::Reply toolCall(std::string_view callId, std::string_view name, std::string_view arguments);
// HTTP 400 with an error body ("fake failure requested").
FakeModelServer::Reply providerError();
// The role chunk and one delta, then held open; released, it ends as a stopped answer.
FakeModelServer::Reply slowAnswer(std::string_view firstDelta);

// Whether a request is a chat-completions call, and the text of its last user message.
bool isChatCompletion(const FakeModelServer::Request& request);
std::string lastUserText(const kit::JSONValue& body);
// Whether the request's messages hold a tool result (the round after a tool call).
bool carriesToolResult(const kit::JSONValue& body);

}  // namespace mobrel::testing::FakeChatCompletions
