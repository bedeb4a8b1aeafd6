// Who holds the other end of a loopback TCP connection.
//
// A secret sent in the clear to a loopback port (a bearer token over plain http or ws) reaches
// whichever local user listens there: another user can take the port while our server is down.
// So right before such a request is written, the owner of the other end is looked up (in the
// kernel's socket diagnostics, else /proc/net/tcp and /proc/net/tcp6): the server side of the
// connection once it is accepted, else the listening socket that holds it (its uid), and
// anything not owned by this process's user is refused. The lookup is made for the connected socket itself, after the
// TCP handshake and before any byte is written.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace mobrel::kit {

// The loopback peer is another user's (or could not be told apart): nothing was sent.
class ForeignLoopbackPeer : public std::runtime_error {
 public:
  ForeignLoopbackPeer(int port, std::optional<uid_t> owner);
  int port() const noexcept { return port_; }
  const std::optional<uid_t>& owner() const noexcept { return owner_; }

 private:
  int port_;
  std::optional<uid_t> owner_;
};

// The owner of the server side of the connected TCP socket `fd`; nullopt when the kernel's
// tables show no such connection.
std::optional<uid_t> loopbackPeerOwner(int fd);

// Throws ForeignLoopbackPeer unless the peer of `fd` is a socket of this process's effective
// user. Reads the tables at the moment of the call. A peer off loopback is not checked.
void requireOwnLoopbackPeer(int fd);

// A TCP socket in the LISTEN state, as the kernel's socket diagnostics list it.
struct ListeningTcpSocket {
  bool v6 = false;
  unsigned char address[16] = {};  // network byte order; an IPv4 address in the first four bytes
  int port = 0;
  uid_t uid = 0;
  std::uint64_t inode = 0;
};

// Every listening TCP socket of both families, from the kernel's listening tables alone (which
// change only when a listener comes or goes, unlike /proc/net/tcp, whose reading in pieces can
// skip a line while connections come and go). nullopt when the kernel cannot be asked.
std::optional<std::vector<ListeningTcpSocket>> listeningTcpSockets();

// Whether a request with these header names carries a secret that the check guards.
bool carriesCredentials(std::string_view headerName);

}  // namespace mobrel::kit
