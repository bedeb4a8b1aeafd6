// The remote-control server wired to this machine's X display and accessibility bus.
#include "MobrelAgentCore/remote-control/remote_control_server.hpp"
#include "MobrelProtocol/remote_control_page.hpp"

#include <thread>

namespace mobrel::core {

// One RemoteInput and one Accessibility object serve both the server and its RemoteAccessibility,
// so a press that falls back to a click goes through the same input path as the server's own
// events.
std::shared_ptr<RemoteControlServer> makeDesktopRemoteControlServer(kit::Executor executor,
                                                                   std::shared_ptr<RemoteControlSealing> sealing,
                                                                   std::shared_ptr<WorkspaceArm> arm) {
  std::shared_ptr<platform::InputEvents> events = platform::InputEvents::xtest();
  auto accessibility = platform::Accessibility::atspi();
  // The delay blocks the thread that calls it; it does not suspend a coroutine.
  auto input = std::make_shared<RemoteInput>(events, accessibility,
                                             [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  return RemoteControlServer::create({
      .executor = std::move(executor),
      .encoder = std::make_shared<ScreenStreamEncoder>([] { return platform::ScreenCapture::x11(); },
                                                       platform::H264Compressor::x264()),
      .sealing = std::move(sealing),
      .arm = std::move(arm),
      .input = input,
      .accessibility = std::make_shared<RemoteAccessibility>(accessibility, input),
      .screenCaptureAuthorized = [] {
        // A display that cannot be opened and one that lists no screens both count as not
        // authorized. The question is asked anew on each call. The `displays` callback below has
        // no such catch, so exceptions from it reach its caller.
        try {
          return !platform::ScreenCapture::x11()->displays().empty();
        } catch (const std::exception&) {
          return false;
        }
      },
      .displays = [] { return platform::ScreenCapture::x11()->displays(); },
      .page = std::string(protocol::RemoteControlPage),
  });
}

}  // namespace mobrel::core
