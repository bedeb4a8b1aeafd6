// The remote-control server over real loopback sockets: sealed routes, arming, input, the
// HTTP framing limits, reply order, and the sealed screen stream decoded by ffprobe.
#include "MobrelAgentCore/remote-control/remote_control_connection.hpp"
#include "MobrelAgentCore/remote-control/remote_control_server.hpp"
#include "MobrelProtocol/workspace_records.hpp"
#include "platform/log.hpp"
#include "testing/process_run.hpp"
#include "testing/run_co.hpp"
#include "testing/screen_test_support.hpp"
#include "testing/workspace_phone.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Both ends use this one key: the fixture hands it to the server's sealing and to the phone, and
// each call builds an equal copy from 32 bytes of 9.
protocol::PairKey pairKey() {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(9);
  return protocol::PairKey(raw);
}

// The first request packs several rules together: the method is upper-cased, the path keeps its
// percent escapes while query values are decoded, a name without "=" maps to an empty value,
// header names are looked up in lower case, and blanks and tabs around a value are trimmed.
TEST(RemoteControlRequestParse, FollowsTheWireRules) {
  auto r = RemoteControlRequest::parse("get /a%20b?x=%41&y HTTP/1.1\r\nHost: h\r\nContent-Length : 5\r\nX:  v \t");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->path, "/a%20b");
  EXPECT_EQ(r->query, (std::map<std::string, std::string>{{"x", "A"}, {"y", ""}}));
  EXPECT_EQ(r->headers.count("content-length"), 0u) << "a space before the colon is part of the name";
  EXPECT_EQ(r->headers.at("x"), "v");
  // A repeated name keeps its last value, the empty pair between the two "&" is dropped, and an
  // escape that isn't hex stays as written.
  auto q = RemoteControlRequest::parse("GET /?a=1&a=2&&b=%zz HTTP/1.1");
  EXPECT_EQ(q->query, (std::map<std::string, std::string>{{"a", "2"}, {"b", "%zz"}}));
  // Only the first "?" splits path from query; the second one becomes part of the name.
  auto s = RemoteControlRequest::parse("GET /x?y?z HTTP/1.1");
  EXPECT_EQ(s->path, "/x");
  EXPECT_EQ(s->query, (std::map<std::string, std::string>{{"y?z", ""}}));
  EXPECT_FALSE(RemoteControlRequest::parse("GET"));
  EXPECT_FALSE(RemoteControlRequest::parse("GET /\xFF HTTP/1.1"));
  // A status without a reason phrase of its own gets "Status"; the 20 characters compared run up
  // to and including the carriage return.
  EXPECT_EQ(RemoteControlResponse::text(418, "x").serialize().substr(0, 20), "HTTP/1.1 418 Status\r");
}

// A server on its own thread with fake input and accessibility, a fake picture and real x264.
class RemoteControlServerTest : public ::testing::Test {
 protected:
  // The sealing has its key before the server starts, and requestTimeout is copied into the server
  // here, so a derived fixture must set it before calling this.
  void SetUp() override {
    sealing->configure("agent-9", pairKey());
    auto input = std::make_shared<RemoteInput>(events, tree, [](auto) {});
    server = RemoteControlServer::create({
        .executor = io.get_executor(),
        .encoder = std::make_shared<ScreenStreamEncoder>(
            [] {
              auto c = std::make_unique<platform::FakeScreenCapture>();
              c->layout = {{.id = 1, .width = 640, .height = 360}};
              return c;
            },
            platform::H264Compressor::x264()),
        .sealing = sealing,
        .arm = arm,
        .input = input,
        .accessibility = std::make_shared<RemoteAccessibility>(tree, input),
        .displays = [] { return std::vector<platform::DisplayBounds>{{.id = 1, .width = 640, .height = 360}}; },
        .page = "<!doctype html><title>page</title>",
        .clock = clock,
        .requestTimeout = requestTimeout,
    });
    // The thread must be running before the next line, which blocks this one until start() has
    // completed on io.
    thread = std::thread([this] { io.run(); });
    port = asio::co_spawn(io, server->start(), asio::use_future).get();
  }
  // stop() runs on io, so it is waited for while the thread still serves the context; only then is
  // the work guard dropped, the context stopped and the thread joined.
  void TearDown() override {
    asio::co_spawn(io, server->stop(), asio::use_future).get();
    work.reset();
    io.stop();
    thread.join();
    // Remote control's blocking thread lets go of `io` before it goes.
    RemoteControlServer::waitForBlockingWork();
  }

