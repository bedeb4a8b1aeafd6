/*
 * Answers GET and HEAD requests that arrive as tunnel frames with files from one folder. handle
 * starts a task per request; the task resolves the target to a real path, opens that path beneath
 * the folder's descriptor and sends Response, Data and End frames through the sink. handle and
 * shutDown do their bookkeeping on a strand, while file reads and sends run in the request tasks
 * on the executor beneath it. Those tasks share the folder descriptor and the sink by shared
 * pointer, and hold the state only weakly.
 */
#include "MobrelAgentCore/previews/static_directory_origin.hpp"

#include "MobrelConnectorKit/runtime/percent_decoding.hpp"

#include "MobrelConnectorKit/agents/media_type.hpp"
#include "MobrelConnectorKit/runtime/lossy_utf8.hpp"
#include "MobrelConnectorKit/runtime/spawned_task.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace mobrel::core {

namespace asio = boost::asio;
using Frame = PreviewTunnelFrame;

namespace {

constexpr std::string_view kNotFound = "找不到这个文件。";

// Resolves every symbolic link and dot segment, and yields nothing when the path does not exist or
// cannot be walked. Containment is judged on this result, never on the path as requested.
std::optional<std::string> realPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

// Compares whole path components by ending the prefix with a slash: for root "/srv/site",
// "/srv/site/a" is inside but "/srv/site2/a" is not. Both arguments must already be resolved,
// since this looks at text only.
bool contained(const std::string& root, const std::string& path) {
  if (path == root) return true;
  const std::string prefix = root.ends_with('/') ? root : root + "/";
  return path.compare(0, prefix.size(), prefix) == 0;
}

// A path part's escapes decoded; none unless the bytes are also well-formed UTF-8.
std::optional<std::string> percentDecode(std::string_view text) {
  auto out = kit::percentDecoded(text);
  if (!out) return std::nullopt;
  // Valid exactly when the lossy decoding replaces nothing.
  if (kit::decodeUTF8Lossy(*out) != *out) return std::nullopt;
  return out;
}

// Works character by character, so the ampersands it inserts are not escaped again.
std::string escapeHTML(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Opens `realPath` (inside `root`, already resolved) relative to the folder's descriptor,
// refusing any symbolic link on the way and any escape from the folder.
int openBeneath(int rootFd, const std::string& root, const std::string& realPath) {
  // openat2 with RESOLVE_BENEATH rejects absolute paths, so the root is cut off: root "/srv/site"
  // (9 characters) and "/srv/site/a/b.css" give "a/b.css" from offset 10. A root of "/" already
  // ends in its slash and needs no extra step. The path must have passed contained first.
  std::string relative = realPath == root ? "." : realPath.substr(root.ends_with('/') ? root.size() : root.size() + 1);
  struct open_how how {};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how);
  // Only a missing system call leads to the fallback. A refusal by openat2, such as a link found
  // on the way, is returned as the failure it is.
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  // Kernels before 5.6: the last component at least must not be a link.
  return ::openat(rootFd, relative.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
}

// Owned jointly by the origin's state and the answers in progress. The descriptor closes when the
// last of them lets go, so an answer still running after shutDown never uses a closed or reused
// number.
struct Root {
  std::string path;
  int fd = -1;
  ~Root() {
    if (fd >= 0) ::close(fd);
  }
};

// Usable only because respond turned off throwing on cancellation; otherwise awaiting this
// function in a cancelled task would itself throw.
kit::Awaitable<bool> isCancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Also carries the 301 redirect, with the location passed in extra. For HEAD the page is left out
// but the content type stays, so the phone sees a Response followed directly by End.
kit::Awaitable<void> sendErrorPage(std::int64_t id, int status, std::string_view message, PreviewHeaders extra,
                                   bool includeBody, std::shared_ptr<PreviewFrameSink> sink) {
  const std::string page = StaticDirectoryOrigin::errorPage(status, message);
  PreviewHeaders headers{{"content-type", "text/html; charset=utf-8"}, {"cache-control", "no-store"}};
  for (auto& header : extra) headers.push_back(std::move(header));
  // A false result from the sink ends the answer here and in the loops below, because no later
  // frame could arrive either.
  if (!co_await sink->send(Frame::response(id, status, std::move(headers)))) co_return;
  if (includeBody) {
    for (auto& frame : Frame::dataFrames(id, page)) {
      if (!co_await sink->send(std::move(frame))) co_return;
    }
  }
  co_await sink->send(Frame::end(id));
}

kit::Awaitable<void> serveFile(std::int64_t id, std::shared_ptr<Root> root, std::string path, bool includeBody,
                               std::shared_ptr<PreviewFrameSink> sink) {
  const int fd = openBeneath(root->fd, root->path, path);
  if (fd < 0) {
    co_await sendErrorPage(id, 404, kNotFound, {}, includeBody, sink);
    co_return;
  }
  // Closes the file on every way out, including when the coroutine is destroyed while suspended in
  // a send.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // Checks the opened descriptor, not the path, so a file replaced by something else since resolve
  // is still turned away before any header is sent.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    co_await sendErrorPage(id, 404, kNotFound, {}, includeBody, sink);
    co_return;
  }
  // The type follows the resolved name: a link page.txt pointing to page.html is served as HTML.
  // With nosniff the browser keeps to that type, and no-cache makes it revalidate before reusing a
  // copy.
  PreviewHeaders headers{{"content-type", StaticDirectoryOrigin::contentType(path)},
                         {"cache-control", "no-cache"},
                         {"x-content-type-options", "nosniff"}};
  if (!co_await sink->send(Frame::response(id, 200, std::move(headers)))) co_return;
  if (!includeBody) {
    co_await sink->send(Frame::end(id));
    co_return;
  }
  // One read fills at most one Data frame, so the buffer has exactly the outbound limit. With full
  // reads, a file of 600000 bytes goes out as 262144, 262144 and 75712 bytes.
  std::string buffer(Frame::maxOutboundPayload, '\0');
  for (;;) {
    // One turn of the executor per piece, so an abort (delivered on this task's strand) is seen
    // even when the sink never makes the answer wait.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // A cancelled answer stops silently, with neither End nor Error.
    if (co_await isCancelled()) co_return;
    ssize_t n;
    do {
      n = ::read(fd, buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // The 200 has already been sent, so a read failure can no longer become an error page; the
      // Error frame ends the exchange instead.
      co_await sink->send(Frame::error(id, "读取文件失败"));
      co_return;
    }
    if (n == 0) {
      if (co_await isCancelled()) co_return;
      co_await sink->send(Frame::end(id));
      co_return;
    }
    // The next read waits for this send, so a slow connection holds the file back rather than
    // piling pieces up in memory.
    if (!co_await sink->send(Frame::data(id, buffer.substr(0, static_cast<std::size_t>(n))))) co_return;
  }
}

kit::Awaitable<void> respond(std::int64_t id, std::string method, std::string path, std::shared_ptr<Root> root,
                             std::shared_ptr<PreviewFrameSink> sink) {
  // Cancellation is looked at before each read; it must not make a page already begun throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  // The cast to unsigned char matters: toupper is undefined for negative values, which bytes above
  // 127 can be where char is signed.
  for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (method != "GET" && method != "HEAD") {
    co_await sendErrorPage(id, 405, "静态目录只支持 GET 和 HEAD。", {{"allow", "GET, HEAD"}}, true, sink);
    co_return;
  }
  const bool includeBody = method == "GET";
  // The root is null when the folder could not be resolved or opened at construction. Such an
  // origin still answers, with a 404 for each GET or HEAD.
  if (!root) {
    co_await sendErrorPage(id, 404, "分享的目录已经不存在了。", {}, includeBody, sink);
    co_return;
  }
  // Resolved anew for each request, so files added or removed while the preview is open are
  // noticed.
  auto resolution = StaticDirectoryOrigin::resolve(root->path, path);
  if (auto* file = std::get_if<StaticDirectoryOrigin::Resolution::File>(&resolution.value)) {
    co_await serveFile(id, root, file->realPath, includeBody, sink);
  } else if (auto* redirect = std::get_if<StaticDirectoryOrigin::Resolution::Redirect>(&resolution.value)) {
    co_await sendErrorPage(id, 301, "已移动到 " + redirect->location, {{"location", redirect->location}}, includeBody, sink);
  } else {
    co_await sendErrorPage(id, 404, kNotFound, {}, includeBody, sink);
  }
}

}  // namespace

// Kept apart from the origin so that work queued on the strand can outlive it. The root and the
// sink are set during construction and then only copied into tasks.
struct StaticDirectoryOrigin::State {
  kit::Strand strand;
  std::shared_ptr<Root> root;
  std::shared_ptr<PreviewFrameSink> sink;
  struct Responder {
    // Tells two requests with the same id apart. If id 7 is requested twice, the first task has
    // serial 1 and the entry then holds serial 2, so the first task's cleanup leaves the entry
    // alone.
    std::uint64_t serial = 0;
    kit::SpawnedTask<void> task;
  };
  // Answers in progress by frame id; an entry goes when its answer finishes, is aborted, or the
  // origin shuts down.
  std::map<std::int64_t, Responder> responders;
  std::uint64_t serial = 0;
  bool isShutDown = false;
};

StaticDirectoryOrigin::StaticDirectoryOrigin(kit::Executor executor, std::filesystem::path directory,
                                             std::shared_ptr<PreviewFrameSink> sink)
    : state_(std::make_shared<State>(State{kit::makeStrand(executor), nullptr, std::move(sink), {}, 0, false})) {
  if (auto real = realPath(directory.string())) {
    auto root = std::make_shared<Root>();
    root->path = *real;
    // O_PATH gives a descriptor that cannot be read but can anchor openat2. It stays bound to this
    // folder even if another one later takes over its path.
    root->fd = ::open(real->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root->fd >= 0) state_->root = std::move(root);
  }
}

StaticDirectoryOrigin::~StaticDirectoryOrigin() {
  for (auto& [id, responder] : state_->responders) responder.task.cancel();
}

std::shared_ptr<StaticDirectoryOrigin> StaticDirectoryOrigin::create(kit::Executor executor, std::filesystem::path directory,
                                                                     std::shared_ptr<PreviewFrameSink> sink) {
  return std::shared_ptr<StaticDirectoryOrigin>(new StaticDirectoryOrigin(std::move(executor), std::move(directory), std::move(sink)));
}

kit::Awaitable<void> StaticDirectoryOrigin::handle(PreviewTunnelFrame frame) {
  // The strong reference keeps the state alive until the strand has run the body. The tasks get
  // the weak one: they are stored inside the state, and a strong reference would form a cycle.
  auto state = state_;
  std::weak_ptr<State> weak = state_;
  auto body = [state, weak, frame = std::move(frame)]() mutable -> kit::Awaitable<void> {
    if (state->isShutDown) co_return;
    // The answer starts on the Request itself without waiting for End; Data and End frames match
    // no branch and are dropped, since GET and HEAD need no body.
    if (auto* request = frame.as<Frame::Request>()) {
      const auto id = frame.id;
      // A reused id replaces the earlier answer, which is cancelled first.
      if (auto found = state->responders.find(id); found != state->responders.end()) found->second.task.cancel();
      const auto serial = ++state->serial;
      // Runs on the executor beneath the strand, so blocking file reads do not hold up an Abort or
      // the next request.
      auto task = kit::spawnTask(state->strand.get_inner_executor(),
                                 [weak, id, serial, method = request->method, path = request->path, root = state->root,
                                  sink = state->sink]() -> kit::Awaitable<void> {
                                   co_await respond(id, method, path, root, sink);
                                   auto owner = weak.lock();
                                   if (!owner) co_return;
                                   // Only its own entry: a newer request under the same id keeps its own.
                                   asio::post(owner->strand, [owner, id, serial] {
                                     auto found = owner->responders.find(id);
                                     if (found != owner->responders.end() && found->second.serial == serial) owner->responders.erase(found);
                                   });
                                 });
      // A quick answer may finish before this line, but its cleanup is posted to the strand this
      // body occupies, so it runs only after the entry exists.
      state->responders[id] = State::Responder{serial, std::move(task)};
    } else if (frame.as<Frame::Abort>()) {
      if (auto found = state->responders.find(frame.id); found != state->responders.end()) {
        found->second.task.cancel();
        // The cancelled task still posts its cleanup, which then finds no entry, or one with a
        // newer serial, and does nothing.
        state->responders.erase(found);
      }
    } else if (frame.as<Frame::WebSocketOpen>()) {
      auto sink = state->sink;
      const auto id = frame.id;
      kit::spawnTask(state->strand.get_inner_executor(), [sink, id]() -> kit::Awaitable<void> {
        co_await sink->send(Frame::webSocketClose(id, 1011, "静态目录不支持 WebSocket"));
      });
    }
  };
  return kit::onStrand(state->strand, std::move(body));
}

kit::Awaitable<void> StaticDirectoryOrigin::shutDown() {
  auto state = state_;
  auto body = [state]() -> kit::Awaitable<void> {
    if (state->isShutDown) co_return;
    // Set on the strand before the answers are cancelled, so a handle body that runs later returns
    // at once and cannot start a new task.
    state->isShutDown = true;
    for (auto& [id, responder] : state->responders) responder.task.cancel();
    state->responders.clear();
    co_return;
  };
  return kit::onStrand(state->strand, std::move(body));
}

// The table is consulted first and the kit's lookup covers the rest. "lib/App.JS" becomes name
// "App.JS", then extension "js", and gets the JavaScript type.
std::string StaticDirectoryOrigin::contentType(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"cjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"map", "application/json; charset=utf-8"},
      {"webmanifest", "application/manifest+json; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"wasm", "application/wasm"},
      {"xml", "application/xml; charset=utf-8"},
      {"bin", "application/octet-stream"},
  };
  // The folder part is removed before looking for a dot; otherwise "v1.2/README" would yield the
  // extension "2/README".
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  std::string extension = dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
  for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto found = table.find(extension); found != table.end()) return found->second;
  if (extension.empty()) return std::string(kit::MediaType::kOctetStream);
  std::string type = kit::MediaType::mimeType(extension);
  if (type.starts_with("text/")) type += "; charset=utf-8";
  return type;
}

