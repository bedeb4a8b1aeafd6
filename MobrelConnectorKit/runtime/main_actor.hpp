// The main actor: one process-wide strand for the host and every callback it hands out.
//
// The process installs it once at start on its io_context (tests install one per fixture;
// installing again replaces it). Before install, strand() throws std::logic_error.
// - post(callback): runs `callback` on the main strand later, never inline; callable from any
//   thread. This is how callbacks hop back to the host.
// - run(body): onStrand on the main strand; the awaiting coroutine resumes on its own
//   executor with the body's result or exception.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"

#include <boost/asio/post.hpp>

#include <utility>

namespace mobrel::kit {

class MainActor {
 public:
  static void install(const Executor& executor);
  static void uninstall() noexcept;
  static Strand strand();
  static bool isInstalled() noexcept;
  // True while the calling thread runs a handler on the main strand.
  static bool isCurrent() noexcept;

  template <class Callback>
  static void post(Callback&& callback) {
    boost::asio::post(strand(), std::forward<Callback>(callback));
  }

  template <class Body>
  static auto run(Body&& body) -> decltype(body()) {
    return onStrand(strand(), std::forward<Body>(body));
  }
};

}  // namespace mobrel::kit
