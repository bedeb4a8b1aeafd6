/*
 * Runs one coroutine per accepted socket connection, which owns a Link and lives until that
 * connection's byte queue is finished. Bytes go from the socket callback into the bounded queue
 * and on to the JSON-RPC peer, whose handlers pass requests to the hub and notifications through a
 * HelloGate. The gate holds notifications until the hub has answered `_mobrel/hello`; a refusal
 * marks the link, and the response observer closes the socket behind the reply. The table of open
 * connections is shared with the coroutines, so each can remove its entry even after the server
 * object is gone.
 */
#include "connectors/acp/acp_reverse_server.hpp"

#include "MobrelConnectorKit/runtime/async_queue.hpp"
#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"
#include "MobrelConnectorKit/transports/json_rpc_peer.hpp"
#include "MobrelConnectorKit/transports/unix_socket_server.hpp"
#include "connectors/acp/acp_hub.hpp"
#include "platform/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <utility>
#include <vector>

namespace mobrel::connectors::acp {

namespace asio = boost::asio;
using kit::Awaitable;
using kit::JSONValue;

namespace {

// Holds a link's notifications until its hello is decided; one call at a time.
class HelloGate : public std::enable_shared_from_this<HelloGate> {
 public:
  // Pending is left once, for accepted or rejected, and neither of those is left again. A second
  // hello therefore cannot reopen a rejected link or shut an accepted one.
  enum class State { pending, accepted, rejected };
  // A notification with its line's text (a tool call's input is read from it).
  using Forward = std::function<Awaitable<void>(kit::JSONRPCNotification notification)>;

  HelloGate(kit::Executor executor, Forward forward) : strand_(kit::makeStrand(executor)), forward_(std::move(forward)) {}

  // The state check and the push happen in one strand call, so no notification can slip in between
  // an accept or reject and its effect. The captured shared pointer keeps the gate alive until the
  // queued call has run.
  Awaitable<void> receive(kit::JSONRPCNotification notification) {
    return kit::onStrand(strand_, [self = shared_from_this(),
                                   notification = std::move(notification)]() mutable -> Awaitable<void> {
      switch (self->state_) {
        case State::pending:
          // The earliest arrivals are kept and later ones dropped: with a limit of 100, number 101
          // is discarded with a log line and number 102 silently.
          if (self->buffered_.size() < AcpReverseServer::maxHeldNotifications) {
            self->buffered_.push_back(std::move(notification));
          } else if (!self->overflowLogged_) {
            self->overflowLogged_ = true;
            platform::log("acp")->info("acp reverse connection sent too many notifications before hello; dropping");
          }
          break;
        case State::accepted: co_await self->forward_(std::move(notification)); break;
        case State::rejected: break;
      }
      co_return;
    });
  }

  // Forwards what was held, in order, then lets everything through.
  Awaitable<void> accept() {
    return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<void> {
      if (self->state_ != State::pending) co_return;
      // Arrivals during the drain queue on the strand behind this call, so they follow in order.
      while (!self->buffered_.empty() && self->state_ == State::pending) {
        // Taken out of the queue before the await, so no reference into the deque is held while
        // the coroutine is suspended.
        auto notification = std::move(self->buffered_.front());
        self->buffered_.pop_front();
        co_await self->forward_(std::move(notification));
      }
      if (self->state_ == State::pending) self->state_ = State::accepted;
    });
  }

  // True when the gate was pending (and is now rejected).
  Awaitable<bool> rejectIfPending() {
    return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<bool> {
      // An accepted link yields false here, so a later hello that fails gets its error reply
      // without the connection being closed.
      if (self->state_ != State::pending) co_return false;
      self->state_ = State::rejected;
      self->buffered_.clear();
      co_return true;
    });
  }

  // Asked on the strand, so the answer waits behind a running accept: a hello timer that fires
  // during the drain sees accepted, not pending.
  Awaitable<State> state() {
    return kit::onStrand(strand_, [self = shared_from_this()]() -> Awaitable<State> { co_return self->state_; });
  }

 private:
  kit::Strand strand_;
  Forward forward_;
  State state_ = State::pending;
  std::deque<kit::JSONRPCNotification> buffered_;
  bool overflowLogged_ = false;
};

// The connection's coroutine holds the strong reference. Callbacks stored in the peer or the
// connection must take the link weakly, because the link owns both and a strong capture would form
// a cycle.
struct Link {
  std::string id;
  std::shared_ptr<kit::UnixSocketConnection> connection;
  std::shared_ptr<kit::JSONRPCPeer> peer;
  std::shared_ptr<HelloGate> gate;
  std::atomic<bool> refused{false};
  // The bound counts chunks as the socket delivered them, not bytes or messages.
  kit::AsyncQueue<std::string> chunks{AcpReverseServer::maxQueuedChunks};
  std::shared_ptr<asio::steady_timer> timer;
};

}  // namespace

