/*
 * Takes a picture of a preview by running Chromium once, headless, against the preview's local
 * address. findChromium looks for a browser path that can go into the settings; capture turns the
 * origin into an address with pageURL, starts the browser with a throwaway folder and races its
 * exit against a timer. The picture comes back through a file in that folder, so the folder has to
 * outlive the browser process. The failures checked for here are thrown as PreviewError.
 */
#include "MobrelAgentCore/previews/preview_thumbnail.hpp"

#include "MobrelAgentCore/previews/preview_relay_api.hpp"
#include "MobrelConnectorKit/transports/child_process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <unistd.h>

namespace mobrel::core {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::string percentEncodedPath(const fs::path& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters twice: std::isalnum needs a non-negative value, and c >> 4 must stay
  // within 0 to 15 to index the digits. Encoding goes byte by byte, so a space becomes %20 and a
  // two-byte UTF-8 letter such as C3 A9 becomes %C3%A9.
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A private scratch folder for one capture (the browser profile and the picture).
struct ScratchFolder {
  ScratchFolder() {
    // mkdtemp replaces the trailing X characters in place, so the pattern has to be a writable
    // string and is the real folder name only after the call succeeds.
    std::string pattern = (fs::temp_directory_path() / "mobrel-thumbnail-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw PreviewError("无法创建截图临时目录");
    path = pattern;
  }
  ~ScratchFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor;
    // leftovers are then simply left behind.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

}  // namespace

std::optional<std::string> ChromiumPreviewThumbnail::findChromium() {
  std::vector<std::string> folders;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      folders.emplace_back(rest.substr(0, colon));
      // The last entry has no colon after it. Without this break, npos + 1 would wrap to 0,
      // nothing would be removed and the loop would not end.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // Appended last, so folders from PATH win, and the search still has one place to look when PATH
  // is unset.
  folders.emplace_back("/usr/bin");
  // The name is the outer loop: a chromium in the last folder is preferred to a google-chrome in
  // the first.
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    for (const auto& folder : folders) {
      // Skips empty and relative PATH entries, so the result does not depend on the current
      // directory.
      if (folder.empty() || folder.front() != '/') continue;
      const auto candidate = fs::path(folder) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
  }
  return std::nullopt;
}

std::optional<std::string> ChromiumPreviewThumbnail::pageURL(const PreviewOrigin& origin) {
  if (const auto* port = std::get_if<PreviewOrigin::Port>(&origin.value)) {
    return "http://127.0.0.1:" + std::to_string(port->port) + "/";
  }
  if (const auto* command = std::get_if<PreviewOrigin::Command>(&origin.value)) {
    return "http://127.0.0.1:" + std::to_string(command->port) + "/";
  }
  if (const auto* directory = std::get_if<PreviewOrigin::Directory>(&origin.value)) {
    return "file://" + percentEncodedPath(directory->folder / "index.html");
  }
  return std::nullopt;
}

kit::Awaitable<protocol::Bytes> ChromiumPreviewThumbnail::capture(ChromiumPreviewThumbnail settings, PreviewOrigin origin) {
  using namespace asio::experimental::awaitable_operators;
  const auto url = pageURL(origin);
  if (!url) throw PreviewError("这个预览没有可以截图的本地地址");
  if (settings.chromiumPath.empty()) throw PreviewError("没有找到 Chromium，无法截图");
  // Declared before the browser handle, so on every exit from here on the handle is released first
  // and the folder is removed after it.
  ScratchFolder scratch;
  const auto picture = scratch.path / "page.png";
  std::vector<std::string> arguments{"--headless",
                                     "--disable-gpu",
                                     "--hide-scrollbars",
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-extensions",
                                     "--user-data-dir=" + (scratch.path / "profile").string(),
                                     "--window-size=" + std::to_string(settings.width) + "," + std::to_string(settings.height),
                                     "--screenshot=" + picture.string()};
  // Chromium refuses to run its sandbox as root.
  if (::geteuid() == 0) arguments.emplace_back("--no-sandbox");
  arguments.push_back(*url);
  std::shared_ptr<kit::ChildProcess> browser;
  try {
    // Chromium starts helper processes of its own; a separate process group keeps them out of the
    // agent's group.
    browser = kit::spawnProcess(co_await asio::this_coro::executor,
                                kit::SpawnOptions{.executable = settings.chromiumPath,
                                                  .arguments = arguments,
                                                  .stdio = {kit::Stdio::null, kit::Stdio::null, kit::Stdio::null},
                                                  .processGroup = kit::ProcessGroup::own});
  } catch (const kit::SpawnError& error) {
    throw PreviewError("无法启动 Chromium：" + error.reason());
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                   std::chrono::duration<double>(settings.timeout)));
  // Whichever side finishes first cancels the other. Index 0 is the browser's exit, index 1 the
  // timer; as_tuple makes a cancelled timer yield its error as a value instead of throwing.
  auto outcome = co_await (browser->wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() != 0) {
    // The stop is awaited before throwing, because unwinding removes the folder the browser is
    // still using.
    co_await browser->stop();
    throw PreviewError("Chromium 截图超时");
  }
  const auto status = std::get<0>(outcome);
  if (!status.succeeded()) {
    throw PreviewError("Chromium 截图失败（" +
                       (status.kind == kit::ExitStatus::Kind::signaled ? "被信号 " + std::to_string(status.value) + " 终止"
                                                                       : "退出码 " + std::to_string(status.value)) +
                       "）");
  }
  std::ifstream in(picture, std::ios::binary);
  protocol::Bytes png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that was not written leaves the stream unopened and reads as zero bytes, so this one
  // test covers both a missing and a cut-off picture, even after a successful exit code.
  if (png.size() < 8) throw PreviewError("Chromium 没有写出截图");
  co_return png;
}

}  // namespace mobrel::core
