/*
 * Keeps one WebSocket link to a preview and sorts the frames that arrive on it into a queue per
 * id. open connects, fills the shared State and starts readLoop, which is the only reader of the
 * link; callers send straight to the link and take answers from the queues through next. The phone
 * and the reader coroutine both hold State, so it lives until both have let go of it. Its mutex
 * guards the queues, the id counter and the pause flag, and is released before anything is
 * awaited.
 */
#include "testing/phone/preview_phone.hpp"

#include "MobrelAgentCore/relay/relay_api.hpp"
#include "MobrelConnectorKit/runtime/async_event.hpp"
#include "MobrelConnectorKit/runtime/async_queue.hpp"
#include "MobrelConnectorKit/runtime/text_case.hpp"
#include "MobrelConnectorKit/transports/web_socket_transport.hpp"
#include "MobrelProtocol/protocol_version.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <map>
#include <mutex>

namespace mobrel::phone {

namespace asio = boost::asio;
using core::PreviewTunnelFrame;
using FrameQueue = kit::AsyncQueue<PreviewTunnelFrame>;

struct PreviewPhone::State {
  kit::Executor executor;
  std::shared_ptr<kit::BeastWebSocketConnection> link;
  std::mutex mutex;
  std::map<std::int64_t, std::shared_ptr<FrameQueue>> queues;
  std::int64_t lastId = 0;
  bool paused = false;
  // The gate of the current pause. resumeReading sets this event and puts a fresh one in its
  // place, so a waiting reader keeps its own pointer to the one it waits on.
  std::shared_ptr<kit::AsyncEvent> resumed = std::make_shared<kit::AsyncEvent>();
  bool closed = false;
  kit::AsyncEvent readerDone;

  // Makes the queue on first use from either side: a frame that comes before anyone waits for its
  // id is kept, and a caller may wait for an id before its first frame.
  std::shared_ptr<FrameQueue> queue(std::int64_t id) {
    std::lock_guard lock(mutex);
    auto& entry = queues[id];
    if (!entry) entry = std::make_shared<FrameQueue>(1 << 20);
    return entry;
  }

  void finishAll() {
    std::lock_guard lock(mutex);
    closed = true;
    for (auto& [id, queue] : queues) queue->finish();
  }

  static kit::Awaitable<void> readLoop(std::shared_ptr<State> self) {
    for (;;) {
      std::shared_ptr<kit::AsyncEvent> gate;
      {
        std::lock_guard lock(self->mutex);
        // Copied under the lock but awaited outside it, since resumeReading needs the same mutex
        // to open the gate.
        if (self->paused) gate = self->resumed;
      }
      if (gate) co_await gate->wait();
      std::string message;
      try {
        // The pause is checked only between messages, so a receive already waiting here when
        // pauseReading is called still delivers its message.
        message = co_await self->link->receiveData();
      } catch (...) {
        break;
      }
      auto decoded = PreviewTunnelFrame::decode(message);
      // A message that does not decode is dropped and the loop goes on; it does not end the link.
      if (auto* frame = std::get_if<PreviewTunnelFrame>(&decoded)) self->queue(frame->id)->tryPush(std::move(*frame));
    }
    // The queues finish before readerDone is set, so a caller back from shutDown finds them
    // finished already.
    self->finishAll();
    self->readerDone.set();
  }
};

std::optional<std::string> PreviewPhone::Response::header(std::string_view name) const {
  for (const auto& entry : headers) {
    if (kit::lowercased(entry.name) == kit::lowercased(name)) return entry.value;
  }
  return std::nullopt;
}

PreviewPhone::PreviewPhone(std::shared_ptr<State> state) : state_(std::move(state)) {}

PreviewPhone::~PreviewPhone() { close(); }

kit::Awaitable<std::shared_ptr<PreviewPhone>> PreviewPhone::open(kit::Executor executor, Link link) {
  auto parsed = boost::urls::parse_absolute_uri(link.relayURL);
  if (!parsed) throw std::invalid_argument("the relay address is not a URL");
  // The parse result only views link.relayURL; this copy owns its text and can be edited.
  boost::urls::url url(*parsed);
  url.set_scheme(url.scheme() == "http" ? "ws" : "wss");
  auto segments = url.segments();
  if (!segments.empty() && segments.back().empty()) segments.pop_back();
  for (const std::string& part : {std::string("client"), std::string("previews"), link.previewId, std::string("tunnel")}) {
    // Segments are added unencoded and the URL escapes them, so a reserved character in the
    // preview id cannot split the path.
    segments.push_back(part);
  }
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : core::RelayAPI::pairHeaders(link.pairId, link.clientToken)) headers[name] = value;
  // Assigned after the pair's headers, so on an equal name the protocol's value wins.
  for (const auto& [name, value] : protocol::ProtocolVersion::requestHeaders) headers[std::string(name)] = std::string(value);
  auto transport = std::make_shared<kit::BeastWebSocketTransport>(executor);
  auto connection = co_await transport->connect(std::string(url.buffer()), std::move(headers));
  auto state = std::make_shared<State>();
  state->executor = executor;
  state->link = std::dynamic_pointer_cast<kit::BeastWebSocketConnection>(connection);
  // Set before the reader starts, so its first receive already runs under this limit.
  state->link->setMaximumMessageSize(PreviewTunnelFrame::maxMessageBytes);
  asio::co_spawn(executor, State::readLoop(state), asio::detached);
  // The constructor is private, which std::make_shared could not reach.
  co_return std::shared_ptr<PreviewPhone>(new PreviewPhone(state));
}

