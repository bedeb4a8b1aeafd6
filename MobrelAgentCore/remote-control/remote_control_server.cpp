/*
 * Listens on a loopback port, answers sealed status, focus and input requests, and streams the
 * screen to viewers in sealed chunks. The accept loop wraps an admitted socket in a connection
 * that calls back into handle, which opens the request and either seals a reply or turns the
 * connection into a viewer. Connections, viewers and stream settings belong to one strand, while
 * input, accessibility reads and encoder start and stop run as jobs on one serial thread. Encoder
 * packets return to the strand and fan out in broadcast. A generation counter makes an encoder job
 * that was overtaken by a newer one do nothing.
 */
#include "MobrelAgentCore/remote-control/remote_control_server.hpp"

#include "MobrelAgentCore/remote-control/remote_control_connection.hpp"
#include "platform/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <fmt/format.h>

#include <future>

#include <limits>
#include <map>

namespace mobrel::core {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using Response = RemoteControlResponse;

namespace {

// Missing members, strings, booleans and non-finite doubles all give the fallback, so coordinates
// read through here are finite.
double number(const json::object& o, const char* key, double fallback = 0) {
  auto it = o.find(key);
  if (it == o.end()) return fallback;
  const auto& v = it->value();
  if (v.is_double()) return std::isfinite(v.get_double()) ? v.get_double() : fallback;
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return fallback;
}

// An integer member clamped to 32 bits; `fallback` when missing or not an integer.
std::int32_t int32(const json::object& o, const char* key, std::int32_t fallback) {
  auto it = o.find(key);
  if (it == o.end()) return fallback;
  const auto& v = it->value();
  constexpr auto lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
  if (v.is_int64()) return static_cast<std::int32_t>(std::clamp<std::int64_t>(v.get_int64(), lo, hi));
  // Boost.JSON parses an integer as uint64 only when it does not fit int64, so a parsed value that
  // gets here is already above the 32-bit maximum.
  if (v.is_uint64()) return hi;
  // A double is not converted, even a whole one: "clicks": 2.0 yields the fallback 1.
  return fallback;
}

// A missing member and one of another type both read as the empty string, so callers cannot tell
// them from an empty string that was sent.
std::string string(const json::object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : std::string();
}

// Reads an optionally signed decimal number. A missing key, an empty value, a lone sign or a
// non-digit gives nothing, so the caller's default applies; a number that is too large saturates
// instead.
std::optional<std::int64_t> decimal(const std::map<std::string, std::string>& query, const char* key) {
  auto it = query.find(key);
  if (it == query.end()) return std::nullopt;
  std::string_view s = it->second;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Saturates before the multiplication could overflow. With fourteen nines, the first thirteen
    // digits already exceed the limit, so the fourteenth returns the int64 maximum, which the
    // callers then clamp or range-check. Characters after that point are not looked at.
    if (v > 1'000'000'000'000LL) return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

// The one serial thread of remote control's blocking work (input pauses, accessibility reads,
// the encoder's start and stop). Process-wide, so that no server's last reference dropped on
// that thread has to join it.
asio::thread_pool& blockingPool() {
  static asio::thread_pool pool(1);
  return pool;
}

}  // namespace

// Held by shared_ptr because strand coroutines, blocking jobs and posted packets can outlive the
// server object that owns it. Work that must finish captures a strong reference; callbacks stored
// in connections and in the encoder hold weak ones.
struct RemoteControlServer::Impl : std::enable_shared_from_this<Impl> {
  struct Viewer {
    std::shared_ptr<RemoteControlConnection> connection;
    // The opened stream request. Its channel and stamp stay fixed for the life of the stream, and
    // part labels are derived from it together with nextPart.
    RemoteControlSealing::OpenedRequest context;
    // The number of the next sealed block. It advances only when the connection accepts a chunk,
    // so the numbers of accepted blocks have no gaps.
    std::int64_t nextPart = 0;
    bool needsKeyframe = true;
    // Set again for every viewer when new parameter sets arrive; cleared only once they were
    // accepted together with a key frame.
    bool needsParameters = true;
  };

  explicit Impl(Options o) : options(std::move(o)), strand(kit::makeStrand(options.executor)) {
    if (!options.clock) options.clock = kit::RealClock::shared();
  }

