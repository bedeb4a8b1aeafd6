// A symmetric JSON-RPC 2.0 endpoint over any byte stream that carries one JSON message per
// line. It issues requests and notifications, matches responses to its own requests and
// serves the other side's requests and notifications. It owns no transport: the owner gives
// it a send function for outgoing text (one message, no line feed; the transport appends
// "\n") and feeds it incoming bytes with `receive`. JSONRPCConnection (json_rpc_connection.hpp)
// does both over a pair of byte streams.
//
// The peer is an actor: every operation runs on its own strand, one at a time, and an
// operation that awaits lets the others run meanwhile. Awaitables resume on the caller's
// executor.
//
// Owners: install handlers before the first `receive`; feed `receive` from one loop, awaiting
// each call before the next chunk (lines are handled strictly in order, once); call `close`
// when the input ends. `request` and `notify` may be called from any coroutine at any time.
//
// Nothing from the other side can fail `receive` or close the peer: a bad line is logged once
// (category "jsonrpc") and the next line is handled normally. A line our parser refuses is
// still answered where it can be: a request whose id reads from the raw text gets an error
// answer (UnreadableRequestHandler), a response to a request of ours fails that request;
// only a line without a readable id is dropped, and the log says so.
#pragma once

#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "MobrelConnectorKit/transports/line_framer.hpp"
#include "MobrelConnectorKit/runtime/one_shot_continuation.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace mobrel::kit {

// The JSON-RPC error object; also the error a request fails with when the other side
// answers with an error. Its description is its message.
class JSONRPCError : public std::runtime_error {
 public:
  static constexpr std::int64_t parseError = -32700;
  static constexpr std::int64_t methodNotFound = -32601;
  static constexpr std::int64_t invalidParams = -32602;
  static constexpr std::int64_t internalError = -32603;

  JSONRPCError(std::int64_t code, std::string message, std::optional<JSONValue> data = std::nullopt);

  std::int64_t code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  const std::optional<JSONValue>& data() const noexcept { return data_; }

  // {"code", "message", and "data" only when present}.
  JSONValue jsonValue() const;
  // Lenient: defaults -32603 "未知错误" for what is missing or mistyped; a JSON null "data"
  // is kept as null data.
  static JSONRPCError fromJSON(const JSONValue& value);

  friend bool operator==(const JSONRPCError& a, const JSONRPCError& b) noexcept {
    return a.code_ == b.code_ && a.message_ == b.message_ && a.data_ == b.data_;
  }
  std::size_t hash() const noexcept;

 private:
  std::int64_t code_;
  std::string message_;
  std::optional<JSONValue> data_;
};

// The peer's own failures.
class JSONRPCPeerError : public std::runtime_error {
 public:
  enum class Kind { timeout, closed, unencodable };

  static JSONRPCPeerError timeout(std::string method);
  static JSONRPCPeerError closed(std::string reason);
  static JSONRPCPeerError unencodable(std::string method);

  Kind kind() const noexcept { return kind_; }
  // The method (timeout, unencodable) or the close reason (closed).
  const std::string& detail() const noexcept { return detail_; }

  friend bool operator==(const JSONRPCPeerError& a, const JSONRPCPeerError& b) noexcept {
    return a.kind_ == b.kind_ && a.detail_ == b.detail_;
  }
  std::size_t hash() const noexcept;

 private:
  JSONRPCPeerError(Kind kind, std::string detail, std::string description);
  Kind kind_;
  std::string detail_;
};

// One notification from the other side.
struct JSONRPCNotification {
  std::string method;
  JSONValue params;
  // The notification's line as it arrived (without its line feed), for a handler that reads
  // a member as the other side holds it (RequestReader): only when the peer keeps it
  // (JSONRPCPeer::keepNotificationText), empty otherwise.
  std::string text = {};
};

// A request whose line our parser refuses (a lone surrogate, NaN or Infinity, nesting past
// JSONRPCPeer::kMaxDepth, ...): what can be read of it without the parser (RawJSON).
struct JSONRPCUnreadableRequest {
  std::string method;  // empty when it cannot be read either
  // Nothing when the id cannot be read (or there is none): then nothing can be answered.
  std::optional<JSONValue> id;
  std::string text;  // the line as it arrived, without its line feed
  std::string why;   // RawJSON::whyUnreadable
};

struct JSONRPCPeerOptions {
  std::shared_ptr<Clock> clock;  // request time-outs; default RealClock
  // An unterminated line longer than this is dropped (a line that arrives whole within one
  // chunk is handled whatever its length).
  std::size_t maxLineBytes = 16 * 1024 * 1024;
};

class JSONRPCPeer : public std::enable_shared_from_this<JSONRPCPeer> {
 public:
  static constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;
  // Nesting deeper than this makes a line undecodable.
  static constexpr std::size_t kMaxDepth = JSONValue::kMaxParseDepth;
  static constexpr std::size_t kMaxNotificationRun = 256;

