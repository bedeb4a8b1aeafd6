#include "MobrelConnectorKit/transports/loopback_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace mobrel::kit {

namespace {

// One address as the kernel prints it in /proc/net/tcp*: each 32-bit group of the address in
// network byte order, read as a native integer, in upper-case hex; then the port in hex.
std::string tableText(const unsigned char* bytes, std::size_t size, std::uint16_t port) {
  std::string out;
  char group[9];
  for (std::size_t i = 0; i < size; i += 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes + i, 4);
    std::snprintf(group, sizeof group, "%08X", word);
    out += group;
  }
  char portText[6];
  std::snprintf(portText, sizeof portText, "%04X", port);
  return out + ":" + portText;
}

struct Entry {
  std::string local;
  std::string remote;
  std::string state;
  long uid = -1;
  unsigned long inode = 0;
};

std::vector<Entry> readTable(const char* table) {
  std::vector<Entry> entries;
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Entry entry;
    std::string slot, queues, timer, retransmits, timeout;
    if (fields >> slot >> entry.local >> entry.remote >> entry.state >> queues >> timer >> retransmits >> entry.uid >>
        timeout >> entry.inode) {
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

constexpr std::string_view kListening = "0A";

std::string portOf(const std::string& address) { return address.substr(address.find(':') + 1); }
bool isAnyAddress(const std::string& address) {
  const auto host = address.substr(0, address.find(':'));
  return host.find_first_not_of('0') == std::string::npos;
}

// The owner of the server side of one connection. An accepted connection carries its owner
// itself; one still waiting in the listener's queue may not (older kernels show root for it
// until it is accepted), so the owner of the listener holding it counts then: every listener
// that could hold that address and port, the specific and the wildcard ones, in either table.
std::optional<uid_t> ownerOf(const std::vector<std::string>& peerForms, const std::vector<std::string>& ourForms) {
  std::vector<Entry> all = readTable("/proc/net/tcp");
  auto six = readTable("/proc/net/tcp6");
  all.insert(all.end(), std::make_move_iterator(six.begin()), std::make_move_iterator(six.end()));
  for (const auto& entry : all) {
    for (std::size_t i = 0; i < peerForms.size(); ++i) {
      if (entry.local == peerForms[i] && entry.remote == ourForms[i] && entry.inode != 0 && entry.uid >= 0) {
        return static_cast<uid_t>(entry.uid);
      }
    }
  }
  std::optional<uid_t> owner;
  for (const auto& entry : all) {
    if (entry.state != kListening || entry.uid < 0) continue;
    bool holds = false;
    for (const auto& peer : peerForms) {
      holds = holds || entry.local == peer || (isAnyAddress(entry.local) && portOf(entry.local) == portOf(peer));
    }
    if (!holds) continue;
    // Two listeners (a specific and a wildcard one, or a shared port): all must be ours.
    const auto uid = static_cast<uid_t>(entry.uid);
    if (uid != ::geteuid()) return uid;
    owner = uid;
  }
  return owner;
}

}  // namespace

ForeignLoopbackPeer::ForeignLoopbackPeer(int port, std::optional<uid_t> owner)
    : std::runtime_error(owner ? "the loopback port " + std::to_string(port) + " is held by another user (uid " +
                                     std::to_string(*owner) + "); the credentials were not sent"
                               : "cannot tell who holds the loopback port " + std::to_string(port) +
                                     "; the credentials were not sent"),
      port_(port),
      owner_(owner) {}

std::optional<uid_t> loopbackPeerOwner(int fd) {
  sockaddr_storage mine{}, theirs{};
  socklen_t mineSize = sizeof mine, theirsSize = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mineSize) != 0) return std::nullopt;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirsSize) != 0) return std::nullopt;
  if (mine.ss_family == AF_INET && theirs.ss_family == AF_INET) {
    const auto& me = reinterpret_cast<const sockaddr_in&>(mine);
    const auto& peer = reinterpret_cast<const sockaddr_in&>(theirs);
    // A dual-stack listener holds the connection under the v4-mapped addresses.
    auto mapped = [](const in_addr& address) {
      unsigned char bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      std::memcpy(bytes + 12, &address, 4);
      return std::string(reinterpret_cast<const char*>(bytes), 16);
    };
    const auto peerMapped = mapped(peer.sin_addr), meMapped = mapped(me.sin_addr);
    return ownerOf(
        {tableText(reinterpret_cast<const unsigned char*>(&peer.sin_addr), 4, ntohs(peer.sin_port)),
         tableText(reinterpret_cast<const unsigned char*>(peerMapped.data()), 16, ntohs(peer.sin_port))},
        {tableText(reinterpret_cast<const unsigned char*>(&me.sin_addr), 4, ntohs(me.sin_port)),
         tableText(reinterpret_cast<const unsigned char*>(meMapped.data()), 16, ntohs(me.sin_port))});
  }
  if (mine.ss_family == AF_INET6 && theirs.ss_family == AF_INET6) {
    const auto& me = reinterpret_cast<const sockaddr_in6&>(mine);
    const auto& peer = reinterpret_cast<const sockaddr_in6&>(theirs);
    return ownerOf({tableText(peer.sin6_addr.s6_addr, 16, ntohs(peer.sin6_port))},
                   {tableText(me.sin6_addr.s6_addr, 16, ntohs(me.sin6_port))});
  }
  return std::nullopt;
}

void requireOwnLoopbackPeer(int fd) {
  sockaddr_storage theirs{};
  socklen_t size = sizeof theirs;
  int port = 0;
  bool loopback = true;  // unknown counts as loopback: the lookup then fails closed
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &size) == 0) {
    if (theirs.ss_family == AF_INET) {
      const auto& peer = reinterpret_cast<const sockaddr_in&>(theirs);
      port = ntohs(peer.sin_port);
      loopback = (ntohl(peer.sin_addr.s_addr) >> 24) == 127;
    } else if (theirs.ss_family == AF_INET6) {
      const auto& peer = reinterpret_cast<const sockaddr_in6&>(theirs);
      port = ntohs(peer.sin6_port);
      const auto* bytes = peer.sin6_addr.s6_addr;
      static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      loopback = IN6_IS_ADDR_LOOPBACK(&peer.sin6_addr) ||
                 (std::memcmp(bytes, kMappedPrefix, 12) == 0 && bytes[12] == 127);
    }
  }
  // Off this machine the table says nothing; what guards those requests is TLS.
  if (!loopback) return;
  const auto owner = loopbackPeerOwner(fd);
  if (!owner || *owner != ::geteuid()) throw ForeignLoopbackPeer(port, owner);
}

bool carriesCredentials(std::string_view headerName) {
  constexpr std::string_view kNames[] = {"authorization", "proxy-authorization", "cookie"};
  for (auto name : kNames) {
    if (name.size() == headerName.size() &&
        std::equal(name.begin(), name.end(), headerName.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
  }
  return false;
}

}  // namespace mobrel::kit