  Options options;
  kit::Strand strand;
  // On strand.
  std::optional<asio::ip::tcp::acceptor> acceptor;
  // The raw pointer is only a lookup key; the shared_ptr beside it keeps the connection alive. A
  // streaming connection is also held in viewers, so both entries have to go before this object
  // lets go of it.
  std::map<RemoteControlConnection*, std::shared_ptr<RemoteControlConnection>> connections;
  std::map<RemoteControlConnection*, Viewer> viewers;
  // The settings of the viewer that last started the encoder. Viewers that join while it is set
  // share them, whatever they asked for.
  std::optional<ScreenStreamEncoder::Configuration> streamConfiguration;
  // Kept so that a viewer who joins later can be given the parameter sets ahead of its first key
  // frame.
  std::optional<protocol::Bytes> lastParameters;
  std::chrono::steady_clock::time_point lastKeyframeRequest{};
  // Any thread.
  std::atomic<std::uint64_t> encoderGeneration{0};
  // Guards listeningPort alone, which port() reads from outside the strand.
  mutable std::mutex portMutex;
  std::optional<std::uint16_t> listeningPort;
  // A copy of "there are viewers" for readers off the strand, which must not touch the map.
  // updateMirror has to follow each change to viewers.
  std::atomic<bool> streamingMirror{false};

  // Runs f on the serial thread and resumes the caller on its own executor with the result, or
  // with the exception f threw. The strand is free meanwhile, so strand state may have changed by
  // the time the await returns.
  template <class F>
  auto blocking(F f) -> kit::Awaitable<decltype(f())> {
    using R = decltype(f());
    co_return co_await asio::co_spawn(
        blockingPool().get_executor(), [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); },
        asio::use_awaitable);
  }

  kit::Awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer timer(strand, d);
    // The tuple form turns a cancelled wait into a plain early return instead of an exception.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // A reply that cannot be sealed, for instance because the pairing was cleared while the request
  // was being served, becomes a 403 rather than going out in the clear.
  Response sealed(const std::string& text, const RemoteControlSealing::OpenedRequest* context) {
    try {
      return {.status = 200, .contentType = "application/json", .body = options.sealing->sealJSON(text, context)};
    } catch (const std::exception&) {
      return Response::text(403, std::string(kNeedsPairing));
    }
  }
  Response sealed(const json::object& o, const RemoteControlSealing::OpenedRequest* context) {
    return sealed(json::serialize(o), context);
  }

  // Queries the system and may block, so coroutines run it through blocking. It takes streaming as
  // an argument because viewers may only be read on the strand.
  Status statusNow(bool streaming) {
    Status s;
    s.accessibility = options.input && options.input->isTrusted();
    s.screenCapture = options.screenCaptureAuthorized ? options.screenCaptureAuthorized() : false;
    s.secureInput = options.input && options.input->isSecureInputEnabled();
    s.armed = options.arm && options.arm->isArmed();
    s.streaming = streaming;
    s.frontmost = options.input ? options.input->frontmostApplicationName() : std::string();
    // A failing display query costs only the display list; the rest of the status is still
    // reported.
    try {
      if (options.displays) s.displays = options.displays();
    } catch (const std::exception&) {
    }
    return s;
  }

  void updateMirror() { streamingMirror = !viewers.empty(); }

  // Viewers that fell behind are rate-limited to one request per interval, while force skips the
  // limit for a newcomer who has no picture yet. A forced request also restarts the interval.
  void requestKeyframe(bool force) {
    auto now = std::chrono::steady_clock::now();
    if (!force && now - lastKeyframeRequest < kKeyframeRequestInterval) return;
    lastKeyframeRequest = now;
    options.encoder->requestKeyframe();
  }

  // Accepts only the two exact loopback spellings with the port in use now; a missing header,
  // another name or a missing port is refused. Once stop() has cleared the port, requests on any
  // connection still running fail here.
  bool allowedHost(const RemoteControlRequest& request) {
    auto it = request.headers.find("host");
    if (it == request.headers.end()) return false;
    std::optional<std::uint16_t> port;
    {
      std::lock_guard lock(portMutex);
      port = listeningPort;
    }
    if (!port) return false;
    return it->second == fmt::format("127.0.0.1:{}", *port) || it->second == fmt::format("localhost:{}", *port);
  }

