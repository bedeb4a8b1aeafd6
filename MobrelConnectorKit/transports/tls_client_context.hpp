// The TLS client set-up every outbound link shares: peer certificates verified against the
// system's trust store (or a CA bundle, for tests), TLS 1.2 at least, and the host name (or
// address) checked on each connection.
//
// Loading the system store parses the whole certificate bundle (tens of milliseconds), so it
// is done once per process, on first use, and the context is kept for the life of the
// process; a CA bundle gets one context per distinct content. Safe from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace mobrel::kit {

class TLSClientContext {
 public:
  // The system store's context, or the one for `trustedCertificates` when given. Throws
  // std::runtime_error("cannot load the trusted certificates: ...") when loading fails.
  static std::shared_ptr<TLSClientContext> get(const std::optional<std::filesystem::path>& trustedCertificates);
  static std::shared_ptr<TLSClientContext> system() { return get(std::nullopt); }

  ~TLSClientContext();
  TLSClientContext(const TLSClientContext&) = delete;
  TLSClientContext& operator=(const TLSClientContext&) = delete;

  boost::asio::ssl::context& native() noexcept { return *context_; }

  // Sets the name sent in SNI and the name (or IP address) the peer certificate must carry.
  // `host` is without brackets; `hostIsAddress` for an IPv4 or IPv6 literal.
  static void prepareConnection(ssl_st* connection, const std::string& host, bool hostIsAddress);

  // For tests and benchmarks: how many contexts this process has built so far.
  static std::size_t contextsBuilt() noexcept;

 private:
  explicit TLSClientContext(const std::optional<std::string>& bundlePEM);
  std::unique_ptr<boost::asio::ssl::context> context_;
};

}  // namespace mobrel::kit
