// Log levels by name, and the level a command-line run logs at.
#pragma once

#include <spdlog/common.h>

#include <optional>
#include <string_view>

namespace mobrel::platform {

// A level by name, in any letter case: trace, debug, info, warn or warning, err or error,
// critical, off. Nothing for any other text.
std::optional<spdlog::level::level_enum> logLevelNamed(std::string_view name);

// The level of a command-line run, whose log shares standard error with its status lines:
// warnings and errors only, unless the user asks for more with `environment` (the value of
// MOBREL_LOG_LEVEL, when set and a level name) or `verbose` (at least info).
spdlog::level::level_enum commandLineLogLevel(std::optional<std::string_view> environment, bool verbose);

}  // namespace mobrel::platform