  kit::Awaitable<std::optional<Response>> handle(std::shared_ptr<RemoteControlConnection> connection,
                                                  RemoteControlRequest request) {
    static const std::vector<std::string> getRoutes{"/status", "/focus", "/elements", "/stream"};
    static const std::vector<std::string> postRoutes{"/arm",    "/click", "/move", "/press", "/drag",
                                                     "/scroll", "/type",  "/key",  "/activate"};
    if (!allowedHost(request)) co_return Response::text(403, "rejected");
    // The page is served before the pairing check and without sealing, so it loads even when
    // nothing is paired.
    if (request.method == "GET" && (request.path == "/" || request.path == "/index.html")) {
      if (options.page.empty()) co_return Response::text(404, "not found");
      co_return Response::html(options.page);
    }
    if (!options.sealing->isConfigured()) co_return Response::text(403, std::string(kNeedsPairing));
    const auto& routes = request.method == "GET" ? getRoutes : postRoutes;
    // Routes are checked before the body is opened, because opening records the stamp: a request
    // for an unknown path is answered without using it up.
    if ((request.method != "GET" && request.method != "POST") ||
        std::find(routes.begin(), routes.end(), request.path) == routes.end()) {
      co_return Response::text(404, "not found");
    }
    std::string body = request.body;
    if (request.method == "GET") {
      auto it = request.query.find("sealed");
      if (it == request.query.end()) co_return Response::text(403, "rejected");
      // A GET has its sealed blob in the query. Wrapping it in the same JSON envelope as a POST
      // body lets both go through one open call, which also ties the request to this path.
      body = json::serialize(json::object{{"sealed", it->second}});
    }
    std::optional<RemoteControlSealing::OpenedRequest> opened;
    try {
      opened = options.sealing->open(body, request.path);
    } catch (const RemoteControlSealing::Rejected& r) {
      // The precise reason goes to the log only; the peer sees the same 403 for every case except
      // busy, which it may retry.
      platform::log("remote")->info("refused {} {}: {}", request.method, request.path, r.what());
      co_return r.rejection() == RemoteControlSealing::Rejection::busy ? Response::text(503, "busy")
                                                                        : Response::text(403, "rejected");
    }
    if (request.path == "/status") {
      // Read here, on the strand, before the job leaves for the blocking thread.
      bool streaming = !viewers.empty();
      auto status = co_await blocking([self = shared_from_this(), streaming] { return self->statusNow(streaming); });
      co_return sealed(statusJSON(status), &*opened);
    }
    if (request.path == "/focus") {
      auto focus = co_await blocking([a = options.accessibility] { return a->focus(); });
      co_return sealed(toJSON(focus), &*opened);
    }
    if (request.path == "/elements") {
      auto window = co_await blocking([a = options.accessibility] { return a->frontWindow(); });
      co_return sealed(toJSON(window), &*opened);
    }
    if (request.path == "/stream") {
      // Part labels exist only for requests with a channel, so without one no block of the stream
      // could be sealed.
      if (!opened->channel) co_return Response::text(403, "rejected");
      co_await startStream(connection, std::move(*opened), request.query);
      // No response object: startStream has already begun the reply, and broadcast writes the
      // rest.
      co_return std::nullopt;
    }
    auto fields = opened->fields();
    if (request.path == "/arm") {
      auto it = fields.find("on");
      // Only a literal true arms; a missing or non-boolean "on" disarms.
      options.arm->set(it != fields.end() && it->value().is_bool() && it->value().get_bool());
      bool streaming = !viewers.empty();
      auto status = co_await blocking([self = shared_from_this(), streaming] { return self->statusNow(streaming); });
      co_return sealed(statusJSON(status), &*opened);
    }
    co_return co_await input(request.path, fields, *opened);
  }

  // The pause gives the input time to take effect before focus is read. It waits on a timer, not
  // on the blocking thread, so other jobs can run meanwhile. The context is a reference and must
  // outlive the await, which holds because handle keeps the opened request in its frame.
  kit::Awaitable<Response> focusAfter(std::chrono::milliseconds delay, const RemoteControlSealing::OpenedRequest& context) {
    co_await sleep(delay);
    auto focus = co_await blocking([a = options.accessibility] { return a->focus(); });
    co_return sealed(toJSON(focus), &context);
  }

