// The relay servers this system knows: the production relay, the test relay, and any relay
// address the user types in.
#pragma once

#include "MobrelProtocol/shared_constants.hpp"

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <optional>
#include <string_view>
#include <variant>

namespace mobrel::protocol {

namespace RelayEndpoint {
// Built-in base URLs (https, host in lower case, no port, no path); shared_constants.hpp.
inline constexpr std::string_view productionURLText = shared::productionRelayURL;
inline constexpr std::string_view testURLText = shared::testRelayURL;
const boost::urls::url& productionURL();
const boost::urls::url& testURL();
}  // namespace RelayEndpoint

class RelayEnvironment {
 public:
  enum class Kind { production, test, custom };

  static RelayEnvironment production() { return RelayEnvironment(Kind::production, {}); }
  static RelayEnvironment test() { return RelayEnvironment(Kind::test, {}); }
  static RelayEnvironment custom(boost::urls::url url) { return RelayEnvironment(Kind::custom, std::move(url)); }

  // production for the production relay's host, test for the test relay's host, custom
  // (with the URL unchanged) for any other host or for a port other than the scheme's default.
  // Scheme, path, query and user part are not compared.
  static RelayEnvironment classify(boost::urls::url_view url);
  // A typed relay address: trimmed, parsed, http or https (any letter case), with a host;
  // nullopt otherwise. A custom result keeps the trimmed text as typed.
  static std::optional<RelayEnvironment> parse(std::string_view text);

  Kind kind() const noexcept { return kind_; }
  bool isProduction() const noexcept { return kind_ == Kind::production; }
  // The relay base URL: the built-in one, or the custom URL itself.
  boost::urls::url baseURL() const;
  // The custom URL; nullptr for the built-in environments.
  const boost::urls::url* customURL() const noexcept { return kind_ == Kind::custom ? &url_ : nullptr; }

  // Same kind, and for custom the same URL text.
  bool operator==(const RelayEnvironment& other) const noexcept;

 private:
  RelayEnvironment(Kind kind, boost::urls::url url) : kind_(kind), url_(std::move(url)) {}

  Kind kind_;
  boost::urls::url url_;
};

}  // namespace mobrel::protocol
