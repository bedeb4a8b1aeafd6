// The executable that stands in for the Codex command-line tool (see codex_bridge_entry.hpp).
#include "connectors/codex/codex_bridge_entry.hpp"
#include "platform/log.hpp"

#include <cstdlib>

int main(int argc, char** argv) {
  using mobrel::connectors::codex::CodexBridgeEntry;
  // The caller sees only what the real codex says; our own log lines stay off unless asked.
  if (std::getenv("MOBREL_LOG_LEVEL") == nullptr) mobrel::platform::setLogLevel(spdlog::level::off);
  CodexBridgeEntry entry{.arguments = std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
                         .environment = CodexBridgeEntry::processEnvironment()};
  std::exit(entry.run());
}