// Follows symbolic links, and reports any stat failure as missing, including a denied permission.
StaticDirectoryOrigin::FileKind StaticDirectoryOrigin::fileKind(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return FileKind::missing;
  if (S_ISREG(info.st_mode)) return FileKind::regularFile;
  if (S_ISDIR(info.st_mode)) return FileKind::directory;
  return FileKind::other;
}

// Works in a fixed order: split off the query, decode, check each piece, then resolve links and
// test containment. Every refusal gives the same NotFound, so the answer does not tell a forbidden
// path from an absent one.
StaticDirectoryOrigin::Resolution StaticDirectoryOrigin::resolve(const std::string& root, std::string_view requestPath) {
  const Resolution notFound{Resolution::NotFound{}};
  std::string_view target = requestPath.substr(0, requestPath.find('#'));
  std::string_view raw = target;
  std::string query;
  if (auto mark = target.find('?'); mark != std::string_view::npos) {
    raw = target.substr(0, mark);
    query = "?" + std::string(target.substr(mark + 1));
  }
  if (!raw.starts_with('/')) return notFound;
  // Decoded once and before splitting, so an escaped "%2e%2e" is seen as ".." by the piece check
  // and an escaped slash separates pieces like a plain one.
  auto decoded = percentDecode(raw);
  // A NUL byte would end the C string early, and realpath would then look up a shorter path than
  // the one checked.
  if (!decoded || decoded->find('\0') != std::string::npos) return notFound;
  std::vector<std::string> pieces;
  std::size_t at = 0;
  // The bound includes the size itself, so a trailing slash yields one last empty piece: "/a//b/"
  // splits into empty, "a", empty, "b", empty, leaving "a" and "b".
  while (at <= decoded->size()) {
    const auto next = decoded->find('/', at);
    std::string piece = decoded->substr(at, next == std::string::npos ? std::string::npos : next - at);
    at = next == std::string::npos ? decoded->size() + 1 : next + 1;
    if (piece.empty() || piece == ".") continue;
    // The leading dot test rejects ".." as well as hidden names.
    if (piece.starts_with('.') || piece.find('\\') != std::string::npos) return notFound;
    pieces.push_back(std::move(piece));
  }
  std::string candidate = root;
  for (const auto& piece : pieces) candidate += (candidate.ends_with('/') ? "" : "/") + piece;
  auto real = realPath(candidate);
  // A link inside the folder is fine while its target is inside too; one that leads outside counts
  // as not found.
  if (!real || !contained(root, *real)) return notFound;
  switch (fileKind(*real)) {
    case FileKind::regularFile: return Resolution{Resolution::File{*real}};
    case FileKind::other:
    case FileKind::missing: return notFound;
    case FileKind::directory: break;
  }
  // Relative links in an index page resolve against the last slash, so the folder's address must
  // end in one.
  if (!raw.ends_with('/')) {
    // Leading slashes collapse to one, since a browser reads a location such as "//name/" as
    // another host. The text stays percent-encoded: "/my%20docs?x=1" redirects to
    // "/my%20docs/?x=1".
    std::string_view rest = raw;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    return Resolution{Resolution::Redirect{"/" + std::string(rest) + "/" + query}};
  }
  // The index file may itself be a link, so it passes through the same resolution and containment
  // test as the folder.
  auto index = realPath(*real + "/index.html");
  if (!index || !contained(root, *index) || fileKind(*index) != FileKind::regularFile) return notFound;
  return Resolution{Resolution::File{*index}};
}

// Both paths must already be resolved, with realPath inside root. On success the caller owns the
// returned descriptor and must close it.
int StaticDirectoryOrigin::openContained(const std::string& root, const std::string& realPath) {
  const int rootFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return -1;
  const int fd = openBeneath(rootFd, root, realPath);
  // Closing the root descriptor may overwrite errno, which callers read to learn why the open
  // failed.
  const int saved = errno;
  ::close(rootFd);
  errno = saved;
  return fd;
}

// The message is escaped because a redirect page repeats part of the request target.
std::string StaticDirectoryOrigin::errorPage(int status, std::string_view message) {
  return "<!doctype html><html lang=\"zh\"><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width\"><title>" +
         std::to_string(status) +
         "</title><body style=\"font:16px -apple-system,sans-serif;padding:24px;color:#333\"><p>" + escapeHTML(message) +
         "</p></body></html>";
}

}  // namespace mobrel::core