  // Test sockets belong to a context of their own that is not run, so the tests use them with
  // blocking calls only.
  tcp::socket connect() {
    tcp::socket s(client);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    return s;
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  // An empty hostHeader means the server's own address and port; a test passes another name to
  // check how the server treats a foreign host.
  std::string get(const std::string& target, const std::string& hostHeader = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: " + (hostHeader.empty() ? host() : hostHeader) + "\r\n\r\n";
  }
  // Sending the same Sealed a second time repeats the request byte for byte, which is how the
  // tests make a replay.
  std::string post(const testing::WorkspacePhone::Sealed& sealed) {
    return "POST " + sealed.path + " HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: " +
           std::to_string(sealed.body.size()) + "\r\n\r\n" + sealed.body;
  }

  struct Reply {
    int status = 0;
    std::string body;
  };
  // One Content-Length reply; status 0 when the server closed the connection instead.
  static Reply read(tcp::socket& s, asio::streambuf& buffer) {
    // read_until may take in more than the head. The surplus stays in the buffer as the start of
    // the body or of the next reply, so replies on one connection must be read through the same
    // buffer.
    boost::system::error_code error;
    asio::read_until(s, buffer, "\r\n\r\n", error);
    if (error) return {};
    std::string all(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
    auto headEnd = all.find("\r\n\r\n");
    std::string head = all.substr(0, headEnd);
    auto lengthAt = head.find("Content-Length: ");
    // 16 is the length of "Content-Length: ", so the number starts right behind it.
    std::size_t length = std::stoul(head.substr(lengthAt + 16));
    buffer.consume(headEnd + 4);
    // Only the missing part is read: with a length of 100 and 40 bytes already buffered, this
    // waits for 60 more. Asking for more would block on a connection that stays open.
    if (buffer.size() < length) asio::read(s, buffer, asio::transfer_exactly(length - buffer.size()));
    std::string body(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + length);
    buffer.consume(length);
    // "HTTP/1.1 " takes nine characters, so the three status digits start at index 9.
    return {std::stoi(head.substr(9, 3)), body};
  }
  // Opens a fresh connection for each request and drops it, with anything left in the buffer, on
  // return. Tests that expect several replies on one connection use connect() and read()
  // themselves.
  Reply exchange(const std::string& request) {
    auto s = connect();
    asio::write(s, asio::buffer(request));
    asio::streambuf buffer;
    return read(s, buffer);
  }
  // The reply is opened with the request it answers, so callers must keep the Sealed they sent. A
  // wrong status is reported with its body, but does not stop the attempt to open it.
  json::value opened(const Reply& reply, const testing::WorkspacePhone::Sealed& request) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(phone.openReply(reply.body, request));
  }
  // Each call seals anew, which a test needs whenever it repeats a route, because a request
  // already used is refused.
  testing::WorkspacePhone::Sealed sealedGet(const std::string& path, bool channel = true) {
    return phone.seal(path, json::object{}, channel);
  }
  // Moves the sealed text from the JSON body into the query string for a GET. Whatever is passed
  // as more, such as "&w=320", is appended in plain text outside the seal.
  std::string target(const testing::WorkspacePhone::Sealed& s, const std::string& more = "") {
    auto sealed = json::parse(s.body).at("sealed").as_string();
    return s.path + "?sealed=" + std::string(sealed) + more;
  }
  // Searches everything recorded since the fixture was built, so a check that an event is absent
  // belongs before the first request that may post it.
  bool posted(const std::string& event) {
    return std::find(events->events.begin(), events->events.end(), event) != events->events.end();
  }

  // Declared first and therefore destroyed last, after the server and the other members that may
  // still refer to it.
  asio::io_context io;
  // Keeps io.run() from returning while nothing is queued, as is the case when the thread starts
  // before the server's start() is spawned.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  asio::io_context client;
  std::thread thread;
  // The server shares this object and the ones below, so a test can change pairing, arming or the
  // fake input while the server runs.
  std::shared_ptr<RemoteControlSealing> sealing = std::make_shared<RemoteControlSealing>();
  std::shared_ptr<WorkspaceArm> arm = std::make_shared<WorkspaceArm>();
  std::shared_ptr<platform::FakeInputEvents> events = std::make_shared<platform::FakeInputEvents>();
  std::shared_ptr<platform::FakeAccessibility> tree = std::make_shared<platform::FakeAccessibility>();
  std::shared_ptr<RemoteControlServer> server;
  // Accept pauses wait on it; nothing else does.
  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  std::chrono::milliseconds requestTimeout = RemoteControlServer::kRequestTimeout;
  std::uint16_t port = 0;
  // Agent name and key must match those given to the sealing in SetUp.
  testing::WorkspacePhone phone{"agent-9", pairKey()};
};

TEST_F(RemoteControlServerTest, ThePageNeedsNoKeyButEveryOtherRouteASealedRequest) {
  auto page = exchange(get("/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<!doctype html><title>page</title>");
  EXPECT_EQ(exchange(get("/status")).status, 403) << "an unsealed GET cannot read the screen's status";
  EXPECT_EQ(exchange(get("/stream?w=640")).status, 403) << "nor start capture";
  EXPECT_EQ(exchange(get("/", "evil.example:80")).status, 403) << "a rebound host name is refused";
  EXPECT_EQ(exchange(get("/nothing")).status, 404);
  auto request = sealedGet("/status");
  auto status = opened(exchange(get(target(request))), request);
  EXPECT_EQ(status.at("armed"), false);
  EXPECT_EQ(status.at("displays").at(0).at("width"), 640);
  // The very same sealed text as two lines above, which was accepted then; a request is good for
  // one use.
  EXPECT_EQ(exchange(get(target(request))).status, 403) << "a replayed request";
  // Clearing the pairing leaves the status at 403, so the body is what tells an unpaired server
  // from an unsealed request.
  sealing->configure(std::nullopt, std::nullopt);
  auto unpaired = exchange(get("/status"));
  EXPECT_EQ(unpaired.status, 403);
  EXPECT_EQ(unpaired.body, RemoteControlServer::kNeedsPairing);
}

// The steps build on each other: a click while locked, arming, the same click again, then other
// inputs while the arm is still on. Reordering them changes what the later checks mean.
TEST_F(RemoteControlServerTest, InputWaitsForTheArmAndEveryInputExtendsIt) {
  auto click = phone.seal("/click", json::object{{"x", 10}, {"y", 20}, {"button", "middle"}});
  EXPECT_EQ(opened(exchange(post(click)), click), (json::object{{"locked", true}}));
  EXPECT_FALSE(posted("down left"));
  auto armOn = phone.seal("/arm", json::object{{"on", true}});
  EXPECT_EQ(opened(exchange(post(armOn)), armOn).at("armed"), true);
  auto before = arm->armedUntil();
  // Lets time pass so that an extended deadline is strictly later than the one just stored.
  std::this_thread::sleep_for(5ms);
  // Sealed again rather than reusing the first click, which the server has already seen.
  auto click2 = phone.seal("/click", json::object{{"x", 10}, {"y", 20}, {"button", "middle"}});
  auto focus = opened(exchange(post(click2)), click2);
  EXPECT_EQ(focus.at("trusted"), true);
  EXPECT_TRUE(posted("down left")) << "a middle button clicks with the left one";
  // A count of one also shows that the locked click was dropped, not held back and delivered after
  // arming.
  EXPECT_EQ(std::count(events->events.begin(), events->events.end(), "down left"), 1);
  EXPECT_GT(arm->armedUntil(), before);
  EXPECT_EQ(exchange(post(click2)).status, 403) << "a replayed click";
  auto key = phone.seal("/key", json::object{{"key", "F5"}});
  // Refusals come back as plain text, so the body is compared directly instead of being opened.
  auto unknown = exchange(post(key));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "unknown key F5");
  auto activate = phone.seal("/activate", json::object{{"pid", 99999}});
  EXPECT_EQ(opened(exchange(post(activate)), activate), (json::object{{"activated", false}}));
  auto press = phone.seal("/press", json::object{{"x", 1}, {"y", 1}});
  EXPECT_EQ(opened(exchange(post(press)), press), (json::object{{"method", "clicked"}}));
  // One character over the limit, the shortest text that must be refused.
  auto longText = phone.seal("/type", json::object{{"text", std::string(RemoteInput::kMaxTypedCharacters + 1, 'a')}});
  EXPECT_EQ(exchange(post(longText)).status, 400);
  // With this switched off in the fake, input still gets a sealed 200 reply, and the caller learns
  // of the problem from "trusted".
  events->xtestPresent = false;
  auto untrusted = phone.seal("/move", json::object{{"x", 1}, {"y", 1}});
  EXPECT_EQ(opened(exchange(post(untrusted)), untrusted), (json::object{{"trusted", false}}));
}

// Both requests go out in one write. The status could be answered while the click is still
// waiting, so this fails if replies are sent as soon as they are ready.
TEST_F(RemoteControlServerTest, PipelinedRepliesComeBackInRequestOrder) {
  arm->set(true);
  auto click = phone.seal("/click", json::object{{"x", 1}, {"y", 2}});  // answered after 150 ms
  auto status = sealedGet("/status");
  auto s = connect();
  asio::write(s, asio::buffer(post(click) + get(target(status))));
  asio::streambuf buffer;
  auto first = read(s, buffer);
  auto second = read(s, buffer);
  EXPECT_TRUE(opened(first, click).as_object().contains("isTextField")) << "the click's focus comes first";
  EXPECT_TRUE(opened(second, status).as_object().contains("displays"));
}

TEST_F(RemoteControlServerTest, FramingLimitsEndTheConnectionWithoutAReply) {
  // No body follows either head, so it is the declared length alone that ends the connection.
  // 1048577 is one byte more than 1 MiB.
  for (std::string length : {"-5", "1048577"}) {
    auto r = exchange("POST /click HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: " + length + "\r\n\r\n");
    EXPECT_EQ(r.status, 0) << length;
  }
  // The first request has a complete head that does not parse; the second is 70000 bytes without
  // the blank line that would end a head.
  EXPECT_EQ(exchange("GET\r\n\r\n").status, 0);
  EXPECT_EQ(exchange(std::string(70000, 'a')).status, 0);
  // An unreadable length means no body: the bytes after the head are the next request.
  auto s = connect();
  asio::write(s, asio::buffer("GET / HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: abc\r\n\r\n" + get("/")));
  asio::streambuf buffer;
  // Two replies prove the split: had the bytes after the first head been taken as its body, the
  // second read would find no reply.
  EXPECT_EQ(read(s, buffer).status, 200);
  EXPECT_EQ(read(s, buffer).status, 200);
}

// Reads a chunked stream until `blocks` sealed blocks have arrived.
std::vector<protocol::Bytes> readBlocks(tcp::socket& s, std::size_t blocks) {
  asio::streambuf buffer;
  asio::read_until(s, buffer, "\r\n\r\n");
  std::string all(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
  EXPECT_NE(all.find("Transfer-Encoding: chunked"), std::string::npos);
  // Removes only the head; chunk bytes that arrived with it stay buffered for the loop.
  buffer.consume(all.find("\r\n\r\n") + 4);
  // Chunks and sealed blocks need not end at the same place. Bytes collect here across chunks, and
  // drainBlocks takes out the complete blocks and leaves a partial one for the next round.
  protocol::Bytes payload;
  std::vector<protocol::Bytes> out;
  // The last chunk can complete several blocks at once, so the result may hold more than was asked
  // for.
  while (out.size() < blocks) {
    asio::read_until(s, buffer, "\r\n");
    std::string line(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
    line = line.substr(0, line.find("\r\n"));
    buffer.consume(line.size() + 2);
    // The size line is hexadecimal: "1a" means 26 payload bytes.
    std::size_t size = std::stoul(line, nullptr, 16);
    // The 2 covers the line break that ends each chunk. For 26 payload bytes the buffer must hold
    // 28, so with 10 already there 18 more are read.
    if (buffer.size() < size + 2) asio::read(s, buffer, asio::transfer_exactly(size + 2 - buffer.size()));
    auto begin = asio::buffers_begin(buffer.data());
    payload.insert(payload.end(), begin, begin + size);
    buffer.consume(size + 2);
    for (auto& block : protocol::WorkspacePacket::drainBlocks(payload)) out.push_back(std::move(block));
  }
  return out;
}

// Both viewers stay connected to the end, since the last check expects the stream to be running
// still.
TEST_F(RemoteControlServerTest, TheStreamIsSealedPerViewerAndDecodes) {
  auto noChannel = sealedGet("/stream", false);
  EXPECT_EQ(exchange(get(target(noChannel, "&w=320"))).status, 403) << "a stream is bound to a channel";

  auto request = sealedGet("/stream");
  auto viewer = connect();
  asio::write(viewer, asio::buffer(get(target(request, "&w=100&fps=30&bitrate=99999999"))));
  auto blocks = readBlocks(viewer, 8);
  std::vector<protocol::Bytes> packets;
  // A block's index is its place in the stream and goes into opening it, so blocks are opened in
  // arrival order, counting from 0.
  for (std::size_t i = 0; i < blocks.size(); ++i) packets.push_back(phone.openPart(blocks[i], request, static_cast<std::int64_t>(i)));
  ASSERT_EQ(packets[0].at(0), 0) << "parameter sets first";
  // Byte 0 is the packet kind, and bytes 1 and 2 hold the header length, high byte first: 0x01
  // 0x2C would be 300. The JSON header starts at byte 3.
  std::size_t headerLength = (packets[0][1] << 8) | packets[0][2];
  auto header = json::parse(std::string(packets[0].begin() + 3, packets[0].begin() + 3 + headerLength));
  EXPECT_EQ(header.at("width"), 320) << "a width of 100 is raised to 320";
  // The 640 by 360 display keeps its shape: 320 * 360 / 640 = 180.
  EXPECT_EQ(header.at("height"), 180);
  EXPECT_EQ(header.at("codec").as_string().subview(0, 9), "avc1.42C0");
  EXPECT_EQ(packets[1].at(0), 1) << "then a key frame";
  EXPECT_THROW(phone.openPart(blocks[2], request, 3), std::exception) << "a block opens only at its own place";

  // A second viewer joins the running stream: parameter sets and a key frame come first.
  auto second = sealedGet("/stream");
  auto other = connect();
  asio::write(other, asio::buffer(get(target(second, "&w=1000"))));
  auto joined = readBlocks(other, 2);
  // The places start again at 0 for this viewer and the blocks open with its own request, although
  // the first viewer is already many blocks further on.
  auto greet = phone.openPart(joined[0], second, 0);
  EXPECT_EQ(greet.at(0), 0);
  EXPECT_EQ(phone.openPart(joined[1], second, 1).at(0), 1);

  // Every frame decodes.
  auto annexB = testing::annexBFromPackets(packets);
  // The first packet carries parameter sets and no picture, so 8 packets give 7 frames.
  const int frames = static_cast<int>(packets.size()) - 1;
  auto file = std::filesystem::temp_directory_path() / ("mobrel-stream-" + std::to_string(::getpid()) + ".h264");
  // The stream object is a temporary that closes the file at the end of this statement, so ffprobe
  // finds all the bytes written.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(annexB.data()), static_cast<std::streamsize>(annexB.size()));
  // -count_frames makes ffprobe decode the whole stream, so nb_read_frames counts decoded pictures
  // and not just packets.
  auto probe = testing::runProcess({"ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=nb_read_frames",
                                    "-of", "csv=p=0", file.string()},
                                   {"PATH=/usr/bin:/bin"});
  // Removed before the checks, so a failed one leaves no file behind.
  std::filesystem::remove(file);
  // Must stop the test on failure, because the number below can only be read from a successful
  // run's output.
  ASSERT_EQ(probe.status, 0) << probe.err;
  EXPECT_EQ(std::stoi(probe.out), frames);
  EXPECT_TRUE(server->status().streaming);
}

TEST_F(RemoteControlServerTest, AViewerWhoComesRightAfterTheLastOneLeftStillGetsFrames) {
  // The last viewer's departure queues an encoder stop; the next viewer's start comes after it
  // and must not be silenced by it.
  for (int round = 0; round < 3; ++round) {
    auto request = sealedGet("/stream");
    auto viewer = connect();
    asio::write(viewer, asio::buffer(get(target(request, "&w=320&fps=30"))));
    auto blocks = readBlocks(viewer, 2);
    EXPECT_EQ(phone.openPart(blocks[0], request, 0).at(0), 0) << "round " << round;
    EXPECT_EQ(phone.openPart(blocks[1], request, 1).at(0), 1) << "round " << round;
    // Nothing waits between this close and the next round's request, so the stop and the new start
    // come as near to each other as the test can bring them.
    viewer.close();
  }
}

// Another local user holds connections open without a request: beyond the cap a connection is
// closed at once, and each idle one (a partial head too) is closed after the request time-out,
// after which the server answers again. The time-out is short here, and real.
class ShortRequestTimeoutTest : public RemoteControlServerTest {
 protected:
  void SetUp() override {
    // Must come first, because the base SetUp copies the value into the server.
    requestTimeout = 300ms;
    RemoteControlServerTest::SetUp();
  }
  // True when the server closed the connection (within the test's time-out). Waits with poll:
  // Asio's blocking read waits again on its own when a receive time-out runs out.
  static bool closedByServer(tcp::socket& s) {
    ::pollfd wait{.fd = s.native_handle(), .events = POLLIN, .revents = 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(testing::kTestTimeout).count();
    int ready = 0;
    // A signal can interrupt poll, which says nothing about the connection, so the wait starts
    // over.
    do {
      ready = ::poll(&wait, 1, static_cast<int>(ms));
    } while (ready < 0 && errno == EINTR);
    // Zero means the time ran out with the connection still open; a negative value is a poll
    // error. Neither counts as closed.
    if (ready <= 0) return false;
    char byte = 0;
    const auto n = ::recv(s.native_handle(), &byte, 1, MSG_DONTWAIT);
    // Zero bytes is an orderly close and ECONNRESET an abrupt one. If a byte arrives instead the
    // result is false, so a true result also means that no unread reply was waiting.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
};

TEST_F(ShortRequestTimeoutTest, IdleConnectionsAreCappedAndTimedOut) {
  std::vector<tcp::socket> idle;
  // Fills every slot. Even-numbered connections stay silent and odd-numbered ones send a head that
  // stops in the middle of the Host line.
  for (std::size_t i = 0; i < RemoteControlServer::kMaxConnections; ++i) {
    idle.push_back(connect());
    if (i % 2 == 1) asio::write(idle.back(), asio::buffer(std::string("GET / HTTP/1.1\r\nHost: ")));
  }
  auto beyond = connect();
  EXPECT_TRUE(closedByServer(beyond)) << "a connection beyond the cap is closed at once";
  // These still hold their slots until the time-out, so the connection beyond the cap has to be
  // checked before them.
  for (auto& s : idle) EXPECT_TRUE(closedByServer(s));
  // Answered only if the timed-out connections gave their slots back.
  EXPECT_EQ(exchange(get("/")).status, 200);
}

// The time-out runs again from each reply: a kept-alive connection that asks nothing more is
// closed, without a reply.
TEST_F(ShortRequestTimeoutTest, AKeptAliveConnectionIsTimedOutAfterItsLastReply) {
  auto s = connect();
  asio::streambuf buffer;
  // Two requests on one socket show that it is really kept alive before the idle wait begins.
  for (int i = 0; i < 2; ++i) {
    asio::write(s, asio::buffer(get("/")));
    EXPECT_EQ(read(s, buffer).status, 200);
  }
  EXPECT_TRUE(closedByServer(s));
}

// Descriptors run out: the accept fails with EMFILE as long as the pending connection waits, and
// the listener pauses on the clock instead of retrying at once; once descriptors are free again
// the waiting connection is served.
TEST_F(RemoteControlServerTest, AnAcceptFailurePausesTheListenerInsteadOfSpinning) {
  // While descriptors are exhausted the sanitizers cannot check a type they meet for the first
  // time (they need a pipe for it): first meet, once, what runs in that window.
  asio::co_spawn(io, clock->waitForSleepers(0), asio::use_future).get();
  std::shared_ptr<kit::Clock> base = clock;
  auto warm = asio::co_spawn(io, base->sleep(1ms), asio::use_future);
  // The clock may move only once the sleeper is registered; a sleep that began after the advance
  // would not be woken, and warm.get() would block.
  asio::co_spawn(io, clock->waitForSleepers(1), asio::use_future).get();
  clock->advance(1ms);
  warm.get();
  (void)boost::system::error_code(EMFILE, boost::system::system_category()).message();
  platform::log("remote")->info("descriptors are about to run out: {}", "on purpose");

  // Created while descriptors are still to be had. Both ends live in this process, so from here on
  // only the accepting side needs a new one.
  const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(peer, 0);
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  // dup returns the lowest free descriptor, which shows where the free range begins; it is closed
  // again at once.
  const int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit lowered = original;
  // Leaves a small range to fill: with probe at 20 the limit is 36, so 35 is the highest
  // descriptor that can still be opened.
  lowered.rlim_cur = static_cast<rlim_t>(probe + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> filler;
  // Takes descriptors until dup fails, so the next accept has none left.
  for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the handshake for a listening socket before accept is called, so this can
  // succeed while the server is out of descriptors. The result is only stored here and checked
  // later.
  const bool connected = ::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  // The warm-up sleep has ended, so one sleeper on the clock now means the listener is in its
  // pause.
  auto paused = asio::co_spawn(io, clock->waitForSleepers(1), asio::use_future);
  // Also stored and not asserted: a failed ASSERT would leave the test with the descriptors still
  // used up and the limit still lowered for whatever runs next in the process.
  const bool pausedInTime = paused.wait_for(testing::kTestTimeout) == std::future_status::ready;
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &original);
  ASSERT_TRUE(connected);
  EXPECT_FALSE(filler.empty());
  ASSERT_TRUE(pausedInTime) << "the listener never paused after the failed accept";
  // The clock is moved by hand, so the listener stays paused until this line, however long the
  // steps before it took.
  clock->advance(RemoteControlServer::kAcceptRetryPause);

  // The socket object takes over the descriptor and closes it at the end of the test. This is the
  // connection that was waiting during the failure, not a new one.
  tcp::socket s(client, tcp::v4(), peer);
  asio::write(s, asio::buffer(get("/")));
  asio::streambuf buffer;
  EXPECT_EQ(read(s, buffer).status, 200);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
