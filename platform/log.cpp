/*
 * Hands out one logger per category from a process-wide registry. All loggers write to one
 * distributing sink, so adding or removing a sink reaches existing loggers too. The registry's
 * mutex guards the logger map and the level, while the sink does its own locking. The
 * developer-mode switch is a separate atomic.
 */
#include "platform/log.hpp"

#include "platform/log_level.hpp"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace mobrel::platform {
namespace {

std::atomic<bool> developerModeOn{false};

struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = [] {
    auto sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
    sinks->add_sink(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    return sinks;
  }();
  spdlog::level::level_enum level = [] {
    const char* env = std::getenv("MOBREL_LOG_LEVEL");
    // A misspelt level keeps the default rather than silencing the log.
    return env ? logLevelNamed(env).value_or(spdlog::level::info) : spdlog::level::info;
  }();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry* instance = new Registry();  // outlives static destructors that still log
  return *instance;
}

}  // namespace

std::shared_ptr<spdlog::logger> log(std::string_view category) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto found = r.loggers.find(category); found != r.loggers.end()) return found->second;
  auto logger = std::make_shared<spdlog::logger>("mobrel.agent." + std::string(category), r.sinks);
  // The level is copied into the logger, which is why setLogLevel has to visit those that already
  // exist.
  logger->set_level(r.level);
  logger->flush_on(spdlog::level::warn);
  r.loggers.emplace(std::string(category), logger);
  return logger;
}

// Relaxed order is enough, as no other data is published through the flag.
void setDeveloperMode(bool on) noexcept { developerModeOn.store(on, std::memory_order_relaxed); }
bool developerMode() noexcept { return developerModeOn.load(std::memory_order_relaxed); }

void addLogSink(const spdlog::sink_ptr& sink) { registry().sinks->add_sink(sink); }
void removeLogSink(const spdlog::sink_ptr& sink) { registry().sinks->remove_sink(sink); }

std::optional<spdlog::level::level_enum> logLevelNamed(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::map<std::string, spdlog::level::level_enum, std::less<>> names{
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},       {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},   {"warning", spdlog::level::warn},      {"err", spdlog::level::err},
      {"error", spdlog::level::err},   {"critical", spdlog::level::critical}, {"off", spdlog::level::off},
  };
  if (auto found = names.find(lower); found != names.end()) return found->second;
  return std::nullopt;
}

// Verbose can only lower the threshold: "error" with verbose gives info, while "debug" with
// verbose stays debug. An unknown name falls back to warn.
spdlog::level::level_enum commandLineLogLevel(std::optional<std::string_view> environment, bool verbose) {
  auto level = spdlog::level::warn;
  if (environment) level = logLevelNamed(*environment).value_or(level);
  if (verbose) level = std::min(level, spdlog::level::info);
  return level;
}

void setLogLevel(spdlog::level::level_enum level) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Kept for categories first used later; the loop covers the present ones, and the lock keeps a
  // logger from being created in between with the old level.
  r.level = level;
  for (auto& [name, logger] : r.loggers) logger->set_level(level);
}

}  // namespace mobrel::platform
