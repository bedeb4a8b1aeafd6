#include "MobrelAgentCore/relay/update_check_client.hpp"

#include "MobrelConnectorKit/transports/local_hook_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>

namespace mobrel::core {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using kit::Awaitable;
using Error = AppUpdateClientError;

namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::string_view kUserAgent = "Mobrel-Agent";

struct Target {
  bool secure = true;
  bool hostIsAddress = false;
  std::string host;
  std::string port;
  std::string hostHeader;
  std::string resource;
};

Target targetOf(boost::urls::url_view url, bool allowsLoopbackHTTP) {
  std::string scheme(url.scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Target target;
  if (scheme == "http") {
    target.secure = false;
  } else if (scheme != "https") {
    throw Error(Error::Kind::insecureURL, "updates are fetched over https only");
  }
  if (!url.has_authority() || url.encoded_host().empty()) throw Error(Error::Kind::insecureURL, "the URL has no host");
  target.hostIsAddress =
      url.host_type() == boost::urls::host_type::ipv4 || url.host_type() == boost::urls::host_type::ipv6;
  target.host = url.host_address();
  if (!target.secure && !(allowsLoopbackHTTP && kit::LocalHookServer::isLoopbackHost(target.host))) {
    throw Error(Error::Kind::insecureURL, "updates are fetched over https only");
  }
  target.port = url.has_port() ? std::string(url.port()) : std::string(target.secure ? "443" : "80");
  target.hostHeader = std::string(url.encoded_host()) + (url.has_port() ? ":" + std::string(url.port()) : "");
  target.resource = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) target.resource += "?" + std::string(url.encoded_query());
  return target;
}

boost::urls::url parseURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) throw Error(Error::Kind::insecureURL, "not a URL: " + std::string(text));
  return boost::urls::url(*parsed);
}

bool isRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

using Sink = std::function<void(const char*, std::size_t)>;

struct Outcome {
  unsigned status = 0;
  std::string location;
};

template <class Stream>
Awaitable<Outcome> exchange(Stream& stream, const Target& target, std::uint64_t bodyLimit, const Sink& sink,
                            std::chrono::milliseconds timeout) {
  auto& lowest = beast::get_lowest_layer(stream);
  http::request<http::empty_body> request{http::verb::get, target.resource, 11};
  request.set(http::field::host, target.hostHeader);
  request.set(http::field::user_agent, kUserAgent);
  request.set(http::field::accept, "*/*");
  lowest.expires_after(timeout);
  co_await http::async_write(stream, request, asio::use_awaitable);

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(bodyLimit);
  lowest.expires_after(timeout);
  co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);

  Outcome outcome;
  outcome.status = parser.get().result_int();
  if (outcome.status < 200 || outcome.status > 299) {
    // The body of a refusal or a redirect is of no use; it is not read.
    if (auto location = parser.get().find(http::field::location); location != parser.get().end()) {
      outcome.location = std::string(location->value());
    }
    co_return outcome;
  }
  std::vector<char> chunk(kChunkBytes);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    lowest.expires_after(timeout);
    auto [ec, ignored] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)ignored;
    if (ec == http::error::need_buffer) ec = {};
    if (ec == http::error::body_limit) throw Error(Error::Kind::tooLarge, "the download is larger than allowed");
    if (ec) throw boost::system::system_error(ec);
    const std::size_t filled = chunk.size() - parser.get().body().size;
    if (filled > 0) sink(chunk.data(), filled);
  }
  lowest.close();
  co_return outcome;
}