  kit::Awaitable<Response> input(const std::string& path, const json::object& f,
                                 const RemoteControlSealing::OpenedRequest& context) {
    const json::object locked{{"locked", true}};
    // The order matters: checkAndExtend comes last, so a request turned down for missing trust
    // never reaches it. Refusals are sealed 200 replies, which the client tells apart by their
    // member, "locked" or "trusted".
    if (!options.arm->isArmed()) co_return sealed(locked, &context);
    if (!options.input->isTrusted()) co_return sealed(json::object{{"trusted", false}}, &context);
    if (!options.arm->checkAndExtend()) co_return sealed(locked, &context);
    auto mods = RemoteInput::modifiers(string(f, "mods"));
    auto in = options.input;
    if (path == "/click") {
      double x = number(f, "x"), y = number(f, "y");
      // Anything but "right", including a missing button, is a left click.
      auto button = string(f, "button") == "right" ? RemoteInput::MouseButton::right : RemoteInput::MouseButton::left;
      int clicks = int32(f, "clicks", 1);
      co_await blocking([=] { in->click(button, clicks, mods, x, y); });
      co_return co_await focusAfter(150ms, context);
    }
    if (path == "/move") {
      double x = number(f, "x"), y = number(f, "y");
      co_await blocking([=] { in->move(x, y); });
      co_return sealed(json::object{}, &context);
    }
    if (path == "/press") {
      double x = number(f, "x"), y = number(f, "y");
      auto result = co_await blocking([a = options.accessibility, x, y] { return a->press(x, y); });
      co_return sealed(json::object{{"method", toRawValue(result)}}, &context);
    }
    if (path == "/drag") {
      double x1 = number(f, "x1"), y1 = number(f, "y1"), x2 = number(f, "x2"), y2 = number(f, "y2");
      co_await blocking([=] { in->drag(mods, x1, y1, x2, y2); });
      co_return co_await focusAfter(120ms, context);
    }
    if (path == "/scroll") {
      double x = number(f, "x"), y = number(f, "y");
      auto dx = int32(f, "dx", 0), dy = int32(f, "dy", 0);
      co_await blocking([=] { in->scroll(dx, dy, mods, x, y); });
      co_return sealed(json::object{}, &context);
    }
    if (path == "/type") {
      auto text = string(f, "text");
      bool typed = co_await blocking([=] { return in->typeText(text); });
      if (!typed) co_return Response::text(400, "text too long");
      co_return co_await focusAfter(80ms, context);
    }
    if (path == "/key") {
      auto key = string(f, "key");
      // Checked before queueing, so an unknown key is answered without occupying the blocking
      // thread.
      if (!RemoteInput::keyCode(key)) co_return Response::text(400, "unknown key " + key);
      co_await blocking([=] { in->pressKey(key, mods); });
      co_return co_await focusAfter(120ms, context);
    }
    if (path == "/activate") {
      auto pid = int32(f, "pid", 0);
      bool activated = co_await blocking([=] { return in->activate(pid); });
      co_return sealed(json::object{{"activated", activated}}, &context);
    }
    co_return Response::text(404, "not found");
  }

