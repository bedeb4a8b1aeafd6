#include "MobrelConnectorKit/transports/loopback_peer.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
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
  ListeningTcpSocket raw;  // the local side as numbers (filled from the diagnostics only)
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
constexpr unsigned kListenState = 10;  // TCP_LISTEN, as the tables and the diagnostics number it

std::string portOf(const std::string& address) { return address.substr(address.find(':') + 1); }
bool isAnyAddress(const std::string& address) {
  const auto host = address.substr(0, address.find(':'));
  return host.find_first_not_of('0') == std::string::npos;
}

// The kernel's socket diagnostics (netlink), which answer from its hash tables: one
// connection looked up by its addresses, or the listening sockets alone. Reading
// /proc/net/tcp walks every bucket of the connection table instead, milliseconds on a
// machine with much memory. nullopt when the kernel cannot be asked (then the tables are
// read); an empty list when it holds no such socket.
std::optional<std::vector<Entry>> diagnose(int family, std::uint32_t states, const inet_diag_sockid* exact) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  // The kernel answers while the request is sent; the bound only guards against a kernel
  // that never does.
  const timeval bound{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | (exact ? 0 : NLM_F_DUMP));
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = states;
  if (exact) {
    message.request.id = *exact;
  } else {
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }

  std::vector<Entry> entries;
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    auto remaining = static_cast<unsigned>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
      if (header->nlmsg_type == NLMSG_DONE) return entries;
      if (header->nlmsg_type == NLMSG_ERROR) {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::nullopt;
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        // The one lookup finds nothing: the connection is not (or no longer) there.
        if (exact && error->error == -ENOENT) return entries;
        return std::nullopt;
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      const std::size_t size = found->idiag_family == AF_INET6 ? 16 : 4;
      const auto* local = reinterpret_cast<const unsigned char*>(found->id.idiag_src);
      const auto* remote = reinterpret_cast<const unsigned char*>(found->id.idiag_dst);
      char state[3];
      std::snprintf(state, sizeof state, "%02X", found->idiag_state);
      ListeningTcpSocket raw{.v6 = size == 16,
                             .port = ntohs(found->id.idiag_sport),
                             .uid = static_cast<uid_t>(found->idiag_uid),
                             .inode = found->idiag_inode};
      std::memcpy(raw.address, local, size);
      entries.push_back(Entry{.local = tableText(local, size, ntohs(found->id.idiag_sport)),
                              .remote = tableText(remote, size, ntohs(found->id.idiag_dport)),
                              .state = state,
                              .uid = static_cast<long>(found->idiag_uid),
                              .inode = found->idiag_inode,
                              .raw = raw});
    }
    // The one lookup answers in a single message.
    if (exact) return entries;
  }
}

// The kernel's lookup of one connection: its local side `peer` (the server's), its remote
// side `us`, addresses in network byte order.
inet_diag_sockid connectionId(const void* peer, const void* us, std::size_t size, std::uint16_t peerPort, std::uint16_t ourPort) {
  inet_diag_sockid id{};
  id.idiag_sport = htons(peerPort);
  id.idiag_dport = htons(ourPort);
  std::memcpy(id.idiag_src, peer, size);
  std::memcpy(id.idiag_dst, us, size);
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return id;
}

// The owner of the server side of one connection. An accepted connection carries its owner
// itself; one still waiting in the listener's queue may not (older kernels show root for it
// until it is accepted), so the owner of the listener holding it counts then: every listener
// that could hold that address and port, the specific and the wildcard ones, in either table.
// `lookup` is the connection as the kernel's diagnostics look it up (its family and id).
std::optional<uid_t> ownerOf(const std::vector<std::string>& peerForms, const std::vector<std::string>& ourForms,
                             int family, const inet_diag_sockid& lookup) {
  if (auto found = diagnose(family, ~0u, &lookup)) {
    for (const auto& entry : *found) {
      for (std::size_t i = 0; i < peerForms.size(); ++i) {
        if (entry.local == peerForms[i] && entry.remote == ourForms[i] && entry.inode != 0 && entry.uid >= 0 &&
            entry.state != kListening) {
          return static_cast<uid_t>(entry.uid);
        }
      }
    }
  }
  std::vector<Entry> all;
  auto four = diagnose(AF_INET, 1u << kListenState, nullptr);
  auto six = four ? diagnose(AF_INET6, 1u << kListenState, nullptr) : std::nullopt;
  if (four && six) {
    all = std::move(*four);
    all.insert(all.end(), std::make_move_iterator(six->begin()), std::make_move_iterator(six->end()));
  } else {
    all = readTable("/proc/net/tcp");
    auto table6 = readTable("/proc/net/tcp6");
    all.insert(all.end(), std::make_move_iterator(table6.begin()), std::make_move_iterator(table6.end()));
  }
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
         tableText(reinterpret_cast<const unsigned char*>(meMapped.data()), 16, ntohs(me.sin_port))},
        AF_INET, connectionId(&peer.sin_addr, &me.sin_addr, 4, ntohs(peer.sin_port), ntohs(me.sin_port)));
  }
  if (mine.ss_family == AF_INET6 && theirs.ss_family == AF_INET6) {
    const auto& me = reinterpret_cast<const sockaddr_in6&>(mine);
    const auto& peer = reinterpret_cast<const sockaddr_in6&>(theirs);
    return ownerOf({tableText(peer.sin6_addr.s6_addr, 16, ntohs(peer.sin6_port))},
                   {tableText(me.sin6_addr.s6_addr, 16, ntohs(me.sin6_port))}, AF_INET6,
                   connectionId(peer.sin6_addr.s6_addr, me.sin6_addr.s6_addr, 16, ntohs(peer.sin6_port),
                                ntohs(me.sin6_port)));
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

std::optional<std::vector<ListeningTcpSocket>> listeningTcpSockets() {
  auto four = diagnose(AF_INET, 1u << kListenState, nullptr);
  if (!four) return std::nullopt;
  auto six = diagnose(AF_INET6, 1u << kListenState, nullptr);
  if (!six) return std::nullopt;
  std::vector<ListeningTcpSocket> out;
  out.reserve(four->size() + six->size());
  for (const auto* list : {&*four, &*six}) {
    for (const auto& entry : *list) out.push_back(entry.raw);
  }
  return out;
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
