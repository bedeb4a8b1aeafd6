/*
 * Fetches the manifest and release images over HTTP and reports transport failures as
 * AppUpdateClientError. Both operations run through Shared::get, which streams the body into a
 * sink: check() collects it in a string for AppUpdate::check, while download() feeds a
 * PendingImage that hashes and writes as bytes arrive. The image gets its final name only after
 * the whole transfer succeeded and the digest matched. Once running, each operation holds its own
 * reference to Shared, so configuration and HTTP client outlive the AppUpdateClient if it is
 * destroyed meanwhile.
 */
#include "MobrelAgentCore/relay/update_check_client.hpp"

#include "MobrelConnectorKit/transports/http_client.hpp"
#include "MobrelConnectorKit/transports/local_hook_server.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>

namespace mobrel::core {
namespace fs = std::filesystem;
using kit::Awaitable;
using Error = AppUpdateClientError;

namespace {

constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::string_view kUserAgent = "Mobrel-Agent";

// Refuses what the client would refuse, before anything touches the disk.
void checkURL(boost::urls::url_view url, bool allowsLoopbackHTTP) {
  std::string scheme(url.scheme());
  // Schemes are case-insensitive, so "HTTPS" has to pass. The unsigned char cast is needed because
  // tolower is undefined for negative values.
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") throw Error(Error::Kind::insecureURL, "updates are fetched over https only");
  if (!url.has_authority() || url.encoded_host().empty()) throw Error(Error::Kind::insecureURL, "the URL has no host");
  // Plain http needs the configuration switch and a loopback host together; either one alone is
  // refused.
  if (scheme == "http" && !(allowsLoopbackHTTP && kit::LocalHookServer::isLoopbackHost(url.host_address()))) {
    throw Error(Error::Kind::insecureURL, "updates are fetched over https only");
  }
}

boost::urls::url parseURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) throw Error(Error::Kind::insecureURL, "not a URL: " + std::string(text));
  // The parse result is a view into `text`, so an owning copy is returned.
  return boost::urls::url(*parsed);
}

using Sink = std::function<void(const char*, std::size_t)>;

