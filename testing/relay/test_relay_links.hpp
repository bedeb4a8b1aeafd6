// The test relay's WebSocket links, written once for both stream types over ServerWebSocket:
// the link the relay state holds (RelayLink), and the three upgrades (an agent's link, a
// phone's link, a preview's tunnel or phone link) as plain coroutines over an upgrade request
// not answered yet (PendingUpgrade). What truly depends on the stream type (the refusal's HTTP
// reply and the WebSocket accept) is the stream's side of PendingUpgrade, in
// test_relay_serving.hpp. No Beast here.
#pragma once

#include "testing/relay/test_relay_state.hpp"
#include "testing/server_web_socket.hpp"

namespace mobrel::testing::relay_detail {

using Impl = TestRelay::Impl;
using Reply = Impl::Reply;

// One link: what the relay state sends is queued and written in order on the link's strand; a
// close ends the queue. Reads are the serving loop's own (it runs on that strand).
class RelayLink final : public Link, public std::enable_shared_from_this<RelayLink> {
 public:
  explicit RelayLink(std::unique_ptr<ServerWebSocket> socket);

  void sendText(std::string text) override;
  void sendBinary(std::string bytes) override;
  void close(int code, std::string reason) override;
  void abort() override;

  // The next message the other side sent, or nothing once the link ended.
  Awaitable<std::optional<std::string>> read();
  void setReadLimit(std::size_t bytes);

 private:
  struct Outgoing {
    std::string payload;
    std::optional<int> closeCode;
    bool binary = false;
  };

  void post(Outgoing item);
  void enqueue(Outgoing item);
  static Awaitable<void> writeLoop(std::shared_ptr<RelayLink> self);

  std::unique_ptr<ServerWebSocket> socket_;
  std::deque<Outgoing> queue_;
  bool writing_ = false;
  bool closed_ = false;
};

// An upgrade request read off one connection and not answered yet. Dropping it unanswered
// closes the connection.
class PendingUpgrade {
 public:
  virtual ~PendingUpgrade() = default;
  // Answers with this reply (recorded like any other); the connection then ends.
  virtual Awaitable<void> refuse(Reply reply) = 0;
  // The link, its answer announcing the relay's protocol version; nullptr when the handshake
  // failed.
  virtual Awaitable<std::shared_ptr<RelayLink>> accept() = 0;

  // Refuses with `status` ({"error":"refused"}) unless it is 101, else accepts: the link, or
  // nullptr when refused or the handshake failed.
  Awaitable<std::shared_ptr<RelayLink>> answer(int status);
};

// An agent's link at /agent/ws (test_relay_links.cpp).
Awaitable<void> serveUpgrade(std::shared_ptr<Impl> self, std::unique_ptr<PendingUpgrade> upgrade,
                             std::map<std::string, std::string> headers);
// A phone's link at /client/ws (test_relay_links.cpp); `target` carries its "?after=".
Awaitable<void> serveClientUpgrade(std::shared_ptr<Impl> self, std::unique_ptr<PendingUpgrade> upgrade,
                                   std::map<std::string, std::string> headers, std::string target);
// The preview WebSockets: the agent's tunnel at /agent/previews/<id>/tunnel and a phone's link
// at /client/previews/<id>/tunnel (test_relay_previews.cpp).
Awaitable<void> servePreviewUpgrade(std::shared_ptr<Impl> self, std::unique_ptr<PendingUpgrade> upgrade,
                                    std::map<std::string, std::string> headers, std::vector<std::string> segments);

}  // namespace mobrel::testing::relay_detail