std::shared_ptr<AcpReverseServer> AcpReverseServer::create(kit::Executor executor, std::string socketPath,
                                                           std::shared_ptr<AcpHub> hub,
                                                           std::chrono::duration<double> helloTimeout) {
  auto server = std::shared_ptr<AcpReverseServer>(
      new AcpReverseServer(executor, std::move(socketPath), std::move(hub), helloTimeout));
  // The accept callback is stored inside the server it calls, so a strong pointer would keep the
  // server alive for good. This is also why the socket server is made after the constructor has
  // returned.
  std::weak_ptr<AcpReverseServer> weak = server;
  server->server_ = std::make_unique<kit::UnixSocketServer>(
      executor, server->socketPath_, [weak](std::shared_ptr<kit::UnixSocketConnection> connection) {
        if (auto self = weak.lock()) {
          self->handle(std::move(connection));
        } else {
          connection->close();
        }
      });
  return server;
}

AcpReverseServer::AcpReverseServer(kit::Executor executor, std::string socketPath, std::shared_ptr<AcpHub> hub,
                                   std::chrono::duration<double> helloTimeout)
    : executor_(std::move(executor)),
      socketPath_(std::move(socketPath)),
      hub_(std::move(hub)),
      helloTimeout_(helloTimeout),
      connections_(std::make_shared<ConnectionSet>()) {}

AcpReverseServer::~AcpReverseServer() { stop(); }

void AcpReverseServer::start() {
  {
    // Cleared before listening begins; otherwise handle() would close a connection that arrives at
    // once.
    std::lock_guard lock(connections_->lock);
    connections_->stopped = false;
  }
  server_->start();
}

void AcpReverseServer::stop() {
  // Null when creating the socket server threw in create() and the destructor is cleaning up.
  if (server_) server_->stop();
  std::vector<std::shared_ptr<kit::UnixSocketConnection>> taken;
  {
    std::lock_guard lock(connections_->lock);
    connections_->stopped = true;
    // Copied out so that close() runs without the lock. The mutex is not recursive, and a close
    // that led back to the table would deadlock.
    for (auto& [id, connection] : connections_->open) taken.push_back(connection);
    connections_->open.clear();
  }
  for (const auto& connection : taken) connection->close();
}

// Counts links from their accept on, before any hello; stop() brings it to zero at once, while the
// coroutines may still be winding down.
std::size_t AcpReverseServer::openConnections() const {
  std::lock_guard lock(connections_->lock);
  return connections_->open.size();
}

