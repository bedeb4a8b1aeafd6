// The short phrases that tell an agent what was shared: kind, duration, size, the preview's
// port, the link's host, and how long the share lasts. Chinese for the command line, English
// for the MCP server. Pure functions.
#pragma once

#include "MobrelProtocol/artifact.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::tools::ArtifactSummary {

enum class Language { english, chinese };
using Time = std::chrono::system_clock::time_point;

std::vector<std::string> details(const protocol::Artifact& artifact, Time now, Language language);
std::string summary(const protocol::Artifact& artifact, Time now, Language language);
std::string size(std::int64_t bytes, Language language);
std::string duration(double seconds);
// Nothing for a text that is not an ISO 8601 date-time.
std::optional<std::string> expiry(std::string_view expiresAt, Time now, Language language);
// "2026-01-01T00:00:00Z", with optional fractional seconds and a numeric offset.
std::optional<Time> parseTimestamp(std::string_view text);

}  // namespace mobrel::tools::ArtifactSummary