// Hex text of a digest, lower case.
std::string hexText(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

// A file being downloaded: bytes go to a private temporary file beside the target and through
// SHA-256; it takes the target's name only when committed, and is removed otherwise.
class PendingImage {
 public:
  PendingImage(const fs::path& folder, const std::string& fileName)
      : target_(folder / fileName), digest_(EVP_MD_CTX_new()) {
    std::string pattern = (folder / ("." + fileName + ".XXXXXX")).string();
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) fail("cannot create the download file", errno);
    temporary_ = pattern;
    if (digest_ == nullptr || EVP_DigestInit_ex(digest_, EVP_sha256(), nullptr) != 1) {
      throw Error(Error::Kind::file, "cannot start the SHA-256 digest");
    }
  }
  ~PendingImage() {
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    EVP_MD_CTX_free(digest_);
  }
  PendingImage(const PendingImage&) = delete;
  PendingImage& operator=(const PendingImage&) = delete;

  void append(const char* data, std::size_t size) {
    EVP_DigestUpdate(digest_, data, size);
    while (size > 0) {
      const ssize_t written = ::write(fd_, data, size);
      if (written < 0) {
        if (errno == EINTR) continue;
        fail("cannot write the download", errno);
      }
      data += written;
      size -= static_cast<std::size_t>(written);
    }
  }

  // Keeps the file under its name when its digest is `expected` (64 lower-case hex digits).
  fs::path commit(const std::string& expected) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest_, digest, &length);
    const std::string actual = hexText(digest, length);
    if (actual.size() != expected.size() || CRYPTO_memcmp(actual.data(), expected.data(), actual.size()) != 0) {
      throw Error(Error::Kind::digestMismatch, "the downloaded file does not match the published SHA-256 digest");
    }
    if (::fsync(fd_) != 0) fail("cannot write the download", errno);
    ::close(fd_);
    fd_ = -1;
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) fail("cannot keep the download", errno);
    temporary_.clear();
    return target_;
  }

 private:
  [[noreturn]] static void fail(const std::string& what, int code) {
    throw Error(Error::Kind::file, what + ": " + std::strerror(code));
  }

  fs::path target_;
  std::string temporary_;
  int fd_ = -1;
  EVP_MD_CTX* digest_;
};

}  // namespace

AppUpdateClientError::AppUpdateClientError(Kind kind, std::string message, int status)
    : std::runtime_error(std::move(message)), kind_(kind), status_(status) {}

struct AppUpdateClient::Shared {
  Shared(kit::Executor executor, AppUpdateClientConfiguration configuration)
      : executor(std::move(executor)), config(std::move(configuration)), tls(ssl::context::tls_client) {
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    tls.set_verify_mode(ssl::verify_peer);
    boost::system::error_code ec;
    if (config.trustedCertificates) {
      tls.load_verify_file(config.trustedCertificates->string(), ec);
    } else {
      tls.set_default_verify_paths(ec);
    }
    if (ec) throw std::runtime_error("cannot load the trusted certificates: " + ec.message());
  }