void AcpReverseServer::handle(std::shared_ptr<kit::UnixSocketConnection> connection) {
  {
    // The stopped check and the insert share one critical section: a connection racing with stop()
    // is either in the table when stop() empties it or is closed here.
    std::unique_lock lock(connections_->lock);
    if (connections_->stopped) {
      lock.unlock();
      connection->close();
      return;
    }
    connections_->open[connection->id()] = connection;
  }
  auto link = std::make_shared<Link>();
  link->id = connection->id();
  link->connection = connection;
  std::weak_ptr<kit::UnixSocketConnection> weakConnection = connection;
  // Text written after the connection is gone is dropped without an error.
  link->peer = kit::JSONRPCPeer::create(executor_, [weakConnection](std::string text) -> Awaitable<void> {
    if (auto c = weakConnection.lock()) c->send(text);
    co_return;
  });
  auto hub = hub_;
  const std::string linkId = link->id;
  link->gate = std::make_shared<HelloGate>(executor_, [hub, linkId](kit::JSONRPCNotification notification) -> Awaitable<void> {
    co_await hub->handleLinkNotification(linkId, std::move(notification.method), std::move(notification.params),
                                         std::move(notification.text));
  });
  link->timer = std::make_shared<asio::steady_timer>(executor_);

  // Captures the hub and the connection table instead of `this`, so the coroutine does not depend
  // on the server's lifetime. co_spawn keeps the closure, and with it these captures, until the
  // coroutine ends.
  auto body = [link, hub, connections = connections_, timeout = helloTimeout_]() -> Awaitable<void> {
    std::weak_ptr<kit::JSONRPCPeer> weakPeer = link->peer;
    std::weak_ptr<kit::UnixSocketConnection> weakConnection = link->connection;
    auto closeLink = [weakConnection] {
      if (auto c = weakConnection.lock()) c->close();
    };
    auto gate = link->gate;
    std::weak_ptr<Link> raw = link;
    // Requests come with their message's text: a permission request is read from it.
    link->peer->setRawRequestHandler(
        [weakPeer, hub, gate, raw, linkId = link->id, closeLink](std::string method, JSONValue params,
                                                                std::string text) -> Awaitable<JSONValue> {
          if (method == "_mobrel/hello") {
            auto peer = weakPeer.lock();
            if (!peer) throw kit::JSONRPCError(kit::JSONRPCError::internalError, "连接已断开");
            JSONValue result;
            // A co_await is not allowed inside a catch block, so the exception is carried out of
            // it and rethrown once the gate has been settled.
            std::exception_ptr error;
            try {
              result = co_await hub->acceptHello(linkId, std::move(params), peer, closeLink);
            } catch (...) {
              error = std::current_exception();
            }
            if (error) {
              // The error reply goes out after the gate is settled.
              if (co_await gate->rejectIfPending()) {
                // Set before the handler returns, so the flag is already there when the observer
                // sees the hello's response.
                if (auto l = raw.lock()) l->refused = true;
              }
              std::rethrow_exception(error);
            }
            const JSONValue* accepted = result["accepted"];
            // Only a JSON boolean true opens the gate. A missing member, false or a value such as
            // 1 rejects the link, yet the result still goes back as an ordinary reply.
            if (accepted && accepted->boolValue() && *accepted->boolValue() && accepted->kind() == JSONValue::Kind::boolean) {
              // Awaited before the result is returned, so held notifications are forwarded before
              // the agent gets its answer.
              co_await gate->accept();
            } else if (co_await gate->rejectIfPending()) {
              if (auto l = raw.lock()) l->refused = true;
            }
            co_return result;
          }
          co_return co_await hub->handleLinkRequest(linkId, std::move(method), std::move(params), std::move(text));
        });
    // A request whose line cannot be read is answered as the agent's own process would be.
    link->peer->setUnreadableRequestHandler(
        [hub, linkId = link->id](kit::JSONRPCUnreadableRequest request) -> Awaitable<kit::JSONRPCError> {
          co_return co_await hub->handleUnreadableLinkRequest(linkId, std::move(request));
        });
    // Notifications come with their lines' text, one run at a time, in order; nothing after a
    // close is passed on.
    link->peer->keepNotificationText(true);
    link->peer->setNotificationRunHandler([gate, weakPeer](std::vector<kit::JSONRPCNotification> run) -> Awaitable<void> {
      for (auto& notification : run) {
        auto peer = weakPeer.lock();
        // Checked before each element: if the peer closes while the second of five is awaited, the
        // remaining three are not delivered.
        if (!peer || peer->isClosed()) co_return;
        co_await gate->receive(std::move(notification));
      }
    });
    link->peer->setResponseObserver([raw, weakConnection](const std::string& method, const JSONValue*) {
      if (method != "_mobrel/hello") return;
      auto l = raw.lock();
      // The exchange consumes the flag, so one refusal asks for one close. Pending writes go first
      // because the refusal itself may still be among them.
      if (l && l->refused.exchange(false)) {
        if (auto c = weakConnection.lock()) c->closeAfterPendingWrites();
      }
    });
    // The hello timer: closes a link that has not been accepted in time.
    link->timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
    // The handler holds the timer, keeping it alive while the wait is pending; a cancelled wait
    // arrives with an error and does nothing. Reading the gate's state needs an await, hence the
    // small coroutine.
    link->timer->async_wait([gate, closeLink, timer = link->timer](const boost::system::error_code& error) {
      if (error) return;
      asio::co_spawn(
          timer->get_executor(),
          [gate, closeLink]() -> Awaitable<void> {
            if (co_await gate->state() != HelloGate::State::accepted) {
              platform::log("acp")->info("acp reverse connection did not complete _mobrel/hello in time; closing");
              closeLink();
            }
          },
          asio::detached);
    });
    // Reading begins last, with the handlers and the timer already in place.
    link->connection->start(
        [raw, weakConnection](std::string bytes) {
          // A peer that outruns the reader by this much is dropped rather than buffered.
          auto l = raw.lock();
          if (l && !l->chunks.tryPush(std::move(bytes))) {
            if (auto c = weakConnection.lock()) c->close();
          }
        },
        [raw] {
          if (auto l = raw.lock()) l->chunks.finish();
        });
    // Each chunk is fully taken in before the next is popped, which keeps the byte order. The
    // socket's end callback finishes the queue and so ends the loop.
    for (;;) {
      auto chunk = co_await link->chunks.pop();
      if (!chunk) break;
      co_await link->peer->receive(std::move(*chunk));
    }
    // Link loss.
    link->timer->cancel();
    co_await link->peer->close("反向连接已断开");
    // The handlers capture the hub, and the hub was given this peer in acceptHello. Emptying them
    // releases those captures even if the peer outlives the link.
    link->peer->setHandlers({}, {});
    link->peer->setRawRequestHandler({});
    link->peer->setUnreadableRequestHandler({});
    link->peer->setNotificationRunHandler({});
    link->peer->setResponseObserver({});
    {
      // The lock is confined to this block so that it is not held across the await below. After
      // stop() the entry is already gone and the erase does nothing.
      std::lock_guard lock(connections->lock);
      connections->open.erase(link->id);
    }
    co_await hub->linkClosed(link->id);
  };
  asio::co_spawn(executor_, std::move(body), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      platform::log("acp")->warn("acp reverse connection ended with an error: {}", e.what());
    }
  });
}

}  // namespace mobrel::connectors::acp
