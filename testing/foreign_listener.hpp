// A loopback port held by another user: a forked child that becomes "nobody" and listens on
// 127.0.0.1 (a free port, or a given one, as a squatter takes a server's port while it is
// down). By default it never accepts; the kernel still completes connections to it, as it
// would for any squatter. With `accepts` it takes each connection and hands every byte it
// reads back to the test (connections(), received()). Needs root (start() gives nullptr
// where it cannot run). The destructor kills and reaps the child.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <sys/types.h>

namespace mobrel::testing {

class ForeignListener {
 public:
  struct Options {
    std::uint16_t port = 0;  // 0: a free port
    bool accepts = false;
  };
  // nullptr when this process cannot switch a child to another user or bind the port.
  static std::unique_ptr<ForeignListener> start(Options options);
  static std::unique_ptr<ForeignListener> start() { return start(Options{}); }
  ~ForeignListener();
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  uid_t owner() const noexcept { return owner_; }
  // With `accepts`: connections accepted so far, and every byte read from them.
  std::size_t connections();
  std::string received();

 private:
  ForeignListener(pid_t child, std::uint16_t port, uid_t owner, int reports)
      : child_(child), port_(port), owner_(owner), reports_(reports) {}
  void drain();
  pid_t child_;
  std::uint16_t port_;
  uid_t owner_;
  int reports_;  // the child's reports, non-blocking: 'C' per connection, 'D' + byte per byte
  std::size_t connections_ = 0;
  std::string received_;
  bool pendingData_ = false;
};

}  // namespace mobrel::testing
