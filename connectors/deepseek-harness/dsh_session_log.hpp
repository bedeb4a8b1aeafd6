// DeepSeek Harness's session logs: one folder per session, holding a JSON Lines log (header
// line, then one record per line), plain ("session.jsonl", "session.vN.jsonl") or as a run of
// independent Zstandard frames (the same name plus ".zstd"). Plain logs are read here; the
// compressed ones through a `node` child (22.15 or later, whose zlib has Zstandard) running
// the script below. Nothing here writes a log.
//
// Errors are ConnectorErrors with the user's texts (no private detail); seek and read
// failures of a plain log are std::system_error. The decoder keeps no state: any number of
// reads may run at once; awaitables resume on the caller's executor.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "connectors/deepseek-harness/dsh_records.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mobrel::connectors::dsh {

namespace DshSessionFiles {

struct LogName {
  std::int64_t generation = 0;
  bool compressed = false;
  std::string name;
  bool operator==(const LogName&) const = default;
};

std::optional<LogName> parseName(std::string_view fileName);
// The folder's current log: the highest generation, compressed before plain; nothing when the
// folder holds none or cannot be listed.
std::optional<std::filesystem::path> scanDirectory(const std::filesystem::path& sessionDirectory);

// Whether a session id (from the phone, or unescaped from a folder name) may name a file or
// folder under the harness home: not empty, not "." or "..", no "/" and no NUL.
bool isSafeSessionId(std::string_view sessionId);

}  // namespace DshSessionFiles

struct DshSessionLog {
  std::optional<DshSessionHeader> header;
  std::vector<DshSessionEvent> events;
  bool truncated = false;

  static bool hasOpenTurn(const std::vector<DshSessionEvent>& records);
  struct TurnEnd {
    DshTurnEndReason reason;
    std::optional<DshTime> time;
    bool operator==(const TurnEnd&) const = default;
  };
  static std::optional<TurnEnd> lastTurnEnd(const std::vector<DshSessionEvent>& records);
  static std::optional<std::string> lastAssistantText(const std::vector<DshSessionEvent>& records);

  bool operator==(const DshSessionLog&) const = default;
};

struct DshTranscriptDecoder {
  // Runs one child: executable, arguments, time-out; gives its standard output.
  using Runner = std::function<kit::Awaitable<std::string>(std::string, std::vector<std::string>,
                                                          std::chrono::milliseconds)>;

  static constexpr std::chrono::milliseconds timeout{10000};
  static constexpr std::int64_t defaultTailBytes = 4 * 1024 * 1024;
  static constexpr std::size_t headerReadLimit = 65536;
  // The child's output is cut off (and the run fails) past this many bytes.
  static constexpr std::size_t maxOutputBytes = std::size_t{256} << 20;
  static const std::string_view nodeScript;

  std::optional<std::string> node;
  Runner runner;

  // A plain log read directly; a ".zstd" one through `node` (all of it when tailBytes < 1).
  kit::Awaitable<DshSessionLog> readLog(std::filesystem::path log, std::int64_t tailBytes) const;
  // The headers that could be read, from the start of each log only; throws only when the
  // `node` run fails.
  kit::Awaitable<std::map<std::filesystem::path, DshSessionHeader>> readHeaders(
      std::vector<std::filesystem::path> logs) const;

  // Header, then at most the last `tailBytes` bytes of records (header only for tailBytes < 1).
  static DshSessionLog readPlainLog(const std::filesystem::path& log, std::int64_t tailBytes);
  static DshSessionLog parseDecodeOutput(std::string_view output);

  // Spawns `executable` in a process group of its own (standard input and error on
  // /dev/null, PATH led by its folders), reads its output to the end and waits for it. The
  // time-out, or the caller's cancellation, kills the whole group.
  static kit::Awaitable<std::string> runProcess(std::string executable, std::vector<std::string> arguments,
                                                std::chrono::milliseconds timeout);
  // The same with another output cap (past it the group is killed and the run fails).
  static kit::Awaitable<std::string> runProcessCapped(std::string executable, std::vector<std::string> arguments,
                                                      std::chrono::milliseconds timeout, std::size_t maxOutput);
};

}  // namespace mobrel::connectors::dsh
