/*
 * Asks for the computer's screen stream over a preview link, opens its sealed blocks into packets
 * and can turn the first key frame into a PNG. readScreenStream sends the sealed request, checks
 * the head and collects packets until the caller's test holds; holdsKeyFrame fits as that test,
 * since it accepts just those packet lists in which saveKeyFrameAsPNG finds a frame. The first
 * byte of a packet gives its kind: 0 for parameter sets, 1 for a key frame. Decoding is left to an
 * ffmpeg child process.
 */
#include "testing/phone/screen_phone.hpp"

#include "MobrelAgentCore/previews/preview_tunnel_frame.hpp"
#include "MobrelProtocol/workspace_records.hpp"
#include "testing/annex_b.hpp"
#include "testing/phone/preview_phone.hpp"
#include "testing/process_run.hpp"
#include "testing/workspace_phone.hpp"

#include <boost/json.hpp>

#include <unistd.h>

namespace mobrel::phone {

namespace json = boost::json;
using Frame = core::PreviewTunnelFrame;

namespace {

// An answer's body is shown in an error; the stream's are short texts ("not found").
constexpr std::size_t kShownBody = 200;

// Lets several waits share one deadline: of 5000 ms, a head that took 1200 ms leaves 3800 ms for
// the next frame. Once the deadline has passed the result is 1 ms, never zero or negative.
std::chrono::milliseconds leftUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

std::string streamTarget(const std::string& sealed, const ScreenStreamQuery& query) {
  std::string target = "/stream?sealed=" + sealed + "&w=" + std::to_string(query.width) +
                       "&fps=" + std::to_string(query.framesPerSecond);
  // Added only when set, so display 0 is sent as "&display=0" and differs from no choice at all.
  if (query.display) target += "&display=" + std::to_string(*query.display);
  return target;
}

}  // namespace

// Puts the status and at most kShownBody bytes of the answer in the message: 404 with "not found"
// ends in "404 not found". An empty body leaves no trailing space.
ScreenStreamRefused::ScreenStreamRefused(int s, const std::string& body)
    : std::runtime_error("the computer refused the screen stream: " + std::to_string(s) +
                         (body.empty() ? std::string() : " " + body.substr(0, kShownBody))),
      status(s) {}

// The link and the sealer are taken by reference, so both must outlive the awaited coroutine.
kit::Awaitable<ScreenPackets> readScreenStream(PreviewPhone& link, testing::WorkspacePhone& sealer, ScreenStreamQuery query,
                                               std::function<bool(const ScreenPackets&)> enough,
                                               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The stream is a GET: its sealed request rides in the query, as the page sends it.
  const auto request = sealer.seal("/stream", json::object{});
  const std::string sealedText(json::parse(request.body).at("sealed").as_string());
  const auto id = link.newId();
  co_await link.send(Frame::request(id, "GET", streamTarget(sealedText, query)));
  co_await link.send(Frame::end(id));
  auto head = co_await link.next(id, leftUntil(deadline));
  if (const auto* error = head.as<Frame::Error>()) throw ScreenStreamEnded("the screen stream failed: " + error->message);
  const auto* response = head.as<Frame::Response>();
  if (!response) throw ScreenStreamEnded("the screen stream answered without a head");
  if (response->status != 200) {
    std::string body;
    for (;;) {
      auto next = co_await link.next(id, leftUntil(deadline));
      const auto* data = next.as<Frame::Data>();
      if (!data) break;
      // Stops gathering once enough is held but still reads on to the end of the answer. The last
      // frame added may overshoot the limit; the exception cuts the text.
      if (body.size() < kShownBody) body += data->payload;
    }
    throw ScreenStreamRefused(response->status, body);
  }
  protocol::Bytes buffer;
  ScreenPackets packets;
  std::exception_ptr failure;
  try {
    // Tested before the first read and then after each frame, not each packet, so the result may
    // hold a few packets more than the test needed.
    while (!enough(packets)) {
      auto next = co_await link.next(id, leftUntil(deadline));
      const auto* data = next.as<Frame::Data>();
      if (!data) {
        const auto* error = next.as<Frame::Error>();
        throw ScreenStreamEnded(error ? "the screen stream failed: " + error->message
                                      : "the screen stream ended after " + std::to_string(packets.size()) + " packets");
      }
      // A block may be spread over several frames, so bytes gather here until drainBlocks can take
      // it out.
      buffer.insert(buffer.end(), data->payload.begin(), data->payload.end());
      for (auto& block : protocol::WorkspacePacket::drainBlocks(buffer)) {
        // The part number is the count of packets opened before this one: the first block opens as
        // part 0, the third as part 2. Skipping a block would shift every later number.
        packets.push_back(sealer.openPart(block, request, static_cast<std::int64_t>(packets.size())));
      }
    }
  } catch (...) {
    // co_await is not allowed inside a catch handler, so the exception is stored, the abort is
    // sent, and the failure is thrown again after it.
    failure = std::current_exception();
  }
  // The computer stops encoding for this viewer either way.
  co_await link.send(Frame::abort(id));
  if (failure) std::rethrow_exception(failure);
  co_return packets;
}

bool holdsKeyFrame(const ScreenPackets& packets) {
  bool parameters = false;
  for (const auto& packet : packets) {
    // An empty packet has no kind byte to read.
    if (packet.empty()) continue;
    if (packet[0] == 0) parameters = true;
    if (packet[0] == 1 && parameters) return true;
  }
  return false;
}

ScreenPicture saveKeyFrameAsPNG(const ScreenPackets& packets, const std::filesystem::path& png) {
  // The parameter sets in force at the first key frame, and that frame.
  const protocol::Bytes* parameters = nullptr;
  const protocol::Bytes* key = nullptr;
  for (const auto& packet : packets) {
    if (packet.empty()) continue;
    if (packet[0] == 0) parameters = &packet;
    // A key frame before any parameter sets is passed over, and newer sets replace older ones.
    // With kinds 1, 0, 0, 1 the third packet and the fourth are chosen. Finding a key therefore
    // also means parameters is not null.
    if (packet[0] == 1 && parameters) {
      key = &packet;
      break;
    }
  }
  if (!key) throw std::runtime_error("the screen stream holds no key frame");
  if (parameters->size() < 3) throw std::runtime_error("the parameter sets are cut short");
  // The header's length is in bytes 1 and 2, high byte first: 0x01 0x2C is 300, so the packet must
  // hold at least 303 bytes. Both size checks come before the reads they cover.
  const std::size_t headerLength = (std::size_t{(*parameters)[1]} << 8) | (*parameters)[2];
  if (parameters->size() < 3 + headerLength) throw std::runtime_error("the parameter sets' header is cut short");
  ScreenPicture picture;
  try {
    const auto header = json::parse(std::string_view(reinterpret_cast<const char*>(parameters->data()) + 3, headerLength));
    picture.width = static_cast<int>(header.at("width").to_number<std::int64_t>());
    picture.height = static_cast<int>(header.at("height").to_number<std::int64_t>());
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("the parameter sets' header does not read: ") + e.what());
  }
  const auto stream = testing::annexBFromPackets({*parameters, *key});

  std::vector<std::string> environment;
  // The child gets a copy of this process's whole environment.
  for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
  // The H.264 stream goes in through standard input and one frame comes out; -y overwrites a file
  // already at that path.
  auto run = testing::runProcess({"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-f", "h264", "-i", "pipe:0",
                                  "-frames:v", "1", "-f", "image2", "-c:v", "png", "-y", png.string()},
                                 std::move(environment), testing::ProcessOutput::collected,
                                 std::string(stream.begin(), stream.end()));
  if (run.status != 0) {
    throw std::runtime_error(run.status < 0 ? "ffmpeg did not run (Debian's ffmpeg package installs it)"
                                            : "ffmpeg could not decode the key frame: " + run.err);
  }
  std::error_code error;
  // On failure file_size returns the largest value rather than 0, so the error code has to be
  // tested as well, and after the call that sets it.
  if (std::filesystem::file_size(png, error) == 0 || error) throw std::runtime_error("ffmpeg wrote no picture to " + png.string());
  return picture;
}

}  // namespace mobrel::phone
