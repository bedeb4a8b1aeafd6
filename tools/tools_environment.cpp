/*
 * Turns the tool service's settings, given as a name-to-text map, into a checked address and task
 * token, and resolves a caller's paths. The map can be a process environment or the result of
 * readContextPipe, which fetches the same variables from a private FIFO; fromEnvironment then
 * trims and validates them. Failures along that path are thrown as ToolsError, built through its
 * named factories. LocalContext shares no state with this: it works on text alone, using the
 * folders it holds.
 */
#include "tools/tools_environment.hpp"

#include "MobrelProtocol/lexical_path.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "tools/tools_api.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace mobrel::tools {

// ---- ToolsError ----

ToolsError::ToolsError(Case kind, int status, std::string payload, std::string message)
    : std::runtime_error(message), kind_(kind), status_(status), payload_(std::move(payload)), message_(std::move(message)) {}

// The message is built first because url is moved into the payload afterwards.
ToolsError ToolsError::invalidToolsURL(std::string url) {
  auto message = "MOBREL_TOOLS_URL 不是有效的 http 地址：" + url;
  return ToolsError(Case::invalidToolsURL, 0, std::move(url), std::move(message));
}
// The server's text serves as both payload and message, so one copy is made before both strings
// are moved.
ToolsError ToolsError::server(int status, std::string message) {
  auto copy = message;
  return ToolsError(Case::server, status, std::move(copy), std::move(message));
}
ToolsError ToolsError::unreachable(std::string detail) {
  auto message = "连不上 Mobrel（" + detail + "）。Mobrel 可能已退出或重启过；重启后这个任务里的 mobrel 不再可用。";
  return ToolsError(Case::unreachable, 0, std::move(detail), std::move(message));
}
ToolsError ToolsError::invalidResponse(std::string detail) {
  auto message = "Mobrel 返回了无法识别的响应：" + detail;
  return ToolsError(Case::invalidResponse, 0, std::move(detail), std::move(message));
}
ToolsError ToolsError::missingEnvironment() {
  return ToolsError(Case::missingEnvironment, 0, {}, std::string(kMissingEnvironmentText));
}
// The seconds are also kept as the payload, which equality compares: time-outs of 30 and 60
// seconds are different errors.
ToolsError ToolsError::timedOut(std::int64_t seconds) {
  return ToolsError(Case::timedOut, 0, std::to_string(seconds),
                    "等待 Mobrel 响应超时（" + std::to_string(seconds) + " 秒）。");
}

int ToolsError::exitCode() const noexcept {
  return kind_ == Case::invalidToolsURL || kind_ == Case::missingEnvironment ? 2 : 1;
}

// ---- environment ----

