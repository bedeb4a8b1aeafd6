/*
 * Hands out shared OpenSSL client contexts from a process-wide registry, and sets the peer name
 * checks on single connections. A request goes through get(), which looks in the registry under
 * its mutex and runs the private constructor only when the entry is still empty.
 */
#include "MobrelConnectorKit/transports/tls_client_context.hpp"

#include <boost/asio/ssl/context.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace mobrel::kit {
namespace ssl = boost::asio::ssl;

namespace {

std::atomic<std::size_t> gContextsBuilt{0};

struct Registry {
  std::mutex mutex;
  std::shared_ptr<TLSClientContext> system;
  // Keyed by the bundle's content: a test that rewrites a file under the same name gets what
  // the file now says.
  std::map<std::string, std::shared_ptr<TLSClientContext>> bundles;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

std::string readBundle(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot load the trusted certificates: cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TLSClientContext::TLSClientContext(const std::optional<std::string>& bundlePEM)
    : context_(std::make_unique<ssl::context>(ssl::context::tls_client)) {
  SSL_CTX_set_min_proto_version(context_->native_handle(), TLS1_2_VERSION);
  context_->set_verify_mode(ssl::verify_peer);
  boost::system::error_code ec;
  // A bundle replaces the system store: a context built from one trusts nothing else.
  if (bundlePEM) {
    context_->add_certificate_authority(boost::asio::buffer(*bundlePEM), ec);
  } else {
    context_->set_default_verify_paths(ec);
  }
  if (ec) throw std::runtime_error("cannot load the trusted certificates: " + ec.message());
  ++gContextsBuilt;
}

// Defined here because the header only forward-declares ssl::context, and unique_ptr needs the
// full type to delete it.
TLSClientContext::~TLSClientContext() = default;

std::shared_ptr<TLSClientContext> TLSClientContext::get(const std::optional<std::filesystem::path>& trustedCertificates) {
  auto& shared = registry();
  if (!trustedCertificates) {
    std::lock_guard lock(shared.mutex);
    if (!shared.system) shared.system.reset(new TLSClientContext(std::nullopt));
    return shared.system;
  }
  // Read before locking, so disk access does not hold up other callers.
  std::string bundle = readBundle(*trustedCertificates);
  std::lock_guard lock(shared.mutex);
  // operator[] leaves a null slot behind if the constructor throws; the null test below makes the
  // next call try again.
  auto& slot = shared.bundles[bundle];
  if (!slot) slot.reset(new TLSClientContext(bundle));
  return slot;
}

void TLSClientContext::prepareConnection(ssl_st* connection, const std::string& host, bool hostIsAddress) {
  SSL_set_hostflags(connection, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // SNI carries host names only, so an address is not sent there and is matched against the
  // certificate's IP entries.
  if (hostIsAddress) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(connection), host.c_str());
  } else {
    SSL_set_tlsext_host_name(connection, host.c_str());
    SSL_set1_host(connection, host.c_str());
  }
}

std::size_t TLSClientContext::contextsBuilt() noexcept { return gContextsBuilt.load(); }

}  // namespace mobrel::kit
