/*
 * Finds the executable a test should run and builds the complete environment for it, touching
 * neither the process's own environment nor the disk beyond file checks.
 */
#include "testing/claude_peer.hpp"

#include "testing/test_peers.hpp"

#include <unistd.h>

#include <cstdlib>

namespace mobrel::testing {

namespace fs = std::filesystem;

namespace {

// Links are followed, so a link to a program counts. The regular-file check is needed because a
// directory can pass X_OK too; with the error code, a missing path gives false instead of
// throwing.
bool isExecutableFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> pinnedClaudeExecutable() {
  // An override that is not executable is passed over silently, and the cached copy is tried.
  if (const char* chosen = std::getenv("MOBREL_CLAUDE_BINARY"); chosen != nullptr && isExecutableFile(chosen)) {
    return std::string(chosen);
  }
  const fs::path link = testPeersDirectory() / "claude-code" / "node_modules" / ".bin" / "claude";
  if (isExecutableFile(link)) return link.string();
  return std::nullopt;
}

std::map<std::string, std::string> claudePeerEnvironment(const fs::path& home, const std::string& baseURL) {
  return {
      {"HOME", home.string()},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"LANG", "C.UTF-8"},
      {"ANTHROPIC_BASE_URL", baseURL},
      {"ANTHROPIC_API_KEY", "sk-test-dummy"},
      {"CLAUDE_CODE_DISABLE_FAST_MODE", "1"},
      {"CLAUDE_CODE_MAX_RETRIES", "0"},
      {"DISABLE_AUTOUPDATER", "1"},
      {"DISABLE_TELEMETRY", "1"},
      {"DISABLE_ERROR_REPORTING", "1"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
  };
}

}  // namespace mobrel::testing
