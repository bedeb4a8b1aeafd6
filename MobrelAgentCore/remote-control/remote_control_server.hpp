// The computer's end of watching and controlling the screen: a small HTTP/1.1 server on
// 127.0.0.1 that serves the remote-control page, reports the screen's status, answers
// accessibility queries, carries out sealed input commands while the computer is armed, and
// streams the screen as sealed H.264 packets. Only the workspace tunnel reaches it.
//
// Every route but the page needs an admitted sealed request: a POST carries it as its body, a
// GET as the query member "sealed" (the same base64url text), so that neither another local
// process nor a web page in a browser can start capture or read the screen. Requests whose Host
// is not this listener's loopback address are refused, against DNS rebinding.
//
// Stream blocks are sealed for each viewer under the part labels of its own request (its
// channel and stamp) with a block counter, so the relay cannot replay, reorder or splice them
// unseen; /stream therefore needs a request with a channel. A viewer that lost a chunk gets no
// delta frame until the next key frame, and the server asks the encoder for key frames at
// most every 250 ms.
//
// Every local user can reach the port, so what a connection may hold is bounded: at most
// kMaxConnections at once (a connection beyond it is closed at once), each closed when it has
// not delivered a complete request kRequestTimeout after it opened or after its last reply.
// After an accept failure (descriptors exhausted) the listener pauses kAcceptRetryPause.
//
// start/stop/status may be called from any executor and resume on the caller's; port() and
// status() are safe from any thread. Input, accessibility and the encoder's start and stop run
// on one serial thread of the server's own, never on its strand.
#pragma once

#include "MobrelAgentCore/remote-control/remote_accessibility.hpp"
#include "MobrelAgentCore/remote-control/remote_control_sealing.hpp"
#include "MobrelAgentCore/remote-control/remote_input.hpp"
#include "MobrelAgentCore/remote-control/screen_stream_encoder.hpp"
#include "MobrelAgentCore/remote-control/workspace_screen.hpp"
#include "MobrelAgentCore/workspace/workspace_arm.hpp"
#include "MobrelConnectorKit/runtime/actor.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "platform/screen_capture.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mobrel::core {

class RemoteControlConnection;
struct RemoteControlRequest;
struct RemoteControlResponse;

class RemoteControlServer final : public WorkspaceScreen, public std::enable_shared_from_this<RemoteControlServer> {
 public:
  using Status = WorkspaceScreenStatus;
  class Failure : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  static constexpr std::string_view kNeedsPairing = "remote control needs an end-to-end encrypted pairing";
  static constexpr std::chrono::milliseconds kKeyframeRequestInterval{250};
  static constexpr std::size_t kMaxConnections = 64;
  static constexpr std::chrono::milliseconds kRequestTimeout{15'000};
  static constexpr std::chrono::milliseconds kAcceptRetryPause{100};

  struct Options {
    kit::Executor executor;
    std::shared_ptr<ScreenStreamEncoder> encoder;
    std::shared_ptr<RemoteControlSealing> sealing;
    std::shared_ptr<WorkspaceArm> arm;
    std::shared_ptr<RemoteInput> input;
    std::shared_ptr<RemoteAccessibility> accessibility;
    std::function<bool()> screenCaptureAuthorized = [] { return true; };
    std::function<std::vector<platform::DisplayBounds>()> displays;
    std::string page;  // the remote-control web page; empty: "/" is not found
    std::shared_ptr<kit::Clock> clock;  // accept pauses; none: the real clock
    std::chrono::milliseconds requestTimeout = kRequestTimeout;
  };

  static std::shared_ptr<RemoteControlServer> create(Options options);
  // Returns once every job already handed to remote control's one blocking thread has ended and
  // let go of its caller's executor. Call it before destroying an io_context that servers ran
  // on: a job's last step, after its result was posted, still touches that executor.
  static void waitForBlockingWork();
  ~RemoteControlServer() override;

  kit::Awaitable<std::uint16_t> start() override;
  kit::Awaitable<void> stop() override;
  std::optional<std::uint16_t> port() const override;
  Status status() override;
  // Built on remote control's blocking thread, as its own "/status" is.
  kit::Awaitable<Status> currentStatus() override;
  bool screenCaptureAuthorized() override;

  // The plaintext of one stream packet.
  static protocol::Bytes packetBytes(const ScreenStreamEncoder::Packet& packet);
  static std::string statusJSON(const Status& status);

 private:
  explicit RemoteControlServer(Options options);
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The server on this machine's own screen: X11 capture and XTest input on DISPLAY, AT-SPI on
// the session bus, libx264; screen capture counts as allowed while the X display answers.
std::shared_ptr<RemoteControlServer> makeDesktopRemoteControlServer(kit::Executor executor,
                                                                   std::shared_ptr<RemoteControlSealing> sealing,
                                                                   std::shared_ptr<WorkspaceArm> arm);

}  // namespace mobrel::core
