// Where scripts/setup installs the pinned test peers from the npm registry.
#pragma once

#include <filesystem>

namespace mobrel::testing {

// $MOBREL_PEERS_DIR, else ${XDG_CACHE_HOME:-~/.cache}/mobrel-test-peers, read at each call so
// that a test run can be pointed at another install of the peers without a rebuild.
std::filesystem::path testPeersDirectory();

}  // namespace mobrel::testing
