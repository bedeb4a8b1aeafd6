#include "MobrelConnectorKit/agents/version_probe.hpp"

#include "MobrelConnectorKit/transports/child_process.hpp"

#include <boost/asio/io_context.hpp>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace mobrel::kit {

std::optional<std::string> runVersionProbe(const std::string& program, std::chrono::milliseconds timeout) {
  // The probe blocks its thread instead of awaiting; the context only holds the child's
  // descriptors and is never run.
  boost::asio::io_context context;
  std::shared_ptr<ChildProcess> child;
  try {
    // Through the one spawner of the agent's children, so that the probe dies with the agent
    // and its group is recorded. A group of its own, so that a wrapper script's children go
    // with it when it is killed.
    child = spawnProcess(context.get_executor(), {.executable = program,
                                                  .arguments = {"--version"},
                                                  .stdio = {.input = Stdio::null, .output = Stdio::pipe, .error = Stdio::null},
                                                  .processGroup = ProcessGroup::own});
  } catch (const SpawnError&) {
    return std::nullopt;
  }
  const int output = child->standardOutput()->native_handle();
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool killed = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      child->signalGroup(SIGKILL);
      killed = true;
      break;
    }
    pollfd poller{output, POLLIN, 0};
    const int ready = ::poll(&poller, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(output, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    if (text.size() < 64 * 1024) text.append(buffer, static_cast<std::size_t>(n));
  }
  child->standardOutput().reset();
  // The child closed its output (or was killed): it ends now; wait for it, bounded again.
  std::optional<ExitStatus> status;
  const auto reapDeadline = std::chrono::steady_clock::now() + timeout;
  while (!(status = child->tryReap())) {
    if (std::chrono::steady_clock::now() > reapDeadline) {
      killed = true;
      break;  // dropping the child kills its group and reaps it
    }
    ::usleep(5000);
  }
  if (killed || !status || !status->succeeded()) return std::nullopt;
  return text;
}

}  // namespace mobrel::kit