std::int64_t PreviewPhone::newId() {
  std::lock_guard lock(state_->mutex);
  // Increments first, so the first id is 1; the lock keeps ids distinct between threads.
  return ++state_->lastId;
}

kit::Awaitable<void> PreviewPhone::send(PreviewTunnelFrame frame) {
  auto encoded = PreviewTunnelFrame::encode(frame);
  if (auto* failure = std::get_if<core::PreviewTunnelFrameError>(&encoded)) {
    throw std::invalid_argument("frame does not encode: " + failure->describe());
  }
  // The local pointer keeps the connection alive while the send is suspended, even if the phone is
  // destroyed meanwhile.
  auto link = state_->link;
  co_await link->sendData(std::move(std::get<std::string>(encoded)));
}

kit::Awaitable<void> PreviewPhone::sendRaw(std::string bytes) {
  auto link = state_->link;
  co_await link->sendData(std::move(bytes));
}

kit::Awaitable<PreviewTunnelFrame> PreviewPhone::next(std::int64_t id, std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto queue = state_->queue(id);
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // Races the queue against the timer; the first to succeed cancels the other. Index 1 means the
  // timer won, and an empty frame at index 0 means the queue was finished.
  auto outcome = co_await (queue->pop() || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) throw PreviewPhoneTimeout();
  auto frame = std::get<0>(std::move(outcome));
  if (!frame) throw std::runtime_error("the preview link closed");
  co_return std::move(*frame);
}

// The time-out applies to each frame, not to the whole answer: with 5 s allowed, ten frames 4 s
// apart take 40 s and still succeed. An error frame leaves ended false and keeps the status and
// body gathered so far. Frames of other kinds are skipped.
kit::Awaitable<PreviewPhone::Response> PreviewPhone::readResponse(std::int64_t id, std::chrono::milliseconds timeout) {
  Response response;
  for (;;) {
    auto frame = co_await next(id, timeout);
    if (const auto* head = frame.as<PreviewTunnelFrame::Response>()) {
      response.status = head->status;
      response.headers = head->headers;
    } else if (const auto* data = frame.as<PreviewTunnelFrame::Data>()) {
      response.body += data->payload;
      ++response.dataFrames;
      response.largestDataFrame = std::max(response.largestDataFrame, data->payload.size());
    } else if (frame.as<PreviewTunnelFrame::End>()) {
      response.ended = true;
      co_return response;
    } else if (const auto* error = frame.as<PreviewTunnelFrame::Error>()) {
      response.error = error->message;
      co_return response;
    }
  }
}

kit::Awaitable<PreviewPhone::Response> PreviewPhone::fetch(std::string method, std::string path, core::PreviewHeaders headers,
                                                           std::string body, std::chrono::milliseconds timeout) {
  const auto id = newId();
  co_await send(PreviewTunnelFrame::request(id, std::move(method), std::move(path), std::move(headers)));
  // The whole request goes out before any answer is read; frames that come early wait in the queue
  // for this id.
  for (auto& frame : PreviewTunnelFrame::dataFrames(id, body)) co_await send(std::move(frame));
  co_await send(PreviewTunnelFrame::end(id));
  co_return co_await readResponse(id, timeout);
}

void PreviewPhone::pauseReading() {
  std::lock_guard lock(state_->mutex);
  state_->paused = true;
}

void PreviewPhone::resumeReading() {
  std::shared_ptr<kit::AsyncEvent> gate;
  {
    std::lock_guard lock(state_->mutex);
    state_->paused = false;
    gate = std::exchange(state_->resumed, std::make_shared<kit::AsyncEvent>());
  }
  gate->set();
}

// Copies the state pointer before waiting, so readerDone outlives the phone if that is destroyed
// during the wait.
kit::Awaitable<void> PreviewPhone::shutDown() {
  close();
  auto state = state_;
  co_await state->readerDone.wait();
}

// Closes the link first and then opens the gate: a paused reader would otherwise stay at the gate
// and never notice the closed link. The destructor calls this again after shutDown, so it has to
// bear being repeated.
void PreviewPhone::close() {
  if (state_->link) state_->link->close();
  resumeReading();
}

}  // namespace mobrel::phone
