// The phone application's web view on a preview, for a real browser: a loopback HTTP server
// (127.0.0.1, a free port) that carries each request it is given through one preview link as
// tunnel frames and streams the answer back as it comes (chunked), so that Chromium loads a
// preview's page, and every request that page makes, through the relay and the agent's tunnel.
//
// Each browser request is one exchange of the link; a browser that goes away aborts its
// exchange. close() (also the destructor) stops accepting and ends the open connections.
#pragma once

#include "testing/phone/preview_phone.hpp"

#include <cstdint>
#include <memory>

namespace mobrel::phone {

class PreviewWebView {
 public:
  PreviewWebView(kit::Executor executor, std::shared_ptr<PreviewPhone> link);
  ~PreviewWebView();
  PreviewWebView(const PreviewWebView&) = delete;
  PreviewWebView& operator=(const PreviewWebView&) = delete;

  std::uint16_t port() const;
  // Requests carried so far.
  std::size_t requestCount() const;
  void close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mobrel::phone
