// Logging by category under "mobrel.agent".
//
// log(category) returns the shared spdlog logger "mobrel.agent.<category>" (one per category,
// created on first use, safe to call and to use from any thread). Every logger writes to one
// set of sinks: standard error by default; tests add a capturing sink with addLogSink.
//
// Arguments are public unless wrapped: text that may hold user content (paths, prompts,
// command output, error details from agents) goes through privateText(), which prints
// "<private>" unless developer mode is on. Secrets (tokens, keys, passwords) are never
// logged, not even as private text.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace mobrel::platform {

std::shared_ptr<spdlog::logger> log(std::string_view category);

// The developer-mode switch that shows private text; set from the agent's settings.
void setDeveloperMode(bool on) noexcept;
bool developerMode() noexcept;

// Text to be redacted unless developer mode is on. Holds a view: use it inside the log call.
struct PrivateText {
  std::string_view text;
};
inline PrivateText privateText(std::string_view text) noexcept { return PrivateText{text}; }

// Sinks shared by every category's logger (already created loggers included).
void addLogSink(const spdlog::sink_ptr& sink);
void removeLogSink(const spdlog::sink_ptr& sink);
// Level of every category (default info, or MOBREL_LOG_LEVEL: trace, debug, info, warn, err, off).
void setLogLevel(spdlog::level::level_enum level);

}  // namespace mobrel::platform

template <>
struct fmt::formatter<mobrel::platform::PrivateText> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const mobrel::platform::PrivateText& value, Context& context) const {
    return fmt::formatter<std::string_view>::format(
        mobrel::platform::developerMode() ? value.text : std::string_view("<private>"), context);
  }
};