std::optional<std::string> readVariable(const std::map<std::string, std::string>& environment, std::string_view name) {
  const auto found = environment.find(std::string(name));
  if (found == environment.end()) return std::nullopt;
  // Trimming comes before the empty test, so a variable holding only blanks counts as missing.
  auto value = protocol::unicode::trimmed(found->second);
  if (value.empty()) return std::nullopt;
  return value;
}

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 would be where char is signed.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool isLoopback(std::string host) {
  // inet_pton rejects zone suffixes, so "::1%lo" is cut to "::1" before parsing.
  if (const auto zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  if (lower(host) == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

ToolsEnvironment ToolsEnvironment::fromEnvironment(const std::map<std::string, std::string>& environment) {
  const auto urlText = readVariable(environment, toolsURLVariable);
  if (!urlText) throw ToolsError::missingEnvironment();
  const auto token = readVariable(environment, taskTokenVariable);
  if (!token) throw ToolsError::missingEnvironment();

  // The parsed result is a view into urlText, which must stay alive and unchanged while parsed is
  // used. A URI reference may be relative, hence the separate scheme test.
  const auto parsed = boost::urls::parse_uri_reference(*urlText);
  if (!parsed || !parsed->has_scheme()) throw ToolsError::invalidToolsURL(*urlText);
  ToolsURL url;
  url.scheme = lower(std::string(parsed->scheme()));
  // The tool service listens on loopback in plain HTTP and this client speaks nothing else: an
  // "https" address would be accepted only to be sent the task token in the clear.
  if (url.scheme != "http") throw ToolsError::invalidToolsURL(*urlText);
  if (!parsed->has_authority()) throw ToolsError::invalidToolsURL(*urlText);
  // Boost.URL 1.81 reads "http://127.0.0.1.evil.com/" as host 127.0.0.1 and path ".evil.com/";
  // after an authority a path must begin with "/", so such a split is refused.
  if (!parsed->encoded_path().empty() && parsed->encoded_path().front() != '/') throw ToolsError::invalidToolsURL(*urlText);
  std::string host(parsed->encoded_host());
  // inet_pton wants the bare address: "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) throw ToolsError::invalidToolsURL(*urlText);
  // The task token is a bearer secret: it is sent to this machine's loopback only.
  if (!isLoopback(host)) throw ToolsError::invalidToolsURL(*urlText);
  url.host = host;
  if (parsed->has_port()) {
    // port_number gives 0 when the digits don't fit 16 bits, so ":70000" is refused here along
    // with ":0".
    const auto number = parsed->port_number();
    if (number == 0) throw ToolsError::invalidToolsURL(*urlText);
    url.port = number;
  } else {
    url.port = 80;
  }
  url.text = *urlText;

  ToolsEnvironment out;
  out.toolsURL = std::move(url);
  out.taskToken = *token;
  // The only optional variable: when absent, cliPath stays empty and nothing is thrown.
  out.cliPath = readVariable(environment, cliVariable);
  return out;
}

namespace {

// Owns one file descriptor and closes it on every exit, including the throws in readContextPipe.
// Copying is deleted because two owners would close the same number twice.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int f) : fd(f) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
};

// Requires our effective user as owner and no group or other bits: mode 0700 passes, 0750 fails
// because 0750 & 0077 is 0050.
bool privateToMe(const struct stat& status) {
  return status.st_uid == ::geteuid() && (status.st_mode & 0077) == 0;
}

}  // namespace

std::map<std::string, std::string> ToolsEnvironment::readContextPipe(const std::string& path, int attempts,
                                                                     std::chrono::milliseconds interval) {
  const auto slash = path.rfind('/');
  // "ctx" gives ".", "/ctx" gives "/", and "/run/a/ctx" gives "/run/a".
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) throw ToolsError::missingEnvironment();
  struct stat status {};
  // fstat examines the object already opened, so the answer can't refer to something put at that
  // path later.
  if (::fstat(dir.fd, &status) != 0 || !privateToMe(status)) throw ToolsError::missingEnvironment();

  // Without O_NONBLOCK, opening a FIFO would hang until a writer appeared, and reads could hang
  // too; the attempts limit would then have no effect.
  Descriptor pipe(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (pipe.fd < 0) throw ToolsError::missingEnvironment();
  if (::fstat(pipe.fd, &status) != 0 || !privateToMe(status) || !S_ISFIFO(status.st_mode)) {
    throw ToolsError::missingEnvironment();
  }

  // The line may arrive in several writes: gather until its line feed, within a bound.
  constexpr std::size_t kMaxLine = 65'536;
  std::string line;
  std::array<char, 4096> buffer{};
  // No increment in the header: only reads that bring no bytes use up a try.
  for (int attempt = 0; attempt < attempts;) {
    const auto count = ::read(pipe.fd, buffer.data(), buffer.size());
    if (count > 0) {
      line.append(buffer.data(), static_cast<std::size_t>(count));
      const auto newline = line.find('\n');
      if (newline == std::string::npos) {
        if (line.size() > kMaxLine) throw ToolsError::missingEnvironment();
        continue;  // more of the line follows; a read that brought bytes is not a wasted try
      }
      boost::system::error_code error;
      // Only the text before the line feed is parsed; bytes read after it are dropped.
      const auto parsed = boost::json::parse(std::string_view(line).substr(0, newline), error);
      if (error || !parsed.is_object()) throw ToolsError::missingEnvironment();
      std::map<std::string, std::string> out;
      for (const auto& member : parsed.get_object()) {
        // Checked before the key is looked at, so a non-string value under an unrelated key also
        // rejects the whole object.
        if (!member.value().is_string()) throw ToolsError::missingEnvironment();
        const std::string key(member.key());
        if (key == toolsURLVariable || key == taskTokenVariable || key == cliVariable) {
          out[key] = std::string(member.value().get_string());
        }
      }
      return out;
    }
    // A count of 0 means no writer has the FIFO open at the moment, perhaps because it hasn't
    // started, so it is retried like EAGAIN rather than taken as the end.
    if (count < 0 && errno != EAGAIN && errno != EINTR) throw ToolsError::missingEnvironment();
    ++attempt;
    // No sleep follows the last try: the default 100 tries at 50 ms wait about 4.95 seconds in
    // total.
    if (attempt < attempts) std::this_thread::sleep_for(interval);
  }
  throw ToolsError::missingEnvironment();
}

// ---- local paths ----

std::string LocalContext::resolve(std::string_view input) const {
  std::string path;
  if (input == "~") {
    path = homeDirectory;
  } else if (input.starts_with("~/")) {
    path = homeDirectory + "/" + std::string(input.substr(2));
  } else {
    path = std::string(input);
  }
  // Also covers a relative homeDirectory. "~bob/x" is not expanded: with current directory "/w" it
  // becomes "/w/~bob/x".
  if (!path.starts_with('/')) path = currentDirectory + "/" + path;
  return protocol::lexicallyNormalAbsolute(path);
}

SharePreviewRequest LocalContext::previewRequest(std::optional<std::int64_t> port, std::optional<std::string> directory,
                                                 std::optional<std::string> command, std::optional<std::string> cwd,
                                                 std::optional<std::string> title) const {
  SharePreviewRequest out;
  out.port = port;
  out.title = std::move(title);
  if (directory) out.directory = resolve(*directory);
  // cwd and env matter only to a command; a cwd passed without one is ignored. A command without
  // cwd runs from the caller's current directory.
  if (command) {
    out.cwd = cwd ? resolve(*cwd) : resolve(currentDirectory);
    if (path) out.env = PreviewCommandEnvironment{path};
    out.command = std::move(command);
  }
  return out;
}

}  // namespace mobrel::tools