  Awaitable<tcp::resolver::results_type> resolve(const Target& target) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    asio::steady_timer timer(executor, config.timeout);
    auto result = co_await (resolver.async_resolve(target.host, target.port, asio::use_awaitable) ||
                            timer.async_wait(asio::use_awaitable));
    if (result.index() == 1) throw Error(Error::Kind::network, "resolving " + target.host + " timed out");
    co_return std::get<0>(std::move(result));
  }

  Awaitable<Outcome> fetchOnce(const Target& target, std::uint64_t bodyLimit, const Sink& sink) {
    auto executor = co_await asio::this_coro::executor;
    const auto endpoints = co_await resolve(target);
    if (target.secure) {
      beast::ssl_stream<beast::tcp_stream> stream(executor, tls);
      beast::get_lowest_layer(stream).expires_after(config.timeout);
      co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::use_awaitable);
      SSL* handle = stream.native_handle();
      SSL_set_hostflags(handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (target.hostIsAddress) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), target.host.c_str());
      } else {
        SSL_set_tlsext_host_name(handle, target.host.c_str());
        SSL_set1_host(handle, target.host.c_str());
      }
      beast::get_lowest_layer(stream).expires_after(config.timeout);
      co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
      co_return co_await exchange(stream, target, bodyLimit, sink, config.timeout);
    }
    beast::tcp_stream stream(executor);
    stream.expires_after(config.timeout);
    co_await stream.async_connect(endpoints, asio::use_awaitable);
    co_return co_await exchange(stream, target, bodyLimit, sink, config.timeout);
  }

  // GETs `url` (following redirects) and hands a 2xx body to `sink`.
  Awaitable<void> get(boost::urls::url url, std::uint64_t bodyLimit, Sink sink) {
    for (int redirects = 0;; ++redirects) {
      const Target target = targetOf(url, config.allowsLoopbackHTTP);
      Outcome outcome;
      try {
        outcome = co_await fetchOnce(target, bodyLimit, sink);
      } catch (const Error&) {
        throw;
      } catch (const boost::system::system_error& error) {
        if (error.code() == http::error::body_limit) {
          throw Error(Error::Kind::tooLarge, "the response is larger than allowed");
        }
        throw Error(Error::Kind::network, "cannot fetch from " + target.host + ": " + error.code().message());
      }
      if (isRedirect(outcome.status) && !outcome.location.empty()) {
        if (redirects >= config.maximumRedirects) throw Error(Error::Kind::tooManyRedirects, "too many redirects");
        auto reference = boost::urls::parse_uri_reference(outcome.location);
        if (!reference) throw Error(Error::Kind::network, "the server redirected to an address that is not a URL");
        boost::urls::url next;
        if (!boost::urls::resolve(url, *reference, next)) {
          throw Error(Error::Kind::network, "the server redirected to an address that is not a URL");
        }
        url = std::move(next);
        continue;
      }
      if (outcome.status < 200 || outcome.status > 299) {
        throw Error(Error::Kind::httpStatus, "the server answered " + std::to_string(outcome.status),
                    static_cast<int>(outcome.status));
      }
      co_return;
    }
  }

  kit::Executor executor;
  AppUpdateClientConfiguration config;
  ssl::context tls;
};

AppUpdateClient::AppUpdateClient(kit::Executor executor, AppUpdateClientConfiguration configuration)
    : shared_(std::make_shared<Shared>(std::move(executor), std::move(configuration))) {}

AppUpdateClient::~AppUpdateClient() = default;

Awaitable<UpdateCheckResult> AppUpdateClient::check(std::string runningVersion, std::string runningBuild) {
  auto shared = shared_;
  std::string manifest;
  auto url = parseURL(shared->config.manifestURL);
  Sink sink = [&manifest](const char* data, std::size_t size) { manifest.append(data, size); };
  co_await shared->get(std::move(url), shared->config.maximumManifestBytes, std::move(sink));
  co_return AppUpdate::check(manifest, runningVersion, runningBuild);
}

Awaitable<fs::path> AppUpdateClient::download(AppRelease release, fs::path folder) {
  auto shared = shared_;
  // The name becomes a file in the user's folder and a URL component: only a name that passes
  // the manifest's own check (no separators, the release's version and build) is used.
  const auto name = AppUpdate::captures(AppUpdate::fileNamePattern, release.fileName);
  if (!name || name->size() != 2 || (*name)[0] != release.version || (*name)[1] != release.build) {
    throw Error(Error::Kind::invalidRelease, "the release's file name is not a release image name");
  }
  if (!AppUpdate::captures(AppUpdate::digestPattern, release.sha256)) {
    throw Error(Error::Kind::invalidRelease, "the release carries no valid SHA-256 digest");
  }
  const auto base = parseURL(shared->config.downloadBaseURL);
  auto url = AppUpdate::downloadURL(release, base);
  targetOf(url, shared->config.allowsLoopbackHTTP);  // refuse before touching the disk

  auto image = std::make_shared<PendingImage>(folder, release.fileName);
  Sink sink = [image](const char* data, std::size_t size) { image->append(data, size); };
  co_await shared->get(std::move(url), shared->config.maximumDownloadBytes, std::move(sink));
  co_return image->commit(release.sha256);
}

}  // namespace mobrel::core
