// A loopback port held by another user: a forked child that becomes "nobody" and listens on
// 127.0.0.1 (a free port). It never accepts; the kernel still completes connections to it, as
// it would for any squatter. Needs root (available() says whether it can run here). The
// destructor kills and reaps the child.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <sys/types.h>

namespace mobrel::testing {

class ForeignListener {
 public:
  // nullopt when this process cannot switch a child to another user.
  static std::unique_ptr<ForeignListener> start();
  ~ForeignListener();
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  uid_t owner() const noexcept { return owner_; }

 private:
  ForeignListener(pid_t child, std::uint16_t port, uid_t owner) : child_(child), port_(port), owner_(owner) {}
  pid_t child_;
  std::uint16_t port_;
  uid_t owner_;
};

}  // namespace mobrel::testing
