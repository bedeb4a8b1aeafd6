#include "connectors/codex/codex_history_support.hpp"

#include "MobrelProtocol/protocol_json.hpp"

#include <algorithm>
#include <chrono>

namespace mobrel::connectors::codex::history {

std::string isoTimeOfMilliseconds(std::int64_t milliseconds) {
  std::int64_t seconds = milliseconds / 1000;
  if (milliseconds % 1000 < 0) seconds -= 1;
  // A nonsense value in Codex's file is held to what the system clock can represent
  // (years 1678 to 2262) instead of overflowing it.
  using Clock = std::chrono::system_clock;
  constexpr std::int64_t lastSecond = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
  seconds = std::clamp(seconds, -lastSecond, lastSecond);
  return protocol::ProtocolJSON::timestamp(Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(seconds))));
}

std::string lastPathComponent(std::string_view path) {
  if (path.empty()) return std::string();
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace mobrel::connectors::codex::history
