// The test executables run offline (scripts/offline, wired in by the build): in a network
// namespace of their own where only loopback is up. This checks that the namespace is what the
// tests rely on: loopback works, and a connection off the machine fails at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace mobrel::e2e {
namespace MOBREL_UNITY_ID {

class Socket {
 public:
  explicit Socket(int family, int flags = 0) : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | flags, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The errno of a non-blocking connect: 0 when it connected, EINPROGRESS when it set off.
int connectAtOnce(int family, const sockaddr* address, socklen_t length) {
  Socket socket(family, SOCK_NONBLOCK);
  if (socket.fd() < 0) return errno;
  return ::connect(socket.fd(), address, length) == 0 ? 0 : errno;
}

int connectToV4(const char* text, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, text, &address.sin_addr);
  return connectAtOnce(AF_INET, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

int connectToV6(const char* text, std::uint16_t port) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  ::inet_pton(AF_INET6, text, &address.sin6_addr);
  return connectAtOnce(AF_INET6, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

TEST(OfflineNetworkTest, TestsReachLoopbackAndAConnectionOffTheMachineFailsAtOnce) {
  const char* mode = std::getenv("MOBREL_OFFLINE");
  if (mode == nullptr || std::string(mode) != "namespace") {
    GTEST_SKIP() << "not run in a network namespace of its own (MOBREL_OFFLINE="
                 << (mode ? mode : "unset") << "): this machine allows neither root nor user namespaces, "
                 << "so the tests use its network";
  }

  // Loopback is the only interface there is.
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  std::set<std::string> names;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) names.insert(entry->ifa_name);
  ::freeifaddrs(list);
  EXPECT_EQ(names, std::set<std::string>{"lo"});

  // And it is up: a listener on 127.0.0.1 takes a connection.
  Socket listener(AF_INET);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  ASSERT_EQ(::bind(listener.fd(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(::listen(listener.fd(), 1), 0);
  ASSERT_EQ(::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&local), &length), 0);
  const int loopback = connectToV4("127.0.0.1", ntohs(local.sin_port));
  EXPECT_TRUE(loopback == 0 || loopback == EINPROGRESS) << std::strerror(loopback);

  // Off the machine there is no route: the connect fails in the call itself, nothing is sent.
  EXPECT_EQ(connectToV4("192.0.2.1", 443), ENETUNREACH);
  EXPECT_EQ(connectToV4("8.8.8.8", 53), ENETUNREACH);
  EXPECT_EQ(connectToV6("2001:db8::1", 443), ENETUNREACH);

  // A public name does not resolve (no name server can be reached).
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int lookup = ::getaddrinfo("github.com", "443", &hints, &found);
  if (found != nullptr) ::freeaddrinfo(found);
  EXPECT_NE(lookup, 0) << "github.com resolved inside the namespace";
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::e2e
