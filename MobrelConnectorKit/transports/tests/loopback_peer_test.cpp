#include "MobrelConnectorKit/transports/loopback_peer.hpp"

#include "testing/foreign_listener.hpp"
#include "testing/run_co.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {

struct Descriptor {
  int fd = -1;
  explicit Descriptor(int value) : fd(value) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
};

sockaddr_in loopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A connected client socket to 127.0.0.1:port.
Descriptor connectTo(std::uint16_t port) {
  Descriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto address = loopbackAddress(port);
  EXPECT_EQ(::connect(client.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << errno;
  return client;
}

// This user's own listener on a free loopback port.
Descriptor listenOnLoopback(std::uint16_t& port) {
  Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto address = loopbackAddress(0);
  EXPECT_EQ(::bind(listener.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener.fd, 8), 0);
  socklen_t size = sizeof address;
  ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(address.sin_port);
  return listener;
}

// The owner is found both while the connection waits in the listener's queue and once the
// server has accepted it: this user's own server, and another user's.
TEST(LoopbackPeerTest, TheOwnerOfTheServerSideIsFoundBeforeAndAfterItIsAccepted) {
  std::uint16_t port = 0;
  const auto listener = listenOnLoopback(port);
  const auto queued = connectTo(port);
  EXPECT_EQ(loopbackPeerOwner(queued.fd), ::geteuid());
  const Descriptor accepted(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(accepted.fd, 0);
  EXPECT_EQ(loopbackPeerOwner(queued.fd), ::geteuid());
  EXPECT_NO_THROW(requireOwnLoopbackPeer(queued.fd));

  for (const bool accepts : {false, true}) {
    auto squatter = mobrel::testing::ForeignListener::start({.accepts = accepts});
    if (!squatter) GTEST_SKIP() << "needs root to run a listener as another user";
    const auto client = connectTo(squatter->port());
    if (accepts) {
      // Until the squatter has taken it, then the accepted socket itself answers.
      const auto deadline = std::chrono::steady_clock::now() + mobrel::testing::kTestTimeout;
      while (squatter->connections() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_EQ(squatter->connections(), 1u);
    }
    EXPECT_EQ(loopbackPeerOwner(client.fd), squatter->owner()) << "accepts " << accepts;
    EXPECT_THROW(requireOwnLoopbackPeer(client.fd), ForeignLoopbackPeer) << "accepts " << accepts;
  }
}

// A socket that is not connected has no peer to tell.
TEST(LoopbackPeerTest, AnUnconnectedSocketHasNoOwner) {
  const Descriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(loopbackPeerOwner(socket.fd), std::nullopt);
}

}  // namespace
}  // namespace mobrel::kit