  kit::Awaitable<void> startStream(std::shared_ptr<RemoteControlConnection> connection,
                                   RemoteControlSealing::OpenedRequest context,
                                   const std::map<std::string, std::string>& query) {
    // Missing or unreadable values take the default, others are forced into range: w=5000 gives
    // 2400, w=abc gives 1280, fps=0 gives 1.
    auto clamp = [&](const char* key, std::int64_t fallback, std::int64_t lo, std::int64_t hi) {
      return static_cast<int>(std::clamp(decimal(query, key).value_or(fallback), lo, hi));
    };
    ScreenStreamEncoder::Configuration configuration{
        .width = clamp("w", 1280, 320, 2400), .framesPerSecond = clamp("fps", 10, 1, 30),
        .bitrate = clamp("bitrate", 2'000'000, 200'000, 8'000'000)};
    auto display = decimal(query, "display");
    if (display && *display >= 0 && *display <= std::numeric_limits<std::uint32_t>::max()) {
      configuration.displayID = static_cast<std::uint32_t>(*display);
    } else {
      configuration.displayID = 1;  // the main display comes first
    }
    connection->startStream("application/octet-stream");
    viewers[connection.get()] = Viewer{.connection = connection, .context = std::move(context)};
    updateMirror();
    // The newcomer waits for a key frame, which it gets with the parameter sets in one chunk.
    requestKeyframe(true);
    // An encoder already running for others is shared. A sole viewer always falls through and
    // starts it with its own configuration, even if an earlier configuration is still stored.
    if (streamConfiguration && viewers.size() > 1) co_return;
    streamConfiguration = configuration;
    auto generation = ++encoderGeneration;
    std::weak_ptr<Impl> weak = weak_from_this();
    asio::co_spawn(
        strand,
        [self = shared_from_this(), configuration, generation, weak]() -> kit::Awaitable<void> {
          bool failed = co_await self->blocking([self, configuration, generation, weak] {
            // A later start or stop has raised the counter while this job was queued, so starting
            // now would undo the newer decision.
            if (self->encoderGeneration != generation) return false;
            try {
              // The weak reference keeps the encoder's callback from holding this object alive.
              // The packet is only a reference, so its bytes are copied into shared storage before
              // the work moves to the strand.
              self->options.encoder->start(configuration, [weak](const ScreenStreamEncoder::Packet& packet) {
                auto impl = weak.lock();
                if (!impl) return;
                auto bytes = std::make_shared<protocol::Bytes>(packetBytes(packet));
                bool parameters = std::holds_alternative<ScreenStreamEncoder::ParameterSets>(packet);
                bool key = !parameters && std::get<ScreenStreamEncoder::Frame>(packet).isKeyframe;
                asio::post(impl->strand, [impl, bytes, parameters, key] { impl->broadcast(*bytes, parameters, key); });
              });
              return false;
            } catch (const std::exception& e) {
              platform::log("remote")->warn("the screen stream could not start: {}", e.what());
              return true;
            }
          });
          // A failed start ends the streams only if it is still the latest one; otherwise the
          // viewers now depend on a newer start.
          if (failed && self->encoderGeneration == generation) self->endEveryStream();
        },
        asio::detached);
  }

  // On strand: one packet to every viewer, sealed under the viewer's next part label.
  void broadcast(const protocol::Bytes& bytes, bool parameters, bool key) {
    // Parameter sets are not sent on their own. They are stored and go out in front of the next
    // key frame.
    if (parameters) {
      lastParameters = bytes;
      for (auto& [_, viewer] : viewers) viewer.needsParameters = true;
      return;
    }
    bool dropped = false;
    for (auto& [_, viewer] : viewers) {
      if (viewer.connection->closed()) continue;
      if (!key && viewer.needsKeyframe) continue;  // a delta frame cannot be decoded yet
      protocol::Bytes chunk;
      // Works on a copy of the counter. A first key frame uses part 0 for the parameter sets and
      // part 1 for the frame, leaving nextPart at 2 if the chunk is accepted and still at 0 if it
      // is not.
      auto part = viewer.nextPart;
      try {
        if (key && viewer.needsParameters) {
          if (!lastParameters) continue;
          auto label = options.sealing->partLabel(viewer.context, part++);
          if (!label) continue;
          chunk = options.sealing->sealBinary(*lastParameters, label);
        }
        auto label = options.sealing->partLabel(viewer.context, part++);
        if (!label) continue;
        auto block = options.sealing->sealBinary(bytes, label);
        // Both length-prefixed blocks share one chunk, so the connection takes or refuses
        // parameters and key frame together.
        chunk.insert(chunk.end(), block.begin(), block.end());
      } catch (const std::exception&) {
        continue;  // a packet that cannot be sealed is dropped
      }
      if (viewer.connection->sendChunk(chunk)) {
        viewer.nextPart = part;
        if (key) viewer.needsKeyframe = viewer.needsParameters = false;
      } else {
        // The viewer missed a frame that later delta frames build on, so it gets nothing more
        // until a key frame.
        viewer.needsKeyframe = true;
        dropped = true;
      }
    }
    // Asked once after the loop, however many viewers dropped the packet.
    if (dropped) requestKeyframe(false);
  }

  // The keys of viewers are needed to erase the matching connections, so viewers is cleared last.
  // Resetting the configuration lets the next viewer start the encoder afresh.
  void endEveryStream() {
    for (auto& [_, viewer] : viewers) viewer.connection->cancel();
    for (auto& [raw, _] : viewers) connections.erase(raw);
    viewers.clear();
    updateMirror();
    streamConfiguration.reset();
  }

  void closed(const std::shared_ptr<RemoteControlConnection>& connection) {
    connections.erase(connection.get());
    bool wasViewer = viewers.erase(connection.get()) > 0;
    updateMirror();
    // Only the departure of the last viewer stops the encoder. After endEveryStream or stop() the
    // viewer is already gone from the map, so no second stop is queued.
    if (wasViewer && viewers.empty()) {
      // Example: the last viewer leaves and its stop takes generation 5; if a new viewer starts
      // generation 6 before that job runs, the job sees 6 and leaves the encoder alone.
      auto generation = ++encoderGeneration;
      asio::co_spawn(
          strand,
          [self = shared_from_this(), generation]() -> kit::Awaitable<void> {
            co_await self->blocking([self, generation] {
              // A newer start supersedes this stop.
              if (self->encoderGeneration == generation) self->options.encoder->stop();
            });
          },
          asio::detached);
    }
  }

  kit::Awaitable<void> acceptLoop() {
    bool failing = false;  // whether the current run of accept failures has been logged
    while (acceptor && acceptor->is_open()) {
      auto [error, socket] = co_await acceptor->async_accept(strand, asio::as_tuple(asio::use_awaitable));
      if (error) {
        // stop() may have emptied the acceptor during the await, so it is tested again before use.
        if (error == asio::error::operation_aborted || !acceptor || !acceptor->is_open()) break;
        // Out of descriptors the same accept fails again at once: pause instead of spinning.
        if (!failing) platform::log("remote")->error("accept failed: {}; pausing", error.message());
        failing = true;
        try {
          co_await options.clock->sleep(kAcceptRetryPause);
        } catch (...) {
          break;
        }
        continue;
      }
      failing = false;
      boost::system::error_code ignored;
      auto peer = socket.remote_endpoint(ignored);
      // Leaving the iteration destroys the socket, which closes it.
      if (ignored || !peer.address().is_loopback()) continue;
      if (connections.size() >= kMaxConnections) {
        socket.close(ignored);
        continue;
      }
      // The connection is stored in this object, so strong references in its callbacks would form
      // a cycle and neither would be freed.
      std::weak_ptr<Impl> weak = weak_from_this();
      auto connection = std::make_shared<RemoteControlConnection>(
          std::move(socket),
          [weak](std::shared_ptr<RemoteControlConnection> c, RemoteControlRequest r)
              -> kit::Awaitable<std::optional<Response>> {
            auto self = weak.lock();
            if (!self) co_return std::nullopt;
            co_return co_await self->handle(std::move(c), std::move(r));
          },
          [weak](const std::shared_ptr<RemoteControlConnection>& c) {
            if (auto self = weak.lock()) self->closed(c);
          },
          options.requestTimeout);
      connections[connection.get()] = connection;
      connection->start();
    }
  }
};

// Must not be called from the blocking thread: the marker job could then never run and the wait
// would not end. Jobs posted after the marker are not waited for.
void RemoteControlServer::waitForBlockingWork() {
  // The thread is serial: a job posted now runs only after the earlier ones have returned.
  std::promise<void> done;
  auto finished = done.get_future();
  asio::post(blockingPool(), [&done] { done.set_value(); });
  finished.wait();
}

std::shared_ptr<RemoteControlServer> RemoteControlServer::create(Options options) {
  return std::shared_ptr<RemoteControlServer>(new RemoteControlServer(std::move(options)));
}

RemoteControlServer::RemoteControlServer(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

RemoteControlServer::~RemoteControlServer() = default;

kit::Awaitable<std::uint16_t> RemoteControlServer::start() {
  // From here on only impl is used, so the server object may go away while the coroutine is
  // suspended.
  auto impl = impl_;
  co_return co_await asio::co_spawn(
      impl->strand,
      [impl]() -> kit::Awaitable<std::uint16_t> {
        {
          std::lock_guard lock(impl->portMutex);
          // Starting twice returns the port already in use. Nothing suspends between this check
          // and storing the port, so two starts on the strand cannot both bind.
          if (impl->listeningPort) co_return *impl->listeningPort;
        }
        try {
          asio::ip::tcp::acceptor acceptor(impl->strand);
          asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
          acceptor.open(endpoint.protocol());
          acceptor.set_option(asio::socket_base::reuse_address(true));
          acceptor.bind(endpoint);
          acceptor.listen();
          auto port = acceptor.local_endpoint().port();
          if (port == 0) throw Failure("no port assigned");
          // Stored only after listen succeeded; on an earlier failure the local acceptor closes
          // itself and the state is unchanged, so start can be tried again.
          impl->acceptor.emplace(std::move(acceptor));
          {
            std::lock_guard lock(impl->portMutex);
            impl->listeningPort = port;
          }
          // The port is published first, because allowedHost refuses requests without it. The loop
          // holds a strong reference until the acceptor closes.
          asio::co_spawn(impl->strand, [impl] { return impl->acceptLoop(); }, asio::detached);
          co_return port;
        } catch (const Failure&) {
          throw;
        } catch (const std::exception& e) {
          throw Failure(e.what());
        }
      },
      asio::use_awaitable);
}

kit::Awaitable<void> RemoteControlServer::stop() {
  auto impl = impl_;
  co_await asio::co_spawn(
      impl->strand,
      [impl]() -> kit::Awaitable<void> {
        // Closing the acceptor aborts the pending accept, which ends the accept loop.
        if (impl->acceptor) {
          boost::system::error_code ignored;
          impl->acceptor->close(ignored);
          impl->acceptor.reset();
        }
        for (auto& [_, c] : impl->connections) c->cancel();
        impl->connections.clear();
        impl->viewers.clear();
        impl->updateMirror();
        {
          std::lock_guard lock(impl->portMutex);
          impl->listeningPort.reset();
        }
        // Overtakes a start still in the queue. Awaiting the job means that, unless something
        // newer took over, the encoder has been told to stop by the time this returns.
        auto generation = ++impl->encoderGeneration;
        co_await impl->blocking([impl, generation] {
          if (impl->encoderGeneration == generation) impl->options.encoder->stop();
        });
      },
      asio::use_awaitable);
}

std::optional<std::uint16_t> RemoteControlServer::port() const {
  std::lock_guard lock(impl_->portMutex);
  return impl_->listeningPort;
}

// Does its queries on the calling thread and may block it; currentStatus moves the same work to
// the blocking thread.
RemoteControlServer::Status RemoteControlServer::status() { return impl_->statusNow(impl_->streamingMirror); }

kit::Awaitable<RemoteControlServer::Status> RemoteControlServer::currentStatus() {
  auto impl = impl_;
  const bool streaming = impl->streamingMirror;
  co_return co_await impl->blocking([impl, streaming] { return impl->statusNow(streaming); });
}

bool RemoteControlServer::screenCaptureAuthorized() {
  return impl_->options.screenCaptureAuthorized && impl_->options.screenCaptureAuthorized();
}

// The first byte tells the kind: 0 for parameter sets, 1 for a key frame, 2 for a delta frame.
// Frame bytes follow directly; parameter sets put a JSON header and its length before the avcC
// record.
protocol::Bytes RemoteControlServer::packetBytes(const ScreenStreamEncoder::Packet& packet) {
  protocol::Bytes out;
  if (const auto* sets = std::get_if<ScreenStreamEncoder::ParameterSets>(&packet)) {
    auto header = fmt::format(R"({{"codec":"{}","width":{},"height":{}}})", sets->codec, sets->width, sets->height);
    out.push_back(0);
    // The header length as two bytes, high byte first: 300 is written as 1 and 44. It must stay
    // below 65536.
    out.push_back(static_cast<std::uint8_t>(header.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(header.size()));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), sets->avcC.begin(), sets->avcC.end());
    return out;
  }
  const auto& frame = std::get<ScreenStreamEncoder::Frame>(packet);
  out.push_back(frame.isKeyframe ? 1 : 2);
  out.insert(out.end(), frame.bytes.begin(), frame.bytes.end());
  return out;
}

std::string RemoteControlServer::statusJSON(const Status& s) {
  json::object o;
  o["accessibility"] = s.accessibility;
  o["screenCapture"] = s.screenCapture;
  o["secureInput"] = s.secureInput;
  o["armed"] = s.armed;
  o["streaming"] = s.streaming;
  o["frontmost"] = s.frontmost;
  json::array displays;
  for (const auto& d : s.displays) {
    displays.push_back(json::object{{"id", d.id}, {"x", d.x}, {"y", d.y}, {"width", d.width}, {"height", d.height}});
  }
  // Written even when empty, so clients always find an array.
  o["displays"] = std::move(displays);
  return json::serialize(o);
}

}  // namespace mobrel::core
