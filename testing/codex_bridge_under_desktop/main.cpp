// The mobrel-codex-bridge executable as the Codex desktop application would start it: its parent
// counts as the desktop application, so `app-server` runs the desktop bridge. For tests and
// benchmarks only; the real executable asks the platform who its parent is.
#include "connectors/codex/codex_bridge_entry.hpp"
#include "platform/log.hpp"

#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv) {
  using namespace mobrel;
  if (std::getenv("MOBREL_LOG_LEVEL") == nullptr) platform::setLogLevel(spdlog::level::off);
  const pid_t parent = ::getppid();
  connectors::codex::CodexBridgeEntry entry{
      .arguments = std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
      .environment = connectors::codex::CodexBridgeEntry::processEnvironment(),
      .applications = std::make_shared<platform::RunningApplicationsLookup>([parent](pid_t pid) -> std::optional<std::string> {
        if (pid != parent) return std::nullopt;
        return std::string(connectors::codex::CodexBridgeInvocation::desktopBundleIdentifier);
      })};
  std::exit(entry.run());
}