  // Writes one message (no line feed). Awaited on the peer's strand, so a transport with a
  // bounded queue can hold the sender back; never called after close.
  using SendFunction = std::function<Awaitable<void>(std::string text)>;
  using RequestHandler = std::function<Awaitable<JSONValue>(std::string method, JSONValue params)>;
  using NotificationHandler = std::function<Awaitable<void>(std::string method, JSONValue params)>;
  // A request handler that also gets the text of the request's message as it arrived (one
  // line, without its line feed): a request read for the phone is read from that text
  // (RequestReader::forMessage), since `params` has already merged keys the peer keeps apart.
  using RawRequestHandler = std::function<Awaitable<JSONValue>(std::string method, JSONValue params, std::string text)>;
  // Takes a run of consecutive notifications already read, in their order, in one call (at
  // most kMaxNotificationRun). It is awaited before the line after the run is handled, as
  // the per-notification handler would be. A close can land while the run is handled: a
  // handler that must drop what comes after it checks isClosed() before each notification.
  using NotificationRunHandler = std::function<Awaitable<void>(std::vector<JSONRPCNotification> run)>;
  // Takes a request whose line cannot be read (also one without a readable id, whose answer
  // goes nowhere): the error it is answered with, after whatever the owner does about it (a
  // note on the task). Without one, the answer is -32700 naming what could not be read.
  using UnreadableRequestHandler = std::function<Awaitable<JSONRPCError>(JSONRPCUnreadableRequest request)>;
  // Told after each reply sent: the method and the result (nullptr for an error reply).
  using ResponseObserver = std::function<void(const std::string& method, const JSONValue* result)>;

  using Options = JSONRPCPeerOptions;

  static std::shared_ptr<JSONRPCPeer> create(const Executor& executor, SendFunction send, Options options = {});
  ~JSONRPCPeer();

  bool isClosed() const noexcept { return closed_.load(); }
  const Strand& strand() const noexcept { return strand_; }

  // Replace the handlers (empty functions clear them). Thread-safe; a request uses the
  // handler installed when its line is handled.
  void setHandlers(RequestHandler requestHandler, NotificationHandler notificationHandler);
  void setResponseObserver(ResponseObserver observer);
  // Installed, it takes every request in place of the request handler of setHandlers (empty
  // clears it, and the request handler serves again). Thread-safe, like setHandlers.
  void setRawRequestHandler(RawRequestHandler handler);
  // Thread-safe, like setHandlers; empty restores the default answer.
  void setUnreadableRequestHandler(UnreadableRequestHandler handler);
  // The default answer to a request whose line cannot be read: -32700 naming what.
  static JSONRPCError unreadableAnswer(const JSONRPCUnreadableRequest& request);
  // Installed, it takes every notification in place of the per-notification handler (empty
  // clears it). Thread-safe; a run uses the handler installed when it is handed over.
  void setNotificationRunHandler(NotificationRunHandler handler);
  // Whether the notifications a run handler gets carry their line's text (a copy of each
  // line; off by default). Thread-safe.
  void keepNotificationText(bool keep);

  // Sends a request with the next id (1, 2, 3 ...) and waits for its outcome: the result, or
  // JSONRPCError (an error response), JSONRPCPeerError timeout / closed / unencodable (no id
  // used then). Only a response, the time-out or close ends the wait; the caller's own
  // cancellation does not.
  Awaitable<JSONValue> request(std::string method, JSONValue params,
                               std::optional<std::chrono::duration<double>> timeout = std::nullopt);
  // Sends a notification; nothing after close. Never fails.
  Awaitable<void> notify(std::string method, JSONValue params);
  // Handles every complete line of the input so far: responses settled, notifications
  // handed to their handler and awaited, requests started in tasks of their own.
  Awaitable<void> receive(std::string chunk);
  // Closes once (the first reason stays): every waiting request fails with `closed`.
  Awaitable<void> close(std::string reason);

 private:
  using Box = OneShotContinuation<JSONValue>;
  using Outcome = std::variant<JSONValue, JSONRPCError>;

  JSONRPCPeer(const Executor& executor, SendFunction send, Options options);
  // The message of one line, or nothing for a blank or undecodable line or after close
  // (`undecodable` then says which).
  std::optional<JSONValue> parseLine(std::string_view line, bool& undecodable) const;
  // A line the parser refused: answered, failed or dropped by what its raw text holds.
  void handleUndecodable(std::string_view line);
  static Awaitable<void> answerUnreadable(std::weak_ptr<JSONRPCPeer> weak, UnreadableRequestHandler handler,
                                          JSONRPCUnreadableRequest request);
  bool takesRuns() const;
  Awaitable<void> deliverRun(std::vector<JSONRPCNotification> run);
  // `text` is the line of a request (empty for other messages).
  Awaitable<void> handleMessage(JSONValue message, std::string text = {});
  static Awaitable<void> serve(std::weak_ptr<JSONRPCPeer> weak, RequestHandler handler, RawRequestHandler rawHandler,
                               JSONValue id, std::string method, JSONValue params, std::string text);
  Awaitable<void> reply(JSONValue id, std::string method, Outcome outcome);
  void startTimer(const std::shared_ptr<Box>& box, const std::string& method, std::chrono::duration<double> delay,
                  const std::shared_ptr<boost::asio::cancellation_signal>& cancel);

  Executor executor_;
  Strand strand_;
  SendFunction send_;
  std::shared_ptr<Clock> clock_;
  // Strand state.
  LineFramer framer_;
  std::int64_t nextId_ = 1;
  std::map<std::int64_t, std::shared_ptr<Box>> pending_;
  std::optional<std::string> closedReason_;
  std::atomic<bool> closed_{false};
  // Handlers may be replaced from any thread.
  mutable std::mutex handlersMutex_;
  RequestHandler requestHandler_;
  NotificationHandler notificationHandler_;
  NotificationRunHandler notificationRunHandler_;
  RawRequestHandler rawRequestHandler_;
  UnreadableRequestHandler unreadableRequestHandler_;
  std::atomic<bool> keepsNotificationText_{false};
  ResponseObserver responseObserver_;
};

}  // namespace mobrel::kit
