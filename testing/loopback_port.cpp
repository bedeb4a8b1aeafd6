#include "testing/loopback_port.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

namespace mobrel::testing {

namespace {

// The lowest port the system hands out for a bind to port 0 (and to outgoing connections).
int lowestEphemeralPort() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  int high = 0;
  if (range >> low >> high && low > 2048) return low;
  return 32768;
}

bool bindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  // Never listened nor connected: closing it leaves nothing behind that holds the port.
  ::close(fd);
  return bound;
}

// Claims `port` among the test processes of this user: a lock file held open until this
// process ends. False when another process holds it.
bool claimAmongTestProcesses(int port) {
  const auto folder = std::filesystem::temp_directory_path() / ("mobrel-test-ports-" + std::to_string(::getuid()));
  std::error_code ignored;
  std::filesystem::create_directory(folder, ignored);
  const auto file = folder / std::to_string(port);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return true;  // nowhere to record it: the bind check alone decides
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // kept open (and locked) on purpose
}

}  // namespace

int unusedLoopbackPort() {
  static std::mutex mutex;
  static int next = -1;
  std::lock_guard lock(mutex);
  const int high = lowestEphemeralPort();
  const int low = high / 2;
  const int span = high - low;
  // Processes start at different places, so that they rarely meet.
  if (next < 0) next = static_cast<int>(::getpid() % span);
  for (int tried = 0; tried < span; ++tried) {
    const int port = low + next;
    next = (next + 1) % span;
    if (bindable(port) && claimAmongTestProcesses(port)) return port;
  }
  throw std::runtime_error("no loopback port free below " + std::to_string(high));
}

}  // namespace mobrel::testing
