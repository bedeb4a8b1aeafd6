#include "MobrelProtocol/relay_environment.hpp"

#include "MobrelProtocol/shared_constants.hpp"
#include "MobrelProtocol/unicode_text.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <string>

namespace mobrel::protocol {

namespace {

std::string lowercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

boost::urls::url builtIn(std::string_view text) {
  // Constants that always parse; a typo here is caught by the first test run.
  return boost::urls::url(boost::urls::parse_uri(text).value());
}

// The host of a URL in lower case, or nullopt when it has no authority or an empty host.
std::optional<std::string> lowerHost(boost::urls::url_view url) {
  if (!url.has_authority()) return std::nullopt;
  // The host as written (percent-escapes decoded), e.g. "relay.example.com" or "[::1]".
  std::string host = url.host();
  if (host.empty()) return std::nullopt;
  return lowercase(host);
}

}  // namespace

namespace RelayEndpoint {
const boost::urls::url& productionURL() {
  static const boost::urls::url url = builtIn(shared::productionRelayURL);
  return url;
}
const boost::urls::url& testURL() {
  static const boost::urls::url url = builtIn(shared::testRelayURL);
  return url;
}
}  // namespace RelayEndpoint

RelayEnvironment RelayEnvironment::classify(boost::urls::url_view url) {
  // An empty port ("https://host:") names no port: the scheme's default applies.
  if (url.has_port() && !url.port().empty()) {
    const std::uint16_t defaultPort = lowercase(url.scheme()) == "http" ? 80 : 443;
    if (url.port_number() != defaultPort) return custom(boost::urls::url(url));
  }
  const auto host = lowerHost(url);
  if (host && *host == *lowerHost(RelayEndpoint::productionURL())) return production();
  if (host && *host == *lowerHost(RelayEndpoint::testURL())) return test();
  return custom(boost::urls::url(url));
}

std::optional<RelayEnvironment> RelayEnvironment::parse(std::string_view text) {
  const std::string trimmedText = unicode::trimmed(text);
  auto parsed = boost::urls::parse_uri(trimmedText);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view url = *parsed;
  if (!url.has_scheme()) return std::nullopt;
  const std::string scheme = lowercase(url.scheme());
  if (scheme != "https" && scheme != "http") return std::nullopt;
  if (!lowerHost(url)) return std::nullopt;
  return classify(url);
}

boost::urls::url RelayEnvironment::baseURL() const {
  switch (kind_) {
    case Kind::production: return RelayEndpoint::productionURL();
    case Kind::test: return RelayEndpoint::testURL();
    case Kind::custom: return url_;
  }
  return url_;
}

bool RelayEnvironment::operator==(const RelayEnvironment& other) const noexcept {
  if (kind_ != other.kind_) return false;
  if (kind_ != Kind::custom) return true;
  return url_.buffer() == other.url_.buffer();
}

}  // namespace mobrel::protocol
