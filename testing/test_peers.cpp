#include "testing/test_peers.hpp"

#include <cstdlib>

namespace mobrel::testing {

std::filesystem::path testPeersDirectory() {
  if (const char* dir = std::getenv("MOBREL_PEERS_DIR"); dir != nullptr && *dir != '\0') return dir;
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache != '\0') {
    return std::filesystem::path(cache) / "mobrel-test-peers";
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / ".cache" / "mobrel-test-peers";
}

}  // namespace mobrel::testing