// Hex text of a digest, lower case.
std::string hexText(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: 0xAF becomes "af". The lower-case digits matter, because commit() compares
    // this text byte for byte with the published digest.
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
    // The temporary file sits in the target's own folder so that the rename in commit() stays
    // within one file system. mkostemp replaces the X's in place, so afterwards `pattern` holds
    // the real name.
    std::string pattern = (folder / ("." + fileName + ".XXXXXX")).string();
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) fail("cannot create the download file", errno);
    temporary_ = pattern;
    if (digest_ == nullptr || EVP_DigestInit_ex(digest_, EVP_sha256(), nullptr) != 1) {
      throw Error(Error::Kind::file, "cannot start the SHA-256 digest");
    }
  }
  // Cleans up whatever commit() did not finish: an fd_ of -1 and an empty temporary_ mark the
  // steps already done. After a failed transfer or a mismatch, this is what removes the partial
  // file.
  ~PendingImage() {
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    EVP_MD_CTX_free(digest_);
  }
  PendingImage(const PendingImage&) = delete;
  PendingImage& operator=(const PendingImage&) = delete;

  void append(const char* data, std::size_t size) {
    // Hashed once per piece, before the loop, so a short or repeated write does not feed bytes to
    // the digest twice.
    EVP_DigestUpdate(digest_, data, size);
    while (size > 0) {
      // write may take fewer bytes than asked, so the loop moves on by the count it returns; an
      // interrupted call is simply repeated.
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
    // Finishing the digest ends its use: no append() may follow, and commit() can be called only
    // once.
    EVP_DigestFinal_ex(digest_, digest, &length);
    const std::string actual = hexText(digest, length);
    // The lengths are compared first because CRYPTO_memcmp reads actual.size() bytes from both
    // sides.
    if (actual.size() != expected.size() || CRYPTO_memcmp(actual.data(), expected.data(), actual.size()) != 0) {
      throw Error(Error::Kind::digestMismatch, "the downloaded file does not match the published SHA-256 digest");
    }
    // Flushed before the rename, so the final name does not appear ahead of contents that failed
    // to reach the disk.
    if (::fsync(fd_) != 0) fail("cannot write the download", errno);
    ::close(fd_);
    // Forgets the descriptor, whose number may soon belong to another file; otherwise the
    // destructor would close it again.
    fd_ = -1;
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) fail("cannot keep the download", errno);
    // The temporary name no longer exists after the rename, so the destructor must not try to
    // unlink it.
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
      : config(std::move(configuration)),
        client(std::move(executor), kit::HTTPClientConfiguration{.trustedCertificates = config.trustedCertificates,
                                                                 .maxHeaderBytes = kHeaderLimit}) {}

  // GETs `url` (following redirects) and hands a 2xx body to `sink`.
  Awaitable<void> get(boost::urls::url url, std::uint64_t bodyLimit, Sink sink) {
    checkURL(url, config.allowsLoopbackHTTP);
    kit::HTTPRequest request;
    request.url = std::string(url.buffer());
    request.headers = {{"User-Agent", std::string(kUserAgent)}, {"Accept", "*/*"}};
    // A download may take long; what fails it is a wait without progress.
    request.timeout = std::nullopt;
    request.connectTimeout = config.timeout;
    request.idleTimeout = config.timeout;
    request.maxBodyBytes = bodyLimit;
    request.maxRedirects = config.maximumRedirects;
    request.requiresHTTPS = !config.allowsLoopbackHTTP;
    // Capturing by reference works because `sink` is a parameter held in this coroutine's frame,
    // which lasts until perform() has finished.
    request.bodySink = [&sink](std::string_view piece) { sink(piece.data(), piece.size()); };
    kit::HTTPResponse response;
    try {
      response = co_await client.perform(std::move(request));
    } catch (const kit::HTTPClientError& error) {
      // This is the host first asked for; after a redirect, the failure may have come from another
      // one.
      const auto host = url.host_address();
      switch (error.kind()) {
        case kit::HTTPClientError::Kind::insecureURL:
          throw Error(Error::Kind::insecureURL, "updates are fetched over https only");
        case kit::HTTPClientError::Kind::tooLarge:
          throw Error(Error::Kind::tooLarge, "the download is larger than allowed");
        case kit::HTTPClientError::Kind::tooManyRedirects:
          throw Error(Error::Kind::tooManyRedirects, "too many redirects");
        case kit::HTTPClientError::Kind::timedOut:
          throw Error(Error::Kind::network, "fetching from " + std::string(host) + " timed out");
        default:
          throw Error(Error::Kind::network, "cannot fetch from " + std::string(host) + ": " + error.code().message());
      }
    }
    // Throwing here keeps callers from using what the sink received: check() does not parse it,
    // and download() does not reach commit().
    if (response.status < 200 || response.status > 299) {
      throw Error(Error::Kind::httpStatus, "the server answered " + std::to_string(response.status), response.status);
    }
  }

  // Must stay declared before `client`: members are initialised in declaration order, and the
  // client's initialiser reads config.trustedCertificates.
  AppUpdateClientConfiguration config;
  kit::HTTPClient client;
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
  // Repeats the test made by AppUpdate::release, because a caller can fill in an AppRelease by
  // hand.
  if (!name || name->size() != 2 || (*name)[0] != release.version || (*name)[1] != release.build) {
    throw Error(Error::Kind::invalidRelease, "the release's file name is not a release image name");
  }
  if (!AppUpdate::captures(AppUpdate::digestPattern, release.sha256)) {
    throw Error(Error::Kind::invalidRelease, "the release carries no valid SHA-256 digest");
  }
  const auto base = parseURL(shared->config.downloadBaseURL);
  auto url = AppUpdate::downloadURL(release, base);
  checkURL(url, shared->config.allowsLoopbackHTTP);  // refuse before touching the disk

  // Shared because std::function needs a copyable callable and PendingImage cannot be copied. If
  // get() throws, the last reference goes away and the destructor deletes the temporary file.
  auto image = std::make_shared<PendingImage>(folder, release.fileName);
  Sink sink = [image](const char* data, std::size_t size) { image->append(data, size); };
  co_await shared->get(std::move(url), shared->config.maximumDownloadBytes, std::move(sink));
  co_return image->commit(release.sha256);
}

}  // namespace mobrel::core
