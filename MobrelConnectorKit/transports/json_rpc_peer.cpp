/*
 * Turns chunks of text into JSON-RPC messages and back, with the bodies of request, notify,
 * receive, close and reply running on one strand, so that pending_, nextId_ and closedReason_ need
 * no lock. Incoming text goes from receive through the framer and parseLine to deliverRun,
 * handleMessage or handleUndecodable. An outgoing request parks on a box in pending_, which a
 * response, the timer or close settles, whichever comes first. Incoming requests leave the strand
 * for a task in serve and come back to it in reply. Handlers sit behind handlersMutex_ and are
 * copied out before they are called.
 */
#include "MobrelConnectorKit/transports/json_rpc_peer.hpp"

#include "MobrelConnectorKit/runtime/raw_json.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "platform/log.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>

namespace mobrel::kit {

namespace asio = boost::asio;

namespace {

auto logger() {
  static const auto instance = platform::log("jsonrpc");
  return instance;
}

constexpr std::string_view kUnencodableResult = "结果无法编码为 JSON";

// A method and no id.
bool isNotification(const JSONValue& message) {
  // The method must be a string to count. An id of JSON null is still a member, so a message that
  // carries one is not a notification.
  const JSONValue* method = message["method"];
  return method != nullptr && method->stringValue() != nullptr && message["id"] == nullptr;
}

// Moves a member out of an object (its params need no copy); an empty object when absent.
JSONValue takeMember(JSONValue& message, std::string_view key) {
  // The key stays in the object with a moved-from value, so pointers to the other members remain
  // valid. A message that is not an object also yields an empty object.
  if (auto* members = message.mutableObject()) {
    if (auto found = members->find(key); found != members->end()) return std::move(found->second);
  }
  return JSONValue::object();
}

JSONRPCNotification takeNotification(JSONValue message) {
  // The message must have passed isNotification, since the method is dereferenced unchecked below.
  // Taking params first leaves the method member untouched.
  JSONValue params = takeMember(message, "params");
  return JSONRPCNotification{*message["method"]->stringValue(), std::move(params)};
}

}  // namespace

// ---- errors ----

JSONRPCError::JSONRPCError(std::int64_t code, std::string message, std::optional<JSONValue> data)
    : std::runtime_error(message), code_(code), message_(std::move(message)), data_(std::move(data)) {}

JSONValue JSONRPCError::jsonValue() const {
  JSONValue out = JSONValue::object({{"code", code_}, {"message", message_}});
  // Present null data is written as "data": null, while absent data leaves the member out, so both
  // survive a round trip through fromJSON.
  if (data_) out.set("data", *data_);
  return out;
}

JSONRPCError JSONRPCError::fromJSON(const JSONValue& value) {
  std::int64_t code = internalError;
  std::string message = "未知错误";
  std::optional<JSONValue> data;
  // Each member falls back on its own: {"code": 5} keeps 5 and takes the default message, while a
  // bare string instead of an object gives -32603, the default message and no data.
  if (value.objectValue() != nullptr) {
    if (const JSONValue* c = value["code"]) code = c->int64Value().value_or(internalError);
    if (const JSONValue* m = value["message"]; m && m->stringValue()) message = *m->stringValue();
    if (const JSONValue* d = value["data"]) data = *d;
  }
  return JSONRPCError(code, std::move(message), std::move(data));
}

std::size_t JSONRPCError::hash() const noexcept {
  std::size_t h = std::hash<std::int64_t>{}(code_);
  auto combine = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  combine(std::hash<std::string>{}(message_));
  // Presence is mixed in separately, so absent data and present data take different paths. The
  // hash covers the same three fields as operator==, which keeps equal errors at equal hashes.
  combine(data_ ? 1 : 0);
  if (data_) combine(data_->hash());
  return h;
}

JSONRPCPeerError::JSONRPCPeerError(Kind kind, std::string detail, std::string description)
    : std::runtime_error(std::move(description)), kind_(kind), detail_(std::move(detail)) {}

JSONRPCPeerError JSONRPCPeerError::timeout(std::string method) {
  // The description is built before the method is moved into the detail; the other factories keep
  // the same order.
  std::string description = "等 " + method + " 的回应超时";
  return JSONRPCPeerError(Kind::timeout, std::move(method), std::move(description));
}

JSONRPCPeerError JSONRPCPeerError::closed(std::string reason) {
  std::string description = reason;
  return JSONRPCPeerError(Kind::closed, std::move(reason), std::move(description));
}

JSONRPCPeerError JSONRPCPeerError::unencodable(std::string method) {
  std::string description = method + " 的参数无法编码成 JSON";
  return JSONRPCPeerError(Kind::unencodable, std::move(method), std::move(description));
}

std::size_t JSONRPCPeerError::hash() const noexcept {
  return std::hash<int>{}(static_cast<int>(kind_)) * 31 + std::hash<std::string>{}(detail_);
}

// ---- peer ----

std::shared_ptr<JSONRPCPeer> JSONRPCPeer::create(const Executor& executor, SendFunction send, Options options) {
  // The constructor is private, which rules out std::make_shared. Shared ownership is required
  // because the operations call shared_from_this.
  return std::shared_ptr<JSONRPCPeer>(new JSONRPCPeer(executor, std::move(send), std::move(options)));
}

JSONRPCPeer::JSONRPCPeer(const Executor& executor, SendFunction send, Options options)
    : executor_(executor),
      strand_(makeStrand(executor)),
      send_(std::move(send)),
      clock_(options.clock ? std::move(options.clock) : RealClock::shared()),
      framer_(options.maxLineBytes) {}

JSONRPCPeer::~JSONRPCPeer() {
  // A request coroutine keeps the peer alive while it waits, so nobody is parked here; the
  // boxes are settled anyway in case an owner dropped the peer without closing it.
  for (auto& [id, box] : pending_) box->resumeThrowing(JSONRPCPeerError::closed("jsonrpc peer released"));
}

void JSONRPCPeer::setHandlers(RequestHandler requestHandler, NotificationHandler notificationHandler) {
  // Both handlers change under one lock, so a reader that takes the lock sees either the old or
  // the new one whole. With an empty notification handler, notifications are dropped; with neither
  // request handler nor raw handler, requests are answered with methodNotFound.
  std::lock_guard lock(handlersMutex_);
  requestHandler_ = std::move(requestHandler);
  notificationHandler_ = std::move(notificationHandler);
}

void JSONRPCPeer::setNotificationRunHandler(NotificationRunHandler handler) {
  std::lock_guard lock(handlersMutex_);
  notificationRunHandler_ = std::move(handler);
}

void JSONRPCPeer::setRawRequestHandler(RawRequestHandler handler) {
  std::lock_guard lock(handlersMutex_);
  rawRequestHandler_ = std::move(handler);
}

void JSONRPCPeer::setUnreadableRequestHandler(UnreadableRequestHandler handler) {
  std::lock_guard lock(handlersMutex_);
  unreadableRequestHandler_ = std::move(handler);
}

void JSONRPCPeer::keepNotificationText(bool keep) { keepsNotificationText_.store(keep); }

bool JSONRPCPeer::takesRuns() const {
  // The answer holds only for this moment: the handler can be cleared before the run is handed
  // over, which is why deliverRun looks again.
  std::lock_guard lock(handlersMutex_);
  return static_cast<bool>(notificationRunHandler_);
}

void JSONRPCPeer::setResponseObserver(ResponseObserver observer) {
  std::lock_guard lock(handlersMutex_);
  responseObserver_ = std::move(observer);
}

void JSONRPCPeer::startTimer(const std::shared_ptr<Box>& box, const std::string& method,
                             std::chrono::duration<double> delay,
                             const std::shared_ptr<asio::cancellation_signal>& cancel) {
  // The timer holds only the box and the method, never the peer: a late time-out touches
  // nothing but an already settled box.
  auto clock = clock_;
  const auto sleepFor = std::chrono::duration_cast<Clock::Duration>(delay);
  // Spawned on the strand, so the box is settled there just as by a response or close. The
  // captured signal stays alive as long as the coroutine whose cancellation slot belongs to it.
  asio::co_spawn(
      strand_,
      [box, method, clock, sleepFor, cancel]() -> Awaitable<void> {
        try {
          co_await clock->sleep(sleepFor);
        } catch (...) {
        }
        // Also reached when the sleep was cancelled. By then request has finished with the box, so
        // this throw reaches nobody.
        box->resumeThrowing(JSONRPCPeerError::timeout(method));
      },
      asio::bind_cancellation_slot(cancel->slot(), asio::detached));
}

Awaitable<JSONValue> JSONRPCPeer::request(std::string method, JSONValue params,
                                          std::optional<std::chrono::duration<double>> timeout) {
  auto self = shared_from_this();
  auto body = [self, method = std::move(method), params = std::move(params),
                                        timeout]() mutable -> Awaitable<JSONValue> {
    // Checked on the strand, where close also runs, so a request either fails here or is
    // registered in time for close to find it.
    if (self->closedReason_) throw JSONRPCPeerError::closed(*self->closedReason_);
    // The id is only read here and is taken once encoding succeeds. If nextId_ is 3 and the params
    // cannot be encoded, the next request still goes out as 3. Nothing is awaited in between, so
    // two requests cannot read the same id.
    const std::int64_t id = self->nextId_;
    std::string text;
    try {
      text = JSONValue::object({{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}})
                 .jsonText();
    } catch (const protocol::EncodingError&) {
      throw JSONRPCPeerError::unencodable(method);
    }
    self->nextId_ = id + 1;
    // Registered before sending, so that an answer can never arrive unmatched.
    auto box = Box::make();
    self->pending_[id] = box;
    std::shared_ptr<asio::cancellation_signal> cancelTimer;
    // The timer starts before the send, so time spent in send_ counts against the timeout. An
    // expiry during the send is seen only when send_ has returned and the box is awaited.
    if (timeout) {
      cancelTimer = std::make_shared<asio::cancellation_signal>();
      self->startTimer(box, method, *timeout, cancelTimer);
    }

    // The failure is held back so that the timer and the pending_ entry are cleaned up on success
    // and failure alike, including when send_ itself throws.
    std::exception_ptr failure;
    JSONValue result;
    try {
      co_await self->send_(std::move(text));
      result = co_await box->value();
    } catch (...) {
      failure = std::current_exception();
    }
    if (cancelTimer) cancelTimer->emit(asio::cancellation_type::terminal);
    // The entry may already be gone, because close moves the whole map away. Handlers that settle
    // the box leave it in place, so this is where a finished request is removed.
    if (auto it = self->pending_.find(id); it != self->pending_.end() && it->second == box) self->pending_.erase(it);
    if (failure) std::rethrow_exception(failure);
    co_return result;
  };
  co_return co_await onStrand(strand_, std::move(body));
}

Awaitable<void> JSONRPCPeer::notify(std::string method, JSONValue params) {
  auto self = shared_from_this();
  auto body = [self, method = std::move(method), params = std::move(params)]() mutable -> Awaitable<void> {
    // Checked on the strand before anything is encoded; after close the call returns without a log
    // line.
    if (self->closedReason_) co_return;
    std::string text;
    try {
      text = JSONValue::object({{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}}).jsonText();
    } catch (const protocol::EncodingError&) {
      logger()->error("jsonrpc: notification unencodable, dropped");
      co_return;
    }
    try {
      // A throwing transport ends in a log line, so the caller cannot tell a sent notification
      // from a lost one.
      co_await self->send_(std::move(text));
    } catch (const std::exception& e) {
      logger()->error("jsonrpc: notification not sent: {}", e.what());
    }
  };
  co_await onStrand(strand_, std::move(body));
}

Awaitable<void> JSONRPCPeer::receive(std::string chunk) {
  auto self = shared_from_this();
  auto body = [self, chunk = std::move(chunk)]() -> Awaitable<void> {
    // For lines n1, n2, a request and n3 in one chunk, the run handler gets [n1, n2], then the
    // request is started, then the handler gets [n3] after the loop.
    self->framer_.append(chunk);
    // Consecutive notifications go to a run handler together, handed over before the next
    // other message and at the end of the chunk, so the order stays the lines' order.
    std::vector<JSONRPCNotification> run;
    while (auto line = self->framer_.nextLine()) {
      bool undecodable = false;
      std::optional<JSONValue> message = self->parseLine(*line, undecodable);
      if (!message) {
        // A blank line has no message and is not undecodable, so it is skipped without ending the
        // run: n1, blank, n2 still arrive as one run of two.
        if (undecodable) {
          // Answered in its own task, as any request: the lines after it go on meanwhile.
          if (!run.empty()) co_await self->deliverRun(std::exchange(run, {}));
          self->handleUndecodable(*line);
        }
        continue;
      }
      if (isNotification(*message) && self->takesRuns()) {
        run.push_back(takeNotification(std::move(*message)));
        // The text is copied from the line, since the message has just been moved from. The '\r'
        // of a CRLF ending is removed, as parseLine does for its own view.
        if (self->keepsNotificationText_.load()) {
          run.back().text.assign(*line);
          if (!run.back().text.empty() && run.back().text.back() == '\r') run.back().text.pop_back();
        }
        // Caps what one call receives: 600 notifications in one chunk arrive as 256, 256 and 88.
        // std::exchange leaves an empty vector to collect the next run.
        if (run.size() == kMaxNotificationRun) co_await self->deliverRun(std::exchange(run, {}));
        continue;
      }
      if (!run.empty()) co_await self->deliverRun(std::exchange(run, {}));
      // A request keeps its text for a raw request handler (a copy of the line; whichever
      // handler is installed when the message is handled gets what it takes).
      std::string text;
      // Only messages with both members pay for the copy; a response goes on with an empty text.
      if ((*message)["method"] != nullptr && (*message)["id"] != nullptr) {
        text.assign(*line);
        if (!text.empty() && text.back() == '\r') text.pop_back();
      }
      co_await self->handleMessage(std::move(*message), std::move(text));
    }
    if (!run.empty()) co_await self->deliverRun(std::move(run));
    // Asked once the complete lines have been taken, so the limit falls on the unterminated rest
    // and not on a long line that ended within this chunk.
    if (const std::size_t dropped = self->framer_.finishChunk()) {
      logger()->error("jsonrpc line over limit, dropped {} bytes", dropped);
    }
  };
  co_await onStrand(strand_, std::move(body));
}

Awaitable<void> JSONRPCPeer::close(std::string reason) {
  auto self = shared_from_this();
  auto body = [self, reason = std::move(reason)]() -> Awaitable<void> {
    if (self->closedReason_) co_return;
    self->closedReason_ = reason;
    // An atomic mirror of closedReason_ for isClosed, which may be called off the strand; code on
    // the strand reads closedReason_ itself.
    self->closed_.store(true);
    // The map is taken out before any box is settled, so whatever a resumed request does to
    // pending_ cannot disturb the loop. The clear is needed because a moved-from map is only
    // guaranteed to be valid, not empty.
    auto waiting = std::move(self->pending_);
    self->pending_.clear();
    for (auto& [id, box] : waiting) box->resumeThrowing(JSONRPCPeerError::closed(reason));
    co_return;
  };
  co_await onStrand(strand_, std::move(body));
}

// On the strand, from receive's body.
std::optional<JSONValue> JSONRPCPeer::parseLine(std::string_view line, bool& undecodable) const {
  undecodable = false;
  // A close can land while receive awaits a handler; the remaining lines of that chunk then come
  // back as nothing and are not reported as undecodable.
  if (closedReason_) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Covers the empty line as well. Only spaces count as blank, so a line holding just a tab goes
  // on to the parser.
  if (line.find_first_not_of(' ') == std::string_view::npos) return std::nullopt;
  try {
    return JSONValue::parse(line, kMaxDepth);
  } catch (const std::exception&) {
    undecodable = true;
    return std::nullopt;
  }
}

// On the strand, from receive's body. The one log line of an undecodable line.
void JSONRPCPeer::handleUndecodable(std::string_view line) {
  // The caller passes the line as framed, so the '\r' is cut again here; the logged size and the
  // text given to the handler exclude it.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string why = RawJSON::whyUnreadable(line, kMaxDepth);
  // An id as the other side wrote it, when it is one JSON-RPC allows: a number or a text.
  std::optional<JSONValue> id;
  if (auto raw = RawJSON::member(line, {"id"})) {
    try {
      // The id is parsed on its own, so it can be read though the line cannot:
      // {"id":7,"method":"m","params":NaN} yields 7. An id that is null, an array or an object
      // leaves the optional empty, and so does one that fails to parse.
      JSONValue value = JSONValue::parse(*raw);
      if (value.int64Value() || value.stringValue() != nullptr) id = std::move(value);
    } catch (const std::exception&) {
    }
  }
  // A request (or notification) by its method member, even one whose text cannot be read:
  // its id is the other side's own, never one of ours.
  if (RawJSON::member(line, {"method"})) {
    std::string method = RawJSON::text(line, {"method"}).value_or("");
    logger()->error("jsonrpc: undecodable line ({} bytes): {}; {}", line.size(), why,
                    id ? "a request, answered with an error" : "a request or notification without a readable id, not answered");
    UnreadableRequestHandler handler;
    {
      // Copied so that the lock is released before the handler runs; a handler may then call the
      // setters, which take the same non-recursive mutex.
      std::lock_guard lock(handlersMutex_);
      handler = unreadableRequestHandler_;
    }
    asio::co_spawn(executor_,
                   answerUnreadable(weak_from_this(), std::move(handler),
                                    JSONRPCUnreadableRequest{std::move(method), std::move(id), std::string(line), why}),
                   asio::detached);
    return;
  }
  // Requests sent from here carry integer ids, so a text id cannot match one. With request 4
  // pending, {"id":4,"result":NaN} makes that request fail at once with parseError instead of
  // waiting for its timeout or close.
  if (id && id->int64Value() && (RawJSON::member(line, {"result"}) || RawJSON::member(line, {"error"}))) {
    if (auto it = pending_.find(*id->int64Value()); it != pending_.end()) {
      logger()->error("jsonrpc: undecodable line ({} bytes): {}; the response to request {}, which fails", line.size(), why,
                      *id->int64Value());
      it->second->resumeThrowing(JSONRPCError(JSONRPCError::parseError, "读不了对方的回应（" + why + "）"));
      return;
    }
  }
  logger()->error("jsonrpc: undecodable line ({} bytes): {}; no id to answer, dropped", line.size(), why);
}

JSONRPCError JSONRPCPeer::unreadableAnswer(const JSONRPCUnreadableRequest& request) {
  return JSONRPCError(JSONRPCError::parseError, "Mobrel 读不了这条请求（" + request.why + "）");
}

// A task of its own, as `serve`: the owner may await its own strand first.
Awaitable<void> JSONRPCPeer::answerUnreadable(std::weak_ptr<JSONRPCPeer> weak, UnreadableRequestHandler handler,
                                              JSONRPCUnreadableRequest request) {
  // The default is prepared first and stands when no handler is installed or the handler throws a
  // std::exception.
  JSONRPCError answer = unreadableAnswer(request);
  if (handler) {
    try {
      answer = co_await handler(request);
    } catch (const std::exception& e) {
      logger()->error("jsonrpc: unreadable request handler failed: {}", platform::privateText(e.what()));
    }
  }
  // Tested after the handler, which is therefore told about requests without a readable id too,
  // even though its answer is then discarded.
  if (!request.id) co_return;
  // Locked only now, so a slow handler does not keep the peer alive.
  auto peer = weak.lock();
  if (!peer) co_return;
  try {
    co_await peer->reply(std::move(*request.id), std::move(request.method), std::move(answer));
  } catch (const std::exception& e) {
    logger()->error("jsonrpc: reply not sent: {}", e.what());
  }
}

Awaitable<void> JSONRPCPeer::deliverRun(std::vector<JSONRPCNotification> run) {
  NotificationRunHandler handler;
  {
    // Read anew at hand-over, so a handler replaced while the run was being collected already gets
    // this run.
    std::lock_guard lock(handlersMutex_);
    handler = notificationRunHandler_;
  }
  if (!handler) {
    // Cleared since the run began: each notification the usual way.
    for (auto& notification : run) {
      // Tested on each pass, as the peer can be closed while the previous notification is awaited.
      if (closedReason_) co_return;
      // Built without an id, so handleMessage takes its notification branch. The kept line text is
      // not passed on, as the per-notification handler has no parameter for it.
      JSONValue message = JSONValue::object({{"method", std::move(notification.method)}, {"params", std::move(notification.params)}});
      co_await handleMessage(std::move(message));
    }
    co_return;
  }
  try {
    // The run is given away whole: if the handler throws partway, the rest of it is not delivered
    // again.
    co_await handler(std::move(run));
  } catch (const std::exception& e) {
    logger()->error("jsonrpc: notification run handler failed: {}", platform::privateText(e.what()));
  }
}

// On the strand, from receive's body.
Awaitable<void> JSONRPCPeer::handleMessage(JSONValue message, std::string text) {
  if (closedReason_) co_return;
  // Method and id make a request, a method alone a notification, an id alone a response. A method
  // that is not a string counts as none, so such a message is judged by its id.
  const JSONValue* methodMember = message["method"];
  const std::string* method = methodMember != nullptr ? methodMember->stringValue() : nullptr;
  const JSONValue* id = message["id"];
  // Moves the value but erases no member, so the method and id pointers taken above stay valid.
  JSONValue params = takeMember(message, "params");

  if (method != nullptr && id == nullptr) {
    NotificationHandler handler;
    {
      std::lock_guard lock(handlersMutex_);
      handler = notificationHandler_;
    }
    if (!handler) co_return;
    try {
      // Awaited, so the next line waits for it. A handler must not await a request on this same
      // peer here: the response would sit behind the line still being handled.
      co_await handler(*method, std::move(params));
    } catch (const std::exception& e) {
      logger()->error("jsonrpc: notification handler for {} failed: {}", *method, platform::privateText(e.what()));
    }
    co_return;
  }
  if (method != nullptr) {
    RequestHandler handler;
    RawRequestHandler rawHandler;
    {
      std::lock_guard lock(handlersMutex_);
      handler = requestHandler_;
      rawHandler = rawRequestHandler_;
    }
    // Spawned rather than awaited, so receive goes on reading. That lets a request handler send
    // its own request through this peer and get the response. Id and method are copied because the
    // message ends with this coroutine.
    asio::co_spawn(executor_,
                   serve(weak_from_this(), std::move(handler), std::move(rawHandler), *id, *method, std::move(params),
                         std::move(text)),
                   asio::detached);
    co_return;
  }
  if (id == nullptr) {
    logger()->error("jsonrpc: message with neither method nor id, dropped");
    co_return;
  }
  // nextId_ only produces integers, so any other id cannot belong to a request sent from here.
  const std::optional<std::int64_t> number = id->int64Value();
  if (!number) {
    logger()->error("jsonrpc: response with non-integer id, dropped");
    co_return;
  }
  auto it = pending_.find(*number);
  if (it == pending_.end()) {
    logger()->error("jsonrpc: response for unknown or already-settled id, dropped");
    co_return;
  }
  const JSONValue* error = message["error"];
  // A null error counts as no error: {"id":3,"error":null,"result":5} returns 5 to request 3. If
  // both members are missing, the request returns a default JSONValue.
  if (error != nullptr && !error->isNull()) {
    it->second->resumeThrowing(JSONRPCError::fromJSON(*error));
  } else {
    const JSONValue* result = message["result"];
    it->second->resumeReturning(result != nullptr ? *result : JSONValue());
  }
}

// A task of its own per incoming request. It holds the peer weakly: a peer released while a
// handler runs sends no reply. The handler is the one installed when the line was handled.
Awaitable<void> JSONRPCPeer::serve(std::weak_ptr<JSONRPCPeer> weak, RequestHandler handler,
                                   RawRequestHandler rawHandler, JSONValue id, std::string method, JSONValue params,
                                   std::string text) {
  Outcome outcome = JSONValue();
  // The raw handler wins when both are installed; methodNotFound is the answer only when both are
  // empty.
  if (!handler && !rawHandler) {
    outcome = JSONRPCError(JSONRPCError::methodNotFound, "不支持 " + method);
  } else {
    try {
      if (rawHandler) {
        outcome = co_await rawHandler(method, std::move(params), std::move(text));
      } else {
        outcome = co_await handler(method, std::move(params));
      }
    } catch (const JSONRPCError& e) {
      outcome = e;
    } catch (const std::exception& e) {
      outcome = JSONRPCError(JSONRPCError::internalError, e.what());
    } catch (...) {
      outcome = JSONRPCError(JSONRPCError::internalError, "未知错误");
    }
  }
  auto peer = weak.lock();
  if (!peer) co_return;
  try {
    co_await peer->reply(std::move(id), std::move(method), std::move(outcome));
  } catch (const std::exception& e) {
    logger()->error("jsonrpc: reply not sent: {}", e.what());
  }
}

Awaitable<void> JSONRPCPeer::reply(JSONValue id, std::string method, Outcome outcome) {
  auto self = shared_from_this();
  auto body = [self, id = std::move(id), method = std::move(method),
                              outcome = std::move(outcome)]() mutable -> Awaitable<void> {
    // A handler that finishes after close gets no reply sent, and the observer is not told either.
    if (self->closedReason_) co_return;
    // Does double duty: it chooses the result or error form here, and it is what the observer
    // receives, with null meaning an error reply.
    const JSONValue* result = std::get_if<JSONValue>(&outcome);
    std::string text;
    bool encoded = true;
    try {
      if (result != nullptr) {
        text = JSONValue::object({{"id", id}, {"jsonrpc", "2.0"}, {"result", *result}}).jsonText();
      } else {
        text = JSONValue::object({{"error", std::get<JSONRPCError>(outcome).jsonValue()}, {"id", id}, {"jsonrpc", "2.0"}})
                   .jsonText();
      }
    } catch (const protocol::EncodingError&) {
      encoded = false;
    }
    if (!encoded) {
      logger()->error("jsonrpc: response unencodable, falling back to internalError");
      // The other side now gets an error under the same id, so the observer must see an error
      // reply too, not the result that could not be encoded.
      result = nullptr;
      try {
        text = JSONValue::object({{"error", JSONValue::object({{"code", JSONRPCError::internalError},
                                                               {"message", kUnencodableResult}})},
                                  {"id", id},
                                  {"jsonrpc", "2.0"}})
                   .jsonText();
        encoded = true;
      } catch (const protocol::EncodingError&) {
        // Only the id could be at fault now, and ids come from parsed text: cannot happen.
      }
    }
    // If the send throws, the observer is skipped and the exception goes to serve or
    // answerUnreadable, which log it.
    if (encoded) co_await self->send_(std::move(text));
    ResponseObserver observer;
    {
      std::lock_guard lock(self->handlersMutex_);
      observer = self->responseObserver_;
    }
    // Called on the strand with the mutex released, so the observer may replace handlers, but the
    // strand is held until it returns. The pointer refers to the outcome inside this coroutine and
    // must not be kept.
    if (observer) observer(method, result);
  };
  co_await onStrand(strand_, std::move(body));
}

}  // namespace mobrel::kit
