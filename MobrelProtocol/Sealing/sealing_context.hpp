// Builders of the context labels that bind every sealed payload to its kind and ids. The
// label is authenticated with the ciphertext, so a payload moved to another place, or handed
// to another agent, does not open. Prefixes, separator and escaping: shared_constants.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mobrel::protocol::SealingContext {

std::string client();
std::string agent(std::string_view agentId);
std::string task(std::string_view agentId, std::string_view taskId);
std::string projects(std::string_view agentId);
std::string messages(std::string_view agentId, std::string_view taskId);
std::string result(std::string_view commandId);
std::string notify(std::string_view agentId, std::string_view taskId);
std::string command(std::string_view agentId, std::string_view commandId);
std::string artifact(std::string_view agentId, std::string_view objectId);
std::string keyEnvelope(std::string_view agentId);
std::string remoteControl(std::string_view agentId);
std::string remoteControlResponse(std::string_view agentId, std::string_view channel, std::int64_t stamp);
std::string remoteControlResponsePart(std::string_view agentId, std::string_view channel, std::int64_t stamp,
                                      std::int64_t part);

// One string field as it stands in a label ("%" and the separator escaped).
std::string escapeField(std::string_view field);

}  // namespace mobrel::protocol::SealingContext
