// The pinned Claude Code command-line tool as a test peer (see docs/claude-peer.md): where
// scripts/setup installed it, and the environment that runs it offline against the loopback
// fake of the Messages API.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace mobrel::testing {

inline constexpr const char* kPinnedClaudeVersion = "2.1.358";

// MOBREL_CLAUDE_BINARY when it names an executable file, else the pinned package's binary in
// the test-peers cache ($MOBREL_PEERS_DIR or ~/.cache/mobrel-test-peers, folder claude-code);
// nothing when neither exists.
std::optional<std::string> pinnedClaudeExecutable();

// A whole environment for `claude`: a temporary HOME, the fake's base URL, a dummy API key,
// no retries, no fast mode (which looks the vendor's host up in DNS), no update check.
std::map<std::string, std::string> claudePeerEnvironment(const std::filesystem::path& home, const std::string& baseURL);

}  // namespace mobrel::testing
