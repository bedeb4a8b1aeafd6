// The fixed data an agent reads about the share tools before calling one: the server name,
// the protocol versions, the instructions and the five tools with their input schemas.
#pragma once

#include "tools/json_value.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::tools {

enum class MCPTool { sharePreview, shareFile, shareLink, stopPreview, listShares };

namespace MCPCatalogue {
inline constexpr std::string_view serverName = "mobrel";
inline constexpr std::array<std::string_view, 3> supportedVersions{"2024-11-05", "2025-03-26", "2025-06-18"};
inline constexpr std::string_view defaultVersion = "2025-06-18";

std::string instructions(const std::optional<std::string>& cliPath);
// Exact, case-sensitive.
std::optional<MCPTool> named(std::string_view name);
std::string_view name(MCPTool tool);
// The hint of a required argument ("path", "url", "id").
std::string_view hint(std::string_view argument);
JSONValue toolsList();
JSONValue objectSchema(JSONValue::Object properties, const std::vector<std::string>& required);
}  // namespace MCPCatalogue

}  // namespace mobrel::tools
